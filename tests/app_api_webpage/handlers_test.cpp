// The ping, echo, key-download, sub-terminal, reboot and version handlers, the lock they take
// and the order of the way out, and the terminal token sync.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "app/backend/access_token.hpp"
#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/data/device_info.hpp"
#include "app/ecr/builders_maintenance.hpp"
#include "app/operation/registration.hpp"
#include "fixture.hpp"
#include "platform/registry_store.hpp"

namespace webpage {
namespace {

using sim::reg::kCmdPing;
using sim::reg::kCmdTokenSync;
using sim::reg::kCmdWorkingKey;

// The command byte the simulated terminal is told to expect for an echo.
constexpr uint8_t kCmdEcho = 0x80;

// A registered bridge holding a valid token, its terminal on the pty.
class RegisteredTest : public WebPageTest {
 protected:
  void SetUp() override {
    WebPageTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so the failure has to be
    // checked here before the half-built fixture is used.
    if (HasFatalFailure()) return;
    env_.Register();
    app::backend::TokenDataJSON t;
    t.AccessToken = "tok-webpage-valid";
    t.RefreshToken = "ref-webpage";
    // One hour ahead, so the token does not run out during a test.
    t.ExpiresIn = app::backend::LocalDateTimeIn(std::chrono::hours(1));
    std::string stored;
    ASSERT_FALSE(app::backend::EncryptTokenData(t, stored));
    host().AcceptToken(t.AccessToken);
    // Changes the live configuration without writing the file. A test that compares with
    // Reloaded() must call SaveConfigs first. The stored port lets requests with an empty port_num
    // reach the simulated terminal.
    app::data::ChangeConfigNoSave([&](app::data::SysConfigData& c) {
      c.TokenSettings.TokenData = stored;
      c.AppSettings.PortNumber = terminal().port_path();
    });
  }

  // Two sub-terminal programs with credentials the host accepts.
  void AddSubTerminals() {
    std::map<std::string, app::data::InitTrcRespJSON> others;
    for (const char* tid : {"13100201", "13100202"}) {
      app::data::InitTrcRespJSON e;
      e.AuthUser = sim::kTestAuthUser;
      e.AuthPass = sim::kTestAuthPass;
      e.NetEncKey = sim::kTestHostKey;
      e.TerminalID = tid;
      e.MerchantID = "M0002";
      e.MerchantName = "Sub";
      host().SetHostKey(tid, sim::kTestHostKey);
      // The map is sorted by key, so "PRG-13100201" comes before "PRG-13100202";
      // KioskEchoRunsEverySubTerminal relies on that order.
      others[std::string("PRG-") + tid] = e;
    }
    app::data::SetGlCvOtherSettingData(others);
    ordered_json map = ordered_json::object();
    for (const auto& [name, e] : others) map[name] = e;
    // The programs are kept twice, as the live map set above and as JSON text in the
    // configuration, and the two must agree. InitMode "KIOSK" is what the kiosk tests need for an
    // operation to cover the sub-terminals as well.
    app::data::ChangeConfigNoSave([&](app::data::SysConfigData& c) {
      c.CvSettings.Other = map.dump(1);
      c.MspSettings.InitMode = "KIOSK";
    });
  }

