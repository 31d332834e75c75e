// The settings, status and maintenance handlers over HTTP: the route table, the setting
// writers, the two status replies and the maintenance PIN with the two resets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/api/startup.hpp"
#include "app/api/web/maintenance_pin.hpp"
#include "app/api/web/settings_handlers.hpp"
#include "app/crypto/keys.hpp"
#include "app/crypto/maintenance_pin.hpp"
#include "fixture.hpp"
#include "platform/process_runner.hpp"

namespace webpage {
namespace {

namespace web = app::api::web;

// Adds two things to the web page fixture: a process runner that records commands instead of
// starting them, and a maintenance PIN guard that starts clean. Both are process-wide, so they are
// put back in TearDown to keep one test from affecting the next.
class SettingsTest : public WebPageTest {
 protected:
  void SetUp() override {
    WebPageTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this check the
    // set-up would go on with a server that may not be running.
    if (HasFatalFailure()) return;
    // The guard counts wrong answers across requests, so those given in an earlier test would
    // otherwise bring this one closer to being refused.
    web::ResetPinGuardForTest();
    runner_ = std::make_shared<platform::RecordingProcessRunner>();
    // SetProcessRunner hands back the runner it replaces; TearDown needs that one to restore it.
    previous_runner_ = platform::SetProcessRunner(runner_);
  }
  void TearDown() override {
    platform::SetProcessRunner(previous_runner_);
    web::ResetPinGuardForTest();
    WebPageTest::TearDown();
  }

  void RegisterAndSave() {
    env_.Register();
    // "en" differs from the default "mn", so tests that reload or reset can see whether the
    // language was really kept.
    app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.AppLang = "en"; });
    ASSERT_FALSE(app::data::SaveConfigs());
  }

  // The answer to the challenge the page shows (the status reply's rand_pin when registered).
  std::string RightPin() {
    // Read directly first, then compared with what the status reply shows. On an unregistered
    // bridge that reply is not "ok" and has no rand_pin, so the comparison is skipped and the
    // direct value is used.
    int challenge = app::api::GlRandPin();
    HttpReply s = Get("/ajax/get-status-info-local");
    if (s.json.value("status_code", "") == "ok") {
      // The fallback -1 lies outside the challenge's range of 1 to 49, so an absent rand_pin
      // cannot match by accident.
      EXPECT_EQ(s.json["ret"].value("rand_pin", -1), challenge) << s.body;
    }
    EXPECT_GE(challenge, 1);
    EXPECT_LE(challenge, 49);
    // The answer depends on the current challenge, and an accepted PIN draws a new one. Callers
    // therefore ask for it again before each use instead of keeping an old value.
    return app::crypto::MaintenancePinAnswer(app::crypto::MaintenancePinSecret(), challenge);
  }
  std::string WrongPin() {
    const std::string right = RightPin();
    // "0000" could happen to be the right answer to the current challenge, and then "0001" is
    // used. The result is wrong for sure, not just very likely.
    return right == "0000" ? "0001" : "0000";
  }

  std::shared_ptr<platform::RecordingProcessRunner> runner_;
  std::shared_ptr<platform::ProcessRunner> previous_runner_;
};

// Result is an object with a status_code and a msg object, Object is a bare object without
// status_code, and Text is a JSON string. The route test picks its checks by this.
enum class Shape { Result, Object, Text };

struct Row {
  const char* method;
  const char* path;
  const char* body;
  bool registration;  // answers E001 on an unregistered bridge
  Shape shape;
};

