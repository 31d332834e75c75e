// The partner API over HTTP: request checks in their order, the registered test, and a CPM
// sale that keeps the host's transaction id to itself while a cash-register sale runs.
#include <gtest/gtest.h>

#include "app/api/partner/partner_api.hpp"
#include "app/backend/access_token.hpp"
#include "fixture.hpp"
#include "sim/host_sim_wallet_hostonly.hpp"

namespace webpage {
namespace {

namespace partner = app::api::partner;
// A distinctive text, so that finding it in a log line can only mean that the payment token was
// logged.
constexpr const char* kCustomerCode = "CUSTOMER-CODE-5Q4W3E";

class PartnerTest : public WebPageTest {
 protected:
  void SetUp() override {
    WebPageTest::SetUp();
    if (HasFatalFailure()) return;
    env_.Register();
    app::backend::TokenDataJSON t;
    t.AccessToken = "tok-partner-valid";
    t.RefreshToken = "ref-partner";
    // An hour ahead, so the token does not expire while a test runs.
    t.ExpiresIn = app::backend::LocalDateTimeIn(std::chrono::hours(1));
    std::string stored;
    // EncryptTokenData returns something false on success, hence ASSERT_FALSE; the result is left
    // in stored.
    ASSERT_FALSE(app::backend::EncryptTokenData(t, stored));
    host().AcceptToken(t.AccessToken);
    app::data::ChangeConfigNoSave([&](app::data::SysConfigData& c) {
      // The configuration holds the encrypted form while the host was told the plain token. Both
      // must come from the same record, or the host would not know the token the bridge presents.
      c.TokenSettings.TokenData = stored;
      c.AppSettings.PortNumber = terminal().port_path();
    });
    host().SetHealthInfo({{"one_time_max_limit", "1000000"}});
    wallet_ = std::make_unique<sim::HostOnlyWalletHost>(host());
  }
  // Every test in this fixture also checks here that the customer code never reached the log. The
  // scan comes before the base TearDown.
  void TearDown() override {
    for (const auto& line : env_.Log())
      EXPECT_EQ(line.find(kCustomerCode), std::string::npos) << line;
    WebPageTest::TearDown();
  }

  // The amount is passed on as text, so a test can send values that are no number, such as "abc".
  ordered_json Sale(const std::string& amount) const {
    return {{"amount", amount},
            {"cv_ref_no", "CV-P1"},
            {"payment_token", kCustomerCode},
            {"prg_name", ""}};
  }

