// The jobs the application runs at start: the host ping, the terminal status check and the
// token-sync check, against the simulated host and terminal.
#include "app/events/jobs.hpp"

#include <gtest/gtest.h>

#include "app/data/config.hpp"
#include "app/data/device_info.hpp"
#include "app/data/operation_lock.hpp"
#include "sim/terminal_bridge_fixture.hpp"
#include "sim/terminal_scripts_ops.hpp"

namespace {

using namespace std::chrono_literals;

class Jobs : public sim::TerminalBridgeTest {
 protected:
  Jobs() : TerminalBridgeTest({}, "jobs-token", "jobs-refresh") {}
  // The token-sync hook and the operation lock outlive a test. The hook of TokenSyncCheckGates
  // refers to a local counter, so it must not stay installed after the test.
  void TearDown() override {
    app::events::SetPosTokenSync(nullptr);
    app::data::UnlockOperation();
    TerminalBridgeTest::TearDown();
  }
  void SetModel(const std::string& model) {
    app::data::ChangeConfigNoSave(
        [&](app::data::SysConfigData& c) { c.AppSettings.Model = model; });
  }
  void Unregister() {
    app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.CvSettings.Data.clear(); });
  }
  size_t StatusFrames() {
    size_t n = 0;
    // 0x17 is the command these tests script a reply for; counting its frames shows whether the
    // status job spoke to the terminal.
    for (const auto& f : terminal().frames()) n += f.list.EcrCommand == 0x17 ? 1 : 0;
    return n;
  }
};

TEST_F(Jobs, HostPingSetsTheInternetFlag) {
  auto& flags = app::data::GlDeviceInfo();
  app::events::LinvarNetworkStatus();
  EXPECT_TRUE(flags.GetLinvarInternetStatus());
  EXPECT_EQ(host().Requests("/ping").size(), 1u);

  host().SetReply("/ping", sim::HostReply::Status(500));
  app::events::LinvarNetworkStatus();
  EXPECT_FALSE(flags.GetLinvarInternetStatus());

  // An unregistered bridge does not ping at all.
  flags.SetLinvarInternetStatus(true);
  host().ClearRequests();
  // The earlier pings are cleared from the record first, and the flag is put back to true after
  // the failed ping left it false. Any request or change seen below can then only come from this
  // run.
  Unregister();
  app::events::LinvarNetworkStatus();
  EXPECT_TRUE(host().Requests("/ping").empty());
  EXPECT_TRUE(flags.GetLinvarInternetStatus());
}

TEST_F(Jobs, StatusCheckAsksOnlyAnIdleQ80Terminal) {
  struct Case {
    const char* model;
    bool locked;
    bool registered;
    // Only the first row meets all the conditions; each other row breaks one. The "q80" row shows
    // that the model is compared with regard to case.
    size_t frames;
  } cases[] = {
      {"Q80", false, true, 1}, {"q80", false, true, 0},  {"S90", false, true, 0},
      {"Q80", true, true, 0},  {"Q80", false, false, 0},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh fixture, on top of the SetUp and TearDown that gtest itself calls
    // around the body. Both must therefore stand being called again. A failed ASSERT in SetUp only
    // leaves SetUp, hence the check after it.
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
    SetModel(c.model);
    if (!c.registered) Unregister();
    if (c.locked) {
      ASSERT_FALSE(app::data::LockOperation("SALE"));
    }
    terminal().Play(sim::ops::OneReply(0x17, {{"DBC1", "1"}, {"DBC3", "1"}}));
    WithMovingClock([] { app::events::PosStatusFromCronJob(); });
    EXPECT_EQ(StatusFrames(), c.frames) << c.model << " locked " << c.locked;
    // The job leaves the lock as it found it.
    EXPECT_EQ(app::data::IsOperationLocked(), c.locked) << c.model;
    app::data::UnlockOperation();
    TearDown();
  }
}

TEST_F(Jobs, StatusCheckThatCannotOpenThePortReleasesTheLock) {
  // The model passes the job's first gate, so the run gets as far as opening the port.
  SetModel("Q80");
  app::data::ChangeConfigNoSave(
      [](app::data::SysConfigData& c) { c.AppSettings.PortNumber = "/dev/no-such-terminal"; });
  app::events::PosStatusFromCronJob();
  EXPECT_TRUE(env_.LogContains("[STATUSCHECK] OpenSerialPort Error"));
  EXPECT_FALSE(app::data::IsOperationLocked());
  EXPECT_EQ(StatusFrames(), 0u);
}

TEST_F(Jobs, TokenSyncCheckGates) {
  struct Case {
    const char* prolin;
    bool need, synced, locked;
    int calls;
  } cases[] = {
      {"554", true, false, false, 1},  {"553", true, false, false, 0},
      {"abc", true, false, false, 0},  {"", true, false, false, 0},
      {"600", false, false, false, 0}, {"600", true, true, false, 0},
      {"600", true, false, true, 0},
  };
  // 554 is the lowest version let through and 553 is refused, as is text that is no number. The
  // three rows with 600 each fail on one other condition: no token needed, already synced, or the
  // lock held.
  for (const auto& c : cases) {
    int calls = 0;
    app::events::SetPosTokenSync([&] {
      ++calls;
      return cvnlib::Err();
    });
    app::data::ChangeConfigNoSave(
        [&](app::data::SysConfigData& cfg) { cfg.AppSettings.ProlinVersion = c.prolin; });
    auto& flags = app::data::GlDeviceInfo();
    flags.SetLinvarNeedAccessToken(c.need);
    flags.SetLinvarHasSync(c.synced);
    if (c.locked) {
      ASSERT_FALSE(app::data::LockOperation("SALE"));
    }
    app::events::TokenSyncCheck();
    // The lock is freed before the next row, which would otherwise be refused for the wrong
    // reason.
    app::data::UnlockOperation();
    EXPECT_EQ(calls, c.calls) << c.prolin << " need " << c.need << " synced " << c.synced;
  }
}

}  // namespace
