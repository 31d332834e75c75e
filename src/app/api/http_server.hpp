// The local HTTP server: one thread per connection (a handler may block for minutes on the
// terminal) while the sockets' I/O runs on one shared context, keep-alive, caps on the
// connections that leave room for the rest of the process, and a stop that lets the requests
// in progress finish.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "cvnlib/errors.hpp"

namespace app::api {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// A connection handed over to a handler for good (the websocket upgrade). It runs on the
// connection's thread; `ioc` is the context the socket belongs to, shared by all connections
// and run by the server's I/O thread: start or post the socket's operations there, never run
// it and never block in its handlers. `stop` is requested when the server stops, so the
// session can close its socket.
using TakeOverFn =
    std::function<void(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket socket,
                       HttpRequest request, std::stop_token stop)>;

// One request and its reply, as a handler sees them.
class Context {
 public:
  Context(HttpRequest& request, std::string remote_address);

  const HttpRequest& Request() const { return req_; }
  std::string_view Method() const;                         // as sent, e.g. "GET"
  std::string_view RequestURI() const { return target_; }  // path and query as sent
  std::string_view Path() const { return path_; }          // without the query
  std::string_view RawQuery() const { return query_; }
  const std::string& Body() const { return req_.body(); }
  const std::string& RemoteAddress() const { return remote_; }
  // A request header (names compared without regard to case); empty when absent.
  std::string Header(std::string_view name) const;
  // A query parameter, else a field of a form-encoded body; empty when absent.
  std::string QueryParam(std::string_view name) const;
  std::string FormValue(std::string_view name) const;

  HttpResponse& Response() { return res_; }
  void SetHeader(std::string_view name, std::string_view value);
  // Bodies. JSON is written in UTF-8 (bad bytes replaced) followed by a line break.
  void JSON(unsigned status, const nlohmann::ordered_json& value);
  void JSON(unsigned status, const nlohmann::json& value);
  void String(unsigned status, std::string text);
  void HTML(unsigned status, std::string html);
  void Blob(unsigned status, std::string_view content_type, std::string_view data);
  void NoContent(unsigned status);
  // Takes the connection over once the handler returns; no reply is written.
  void TakeOver(TakeOverFn fn) { take_over_ = std::move(fn); }
  TakeOverFn& TakeOverRequest() { return take_over_; }

 private:
  HttpRequest& req_;
  HttpResponse res_;
  std::string remote_;
  std::string target_;
  std::string path_;
  std::string query_;
  TakeOverFn take_over_;
};

// The JSON text of a reply body: UTF-8 with bad bytes replaced, never throws.
std::string JSONText(const nlohmann::ordered_json& value);
std::string JSONText(const nlohmann::json& value);
// Percent-decoding of a URL component ('+' kept unless `plus_is_space`); nullopt when broken.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);

// What one server holds at most and how long it waits. The defaults bound the memory of a
// full server (connections times head and body) and its descriptors (one per connection).
struct HttpServerLimits {
  // Connections open at once; one more is answered 503 and closed at once. Lowered at Listen
  // when the descriptors left (the limit less those open, less `descriptor_reserve`) are
  // fewer.
  size_t max_connections = 256;
  // Descriptors a full server leaves to the rest of the process: the terminal's port, the
  // kiosk devices, host calls (a socket and the resolver's pair each, several at once), the
  // log, configuration and update files.
  size_t descriptor_reserve = 64;
  // Of those, connections taken over for good (websocket pages) at once, at most half of the
  // cap; one more is answered 503 instead of being taken over.
  size_t max_taken_over = 32;
  // Request bodies of the local interfaces are small JSON or form texts (a receipt image
  // request carries a whole sale reply); a larger one is refused with 413.
  uint64_t body_limit = 1024 * 1024;
  uint32_t header_limit = 64 * 1024;
  // A keep-alive connection that sends nothing for this long is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  // Once a request's first byte has come, its head must be complete within this time and
  // its body within the next.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // Waits after a failed accept (out of descriptors, say): doubled on each failure in a row,
  // up to the longest.
  std::chrono::milliseconds accept_retry = std::chrono::milliseconds(50);
  std::chrono::milliseconds accept_retry_longest = std::chrono::seconds(1);
};

// Raises the process's soft limit of open descriptors to its hard one (the server's cap is
// derived from what is left); returns the limit in force.
size_t RaiseOpenFileLimit();

class HttpServer {
 public:
  using Handler = std::function<void(Context&)>;

  explicit HttpServer(Handler handler, HttpServerLimits limits = {});
  ~HttpServer();  // stops and waits like Shutdown
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; an address in use or a bad address is an error.
  [[nodiscard]] cvnlib::Err Listen(const std::string& address, uint16_t port);
  uint16_t Port() const { return port_; }
  // Accepts until Shutdown; returns none after a shutdown (also when it came first). Failed
  // accepts are retried; an error when accepting ended for any other reason.
  [[nodiscard]] cvnlib::Err Serve();
  // Stops accepting, closes idle connections, waits for the requests in progress to finish
  // and for taken-over connections to end. Safe from any thread, any number of times.
  void Shutdown();
  // Connections open now (for tests and the log).
  size_t OpenConnections() const;
  // The caps in force (after Listen: as lowered for the descriptors left).
  size_t ConnectionCap() const;
  size_t TakeOverCap() const;
  // Tests: the next `count` connections cannot be set up, as when the process is out of
  // descriptors.
  void InjectConnectionFaultsForTest(int count);

 private:
  class Connection;
  void StartAccept();
  void AcceptInto(std::shared_ptr<Connection> conn);
  // Waits, then accepts into `conn` (or a new connection when it is null).
  void RetryAcceptLater(const std::string& reason, std::shared_ptr<Connection> conn);
  void RefuseBusy(boost::asio::ip::tcp::socket& socket);
  void ReapFinished();
  // A take-over within its cap is counted until it ends; false when the cap is full.
  bool StartTakeOver();
  void EndTakeOver();

  Handler handler_;
  const HttpServerLimits limits_;
  // Touched only on the accepting thread.
  std::chrono::milliseconds accept_wait_{0};
  uint64_t failed_accepts_ = 0;
  uint64_t refused_busy_ = 0;
  size_t cap_;            // under mu_ after Listen
  size_t take_over_cap_;  // under mu_
  size_t taken_over_ = 0;
  uint64_t refused_take_overs_ = 0;
  std::atomic<int> connection_faults_{0};
  boost::asio::io_context accept_ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  // The connections' sockets, run by the I/O thread; made before and gone after them.
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_work_;
  std::thread io_thread_;

  std::mutex shutdown_mu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  bool serving_ = false;
  bool listening_ = false;
  std::list<std::shared_ptr<Connection>> connections_;
  std::stop_source stop_source_;
};

}  // namespace app::api
