// The local HTTP application: middleware, route table, static files and templates, the 404
// handling, the processing host by run mode, and the timers and checks the web side starts.
//
//   auto app = app::api::NewApp({.listen = "0.0.0.0:27028"});
//   HttpServer server(app->Handler());   // the service runs it (Listen, Serve, Shutdown)
//   app->StartBackgroundWork();          // timers and the terminal status check, only when
//                                        // the service is to run (not for a control word)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/http_server.hpp"
#include "app/api/routes.hpp"
#include "app/api/templates.hpp"
#include "cvnlib/errors.hpp"
#include "platform/net_if.hpp"

namespace app::api {

struct AppOptions {
  std::string listen = "0.0.0.0:27028";  // "address:port", the host of absolute addresses
};

// Work that later parts of the bridge supply; an empty slot does nothing. Set them before
// StartBackgroundWork.
struct AppHooks {
  // The host reachability check, run once 60 s after start.
  std::function<void()> network_status;
  // The token-sync job, run at start (it schedules its own 5 s check).
  std::function<void()> token_sync;
  // The terminal status check, run once at start on the caller's task.
  std::function<void()> pos_status_check;
  // The terminal software update 10 s after start; returns the update's result record as
  // JSON (`status_code`, `ret`, `msg`).
  std::function<nlohmann::json()> terminal_update;
};
void SetAppHooks(AppHooks hooks);
AppHooks GetAppHooks();

class App : public std::enable_shared_from_this<App> {
 public:
  ~App();  // cancels the timers that have not fired
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The route table; handlers of later parts are added here (each also answers OPTIONS).
  Router& Routes() { return router_; }
  // "address:port" as given, the host of the route path builder.
  const std::string& ListenText() const { return options_.listen; }
  // "http://<listen text><path>" of a named route; empty when the name is unknown.
  std::string Reverse(std::string_view route_name) const;
  // Renders a template of the embedded set "web/templates" ("home" or "home.html").
  [[nodiscard]] cvnlib::Err Render(std::string_view name, const nlohmann::json& data,
                                   std::string& out) const;

  // The timers of the web side (host ping after 60 s; the automatic terminal update after
  // 10 s outside run mode "DEV", in mode "NORMAL" on a registered bridge), the token-sync
  // job and the terminal status check, which runs now on the calling task. Once only.
  void StartBackgroundWork();

  // One request through the middleware and the route table.
  void Handle(Context& c);
  // Handle as the server's handler (keeps the application alive).
  HttpServer::Handler Handler();

 private:
  friend std::shared_ptr<App> NewApp(const AppOptions& options);
  explicit App(AppOptions options);
  void StartTimer(std::chrono::milliseconds delay, std::function<void()> fn);

  AppOptions options_;
  Router router_;
  TemplateSet templates_;

  struct Timers;
  std::unique_ptr<Timers> timers_;
};

// Builds the application (the route table with the handlers that exist, static folders,
// templates, host base address, MAC address). Starts nothing.
std::shared_ptr<App> NewApp(const AppOptions& options);

// The PIN pad, dispenser and UPS type choices of the web page (the reader types are
// start-up's GlReaderTypeChoices).
const std::vector<std::string>& PedTypeChoices();
const std::vector<std::string>& DispenserTypeChoices();
const std::vector<std::string>& UpsTypeChoices();

// The hardware address of the first interface that is up and has one (an all-zero address
// counts as none), as "00:1a:2b:3c:4d:5e"; empty when there is none.
std::string GetMacAddr();
// The same choice over a given list of interfaces.
std::string MacAddrOf(const std::vector<platform::NetInterface>& interfaces);

}  // namespace app::api
