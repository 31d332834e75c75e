/*
 * Builds the HTTP application as one shared object, which then works by request and by timer.
 * NewApp fills the route table and the template functions; the server then reaches Handle through
 * the closure that Handler returns, and StartBackgroundWork starts the delayed jobs. What those
 * jobs do comes from a process-wide set of hooks behind its own mutex, so the hooks belong in
 * place before the background work starts. Each timer is a thread of its own, cancelled when the
 * application is destroyed.
 */
#include "app/api/app.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/api/home_view.hpp"
#include "app/api/index_view.hpp"
#include "app/api/kiosk/kiosk_view.hpp"
#include "app/api/middleware.hpp"
#include "app/api/static_files.hpp"
#include "app/api/maintenance/collector.hpp"
#include "app/api/partner/partner_api.hpp"
#include "app/api/web/settings_handlers.hpp"
#include "app/api/web/terminal_handlers.hpp"
#include "app/api/web_state.hpp"
#include "app/api/ws/progress_ws.hpp"
#include "app/util/host_http.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "platform/net_if.hpp"

namespace app::api {

namespace {

constexpr auto kNetworkStatusDelay = std::chrono::seconds(60);
constexpr auto kAutoUpdateDelay = std::chrono::seconds(10);

constexpr const char* kRunModeProd = "PROD";
constexpr const char* kRunModeStage = "STAGE";
constexpr const char* kRunModeDev = "DEV";
constexpr const char* kInitModeNormal = "NORMAL";
constexpr const char* kHostScheme = "https";

std::mutex g_hooks_mu;
AppHooks g_hooks;

}  // namespace

void SetAppHooks(AppHooks hooks) {
  std::lock_guard<std::mutex> lk(g_hooks_mu);
  g_hooks = std::move(hooks);
}

// Hands out a copy, so callers run the hooks without holding the mutex and a slow hook blocks
// nobody who sets or reads them.
AppHooks GetAppHooks() {
  std::lock_guard<std::mutex> lk(g_hooks_mu);
  return g_hooks;
}

const std::vector<std::string>& PedTypeChoices() {
  static const std::vector<std::string> choices = {"IM300", "dummy"};
  return choices;
}

const std::vector<std::string>& DispenserTypeChoices() {
  static const std::vector<std::string> choices = {"--", "Creator 571", "Creator 591"};
  return choices;
}

const std::vector<std::string>& UpsTypeChoices() {
  static const std::vector<std::string> choices = {"--", "WEK"};
  return choices;
}

std::string GetMacAddr() {
  auto list = platform::ListNetInterfaces();
  if (!list) return std::string();
  return MacAddrOf(*list);
}

// The first match in list order wins, so the result depends on the order the system lists its
// interfaces. Bytes 0x00, 0x1a, 0x2b become "00:1a:2b": two lower-case digits each, with a colon
// before every byte but the first.
std::string MacAddrOf(const std::vector<platform::NetInterface>& interfaces) {
  for (const auto& ni : interfaces) {
    if (!ni.up || ni.hardware_addr.empty()) continue;
    // The loopback's address is all zero: no hardware address at all.
    bool all_zero = std::all_of(ni.hardware_addr.begin(), ni.hardware_addr.end(),
                                [](uint8_t b) { return b == 0; });
    if (all_zero) continue;
    std::string out;
    for (size_t i = 0; i < ni.hardware_addr.size(); ++i) {
      if (i) out.push_back(':');
      out += cvnlib::Format("%02x", static_cast<unsigned>(ni.hardware_addr[i]));
    }
    return out;
  }
  return std::string();
}

// --- timers ---

struct App::Timers {
  // Guards `cancelled` and `threads` while timers can still be added.
  std::mutex mu;
  bool cancelled = false;
  std::vector<std::thread> threads;
  platform::Sleeper sleeper;  // cancelled with the application
};

// The thread captures the raw Timers pointer, not the App, so a waiting timer does not keep the
// application alive.
void App::StartTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
  Timers* timers = timers_.get();
  std::lock_guard<std::mutex> lk(timers->mu);
  if (timers->cancelled) return;
  timers->threads.emplace_back([timers, delay, fn = std::move(fn)] {
    // A false result means the wait was cancelled, and the job is dropped without running.
    if (!timers->sleeper.SleepFor(delay)) return;
    // An exception leaving a thread's function would end the whole process, so a failing job is
    // only logged.
    try {
      fn();
    } catch (const std::exception& e) {
      cvnlib::LOGError("timer failed %s", std::string(e.what()));
    }
  });
}

// --- App ---

App::App(AppOptions options)
    : options_(std::move(options)),
      templates_([](std::string_view name) { return GlTemplatesFS().ReadFile(name); }, ".html"),
      timers_(std::make_unique<Timers>()) {}

