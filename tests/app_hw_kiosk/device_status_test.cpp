// The device status report: components, the status-byte translations, the UPS operations and
// the shut-down rule, against the simulated dispenser and UPS on ptys.
#include "app/kiosk/device_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/data/config.hpp"
#include "app/hw/creator_dispenser.hpp"
#include "app/hw/wek_ups.hpp"
#include "sim/kiosk_fake_ped.hpp"
#include "sim/kiosk_fake_reader.hpp"
#include "sim/kiosk_sims.hpp"

namespace app::hw {
namespace {

using cvnlib::Bytes;
using ojson = nlohmann::ordered_json;
using std::chrono::milliseconds;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// nlohmann reads a braced list of pairs that start with a string as an object, so Req({{"comp",
// "ups"}}) carries {"comp":"ups"} as its service parameters.
data::BaseOperationReqJSON Req(ojson params) {
  data::BaseOperationReqJSON r;
  r.ServiceName = "status";
  r.ServiceParams = std::move(params);
  return r;
}

// The status records, the device slots, the config and the UPS timings are global, so a test would
// otherwise see what the one before left. Both ends of the fixture reset them, and a test that
// needs a port or a device puts its own in place after SetUp.
class DeviceStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetKioskStateForTest();
    data::ResetConfigStateForTest();
    // Has to be taken before the next line replaces the defaults, or TearDown would put the test's
    // short timings back as if they were the originals.
    saved_ = WekUpsDefaultTimings();
    SetWekUpsDefaultTimings({milliseconds(100), milliseconds(800)});
  }
  void TearDown() override {
    SetWekUpsDefaultTimings(saved_);
    ResetKioskStateForTest();
    data::ResetConfigStateForTest();
  }
  WekUpsTimings saved_;
};

TEST_F(DeviceStatusTest, BadComponentTable) {
  // The key is right but the value has the wrong case, the wrong type or no content, or the key or
  // the whole parameter object is missing. All six must end in the same error.
  const char* cases[] = {R"({"comp":"Dispenser"})", R"({"comp":5})",    R"({})",
                         R"({"comp":""})",          R"({"comp":null})", R"(null)"};
  for (const char* params : cases) {
    SCOPED_TRACE(params);
    // Made anew for every row, so the null check below proves that this request wrote no response
    // before it failed.
    data::BaseOperationRespJSON resp;
    cvnlib::Err e = StatusOperation(Req(ojson::parse(params)), resp);
    // An Err tests true when it holds an error, so success is checked with ASSERT_FALSE elsewhere
    // in these tests.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "E099");
    EXPECT_EQ(e->Message, "E099 sevice_param component буруу байна");
    EXPECT_TRUE(resp.Response.is_null());
  }
}

// The rows can't be reordered or run alone. "220" turns the st1 text to "Enough Cards in card box"
// but still expects the warning and the "Few Card in stacker" message that "210" left; only "020",
// two rows later, brings the level back to normal.
TEST_F(DeviceStatusTest, DispenserBytesTable) {
  struct Step {
    const char* bytes;
    const char* status;
    const char* msg;
    const char* st0;
    const char* st1;
    const char* st2;
  };
  // One sequence on one record: each step starts from what the one before left.
  const Step steps[] = {
      {"210", "warning", "Few Card in stacker", "One Card on RF/IC Card Position",
       "Few Card in stacker", "Error card bin not full"},
      {"220", "warning", "Few Card in stacker", "One Card on RF/IC Card Position",
       "Enough Cards in card box", "Error card bin not full"},
      {"221", "error", "Error card bin full", "One Card on RF/IC Card Position",
       "Enough Cards in card box", "Error card bin full"},
      {"020", "normal", "", "No Card in CRT-571", "Enough Cards in card box",
       "Error card bin not full"},
      {"100", "error", "No Card in stacker", "One Card in gate", "No Card in stacker",
       "Error card bin not full"},
      // Values not listed leave their fields; an st1 not listed asks for normal.
      {"9X9", "normal", "", "One Card in gate", "No Card in stacker", "Error card bin not full"},
      // Too few bytes: error, the message kept.
      {"2", "error", "", "One Card in gate", "No Card in stacker", "Error card bin not full"},
  };
  // The first row is also applied on top of what the record holds, so it needs a known start.
  SetCardDispenserStatusNormal();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.bytes);
    // The bytes are the characters themselves, '2' and not the value 2, one for each of st0, st1
    // and st2 in that order.
    DispenserStatusArrayToGlobal(B(s.bytes));
    CardDispenserStatus st = GlCardDispenserStatus();
    EXPECT_EQ(st.Status, s.status);
    EXPECT_EQ(st.Msg, s.msg);
    EXPECT_EQ(st.DeviceStatus.Status0, s.st0);
    EXPECT_EQ(st.DeviceStatus.Status1, s.st1);
    EXPECT_EQ(st.DeviceStatus.Status2, s.st2);
  }
}

