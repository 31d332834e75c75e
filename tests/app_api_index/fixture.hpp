// The bridge served for real: the web application with POST / on a loopback port of its own,
// a libcurl client, a registered bridge whose stored token has run out (the first host call
// fetches one) talking to a simulated host, and a simulated terminal on a pty as its configured
// port.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/app.hpp"
#include "app/api/http_server.hpp"
#include "app/api/index_view.hpp"
#include "app/backend/access_token.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/msg_map.hpp"
#include "app/data/operation_lock.hpp"
#include "app/serial/serial_link.hpp"
#include "cvnlib/tag_table.hpp"
#include "sim/host_sim_fixture.hpp"
#include "sim/host_sim_forwarding.hpp"
#include "sim/host_sim_register.hpp"
#include "sim/host_sim_wallet.hpp"
#include "sim/terminal_scripts_ops.hpp"
#include "sim/terminal_sim.hpp"

namespace indextest {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A card number and secrets that must never reach a log line whole.
inline constexpr const char* kPan = "4111223344556677";
inline constexpr const char* kMaskedPan = "411122XXXXXX6677";
inline constexpr const char* kQuondaCard = "9496001122334455";
inline constexpr const char* kPaymentToken = "CUSTOMER-CODE-7Z9Y8X";
inline constexpr const char* kQrData = "00020101021229QR-SECRET-5904";
inline constexpr const char* kCvRefNo = "CV20261221";
inline constexpr const char* kFooter = "Thank you for shopping";

struct HttpReply {
  long status = 0;
  std::string body;
  ordered_json json;  // null when the body is no JSON
};

// A request over libcurl to a path of the bridge: POST with the body, or GET when `method` is
// "GET". A "Content-Type" among the headers replaces the JSON one.
inline HttpReply SendTo(uint16_t port, const std::string& method, const std::string& path,
                        const std::string& body, const Headers& headers = {}) {
  HttpReply out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return out;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* list = nullptr;
  bool typed = false;
  for (const auto& [k, v] : headers) {
    list = curl_slist_append(list, (k + ": " + v).c_str());
    typed = typed || k == "Content-Type";
  }
  if (!typed) list = curl_slist_append(list, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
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
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  out.json = ordered_json::parse(out.body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

// POST / over libcurl, as a cash register sends it.
inline HttpReply PostIndex(uint16_t port, const std::string& body, const Headers& headers = {}) {
  return SendTo(port, "POST", "/", body, headers);
}

inline std::string Envelope(const std::string& service, const ordered_json& params) {
  ordered_json j = {{"service_name", service}};
  if (!params.is_null()) j["service_params"] = params;
  return j.dump();
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    cvnlib::LoadTagDefs();
    app::data::PrepareMsgMapFor("en");
    env_.Register();
    std::string error;
    terminal_ = sim::TerminalSim::Open(&error);
    ASSERT_TRUE(terminal_) << error;
    // A token that has run out: the bridge counts as holding one (so it relays the terminal's
    // host traffic) and fetches a fresh one at its first host call.
    app::backend::TokenDataJSON t;
    t.AccessToken = "tok-expired";
    t.RefreshToken = "ref-expired";
    t.ExpiresIn = app::backend::LocalDateTimeIn(-std::chrono::hours(1));
    std::string stored;
    ASSERT_FALSE(app::backend::EncryptTokenData(t, stored));
    app::data::ChangeConfigNoSave([&](app::data::SysConfigData& c) {
      c.TokenSettings.TokenData = stored;
      c.AppSettings.PortNumber = terminal_->port_path();
      c.AppSettings.MerchantName = "Test merchant";
    });
    host().SetHealthInfo({{"one_time_max_limit", "1000000"}, {"flags_footernote", kFooter}});
    sim::AddForwardingRoutes(host());
    sim::AddResultRoutes(host());
    wallet_ = std::make_unique<sim::WalletHost>(host());

    app_ = app::api::NewApp({.listen = "127.0.0.1:0"});
    // Building the application points the host clients at the run mode's host; back to ours.
    app::util::SetGlRunServer("https", host().host());
    server_ = std::make_unique<app::api::HttpServer>(app_->Handler());
    cvnlib::Err err = server_->Listen("127.0.0.1", 0);
    ASSERT_FALSE(err) << err->Error();
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    // No request or reply line shows a whole card number, a customer's code or a token; the
    // prepaid card's number is masked in the lines of the API.
    std::vector<std::string> secrets = {kPan, kPaymentToken, kQrData, "tok-expired", "ref-expired"};
    for (const auto& t : host().IssuedTokens()) secrets.push_back(t);
    for (const auto& line : env_.Log()) {
      for (const auto& secret : secrets) {
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
      }
      if (line.find("api/index_view.cpp") != std::string::npos ||
          line.find("api/service_table.cpp") != std::string::npos) {
        EXPECT_EQ(line.find(kQuondaCard), std::string::npos) << line;
      }
    }
    if (server_) server_->Shutdown();
    if (serve_.joinable()) serve_.join();
    app::serial::CloseSerialPort("TEST");
    if (terminal_) terminal_->Stop();
    app::data::UnlockOperation();
  }

  HttpReply Post(const std::string& service, const ordered_json& params,
                 const Headers& headers = {}) {
    return PostIndex(server_->Port(), Envelope(service, params), headers);
  }
  HttpReply PostRaw(const std::string& body) { return PostIndex(server_->Port(), body); }

  // Plays the script, posts, waits for the script and reports what the terminal missed.
  HttpReply Run(sim::Script script, const std::string& service, const ordered_json& params,
                const Headers& headers = {}) {
    terminal().Play(std::move(script));
    HttpReply r = Post(service, params, headers);
    EXPECT_TRUE(terminal().Wait(10s));
    for (const auto& f : terminal().failures()) ADD_FAILURE() << "terminal: " << f;
    return r;
  }

  static ordered_json Sale(const std::string& amount = "1500.00") {
    return {{"cv_ref_no", kCvRefNo}, {"amount", amount}, {"prg_name", ""}};
  }

  // The terminal reaches the host by itself (connection flag "0").
  void TerminalDirect() {
    app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.NetMode = "3G"; });
  }

  // The value of a tag in the last frame of `command` the terminal received; "" when none.
  std::string SentValue(uint8_t command, const std::string& tag) const {
    const auto frames = terminal_->frames();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      const auto& f = *it;
      if (f.list.EcrCommand != command) continue;
      if (const auto* e = f.list.Find(tag)) return e->Value;
      return {};
    }
    return {};
  }
  // Whether the last frame of `command` carried the tag.
  bool Sent(uint8_t command, const std::string& tag) const {
    const auto frames = terminal_->frames();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
      if (it->list.EcrCommand == command) return it->list.Find(tag) != nullptr;
    return false;
  }
  size_t FramesOf(uint8_t command) const {
    size_t n = 0;
    for (const auto& f : terminal_->frames()) n += f.list.EcrCommand == command ? 1 : 0;
    return n;
  }

  std::string LogText() const {
    std::string all;
    for (const auto& l : env_.Log()) all += l;
    return all;
  }

  sim::HostSim& host() { return env_.host(); }
  sim::TerminalSim& terminal() { return *terminal_; }
  sim::WalletHost& wallet() { return *wallet_; }

  sim::HostTestEnv env_;
  std::unique_ptr<sim::TerminalSim> terminal_;
  std::unique_ptr<sim::WalletHost> wallet_;
  std::shared_ptr<app::api::App> app_;
  std::unique_ptr<app::api::HttpServer> server_;
  std::thread serve_;
};

}  // namespace indextest
