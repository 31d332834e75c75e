// Registering a fresh bridge through POST /ajax/init-trc against the pty terminal and the HTTPS
// host, and what a refused or failed registration leaves behind.
#include <gtest/gtest.h>

#include "app/data/device_info.hpp"
#include "fixture.hpp"

namespace webpage {
namespace {

using sim::reg::kCmdInit;
using sim::reg::kCmdPing;
using sim::reg::kCmdReboot;
using sim::reg::kCmdWorkingKey;

// Secrets of a registration reply beyond the credentials and the host key.
constexpr const char* kRegPin = "PIN-4417-SECRET";
// Unlikely to turn up in a reply by chance, so a plain text search for it or for kRegPin proves a
// leak. The InitTrcFailure cases plant both in the host's registration reply and then look for
// them in the bridge's answer.
constexpr const char* kRegTokenData = "TOKEN-DATA-8812-SECRET";

// The host's registration reply with a PIN and token data as well.
void RegistrationWithPinAndTokenData(sim::HostSim& host) {
  // The reply is built when the request comes in, from the host simulator passed to the handler. A
  // case may still Push a reply for the same path after this. HostNgWithEmptyMsg counts on the
  // pushed one being used first, and on this route answering again afterwards.
  host.Route("/v1/init_trc_user", [](const sim::HostRequest&, sim::HostSim& h) {
    ordered_json ret = sim::RegistrationDataFor(h, sim::kTestTerminalId);
    ret["pin"] = kRegPin;
    ret["token_data"] = kRegTokenData;
    return sim::HostReply::Json(
        {{"status_code", "ok"}, {"ret", ret}, {"msg", ordered_json::object()}});
  });
}

// The PING, the INIT answered "000" and the operation's own key download.
sim::Script UpToTheKeyDownload() {
  // Then appends one script to another, so the nesting gives PING, INIT, key download. The script
  // ends before the second key download and the reboot of a full registration, because the
  // completion call comes between them and its users make that call fail.
  return sim::reg::Then(
      sim::reg::Then(sim::reg::PingWithFacts(), sim::reg::InitReply(kCmdInit, "000")),
      sim::ops::OneReply(kCmdWorkingKey, sim::ops::ReplyElements()));
}

// No credential, key, PIN or token of the registration data in a reply.
void ExpectNoRegistrationSecret(const HttpReply& r) {
  // The last two entries are member names, not values. They catch a registration object copied
  // into the answer even if its values were masked or changed. The search runs over the raw body,
  // so it finds a match at whatever depth of the JSON it sits.
  for (const char* secret : {sim::kTestAuthUser, sim::kTestAuthPass, sim::kTestHostKey, kRegPin,
                             kRegTokenData, "auth_pass", "network_encryption_key"}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in: " << r.body;
  }
}

TEST_F(WebPageTest, InitTrcRegistersAFreshBridgeAndASaleFollows) {
  // Run pairs the terminal's script with the request. NormalRegistration has to hold the
  // terminal's part of the whole exchange, down to the reboot, or the command list checked below
  // would end early.
  HttpReply r = Run(sim::reg::NormalRegistration(), "POST", "/ajax/init-trc", InitBody());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.value("status_code", ""), "ok") << r.body;
  // The key download appears twice because a "NORMAL" registration downloads keys as one of its
  // own steps and the handler downloads them again afterwards. The InitTrcMode cases with another
  // mode string show the same list with a single download.
  EXPECT_EQ(Commands(),
            (std::vector<uint8_t>{kCmdPing, kCmdInit, kCmdWorkingKey, kCmdWorkingKey, kCmdReboot}));

