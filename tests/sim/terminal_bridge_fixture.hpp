// The process set up for tests that drive the terminal: a registered bridge with a valid access
// token talking to a simulated host, a simulated terminal on a pty as its configured port, the
// response-message table in English and a fake clock. Fixtures add their routes and records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/backend/access_token.hpp"
#include "app/data/config.hpp"
#include "app/data/msg_map.hpp"
#include "app/serial/serial_link.hpp"
#include "cvnlib/tag_table.hpp"
#include "sim/host_sim_fixture.hpp"
#include "sim/host_sim_wallet.hpp"
#include "sim/terminal_sim.hpp"

namespace sim {

class TerminalBridgeTest : public ::testing::Test {
 protected:
  // The host accepts `token` as the bridge's access token; `refresh_token` is stored with it.
  TerminalBridgeTest(HostSim::Options options, std::string token, std::string refresh_token)
      : env_(std::move(options)),
        token_(std::move(token)),
        refresh_token_(std::move(refresh_token)) {}

  // A fixture's own SetUp calls this first and returns when HasFatalFailure().
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    cvnlib::LoadTagDefs();
    app::data::PrepareMsgMapFor("en");
    env_.Register();
    app::backend::TokenDataJSON t;
    t.AccessToken = token_;
    t.RefreshToken = refresh_token_;
    t.ExpiresIn = app::backend::LocalDateTimeIn(std::chrono::hours(1));
    std::string stored;
    ASSERT_FALSE(app::backend::EncryptTokenData(t, stored));
    host().AcceptToken(token_);
    std::string error;
    terminal_ = TerminalSim::Open(&error);
    ASSERT_TRUE(terminal_) << error;
    app::data::ChangeConfigNoSave([&](app::data::SysConfigData& c) {
      c.TokenSettings.TokenData = stored;
      c.AppSettings.PortNumber = terminal_->port_path();
      c.AppSettings.MerchantName = "Test merchant";
    });
  }

  void TearDown() override {
    app::serial::CloseSerialPort("TEST");
    if (terminal_) terminal_->Stop();
  }

  HostSim& host() { return env_.host(); }
  TerminalSim& terminal() { return *terminal_; }
  WalletHost& wallet() { return *wallet_; }

  // Runs `fn` while another thread moves the fake clock on, so waits on the process clock (the
  // 5 s acknowledgement wait, a silent terminal's budget) end in real milliseconds.
  template <class Fn>
  void WithMovingClock(Fn fn) {
    using namespace std::chrono_literals;
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done) {
        env_.clock().Advance(250ms);
        std::this_thread::sleep_for(2ms);
      }
    });
    fn();
    done = true;
    mover.join();
  }

  HostTestEnv env_;
  std::unique_ptr<TerminalSim> terminal_;
  std::unique_ptr<WalletHost> wallet_;  // made by the fixture once its routes are in

 private:
  std::string token_, refresh_token_;
};

}  // namespace sim