// A letter's meaning depends on its place: J in the middle gives the switch mode text, J at the
// end the rear side text. The second call changes the outer two letters, and the middle text is
// expected to be the same after Z as after J.
TEST_F(DeviceStatusTest, ReaderLettersTable) {
  StatusArrayToGlobal(B("NJN"));
  CardReaderStatus st = GlCardReaderStatus();
  EXPECT_EQ(st.DeviceStatus.Status0, "2.3 sbyte1: No card in the reader.");
  EXPECT_EQ(st.DeviceStatus.Status1,
            "2.3 sbyte2: Allow card in by switch mode. Allow magnetic card, IC card, M1 RF card "
            "and dual interface card in");
  EXPECT_EQ(st.DeviceStatus.Status2, "2.3 sbyte3: Prohibit card in from rear side.");
  EXPECT_EQ(st.Status, "");  // the letters never set the level
  StatusArrayToGlobal(B("MZJ"));
  st = GlCardReaderStatus();
  EXPECT_EQ(st.DeviceStatus.Status0,
            "2.3 sbyte1: Card stops at the rear side positino without holding card.");
  EXPECT_EQ(st.DeviceStatus.Status1,
            "2.3 sbyte2: Allow card in by switch mode. Allow magnetic "
            "card, IC card, M1 RF card and dual interface card in");
  EXPECT_EQ(st.DeviceStatus.Status2,
            "2.3 sbyte3: Allow card in from rear side. Allow magnetic card, IC card, M1 RF card "
            "and dual interface card in.");
  // With no letters at all the level does change, which is how a reader that returned nothing
  // shows up as an error in CardComponent.
  StatusArrayToGlobal({});
  EXPECT_EQ(GlCardReaderStatus().Status, "error");
}