// The PIN routes send "x", which cannot equal an answer made of digits. That matters in the second
// pass, on a registered bridge: a reset that went through would wipe the registration the
// following rows need.
const Row kRows[] = {
    {"POST", "/ajax/get-ports", "", false, Shape::Object},
    {"GET", "/ajax/get-profiles", "", false, Shape::Object},
    {"GET", "/ajax/get-edit-ports", "", false, Shape::Object},
    {"GET", "/ajax/get-status-info-local", "", true, Shape::Result},
    {"GET", "/ajax/get-status-info", "", true, Shape::Result},
    {"GET", "/get-status-info", "", true, Shape::Result},
    {"POST", "/ajax/port", R"({"port_num": "/dev/ttyS9"})", true, Shape::Result},
    {"POST", "/ajax/kiosk-port", R"({"reader_type": "IM500"})", true, Shape::Result},
    {"POST", "/ajax/kiosk-test-port", R"({"dispenser_type": "Creator 571"})", false, Shape::Result},
    {"POST", "/ajax/serial_options", R"({"baud_rate": "9600"})", true, Shape::Result},
    {"POST", "/ajax/package_size", R"({"package_size": "4096"})", false, Shape::Result},
    {"POST", "/ajax/network-mode", R"({"network_mode": "3G"})", false, Shape::Result},
    {"GET", "/ajax/get-network", "", false, Shape::Result},
    {"POST", "/ajax/change-lang", R"({"app_lang": "en"})", false, Shape::Result},
    {"GET", "/ajax/get-lang", "", false, Shape::Result},
    {"POST", "/ajax/sale-to-image", R"({"cv_ref_no": "CV1"})", true, Shape::Result},
    {"POST", "/ajax/feedback", R"({"phone_num": "99112233", "notes": "ok"})", true, Shape::Result},
    {"GET", "/ajax/log-upload", "", false, Shape::Result},
    {"POST", "/ajax/secure-pin", R"({"pin": "x"})", false, Shape::Result},
    {"POST", "/ajax/reset", R"({"pin": "x"})", true, Shape::Result},
    {"POST", "/ajax/server-reset", R"({"pin": "x"})", true, Shape::Result},
    {"POST", "/ajax/lastTransactionOpen", "", false, Shape::Text},
};

bool RegistrationRefusal(const ordered_json& j) {
  // value() throws on JSON that is not an object, and the Text row does answer with a string, so
  // the shape is tested before msg is read.
  if (!j.is_object() || !j.contains("msg")) return false;
  const std::string body = j["msg"].value("body", "");
  // The code alone is not enough. The general refusal and the resets use different texts with
  // E001, and either one counts as a refusal for want of a registration.
  return j["msg"].value("code", "") == "E001" &&
         (body == app::api::web::kTextNotRegistered || body == web::kTextResetNotNeeded);
}

TEST_F(SettingsTest, EveryRouteHasItsLockRegistrationTestAndReplyShape) {
  // Unregistered, with a sale holding the operation lock: only /ajax/reset waits on the lock,
  // and exactly the rows that need registration refuse.
  ASSERT_FALSE(app::data::LockOperation("doSaleTransaction"));
  // First pass, unregistered and with the lock held. A row that waited on the lock without being
  // meant to would answer about the lock instead of giving its expected result.
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.path);
    HttpReply r = Request(server_->Port(), row.method, row.path, row.body);
    ASSERT_EQ(r.status, 200) << r.body;
    switch (row.shape) {
      case Shape::Text:
        EXPECT_TRUE(r.json.is_string()) << r.body;
        // Inside the switch, continue goes on to the next row. Text and Object replies have no
        // msg, so the checks after the switch do not apply to them; the Result case leaves with
        // break and does reach them.
        continue;
      case Shape::Object:
        EXPECT_TRUE(r.json.is_object()) << r.body;
        EXPECT_FALSE(r.json.contains("status_code"));
        continue;
      case Shape::Result:
        EXPECT_TRUE(r.json.contains("status_code")) << r.body;
        EXPECT_TRUE(r.json["msg"].is_object()) << r.body;
        break;
    }
    // The bridge is unregistered too, so S005 instead of E001 shows that /ajax/reset looks at the
    // lock before it looks at the registration.
    if (std::string(row.path) == "/ajax/reset") {
      EXPECT_EQ(r.json["msg"].value("code", ""), "S005") << r.body;
      continue;
    }
    // An equality and not a plain expectation: it fails when a row that needs a registration does
    // not refuse, and also when one that needs none does.
    EXPECT_EQ(RegistrationRefusal(r.json), row.registration) << r.body;
  }
  app::data::UnlockOperation();
  // Registered, nothing refuses for want of a registration.
  env_.Register();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.path);
    HttpReply r = Request(server_->Port(), row.method, row.path, row.body);
    // Other errors are allowed here, such as the refusal of the PIN "x". Just the registration
    // refusal must be gone.
    EXPECT_FALSE(RegistrationRefusal(r.json)) << r.body;
  }
}