  // The host registered the bridge with the installer's request, granted a token for the
  // credentials it gave, and was told the registration is complete by the terminal's serial.
  const auto reg = host().Last("/v1/init_trc_user");
  // Stops the test when the host got no such request, since the lines below dereference reg.
  ASSERT_TRUE(reg);
  // The registration request must go out without a token: the credentials a token is granted for
  // arrive only in its reply. The completion call further down does carry one.
  EXPECT_TRUE(reg->bearer.empty());
  EXPECT_EQ(reg->json.value("trc", ""), kTrc);
  EXPECT_EQ(reg->json.value("email", ""), kEmail);
  EXPECT_EQ(reg->json.value("password", ""), kPassword);
  EXPECT_EQ(reg->json.value("terminal_id", ""), sim::kTestTerminalId);
  EXPECT_FALSE(reg->json.contains("ped_type"));  // empty device members are left out
  // A lower bound, so the test does not depend on how often the bridge asks for a token during the
  // registration and its completion.
  EXPECT_GE(host().Count("/v1/access_token"), 1u);
  const auto done = host().Last("/v1/init_complete");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->bearer.empty());
  EXPECT_EQ(done->json.value("reader_id", ""), sim::reg::kSerial);

  // Progress went 10, 40, 10, 40 and ended at 100.
  const auto progress = Progress();
  // front() and back() on an empty vector are undefined, hence the fatal check. Just the two ends
  // of the sequence are compared; the steps between them are not.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), R"({"percent":10})");
  EXPECT_EQ(progress.back(), R"({"percent":100})");

  // The configuration a fresh start reads opens to the registration data.
  app::data::InitTrcRespJSON data;
  // Reloaded goes back to the file, so the checks below cannot be met by values that were merely
  // held in memory. It also fills data with the registration data, which is kept apart from the
  // plain settings in cfg.
  const app::data::SysConfigData cfg = Reloaded(&data);
  EXPECT_TRUE(cfg.IsInitialised());
  EXPECT_EQ(data.TerminalID, sim::kTestTerminalId);
  EXPECT_EQ(data.AuthUser, sim::kTestAuthUser);
  EXPECT_EQ(data.NetEncKey, sim::kTestHostKey);
  EXPECT_EQ(cfg.AppSettings.TerminalID, sim::kTestTerminalId);
  EXPECT_EQ(cfg.AppSettings.MerchantID, sim::kRegMerchantId);
  EXPECT_EQ(cfg.AppSettings.TerminalSN, sim::reg::kSerial);
  // The path is asked of the running terminal simulator because a pty gets its name from the
  // system when it is opened, so it cannot be a constant.
  EXPECT_EQ(cfg.AppSettings.PortNumber, terminal().port_path());
  EXPECT_EQ(cfg.AppSettings.Model, sim::reg::kModel);
  EXPECT_EQ(cfg.AppSettings.PosFirmWare, sim::reg::kFirmware);
  EXPECT_EQ(cfg.AppSettings.TermAppName, sim::reg::kAppName);
  EXPECT_EQ(cfg.AppSettings.TermAppVersion, sim::reg::kAppVersion);
  EXPECT_EQ(cfg.MspSettings.InitMode, "NORMAL");
  EXPECT_EQ(cfg.MspSettings.UserName, kEmail);
  EXPECT_EQ(cfg.BankMbCode, sim::kRegBankMbCode);
  // Ten characters of date, one space and eight of time make 19. Checking the length shows that a
  // date was stored without tying the test to the clock.
  EXPECT_EQ(cfg.MspSettings.InitDate.size(), 19u);  // YYYY-MM-DD hh:mm:ss
  EXPECT_FALSE(cfg.TokenSettings.TokenData.empty());

  // A sale through POST / now works without any other set-up.
  host().SetHealthInfo({{"one_time_max_limit", "1000000"}});
  ordered_json sale = {
      {"service_name", "doSaleTransaction"},
      {"service_params", {{"cv_ref_no", "CV0001"}, {"amount", "1000.00"}, {"prg_name", ""}}}};
  HttpReply s =
      Run(sim::ops::WithHostRequest(0x01, "SALE", sim::ops::ReplyElements()), "POST", "/", sale);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json.value("status", false), true) << s.body;
  EXPECT_EQ(s.json["response"].value("response_code", ""), "000") << s.body;
  EXPECT_EQ(host().Count("/v1/sale"), 1u);
}

