// The host's settings before a request: CheckConfigAndHealth against the simulated host, the
// one-time limit and the host-setting elements of the builders, the provider values of the
// echo and key download.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/backend/access_token.hpp"
#include "app/ecr/builders_maintenance.hpp"
#include "app/ecr/builders_payment.hpp"
#include "app/ecr/health_check.hpp"
#include "app/util/health.hpp"
#include "app/util/host_http.hpp"
#include "fixture.hpp"
#include "sim/host_sim_fixture.hpp"

namespace app::ecr {
namespace {

using cvnlib::DataElementList;
using nlohmann::ordered_json;
using testing::FromHex;
using testing::FromText;

constexpr const char* kHealth = "/v1/health_check";
constexpr const char* kToken = "/v1/access_token";

// Runs the builders against the simulated host with the relay switched on. Tests either set the
// info part of the health reply or script whole replies for a path, then count the requests that
// arrived.
class HostSettings : public testing::BuilderTest {
 protected:
  void SetUp() override {
    // Stops the set-up if the simulated host is not available; GoogleTest then skips the test
    // body.
    ASSERT_TRUE(env_.ok()) << env_.error();
    // Resets the configuration, so the values set below have to come after it.
    BuilderTest::SetUp();
    env_.Register();
    data::ChangeConfigNoSave([](data::SysConfigData& c) {
      c.AppSettings.MerchantName = "OLD NAME";
      c.IsRovidezoz = "0";
    });
    // The starting values differ from those a test lets the host send, so a refreshed value can be
    // told from one that was kept.
    SetGlFlagsFooternote("old note");
    util::SetGlFlagsIsAlipay("0");
    Relay(true);
  }
  void TearDown() override {
    // These two flags are global and the base class does not reset them; left alone, they would
    // reach the next test.
    SetGlFlagsFooternote("");
    util::SetGlFlagsIsAlipay("");
    BuilderTest::TearDown();
  }

  // Whether the bridge relays host traffic: "1" needs a synchronised token flag once the
  // operation started without a stored token.
  void Relay(bool on) {
    SetConnectionFlag(on ? "1" : "0");
    // Comes after SetConnectionFlag because that call starts the operation anew, and the flag is
    // needed on top of that start.
    data::GlDeviceInfo().SetLinvarHasSync(on);
    // The connection flag results from the network mode and the sync flag together, so this
    // confirms the precondition before a test relies on it.
    ASSERT_EQ(data::GlDeviceInfo().GetConnectionFlag(), on ? "1" : "0");
  }

  // A null info leaves the key out of the reply, while an empty object sends it without settings.
  // The tests use both forms.
  static sim::HostReply HealthOk(const ordered_json& info) {
    ordered_json ret = {{"response_code", "000"}, {"response_msg", "Success"}};
    if (!info.is_null()) ret["info"] = info;
    return sim::HostReply::Json(
        {{"status_code", "ok"}, {"ret", ret}, {"msg", ordered_json::object()}});
  }

  std::string StoredToken() { return data::ReadConfig().TokenSettings.TokenData; }

  sim::HostTestEnv env_;
  // Refers into env_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  sim::HostSim& host_ = env_.host();
};

TEST_F(HostSettings, OkReplyRefreshesFlagsAndReturnsTheSettings) {
  const ordered_json info = {{"flags_footernote", "Thank you"},
                             {"flags_is_alipay", "1"},
                             {"flags_is_rovidezoz", "1"},
                             {"merchant_name_latin", "SHOP LLC"},
                             {"one_time_max_limit", "1000"}};
  host_.SetHealthInfo(info);
  // Starting from "off" makes the later check for "info" prove that the call changed the log
  // level.
  cvnlib::SetGlLogLevel("off");
  data::BaseStringResponseJSON result;
  // An old entry that must be gone afterwards: the call replaces the map and does not merge into
  // it.
  result.Ret = {{"old", "x"}};
  std::optional<HealthSettings> settings;
  ASSERT_FALSE(CheckConfigAndHealth(result, settings));

  EXPECT_EQ(result.StatusCode, "ok");
  EXPECT_EQ(result.Ret, (std::map<std::string, std::string>{{"response_code", "000"}}));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->at("one_time_max_limit"), "1000");
  // The returned settings hold the five values of the reply, including those that were also copied
  // to the global flags and the configuration.
  EXPECT_EQ(settings->size(), 5u);
  EXPECT_EQ(GlFlagsFooternote(), "Thank you");
  EXPECT_EQ(util::GlFlagsIsAlipay(), "1");
  EXPECT_EQ(cvnlib::GlLogLevel(), "info");
  const auto config = data::ReadConfig();
  EXPECT_EQ(config.IsRovidezoz, "1");
  EXPECT_EQ(config.AppSettings.MerchantName, "SHOP LLC");
  // The new values are also written to disk, unlike the set-up, which changes the configuration
  // without saving it.
  EXPECT_TRUE(std::filesystem::exists(env_.dir() + "/cvnConf.json"));

