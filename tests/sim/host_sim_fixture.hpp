// Sets the process up to talk to a simulated processing host: the test key table, a
// configuration file in a fresh temporary folder, the host's address and CA, the client
// credentials, fresh connection pools, a fake clock and a captured log. Undone on destruction.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/crypto/keys.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "app/util/health.hpp"
#include "app/util/host_helpers.hpp"
#include "app/util/host_http.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "sim/host_sim.hpp"

namespace sim {

// Wires the process under test to a HostSim and takes the setup apart again. The constructor
// starts the host first, since its address and CA file feed the client settings, then gives both
// sides the same credentials from these constants. Register() adds a matching registration to the
// configuration. Log lines collect in memory under a mutex until the destructor detaches the
// collector.
inline constexpr const char* kTestTerminalId = "13100101";
inline constexpr const char* kTestTerminalSn = "SN-5501";
inline constexpr const char* kTestHostKey = "0123456789ABCDEFFEDCBA9876543210";
inline constexpr const char* kTestAuthUser = "bridge-user";
inline constexpr const char* kTestAuthPass = "bridge-pass-Secret1";
inline constexpr const char* kTestClientId = "C1ient1d0123456789abcdefghijABCDEFGHIJ01";
inline const std::string kTestClientSecret = std::string(64, 'S') + std::string(64, '7');

// Changes process-wide state, so keep one alive at a time: a second would replace the first's host
// address, clock and log output. The mutex member makes it neither copyable nor movable, which
// keeps the captured this of the log callback valid.
class HostTestEnv {
 public:
  explicit HostTestEnv(HostSim::Options options = {}) : host_(std::move(options)) {
    // A failed start doesn't throw; setup goes on, and a test has to check ok() before relying on
    // the host.
    ok_ = host_.Start(&error_);
    (void)app::crypto::UseKeyMaterial(app::crypto::TestKeyMaterial());
    std::string tmpl = (std::filesystem::temp_directory_path() / "host-env-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer, hence the writable string; on failure
    // dir_ stays empty.
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    app::data::ResetConfigStateForTest();
    app::data::SetGlConfigFileName(dir_ + "/cvnConf.json");
    app::data::GlCurrentProc().Reset();
    app::data::GlDeviceInfo().Reset();
    app::util::ResetHealthDataForTest();
    app::util::SetGlPubIsojsonBackends("", "");
    app::util::SetHostDebugSwitches(true, true);
    app::data::SetGlBuildInfo("1.0.4.60", "DEV", "2099-01-01 No Setup");
    cvnlib::SetGlLibRunMode("DEV");
    cvnlib::SetGlLogLevel("info");
    cvnlib::SetGlModuleName("linvarro");
    clock_ = std::make_shared<platform::FakeClock>();
    old_clock_ = platform::SetClock(clock_);
    app::util::HostClientSettings s;
    s.ca_file = host_.ca_file();
    s.client_id = kTestClientId;
    s.client_secret = kTestClientSecret;
    app::util::SetHostClientSettings(s);
    app::util::SetGlRunServer("https", host_.host());
    app::util::SetGlHTTPTransport(std::make_shared<app::util::CurlTransport>());
    app::util::SetGlRemoteTransport(std::make_shared<app::util::CurlTransport>());
    host_.SetClientCredentials(kTestClientId, kTestClientSecret);
    host_.AddAccount(kTestAuthUser, kTestAuthPass);
    // The same key Register() puts in NetEncKey, so both sides seal and open this terminal's
    // envelopes alike.
    host_.SetHostKey(kTestTerminalId, kTestHostKey);
    old_output_ = cvnlib::SetLogOutput([this](std::string_view line) {
      // Lets other threads log while a test reads Log(); line is only a view, so its text is
      // copied before the callback returns.
      std::lock_guard<std::mutex> lk(log_mu_);
      log_.emplace_back(line);
    });
  }

  ~HostTestEnv() {
    // Goes first because the callback captures this: a line logged later in the teardown must not
    // reach log_.
    cvnlib::SetLogOutput(old_output_);
    // Dropping the pools first closes their connections, so the host stops at once.
    app::util::SetGlHTTPTransport(nullptr);
    app::util::SetGlRemoteTransport(nullptr);
    host_.Stop();
    app::util::SetHostClientSettings({});
    platform::SetClock(old_clock_);
    app::data::ResetConfigStateForTest();
    app::data::GlCurrentProc().Reset();
    app::data::GlDeviceInfo().Reset();
    std::error_code ec;
    // An empty dir_ means no folder was made; the error_code form keeps a failed removal from
    // throwing out of the destructor.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  HostSim& host() { return host_; }
  platform::FakeClock& clock() { return *clock_; }
  const std::string& dir() const { return dir_; }

  // Makes the bridge registered as kTestTerminalId with the test host key and credentials.
  void Register() {
    app::data::InitTrcRespJSON reg;
    reg.AuthUser = kTestAuthUser;
    reg.AuthPass = kTestAuthPass;
    reg.NetEncKey = kTestHostKey;
    reg.TerminalID = kTestTerminalId;
    reg.MerchantID = "M0001";
    reg.MerchantName = "Test merchant";
    app::data::SysConfigData cfg = app::data::ReadConfig();
    app::data::GetRandomIndexes(cfg);
    nlohmann::ordered_json j = reg;
    std::string data;
    (void)app::data::EncryptWithSettingsKey(cfg, j.dump(), data);
    // When encryption leaves data empty, a placeholder keeps Data non-empty; reg itself is handed
    // over unencrypted at the end.
    cfg.CvSettings.Data = data.empty() ? "registered" : data;
    cfg.AppSettings.TerminalID = kTestTerminalId;
    cfg.AppSettings.TerminalSN = kTestTerminalSn;
    cfg.AppSettings.MerchantID = "M0001";
    cfg.AppSettings.Model = "Q80";
    cfg.AppSettings.TermAppName = "CVNAPP";
    cfg.AppSettings.TermAppVersion = "2.1.7";
    cfg.AppSettings.ProlinVersion = "560";
    cfg.MspSettings.InitMode = "NORMAL";
    app::data::SetConfigNoSave(cfg);
    app::data::SetGlCvSettingData(reg);
  }

  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lk(log_mu_);
    return log_;
  }
  bool LogContains(std::string_view text) const {
    // Searches the copy returned by Log(), which takes log_mu_ itself, so locking here as well
    // would lock it twice. Text split across two lines is not found.
    for (const auto& l : Log())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lk(log_mu_);
    log_.clear();
  }

 private:
  HostSim host_;
  bool ok_ = false;
  std::string error_;
  std::string dir_;
  std::shared_ptr<platform::FakeClock> clock_;
  std::shared_ptr<platform::Clock> old_clock_;
  cvnlib::LogOutput old_output_;
  mutable std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace sim