  // Adds up the requests on both reporting paths, so a test need not care which one was used. The
  // counts run on until ClearRequests, and the cast is needed because host() is not const.
  size_t HostReports() const {
    auto& h = const_cast<RegisteredTest*>(this)->host();
    return h.Count("/v1/register") + h.Count("/v1/api/notify/exception");
  }
};

// Runs two threads beside the test: one sends the slow first ping, the other samples lock and port
// about every millisecond. The second ping goes out from the test's own thread while the first is
// still waiting.
TEST_F(RegisteredTest, SecondPingAtOnceIsRefusedAndThePortClosesBeforeTheLockIsFree) {
  // The terminal answers the first ping late; a second ping comes meanwhile.
  sim::Script slow;
  // The terminal acknowledges at once and holds back its answer, so the bridge stays inside the
  // operation with lock and port taken.
  slow.steps.push_back(sim::Expect(kCmdPing, sim::Reply::Ack));
  // Long enough that the second request is answered while the first still waits, however
  // loaded the machine is.
  slow.steps.push_back(sim::Delay(2s));
  slow.steps.push_back(sim::SendFrame(
      sim::Frame(1, kCmdPing, {{"DB27", "000"}, {"DBA6", sim::kTestTerminalSn}}), sim::Await::Ack));
  terminal().Play(slow);

  // Seen from the terminal's side, the port is never still held once the lock is free.
  std::atomic<bool> stop{false}, heldWhileFree{false}, sawHeld{false};
  // Copied before the thread starts, so the watcher does not reach into the terminal object.
  const std::string path = terminal().port_path();
  std::thread watcher([&] {
    while (!stop) {
      // Free before and after the look at the port: free while it was held (the operation
      // holds the port for seconds, so it cannot have come and gone between the reads).
      const bool lockedBefore = app::data::IsOperationLocked();
      const bool held = BridgeHoldsPort(path);
      const bool lockedAfter = app::data::IsOperationLocked();
      if (held) sawHeld = true;
      if (!lockedBefore && !lockedAfter && held) heldWhileFree = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  HttpReply first;
  std::thread one([&] { first = Post("/ajax/ping", {{"port_num", ""}}); });
  // Waits for the lock, at least 5 seconds before giving up (5000 rounds of 1 ms). Sent earlier,
  // the second ping could take the lock itself and the roles would be swapped.
  for (int i = 0; i < 5000 && !app::data::IsOperationLocked(); ++i)
    std::this_thread::sleep_for(1ms);
  // EXPECT and not ASSERT: returning here would destroy two threads that are still joinable, which
  // ends the process.
  EXPECT_TRUE(app::data::IsOperationLocked()) << "the first ping never took the lock";
  // Uses /ping while the first went to /ajax/ping, which shows that both paths share one lock.
  HttpReply second = Post("/ping", {{"port_num", ""}});
  // first is written by the other thread and may be read after this join.
  one.join();
  EXPECT_TRUE(terminal().Wait(10s));
  // Stopped after the first ping is fully answered, so the samples include the moment when port
  // and lock are given up.
  stop = true;
  watcher.join();

  EXPECT_EQ(second.json.value("status_code", ""), "ng") << second.body;
  // S005 is the answer while another operation holds the lock, and the body names that operation
  // in brackets.
  EXPECT_EQ(second.json["msg"].value("code", ""), "S005");
  EXPECT_NE(second.json["msg"].value("body", "").find("[PING]"), std::string::npos);
  EXPECT_FALSE(second.json["msg"].contains("level"));  // the short form
  EXPECT_EQ(first.json.value("status_code", ""), "ok") << first.body;
  EXPECT_EQ(first.json["ret"].value("reader_id", ""), sim::kTestTerminalSn);
  EXPECT_EQ(first.json["ret"].value("terminal_id", ""), sim::kTestTerminalId);
  // Guards the next check: a watcher that had not once seen the port held would leave
  // heldWhileFree false and prove nothing.
  EXPECT_TRUE(sawHeld);
  EXPECT_FALSE(heldWhileFree);
  EXPECT_FALSE(app::data::IsOperationLocked());
  EXPECT_FALSE(BridgeHoldsPort(path));

  // The lock is free: a new ping succeeds, and GET /ping leaves out merchant_id and pong.
  HttpReply again = Run(sim::reg::PingWithFacts(), "GET", "/ping");
  EXPECT_EQ(again.json.value("status_code", ""), "ok") << again.body;
  EXPECT_FALSE(again.json["ret"].contains("pong"));
  EXPECT_FALSE(again.json["ret"].contains("version"));  // internal: left out by GET /ping
  EXPECT_EQ(again.json["ret"].value("model", ""), sim::reg::kModel);
}

// /ajax/ping does answer the version, which GET /ping leaves out, and the handler also puts it
// into the live configuration.
TEST_F(RegisteredTest, AjaxPingKeepsTheTerminalVersionInMemory) {
  HttpReply r = Run(sim::reg::PingWithFacts(), "POST", "/ajax/ping", {{"port_num", ""}});
  EXPECT_EQ(r.json["ret"].value("version", ""), sim::reg::kAppVersion) << r.body;
  EXPECT_EQ(app::data::ReadConfig().AppSettings.ProlinVersion, sim::reg::kAppVersion);
}

// The open fails before any dialogue with the terminal. The "module" member marks the full form of
// the error, and the lock must be given back on this early way out too.
TEST_F(RegisteredTest, PingOfAPortThatCannotBeOpenedAnswersTheFullOpenError) {
  HttpReply r = Post("/ping", {{"port_num", "/dev/does-not-exist"}});
  EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body;
  EXPECT_EQ(r.json["msg"].value("code", ""), "S001");
  EXPECT_TRUE(r.json["msg"].contains("module"));
  EXPECT_FALSE(app::data::IsOperationLocked());
}

TEST_F(RegisteredTest, EchoReportsToTheHostTwiceWhileRelayingAndNotAtAllOtherwise) {
  struct Case {
    bool relaying;
    size_t reports;
  };
  // NetMode selects the case: "" relays and "3G" does not. While relaying, the dialogue starts
  // with a ping before the echo, so the two cases need different scripts.
  for (const Case c : {Case{true, 2}, Case{false, 0}}) {
    SCOPED_TRACE(c.relaying);
    // Starts the count again for each case; otherwise the two reports of the first case would
    // still be there when the second expects none.
    host().ClearRequests();
    app::data::ChangeConfigNoSave(
        [&](app::data::SysConfigData& cfg) { cfg.NetMode = c.relaying ? "" : "3G"; });
    sim::Script s = c.relaying ? sim::ops::PingThenEcho(sim::kTestTerminalSn)
                               : sim::ops::OneReply(kCmdEcho, sim::ops::ReplyElements());
    HttpReply r = Run(s, "GET", "/ajax/echo");
    EXPECT_EQ(r.json.value("status_code", ""), "ok") << r.body;
    EXPECT_EQ(HostReports(), c.reports);
  }
}

// The terminal answers properly but with code "116". The handler turns this into "ng" and takes
// the body from the message map, so a decline reads like any other error.
TEST_F(RegisteredTest, EchoDeclinedAnswersTheCodeAndItsText) {
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& cfg) { cfg.NetMode = "3G"; });
  HttpReply r =
      Run(sim::ops::OneReply(kCmdEcho, sim::ops::ReplyElements("116")), "GET", "/ajax/echo");
  EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body;
  EXPECT_EQ(r.json["msg"].value("code", ""), "116");
  EXPECT_EQ(r.json["msg"].value("body", ""), app::data::MsgMapText("116"));
}

// One request makes three key downloads: the main terminal and the two programs. Relaying gives 3
// reports and not relaying gives 2, so here the flag changes the count by one and does not silence
// the reports as it does for the echo.
TEST_F(RegisteredTest, KioskKeyDownloadWithTwoSubTerminalsReportsTheCountsOfTheFlag) {
  AddSubTerminals();
  struct Case {
    bool relaying;
    size_t reports;
  };
  for (const Case c : {Case{true, 3}, Case{false, 2}}) {
    SCOPED_TRACE(c.relaying);
    host().ClearRequests();
    app::data::ChangeConfigNoSave(
        [&](app::data::SysConfigData& cfg) { cfg.NetMode = c.relaying ? "" : "3G"; });
    sim::Script s;
    // Chains one reply for each download; a script with fewer steps would leave the bridge waiting
    // for the terminal.
    for (int i = 0; i < 3; ++i) {
      s = sim::reg::Then(std::move(s),
                         sim::ops::OneReply(kCmdWorkingKey, sim::ops::ReplyElements()));
    }
    HttpReply r = Run(WithoutAckWaits(s), "GET", "/ajax/skey");
    EXPECT_EQ(r.json.value("status_code", ""), "ok") << r.body;
    EXPECT_EQ(HostReports(), c.reports);
  }
}

// Three echoes run, but two programs are expected: the main terminal's own echo carries no D862
// element. The list also fixes the order, which follows the sorted program names.
TEST_F(RegisteredTest, KioskEchoRunsEverySubTerminal) {
  AddSubTerminals();
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& cfg) { cfg.NetMode = "3G"; });
  sim::Script s;
  for (int i = 0; i < 3; ++i) {
    s = sim::reg::Then(std::move(s), sim::ops::OneReply(kCmdEcho, sim::ops::ReplyElements()));
  }
  HttpReply r = Run(WithoutAckWaits(s), "GET", "/ajax/echo");
  EXPECT_EQ(r.json.value("status_code", ""), "ok") << r.body;
  std::vector<std::string> programs;
  for (const auto& f : terminal().frames())
    if (const auto* e = f.list.Find("D862")) programs.push_back(e->Value);
  EXPECT_EQ(programs, (std::vector<std::string>{"PRG-13100201", "PRG-13100202"}));
}

TEST_F(RegisteredTest, HandlersThatNeedRegistrationAnswerE001) {
  // Drops the registration made in SetUp, which turns the bridge into an unregistered one while
  // server and terminal keep running.
  app::data::ResetConfigStateForTest();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/ajax/echo"}, {"GET", "/ajax/skey"}, {"POST", "/ajax/orvik-version"}}) {
    HttpReply r = Request(server_->Port(), method, path, method == "POST" ? "{}" : "");
    EXPECT_EQ(r.json.value("status_code", ""), "ng") << path << r.body;
    EXPECT_EQ(r.json["msg"].value("code", ""), "E001") << path;
    EXPECT_EQ(r.json["msg"].value("body", ""), app::api::web::kTextNotRegistered) << path;
  }
  // Registering a sub-terminal has its own code and text, since the main terminal has to be
  // registered first.
  HttpReply other = Post("/ajax/init-trc-other", {{"prg_name", "PRG"}});
  EXPECT_EQ(other.json["msg"].value("code", ""), "E008") << other.body;
  EXPECT_EQ(other.json["msg"].value("body", ""), app::api::web::kTextRegisterFirst);
  // No frame at all shows that the handlers refuse before they talk to the terminal.
  EXPECT_TRUE(terminal().frames().empty());
  EXPECT_FALSE(app::data::IsOperationLocked());
}