// The four stages share one record, one slot and one simulator, so the frame counts are running
// totals: none after the first request, one after the second, and still one after the request made
// while the slot is held.
TEST_F(DeviceStatusTest, DispenserComponent) {
  std::string error;
  auto sim = sim::DispenserSim::Open({}, &error);
  ASSERT_TRUE(sim) << error;
  data::SysConfigData c;
  // The simulator's pty is passed on through the config, so this has to be set before a request
  // opens the dispenser.
  c.AppSettings.DispenserPortNumber = sim->port_path();
  data::SetConfigNoSave(c);
  GlCurrent().Dispenser().Replace(NewCreatorDispenser(""));

  // First request after start: nothing touched the dispenser, so no device access.
  data::BaseOperationRespJSON resp;
  ASSERT_FALSE(StatusOperation(Req({{"comp", "dispenser"}}), resp));
  // The whole text is compared, so an added field or another key order fails here as well as a
  // wrong value.
  EXPECT_EQ(resp.Response.dump(),
            R"({"cards":"0","device_status":{"st0":"","st1":"","st2":""},"exception":"",)"
            R"("msg":"","status":""})");
  EXPECT_TRUE(sim->Frames().empty());

  // Once set, a dispenser that is not in use is read afresh.
  SetCardDispenserStatusError("old failure");
  ASSERT_FALSE(StatusOperation(Req({{"comp", "dispenser"}}), resp));
  EXPECT_EQ(resp.Response["status"], "normal");
  EXPECT_EQ(resp.Response["msg"], "");
  EXPECT_EQ(resp.Response["device_status"]["st1"], "Enough Cards in card box");
  EXPECT_EQ(sim->Frames().size(), 1u);
  // The handle from Dispenser() is a temporary that ends with this statement, so it doesn't keep
  // the slot from the requests that follow.
  EXPECT_FALSE(GlCurrent().Dispenser()->IsDispenserConnect());

  // A dispenser another operation holds is left alone.
  SetCardDispenserStatusError("busy");
  // The two flags fix the order between the threads. The request may start only once held is set;
  // without that wait it could find the slot free and read the device, which would replace "busy"
  // and add a frame.
  std::atomic<bool> held{false}, release{false};
  std::thread op([&] {
    auto d = GlCurrent().Dispenser();
    held = true;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
  });
  while (!held) std::this_thread::yield();
  ASSERT_FALSE(StatusOperation(Req({{"comp", "dispenser"}}), resp));
  // Must come before the join, since the thread keeps the slot and loops until it sees this flag.
  release = true;
  op.join();
  EXPECT_EQ(resp.Response["msg"], "busy");
  EXPECT_EQ(sim->Frames().size(), 1u);

  // A failing device: the request still answers, with the driver's error in the record.
  sim->AddFault({sim::DispenserFaultKind::NoAnswer, "11"});
  ASSERT_FALSE(StatusOperation(Req({{"comp", "dispenser"}}), resp));
  EXPECT_EQ(resp.Response["status"], "error");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the driver's text open.
  EXPECT_EQ(resp.Response["msg"].get<std::string>().rfind("Status Information error ", 0), 0u);
}

TEST_F(DeviceStatusTest, CardComponent) {
  auto reader = std::make_unique<sim::FakeReader>();
  // Replace hands the reader over to the slot, so this plain pointer is for looking at the calls
  // only while the slot still holds that reader.
  sim::FakeReader* fake = reader.get();
  GlCurrent().CardReader().Replace(std::move(reader));
  data::BaseOperationRespJSON resp;
  ASSERT_FALSE(StatusOperation(Req({{"comp", "card"}}), resp));
  EXPECT_EQ(fake->Calls(),
            (std::vector<std::string>{"ConnectCardReader", "GetStatus", "Disconnect"}));
  EXPECT_EQ(resp.Response["status"], "normal");
  EXPECT_EQ(resp.Response["device_status"]["st0"], "2.3 sbyte1: No card in the reader.");
  // Set once: later requests repeat the record without the reader.
  ASSERT_FALSE(StatusOperation(Req({{"comp", "card"}}), resp));
  // Still the three calls of the first request: connect, get status, disconnect.
  EXPECT_EQ(fake->Calls().size(), 3u);

  // A reader that gives no status bytes ends in "error", and stays there untouched.
  ResetKioskStateForTest();
  auto silent = std::make_unique<sim::FakeReader>();
  silent->status.clear();
  sim::FakeReader* s = silent.get();
  GlCurrent().CardReader().Replace(std::move(silent));
  ASSERT_FALSE(StatusOperation(Req({{"comp", "card"}}), resp));
  EXPECT_EQ(resp.Response["status"], "error");
  ASSERT_FALSE(StatusOperation(Req({{"comp", "card"}}), resp));
  // Three calls again, all from the first request. Here the reader differs from the dispenser,
  // which is read again when its record says error and it is free.
  EXPECT_EQ(s->Calls().size(), 3u);

  // A kiosk whose PIN pad is an IM300 terminal has no reader of its own.
  ResetKioskStateForTest();
  auto untouched = std::make_unique<sim::FakeReader>();
  sim::FakeReader* u = untouched.get();
  GlCurrent().CardReader().Replace(std::move(untouched));
  data::SysConfigData c;
  // The init mode and the PIN pad type are set together, and the request then reports normal
  // without a single call to the reader in the slot.
  c.MspSettings.InitMode = "KIOSK";
  c.AppSettings.PEDType = "IM300";
  data::SetConfigNoSave(c);
  ASSERT_FALSE(StatusOperation(Req({{"comp", "card"}}), resp));
  EXPECT_EQ(resp.Response["status"], "normal");
  EXPECT_TRUE(u->Calls().empty());
}

