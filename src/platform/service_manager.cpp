#include "platform/service_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/errno_text.hpp"
#include "platform/process_runner.hpp"
#include "platform/signals.hpp"

namespace platform {
namespace {

constexpr const char* kSystemctl = "systemctl";
// A RequestStop reaches the stop wait as this pseudo signal.
constexpr int kStopRequested = 0;

// A name that is safe as a unit name and as a file name.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return name != "." && name != "..";
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// systemd expands '%' specifiers in every setting.
std::string EscapeSpecifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One word of ExecStart=: double-quoted, with '\' and '"' escaped and '$' doubled so that
// no variable is expanded.
std::string QuoteExecWord(std::string_view s) {
  std::string out = "\"";
  for (char c : EscapeSpecifiers(s)) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

struct Service::StopState {
  // SIGINT, SIGTERM and RequestStop all end the one blocking wait of Run.
  std::shared_ptr<SignalQueue> queue = std::make_shared<SignalQueue>(1);
};

Service::Service(ServiceProgram* program, ServiceConfig config)
    : program_(program), config_(std::move(config)), stop_(std::make_shared<StopState>()) {}

Service::~Service() = default;

std::unique_ptr<Service> Service::New(ServiceProgram* program, ServiceConfig config,
                                      std::string* error) {
  std::string why;
  if (program == nullptr) {
    why = "no program to run as a service";
  } else if (!ValidName(config.Name)) {
    why = "invalid service name \"" + config.Name + "\"";
  } else if (HasControl(config.DisplayName) || HasControl(config.Description)) {
    why = "the service's display name and description must be one line each";
  }
  if (!why.empty()) {
    if (error) *error = why;
    return nullptr;
  }
  return std::unique_ptr<Service>(new Service(program, std::move(config)));
}

ServiceError Service::Run() {
  const std::shared_ptr<SignalQueue>& signals = stop_->queue;
  // Subscribed before the program starts: a signal that comes while it starts stops it as soon
  // as it runs, instead of finding no one to stop.
  Notify(signals, {SIGINT, SIGTERM});
  if (auto err = program_->Start(*this)) {
    StopNotify(signals);
    return err;
  }
  (void)signals->Wait();
  StopNotify(signals);
  return program_->Stop(*this);
}

void Service::RequestStop() { (void)stop_->queue->Offer(kStopRequested); }

ServiceError Service::Control(std::string_view word) {
  if (word == "install") return Install();
  if (word == "uninstall") return Uninstall();
  if (word == "start") return StartService();
  if (word == "stop") return StopService();
  if (word == "restart") return RestartService();
  return "Unknown action " + std::string(word) +
         "; valid actions: install, uninstall, start, stop, restart";
}

std::string Service::UnitName() const { return config_.Name + ".service"; }

std::string Service::UnitPath() const {
  const std::string dir = config_.UnitDir.empty() ? kDefaultUnitDir : config_.UnitDir;
  return (std::filesystem::path(dir) / UnitName()).string();
}

ServiceError Service::UnitText(std::string* text) const {
  const std::string exe = config_.Executable.empty() ? ExecutablePath() : config_.Executable;
  if (exe.empty() || exe.front() != '/') return "cannot find the service's executable";
  std::string dir = config_.WorkingDir;
  if (dir.empty()) dir = std::filesystem::path(exe).parent_path().string();
  if (HasControl(exe) || HasControl(dir)) return "the executable's path holds control characters";
  if (HasControl(config_.EnvironmentFile))
    return "the environment file's path holds control characters";

  std::string t;
  t += "[Unit]\n";
  t += "Description=" + EscapeSpecifiers(config_.DisplayName) + "\n";
  if (!config_.Description.empty()) t += "# " + config_.Description + "\n";
  t += "ConditionFileIsExecutable=" + EscapeSpecifiers(exe) + "\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  t += "\n[Service]\n";
  t += "Type=simple\n";
  t += "ExecStart=" + QuoteExecWord(exe) + "\n";
  t += "WorkingDirectory=" + EscapeSpecifiers(dir) + "\n";
  // The service's settings (LINVARRO_* variables); '-': a missing file is no error.
  if (!config_.EnvironmentFile.empty())
    t += "EnvironmentFile=-" + EscapeSpecifiers(config_.EnvironmentFile) + "\n";
  // A failed start (the port taken, say) is tried again; a stop by SIGTERM exits 0.
  t += "Restart=on-failure\n";
  t += "RestartSec=10\n";
  // Room for the local server's connections (four descriptors each, at most 256 of them) and
  // the host connections, well above the 1024 a unit gets by default.
  t += "LimitNOFILE=8192\n";
  // A stop lets the running operation end or reach its own time-out first.
  if (config_.StopTimeout.count() > 0) {
    t += "TimeoutStopSec=" + std::to_string(config_.StopTimeout.count()) + "\n";
  }
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  *text = std::move(t);
  return std::nullopt;
}

ServiceError Service::Install() {
  const std::string path = UnitPath();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return "Init already exists: " + path;
  std::string text;
  if (auto err = UnitText(&text)) return err;

  // Written beside its place and renamed, so systemd never reads half a file.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot write " + tmp + ": " + ErrnoText(errno);
    out << text;
    out.close();
    if (!out) return "cannot write " + tmp;
  }
  chmod(tmp.c_str(), 0644);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = ErrnoText(errno);
    std::remove(tmp.c_str());
    return "cannot write " + path + ": " + why;
  }
  if (auto err = Systemctl("daemon-reload")) return err;
  return Systemctl("enable");
}

ServiceError Service::Uninstall() {
  const std::string path = UnitPath();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "Failed to uninstall: " + path + " not installed";
  ServiceError first = Systemctl("disable");
  if (std::remove(path.c_str()) != 0 && !first) {
    first = "cannot remove " + path + ": " + ErrnoText(errno);
  }
  ServiceError reload = Systemctl("daemon-reload");
  return first ? first : reload;
}

ServiceError Service::StartService() { return Systemctl("start"); }
ServiceError Service::StopService() { return Systemctl("stop"); }
ServiceError Service::RestartService() { return Systemctl("restart"); }

ServiceError Service::Systemctl(std::string_view verb) {
  std::vector<std::string> argv{kSystemctl, std::string(verb)};
  if (verb != "daemon-reload") argv.push_back(UnitName());
  const ProcessResult r = GetProcessRunner().Run(argv);
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  if (!r.started) return cmd + ": " + r.error;
  if (r.exit_code != 0) {
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return cmd + " failed with exit code " + std::to_string(r.exit_code) +
           (out.empty() ? "" : ": " + out);
  }
  return std::nullopt;
}

std::unique_ptr<SystemLogger> Service::Logger(std::shared_ptr<ErrorQueue> errors) {
  if (Interactive()) return std::make_unique<ConsoleLogger>();
  return std::make_unique<SyslogLogger>(config_.Name, std::move(errors));
}

bool Service::Interactive() {
  // systemd starts a system service as a child of PID 1 and gives it an invocation id;
  // the id alone is inherited by whatever that service starts.
  const char* id = std::getenv("INVOCATION_ID");
  return !(id != nullptr && *id != '\0' && getppid() == 1);
}

}  // namespace platform