TEST_F(RegisteredTest, InitTrcOtherRegistersASubTerminal) {
  // Only the password missing: one line.
  HttpReply missing =
      Post("/ajax/init-trc-other",
           {{"prg_name", "PRG-A"}, {"trc", kTrc}, {"terminal_id", "13100301"}, {"email", kEmail}});
  EXPECT_EQ(missing.json["msg"].value("code", ""), "E007") << missing.body;
  EXPECT_EQ(missing.json["msg"].value("body", ""), app::api::web::kTextNeedPassword);

  // The host needs the key of the new terminal id before the registration below can complete.
  host().SetHostKey("13100301", sim::kTestHostKey);
  // Two dialogues in the order the bridge runs them: the sub-terminal's init answered with "000",
  // then its key download.
  sim::Script s = sim::reg::InitReply(sim::reg::kCmdInitOther, "000");
  s = sim::reg::Then(std::move(s), sim::ops::OneReply(kCmdWorkingKey, sim::ops::ReplyElements()));
  HttpReply r = Run(WithoutAckWaits(s), "POST", "/ajax/init-trc-other",
                    {{"prg_name", "PRG-A"},
                     {"trc", kTrc},
                     {"terminal_id", "13100301"},
                     {"email", kEmail},
                     {"password", kPassword}});
  EXPECT_EQ(r.json.value("status_code", ""), "ok") << r.body;
  // Looks at the live map first; the reload below then shows that the entry was written to the
  // file as well.
  const auto sub = app::data::FindCvOtherSetting("PRG-A");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->TerminalID, "13100301");
  // Reloaded() fills this in, but just the configuration it returns is checked.
  app::data::InitTrcRespJSON unused;
  const app::data::SysConfigData cfg = Reloaded(&unused);
  EXPECT_NE(cfg.CvSettings.Other.find("13100301"), std::string::npos);
  // The host is told of the completion exactly once.
  EXPECT_EQ(host().Count("/v1/init_complete"), 1u);
}

