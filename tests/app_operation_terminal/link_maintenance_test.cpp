// Link maintenance against simulated terminals: port discovery over three ptys, the terminal
// status flags, ping labels, the echo test's progress, reboot and master-key load.
#include "app/operation/link_maintenance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/util/progress.hpp"
#include "fixture.hpp"

namespace optest {
namespace {

namespace op = app::operation;
using Err = cvnlib::Err;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds to the terminal fixture a record of the progress messages, a choice of listed ports and
// further simulated terminals. Terminals made with Another() are on ports the bridge is not
// configured for.
class LinkMaintenance : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    // The lock lets the messages be recorded and read from different threads.
    previous_sink_ = app::util::SetProgressSink([this](const std::string& m) {
      std::lock_guard<std::mutex> lk(mu_);
      progress_.push_back(m);
    });
  }
  void TearDown() override {
    // The sink and the lister hold a pointer to this fixture, so both are taken out before it is
    // destroyed.
    app::util::SetProgressSink(previous_sink_);
    op::SetSerialPortLister(nullptr);
    for (auto& t : others_) t->Stop();
    OperationTest::TearDown();
  }

  // The reference stays valid when more terminals are added, because the vector holds pointers and
  // only those move.
  sim::TerminalSim& Another() {
    std::string error;
    others_.push_back(sim::TerminalSim::Open(&error));
    EXPECT_TRUE(others_.back()) << error;
    return *others_.back();
  }

  // The lister gives these ports and counts its calls.
  void ListPorts(std::vector<std::string> ports) {
    // The ports are copied into the lambda, which is called long after ListPorts has returned.
    op::SetSerialPortLister([this, ports](std::vector<std::string>& out, std::string&) {
      ++listings_;
      out = ports;
      return true;
    });
  }

  std::vector<std::string> Progress() {
    std::lock_guard<std::mutex> lk(mu_);
    return progress_;
  }

  std::string ConfiguredPort() { return app::data::ReadConfig().AppSettings.PortNumber; }

  std::vector<std::unique_ptr<sim::TerminalSim>> others_;
  int listings_ = 0;
  std::mutex mu_;
  std::vector<std::string> progress_;
  app::util::ProgressSink previous_sink_;
};

// The configured port is silent, the second answers with another serial number and the third with
// the stored one. Discovery tries the configured port first, then the listed ones by index,
// skipping index 0 because it is the configured port again.
TEST_F(LinkMaintenance, DiscoveryFindsTheTerminalWithTheStoredSerial) {
  sim::TerminalSim& silent = Another();
  sim::TerminalSim& wrong = Another();
  sim::TerminalSim& right = terminal();
  app::data::ChangeConfigNoSave(
      [&](app::data::SysConfigData& c) { c.AppSettings.PortNumber = silent.port_path(); });
  ListPorts({silent.port_path(), wrong.port_path(), right.port_path()});
  wrong.Play(sim::ops::PingReply("SN-OTHER"));
  // The right terminal must play both parts in one script: it answers the probe and then the echo
  // on the port just found.
  right.Play(sim::ops::PingThenEcho(sim::kTestTerminalSn));

  BaseStringResponseJSON result;
  Err err;
  // The silent terminal never acknowledges: its probe ends after the 5 s wait on the clock,
  // which only moves until discovery has gone past it.
  std::atomic<bool> done{false};
  // Each turn moves the clock by 250 ms, so the 5 s wait takes about 20 turns. The thread stops
  // once the port is changed, or the running clock could also end the waits of the echo that
  // follows. The done flag ends it when discovery fails and that line is never logged.
  std::thread mover([&] {
    while (!done && !env_.LogContains("Config Port Changed")) {
      env_.clock().Advance(250ms);
      std::this_thread::sleep_for(2ms);
    }
  });
  err = op::EchoTestTransaction(result);
  done = true;
  mover.join();
  ASSERT_FALSE(err) << err->Error();
  EXPECT_TRUE(wrong.Wait(10s));
  EXPECT_TRUE(right.Wait(10s));
  for (const auto& f : right.failures()) ADD_FAILURE() << "terminal: " << f;

  EXPECT_EQ(ConfiguredPort(), right.port_path());
  // Saved: the file holds the new port.
  std::ifstream file(app::data::GlConfigFileName());
  // The other tests change the configuration in memory only; discovery has to write it, or the
  // port would be lost at the next start.
  EXPECT_TRUE(file.good()) << "the configuration was saved";
  EXPECT_TRUE(
      env_.LogContains("[CHKPort-main] SerialOpenAndPingCheckSerial " + silent.port_path()));
  EXPECT_FALSE(env_.LogContains("[CHKPort-0] SerialOpenAndPingCheckSerial"))
      << "the configured port is never probed twice";
  EXPECT_TRUE(env_.LogContains("[CHKPort-1] SerialOpenAndPingCheckSerial " + wrong.port_path()));
  EXPECT_TRUE(env_.LogContains("[CHKPort-2] SerialOpenAndPingCheckSerial " + right.port_path()));
  EXPECT_TRUE(env_.LogContains("Check Success Port " + right.port_path() +
                               ": Response SN: " + sim::kTestTerminalSn));
  // The echo ran on the found port and went to the host.
  EXPECT_EQ(host().Count("/v1/echo_test"), 1u);
  EXPECT_EQ(result.StatusCode, "ok");
  EXPECT_EQ(result.Ret.at("response_code"), "000");
  // The full echo through the host reports three steps.
  EXPECT_THAT(Progress(),
              ElementsAre(R"({"percent":10})", R"({"percent":60})", R"({"percent":100})"));
  EXPECT_FALSE(app::serial::SerialPortIsOpen());
}

