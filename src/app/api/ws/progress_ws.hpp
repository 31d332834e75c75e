// GET /ws: the web page's progress channel. The handler checks the origin and hands the
// connection over to the websocket hub; the progress of every operation goes to the hub.
#pragma once

#include <string_view>

#include "app/api/http_server.hpp"
#include "app/util/progress.hpp"

namespace app::api {

class App;

// Registers GET /ws on the application.
void ServeProgressWS(App& app);

// Sends every progress message of the operations to the process's hub (made now), from
// program start. Returns the sink it replaced.
util::ProgressSink ConnectProgressToHub();

// The GET /ws handler: a request whose Origin names another host than its Host gets 403;
// any other is upgraded (the upgrade answers a request that is no websocket handshake).
void wshandle(Context& c);

// The default origin check: true when there is no Origin header, or when its host (with its
// port) is the request's Host, letter case aside.
bool SameOrigin(std::string_view origin, std::string_view host);

}  // namespace app::api