class UpsStatusTest : public DeviceStatusTest {
 protected:
  void SetUp() override {
    // The base has to go first because it resets the config; run after the lines below, it would
    // wipe the simulator's port path.
    DeviceStatusTest::SetUp();
    std::string error;
    sim_ = sim::UpsSim::Open({}, &error);
    ASSERT_TRUE(sim_) << error;
    data::SysConfigData c;
    c.AppSettings.UPSPortNumber = sim_->port_path();
    data::SetConfigNoSave(c);
  }
  void TearDown() override {
    sim_.reset();
    DeviceStatusTest::TearDown();
  }
  nlohmann::json Ups() {
    data::BaseOperationRespJSON resp;
    cvnlib::Err e = StatusOperation(Req({{"comp", "ups"}}), resp);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns one.
    EXPECT_FALSE(e);
    return resp.Response;
  }
  std::unique_ptr<sim::UpsSim> sim_;
};

TEST_F(UpsStatusTest, NormalReply) {
  nlohmann::json r = Ups();
  EXPECT_EQ(r["status"], "normal");
  EXPECT_EQ(r["msg"], "");
  const nlohmann::json& d = r["device_status"];
  EXPECT_EQ(d["ups_in_voltage"], "230.4");
  EXPECT_EQ(d["ups_inverter_out"], "140.0");
  EXPECT_EQ(d["ups_out_voltage"], "230.4");
  // The readings are passed on as the text the UPS sent, so leading zeros stay: "034", not 34.
  EXPECT_EQ(d["ups_out_power_ratio"], "034");
  EXPECT_EQ(d["ups_out_frequency"], "50.1");
  EXPECT_EQ(d["ups_battery_voltage"], "13.60");
  EXPECT_EQ(d["ups_temperature"], "35.0");
  EXPECT_EQ(d["ups_battery_percent"], "100");
  EXPECT_EQ(d["ups_st1"], "Output switch is off (b1)");
  EXPECT_EQ(d["ups_st5"], "The utility power is normal (b7)");
  // Seven readings from the voltages to the temperature, the battery percentage, and the five
  // texts ups_st1 to ups_st5: 7 + 1 + 5 = 13.
  EXPECT_EQ(d.size(), 13u);
  EXPECT_EQ(sim_->Commands(), (std::vector<std::string>{"Q1", "Q2"}));
  EXPECT_EQ(sim_->State().shutdowns, 0);
}

TEST_F(UpsStatusTest, FaultBitsJoinTheirTexts) {
  // The string runs from b7 on the left to b0 on the right, so the ones at the fourth and seventh
  // places are b4 and b1.
  sim_->Update([](sim::UpsState& s) { s.bits = "00010010"; });  // b4 and b1
  nlohmann::json r = Ups();
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["device_status"]["ups_st1"], "The output switch is turned on (b1)");
  EXPECT_EQ(r["device_status"]["ups_st2"], "UPS has failed (b4)");
  EXPECT_EQ(r["device_status"]["ups_st5"], "The utility power is normal (b7)");
  // The fault texts are joined in the order ups_st1 to ups_st5, the first without its label. The
  // normal text of b7 is in ups_st5 but stays out of the message.
  EXPECT_EQ(r["msg"], "The output switch is turned on (b1), [ups_st2]  : UPS has failed (b4)");

  sim_->Update([](sim::UpsState& s) { s.bits = "11110010"; });
  r = Ups();
  // The message is built afresh for each request: the texts of b1 and b4 from the request before
  // appear once, not twice.
  EXPECT_EQ(r["msg"],
            "The output switch is turned on (b1), [ups_st2]  : UPS has failed (b4), [ups_st3]  : "
            "Mains AVR mode output (transformer working state) (b5), [ups_st4]  : Battery low "
            "voltage (b6), [ups_st5]  : Mains abnormality (b7)");
}