TEST_F(RegisteredTest, InitTrcOtherFailedInitKeepsNoEntry) {
  const std::string before = app::data::ReadConfig().CvSettings.Other;
  // The script is a single step that refuses the init command with a NAK, so the registration
  // breaks off at the terminal after the host has done its part.
  HttpReply r = Run(sim::Script{{sim::Expect(sim::reg::kCmdInitOther, sim::Reply::Nak)}}, "POST",
                    "/ajax/init-trc-other",
                    {{"prg_name", "PRG-B"},
                     {"trc", kTrc},
                     {"terminal_id", "13100302"},
                     {"email", kEmail},
                     {"password", kPassword}});
  EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body;
  // The entry must be missing from the live map and from the configuration text, the two places
  // AddSubTerminals fills.
  EXPECT_FALSE(app::data::FindCvOtherSetting("PRG-B"));
  EXPECT_EQ(app::data::ReadConfig().CvSettings.Other, before);
}

// A sub-terminal registration the host does not complete keeps no entry and answers none of
// the program's credentials or key.
TEST_F(RegisteredTest, InitTrcOtherWhoseCompletionFailsAnswersNoSecret) {
  // SetUp changed the live configuration without saving. Writing it now makes file and memory
  // equal, so both can be compared with the same copy at the end.
  ASSERT_FALSE(app::data::SaveConfigs());
  const app::data::SysConfigData before = app::data::ReadConfig();
  host().SetHostKey("13100303", sim::kTestHostKey);
  // Queues a server error for the completion call. The terminal has accepted the init by then, so
  // the failure comes at the last step of the registration.
  host().Push("/v1/init_complete", sim::HostReply::Status(500));
  HttpReply r = Run(WithoutAckWaits(sim::reg::InitReply(sim::reg::kCmdInitOther, "000")), "POST",
                    "/ajax/init-trc-other",
                    {{"prg_name", "PRG-C"},
                     {"trc", kTrc},
                     {"terminal_id", "13100303"},
                     {"email", kEmail},
                     {"password", kPassword}});
  EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body;
  // Searches for the member names "auth_pass" and "network_encryption_key" as well as the values,
  // so an answer that includes those members with other content fails too.
  for (const char* secret : {sim::kTestAuthUser, sim::kTestAuthPass, sim::kTestHostKey, "auth_pass",
                             "network_encryption_key"}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in: " << r.body;
  }
  EXPECT_FALSE(app::data::FindCvOtherSetting("PRG-C"));
  // Memory first, then the file: neither may keep a trace of the failed program.
  EXPECT_EQ(app::data::ReadConfig(), before);
  EXPECT_EQ(Reloaded(), before);
}