  // One POST with the bearer token and the JSON text "" as body.
  ASSERT_EQ(host_.Count(kHealth), 1u);
  // The request may be dereferenced here because the count above was asserted to be one.
  const auto req = *host_.Last(kHealth);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "\"\"");
  ASSERT_EQ(host_.IssuedTokens().size(), 1u);
  EXPECT_EQ(req.bearer, host_.IssuedTokens()[0]);
}

TEST_F(HostSettings, OkWithoutInfoKeepsTheConfiguredValues) {
  host_.Script(kHealth, {HealthOk(nullptr)});
  data::BaseStringResponseJSON result;
  // A leftover from an earlier call must not survive: without info in the reply, the settings end
  // up empty and not stale.
  std::optional<HealthSettings> settings = HealthSettings{{"stale", "1"}};
  ASSERT_FALSE(CheckConfigAndHealth(result, settings));
  EXPECT_EQ(result.StatusCode, "ok");
  // The reply also carries response_msg, but just the response code is passed on.
  EXPECT_EQ(result.Ret, (std::map<std::string, std::string>{{"response_code", "000"}}));
  EXPECT_FALSE(settings);
  EXPECT_EQ(GlFlagsFooternote(), "old note");
  EXPECT_EQ(util::GlFlagsIsAlipay(), "0");
  EXPECT_EQ(data::ReadConfig().AppSettings.MerchantName, "OLD NAME");
  EXPECT_EQ(data::ReadConfig().IsRovidezoz, "0");
}

TEST_F(HostSettings, Http403IsRepeatedOnce) {
  // Two refusals in a row show the bound: the second 403 is returned as the error and no third
  // request follows.
  host_.Script(kHealth, {sim::HostReply::Status(403), sim::HostReply::Status(403)});
  data::BaseStringResponseJSON result;
  std::optional<HealthSettings> settings;
  const auto err = CheckConfigAndHealth(result, settings);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_403");
  EXPECT_EQ(host_.Count(kHealth), 2u);
  EXPECT_EQ(host_.Count(kToken), 1u);  // the second token request reuses the stored one

  // Resets the request counts, so the 2 expected below covers the second scenario alone.
  host_.ClearRequests();
  // Here the repetition succeeds, and the first 403 leaves no error behind.
  host_.Script(kHealth, {sim::HostReply::Status(403), HealthOk(ordered_json::object())});
  EXPECT_FALSE(CheckConfigAndHealth(result, settings));
  EXPECT_EQ(host_.Count(kHealth), 2u);
}

TEST_F(HostSettings, OtherFailuresAreNotRepeated) {
  host_.Script(kHealth, {sim::HostReply::Status(500)});
  data::BaseStringResponseJSON result;
  std::optional<HealthSettings> settings;
  const auto err = CheckConfigAndHealth(result, settings);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_500");
  EXPECT_EQ(host_.Count(kHealth), 1u);
}

TEST_F(HostSettings, NgReplyBuildsTheErrorFromMsg) {
  host_.Script(kHealth, {sim::HostReply::Json({{"status_code", "ng"}})});
  data::BaseStringResponseJSON result;
  result.StatusCode = "untouched";
  std::optional<HealthSettings> settings;
  const auto err = CheckConfigAndHealth(result, settings);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "301");
  EXPECT_EQ(err->Level, "8");
  EXPECT_EQ(err->Module, cvnlib::GlModuleName() + "??");
  // On an error the caller's result is left as it was.
  EXPECT_EQ(result.StatusCode, "untouched");

  host_.Script(
      kHealth,
      {sim::HostReply::Ng(
          {{"code", "055"}, {"body", "Terminal blocked"}, {"module", "hc"}, {"level", "1"}})});
  const auto err2 = CheckConfigAndHealth(result, settings);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Code, "055");
  EXPECT_EQ(err2->Message, "Terminal blocked");
  EXPECT_EQ(err2->Module, "hc");
  EXPECT_EQ(err2->Level, "1");
}

// A reply can be "ok" in status_code and still be a refusal: a response_code other than "000"
// decides. The message joins code and text, so "055" and "Blocked" give "055 Blocked".
TEST_F(HostSettings, ResponseCodeOtherThan000IsTheHostsError) {
  host_.Script(
      kHealth,
      {sim::HostReply::Json({{"status_code", "ok"},
                             {"ret", {{"response_code", "055"}, {"response_msg", "Blocked"}}}})});
  data::BaseStringResponseJSON result;
  std::optional<HealthSettings> settings;
  const auto err = CheckConfigAndHealth(result, settings);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "055");
  EXPECT_EQ(err->Message, "055 Blocked");
  EXPECT_TRUE(result.StatusCode.empty());
}

