/*
 * Runs the web application's HTTP server as a service and wires the two together at start-up.
 * PrepareService makes the record and its wrapper, PrepareApp then adds the request handler, and
 * Start, called through the wrapper, runs the server on its own thread. That thread reports its
 * progress through flags guarded by mu_ and announced on cv_, which the Wait methods watch.
 * Shutdown is called without holding mu_, because the server thread needs that mutex to finish.
 */
#include "app/api/service.hpp"

#include <cstdio>

#include "app/api/app.hpp"
#include "app/api/startup.hpp"
#include "app/api/startup_hooks.hpp"
#include "app/api/web/terminal_handlers.hpp"
#include "app/api/ws/progress_ws.hpp"
#include "app/events/jobs.hpp"
#include "app/operation/registration.hpp"
#include "app/operation/self_update.hpp"
#include "app/operation/terminal_update.hpp"
#include "app/util/host_http.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "platform/process_runner.hpp"

namespace app::api {
namespace {

// The platform the log line "Starting ..." names.
constexpr const char* kOsName = "linux";
#if defined(__x86_64__)
constexpr const char* kArchName = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArchName = "arm64";
#elif defined(__i386__)
constexpr const char* kArchName = "386";
#else
constexpr const char* kArchName = "unknown";
#endif

struct Globals {
  std::shared_ptr<App> app;
  std::unique_ptr<CVNService> service;
  std::unique_ptr<platform::Service> wrapper;
  std::shared_ptr<platform::ErrorQueue> errors;
};

Globals& G() {
  static auto* g = new Globals();  // lives as long as the process, never destroyed
  return *g;
}

// The handler of a service started without its application: every route is unknown.
void NoApp(Context& c) { c.String(404, "Not Found"); }

// Takes the wrapper's errors for as long as the process lives.
void ErrorLoggerTask(std::shared_ptr<platform::ErrorQueue> errors) {
  for (;;) {
    const std::string e = errors->Take();
    // An empty text is dropped and the loop goes on.
    if (!e.empty()) cvnlib::LOGError("Service error: %s\n", e);
  }
}

}  // namespace

platform::ServiceConfig MakeServiceConfig() {
  platform::ServiceConfig c;
  c.Name = kServiceName;
  c.DisplayName = kServiceDisplayName;
  c.Description = kServiceDescription;
  c.StopTimeout = kServiceStopTimeout;
  c.EnvironmentFile = kServiceEnvironmentFile;
  return c;
}

CVNService::CVNService(std::string listen_address, int64_t bind_port)
    : ListenAddress(std::move(listen_address)), BindPort(bind_port) {}

CVNService::~CVNService() {
  // Cancelling comes before the joins, which could otherwise wait out the rest of the 120 s delay.
  // A scheduler start that is already running is waited for.
  cancel_timers_->Cancel();
  for (auto& t : timers_) t.join();
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (server) server->Shutdown();
  if (run_thread_.joinable()) run_thread_.join();
}

std::string CVNService::GetBindAddress() const {
  return cvnlib::Format("%s:%d", ListenAddress, BindPort);
}

platform::ServiceError CVNService::Start(platform::Service& service) {
  (void)service;
  if (platform::Service::Interactive()) {
    cvnlib::LOGInfo("Running in terminal.");
  } else {
    cvnlib::LOGInfo("Running under service manager.");
  }
  {
    std::lock_guard lock(mu_);
    // Refuses a second start while a run is unfinished; once run_done_ is set, the record can be
    // started again with a fresh server.
    if (server_ && !run_done_) return "the service is running already";
    exit_open_ = true;
    run_done_ = false;
    listening_ = false;
    // Made here, so that a Stop that comes before the server listens still stops it.
    server_ = std::make_shared<HttpServer>(App ? App : HttpServer::Handler(NoApp));
  }
  // A finished run still leaves its thread joinable, and assigning over a joinable std::thread
  // would terminate the process.
  if (run_thread_.joinable()) run_thread_.join();
  run_thread_ = std::thread([this] { (void)run(); });

  const std::string run_mode = GlBuildValues().run_mode;
  cvnlib::LOGInfo("***** Run Linvarro >>>>> %+v \n", run_mode);
  if (run_mode != kDevRunMode) {
    cvnlib::SetGlLogLevel("info");
    // The host clients' request and reply dumps are for development only.
    app::util::SetHostDebugSwitches(false, false);
  }
  cvnlib::LOGInfo("cvnlib.GlLogLevel : %s [%s]", cvnlib::GlLogLevel(), run_mode);

  std::function<void()> cron = cron_start_ ? cron_start_ : std::function<void()>(CronJobsStart);
  // The timer captures copies of the function and of the shared sleeper, not the record itself, so
  // a later SetCronStart does not affect it.
  timers_.emplace_back([cron, cancel = cancel_timers_] {
    if (cancel->SleepFor(kCronStartDelay)) cron();
  });
  return std::nullopt;
}

platform::ServiceError CVNService::Stop(platform::Service& service) {
  (void)service;
  cvnlib::LOGInfo("CvnConn stopping!");
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  // No deadline: the requests in progress finish first.
  if (server) server->Shutdown();
  {
    std::lock_guard lock(mu_);
    exit_open_ = false;
  }
  cvnlib::LOGInfo("CvnConn stopped");
  return std::nullopt;
}

// Listens, announces the port, then stays in Serve until the server ends. It works on its own
// shared pointer, so the server object lives as long as this call.
cvnlib::Err CVNService::run() {
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  const std::string listen = GetBindAddress();
  cvnlib::LOGInfo("Starting %s OS: %s Listen: %s Architecture: %s", GlBuildValues().version,
                  kOsName, listen, kArchName);
  cvnlib::Err err;
  // Checked before the cast to 16 bits, which would turn 65536 into 0 and 65537 into 1. Port 0
  // passes, and the port reported is then the one the server gives.
  if (BindPort < 0 || BindPort > 65535) {
    err = cvnlib::NewErrByCode("HTTP", "listen tcp: address %s: invalid port", listen);
  } else {
    err = server->Listen(ListenAddress, static_cast<uint16_t>(BindPort));
  }
  if (!err) {
    {
      std::lock_guard lock(mu_);
      listening_ = true;
      port_ = server->Port();
    }
    cv_.notify_all();
    err = server->Serve();
  }
  if (err) {
    cvnlib::LOGError("App stop error: %s", *err);
    // A replaced fatal handler may return; the run is then still marked as done below, so waiting
    // callers wake up.
    if (fatal_) {
      fatal_(1);
    } else {
      platform::ExitProcess(1);
    }
  } else {
    std::fputs("App stoped", stdout);
    std::fflush(stdout);
  }
  {
    std::lock_guard lock(mu_);
    run_done_ = true;
  }
  cv_.notify_all();
  return err;
}

uint16_t CVNService::WaitListening(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Ends at the first of three events: the server listens, the run is over, or the limit passes. A
  // failed Listen therefore does not cost the full wait.
  cv_.wait_for(lock, limit, [this] { return listening_ || run_done_; });
  return listening_ ? port_ : 0;
}

void CVNService::WaitStopped() {
  {
    std::unique_lock lock(mu_);
    // Without a server there was no Start, so there is nothing to wait for.
    cv_.wait(lock, [this] { return run_done_ || !server_; });
  }
  if (run_thread_.joinable()) run_thread_.join();
}

void PrepareService(const std::string& address, int64_t port, platform::ServiceConfig config) {
  auto& g = G();
  // The old wrapper was made with a plain pointer to the old service, so it goes before that
  // service is replaced.
  g.wrapper.reset();
  g.service = std::make_unique<CVNService>(address, port);
  g.service->cfg = std::move(config);
  std::string why;
  g.wrapper = platform::Service::New(g.service.get(), g.service->cfg, &why);
  if (!g.wrapper) {
    cvnlib::LOGError("Init service error: %s\n", why);
    platform::ExitProcess(1);
  }
  g.errors = std::make_shared<platform::ErrorQueue>(kServiceErrorQueueSize);
  // The detached thread holds its own share of the queue, so replacing g.errors cannot free the
  // queue it reads.
  std::thread(ErrorLoggerTask, g.errors).detach();
  // The logger is not kept: the wrapper reports through it, its failures reach the queue.
  (void)g.wrapper->Logger(g.errors);
}

void PrepareApp() {
  auto& g = G();
  // The application is built into an existing record; before PrepareService this does nothing.
  if (!g.service) return;
  // Starts from the hooks already set, so the ones not assigned here keep their values.
  AppHooks hooks = GetAppHooks();
  hooks.network_status = events::LinvarNetworkStatus;
  hooks.token_sync = events::LinvarTokenSync;
  hooks.pos_status_check = events::PosStatusFromCronJob;
  hooks.terminal_update = [] {
    // Goes through text to turn the ordered JSON into the plain type the hook returns. The replace
    // handler substitutes invalid UTF-8, where the default would throw.
    return nlohmann::json::parse(
        nlohmann::ordered_json(web::OrvikUpdateCheck())
            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  events::SetPosTokenSync(operation::PosTokenSync);
  web::SetTerminalUpdateOperation(operation::TerminalUpdateOperation);
  web::SetSelfUpdateCheck([](std::string_view label, bool& updated, std::string& message) {
    operation::SelfUpdateResult r = operation::UpdateCheck(label);
    updated = r.updated;
    message = r.message;
    return r.err;
  });
  // The hooks are in place before the application is built and its background work starts.
  SetAppHooks(std::move(hooks));
  ConnectProgressToHub();
  g.app = NewApp(AppOptions{.listen = g.service->GetBindAddress()});
  // Start hands this handler to the server it makes, so it must be set before Start; otherwise
  // requests get the 404 of NoApp.
  g.service->App = g.app->Handler();
  // The web side's timers and the terminal status check belong to a service that is to run;
  // start-up has dealt with any control word by now.
  g.app->StartBackgroundWork();
}

CVNService* GlCVNService() { return G().service.get(); }
platform::Service* GlService() { return G().wrapper.get(); }
std::shared_ptr<platform::ErrorQueue> GlServiceErrors() { return G().errors; }

}  // namespace app::api