// The master-key load: the three components the registry keeps go to the terminal (and into no
// log line or answer), then the terminal update runs under the master-key label: its failure
// is the answer, its success answers the master-key result. Without the components nothing
// reaches the terminal.
TEST_F(RegisteredTest, MasterKeyBurnLoadsTheComponentsThenRunsTheUpdate) {
  // An empty in-memory store replaces the registry, so the first request finds no components and
  // the test does not touch the machine's own. The previous store is put back at the end.
  auto registry = std::make_shared<platform::MemoryRegistryStore>();
  const auto previous = platform::SetRegistryStore(registry);

  HttpReply missing = Post("/ajax/mk_burn", {{"port_num", terminal().port_path()}});
  EXPECT_EQ(missing.json.value("status_code", ""), "ng") << missing.body;
  EXPECT_EQ(missing.json["msg"].value("code", ""), "007") << missing.body;
  // The components are looked up before the port is opened: no frame was sent, and port and lock
  // are free.
  EXPECT_TRUE(terminal().frames().empty());
  EXPECT_FALSE(BridgeHoldsPort(terminal().port_path()));
  EXPECT_FALSE(app::data::IsOperationLocked());

  std::string hex[3];
  for (int i = 0; i < 3; ++i) {
    // Two digits from the index and 30 fixed ones make 32 hex digits, or 16 bytes: "A0", "A1" and
    // "A2" start the three components.
    hex[i] = cvnlib::Format("%02X", 0xA0 + i) + "11223344556677889900AABBCCDDEE";
    // Leaves out the first two bytes and adds the other 28 digits to the secrets TearDown looks
    // for, so a log line that holds a component without its start is caught as well.
    more_secrets_.push_back(hex[i].substr(4));
    // Each component is sealed with its own key, number 200, 201 or 202. The handler has to open
    // value i with the key of the same number, or the bytes compared below would differ.
    const std::string sealed = app::crypto::Base64Encode(
        app::crypto::DLLEncrypt(hex[i], *app::crypto::GlKeys()->Component(200 + i)));
    std::string error;
    ASSERT_TRUE(registry->WriteString(std::string("SOFTWARE\\") + app::ecr::kMasterKeySection,
                                      app::ecr::kMasterKeyValues[i], sealed, &error))
        << error;
  }
  // The terminal update that follows is not part of this program (its "005"): the answer is
  // then the update's failure, the master-key result is not shown.
  HttpReply r = Run(WithoutAckWaits(sim::ops::OneReply(0x88, sim::ops::ReplyElements("000"))),
                    "POST", "/ajax/mk_burn", {{"port_num", terminal().port_path()}});
  EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body;
  EXPECT_EQ(r.json["msg"].value("code", ""), "005") << r.body;
  // The load itself succeeded, but no "ret" may appear: the failed update decides the whole
  // answer.
  EXPECT_FALSE(r.json.contains("ret")) << r.body;
  ASSERT_EQ(Commands(), (std::vector<uint8_t>{0x88}));
  // A local copy of the frames, which must live as long as the reference into it on the next line.
  const auto frames = terminal().frames();
  const auto& mk = frames[0].list;
  for (int i = 0; i < 3; ++i) {
    std::string sent;
    // Writes the raw bytes as upper-case hex, the form hex[i] has. The elements are compared by
    // position, so the components must be sent in the order 0, 1, 2.
    for (const uint8_t b : mk.Elements.at(i).Raw) sent += cvnlib::Format("%02X", b);
    EXPECT_EQ(sent, hex[i]) << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.body.find(hex[i].substr(4)), std::string::npos);
  EXPECT_FALSE(app::data::IsOperationLocked());

  // With the update installed, it runs under the master-key label without a token, and a success
  // answers the master-key result with the terminal's reply elements.
  std::vector<std::pair<std::string, bool>> updates;
  const auto previousUpdate = app::api::web::SetTerminalUpdateOperation(
      [&](std::string_view label, bool withToken, app::data::BaseResponseJSON& u) {
        updates.emplace_back(std::string(label), withToken);
        u.StatusCode = "ok";
        u.Ret["response_code"] = "000";
        // A marker that exists just in the update's result. Both results carry response_code
        // "000", so its absence from the answer shows that "ret" comes from the key load.
        u.Ret["update_only"] = "1";
        return cvnlib::Err{};
      });
  HttpReply done = Run(WithoutAckWaits(sim::ops::OneReply(0x88, sim::ops::ReplyElements("000"))),
                       "POST", "/ajax/mk_burn", {{"port_num", terminal().port_path()}});
  // Put back before the checks, because the replacement refers to local variables of this test.
  app::api::web::SetTerminalUpdateOperation(previousUpdate);
  EXPECT_EQ(done.json.value("status_code", ""), "ok") << done.body;
  EXPECT_EQ(done.json["ret"].value("response_code", ""), "000") << done.body;
  EXPECT_FALSE(done.json["ret"].contains("update_only")) << done.body;
  EXPECT_EQ(updates, (std::vector<std::pair<std::string, bool>>{{"MASTERKEY", false}}));
  platform::SetRegistryStore(previous);
}