TEST_F(SettingsTest, StatusRepliesHaveExactlyTheirKeys) {
  RegisterAndSave();
  // The three sets build on each other: 8 keys for a normal bridge, 9 more for a kiosk make 17,
  // and 14 more for the local page make 31. Comparing whole sets catches an extra key as well as
  // an absent one.
  const std::set<std::string> normal = {"init_mode",        "init_date",     "terminal_id",
                                        "terminal_name",    "reader_id",     "port_num",
                                        "terminal_version", "linvar_version"};
  auto keys = [](const ordered_json& ret) {
    std::set<std::string> out;
    for (auto it = ret.begin(); it != ret.end(); ++it) out.insert(it.key());
    return out;
  };
  HttpReply n = Get("/ajax/get-status-info");
  EXPECT_EQ(n.json.value("status_code", ""), "ok");
  EXPECT_EQ(keys(n.json["ret"]), normal);

  // Changed in memory without a save, which is enough because the status handlers answer from the
  // configuration in memory.
  app::data::ChangeConfigNoSave(
      [](app::data::SysConfigData& c) { c.MspSettings.InitMode = "KIOSK"; });
  std::set<std::string> kiosk = normal;
  for (const char* k : {"reader_type", "reader_port", "ped_type", "ped_port", "dispenser_type",
                        "dispenser_port", "ups_type", "ups_port", "other_terminals"})
    kiosk.insert(k);
  HttpReply k = Get("/get-status-info");
  EXPECT_EQ(keys(k.json["ret"]), kiosk);
  // With no other terminals the member has to be an empty array; a null or an absent member would
  // change the reply's shape for the page.
  EXPECT_TRUE(k.json["ret"]["other_terminals"].is_array());
  EXPECT_TRUE(k.json["ret"]["other_terminals"].empty());

  std::set<std::string> local = kiosk;
  for (const char* key :
       {"init_user_name", "app_lang", "GlAppDirSystem", "GlAppDirGlobal", "GlAppDirCache",
        "GlAppLogDir", "GlConfigFileName", "GlLogWriter.GlLogWriter", "log.Writer",
        "log.WriterGlobal", "is_rovidezoz", "GetCurrentDir", "provider_type", "rand_pin"})
    local.insert(key);
  HttpReply l = Get("/ajax/get-status-info-local");
  EXPECT_EQ(keys(l.json["ret"]), local);
  EXPECT_TRUE(l.json["ret"]["rand_pin"].is_number());

  app::data::ResetConfigStateForTest();
  HttpReply fresh = Get("/ajax/get-status-info-local");
  // After the state is reset the bridge is unregistered, and the language is all that the reply's
  // ret still tells.
  EXPECT_EQ(keys(fresh.json["ret"]), std::set<std::string>{"app_lang"});
}