TEST_F(HostSettings, Code100DropsTheTokenAndAsksForANewOne) {
  data::BaseStringResponseJSON result;
  std::optional<HealthSettings> settings;
  ASSERT_FALSE(CheckConfigAndHealth(result, settings));  // stores a first token
  const std::string first = StoredToken();
  ASSERT_FALSE(first.empty());

  host_.Script(kHealth, {sim::HostReply::Ng({{"code", "100"}, {"body", "token"}})});
  const auto err = CheckConfigAndHealth(result, settings);
  ASSERT_TRUE(err);
  // The call still reports 100 although a new token was fetched; the fresh token is there for the
  // next request.
  EXPECT_EQ(err->Code, "100");
  ASSERT_EQ(host_.IssuedTokens().size(), 2u);  // a new password grant
  // The replacement is a full password grant, so it does not depend on the token that was just
  // dropped.
  EXPECT_EQ(host_.Requests(kToken).back().form.at("grant_type"), "password");
  EXPECT_FALSE(StoredToken().empty());
  EXPECT_NE(StoredToken(), first);

  // When the new token cannot be had, the stored one stays empty and the line says why.
  // (The call's own token is the stored one, so the token path is asked only after the drop.)
  host_.Script(kHealth, {sim::HostReply::Ng({{"code", "100"}})});
  host_.Script(kToken, {sim::HostReply::Status(503)});
  // Created right before the call, so the search below sees the lines of this failure and not
  // those of the earlier calls.
  testing::LogCapture log;
  const auto err3 = CheckConfigAndHealth(result, settings);
  ASSERT_TRUE(err3);
  // The host's code 100 is returned; the failed token request with its 503 shows up just in the
  // log.
  EXPECT_EQ(err3->Code, "100");
  EXPECT_TRUE(StoredToken().empty());
  EXPECT_NE(log.text().find("Config And Health Error reloadTokenErr"), std::string::npos);
}

TEST_F(HostSettings, NoTokenNoHealthCall) {
  // The host now refuses the token request. No token is stored after the set-up, so the call fails
  // before the health path is reached.
  host_.SetClientCredentials("other-id", "other-secret");
  data::BaseStringResponseJSON result;
  std::optional<HealthSettings> settings;
  ASSERT_TRUE(CheckConfigAndHealth(result, settings));
  EXPECT_EQ(host_.Count(kHealth), 0u);
}

// --- the builders' part ---

TEST_F(HostSettings, OneTimeLimit) {
  // The limit is inclusive: with "100.00" an amount of 100 passes and 100.01 is refused. A missing
  // or unreadable limit counts as 0, so 0.01 is refused while 0 still passes.
  struct Case {
    const char* limit;  // nullptr: the host sends none
    const char* amount;
    bool refused;
  } cases[] = {
      {"100.00", "100", false},  {"100.00", "100.01", true}, {"100", "99.99", false},
      {nullptr, "0.01", true},   {nullptr, "0", false},      {"abc", "1", true},
      {"1000000", "NaN", false},  // no number: counts as 0 (and encodes as zeros)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.limit ? c.limit : "none") + " " + c.amount);
    // Without a limit the host still sends another setting, so the case tests a missing key and
    // not a missing info.
    host_.SetHealthInfo(c.limit ? ordered_json{{"one_time_max_limit", c.limit}}
                                : ordered_json{{"provider_type", "P"}});
    data::OperationSaleReqJSON sale;
    sale.Amount = c.amount;
    sale.CvRefNo = "LIMIT-REF";
    data::BaseStringResponseJSON result;
    DataElementList m;
    const auto err = PrepareSaleAppData(sale, result, m);
    // The reference number is stored before the limit is checked, so it is there for a refused
    // sale as well.
    EXPECT_EQ(data::GlCurrentProc().Snapshot().CvRefNo, "LIMIT-REF");
    if (!c.refused) {
      EXPECT_FALSE(err) << err->Error();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "003");
    EXPECT_EQ(err->Message, std::string("Invalid Data ") + kTextOverLimit);
    // A refused sale leaves no partly built message behind.
    EXPECT_TRUE(m.Elements.empty());
  }

  // Builders without the limit are not refused by a missing one.
  host_.SetHealthInfo(ordered_json::object());
  data::BaseStringResponseJSON result;
  DataElementList m;
  EXPECT_FALSE(PrepareQuondaChargeAppData("R", "500", result, m));
  EXPECT_FALSE(PrepareVoidAppData("12", "R", result, m));
  // The customer-presented sale is limited.
  EXPECT_TRUE(PrepareTrevoCpmSaleAppData("1", "R", "TOK", "INAPP", result, m));
}

