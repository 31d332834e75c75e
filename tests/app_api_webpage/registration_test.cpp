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

TEST_F(WebPageTest, InitTrcRegistersAFreshBridgeAndASaleFollows) {
  HttpReply r = Run(sim::reg::NormalRegistration(), "POST", "/ajax/init-trc", InitBody());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.value("status_code", ""), "ok") << r.body;
  EXPECT_EQ(Commands(),
            (std::vector<uint8_t>{kCmdPing, kCmdInit, kCmdWorkingKey, kCmdWorkingKey, kCmdReboot}));

  // The host registered the bridge with the installer's request, granted a token for the
  // credentials it gave, and was told the registration is complete by the terminal's serial.
  const auto reg = host().Last("/v1/init_trc_user");
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->bearer.empty());
  EXPECT_EQ(reg->json.value("trc", ""), kTrc);
  EXPECT_EQ(reg->json.value("email", ""), kEmail);
  EXPECT_EQ(reg->json.value("password", ""), kPassword);
  EXPECT_EQ(reg->json.value("terminal_id", ""), sim::kTestTerminalId);
  EXPECT_FALSE(reg->json.contains("ped_type"));  // empty device members are left out
  EXPECT_GE(host().Count("/v1/access_token"), 1u);
  const auto done = host().Last("/v1/init_complete");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->bearer.empty());
  EXPECT_EQ(done->json.value("reader_id", ""), sim::reg::kSerial);

  // Progress went 10, 40, 10, 40 and ended at 100.
  const auto progress = Progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), R"({"percent":10})");
  EXPECT_EQ(progress.back(), R"({"percent":100})");

  // The configuration a fresh start reads opens to the registration data.
  app::data::InitTrcRespJSON data;
  const app::data::SysConfigData cfg = Reloaded(&data);
  EXPECT_TRUE(cfg.IsInitialised());
  EXPECT_EQ(data.TerminalID, sim::kTestTerminalId);
  EXPECT_EQ(data.AuthUser, sim::kTestAuthUser);
  EXPECT_EQ(data.NetEncKey, sim::kTestHostKey);
  EXPECT_EQ(cfg.AppSettings.TerminalID, sim::kTestTerminalId);
  EXPECT_EQ(cfg.AppSettings.MerchantID, sim::kRegMerchantId);
  EXPECT_EQ(cfg.AppSettings.TerminalSN, sim::reg::kSerial);
  EXPECT_EQ(cfg.AppSettings.PortNumber, terminal().port_path());
  EXPECT_EQ(cfg.AppSettings.Model, sim::reg::kModel);
  EXPECT_EQ(cfg.AppSettings.PosFirmWare, sim::reg::kFirmware);
  EXPECT_EQ(cfg.AppSettings.TermAppName, sim::reg::kAppName);
  EXPECT_EQ(cfg.AppSettings.TermAppVersion, sim::reg::kAppVersion);
  EXPECT_EQ(cfg.MspSettings.InitMode, "NORMAL");
  EXPECT_EQ(cfg.MspSettings.UserName, kEmail);
  EXPECT_EQ(cfg.BankMbCode, sim::kRegBankMbCode);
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
  ASSERT_FALSE(app::data::SaveConfigs());
  const app::data::SysConfigData before = app::data::ReadConfig();
  HttpReply r = Post("/ajax/init-trc", InitBody());
  EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body;
  EXPECT_EQ(r.json["msg"].value("code", ""), "E008");
  EXPECT_EQ(r.json["msg"].value("body", ""), app::api::web::kTextRegisteredAlready);
  EXPECT_EQ(app::data::ReadConfig(), before);
  EXPECT_EQ(Reloaded(), before);
  EXPECT_TRUE(terminal().frames().empty());
  EXPECT_EQ(host().Count("/v1/init_trc_user"), 0u);
  EXPECT_FALSE(app::data::IsOperationLocked());
}

// Each failure leaves the configuration, in memory and in the file, as it was before.
struct FailureCase {
  const char* name;
  std::function<void(sim::HostSim&)> host;
  std::function<sim::Script()> terminal;
  const char* code;
};