TEST_F(WebPageTest, InitTrcOnARegisteredBridgeAnswersE008AndChangesNothing) {
  env_.Register();
  // SaveConfigs returns something that tests true on an error, so ASSERT_FALSE means the save
  // worked. Without this save the file would lack the registration, and the comparison of
  // Reloaded() with before would fail for the wrong reason.
  ASSERT_FALSE(app::data::SaveConfigs());
  const app::data::SysConfigData before = app::data::ReadConfig();
  HttpReply r = Post("/ajax/init-trc", InitBody());
  EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body;
  EXPECT_EQ(r.json["msg"].value("code", ""), "E008");
  EXPECT_EQ(r.json["msg"].value("body", ""), app::api::web::kTextRegisteredAlready);
  EXPECT_EQ(app::data::ReadConfig(), before);
  EXPECT_EQ(Reloaded(), before);
  // No frame at the terminal and no request at the host show that the refusal comes before either
  // is contacted, not after a registration that was then undone.
  EXPECT_TRUE(terminal().frames().empty());
  EXPECT_EQ(host().Count("/v1/init_trc_user"), 0u);
  // The refusal must not leave the operation lock held, or a later operation that needs the lock
  // would be turned away.
  EXPECT_FALSE(app::data::IsOperationLocked());
}

// Each failure leaves the configuration, in memory and in the file, as it was before, and its
// answer holds none of the host's registration data.
struct FailureCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits or underscores, as GoogleTest requires.
  const char* name;
  // Null when the host plays its normal part. Otherwise it runs after the default registration
  // route is in place and queues the reply that makes this case fail.
  std::function<void(sim::HostSim&)> host;
  // A function and not a finished Script, so the script is built when the test runs and not while
  // the parameter table is being set up.
  std::function<sim::Script()> terminal;
  // The code expected in msg. An empty string means that only the "ng" status is checked, as in
  // InitHungUp and CompletionHttp500, where neither the terminal nor the host supplies a code.
  const char* code;
};

