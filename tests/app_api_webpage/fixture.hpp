// The web page's terminal handlers served for real: the web application on a loopback port of
// its own, a libcurl client, a fresh (unregistered) bridge talking to a simulated host, and a
// simulated terminal on a pty. Progress messages and every log line are captured; at tear-down
// no fixture secret may appear in any of them.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/app.hpp"
#include "app/api/http_server.hpp"
#include "app/api/web/terminal_handlers.hpp"
#include "app/crypto/ciphers.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/msg_map.hpp"
#include "app/data/operation_lock.hpp"
#include "app/serial/serial_link.hpp"
#include "app/util/progress.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/tag_table.hpp"
#include "platform/folders.hpp"
#include "sim/host_sim_fixture.hpp"
#include "sim/host_sim_forwarding.hpp"
#include "sim/host_sim_register.hpp"
#include "sim/host_sim_registration.hpp"
#include "sim/terminal_scripts_ops.hpp"
#include "sim/terminal_scripts_registration.hpp"
#include "sim/terminal_sim.hpp"

namespace webpage {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The installer's secrets: none may reach a log line.
inline constexpr const char* kTrc = "TRC-KEY-9F8E7D6C";
inline constexpr const char* kEmail = "installer@example.mn";
inline constexpr const char* kPassword = "Installer-Pass-77";

struct HttpReply {
  long status = 0;
  std::string body;
  ordered_json json;  // null when the body is no JSON
};

inline HttpReply Request(uint16_t port, const std::string& method, const std::string& path,
                         const std::string& body, const Headers& headers = {}) {
  HttpReply out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return out;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* user) -> size_t {
        static_cast<std::string*>(user)->append(p, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  out.json = ordered_json::parse(out.body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

// Whether the bridge holds the terminal's port: its opening takes an exclusive lock on the
// port, which the kernel's lock table lists while the port is open. (Probing with a lock of our
// own would make the bridge's open fail as "busy" whenever the two met.)
inline bool BridgeHoldsPort(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string node = cvnlib::Format("%02x:%02x:%d", major(st.st_dev), minor(st.st_dev),
                                          static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
    std::istringstream fields(line);
    std::string word;
    bool flock = false;
    while (fields >> word) {
      if (word == "FLOCK") flock = true;
      if (flock && word == node) return true;
    }
  }
  return false;
}

class WebPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    cvnlib::LoadTagDefs();
    app::data::PrepareMsgMapFor("en");
    std::string error;
    terminal_ = sim::TerminalSim::Open(&error);
    ASSERT_TRUE(terminal_) << error;
    sim::AddForwardingRoutes(host());
    sim::AddResultRoutes(host());
    sim::AddRegistrationRoutes(host());
    previous_sink_ = app::util::SetProgressSink([this](const std::string& m) {
      std::lock_guard<std::mutex> lk(mu_);
      progress_.push_back(m);
    });
    app_ = app::api::NewApp({.listen = "127.0.0.1:0"});
    app::util::SetGlRunServer("https", host().host());
    server_ = std::make_unique<app::api::HttpServer>(app_->Handler());
    cvnlib::Err err = server_->Listen("127.0.0.1", 0);
    ASSERT_FALSE(err) << err->Error();
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    std::vector<std::string> secrets = {kTrc, kEmail, kPassword, sim::kTestAuthPass,
                                        sim::kTestHostKey};
    secrets.insert(secrets.end(), more_secrets_.begin(), more_secrets_.end());
    for (const auto& t : host().IssuedTokens()) secrets.push_back(t);
    for (const auto& line : env_.Log()) {
      for (const auto& secret : secrets) {
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
      }
    }
    if (server_) server_->Shutdown();
    if (serve_.joinable()) serve_.join();
    app::util::SetProgressSink(previous_sink_);
    app::serial::CloseSerialPort("TEST");
    if (terminal_) terminal_->Stop();
    app::data::UnlockOperation();
  }

  HttpReply Post(const std::string& path, const ordered_json& body, const Headers& h = {}) {
    return Request(server_->Port(), "POST", path, body.dump(), h);
  }
  HttpReply Get(const std::string& path) { return Request(server_->Port(), "GET", path, ""); }

  // Plays the script, sends the request, waits for the script and reports what it missed. A
  // bridge still waiting on the terminal once the script has ended meets its time-out on the
  // moved fake clock, so a broken script fails its test instead of hanging it.
  HttpReply Run(sim::Script script, const std::string& method, const std::string& path,
                const ordered_json& body = ordered_json::object()) {
    terminal().Play(std::move(script));
    HttpReply r;
    std::atomic<bool> answered{false};
    std::thread client([&] {
      r = Request(server_->Port(), method, path, body.dump());
      answered = true;
    });
    EXPECT_TRUE(terminal().Wait(20s));
    while (!answered) {
      env_.clock().Advance(1s);
      std::this_thread::sleep_for(5ms);
    }
    client.join();
    for (const auto& f : terminal().failures()) ADD_FAILURE() << "terminal: " << f;
    return r;
  }

  // The script with no wait for the bridge's ACK after the terminal's frames. Where the bridge
  // closes the port after a dialogue and opens it again for the next, its last ACK can be
  // purged by the opening before the simulator reads it (a real line drains first).
  static sim::Script WithoutAckWaits(sim::Script s) {
    for (auto& step : s.steps)
      if (step.kind == sim::Step::Kind::SendFrame) step.await = sim::Await::None;
    return s;
  }

  // The registration request of the web page, all members given.
  ordered_json InitBody(const std::string& mode = "NORMAL") const {
    return {{"port_num", terminal_->port_path()},
            {"trc", kTrc},
            {"terminal_id", sim::kTestTerminalId},
            {"init_mode", mode},
            {"email", kEmail},
            {"password", kPassword}};
  }

  std::vector<std::string> Progress() const {
    std::lock_guard<std::mutex> lk(mu_);
    return progress_;
  }
  std::vector<uint8_t> Commands() const {
    std::vector<uint8_t> out;
    for (const auto& f : terminal_->frames()) out.push_back(f.list.EcrCommand);
    return out;
  }

  // What the configuration file holds right now, read without touching the live group (safe
  // while an operation runs).
  static app::data::SysConfigData FileNow() {
    std::string bytes, error;
    app::data::SysConfigData c;
    if (!platform::ReadWholeFile(app::data::GlConfigFileName(), &bytes, &error)) return c;
    const auto j = ordered_json::parse(app::crypto::ConfigDecrypt(bytes), nullptr, false);
    if (j.is_object()) app::data::from_json(j, c);
    return c;
  }

  // The configuration as a fresh start reads it from the file.
  app::data::SysConfigData Reloaded(app::data::InitTrcRespJSON* registration = nullptr) {
    const std::string file = app::data::GlConfigFileName();
    const app::data::SysConfigData live = app::data::ReadConfig();
    const app::data::InitTrcRespJSON liveReg = app::data::GlCvSettingData();
    app::data::ResetConfigStateForTest();
    app::data::SetGlConfigFileName(file);
    app::data::LoadConfigs();
    app::data::PrepareCvSetting();
    app::data::SysConfigData loaded = app::data::ReadConfig();
    if (registration) *registration = app::data::GlCvSettingData();
    app::data::SetConfigNoSave(live);
    app::data::SetGlCvSettingData(liveReg);
    return loaded;
  }

  sim::HostSim& host() { return env_.host(); }
  sim::TerminalSim& terminal() { return *terminal_; }

  sim::HostTestEnv env_;
  std::unique_ptr<sim::TerminalSim> terminal_;
  std::shared_ptr<app::api::App> app_;
  std::unique_ptr<app::api::HttpServer> server_;
  std::thread serve_;
  mutable std::mutex mu_;
  std::vector<std::string> progress_;
  app::util::ProgressSink previous_sink_;
  // Values a test adds to the ones no log line may show.
  std::vector<std::string> more_secrets_;
};

}  // namespace webpage