  std::unique_ptr<sim::HostOnlyWalletHost> wallet_;
};

TEST_F(PartnerTest, LookupsNameTheMissingMembersInOrder) {
  struct Case {
    const char* path;
    ordered_json body;
    std::string lines;
  };
  // With both members missing the two texts follow each other with nothing between them, cv_ref_no
  // first; with cv_ref_no given only the second remains.
  const std::vector<Case> cases = {
      {"/v1/get-loyalty-card", ordered_json::object(),
       std::string(partner::kTextNeedCvRefNo) + partner::kTextNeedPaymentToken},
      {"/v1/get-loyalty-card", {{"cv_ref_no", "CV1"}}, partner::kTextNeedPaymentToken},
      {"/v1/get-car-id", ordered_json::object(),
       std::string(partner::kTextNeedCvRefNo) + partner::kTextNeedCarNumber},
  };
  for (const auto& c : cases) {
    HttpReply r = Post(c.path, c.body);
    EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body;
    // A missing member is answered with text alone, unlike the unregistered bridge, whose msg
    // carries a code.
    EXPECT_FALSE(r.json["msg"].contains("code")) << r.body;
    EXPECT_EQ(r.json["msg"].value("body", ""), c.lines) << c.path;
  }
  // Without nfc_id the car check runs with an empty one.
  HttpReply car = Post("/v1/get-car-id", {{"cv_ref_no", "CV1"}, {"car_number", "1234УБА"}});
  EXPECT_EQ(car.json.value("status_code", ""), "ok") << car.body;
  const auto sent = host().Last("/v1/api/check_car");
  ASSERT_TRUE(sent);
  // The default "x" makes a request without nfc_id fail: the member must be sent, and be empty.
  EXPECT_EQ(sent->opened.value("nfc_id", "x"), "");
}

TEST_F(PartnerTest, CpmSaleChecksItsRequestInOrder) {
  struct Case {
    ordered_json body;
    std::string code;
    std::string message;
  };
  // The bodies fill up one member at a time, so each row shows which check comes next. A body with
  // only payment_token is still refused for cv_ref_no, which proves that one is checked first. The
  // amount is parsed before its sign is judged, and zero is reported as '+0'.
  const std::vector<Case> cases = {
      {ordered_json::object(), "003", "'cv_ref_no' параметрын утга хоосон байна"},
      {{{"payment_token", kCustomerCode}}, "003", "'cv_ref_no' параметрын утга хоосон байна"},
      {{{"cv_ref_no", "CV1"}}, "003", "'payment_token' параметрын утга хоосон байна"},
      {{{"cv_ref_no", "CV1"}, {"payment_token", kCustomerCode}},
       "003",
       "'amount' параметрын утга хоосон байна"},
      {Sale("abc"), "004", "004 strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {Sale("NaN"), "004", "004 strconv.ParseFloat: parsing \"NaN\": invalid syntax"},
      {Sale("0"), "004", "004 '+0' параметрын утга зөрөөтэй байна"},
      {Sale("-5"), "004", "004 '-5' параметрын утга зөрөөтэй байна"},
  };
  for (const auto& c : cases) {
    HttpReply r = Post("/v1/cpm-sale", c.body);
    EXPECT_EQ(r.json.value("status", true), false) << r.body;
    const auto& ex = r.json["response"]["Exception"];
    EXPECT_EQ(ex.value("ErrorCode", ""), c.code) << r.body;
    EXPECT_NE(ex.value("ErrorMessage", "").find(c.message), std::string::npos) << r.body;
  }
  // Covers all eight bodies: none of them got as far as asking the host about the payment code.
  EXPECT_EQ(host().Count("/v1/api/payment_code_v2"), 0u);
}

TEST_F(PartnerTest, EveryCallOfAnUnregisteredBridgeAnswersE001WithoutTheHost) {
  // Undoes the registration made in SetUp. The recorded requests are then cleared, so the empty
  // list at the end speaks for these three calls alone.
  app::data::ResetConfigStateForTest();
  host().ClearRequests();
  for (const char* path : {"/v1/get-loyalty-card", "/v1/get-car-id", "/v1/cpm-sale"}) {
    // The body has no car_number, yet /v1/get-car-id must answer E001, so registration is checked
    // before the members.
    HttpReply r = Post(path, Sale("10"));
    EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body;
    EXPECT_EQ(r.json["msg"].value("code", ""), "E001") << path;
  }
  EXPECT_TRUE(host().Requests().empty());
}

TEST_F(PartnerTest, ASaleKeepsItsHostIdToItselfWhileACashRegisterSaleRuns) {
  wallet_->SetShortChecks({"pending", "finished"});
  // The cash register's sale: its host request is answered, then the terminal takes its time.
  sim::Script slow = sim::ops::WithHostRequest(0x01, "SALE", sim::ops::ReplyElements());
  // Inserted before the script's last step, which keeps the register's sale open while the CPM
  // sale runs.
  slow.steps.insert(slow.steps.end() - 1, sim::Delay(1500ms));
  terminal().Play(slow);
  ordered_json sale = {
      {"service_name", "doSaleTransaction"},
      {"service_params", {{"cv_ref_no", "CV0009"}, {"amount", "1000.00"}, {"prg_name", ""}}}};
  HttpReply register_sale;
  // Post blocks until the answer arrives, so the register's sale needs its own thread. That thread
  // writes register_sale, which may be read only after the join.
  std::thread pos([&] { register_sale = Post("/", sale); });
  // Waits for the host id to appear; the test on done() ends the loop if the terminal finishes
  // without one.
  while (app::data::GlCurrentProc().Snapshot().HostID.empty() && !terminal().done())
    std::this_thread::sleep_for(2ms);
  const std::string saleHostId = app::data::GlCurrentProc().Snapshot().HostID;
  ASSERT_FALSE(saleHostId.empty());

  // The blanks around the amount are accepted, unlike the malformed amounts of the request checks.
  HttpReply r = Post("/v1/cpm-sale", Sale(" 10.50 "));
  EXPECT_EQ(r.json.value("status_code", ""), "ok") << r.body;
  EXPECT_FALSE(r.json["ret"].contains("_id")) << r.body;
  // Checked before the join: a CPM sale that stored its own id in the shared record would show
  // here.
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().HostID, saleHostId);

  pos.join();
  EXPECT_TRUE(terminal().Wait(10s));
  EXPECT_EQ(register_sale.json.value("status", false), true) << register_sale.body;
  const auto registered = host().Last("/v1/register");
  ASSERT_TRUE(registered);
  // The register's sale must also be registered under the id seen while it was running.
  EXPECT_EQ(registered->opened.value("_id", ""), saleHostId);
}

}  // namespace
}  // namespace webpage