// The shut-down needs everything at once: a readable charge of 60 or less, b7 set for a mains
// fault, the reader neither open nor held, and no PIN pad connected. The first row meets it all,
// and each later row breaks one condition, so a failing row points at the check that went wrong.
TEST_F(UpsStatusTest, ShutDownRule) {
  struct Case {
    const char* name;
    const char* battery;
    const char* bits;
    bool reader_connected;
    bool reader_held;  // another operation holds the reader's slot
    bool shut_down;
    bool ped_connected = false;
  };
  const Case cases[] = {
      {"60 on battery", "060", "10000000", false, false, true},
      {"61 on battery", "061", "10000000", false, false, false},
      {"60 on mains", "060", "00000000", false, false, false},
      {"60 with the reader open", "060", "10000000", true, false, false},
      {"60 with the reader's slot held", "060", "10000000", false, true, false},
      {"60 with the PIN pad connected", "060", "10000000", false, false, false, true},
      {"garbled reading", "6x0", "10000000", false, false, false},
      {"empty reading", "", "10000000", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record and the slots between rows but leaves the config, so the port path set in
    // SetUp still leads to the simulator.
    ResetKioskStateForTest();
    auto reader = std::make_unique<sim::FakeReader>();
    reader->connected = c.reader_connected;
    GlCurrent().CardReader().Replace(std::move(reader));
    auto pad = std::make_unique<sim::FakePed>();
    pad->connected = c.ped_connected;
    GlCurrent().PedDevice().Replace(std::move(pad));
    // The simulator lives through all the rows and its count keeps growing, so only the difference
    // tells what this row did.
    const int before = sim_->State().shutdowns;
    sim_->Update([&](sim::UpsState& s) {
      s.battery = c.battery;
      s.bits = c.bits;
    });
    std::atomic<bool> held{false}, release{false};
    std::thread op;
    if (c.reader_held) {
      op = std::thread([&] {
        auto r = GlCurrent().CardReader();
        held = true;
        while (!release) std::this_thread::sleep_for(milliseconds(1));
      });
      while (!held) std::this_thread::yield();
    }
    nlohmann::json r = Ups();
    // Set in every row, though only the row with the held slot has a thread waiting for it; the
    // others skip the join because op was never started.
    release = true;
    if (op.joinable()) op.join();
    EXPECT_EQ(sim_->State().shutdowns - before, c.shut_down ? 1 : 0);
    // The reading is reported as received even when it can't be used as a number: "6x0" appears in
    // the record while the shut-down rule ignores it.
    EXPECT_EQ(r["device_status"]["ups_battery_percent"], c.battery);
    // The UPS is disconnected on every way out.
    EXPECT_FALSE(GlCurrent().UPS()->IsUPSConnect());
  }
}

TEST_F(UpsStatusTest, QueriesFailing) {
  // Both queries fail: only "status" and "msg".
  sim::UpsFault silent{sim::UpsFaultKind::Silence, ""};
  // One silence for each of the two queries. A query that gets no answer is not asked again, so
  // two are enough to fail both.
  silent.times = 2;
  sim_->AddFault(silent);
  nlohmann::json r = Ups();
  EXPECT_EQ(r,
            (nlohmann::json{{"status", "error"}, {"msg", "DEVICE:() DEVICE UPS Command Timeout"}}));

  // Only the parameter query fails (twice a short reply): the record says so, the battery
  // reading is there.
  sim::UpsFault shortReply{sim::UpsFaultKind::Raw, "Q1", "(1\r"};
  // A reply this short is asked for once more, so the fault must cover the second try too, or that
  // one would succeed.
  shortReply.times = 2;
  sim_->AddFault(shortReply);
  r = Ups();
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["msg"], "Status request fail");
  EXPECT_EQ(r["device_status"]["ups_battery_percent"], "100");

  // A bad battery reply is asked once more; the second good one is taken.
  sim_->AddFault({sim::UpsFaultKind::Raw, "Q2", "(12345\r"});
  // Taken just before the request, so the difference covers this request alone: Q1, the bad Q2 and
  // the repeated Q2 make 3.
  const size_t before = sim_->Commands().size();
  r = Ups();
  EXPECT_EQ(r["status"], "normal");
  EXPECT_EQ(r["device_status"]["ups_battery_percent"], "100");
  EXPECT_EQ(sim_->Commands().size() - before, 3u);

  // A parameter reply too short to hold its eight fields is a failed query.
  sim::UpsFault fields{sim::UpsFaultKind::Raw, "Q1", "(230.4 140.0 1\r"};
  // Added for one reply only: unlike "(1\r", this one is not asked for again, and its missing
  // fields fail the query at once.
  sim_->AddFault(fields);
  r = Ups();
  EXPECT_EQ(r["msg"], "Status request fail");
  // All eight fields are there this time, but the last holds six bits where eight are needed.
  sim::UpsFault bits{sim::UpsFaultKind::Raw, "Q1", "(1 2 3 4 5 6 7 000000\r"};
  sim_->AddFault(bits);
  r = Ups();
  EXPECT_EQ(r["msg"], "Status request fail");
}