// The terminal update of the page: its "000" is answered as the update left it, another code
// as "ng" with that code and its text, an error in short form; the lock and port are free after.
TEST_F(RegisteredTest, OrvikVersionAnswersTheUpdatesOutcome) {
  // One row for each outcome of the update; a null code makes the replacement return an error
  // instead of a response code.
  struct Case {
    const char* name;
    const char* code;  // the update's response code; nullptr: the update fails
    const char* status;
    const char* msg_code;
  };
  const Case cases[] = {{"updated", "000", "ok", ""},
                        {"no newer package", "D06", "ng", "D06"},
                        {"failed", nullptr, "ng", "E006"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> labels;
    // The replacement captures the row and labels by reference. It is called while Post waits for
    // the answer, so both are still alive.
    const auto previous = app::api::web::SetTerminalUpdateOperation(
        [&](std::string_view label, bool, app::data::BaseResponseJSON& u) -> cvnlib::Err {
          labels.emplace_back(label);
          // Checked from inside the update: the handler must have the port open while the update
          // runs, whereas the checks after the request want it closed.
          EXPECT_TRUE(BridgeHoldsPort(terminal().port_path()));
          if (c.code == nullptr) return cvnlib::NewErrByCode("E006", "the terminal refused");
          u.StatusCode = "ok";
          u.Ret["response_code"] = c.code;
          return std::nullopt;
        });
    HttpReply r = Post("/ajax/orvik-version", {{"port_num", terminal().port_path()}});
    app::api::web::SetTerminalUpdateOperation(previous);
    EXPECT_EQ(labels, std::vector<std::string>{"APP"});
    EXPECT_EQ(r.json.value("status_code", ""), c.status) << r.body;
    EXPECT_EQ(r.json["msg"].value("code", ""), c.msg_code) << r.body;
    // Applies to the "D06" row. The update ran without an error, so its code stays in "ret" while
    // the message carries the same code and its text.
    if (c.code != nullptr && std::string(c.code) != "000") {
      EXPECT_EQ(r.json["msg"].value("body", ""), app::data::MsgMapText(c.code)) << r.body;
      EXPECT_EQ(r.json["ret"].value("response_code", ""), c.code) << r.body;
    }
    EXPECT_FALSE(BridgeHoldsPort(terminal().port_path()));
    EXPECT_FALSE(app::data::IsOperationLocked());
  }
}

// The bridge's own update check: updated answers "ok" and "000", not updated "ng" and "009",
// both with the check's message; a failing check answers its code with "009" in ret.
TEST_F(RegisteredTest, VersionCheckAnswersWhetherTheBridgeWasUpdated) {
  // Separates the two codes of the answer: msg_code tells why, ret_code tells whether the bridge
  // was updated. A failing check gives "503" in msg but "009" in ret.
  struct Case {
    const char* name;
    bool updated;
    bool fails;
    const char* status;
    const char* ret_code;
    const char* msg_code;
  };
  const Case cases[] = {{"updated", true, false, "ok", "000", "000"},
                        {"not updated", false, false, "ng", "009", "009"},
                        {"check fails", false, true, "ng", "009", "503"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto previous = app::api::web::SetSelfUpdateCheck(
        [&](std::string_view, bool& updated, std::string& message) -> cvnlib::Err {
          updated = c.updated;
          // Set before the failure is returned. In the failing row the body must be this message
          // and not the error's own text "no host".
          message = std::string("message of ") + c.name;
          if (c.fails) return cvnlib::NewErrByCode("503", "no host");
          return std::nullopt;
        });
    HttpReply r = Post("/ajax/version", {{"port_num", ""}});
    app::api::web::SetSelfUpdateCheck(previous);
    EXPECT_EQ(r.json.value("status_code", ""), c.status) << r.body;
    EXPECT_EQ(r.json["ret"].value("response_code", ""), c.ret_code) << r.body;
    EXPECT_EQ(r.json["msg"].value("code", ""), c.msg_code) << r.body;
    EXPECT_EQ(r.json["msg"].value("body", ""), std::string("message of ") + c.name) << r.body;
  }
}

// No check is swapped in here, so the version request is answered by the one in place by default,
// which reports no update.
TEST_F(RegisteredTest, RebootAndVersionCheck) {
  HttpReply reboot = Run(sim::ops::OneReply(sim::reg::kCmdReboot, sim::ops::ReplyElements()),
                         "POST", "/ajax/reboot", {{"port_num", ""}});
  EXPECT_EQ(reboot.json.value("status_code", ""), "ok") << reboot.body;
  // No newer version: "ng" and "009" although nothing failed.
  HttpReply version = Post("/ajax/version", {{"port_num", ""}});
  EXPECT_EQ(version.json.value("status_code", ""), "ng") << version.body;
  EXPECT_EQ(version.json["ret"].value("response_code", ""), "009");
  EXPECT_EQ(version.json["msg"].value("code", ""), "009");
}

// Calls the check directly instead of through a web request, first with the default update
// operation and then with a replacement. In both rounds the terminal is asked with a ping.
TEST_F(RegisteredTest, TerminalUpdateAtStartAnswersTheUpdateError) {
  terminal().Play(sim::reg::PingWithFacts());
  const app::data::BaseResponseJSON r = app::api::web::OrvikUpdateCheck();
  EXPECT_TRUE(terminal().Wait(10s));
  EXPECT_EQ(r.StatusCode, "ng");
  // The ping succeeds and the default update fails, so its code "005" becomes the answer, the same
  // one the master-key test gets.
  EXPECT_EQ(r.Msg.Code, "005");
  EXPECT_FALSE(app::data::IsOperationLocked());
  app::data::BaseResponseJSON seen;
  auto previous = app::api::web::SetTerminalUpdateOperation(
      [](std::string_view label, bool, app::data::BaseResponseJSON& res) -> cvnlib::Err {
        res.StatusCode = "ok";
        res.Ret["label"] = std::string(label);
        res.Ret["response_code"] = "000";
        return std::nullopt;
      });
  // The first round used up the script, so the second check needs it played again.
  terminal().Play(sim::reg::PingWithFacts());
  seen = app::api::web::OrvikUpdateCheck();
  EXPECT_TRUE(terminal().Wait(10s));
  app::api::web::SetTerminalUpdateOperation(previous);
  EXPECT_EQ(seen.StatusCode, "ok");
  // The label tells who started the update: "UPDATE" here, "APP" for the page's request and
  // "MASTERKEY" after a key load.
  EXPECT_EQ(seen.Ret["label"], "UPDATE");
}

// --- the terminal token sync ---

class TokenSyncTest : public RegisteredTest {
 protected:
  void SetUp() override {
    RegisteredTest::SetUp();
    if (HasFatalFailure()) return;
    // No token of its own: the terminal's credentials are to be read back.
    app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.TokenSettings = {}; });
    // Brings the file in line with the cleared token, since the change above stayed in memory.
    ASSERT_FALSE(app::data::SaveConfigs());
  }
};