TEST_F(SettingsTest, SettingWritersStoreWhatTheySay) {
  RegisterAndSave();
  // Gives two of the kiosk members a value beforehand. The request below names just reader_type,
  // so their being empty afterwards shows that the handler overwrites the members left out instead
  // of keeping them.
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) {
    c.AppSettings.PEDType = "IM300";
    c.AppSettings.UPSPortNumber = "/dev/ttyS3";
  });
  EXPECT_EQ(Post("/ajax/kiosk-port", {{"reader_type", "IM500"}}).json.value("status_code", ""),
            "ok");
  app::data::SysConfigData cfg = Reloaded();
  EXPECT_EQ(cfg.AppSettings.ReaderType, "IM500");
  for (const std::string& v :
       {cfg.AppSettings.ReaderPortNumber, cfg.AppSettings.PEDType, cfg.AppSettings.PEDPortNumber,
        cfg.AppSettings.DispenserType, cfg.AppSettings.DispenserPortNumber, cfg.AppSettings.UPSType,
        cfg.AppSettings.UPSPortNumber})
    EXPECT_EQ(v, "");

  EXPECT_EQ(Post("/ajax/package_size", {{"package_size", "4096"}}).json.value("status_code", ""),
            "ok");
  EXPECT_EQ(Reloaded().PackageSize, 4096);  // saved, so it survives a restart
  // "12k" starts with a valid number, so a conversion that stops at the first bad character would
  // store 12. The whole text has to be a number.
  HttpReply bad = Post("/ajax/package_size", {{"package_size", "12k"}});
  EXPECT_EQ(bad.json.value("status_code", ""), "ng");
  // rfind with position 0 returns 0 exactly when the body begins with the text, which leaves the
  // error detail that may follow it open.
  EXPECT_EQ(bad.json["msg"].value("body", "").rfind("Package Size хөрвүүлэх үед алдаа гарлаа. ", 0),
            0u);
  EXPECT_FALSE(bad.json["msg"].contains("code"));
  EXPECT_EQ(app::data::ReadConfig().PackageSize, 4096);

  struct Net {
    const char* written;
    const char* read;
  };
  // Only an exact "3G" is read back as such. The lower-case "3g" and the empty string both come
  // back as "dynamic", so the comparison is case-sensitive and has a default.
  for (const Net n : {Net{"3G", "3G"}, Net{"3g", "dynamic"}, Net{"", "dynamic"}}) {
    Post("/ajax/network-mode", {{"network_mode", n.written}});
    EXPECT_EQ(Get("/ajax/get-network").json["ret"].value("network_mode", ""), n.read) << n.written;
  }

  Post("/ajax/serial_options",
       {{"baud_rate", "9600"}, {"read_time", "500"}, {"write_time", "600"}});
  // Reloaded and not ReadConfig, so the three options are checked as they were saved.
  cfg = Reloaded();
  EXPECT_EQ(cfg.SerialProfile.BaudRate, "9600");
  EXPECT_EQ(cfg.SerialProfile.ReadTimeout, "500");
  EXPECT_EQ(cfg.SerialProfile.WriteTimeout, "600");

  Post("/ajax/change-lang", {{"app_lang", "mn"}});
  EXPECT_EQ(Get("/ajax/get-lang").json["ret"].value("app_lang", ""), "mn");
  EXPECT_EQ(Reloaded().AppLang, "mn");
}

// A setting whose save fails answers "ng" and changes nothing: the bridge goes on with the old
// value, which is also what a restart reads.
TEST_F(SettingsTest, ASettingWhoseSaveFailsChangesNothing) {
  RegisterAndSave();
  const std::string file = app::data::GlConfigFileName();
  // The reference for every check below. It equals the file's content because RegisterAndSave has
  // just written it.
  const app::data::SysConfigData before = app::data::ReadConfig();
  // The file's folder is a regular file: no save can succeed, not even as root.
  const std::string blocker = file + ".blocker";
  { std::ofstream(blocker) << "x"; }
  app::data::SetGlConfigFileName(blocker + "/cvnConf.json");
  struct Case {
    const char* path;
    ordered_json body;
  };
  // The bodies are ordinary values that change something, so an "ng" comes from the save and not
  // from the value, and a setting that slipped into memory would differ from before.
  const Case cases[] = {
      {"/ajax/change-lang", {{"app_lang", "mn"}}},
      {"/ajax/network-mode", {{"network_mode", "3G"}}},
      {"/ajax/package_size", {{"package_size", "4096"}}},
      {"/ajax/port", {{"port_num", "/dev/ttyS9"}}},
      {"/ajax/serial_options", {{"baud_rate", "9600"}, {"read_time", "1"}, {"write_time", "2"}}},
      {"/ajax/kiosk-test-port", {{"dispenser_type", "K720"}, {"dispenser_port", "/dev/ttyK"}}},
  };
  for (const auto& c : cases) {
    HttpReply r = Post(c.path, c.body);
    EXPECT_EQ(r.json.value("status_code", ""), "ng") << c.path << " " << r.body;
    // "CONF" marks a failed save, which tells this refusal from a bad value or an absent
    // registration.
    EXPECT_EQ(r.json["msg"].value("code", ""), "CONF") << c.path << " " << r.body;
    EXPECT_EQ(app::data::ReadConfig(), before) << c.path;
  }
  // The same result seen through the handlers that read the settings: the old language, and the
  // default mode instead of the "3G" that was asked for.
  EXPECT_EQ(Get("/ajax/get-lang").json["ret"].value("app_lang", ""), "en");
  EXPECT_EQ(Get("/ajax/get-network").json["ret"].value("network_mode", ""), "dynamic");
  // The real file name has to come back before Reloaded(), which would otherwise look below the
  // blocker and not find the configuration that was saved at the start.
  app::data::SetGlConfigFileName(file);
  EXPECT_EQ(Reloaded(), before);
  std::filesystem::remove(blocker);
}

