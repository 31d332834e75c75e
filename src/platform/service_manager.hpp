// The service wrapper on Linux: runs a program (its Start and Stop) under systemd or in a
// console, and carries out the control words install, uninstall, start, stop and restart on
// a systemd unit. Every systemctl call goes through the process runner.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/syslog.hpp"

namespace platform {

// An error text; none on success.
using ServiceError = std::optional<std::string>;

struct ServiceConfig {
  std::string Name;         // the unit is Name + ".service"
  std::string DisplayName;  // the unit's Description=
  std::string Description;  // kept as a comment in the unit
  std::string UnitDir;      // empty: /etc/systemd/system
  std::string Executable;   // empty: this process's executable
  std::string WorkingDir;   // empty: the executable's folder
  // An environment file the unit reads when it exists (EnvironmentFile=-PATH); empty: none.
  std::string EnvironmentFile;
  // How long a stop may take before systemd kills the process (TimeoutStopSec=); 0: the
  // system's default.
  std::chrono::seconds StopTimeout{0};
};

class Service;

// The program run by the wrapper.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  // Must not block: starts the work on tasks of its own.
  virtual ServiceError Start(Service& service) = 0;
  virtual ServiceError Stop(Service& service) = 0;
};

class Service {
 public:
  static constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

  // Fails (with `error` set) on a missing program or a name unfit for a unit file.
  static std::unique_ptr<Service> New(ServiceProgram* program, ServiceConfig config,
                                      std::string* error);

  // Starts the program, waits for SIGINT or SIGTERM (systemd stops a service with SIGTERM)
  // or for RequestStop, then stops it. Returns the first error of Start or Stop.
  ServiceError Run();
  void RequestStop();

  // "install", "uninstall", "start", "stop" or "restart"; any other word fails.
  ServiceError Control(std::string_view word);
  ServiceError Install();
  ServiceError Uninstall();
  ServiceError StartService();
  ServiceError StopService();
  ServiceError RestartService();

  // The logger of the system: the journal under systemd, standard error in a console.
  // Its own failures are offered to `errors`.
  std::unique_ptr<SystemLogger> Logger(std::shared_ptr<ErrorQueue> errors);

  // True unless systemd runs this process as a service.
  static bool Interactive();

  const ServiceConfig& Config() const { return config_; }
  std::string UnitName() const;
  std::string UnitPath() const;
  // The unit file that Install writes; error when a path cannot be written into one.
  ServiceError UnitText(std::string* text) const;

  ~Service();

 private:
  Service(ServiceProgram* program, ServiceConfig config);
  ServiceError Systemctl(std::string_view verb);

  struct StopState;
  ServiceProgram* program_;
  ServiceConfig config_;
  std::shared_ptr<StopState> stop_;
};

}  // namespace platform