TEST_F(HostSettings, HostSettingsAreAppendedLast) {
  host_.SetHealthInfo({{"one_time_max_limit", "1000"},
                       {"provider_type", "P1"},
                       {"flags_footernote", ""},     // empty: no element
                       {"no_such_json_key", "x"}});  // no row: no element
  data::OperationSaleReqJSON sale;
  sale.Amount = "10";
  sale.CvRefNo = "R1";
  data::BaseStringResponseJSON result;
  DataElementList m;
  ASSERT_FALSE(PrepareSaleAppData(sale, result, m));
  // With the relay on, the host's status reaches the caller's result; without it the builders
  // leave the result untouched.
  EXPECT_EQ(result.StatusCode, "ok");
  // DB04, [M] (8 with DB81), DBE2, then the two settings in either order.
  ASSERT_EQ(m.Elements.size(), 1u + 8u + 1u + 2u);
  // The two settings may come in either order, so they are collected by tag. A missing one makes
  // at() throw below and fails the test.
  std::map<std::string, cvnlib::Bytes> host;
  // The first host element has index 10, after 1 for DB04, 8 for [M] and 1 for DBE2.
  for (size_t i = 10; i < m.Elements.size(); ++i) host[m.Elements[i].Tag] = m.Elements[i].Raw;
  EXPECT_EQ(m.Elements[9].Tag, "DBE2");
  EXPECT_EQ(host.at("DBB1"), FromHex("000000100000"));  // NBCD of 1000.00
  EXPECT_EQ(host.at("D809"), FromText("P1"));
}

TEST_F(HostSettings, DirectConnectionAndLoyaltySchemeAskNothing) {
  Relay(false);
  data::OperationSaleReqJSON sale;
  // No limit is configured at this point. With the relay on, the missing limit would count as 0
  // and refuse this amount.
  sale.Amount = "1000000";  // above any limit: no check without the host
  data::BaseStringResponseJSON result;
  DataElementList m;
  EXPECT_FALSE(PrepareSaleAppData(sale, result, m));
  EXPECT_FALSE(PrepareEchoAppData(result, "ECHO", m));
  EXPECT_FALSE(PrepareWorkingKeyAppData(result, m));
  EXPECT_TRUE(data::ReadConfig().MspSettings.ProviderType.empty());

  Relay(true);
  // The six builders share one signature without parameters or error, so they can be called
  // through one list.
  for (auto build : {PrepareVykPingData, PrepareVykParamsData, PrepareVykSendData,
                     PrepareVykInitData, PrepareVykGetInfoData, PrepareVykPrintParamsData}) {
    m = build();
    EXPECT_EQ(m.Find("D809"), nullptr);
  }
  // The counts are not cleared between the two halves, so they cover the direct connection and the
  // loyalty builders together.
  EXPECT_EQ(host_.Count(kHealth), 0u);
  EXPECT_EQ(host_.Count(kToken), 0u);
}

TEST_F(HostSettings, EchoAndKeyDownloadKeepTheProvider) {
  host_.SetHealthInfo({{"provider_type", "PT"}, {"provider_name", "PN"}});
  data::BaseStringResponseJSON result;
  DataElementList m;
  ASSERT_FALSE(PrepareEchoOtherAppData(result, m));
  ASSERT_FALSE(PrepareWorkingKeyOtherAppData(result, m));
  // The host sent a provider for both requests, but the two Other builders do not store it in the
  // configuration.
  EXPECT_TRUE(data::ReadConfig().MspSettings.ProviderType.empty());
  ASSERT_FALSE(PrepareEchoAppData(result, "ECHO", m));
  EXPECT_EQ(data::ReadConfig().MspSettings.ProviderType, "PT");
  // The echo stores the type alone; the name stays empty until the key download below stores it.
  EXPECT_TRUE(data::ReadConfig().MspSettings.ProviderName.empty());
  // [M] with DB81, then [H]: D809 (no row carries "provider_name").
  ASSERT_EQ(m.Elements.size(), 9u);
  // m still held the messages of earlier calls; nine elements with DB81 in front show that the
  // builder starts a new list.
  EXPECT_EQ(m.Elements[0].Tag, "DB81");
  EXPECT_EQ(m.Elements[8].Tag, "D809");
  ASSERT_FALSE(PrepareWorkingKeyAppData(result, m));
  EXPECT_EQ(data::ReadConfig().MspSettings.ProviderName, "PN");

  host_.Script(kHealth, {sim::HostReply::Status(404)});
  testing::LogCapture log;
  const auto err = PrepareWorkingKeyAppData(result, m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_404");
  // m was filled by the successful call above, so this shows that a failed health check empties
  // the list and leaves no old message to be sent.
  EXPECT_TRUE(m.Elements.empty());
  EXPECT_NE(log.text().find("Config And Health Error "), std::string::npos);
  EXPECT_NE(log.text().find(" Code HTTP_404 "), std::string::npos);
}

}  // namespace
}  // namespace app::ecr