// The configured port is probed first even though it is listed second. Its right answer ends the
// search, so the other terminal needs no script and the port setting stays.
TEST_F(LinkMaintenance, EchoKeepsTheConfiguredPortThatAnswersRightly) {
  sim::TerminalSim& other = Another();
  ListPorts({other.port_path(), terminal().port_path()});
  const std::string configured = ConfiguredPort();
  BaseStringResponseJSON result;
  Err err = Run(sim::ops::PingThenEcho(sim::kTestTerminalSn),
                [&] { return op::EchoTestTransaction(result); });
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(ConfiguredPort(), configured);
  EXPECT_FALSE(env_.LogContains("[CHKPort-0]"));
}

// The only listed port is the configured one, already tried and found to have the wrong serial
// number. It is not tried again, so one scripted reply is enough, and the search ends with 007.
TEST_F(LinkMaintenance, NoPortAnswersWithTheSerial) {
  ListPorts({terminal().port_path()});
  sim::Script s = sim::ops::PingReply("SN-OTHER");
  BaseStringResponseJSON result;
  Err err = Run(s, [&] { return op::EchoTestTransaction(result); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "007");
  EXPECT_TRUE(env_.LogContains("Терминал тохирохгүй байна"));
}

// A lister that fails and a lister that finds nothing are told apart by the message. Neither needs
// a terminal script.
TEST_F(LinkMaintenance, PortListingFailures) {
  BaseStringResponseJSON result;
  op::SetSerialPortLister([](std::vector<std::string>&, std::string& error) {
    error = "no access";
    return false;
  });
  Err err = op::EchoTestTransaction(result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "007");
  EXPECT_THAT(err->Message, HasSubstr("Port Error : no access"));
  ListPorts({});
  err = op::EchoTestTransaction(result);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message, HasSubstr("Port find err : Zero Serial Port"));
}