// The package size is a number the terminal update can use: 0 (the default) or a size that
// gives blocks of a byte or more, up to the largest the update sends; anything else is refused
// with the handler's text and leaves the setting as it was.
TEST_F(SettingsTest, PackageSizeOutOfRangeIsRefused) {
  RegisterAndSave();
  // A known good value goes in first, so that a refused size can be seen to leave it alone. The
  // check is fatal because the loop's comparisons with 4096 depend on it.
  ASSERT_EQ(Post("/ajax/package_size", {{"package_size", "4096"}}).json.value("status_code", ""),
            "ok");
  // The first two are the limits of a signed 64-bit number and the last is one above the upper
  // limit, so there the conversion itself overflows. 1001 and 65537 lie one outside the accepted
  // range of 1002 to 65536; -1 and 1 lie on either side of the special value 0.
  for (const std::string v : {"-9223372036854775808", "9223372036854775807", "-1", "1", "1001",
                              "65537", "9223372036854775808"}) {
    HttpReply r = Post("/ajax/package_size", {{"package_size", v}});
    EXPECT_EQ(r.json.value("status_code", ""), "ng") << v << " " << r.body;
    EXPECT_EQ(r.json["msg"].value("body", "").rfind("Package Size хөрвүүлэх үед алдаа гарлаа. ", 0),
              0u)
        << v;
    EXPECT_EQ(app::data::ReadConfig().PackageSize, 4096) << v;
  }
  // 0 and the two ends of the accepted range. Together with 1001 and 65537 above, they pin both
  // borders exactly.
  for (const auto& [v, n] :
       std::vector<std::pair<std::string, int64_t>>{{"0", 0}, {"1002", 1002}, {"65536", 65536}}) {
    EXPECT_EQ(Post("/ajax/package_size", {{"package_size", v}}).json.value("status_code", ""), "ok")
        << v;
    EXPECT_EQ(Reloaded().PackageSize, n);
  }
}

TEST_F(SettingsTest, AFreshConfigurationSpeaksMongolian) {
  // Nothing has been registered or set here, so this is the built-in default that tests using "en"
  // set themselves apart from.
  EXPECT_EQ(Get("/ajax/get-lang").json["ret"].value("app_lang", ""), "mn");
}