class InitTrcFailure : public WebPageTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InitTrcFailure, LeavesTheConfigurationAsItWas) {
  const FailureCase& c = GetParam();
  // Installed before the case's own host function, so every case has the extra secrets on offer
  // unless it replaces the registration reply itself.
  RegistrationWithPinAndTokenData(host());
  more_secrets_ = {kRegPin, kRegTokenData};
  // A bridge with a language and a port set up, not registered.
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& cfg) {
    // A fresh configuration has the language "mn". Starting from "en" lets the comparisons below
    // tell a configuration that was restored from one that was merely reset to its defaults.
    cfg.AppLang = "en";
    cfg.LogLevel = "info";
  });
  ASSERT_FALSE(app::data::SaveConfigs());
  const app::data::SysConfigData before = app::data::ReadConfig();
  // Calling an empty std::function throws std::bad_function_call, so the cases that give nullptr
  // have to be skipped here.
  if (c.host) c.host(host());
  HttpReply r = Run(c.terminal(), "POST", "/ajax/init-trc", InitBody());
  EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body;
  if (*c.code != '\0') {
    EXPECT_EQ(r.json["msg"].value("code", ""), c.code) << r.body;
  }
  ExpectNoRegistrationSecret(r);
  EXPECT_EQ(app::data::ReadConfig(), before);
  // The registration data lives in a global beside the configuration, so comparing ReadConfig()
  // alone would not notice it staying behind. Equality with a default-constructed value means that
  // nothing of it is left.
  EXPECT_EQ(app::data::GlCvSettingData(), app::data::InitTrcRespJSON{});
  // The file is compared as well as the memory: a save made halfway through and undone only in
  // memory would show up here, after a restart.
  EXPECT_EQ(Reloaded(), before);
  EXPECT_FALSE(app::data::IsOperationLocked());
  // Nothing is half-registered: a new attempt is not refused as a repeat.
  HttpReply again = Run(sim::reg::NormalRegistration(), "POST", "/ajax/init-trc", InitBody());
  // This second attempt also needs the case's pushed host reply to have been used up by the first
  // one, so that the host now answers normally.
  EXPECT_EQ(again.json.value("status_code", ""), "ok") << again.body;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitTrcFailure,
    ::testing::Values(FailureCase{"HostNgWithEmptyMsg",
                                  [](sim::HostSim& h) {
                                    // The terminal's script holds just the PING, because the host
                                    // is asked for the registration between the PING and the INIT.
                                    // After an "ng" from the host, no INIT may be sent. The msg
                                    // object is empty, so the expected "301" is filled in by the
                                    // bridge.
                                    h.Push("/v1/init_trc_user",
                                           sim::HostReply::Json({{"status_code", "ng"},
                                                                 {"msg", ordered_json::object()}}));
                                  },
                                  [] { return sim::reg::PingWithFacts(); }, "301"},
                      FailureCase{"InitReplyCode05", nullptr,
                                  [] {
                                    // The INIT's code is passed on as the terminal gave it: "05"
                                    // here and "E05" in the next case, with no prefix added or
                                    // removed. By this point the host has already delivered its
                                    // registration data, so there is something to roll back.
                                    return sim::reg::Then(sim::reg::PingWithFacts(),
                                                          sim::reg::InitReply(kCmdInit, "05"));
                                  },
                                  "05"},
                      FailureCase{"InitRefusedE05", nullptr,
                                  [] {
                                    return sim::reg::Then(sim::reg::PingWithFacts(),
                                                          sim::reg::InitReply(kCmdInit, "E05"));
                                  },
                                  "E05"},
                      FailureCase{"InitHungUp", nullptr,
                                  [] {
                                    sim::Script s = sim::reg::PingWithFacts();
                                    // The terminal receives the INIT and gives no reply at all, so
                                    // the failure comes from the line and not from a response
                                    // code.
                                    s.steps.push_back(sim::Expect(kCmdInit, sim::Reply::None));
                                    return s;
                                  },
                                  ""},
                      FailureCase{"CompletionNg",
                                  [](sim::HostSim& h) {
                                    // The latest point of failure in this table: the INIT and the
                                    // key download have succeeded before the host refuses the
                                    // completion. The host's own code, E51, has to reach the
                                    // answer unchanged.
                                    h.Push("/v1/init_complete",
                                           sim::HostReply::Ng({{"code", "E51"},
                                                               {"body", "not completed"},
                                                               {"level", "1"}}));
                                  },
                                  UpToTheKeyDownload, "E51"},
                      FailureCase{"CompletionHttp500",
                                  [](sim::HostSim& h) {
                                    // A bare HTTP error brings no status_code or msg from the
                                    // host, so unlike the case above there is no host code to
                                    // compare.
                                    h.Push("/v1/init_complete", sim::HostReply::Status(500));
                                  },
                                  UpToTheKeyDownload, ""},
                      FailureCase{"KeyDownloadRefused", nullptr,
                                  [] {
                                    sim::Script s =
                                        sim::reg::Then(sim::reg::PingWithFacts(),
                                                       sim::reg::InitReply(kCmdInit, "000"));
                                    // The terminal refuses the key download with a NAK after it
                                    // accepted the INIT. The answer carries E006, and the
                                    // completion call, which follows the download, is not reached.
                                    s.steps.push_back(sim::Expect(kCmdWorkingKey, sim::Reply::Nak));
                                    return s;
                                  },
                                  "E006"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebPageTest, HostNgWithEmptyMsgGivesTheDefaultCodeLevelAndModule) {
  host().Push("/v1/init_trc_user",
              sim::HostReply::Json({{"status_code", "ng"}, {"msg", ordered_json::object()}}));
  HttpReply r = Run(sim::reg::PingWithFacts(), "POST", "/ajax/init-trc", InitBody());
  // The host's msg was empty, so these three members are defaults the bridge fills in. Reading
  // with "" as the fallback makes an absent member fail the comparison instead of throwing.
  EXPECT_EQ(r.json["msg"].value("code", ""), "301") << r.body;
  EXPECT_EQ(r.json["msg"].value("level", ""), "8");
  EXPECT_EQ(r.json["msg"].value("module", ""), "linvarro??");
}

TEST_F(WebPageTest, InitTrcNamesEveryMissingMemberInOrder) {
  struct Case {
    ordered_json body;
    std::string lines;
  };
  // The first body has nothing but the mode, so all five texts are expected, joined with nothing
  // between them: trc, password, terminal id, port, email. The second is complete except for an
  // email of "", which counts as missing and must give the email text alone.
  const std::vector<Case> cases = {
      {{{"init_mode", "NORMAL"}},
       std::string(app::api::web::kTextNeedTrc) + app::api::web::kTextNeedPassword +
           app::api::web::kTextNeedTerminalId + app::api::web::kTextNeedPort +
           app::api::web::kTextNeedEmail},
      {[&] {
         ordered_json b = InitBody();
         b["email"] = "";
         return b;
       }(),
       app::api::web::kTextNeedEmail},
  };
  for (const auto& c : cases) {
    HttpReply r = Post("/ajax/init-trc", c.body);
    EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body;
    EXPECT_EQ(r.json["msg"].value("code", ""), "E007");
    EXPECT_EQ(r.json["msg"].value("body", ""), c.lines);
  }
  // Checked once after both bodies: the members are validated before the terminal or the host is
  // contacted, so neither may have seen anything.
  EXPECT_TRUE(terminal().frames().empty());
  EXPECT_EQ(host().Count("/v1/init_trc_user"), 0u);
  EXPECT_FALSE(app::data::ReadConfig().IsInitialised());
}

TEST_F(WebPageTest, KioskWithAnotherPinPadRegistersNothing) {
  ordered_json body = InitBody("KIOSK");
  // The kiosk cases in InitTrcMode register with "dummy" and "IM300"; this type makes the bridge
  // answer without registering.
  body["ped_type"] = "ZT598";
  HttpReply r = Post("/ajax/init-trc", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // The fallback "x" tells a status_code that is present and empty from one that is absent. With
  // "" as the fallback both would pass.
  EXPECT_EQ(r.json.value("status_code", "x"), "");
  EXPECT_FALSE(r.json.contains("ret"));
  EXPECT_TRUE(terminal().frames().empty());
  EXPECT_EQ(host().Count("/v1/init_trc_user"), 0u);
}

// Settings answered "ok" while a registration runs are saved at once without the registration,
// and stay when it fails; when it succeeds the file gets the registration and the settings.
TEST_F(WebPageTest, SettingsSavedDuringARegistrationStayAndNeverCarryItIntoTheFile) {
  // Saved as "mn" first, so that the "en" posted in the middle of the registration is a real
  // change in memory and in the file.
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& cfg) { cfg.AppLang = "mn"; });
  ASSERT_FALSE(app::data::SaveConfigs());
  // Captured by reference, so the one route below serves both runs: it fails the first completion
  // and, once this is cleared, lets the second succeed.
  bool fail = true;
  std::vector<std::string> answers;
  app::data::SysConfigData mid;
  // The completion call comes last: the registration data, the terminal's INIT, the key
  // download and the token grant are all held in memory by then.
  host().Route("/v1/init_complete", [&](const sim::HostRequest&, sim::HostSim&) {
    // Cleared on entry because the handler runs again for the second registration; otherwise the
    // count of four answers would not hold there.
    answers.clear();
    // These requests go to the bridge while its own /ajax/init-trc is still waiting for this
    // reply. They can be answered only if the bridge serves requests side by side and the setting
    // writers do not wait for the running registration.
    for (const auto& [path, body] : std::vector<std::pair<std::string, ordered_json>>{
             {"/ajax/change-lang", {{"app_lang", "en"}}},
             {"/ajax/network-mode", {{"network_mode", "dynamic"}}},
             {"/ajax/package_size", {{"package_size", "4096"}}},
             {"/ajax/kiosk-test-port",
              {{"dispenser_type", "K720"}, {"dispenser_port", "/dev/ttyK"}}}})
      answers.push_back(Post(path, body).json.value("status_code", ""));
    // Reads the file before the completion is answered, which catches registration data that a
    // setting's save would have written along with the setting.
    mid = FileNow();
    if (fail) return sim::HostReply::Status(500);
    return sim::HostReply::Json(
        {{"status_code", "ok"}, {"ret", {{"completed", "1"}}}, {"msg", ordered_json::object()}});
  });
  auto expectSettings = [](const app::data::SysConfigData& cfg) {
    EXPECT_EQ(cfg.AppLang, "en");
    EXPECT_EQ(cfg.NetMode, "dynamic");
    // The size is posted as the string "4096" and stored as a number.
    EXPECT_EQ(cfg.PackageSize, 4096);
    EXPECT_EQ(cfg.AppSettings.DispenserType, "K720");
    EXPECT_EQ(cfg.AppSettings.DispenserPortNumber, "/dev/ttyK");
  };
  auto expectNoRegistration = [](const app::data::SysConfigData& cfg) {
    EXPECT_FALSE(cfg.IsInitialised());
    EXPECT_EQ(cfg.AppSettings.TerminalID, "");
    EXPECT_EQ(cfg.AppSettings.Indexes, "");
    EXPECT_EQ(cfg.MspSettings.InitDate, "");
    EXPECT_EQ(cfg.TokenSettings.TokenData, "");
  };

  HttpReply failed = Run(UpToTheKeyDownload(), "POST", "/ajax/init-trc", InitBody());
  EXPECT_EQ(failed.json.value("status_code", ""), "ng") << failed.body;
  EXPECT_EQ(answers, std::vector<std::string>(4, "ok"));
  expectNoRegistration(mid);
  expectSettings(mid);
  expectNoRegistration(app::data::ReadConfig());
  expectSettings(app::data::ReadConfig());
  // After the rollback, memory and file must agree, or a restart would bring back something other
  // than what the bridge is running with.
  EXPECT_EQ(FileNow(), app::data::ReadConfig());

  fail = false;
  HttpReply done = Run(sim::reg::NormalRegistration(), "POST", "/ajax/init-trc", InitBody());
  EXPECT_EQ(done.json.value("status_code", ""), "ok") << done.body;
  EXPECT_EQ(answers, std::vector<std::string>(4, "ok"));
  // Even in the run that succeeds, the file had no registration at the time of the completion
  // call. The registration is written only after the host has confirmed it.
  expectNoRegistration(mid);
  app::data::InitTrcRespJSON data;
  const app::data::SysConfigData cfg = Reloaded(&data);
  EXPECT_TRUE(cfg.IsInitialised());
  EXPECT_EQ(data.TerminalID, sim::kTestTerminalId);
  EXPECT_EQ(cfg.AppSettings.TerminalID, sim::kTestTerminalId);
  EXPECT_EQ(cfg.MspSettings.InitDate.size(), 19u);
  EXPECT_FALSE(cfg.TokenSettings.TokenData.empty());
  expectSettings(cfg);  // the settings changed after the registration's own step win
}

