// The loyalty card lookup and the car check: token, health check (one repeat after HTTP_403),
// the sealed envelope built by the operation, and the host's answers.
#include <gmock/gmock.h>

#include "app/operation/host_only.hpp"
#include "host_only_fixture.hpp"

namespace {

using app::data::BaseResponseJSON;
using hostonly_test::HostOnlyTest;
using nlohmann::ordered_json;
using sim::HostReply;
using ::testing::HasSubstr;

// A distinctive text, so that a plain substring search of the log finds it only if the token
// itself was written there.
constexpr const char* kToken = "PT-7788-5566-SECRET";

// The outer status and the inner ret are set apart, because the health check judges both: an "ng"
// answer stops a lookup even when its response_code is "000".
ordered_json HealthReply(const char* status, const ordered_json& ret) {
  return {{"status_code", status}, {"ret", ret}, {"msg", ordered_json::object()}};
}

using LoyaltyTest = HostOnlyTest;

// The way through without faults: one health check, then the lookup with the same bearer. The
// simulated host opens the envelope, so the test can compare the plain fields.
TEST_F(LoyaltyTest, LookupSendsTheSealedTokenAfterAHealthCheck) {
  BaseResponseJSON result;
  ASSERT_FALSE(app::operation::GetLoyaltyCardTransaction("CV-1", kToken, result));
  EXPECT_EQ(result.StatusCode, "ok");
  EXPECT_EQ(result.Ret["card_number"], "9496001122334455");
  EXPECT_EQ(result.Ret["balance"], 1250);

  const auto health = host().Last("/v1/health_check");
  ASSERT_TRUE(health);
  // The body is two quote characters, the JSON form of an empty string, and not an empty body.
  EXPECT_EQ(health->body, "\"\"");
  EXPECT_FALSE(health->bearer.empty());
  const auto req = host().Last("/v1/api/loyalty_card");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->bearer, health->bearer);
  EXPECT_EQ(req->json["cv_ref_no"], "CV-1");
  EXPECT_EQ(req->json["terminal_id"], sim::kTestTerminalId);
  // The whole opened object is compared, so an extra or renamed field inside the envelope fails
  // here too.
  EXPECT_EQ(req->opened, ordered_json({{"cv_ref_no", "CV-1"}, {"payment_token", kToken}}));
  EXPECT_TRUE(env_.LogContains("*** isoJson : "));
  // payment_token is masked everywhere, the envelope module's own dumps included.
  for (const auto& line : env_.Log()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kToken)));
}

// An empty NFC id is still sent as a key with an empty value; it is not left out of the envelope.
TEST_F(LoyaltyTest, CarCheckSendsCarAndEmptyNfcId) {
  BaseResponseJSON result;
  ASSERT_FALSE(app::operation::CheckCarTransaction("CV-2", "1234УБА", "", result));
  EXPECT_EQ(result.Ret["car_id"], "CAR-17");
  const auto req = host().Last("/v1/api/check_car");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->opened,
            ordered_json({{"cv_ref_no", "CV-2"}, {"car_number", "1234УБА"}, {"nfc_id", ""}}));
  EXPECT_TRUE(env_.LogContains("checkJSON : {CvRefNo:CV-2 TerminalID:13100101 ServiceData:"));
}