// With this network mode the echo is a single exchange with the terminal and no port search, so
// the listed port, which has no terminal behind it, must not be touched. Progress stays at 10, and
// the version from the reply is put into the configuration.
TEST_F(LinkMaintenance, EchoOfATerminalThatReachesTheHostItself) {
  TerminalDirect();
  ListPorts({"/dev/ttyS9"});
  const std::string configured = ConfiguredPort();
  DialogueLog log;
  BaseStringResponseJSON result;
  Err err = Run(sim::ops::OneReply(0x80, sim::ops::ReplyElements()),
                [&] { return op::EchoTestTransaction(result); });
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(listings_, 0) << "no discovery";
  EXPECT_EQ(ConfiguredPort(), configured);
  ASSERT_EQ(log.Calls().size(), 1u);
  EXPECT_EQ(log.Calls()[0].Kind, op::Dialogue::Single);
  EXPECT_EQ(result.Ret.at("response_code"), "000");
  EXPECT_THAT(Progress(), ElementsAre(R"({"percent":10})"));
  EXPECT_EQ(app::data::ReadConfig().AppSettings.ProlinVersion, sim::ops::kReplyVersion);
}

// The 3G flag needs DBC1 "1", DBC3 "1" and enough signal in DBC2: 4 is enough, 1 is not, and the
// cases do not fix the limit in between. Missing text fields become empty, and missing or
// unreadable numbers become 0.
TEST_F(LinkMaintenance, StatusFlags) {
  struct Case {
    const char* name;
    sim::ops::Elements reply;
    bool has3g;
    app::data::PosTerminalHealthInfo info;
    const char* prolin;
  };
  const Case cases[] = {
      {"all up",
       {{"DBC1", "1"}, {"DBC2", "4"}, {"DBC3", "1"}, {"DBC4", "0"}, {"DBC5", "9"}, {"D701", "571"}},
       true,
       {"1", 4, "1", "0", 9},
       "571"},
      {"server down",
       {{"DBC1", "1"}, {"DBC2", "2"}, {"DBC3", "0"}},
       false,
       {"1", 2, "0", "", 0},
       ""},
      {"signal 1", {{"DBC1", "1"}, {"DBC2", "1"}, {"DBC3", "1"}}, false, {"1", 1, "1", "", 0}, ""},
      {"signal no number",
       {{"DBC1", "1"}, {"DBC2", "x"}, {"DBC3", "1"}, {"DBC5", "?"}},
       false,
       {"1", 0, "1", "", 0},
       ""},
      {"no line", {{"DBC1", "0"}, {"DBC2", "5"}, {"DBC3", "1"}}, false, {"0", 5, "1", "", 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag starts as the opposite of what is expected, so a check that never sets it cannot
    // pass.
    app::data::GlDeviceInfo().SetTerminal3g(!c.has3g);
    DialogueLog log;
    cvnlib::DataElementList reply;
    // PosStatusCheck works on a port that is already open, so the test opens and closes it under
    // the same name.
    ASSERT_FALSE(app::serial::OpenSerialPort("", "STATUSCHECK"));
    Err err = Run(sim::ops::OneReply(0x17, c.reply),
                  [&] { return op::PosStatusCheck("STATUSCHECK", 10s, reply); });
    app::serial::CloseSerialPort("STATUSCHECK");
    ASSERT_FALSE(err) << err->Error();
    EXPECT_EQ(app::data::GlDeviceInfo().GetTerminalHas3g(), c.has3g);
    EXPECT_EQ(app::data::GlDeviceInfo().GetPosInfo(), c.info);
    // The first case stores "571" and the next expects an empty text: a reply without D701
    // overwrites the stored version.
    EXPECT_EQ(app::data::ReadConfig().AppSettings.ProlinVersion, c.prolin);
    EXPECT_EQ(log.Calls().at(0).Label, "STATUSCHECK");
    // The request carries the reference of the operation that the fixture started, not a value
    // from the caller.
    EXPECT_EQ(Frames().back().list.GetValueByFormat("DB81"), kCvRefNo);
  }
}

TEST_F(LinkMaintenance, PingLabels) {
  // The label given by the caller only names the dialogue: "INIT" becomes "INIT-PING" and "PING"
  // stays as it is. The request sent to the terminal says "PING" in both cases.
  for (const auto& labels : {std::pair{"PING", "PING"}, std::pair{"INIT", "INIT-PING"}}) {
    // Plain names: the lambda below captures `given` (clang refuses a captured binding).
    const char* given = labels.first;
    const char* used = labels.second;
    SCOPED_TRACE(given);
    DialogueLog log;
    cvnlib::DataElementList reply;
    ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
    Err err = Run(sim::ops::PingReply(sim::kTestTerminalSn),
                  [&] { return op::PingTransaction(given, 10s, reply); });
    app::serial::CloseSerialPort("TEST");
    ASSERT_FALSE(err);
    EXPECT_EQ(log.Calls().at(0).Label, used);
    EXPECT_EQ(reply.GetValueByFormat("DBA6"), sim::kTestTerminalSn);
    EXPECT_EQ(Frames().back().list.GetValueByFormat("DBA4"), "PING");
  }
}

// A probe that opens the port but gets no reply within its 3 s fails that port only.
TEST_F(LinkMaintenance, ProbeOfASilentTerminal) {
  sim::Script s;
  s.steps.push_back(sim::Expect(0x70, sim::Reply::Ack));  // acknowledged, never answered
  terminal().Play(s);
  cvnlib::DataElementList reply;
  Err err;
  // The 3 s are counted on the fake clock, so it has to move while the probe waits.
  WithMovingClock([&] {
    err = op::SerialOpenAndPingCheckSerial("CHK", terminal().port_path(), sim::kTestTerminalSn,
                                           reply);
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "S001");
  // The probe opened the port itself and must close it on failure too, or the next candidate could
  // not be tried.
  EXPECT_FALSE(app::serial::SerialPortIsOpen());
  EXPECT_TRUE(env_.LogContains("[CHK] Serial Port Close"));
}

TEST_F(LinkMaintenance, RebootAndMasterKeyLabels) {
  // The master-key load takes its components from the registry, so they must be there before
  // SetMasterKey is called.
  MakeMasterKeys();
  DialogueLog log;
  BaseStringResponseJSON result;
  // An old entry is put in first, to show that a reboot clears Ret and does not add to it.
  result.Ret = {{"old", "x"}};
  Err err = Run(sim::ops::OneReply(0x82, sim::ops::ReplyElements()),
                [&] { return op::Reboot("REBOOT", result); });
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(result.StatusCode, "ok");
  EXPECT_TRUE(result.Ret.empty());
  EXPECT_EQ(Frames().back().bytes[3], 1) << "the reboot request is version 1";
  err = Run(sim::ops::OneReply(0x88, sim::ops::ReplyElements()),
            [&] { return op::SetMasterKey("APP", result); });
  ASSERT_FALSE(err) << err->Error();
  const auto calls = log.Calls();
  // One dialogue for each of the two calls: neither reboot nor key load sends a ping or another
  // request first.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Label, "REBOOT");
  EXPECT_EQ(calls[1].Label, "APP-MASTERKEY");
  EXPECT_EQ(result.Ret.at("response_code"), "000");
}

// The registry of the fixture starts empty. The missing components are noticed before the terminal
// is addressed, so no script is played and no frame may arrive.
TEST_F(LinkMaintenance, MasterKeyWithoutRegistryValuesSendsNothing) {
  BaseStringResponseJSON result;
  Err err = op::SetMasterKey("MASTERKEY", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "007");
  EXPECT_TRUE(Frames().empty());
}

TEST_F(LinkMaintenance, SubTerminalEchoProgressReachesAHundred) {
  BaseStringResponseJSON result;
  Err err = Run(sim::ops::OneReply(0x80, sim::ops::ReplyElements()),
                [&] { return op::EchoTestOtherTransaction(result); });
  ASSERT_FALSE(err) << err->Error();
  // This echo ends at 100 after a single exchange, with no step at 60, whereas the echo of a
  // terminal that reaches the host itself stops at 10.
  EXPECT_THAT(Progress(), ElementsAre(R"({"percent":10})", R"({"percent":100})"));
}

}  // namespace
}  // namespace optest