class InitTrcFailure : public WebPageTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InitTrcFailure, LeavesTheConfigurationAsItWas) {
  const FailureCase& c = GetParam();
  // A bridge with a language and a port set up, not registered.
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& cfg) {
    cfg.AppLang = "en";
    cfg.LogLevel = "info";
  });
  ASSERT_FALSE(app::data::SaveConfigs());
  const app::data::SysConfigData before = app::data::ReadConfig();
  if (c.host) c.host(host());
  HttpReply r = Run(c.terminal(), "POST", "/ajax/init-trc", InitBody());
  EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body;
  EXPECT_EQ(r.json["msg"].value("code", ""), c.code) << r.body;
  EXPECT_EQ(app::data::ReadConfig(), before);
  EXPECT_EQ(app::data::GlCvSettingData(), app::data::InitTrcRespJSON{});
  EXPECT_EQ(Reloaded(), before);
  EXPECT_FALSE(app::data::IsOperationLocked());
  // Nothing is half-registered: a new attempt is not refused as a repeat.
  HttpReply again = Run(sim::reg::NormalRegistration(), "POST", "/ajax/init-trc", InitBody());
  EXPECT_EQ(again.json.value("status_code", ""), "ok") << again.body;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitTrcFailure,
    ::testing::Values(FailureCase{"HostNgWithEmptyMsg",
                                  [](sim::HostSim& h) {
                                    h.Push("/v1/init_trc_user",
                                           sim::HostReply::Json({{"status_code", "ng"},
                                                                 {"msg", ordered_json::object()}}));
                                  },
                                  [] { return sim::reg::PingWithFacts(); }, "301"},
                      FailureCase{"InitReplyCode05", nullptr,
                                  [] {
                                    return sim::reg::Then(sim::reg::PingWithFacts(),
                                                          sim::reg::InitReply(kCmdInit, "05"));
                                  },
                                  "05"},
                      FailureCase{"KeyDownloadRefused", nullptr,
                                  [] {
                                    sim::Script s =
                                        sim::reg::Then(sim::reg::PingWithFacts(),
                                                       sim::reg::InitReply(kCmdInit, "000"));
                                    s.steps.push_back(sim::Expect(kCmdWorkingKey, sim::Reply::Nak));
                                    return s;
                                  },
                                  "E006"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebPageTest, HostNgWithEmptyMsgGivesTheDefaultCodeLevelAndModule) {
  host().Push("/v1/init_trc_user",
              sim::HostReply::Json({{"status_code", "ng"}, {"msg", ordered_json::object()}}));
  HttpReply r = Run(sim::reg::PingWithFacts(), "POST", "/ajax/init-trc", InitBody());
  EXPECT_EQ(r.json["msg"].value("code", ""), "301") << r.body;
  EXPECT_EQ(r.json["msg"].value("level", ""), "8");
  EXPECT_EQ(r.json["msg"].value("module", ""), "linvarro??");
}

TEST_F(WebPageTest, InitTrcNamesEveryMissingMemberInOrder) {
  struct Case {
    ordered_json body;
    std::string lines;
  };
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
  EXPECT_TRUE(terminal().frames().empty());
  EXPECT_EQ(host().Count("/v1/init_trc_user"), 0u);
  EXPECT_FALSE(app::data::ReadConfig().IsInitialised());
}

TEST_F(WebPageTest, KioskWithAnotherPinPadRegistersNothing) {
  ordered_json body = InitBody("KIOSK");
  body["ped_type"] = "ZT598";
  HttpReply r = Post("/ajax/init-trc", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.value("status_code", "x"), "");
  EXPECT_FALSE(r.json.contains("ret"));
  EXPECT_TRUE(terminal().frames().empty());
  EXPECT_EQ(host().Count("/v1/init_trc_user"), 0u);
}

TEST_F(WebPageTest, BodiesThatAreNoRequestAnswer400) {
  std::string deep(64, '[');
  deep += std::string(64, ']');
  for (const std::string& body :
       {std::string("not json"), std::string(""), deep, std::string(R"({"port_num": 5})")}) {
    HttpReply r = Request(server_->Port(), "POST", "/ajax/init-trc", body);
    EXPECT_EQ(r.status, 400) << body;
  }
  EXPECT_FALSE(app::data::IsOperationLocked());
}

}  // namespace
}  // namespace webpage