TEST_F(TokenSyncTest, AnErrorReplyKeepsTheStoredCredentials) {
  // Copies of configuration and registration, to show that neither is changed by a reply that
  // cannot be used.
  const app::data::SysConfigData before = app::data::ReadConfig();
  const app::data::InitTrcRespJSON beforeReg = app::data::GlCvSettingData();
  struct Case {
    const char* name;
    sim::ops::Elements reply;
  };
  // Two ways to fail: a refusal code although credentials are present, and "000" with the password
  // element DBCB left out. Both must end in "003", so a good code alone is not enough.
  const std::vector<Case> cases = {
      {"refused", {{"DB27", "096"}, {"DBCA", "other"}, {"DBCB", "other-pass"}}},
      {"no password", {{"DB27", "000"}, {"DBCA", "other"}, {"D604", sim::kTestHostKey}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    terminal().Play(sim::reg::TokenSyncReply(c.reply));
    cvnlib::Err err = app::operation::PosTokenSync();
    EXPECT_TRUE(terminal().Wait(10s));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "003");
    EXPECT_EQ(app::data::ReadConfig(), before);
    EXPECT_EQ(app::data::GlCvSettingData(), beforeReg);
    // No token may be asked for when the credentials were not accepted.
    EXPECT_EQ(host().Count("/v1/access_token"), 0u);
    EXPECT_FALSE(app::data::IsOperationLocked());
  }
}

TEST_F(TokenSyncTest, AGoodReplyReplacesTheCredentialsAndGetsAToken) {
  // The host has to know the account the terminal will report; otherwise the token request that
  // follows the sync would be refused.
  host().AddAccount("terminal-user", "terminal-pass-Secret2");
  terminal().Play(sim::reg::TokenSyncReply({{"DB27", "000"},
                                            {"DBCA", "terminal-user"},
                                            {"DBCB", "terminal-pass-Secret2"},
                                            {"D604", sim::kTestHostKey},
                                            {"DB29", sim::kTestTerminalId},
                                            {"DB2A", "M0001"}}));
  cvnlib::Err err = app::operation::PosTokenSync();
  EXPECT_TRUE(terminal().Wait(10s));
  ASSERT_FALSE(err) << err->Error();
  const app::data::InitTrcRespJSON reg = app::data::GlCvSettingData();
  EXPECT_EQ(reg.AuthUser, "terminal-user");
  EXPECT_EQ(reg.TerminalID, sim::kTestTerminalId);  // "terminal_id" of the terminal
  // The form of the last token request shows that the new user name was used, not the one from the
  // registration in SetUp.
  const auto grant = host().Last("/v1/access_token");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->form.at("username"), "terminal-user");
  // A finished sync leaves two marks: it is noted as done, and an access token is no longer
  // needed.
  EXPECT_TRUE(app::data::GlDeviceInfo().GetLinvarHasSync());
  EXPECT_FALSE(app::data::GlDeviceInfo().GetLinvarNeedAccessToken());
  // Reads the registration back from the file, to show that the new credentials outlast a restart
  // and are not just in memory.
  app::data::InitTrcRespJSON stored;
  (void)Reloaded(&stored);
  EXPECT_EQ(stored.AuthUser, "terminal-user");
  // The whole exchange is one command; no ping goes ahead of it.
  EXPECT_EQ(Commands(), (std::vector<uint8_t>{kCmdTokenSync}));
  EXPECT_FALSE(BridgeHoldsPort(terminal().port_path()));
}

