// A registered bridge against the simulated host with the host-only wallet routes, a fake clock
// and a fixed local zone.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "sim/host_sim_fixture.hpp"
#include "sim/host_sim_wallet_hostonly.hpp"

namespace hostonly_test {

// A local zone of its own name: 8 hours east of UTC, called "ULAT".
inline constexpr const char* kZone = "ULAT-8";

class HostOnlyTest : public ::testing::Test {
 protected:
  HostOnlyTest() : wallet_(env_.host()) {}

  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", kZone, 1);
    tzset();
    env_.Register();
    app::data::SetGlCvAppParamsSettingData({3, 41});
  }

  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  sim::HostSim& host() { return env_.host(); }
  std::chrono::steady_clock::duration Elapsed() const {
    return platform::GetClock().SteadyNow() - start_;
  }
  // True when no log line of the bridge holds the text. The simulated host opens envelopes in
  // this same process, and the envelope module's "Decrypt Raw" line is shared by both sides: it
  // is checked on its own where it matters.
  bool NeverLogged(const std::string& text) const {
    for (const auto& line : env_.Log())
      if (line.find("Decrypt Raw") == std::string::npos && line.find(text) != std::string::npos)
        return false;
    return true;
  }

  sim::HostTestEnv env_;
  sim::HostOnlyWalletHost wallet_;
  platform::Clock::SteadyTime start_ = platform::GetClock().SteadyNow();
  bool had_tz_ = false;
  std::string old_tz_;
};

}  // namespace hostonly_test