App::~App() {
  {
    // The flag is set under the lock before anything else: from then on StartTimer adds no thread,
    // so the loop below can walk the list without the lock. Cancelling comes before joining, or
    // the join would wait out the full delays.
    std::lock_guard<std::mutex> lk(timers_->mu);
    timers_->cancelled = true;
  }
  timers_->sleeper.Cancel();
  for (auto& t : timers_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the last owner went away inside a timer: it ends right after
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::string App::Reverse(std::string_view route_name) const {
  auto path = router_.PathOf(route_name);
  if (!path) return std::string();
  return "http://" + options_.listen + *path;
}

cvnlib::Err App::Render(std::string_view name, const nlohmann::json& data, std::string& out) const {
  return templates_.Render(name, data, out);
}

// The request ID is applied before the route lookup, so unknown paths get it too. The CORS step
// runs only for a route that was found, and when it returns true the route's handler is not
// called.
void App::Handle(Context& c) {
  ApplyRequestId(c);
  std::optional<api::Handler> handler = router_.Find(c.Method(), c.Path());
  if (!handler) {
    NotFoundHandler(c);
    return;
  }
  if (ApplyCors(c)) return;
  (*handler)(c);
}

HttpServer::Handler App::Handler() {
  // Needs the App to be owned by a shared_ptr already, as NewApp arranges; otherwise
  // shared_from_this throws.
  std::shared_ptr<App> self = shared_from_this();
  return [self](Context& c) { self->Handle(c); };
}

void App::StartBackgroundWork() {
  AppHooks hooks = GetAppHooks();
  // The host reachability check once, 60 s from now.
  StartTimer(kNetworkStatusDelay, [] {
    // Read again when the timer fires, so a hook replaced during the wait is the one that runs.
    AppHooks h = GetAppHooks();
    if (h.network_status) h.network_status();
  });
  // Decided once, at start: a bridge that registers during the 10 s wait gets no update check from
  // this call.
  if (WebRunMode() != kRunModeDev && WebInitMode() == kInitModeNormal && WebIsRegistered()) {
    StartTimer(kAutoUpdateDelay, [] {
      cvnlib::LOGInfo("Auto Update Update check Start");
      AppHooks h = GetAppHooks();
      if (!h.terminal_update) return;
      nlohmann::json result = h.terminal_update();
      if (result.is_object() && result.value("status_code", "") == "ok") {
        // At error level, so that the outcome reaches the log at every log level.
        cvnlib::LOGError("%s",
                         result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
    });
  }
  if (hooks.token_sync) hooks.token_sync();
  if (hooks.pos_status_check) hooks.pos_status_check();
}

std::shared_ptr<App> NewApp(const AppOptions& options) {
  // The constructor is private and open to this friend only, so make_shared could not call it.
  std::shared_ptr<App> app(new App(options));
  SetWebMacAddress(GetMacAddr());

  Router& r = app->Routes();
  // The router and the templates belong to the App, so a strong pointer in their callbacks would
  // form a cycle and the App would never be destroyed.
  std::weak_ptr<App> weak = app;
  r.GET(
      "/",
      [weak](Context& c) {
        if (auto self = weak.lock()) HomeView(*self, c);
      },
      "HomeView");
  AddIndexRoutes(r);
  kiosk::AddKioskRoutes(r);
  web::RegisterWebTerminalRoutes(r);
  web::RegisterWebSettingsRoutes(r);
  partner::RegisterPartnerRoutes(r);
  maintenance::RegisterMaintenanceRoutes(r);
  ServeProgressWS(*app);
  // The handlers of the kiosk, maintenance, partner and web-page interfaces are added here by
  // their own modules as they arrive.

  r.Static("/css", &GlCssFS());
  r.Static("/js", &GlJsFS());
  r.Static("/img", &GlImgFS());
  r.Static("/fonts", &GlFontsFS());

  app->templates_.AddFunction("url", [weak](const std::vector<nlohmann::json>& args) {
    auto self = weak.lock();
    // A missing or non-string argument gives an empty string instead of failing the page.
    if (!self || args.empty() || !args[0].is_string()) return nlohmann::json("");
    return nlohmann::json(self->Reverse(args[0].get<std::string>()));
  });

  // The processing host by run mode: production only in "PROD".
  std::string run_mode = WebRunMode();
  util::SetGlRunServer(kHostScheme, util::HostNameForRunMode(run_mode));
  // Any value other than the two named modes, even an unknown one, counts as development for this
  // log line.
  if (run_mode != kRunModeProd && run_mode != kRunModeStage) {
    cvnlib::LOGInfo("----------------------- Development Mode");
  }
  cvnlib::LOGInfo("---------------=== %s", run_mode);
  return app;
}

}  // namespace app::api