// Registration modes: anything but exactly "KIOSK" registers as "NORMAL" (PING facts kept, the
// INIT's code checked) but only exactly "NORMAL" downloads keys inside the registration; a
// kiosk ignores the INIT's code and pings first only with the PIN pad IM300, on its port.
struct ModeCase {
  const char* name;
  const char* init_mode;
  const char* ped_type;
  bool ped_port;  // the terminal is on the request's ped_port, port_num names no device
  // The code the terminal's INIT reply carries. With "E05" a normal registration fails, as
  // InitRefusedE05 shows, while the kiosk case here has to succeed.
  const char* init_code;
  // The exact sequence expected at the terminal. Its first entry also decides whether the script
  // begins with a PING, so it must not be empty.
  std::vector<uint8_t> commands;
  const char* stored_mode;
  bool ping_facts_kept;
};

class InitTrcMode : public WebPageTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(InitTrcMode, RegistersAsItsModeSays) {
  const ModeCase& c = GetParam();
  ordered_json body = InitBody(c.init_mode);
  body["ped_type"] = c.ped_type;
  // port_num is pointed at a device that does not exist, so the case succeeds only if the bridge
  // talks to the PIN pad on ped_port. Left at its usual value, a mix-up of the two ports would go
  // unnoticed.
  if (c.ped_port) {
    body["ped_port"] = terminal().port_path();
    body["port_num"] = "/nonexistent/ttyTERM";
  }
  sim::Script s;
  if (c.commands.front() == kCmdPing) s = sim::reg::PingWithFacts();
  s = sim::reg::Then(std::move(s), sim::reg::InitReply(kCmdInit, c.init_code));
  // The handler's key download and the reboot follow every registration.
  s = sim::reg::Then(std::move(s), sim::ops::OneReply(kCmdWorkingKey, sim::ops::ReplyElements()));
  s = sim::reg::Then(std::move(s), sim::ops::OneReply(kCmdReboot, sim::ops::ReplyElements()));
  HttpReply r = Run(std::move(s), "POST", "/ajax/init-trc", body);
  EXPECT_EQ(r.json.value("status_code", ""), "ok") << r.body;
  EXPECT_EQ(Commands(), c.commands);
  const app::data::SysConfigData cfg = Reloaded();
  EXPECT_TRUE(cfg.IsInitialised());
  EXPECT_EQ(cfg.MspSettings.InitMode, c.stored_mode);
  // Model stands for all the PING facts. A kiosk leaves it empty even in the IM300 case, where a
  // PING was sent and answered.
  EXPECT_EQ(cfg.AppSettings.Model, c.ping_facts_kept ? sim::reg::kModel : "");
  EXPECT_EQ(cfg.AppSettings.PEDType, c.ped_type);
  if (c.ped_port) {
    EXPECT_EQ(cfg.AppSettings.PEDPortNumber, terminal().port_path());
  }
  EXPECT_EQ(host().Count("/v1/init_complete"), 1u);
}

