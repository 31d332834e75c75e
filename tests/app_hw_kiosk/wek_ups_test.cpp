// The WEK UPS driver against the simulated UPS on a pty.
#include "app/hw/wek_ups.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/data/config.hpp"
#include "app/devices/kiosk_context.hpp"
#include "sim/kiosk_sims.hpp"

namespace app::hw {
namespace {

using cvnlib::Bytes;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

WekUpsTimings FastTimings() { return {milliseconds(100), milliseconds(800)}; }

class WekUpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data::ResetConfigStateForTest();
    std::string error;
    sim_ = sim::UpsSim::Open(sim::UpsState{}, &error);
    ASSERT_TRUE(sim_) << error;
    data::SysConfigData c;
    c.AppSettings.UPSPortNumber = sim_->port_path();
    data::SetConfigNoSave(c);
  }
  void TearDown() override {
    sim_.reset();
    data::ResetConfigStateForTest();
  }
  std::unique_ptr<WekUps> Connected(WekUpsTimings t = FastTimings()) {
    auto u = std::make_unique<WekUps>("", t);
    cvnlib::Err e = u->ConnectUPS();
    EXPECT_FALSE(e) << e->Message;
    return u;
  }
  std::unique_ptr<sim::UpsSim> sim_;
};

TEST_F(WekUpsTest, ParameterQueryGoldenBytesAndReply) {
  auto u = Connected();
  Bytes reply;
  ASSERT_FALSE(u->UPSParameterQueryCommand(reply));
  EXPECT_EQ(std::string(reply.begin(), reply.end()),
            "(230.4 140.0 230.4 034 50.1 13.60 35.0 00000000\r");
  EXPECT_FALSE(u->UPSCheckIsDetailResponse(reply));
  EXPECT_EQ(sim_->Received(), (Bytes{'Q', '1', 0x0D}));
}

TEST_F(WekUpsTest, ReplyTable) {
  struct Case {
    const char* name;
    sim::UpsFault fault;
    bool battery;       // the battery query, else the parameter query
    const char* error;  // the query's failure, or nullptr
    bool check_passes;  // the caller's length check on a reply that came
  };
  const Case cases[] = {
      {"bare reply", {sim::UpsFaultKind::Raw, "Q1", "(\r"}, false, nullptr, false},
      {"garbage",
       {sim::UpsFaultKind::Raw, "Q1", "xyz\r"},
       false,
       "DEVICE Not normal response",
       false},
      {"one byte", {sim::UpsFaultKind::Raw, "Q1", "("}, false, "DEVICE Too short response", false},
      {"no closing CR",
       {sim::UpsFaultKind::Raw, "Q1", "(230.4"},
       false,
       "DEVICE Not normal response",
       false},
      {"five-byte battery", {sim::UpsFaultKind::Raw, "Q2", "(060\r"}, true, nullptr, true},
      {"six-byte battery", {sim::UpsFaultKind::Raw, "Q2", "(0600\r"}, true, nullptr, false},
      // A pause longer than one read ends the reply: judged on its first half.
      {"pause mid-reply",
       {sim::UpsFaultKind::Pause, "Q1", "", milliseconds(400)},
       false,
       "DEVICE Not normal response",
       false},
      // Last: what it leaves unread stays in the line.
      {"a line that keeps sending",
       {sim::UpsFaultKind::Raw, "Q1", std::string(6000, '(')},
       false,
       "DEVICE UPS Response Too Long",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->AddFault(c.fault);
    auto u = Connected();
    Bytes reply;
    cvnlib::Err e =
        c.battery ? u->UPSBatteryPercentageQueryCommand(reply) : u->UPSParameterQueryCommand(reply);
    if (c.error) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Message, c.error);
    } else {
      ASSERT_FALSE(e) << e->Message;
      cvnlib::Err check =
          c.battery ? u->UPSCheckIsBatteryResponse(reply) : u->UPSCheckIsDetailResponse(reply);
      EXPECT_EQ(!check, c.check_passes);
      if (check) {
        EXPECT_EQ(check->Message, "DEVICE Response zursun");
      }
    }
    ASSERT_FALSE(u->Disconnect());
    // Let a paused reply's second half arrive before the next case opens the port.
    std::this_thread::sleep_for(milliseconds(c.fault.kind == sim::UpsFaultKind::Pause ? 500 : 0));
  }
}

// The Part's own time-outs: a UPS that never answers ends with a time-out after about 3 s.
TEST_F(WekUpsTest, PartTimingsSilence) {
  sim_->AddFault({sim::UpsFaultKind::Silence, "Q1"});
  auto u = Connected(WekUpsTimings{});
  Bytes reply;
  const auto start = SteadyClock::now();
  cvnlib::Err e = u->UPSParameterQueryCommand(reply);
  const auto spent = SteadyClock::now() - start;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "DEVICE UPS Command Timeout");
  EXPECT_GE(spent, milliseconds(3000));
  EXPECT_LT(spent, milliseconds(3000 + 200 + 800));
  EXPECT_TRUE(reply.empty());
}

TEST_F(WekUpsTest, ShutDownIsSent) {
  auto u = Connected();
  ASSERT_FALSE(u->UPSShutDownCommand());
  EXPECT_EQ(sim_->State().shutdowns, 1);
  EXPECT_EQ(sim_->Commands(), (std::vector<std::string>{"S.0R0000"}));
}

TEST_F(WekUpsTest, PortsAndConnections) {
  // A second opening of a busy port fails.
  auto first = Connected();
  WekUps second("", FastTimings());
  cvnlib::Err e = second.ConnectUPS();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message.rfind("DEVICE UPS Serial Port open error ", 0), 0u);
  EXPECT_FALSE(second.IsUPSConnect());
  ASSERT_FALSE(first->Disconnect());

  // Disconnect without a connect does nothing; a port set by hand is forgotten by it.
  WekUps byHand("/dev/nonexistent-ups", FastTimings());
  ASSERT_FALSE(byHand.Disconnect());
  EXPECT_EQ(byHand.PortNum, "");
  ASSERT_FALSE(byHand.ConnectUPS());
  EXPECT_EQ(byHand.PortNum, sim_->port_path());
  EXPECT_TRUE(byHand.IsUPSConnect());
  Bytes none = {1};
  ASSERT_FALSE(byHand.GetStatus(none));
  EXPECT_TRUE(none.empty());
  ASSERT_FALSE(byHand.Disconnect());

  data::SetConfigNoSave({});
  e = byHand.ConnectUPS();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "INIT Need Initialize");
}

}  // namespace
}  // namespace app::hw