TEST_F(TokenSyncTest, WhileTheLockIsHeldNothingChangesAndNoPortOpens) {
  // Takes the lock under another operation's name, so the owner can be told from the sync itself.
  ASSERT_FALSE(app::data::LockOperation("SALE"));
  cvnlib::Err err = app::operation::PosTokenSync();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "S005");
  // The refused sync must leave the lock with its owner; a clean-up that freed it would let a
  // second operation start during the sale.
  EXPECT_EQ(app::data::OperationLockOwner(), "SALE");
  EXPECT_FALSE(app::serial::SerialPortIsOpen());
  app::data::UnlockOperation();
}

}  // namespace
}  // namespace webpage

namespace webpage {
namespace {

// Checks that the scripts kept for the terminal simulator tool can be read by the parser the tests
// use, so a change to the script format shows up here.
TEST(ToolScripts, RegistrationScriptsParse) {
  for (const char* name : {"registration.json", "token-sync.json"}) {
    SCOPED_TRACE(name);
    // The path is built from the source directory given at compile time, so the test does not
    // depend on where it is started. A file that cannot be opened reads as empty text and is left
    // to the checks below.
    std::ifstream in(std::string(LINVARRO_SOURCE_DIR) + "/tools/terminal-sim/scripts/" + name);
    std::stringstream text;
    text << in.rdbuf();
    sim::Script script;
    std::string error;
    EXPECT_TRUE(sim::ParseScript(text.str(), script, error)) << error;
    // A script that parses but holds no steps counts as broken too.
    EXPECT_FALSE(script.steps.empty());
  }
}

}  // namespace
}  // namespace webpage