TEST_F(SettingsTest, ARightPinWorksOnceAndWrongOnesAreRefusedAfterFive) {
  const std::string right = RightPin();
  HttpReply ok = Post("/ajax/secure-pin", {{"pin", right}});
  EXPECT_EQ(ok.json.value("status_code", ""), "ok") << ok.body;
  EXPECT_EQ(ok.json["msg"].value("code", ""), "000");
  EXPECT_EQ(ok.json["msg"].value("body", ""), web::kTextPinAccepted);
  // A new challenge was drawn: the same answer now fails (unless the new challenge has the
  // same answer, which the keyed function makes unlikely; then the check is skipped).
  if (RightPin() != right) {
    HttpReply again = Post("/ajax/secure-pin", {{"pin", right}});
    EXPECT_EQ(again.json["msg"].value("body", ""), web::kTextPinWrong) << again.body;
  }
  // The repeated answer above counted as a wrong one when it was sent. Clearing the guard gives
  // the loop below its full number of tries.
  web::ResetPinGuardForTest();
  HttpReply empty = Post("/ajax/secure-pin", {{"pin", ""}});
  EXPECT_EQ(empty.json["msg"].value("body", ""), web::kTextPinNeeded);

  const std::string wrong = WrongPin();
  // Uses up exactly the permitted number of wrong answers, each of which still gets the ordinary
  // text for a wrong PIN.
  for (int i = 0; i < web::kPinMaxWrong; ++i) {
    HttpReply w = Post("/ajax/secure-pin", {{"pin", wrong}});
    EXPECT_EQ(w.json["msg"].value("body", ""), web::kTextPinWrong);
  }
  // The sixth answer within the window is refused unchecked, even the right one.
  HttpReply refused = Post("/ajax/secure-pin", {{"pin", RightPin()}});
  EXPECT_EQ(refused.json.value("status_code", ""), "ng");
  // The refusal has the same text as a wrong PIN, so the reply alone does not reveal that the
  // answer went unchecked.
  EXPECT_EQ(refused.json["msg"].value("body", ""), web::kTextPinWrong);
  // Once the window has passed, the right answer is accepted again.
  env_.clock().Advance(web::kPinWindow);
  HttpReply later = Post("/ajax/secure-pin", {{"pin", RightPin()}});
  EXPECT_EQ(later.json.value("status_code", ""), "ok") << later.body;
}

TEST_F(SettingsTest, ResetsWipeTheRegistrationAndKeepTheLanguage) {
  RegisterAndSave();
  // A sale holds the lock: /ajax/reset is refused and wipes nothing.
  ASSERT_FALSE(app::data::LockOperation("doSaleTransaction"));
  HttpReply held = Post("/ajax/reset", {{"pin", RightPin()}});
  EXPECT_EQ(held.json["msg"].value("code", ""), "S005") << held.body;
  // The refusal names the operation that holds the lock, so the page can say what it is waiting
  // for.
  EXPECT_NE(held.json["msg"].value("body", "").find("doSaleTransaction"), std::string::npos);
  EXPECT_TRUE(app::data::ReadConfig().IsInitialised());
  // A wrong answer to /ajax/server-reset wipes nothing either.
  HttpReply wrong = Post("/ajax/server-reset", {{"server", "x"}, {"pin", WrongPin()}});
  EXPECT_EQ(wrong.json["msg"].value("body", ""), web::kTextPinWrong);
  EXPECT_TRUE(app::data::ReadConfig().IsInitialised());
  // /ajax/server-reset is not held back by the lock.
  HttpReply server = Post("/ajax/server-reset", {{"server", "x"}, {"pin", RightPin()}});
  // The lock taken at the start of the test is still held here, which is what makes this "ok" show
  // that server-reset passes it by.
  EXPECT_EQ(server.json.value("status_code", ""), "ok") << server.body;
  EXPECT_EQ(server.json["msg"].value("code", ""), "000");
  EXPECT_FALSE(server.json["msg"].contains("body"));
  app::data::UnlockOperation();
  app::data::SysConfigData cfg = Reloaded();
  EXPECT_FALSE(cfg.IsInitialised());
  // A wipe down to the defaults would give "mn", so "en" shows that the language was carried over
  // on purpose.
  EXPECT_EQ(cfg.AppLang, "en");
  EXPECT_EQ(app::data::GlCvSettingData(), app::data::InitTrcRespJSON{});

  // On an unregistered bridge /ajax/reset needs no PIN.
  HttpReply none = Post("/ajax/reset", {{"pin", RightPin()}});
  EXPECT_EQ(none.json["msg"].value("body", ""), web::kTextResetNotNeeded);

  // The server reset has wiped the registration, so a new one is needed before /ajax/reset has
  // something to wipe.
  RegisterAndSave();
  HttpReply reset = Post("/ajax/reset", {{"pin", RightPin()}});
  EXPECT_EQ(reset.json.value("status_code", ""), "ok") << reset.body;
  EXPECT_EQ(reset.json["msg"].value("body", ""), web::kTextResetDone);
  EXPECT_FALSE(Reloaded().IsInitialised());
  // A reset that succeeds waits on the operation lock like other operations, so it must not leave
  // it held behind it.
  EXPECT_FALSE(app::data::IsOperationLocked());
}

