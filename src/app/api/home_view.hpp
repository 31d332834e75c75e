// GET /: the web page, rendered from the template "home.html" with its view data.
#pragma once

#include <nlohmann/json.hpp>

#include "app/api/http_server.hpp"

namespace app::api {

class App;

// The view data of the page; `listen_address` is the request's Host header.
nlohmann::json HomeViewData(const Context& c);
// Renders "home.html"; a template that cannot be rendered is answered 500.
void HomeView(const App& app, Context& c);

}  // namespace app::api
