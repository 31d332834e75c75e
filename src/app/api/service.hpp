// The service record around the web application: Start runs the HTTP server on a task of
// its own and schedules the job scheduler, Stop shuts the server down. The service wrapper
// (platform::Service) calls both, under systemd or in a console.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/api/http_server.hpp"
#include "cvnlib/errors.hpp"
#include "platform/clock.hpp"
#include "platform/service_manager.hpp"

namespace app::api {

// What the service manager knows the service by.
inline constexpr const char* kServiceName = "linvarro";
// The installed unit's optional environment file: the service's settings (README "Settings").
inline constexpr const char* kServiceEnvironmentFile = "/etc/linvarro/linvarro.env";
inline constexpr const char* kServiceDisplayName = "Corvane Linvarro";
inline constexpr const char* kServiceDescription =
    "Corvane Linvarro bridge service (cross platform)";
inline constexpr size_t kServiceErrorQueueSize = 5;
// What systemd allows a stop: above the longest operation a request runs, so a stop lets it
// answer: the sale's 120 s at the terminal plus its host relay, the QR sale's 180 s wait, and a
// terminal update from the set-up page (its download may take 600 s, then the package goes to
// the terminal at line rate, a few megabytes in about ten minutes).
inline constexpr std::chrono::seconds kServiceStopTimeout{1200};
// The job scheduler starts this long after the service.
inline constexpr std::chrono::seconds kCronStartDelay{120};

platform::ServiceConfig MakeServiceConfig();

class CVNService : public platform::ServiceProgram {
 public:
  CVNService(std::string listen_address, int64_t bind_port);
  ~CVNService() override;

  // The web application's request handler (newApp); set before Start.
  HttpServer::Handler App;
  std::string ListenAddress;
  int64_t BindPort = 0;
  platform::ServiceConfig cfg;

  // "%s:%d" of ListenAddress and BindPort.
  std::string GetBindAddress() const;

  platform::ServiceError Start(platform::Service& service) override;
  platform::ServiceError Stop(platform::Service& service) override;

  // Runs the HTTP server until it stops; started by Start. A server that fails (the port
  // taken) logs "App stop error: %s" and ends the process with exit code 1.
  cvnlib::Err run();

  // The port the server listens on (0 until it does); waits at most `limit` for it.
  uint16_t WaitListening(std::chrono::milliseconds limit);
  // Waits until run has returned (after Stop).
  void WaitStopped();

  // Replaces what a fatal server error does (tests); the default ends the process.
  void SetFatalExit(std::function<void(int)> fatal) { fatal_ = std::move(fatal); }
  // Replaces the scheduler start that Start schedules (tests); default: CronJobsStart.
  void SetCronStart(std::function<void()> start) { cron_start_ = std::move(start); }

 private:
  std::shared_ptr<HttpServer> server_;
  std::thread run_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exit_open_ = false;  // the `exit` queue: open from Start to Stop
  bool listening_ = false;
  bool run_done_ = false;
  uint16_t port_ = 0;
  std::function<void(int)> fatal_;
  std::function<void()> cron_start_;
  // The scheduler timers of every Start: they outlive Stop and are only cancelled (and
  // joined) when the record goes.
  std::vector<std::thread> timers_;
  std::shared_ptr<platform::Sleeper> cancel_timers_ = std::make_shared<platform::Sleeper>();
};

// Builds the service record and the service wrapper around it, starts the error logger task
// and asks the wrapper for its system logger (PrepareApp's steps 1, 2, 4, 5 and 6); the web
// application is added by PrepareApp. Ends the process with exit code 1 when the wrapper
// cannot be made. Tests may hand another configuration (a unit folder of their own).
void PrepareService(const std::string& address, int64_t port,
                    platform::ServiceConfig config = MakeServiceConfig());
// Builds the web application into the prepared service (NewApp with the listen text) and
// starts its timers and the terminal status check.
void PrepareApp();

// The service record and the wrapper's service object (null before PrepareService).
CVNService* GlCVNService();
platform::Service* GlService();
// The service error queue (capacity 5) that the error logger task empties.
std::shared_ptr<platform::ErrorQueue> GlServiceErrors();

}  // namespace app::api