// Take KioskIgnoresTheInitCode: its list starts with the INIT, so no PING is scripted; the INIT
// answers "E05", yet the registration goes on to one key download and the reboot, and "KIOSK" is
// stored. "kiosk" and "" take the path of a normal registration but keep their single key
// download.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitTrcMode,
    ::testing::Values(ModeCase{"LowerCaseKiosk",
                               "kiosk",
                               "dummy",
                               false,
                               "000",
                               {kCmdPing, kCmdInit, kCmdWorkingKey, kCmdReboot},
                               "NORMAL",
                               true},
                      ModeCase{"Empty",
                               "",
                               "dummy",
                               false,
                               "000",
                               {kCmdPing, kCmdInit, kCmdWorkingKey, kCmdReboot},
                               "NORMAL",
                               true},
                      ModeCase{"KioskIgnoresTheInitCode",
                               "KIOSK",
                               "dummy",
                               false,
                               "E05",
                               {kCmdInit, kCmdWorkingKey, kCmdReboot},
                               "KIOSK",
                               false},
                      ModeCase{"KioskWithIm300PingsOnThePinPadPort",
                               "KIOSK",
                               "IM300",
                               true,
                               "000",
                               {kCmdPing, kCmdInit, kCmdWorkingKey, kCmdReboot},
                               "KIOSK",
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebPageTest, BodiesThatAreNoRequestAnswer400) {
  // 64 opening and 64 closing brackets make well-formed JSON that is deeply nested and is still no
  // request.
  std::string deep(64, '[');
  deep += std::string(64, ']');
  for (const std::string& body :
       {std::string("not json"), std::string(""), deep, std::string(R"({"port_num": 5})")}) {
    // Request sends the text as it stands. Post takes a JSON value, so it could not send a body
    // that fails to parse.
    HttpReply r = Request(server_->Port(), "POST", "/ajax/init-trc", body);
    EXPECT_EQ(r.status, 400) << body;
  }
  EXPECT_FALSE(app::data::IsOperationLocked());
}

}  // namespace
}  // namespace webpage
