#include "app/api/startup.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "app/api/http_server.hpp"
#include "app/api/service.hpp"
#include "app/api/startup_hooks.hpp"
#include "app/crypto/keys.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/msg_map.hpp"
#include "app/kiosk/device_setup.hpp"
#include "app/operation/link_maintenance.hpp"
#include "app/operation/terminal_update.hpp"
#include "app/serial/serial_link.hpp"
#include "app/util/app_dirs.hpp"
#include "app/util/log_file.hpp"
#include "app/util/registry.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/tag_table.hpp"
#include "platform/clock.hpp"
#include "platform/process_runner.hpp"
#include "platform/service_manager.hpp"
#include "platform/signals.hpp"

namespace app::api {
namespace {

constexpr const char* kAppName = "linvarro";
constexpr const char* kKioskMode = "KIOSK";
constexpr const char* kReaderTypeIM500 = "IM500";
constexpr const char* kMaintainer = "Corvane <support@corvane.mn>";
constexpr const char* kOsTypeOfManifest = "windows";

constexpr const char* kCmdPing = "ping";
constexpr const char* kCmdDebian = "debian";
constexpr const char* kCmdVersion = "version";
constexpr const char* kCmdPosUpdate = "pos_update";

constexpr std::chrono::seconds kPingTimeout{10};
constexpr int64_t kMinUpdateSplitSize = 2048;
constexpr std::chrono::seconds kUpdateCheckDelay{40};
constexpr size_t kSignalQueueSize = 2;

struct StartState {
  std::mutex mu;
  int rand_pin = 1;
  int log_sync_minute = 0;
  std::vector<std::string> reader_types;
};

StartState& S() {
  static auto* s = new StartState();  // read by tasks that outlive main's frame
  return *s;
}

void DrawStartValues() {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pin(1, 49);
  std::uniform_int_distribution<int> minute(0, 59);
  std::lock_guard lock(S().mu);
  S().rand_pin = pin(gen);
  S().log_sync_minute = minute(gen);
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void PrintUsage(std::string_view program) {
  const std::string usage = UsageText(program);
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  std::fflush(stderr);
}

// A result record as the commands print it: status_code, ret (left out when empty), msg.
nlohmann::ordered_json ResultRecord(bool ok, const nlohmann::json& ret, const cvnlib::Err& err) {
  nlohmann::ordered_json j;
  j["status_code"] = ok ? "ok" : "ng";
  if (ret.is_object() && !ret.empty()) j["ret"] = ret;
  nlohmann::ordered_json msg = nlohmann::ordered_json::object();
  if (err) {
    // Code and body only: this record goes to a person at a console.
    cvnlib::MessageData m;
    m.Code = err->Code;
    m.Body = err->Message;
    msg = m;
  }
  j["msg"] = msg;
  return j;
}

int RunPing(const Options& o, std::string_view word, std::string_view program) {
  if (o.portnum.empty()) {
    Print(cvnlib::Format("Port Number Required -portnum [%s]\n", o.portnum));
    PrintUsage(program);
    return 1;
  }
  cvnlib::LOGError("Cmd Ping to PortNumber [%s] ", o.portnum);
  if (auto err = app::serial::OpenSerialPort(o.portnum, word)) {
    cvnlib::LOGError("Cmd Ping OpenSerialPort Error : %s", *err);
    Print(IndentedJSON(ResultRecord(false, {}, err)));
    return 0;
  }
  cvnlib::DataElementList reply;
  const cvnlib::Err err = app::operation::PingTransaction(word, kPingTimeout, reply);
  app::serial::CloseSerialPort(word);
  nlohmann::json ret = nlohmann::json::object();
  if (!err) {
    cvnlib::StringMap m;
    reply.GetJSON(m);
    for (const auto& [k, v] : m) ret[k] = v;
  }
  Print(IndentedJSON(ResultRecord(!err, ret, err)));
  return 0;
}

int RunPosUpdate(const Options& o, std::string_view word, std::string_view program) {
  if (o.portnum.empty() || o.offline_update_zip.empty()) {
    cvnlib::WriteLogLine(cvnlib::Format("Port Number Required -portnum [%s]", o.portnum));
    cvnlib::WriteLogLine(cvnlib::Format("Offline ZipFilePath Required -offline_update_zip [%s]",
                                        o.offline_update_zip));
    PrintUsage(program);
    return 1;
  }
  if (o.update_split_size < kMinUpdateSplitSize) {
    cvnlib::WriteLogLine(
        cvnlib::Format("Update Split Size Too Lowupdate_split_size [%d]", o.update_split_size));
    PrintUsage(program);
    return 1;
  }
  cvnlib::WriteLogLine(cvnlib::Format("Pos Offline Update to PortNumber [%s] ZipFile : %s",
                                      o.portnum, o.offline_update_zip));
  if (auto err = app::serial::OpenSerialPort(o.portnum, word)) {
    cvnlib::LOGError("Pos Offline Update-[%s] OpenSerialPort Error : %s", word, *err);
    Print(IndentedJSON(ResultRecord(false, {}, err)));
    return 0;
  }
  cvnlib::WriteLogLine(cvnlib::Format("COMM: Com port Open %s success ", o.portnum));
  const std::string zip_name = std::filesystem::path(o.offline_update_zip).filename().string();
  app::data::BaseResponseJSON result;
  cvnlib::Err err = app::operation::OfflineUpdateTransfer(word, o.offline_update_zip, zip_name,
                                                          o.update_split_size, result);
  app::serial::CloseSerialPort(word);
  nlohmann::json ret = nlohmann::json::object();
  for (const auto& [k, v] : result.Ret) ret[k] = v;
  if (err) {
    cvnlib::LOGError("Operation %s Error %s", word, *err);
    Print(IndentedJSON(ResultRecord(false, {}, err)));
  } else {
    Print(IndentedJSON(ResultRecord(true, ret, std::nullopt)));
  }
  return 0;
}

// Set while the service runs: a stop signal then lets the service finish its requests.
std::atomic<bool> g_service_running{false};
// Set once the close handler has logged the first signal, so the process's end follows it.
std::mutex g_close_mu;
std::condition_variable g_close_cv;
bool g_close_logged = false;

// After the service stopped: waits (a moment at most) until the signal that stopped it is
// logged; a stop without a signal has nothing to wait for.
void WaitCloseLogged() {
  std::unique_lock lock(g_close_mu);
  g_close_cv.wait_for(lock, std::chrono::seconds(1), [] { return g_close_logged; });
}

// The process's close handler. The first SIGINT or SIGTERM ends the process with code 0: at
// once outside the service, or after the service has stopped (the service's own stop wait
// sees the same signal, lets the running request end or reach its time-out and answers it).
// A second signal meanwhile ends the process at once with code 1.
void StartSignalWaiter() {
  auto queue = std::make_shared<platform::SignalQueue>(kSignalQueueSize);
  platform::Notify(queue, {SIGINT, SIGTERM});
  std::thread([queue] {
    const int signo = queue->Wait();
    cvnlib::LOGInfo("CLOSE SIGNAL: %v", platform::SignalName(signo));
    if (!g_service_running) platform::ExitProcess(0);
    // The service's stop wait sees the signal itself once it is subscribed; a signal just
    // before that reaches it as this request.
    if (platform::Service* service = GlService()) service->RequestStop();
    {
      std::lock_guard lock(g_close_mu);
      g_close_logged = true;
    }
    g_close_cv.notify_all();
    const int again = queue->Wait();
    cvnlib::LOGError("CLOSE SIGNAL again: %v, the running request is not answered",
                     platform::SignalName(again));
    platform::ExitProcess(1);
  }).detach();
}

}  // namespace

int ControlService(const std::string& word) {
  cvnlib::LOGInfo("with command %s", word);
  platform::ServiceError err =
      GlService() ? GlService()->Control(word) : platform::ServiceError("no service prepared");
  if (err) {
    cvnlib::LOGInfo("Operation [%s] Fail, %s", word, *err);
    Print(cvnlib::Format("Operation %s Fail, %s", word, *err));
  }
  if (word == "uninstall") (void)app::util::UnInstall();
  return err ? 1 : 0;
}

namespace {

// Timers and the service run; false when the run failed.
bool StartApp() {
  if (GlBuildValues().run_mode != kDevRunMode) {
    std::thread([] {
      platform::GetClock().SleepFor(kUpdateCheckDelay);
      // A failure is logged by the check itself.
      (void)app::operation::UpdateCheck("StartAfter");
    }).detach();
  }
  g_service_running = true;
  platform::ServiceError err = GlService()->Run();
  if (err) {
    g_service_running = false;
    cvnlib::LOGError("Service Start Problem %s", *err);
    return false;
  }
  return true;
}

}  // namespace

BuildValues CompleteBuildValues(BuildValues build) {
  if (build.run_mode.empty()) {
    build.run_mode = kDevRunMode;
    build.version = cvnlib::Format("%d.%d.%d.%d", 1, 0, 4, 60);
    build.build_date = kDevBuildDate;
  }
  return build;
}

BuildValues GlBuildValues() {
  return {app::data::GlVersion(), app::data::GlRunMode(), app::data::GlBuildDate()};
}

void SetGlBuildValues(BuildValues build) {
  app::data::SetGlBuildInfo(std::move(build.version), std::move(build.run_mode),
                            std::move(build.build_date));
}

int GlRandPin() {
  std::lock_guard lock(S().mu);
  return S().rand_pin;
}

int RedrawRandPin() {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pin(1, 49);
  std::lock_guard lock(S().mu);
  S().rand_pin = pin(gen);
  return S().rand_pin;
}

int GlLogSyncMinute() {
  std::lock_guard lock(S().mu);
  return S().log_sync_minute;
}

std::vector<std::string> GlReaderTypeChoices() {
  std::lock_guard lock(S().mu);
  return S().reader_types;
}

std::string GlUpdateServerHost() { return app::operation::GlUpdateServerHost(); }

void SetGlUpdateServerHost(std::string host) {
  app::operation::SetGlUpdateServerHost(std::move(host));
}

std::string UpdateBaseAddress(std::string_view run_mode) {
  std::string base = "https://" + GlUpdateServerHost() + "/up/linvarro";
  if (run_mode == "STAGE") base += "_stage";
  if (run_mode == kDevRunMode) base += "_dev";
  return base;
}

LinvarAppVersion BuildAppVersion(const BuildValues& build) {
  const std::string base = UpdateBaseAddress(build.run_mode);
  LinvarAppVersion v;
  v.BuildDate = build.build_date;
  v.OsType = kOsTypeOfManifest;
  v.Version = build.version;
  v.Path = cvnlib::Format("%s/linvarro.exe", base);
  v.PathLinux = cvnlib::Format("%s/linvarro", base);
  v.PathLinuxArm = cvnlib::Format("%s/linvarro_arm", base);
  v.PathMacArm = cvnlib::Format("%s/linvarro_mac_arm64", base);
  return v;
}

std::string VersionBuildDebian() {
  // The package and version fields keep their placeholder: the packaging fills them.
  return std::string("Package: %s\\n\n") +  //
         "\tVersion: %s\\n\n" +             //
         "\tSection: base\\n\n" +           //
         "\tPriority: optional\\n\n" +      //
         "\tArchitecture: all\\n\n" +       //
         "\tMaintainer: " + kMaintainer + "\\n\n" + "\tDescription: Corvane Bridge Service.";
}

std::string IndentedJSON(const nlohmann::ordered_json& value) {
  const std::string raw = value.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
  // '<', '>' and '&' only occur inside strings, so escaping them everywhere is exact.
  std::string out;
  out.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

std::optional<int> VersionBuild(const Options& options, std::string_view program) {
  std::string word = options.cmd;
  if (word.empty() && !options.args.empty()) word = options.args[0];
  if (word.empty()) return std::nullopt;
  if (word == kCmdPing) return RunPing(options, word, program);
  if (word == kCmdDebian) {
    Print(VersionBuildDebian() + "\n");
    return 0;
  }
  if (word == kCmdVersion) {
    Print(IndentedJSON(ToJSON(BuildAppVersion(GlBuildValues()))));
    return 0;
  }
  if (word == kCmdPosUpdate) return RunPosUpdate(options, word, program);
  return std::nullopt;
}

int Main(const std::vector<std::string>& argv, const BuildValues& build) {
  // The HTTP server's connection cap is derived from the descriptors left: take all the
  // system allows before anything is opened.
  RaiseOpenFileLimit();
  DrawStartValues();
  const std::string program = argv.empty() ? kAppName : argv[0];
  const ParseResult parsed = ParseOptions(
      std::vector<std::string>(argv.empty() ? argv.end() : argv.begin() + 1, argv.end()));
  if (const int code = ReportParse(parsed, program); code >= 0) return code;
  const Options& o = parsed.options;

  SetGlBuildValues(CompleteBuildValues(build));
  const BuildValues values = GlBuildValues();
  cvnlib::SetGlLibRunMode(values.run_mode);
  cvnlib::SetGlLogLevel("info");
  app::util::SetGlAppLogDir(o.log);
  app::data::SetGlConfigFileName(o.config.empty() ? app::data::kDefaultConfigFileName : o.config);
  cvnlib::SetGlModuleName(kAppName);
  cvnlib::LoadTagDefs();
  // The configuration is not read yet: the table starts in Mongolian.
  app::data::PrepareMsgMap();

  if (std::optional<int> code = VersionBuild(o, program)) return *code;

  app::util::InitAppDirs();
  app::util::SetInteractiveCheck(&platform::Service::Interactive);
  app::util::InitLogWriter();
  app::crypto::PrepareKeys();
  {
    std::lock_guard lock(S().mu);
    S().reader_types.push_back(kReaderTypeIM500);
  }
  app::data::LoadConfigs();
  app::data::PrepareCvSetting();

  StartSignalWaiter();
  PrepareService(o.address, o.port);
  // A control word acts before anything touches the devices: a "restart" started by the
  // running service must not take the PIN pad or the terminal port from it.
  if (!o.args.empty()) return ControlService(o.args[0]);

  // The terminal initialisations set the devices up again afterwards.
  app::hw::InstallDeviceSetup();
  if (app::data::ReadConfig().MspSettings.InitMode == kKioskMode) PrepareDevices();
  PrepareApp();
  // The service has stopped (a signal or a stop request) and answered its last request.
  if (!StartApp()) return 1;
  WaitCloseLogged();
  return 0;
}

}  // namespace app::api
