/*
 * Accepts WebSocket clients on /ws and sends them progress messages. An upgrade that passes the
 * origin check has its socket handed to the hub's client loop, while the progress sink broadcasts
 * into the same hub; GlHub is all the two sides share.
 */
#include "app/api/ws/progress_ws.hpp"

#include "app/api/app.hpp"
#include "app/api/middleware.hpp"
#include "app/lib/ws_hub.hpp"
#include "app/util/progress.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"

namespace app::api {

bool SameOrigin(std::string_view origin, std::string_view host) {
  // "scheme://host[:port][/...]"; anything else ("null" included) names no host of ours.
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view rest = origin.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // A user part ("user@host") is not the host.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return !rest.empty() && cvnlib::EqualFold(rest, host);
}

void wshandle(Context& c) {
  const std::string origin = c.Header("Origin");
  // A request without an Origin header is let through; only one that names a different host gets
  // 403.
  if (!origin.empty() && !SameOrigin(origin, c.Header("Host"))) {
    cvnlib::WriteLogLine(
        cvnlib::Format("websocket upgrade refused: request origin %s not allowed", origin));
    c.String(403, "Forbidden\n");
    return;
  }
  // Copied into a string the lambda owns, so the id does not depend on the Context when the lambda
  // runs.
  const std::string request_id(c.Response()[kHeaderRequestId]);
  c.TakeOver([request_id](boost::asio::io_context& ioc, boost::asio::ip::tcp::socket socket,
                          HttpRequest request, std::stop_token stop) {
    lib::ServeClient(lib::GlHub(), ioc, std::move(socket), request, std::move(stop), request_id);
  });
}

void ServeProgressWS(App& app) { app.Routes().GET("/ws", wshandle); }

util::ProgressSink ConnectProgressToHub() {
  lib::Hub& hub = lib::GlHub();
  return util::SetProgressSink([&hub](const std::string& message) { hub.Broadcast(message); });
}

}  // namespace app::api
