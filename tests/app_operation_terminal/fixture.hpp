// The process set up for terminal operations: a registered bridge with a valid access token
// talking to a simulated host (forwarding, wallet and result routes), a simulated terminal on a
// pty as its configured port, the response-message table in English, an operation started the
// way the cash register's dispatcher starts it, and a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/backend/access_token.hpp"
#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "app/data/msg_map.hpp"
#include "app/operation/transactions.hpp"
#include "app/serial/serial_link.hpp"
#include "cvnlib/tag_table.hpp"
#include "platform/registry_store.hpp"
#include "sim/host_sim_fixture.hpp"
#include "sim/host_sim_forwarding.hpp"
#include "sim/host_sim_register.hpp"
#include "sim/host_sim_wallet.hpp"
#include "sim/terminal_bridge_fixture.hpp"
#include "sim/terminal_scripts_ops.hpp"
#include "sim/terminal_sim.hpp"

namespace optest {

using namespace std::chrono_literals;
using app::data::BaseStringResponseJSON;
using app::data::OperationSaleReqJSON;

inline constexpr const char* kToken = "tok-operations";
inline constexpr const char* kCvRefNo = "CV1001";
inline constexpr const char* kOneTimeLimit = "5000000";

// Records every dialogue the operations start.
class DialogueLog {
 public:
  DialogueLog() {
    previous_ = app::operation::SetDialogueObserver([this](const app::operation::DialogueCall& c) {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back(c);
    });
  }
  ~DialogueLog() { app::operation::SetDialogueObserver(previous_); }
  std::vector<app::operation::DialogueCall> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<app::operation::DialogueCall> calls_;
  app::operation::DialogueObserver previous_;
};

class OperationTest : public sim::TerminalBridgeTest {
 protected:
  OperationTest() : TerminalBridgeTest({}, kToken, "ref-operations") {}

  void SetUp() override {
    TerminalBridgeTest::SetUp();
    if (HasFatalFailure()) return;
    registry_ = std::make_shared<platform::MemoryRegistryStore>();
    previous_registry_ = platform::SetRegistryStore(registry_);
    Start("SALE");
    host().SetHealthInfo({{"one_time_max_limit", kOneTimeLimit}});
    sim::AddForwardingRoutes(host());
    sim::AddResultRoutes(host());
    wallet_ = std::make_unique<sim::WalletHost>(host());
  }

  void TearDown() override {
    TerminalBridgeTest::TearDown();
    platform::SetRegistryStore(previous_registry_);
  }

  // The current operation as the dispatcher starts it for a service.
  void Start(const std::string& operation, const std::string& prgName = "") {
    app::data::GlCurrentProc().ProcessingStart(kCvRefNo, prgName, operation, "POS1");
  }

  // The terminal reaches the host by itself (connection flag "0"): no host check, no relay.
  void TerminalDirect() {
    app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.NetMode = "3G"; });
  }

  void Unregister() {
    app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.CvSettings.Data.clear(); });
  }

  // Registry values that open to three master-key components.
  void MakeMasterKeys() {
    const auto keys = app::crypto::GlKeys();
    for (int i = 0; i < 3; ++i) {
      std::string hex;
      for (int b = 0; b < 16; ++b) hex += cvnlib::Format("%02X", 16 * i + b);
      const cvnlib::Bytes sealed = app::crypto::DLLEncrypt(hex, *keys->Component(200 + i));
      std::string err;
      ASSERT_TRUE(registry_->WriteString("SOFTWARE\\CORVANE_MK",
                                         i == 0 ? "COM_1" : (i == 1 ? "COM_2" : "COM_3"),
                                         app::crypto::Base64Encode(sealed), &err));
    }
  }

  static OperationSaleReqJSON Sale(const std::string& amount = "1500.00") {
    OperationSaleReqJSON r;
    r.Amount = amount;
    r.CvRefNo = kCvRefNo;
    r.VatpsBillType = "1";
    r.PrgName = "";
    return r;
  }

  // Plays the script, runs `fn`, waits for the script and reports what the terminal missed.
  template <class Fn>
  cvnlib::Err Run(sim::Script script, Fn fn) {
    terminal().Play(std::move(script));
    // A bridge still waiting well after the script has ended waits on the fake clock for
    // something that will never come: move the clock so the wait fails instead of hanging.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      int idle = 0;
      while (!finished) {
        std::this_thread::sleep_for(5ms);
        idle = terminal().done() ? idle + 1 : 0;
        if (idle > 400) env_.clock().Advance(1s);
      }
    });
    cvnlib::Err err = fn();
    finished = true;
    watchdog.join();
    EXPECT_TRUE(terminal().Wait(10s));
    for (const auto& f : terminal().failures()) ADD_FAILURE() << "terminal: " << f;
    return err;
  }

  std::vector<sim::Received> Frames() const { return terminal_->frames(); }

  std::shared_ptr<platform::MemoryRegistryStore> registry_;
  std::shared_ptr<platform::RegistryStore> previous_registry_;
};

}  // namespace optest