TEST_F(LoyaltyTest, HealthCheckForbiddenTwiceReturnsTheSecondErrorAndSendsNoLookup) {
  // Two refusals are needed: after a single one the repeat would get the host's normal answer and
  // the lookup would go out.
  host().Script("/v1/health_check", {HostReply::Status(403), HostReply::Status(403)});
  BaseResponseJSON result;
  cvnlib::Err err = app::operation::GetLoyaltyCardTransaction("CV-1", kToken, result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_403");
  // The first check and one repeat; a second HTTP_403 is final.
  EXPECT_EQ(host().Count("/v1/health_check"), 2u);
  EXPECT_EQ(host().Count("/v1/api/loyalty_card"), 0u);
  EXPECT_TRUE(env_.LogContains("Health Check Err: HTTP_403"));
  EXPECT_TRUE(env_.LogContains("Re Health Check Err: HTTP_403"));
  // The same stored token is used for the repeat.
  EXPECT_EQ(host().IssuedTokens().size(), 1u);
}

TEST_F(LoyaltyTest, HealthCheckForbiddenOnceIsRepeated) {
  // Only the first check is refused. The repeat gets the host's normal answer, so the car check
  // goes out once.
  host().Push("/v1/health_check", HostReply::Status(403));
  BaseResponseJSON result;
  ASSERT_FALSE(app::operation::CheckCarTransaction("CV-2", "1234УБА", "NFC-9", result));
  EXPECT_EQ(host().Count("/v1/health_check"), 2u);
  EXPECT_EQ(host().Count("/v1/api/check_car"), 1u);
}

// The lookup goes on only when status_code is "ok" and response_code is the text "000". A numeric
// 0 or a missing code gives 009, while another text code such as "116" is passed on with its own
// message.
TEST_F(LoyaltyTest, HealthAnswersThatStopTheLookup) {
  struct Case {
    HostReply reply;
    const char* code;
    const char* message;  // a part of it
  };
  const Case cases[] = {
      {HostReply::Status(500), "HTTP_500", ""},
      {HostReply::Json(HealthReply("ng", {{"response_code", "000"}})), "009", "Health check error"},
      {HostReply::Json(HealthReply("ok", {{"response_code", "116"}, {"response_msg", "Blocked"}})),
       "116", "Blocked"},
      {HostReply::Json(HealthReply("ok", {{"response_code", 0}})), "009", "Health check error"},
      {HostReply::Json(HealthReply("ok", ordered_json::object())), "009", "Health check error"},
  };
  for (const Case& c : cases) {
    // One reply is queued for each case. A repeated check would get the normal answer and the call
    // would succeed, so the HTTP_500 case also shows that only HTTP_403 is repeated.
    host().Push("/v1/health_check", c.reply);
    BaseResponseJSON result;
    cvnlib::Err err = app::operation::GetLoyaltyCardTransaction("CV-1", kToken, result);
    ASSERT_TRUE(err) << c.code;
    EXPECT_EQ(err->Code, c.code);
    // The empty text of the HTTP_500 case matches every message, so only the code counts there.
    EXPECT_THAT(err->Message, HasSubstr(c.message));
    EXPECT_TRUE(result.StatusCode.empty());
  }
  EXPECT_EQ(host().Count("/v1/api/loyalty_card"), 0u);
}

TEST_F(LoyaltyTest, HostFailuresOfTheLookup) {
  // The queued replies are used up in order, one for each of the three calls below; moving a call
  // means moving its reply.
  host().Push("/v1/api/loyalty_card", HostReply::Ng({{"body", "card unknown"}}));
  host().Push("/v1/api/loyalty_card", HostReply::Status(404));
  host().Push("/v1/api/loyalty_card",
              HostReply::Json({{"status_code", "ok"}, {"ret", {{"iso_data_1", "00000Agarbage"}}}}));
  BaseResponseJSON result;
  cvnlib::Err err = app::operation::GetLoyaltyCardTransaction("CV-1", kToken, result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "301");
  EXPECT_EQ(err->Level, "8");
  EXPECT_EQ(err->Message, "card unknown");
  err = app::operation::GetLoyaltyCardTransaction("CV-1", kToken, result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_404");
  EXPECT_TRUE(env_.LogContains("ISO httpErr : HTTP_404"));
  // The host says "ok" here, but its sealed data cannot be opened. The bridge then makes the error
  // itself, with 003 and the name of the failing step.
  err = app::operation::GetLoyaltyCardTransaction("CV-1", kToken, result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "003");
  EXPECT_THAT(err->Message, HasSubstr("SendMsgToTerminal DecryptIsoJSONv3 Error : "));
}

TEST_F(LoyaltyTest, NoHostKeyFailsBeforeTheLookup) {
  app::data::InitTrcRespJSON reg = app::data::GlCvSettingData();
  // Only the host key is removed from the registration. Sealing fails with 003, the code also used
  // when opening fails, so the message has to tell the two apart.
  reg.NetEncKey.clear();
  app::data::SetGlCvSettingData(reg);
  BaseResponseJSON result;
  cvnlib::Err err = app::operation::GetLoyaltyCardTransaction("CV-1", kToken, result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "003");
  EXPECT_THAT(err->Message, HasSubstr("ISO encrypt Error : "));
  EXPECT_EQ(host().Count("/v1/api/loyalty_card"), 0u);
}

}  // namespace