// The three commands work on the device already in the slot and don't create one, although the
// config names a working port. A status request, in contrast, fills the slot itself, as the
// ShutDownRule test shows by using UPS() afterwards.
TEST_F(UpsStatusTest, OperationsNeedTheirSlot) {
  UPSStatus st;
  cvnlib::Err e = UpsStatusOperationCommand(GlCurrent(), st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "DEVICE No UPS device set up");
  std::string battery;
  EXPECT_TRUE(UpsBatteryPercentageOperationCommand(GlCurrent(), battery));
  // Starts as true so that the false below proves the command writes its result on failure too.
  bool done = true;
  EXPECT_TRUE(UpsShutdownOperationCommand(GlCurrent(), done));
  EXPECT_FALSE(done);
  EXPECT_TRUE(sim_->Commands().empty());
}

// Two operations on one slot at once never mix their frames on the line.
TEST_F(DeviceStatusTest, OneSlotTwoThreadsNeverInterleave) {
  std::string error;
  auto sim = sim::DispenserSim::Open({}, &error);
  ASSERT_TRUE(sim) << error;
  data::SysConfigData c;
  c.AppSettings.DispenserPortNumber = sim->port_path();
  data::SetConfigNoSave(c);
  CreatorDispenserTimings t;
  t.read_timeout = milliseconds(60);
  GlCurrent().Dispenser().Replace(std::make_unique<CreatorDispenser>("", t));
  constexpr int kRounds = 6;
  std::atomic<int> failures{0};
  auto worker = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // The handle keeps the slot until the end of the round, so connecting, asking and
      // disconnecting run as one unit and the other thread can get in only between rounds. Taking
      // the slot separately for each call would let the two mix.
      auto d = GlCurrent().Dispenser();
      if (d->ConnectCardDispenser()) ++failures;
      Bytes status;
      if (d->GetStatus(status)) ++failures;
      (void)d->Disconnect();
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  // Only GetStatus puts a frame on the line, one per round, so two threads of 6 rounds make 12. A
  // repeated or lost frame would change the count.
  EXPECT_EQ(sim->Frames().size(), 2u * kRounds);
  EXPECT_TRUE(sim->Violations().empty());
  for (const sim::DispenserFrame& f : sim->Frames()) EXPECT_FALSE(f.bad_check);
}

}  // namespace
}  // namespace app::hw