TEST_F(SettingsTest, FolderOpenerAndLogUpload) {
  HttpReply opened = Post("/ajax/lastTransactionOpen", ordered_json::object());
  // The whole body is compared, not the parsed value: a JSON string with its quotes and the
  // closing newline.
  EXPECT_EQ(opened.body, "\"resp\"\n");
  ASSERT_EQ(runner_->Commands().size(), 1u);
  // The command was recorded and not run, so no file manager opens on the machine that runs the
  // tests. The two checks cover its start and the folder's name, and leave the rest of the path
  // open.
  EXPECT_EQ(runner_->Commands()[0].rfind("xdg-open ", 0), 0u);
  EXPECT_NE(runner_->Commands()[0].find("Corvane_txns"), std::string::npos);
  platform::ProcessResult failed;
  // Stands for a program that could not be started at all, as on a system without xdg-open. The
  // handler then answers "error", still as a bare JSON string.
  failed.started = false;
  runner_->Answer("xdg-open", failed);
  EXPECT_EQ(Post("/ajax/lastTransactionOpen", ordered_json::object()).body, "\"error\"\n");
  // No log writer was set up in this process: the upload answers "ng".
  EXPECT_EQ(Get("/ajax/log-upload").json.value("status_code", ""), "ng");
}

TEST_F(SettingsTest, FeedbackGoesToTheHost) {
  RegisterAndSave();
  HttpReply r = Post("/ajax/feedback", {{"phone_num", "99112233"}, {"notes", "works"}});
  EXPECT_EQ(r.json.value("status_code", ""), "ok") << r.body;
  const auto sent = host().Last("/v1/api/feedback");
  // The "ok" above shows just what the page was told; this shows that the feedback really arrived
  // at the host.
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->json.value("phone_num", ""), "99112233");
}

}  // namespace
}  // namespace webpage

namespace webpage {
namespace {

// Known answers computed apart from the bridge (openssl dgst -sha256 -hmac over the decimal
// challenge), so the technicians' tool and the bridge agree with the published formula.
TEST(MaintenancePin, AnswersAreTheKeyedFunctionOfTheChallenge) {
  const std::string secret = "linvarro-test-maintenance-pin-3F61C2A9";
  EXPECT_EQ(app::crypto::TestSecretValue(app::crypto::kSecretMaintenancePin), secret);
  struct Case {
    int challenge;
    const char* answer;
  };
  // The answers are compared as strings of four digits. For the challenge 7 the leading zero of
  // "0492" is part of the answer, so turning it into a number and back would break it.
  for (const Case c : {Case{1, "2436"}, Case{7, "0492"}, Case{49, "3482"}}) {
    EXPECT_EQ(app::crypto::MaintenancePinAnswer(secret, c.challenge), c.answer) << c.challenge;
  }
  // The same challenge under another secret must give another answer, which shows that the key
  // really goes into the result.
  EXPECT_NE(app::crypto::MaintenancePinAnswer("another secret", 7), "0492");
  // Equal strings, a difference in the last character, and a shorter string that is a prefix of
  // the other. The last pair must compare unequal although all the characters they share agree.
  EXPECT_TRUE(app::crypto::EqualConstantTime("0492", "0492"));
  EXPECT_FALSE(app::crypto::EqualConstantTime("0492", "0493"));
  EXPECT_FALSE(app::crypto::EqualConstantTime("0492", "049"));
}

}  // namespace
}  // namespace webpage
