// The wallet sale by customer code and the wallet inquiry: the order, the polls on a fake clock,
// the rewritten final result, refusals and time-outs.
#include <gmock/gmock.h>

#include <regex>

#include "app/operation/host_only.hpp"
#include "host_only_fixture.hpp"

namespace {

using app::data::BaseStringResponseJSON;
using hostonly_test::HostOnlyTest;
using nlohmann::ordered_json;
using sim::HostReply;
using StringMap = std::map<std::string, std::string>;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Sale() hands this code over; the order must carry it unchanged as payment_token, and no log line
// may contain it.
constexpr const char* kPaymentCode = "6280001122334455667";

// Runs the sale with fixed arguments and reads back the order that reached the simulated host. The
// wallet script, the fake clock and the log capture come from the base fixture.
class CpmSaleTest : public HostOnlyTest {
 protected:
  // An empty Err only means the flow reached an answer: a refused order or a declined payment also
  // returns no error and is told apart by StatusCode "ng". Tests therefore have to check both.
  cvnlib::Err Sale(const char* amount, BaseStringResponseJSON& result, const char* saleType = "") {
    return app::operation::CpmSaleTransaction(amount, "CV-200", kPaymentCode, saleType, "PRG",
                                              result);
  }
  // Gives the body of the latest order, or a null JSON value when none was sent. Calling value()
  // on that null throws, so a missing order fails the test loudly.
  ordered_json Order() {
    auto r = host().Last(app::operation::kPathPaymentCodeV2);
    return r ? r->opened : ordered_json();
  }
};

TEST_F(CpmSaleTest, FinishedAfterSomePollsGivesTheRewrittenResult) {
  // One entry per poll. The polls go out at 1, 2 and 3 s on the fake clock, which is why three
  // requests and 3 s elapsed are expected below.
  wallet_.SetShortChecks({"pending", "pending", "finished"});
  BaseStringResponseJSON result;
  ASSERT_FALSE(Sale("10.29", result));

  const ordered_json order = Order();
  const std::string prid = order.value("payment_request_id", "");
  // The second part is created_date reduced to its digits (2026-12-23 12:26:40 becomes
  // 20261223122640), and the last part is the reference given to Sale(). The id thus depends on
  // the fixture's clock.
  EXPECT_EQ(prid, "13100101_20261223122640_SN-5501_CV-200");
  // ordered_json iterates in insertion order, so this pins the order of the members as well as
  // their names. There is no payment_type here because the sale type is empty.
  std::vector<std::string> keys;
  for (auto it = order.begin(); it != order.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"amount", "cv_ref_no", "payment_token", "payment_request_id",
                                      "serial", "operation", "desc", "ttl", "created_date", "model",
                                      "proc_code", "pos_app_name", "pos_app_version", "trace_no",
                                      "merchant_id", "merchant_name", "terminal_id", "source"}));
  EXPECT_EQ(order["amount"], "1029");
  EXPECT_EQ(order["payment_token"], kPaymentCode);
  EXPECT_EQ(order["serial"], sim::kTestTerminalSn);
  EXPECT_EQ(order["operation"], "WALLET");
  EXPECT_EQ(order["desc"], "No Device CPM Sale");
  EXPECT_EQ(order["ttl"], 180);
  EXPECT_EQ(order["created_date"], "2026-12-23 12:26:40");
  EXPECT_EQ(order["model"], "ND");
  EXPECT_EQ(order["proc_code"], "00");
  EXPECT_EQ(order["pos_app_name"], "linvarro");
  EXPECT_EQ(order["pos_app_version"], "1.0.4.60");
  // The counter stands at 41 before the sale; the order takes the next number, padded to six
  // digits, and the settings keep it as 42.
  EXPECT_EQ(order["trace_no"], "000042");
  EXPECT_EQ(order["source"], "CPM-NODEVICE");
  EXPECT_EQ(app::data::GlCvAppParamsSettingData().TraceNo, 42);

  const auto polls = host().Requests(app::operation::kPathShortCheck);
  ASSERT_EQ(polls.size(), 3u);
  // The poll identifies the payment by the order's payment_request_id, while payment_id is sent
  // empty.
  EXPECT_EQ(
      polls[0].opened,
      ordered_json({{"payment_id", ""}, {"payment_request_id", prid}, {"merchant_id", "M0001"}}));
  EXPECT_EQ(Elapsed(), seconds(3));

  EXPECT_EQ(result.StatusCode, "ok");
  // The whole map is compared, so a member left over from the host's reply would fail the test.
  // The amount is back in major units (1029 became 10.29), and no tb_ member appears, unlike in
  // the loyalty test below.
  EXPECT_EQ(result.Ret, (StringMap{{"amount", "10.29"},
                                   {"auth_code", "A1B2C3"},
                                   {"cv_ref_no", "CV-200"},
                                   {"model", "NO_DEVICE"},
                                   {"pan", "9496120011221234"},
                                   {"payment_request_id", prid},
                                   {"reader_id", "WALLET-READER-3"},
                                   {"response_code", "000"},
                                   {"rrn", "634512345678"},
                                   {"serial", "WALLET-READER-3"}}));
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().HostID, sim::kHostOnlyHostTxnId);

  // The payment code, the PIN block and the EMV data never reach a bridge log line; the poll
  // reply goes to the debug log, masked.
  EXPECT_TRUE(env_.LogContains("Short_Check map["));
  EXPECT_TRUE(env_.LogContains("*** Create serviceData json : "));
  for (const char* secret : {kPaymentCode, "0412AC89FFEEDDCC", "9FDACA2E7AF9FD3C24B568"})
    EXPECT_TRUE(NeverLogged(secret)) << secret;
}

TEST_F(CpmSaleTest, OrderAmountsInMinorUnits) {
  // A refused order ends the sale at once, so only the order is sent.
  wallet_.SetCpmOrderReply({{"resp_code", "099"}, {"resp_msg", "Refused"}});
  // Digits past the second decimal are cut, not rounded: 10.555 gives 1055. A short fraction is
  // filled up, so 0.1 gives 10, and text that is no number gives 0.
  const std::pair<const char*, const char*> cases[] = {
      {"10.29", "1029"}, {"1000", "100000"}, {"10.555", "1055"}, {"0.1", "10"}, {"x", "0"}};
  for (const auto& [amount, minor] : cases) {
    BaseStringResponseJSON result;
    // A member put in beforehand shows that a refused order changes only StatusCode and leaves the
    // caller's Ret as it was.
    result.Ret = {{"mine", "1"}};
    ASSERT_FALSE(Sale(amount, result)) << amount;
    EXPECT_EQ(Order()["amount"], minor) << amount;
    EXPECT_EQ(result.StatusCode, "ng");
    EXPECT_EQ(result.Ret, (StringMap{{"mine", "1"}}));
  }
  // The requests are not cleared between the cases, so this zero covers all five sales.
  EXPECT_EQ(host().Count(app::operation::kPathShortCheck), 0u);
}

// Code 000 is accepted whatever the message says, but 100 only together with "Created". An empty
// code counts as a refusal.
TEST_F(CpmSaleTest, OrderAcceptance) {
  struct Case {
    const char* code;
    const char* msg;
    bool polls;
  };
  const Case cases[] = {{"000", "anything", true},
                        {"100", "Created", true},
                        {"100", "Refused", false},
                        {"", "", false}};
  wallet_.SetShortChecks({"finished"});
  for (const Case& c : cases) {
    // Without this the poll count would add up over the cases, and the second accepted order would
    // show 2 instead of 1.
    host().ClearRequests();
    wallet_.SetCpmOrderReply({{"resp_code", c.code}, {"resp_msg", c.msg}});
    BaseStringResponseJSON result;
    ASSERT_FALSE(Sale("5", result, "INAPP"));
    EXPECT_EQ(Order()["payment_type"], "INAPP");
    EXPECT_EQ(host().Count(app::operation::kPathShortCheck), c.polls ? 1u : 0u) << c.code;
    EXPECT_EQ(result.StatusCode, c.polls ? "ok" : "ng");
  }
}

// A decline is a final answer, not an error: polling stops, the reply's members are still renamed
// (resp_code to response_code), and the host's transaction id is kept as for an approved sale.
TEST_F(CpmSaleTest, DeclinedPollEndsWithNg) {
  wallet_.SetShortChecks({"pending", "declined"});
  BaseStringResponseJSON result;
  ASSERT_FALSE(Sale("10.29", result));
  EXPECT_EQ(result.StatusCode, "ng");
  EXPECT_EQ(result.Ret["response_code"], "051");
  EXPECT_EQ(result.Ret["response_msg"], "Insufficient funds");
  EXPECT_EQ(result.Ret["order_status"], "declined");
  // The pending reply's _id was taken and removed.
  EXPECT_EQ(result.Ret.count("_id"), 0u);
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().HostID, sim::kHostOnlyHostTxnId);
}

// Setting tb_status to SUCCESS is the only change to the default reply, and it is enough to keep
// the whole loyalty group in the result.
TEST_F(CpmSaleTest, LoyaltyMembersStayWhenTheHostReportsALoyaltyStatus) {
  ordered_json fields = sim::HostOnlyWalletHost::DefaultFinishedFields();
  fields["tb_status"] = "SUCCESS";
  wallet_.SetFinishedFields(fields);
  wallet_.SetShortChecks({"finished"});
  BaseStringResponseJSON result;
  ASSERT_FALSE(Sale("10.29", result));
  for (const char* k :
       {"has_tb_loyalty", "tb_card_id", "tb_description", "tb_loyalty_provider_name",
        "tb_loyalty_type", "tb_no_txn_amount", "tb_status", "tb_total_lp", "tb_txn_id",
        "tb_usable_lp", "tb_yes_txn_amount"})
    EXPECT_EQ(result.Ret.count(k), 1u) << k;
}

TEST_F(CpmSaleTest, NoFinalAnswerWithin180sIs013) {
  BaseStringResponseJSON result;
  cvnlib::Err err = Sale("10.29", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "013");
  EXPECT_THAT(err->Message, HasSubstr("Trevo shortcheck QR уншуулах хугацаа хэтэрсэн"));
  EXPECT_EQ(Elapsed(), seconds(180));
  // Polls go out at every full second from 1 to 179; at 180 s the time limit wins over another
  // poll.
  EXPECT_EQ(wallet_.Polls(), 179);
  // A time-out sets neither "ok" nor "ng", so a caller that looks only at StatusCode would miss
  // it.
  EXPECT_TRUE(result.StatusCode.empty());
}

// A failed poll is not retried: the second one ends the sale. Its HTTP status appears only in the
// message, while the code becomes 009.
TEST_F(CpmSaleTest, FailedPollIs009) {
  wallet_.SetShortChecks({"pending", "error"});
  BaseStringResponseJSON result;
  cvnlib::Err err = Sale("10.29", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "009");
  EXPECT_THAT(err->Message, HasSubstr("Trevo shortcheck HTTP_500"));
  EXPECT_EQ(wallet_.Polls(), 2);
}

// The steps run as health check, order, polls, and a failure stops the later ones. Here the HTTP
// status itself is the error code, unlike for a failed poll.
TEST_F(CpmSaleTest, FailuresBeforeThePolls) {
  host().Push("/v1/health_check", HostReply::Status(500));
  BaseStringResponseJSON result;
  cvnlib::Err err = Sale("10.29", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_500");
  EXPECT_TRUE(env_.LogContains("GetHealthCheck Failed"));
  EXPECT_EQ(host().Count(app::operation::kPathPaymentCodeV2), 0u);
  // The failed health check comes before a trace number is taken, so none is used up.
  EXPECT_EQ(app::data::GlCvAppParamsSettingData().TraceNo, 41);

  host().Push(app::operation::kPathPaymentCodeV2, HostReply::Status(502));
  err = Sale("10.29", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_502");
  EXPECT_TRUE(env_.LogContains("Order cache create error: HTTP_502"));
  EXPECT_EQ(host().Count(app::operation::kPathShortCheck), 0u);
}

TEST_F(CpmSaleTest, SlowPollsAreFollowedAtOnce) {
  // Each poll moves the clock on by 2.5 s: the missed ticks are dropped and the next poll goes
  // out at once, so polls come 2.5 s apart instead of piling up.
  std::vector<std::chrono::steady_clock::duration> at;
  host().Route(app::operation::kPathShortCheck, [&](const sim::HostRequest&, sim::HostSim&) {
    // Noted before the clock moves, so each entry is the start of a poll and not its end.
    at.push_back(Elapsed());
    env_.clock().Advance(std::chrono::milliseconds(2500));
    return HostReply::Sealed({{"resp_code", "000"}, {"order_status", "pending"}});
  });
  BaseStringResponseJSON result;
  cvnlib::Err err = Sale("1", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "013");
  ASSERT_GE(at.size(), 3u);
  EXPECT_EQ(at[0], seconds(1));
  EXPECT_EQ(at[1], std::chrono::milliseconds(3500));
  EXPECT_EQ(at[2], std::chrono::milliseconds(6000));
  EXPECT_EQ(at.size(), 72u);  // 1 s + 71 x 2.5 s reaches 178.5 s; the next falls after 180 s
}

using InquiryTest = HostOnlyTest;

// The inquiry renames and converts the reply as the sale does, but the reference and the request
// id come from its caller.
TEST_F(InquiryTest, FinishedInquiryRewritesTheReply) {
  wallet_.SetShortChecks({"pending", "finished"});
  BaseStringResponseJSON result;
  ASSERT_FALSE(app::operation::TxnTrevoInquiryNoDevice("QR", "CV-300", "13100101_CV-300", result));
  EXPECT_EQ(result.StatusCode, "ok");
  EXPECT_EQ(result.Ret["response_code"], "000");
  EXPECT_EQ(result.Ret["cv_ref_no"], "CV-300");
  EXPECT_EQ(result.Ret["payment_request_id"], "13100101_CV-300");
  EXPECT_EQ(result.Ret["amount"], "10.29");
  EXPECT_EQ(result.Ret["model"], "NO_DEVICE");
  EXPECT_EQ(result.Ret.count("resp_code"), 0u);
  EXPECT_EQ(result.Ret.count("_id"), 0u);
  EXPECT_EQ(host().Last(app::operation::kPathShortCheck)->opened["payment_request_id"],
            "13100101_CV-300");
  // No payment code was handed to it, and no order is made.
  EXPECT_EQ(host().Count(app::operation::kPathPaymentCodeV2), 0u);
  // The inquiry uses no trace number, whereas a sale would have moved this to 42.
  EXPECT_EQ(app::data::GlCvAppParamsSettingData().TraceNo, 41);
}

// An absent amount must stay absent: converting an empty string would give "0.00" and report a sum
// the host never sent.
TEST_F(InquiryTest, AmountIsConvertedOnlyWhenPresent) {
  ordered_json fields = sim::HostOnlyWalletHost::DefaultFinishedFields();
  fields.erase("amount");
  wallet_.SetFinishedFields(fields);
  wallet_.SetShortChecks({"finished"});
  BaseStringResponseJSON result;
  ASSERT_FALSE(app::operation::TxnTrevoInquiryNoDevice("", "CV-300", "P", result));
  EXPECT_EQ(result.Ret.count("amount"), 0u);
}

// Unlike the sale, a declined inquiry renames nothing: resp_code and resp_msg stay, and neither
// model nor cv_ref_no is added.
TEST_F(InquiryTest, DeclinedInquiryKeepsTheRawReply) {
  wallet_.SetShortChecks({"declined"});
  BaseStringResponseJSON result;
  ASSERT_FALSE(app::operation::TxnTrevoInquiryNoDevice("", "CV-300", "P", result));
  EXPECT_EQ(result.StatusCode, "ng");
  EXPECT_EQ(result.Ret, (StringMap{{"resp_code", "051"},
                                   {"resp_msg", "Insufficient funds"},
                                   {"order_status", "declined"}}));
}

// The same one-second rhythm with a 45 s limit gives 44 polls. The time-out is 009 here but 013 in
// the sale, where 009 stands for a failed poll.
TEST_F(InquiryTest, NoFinalAnswerWithin45sIs009) {
  BaseStringResponseJSON result;
  cvnlib::Err err = app::operation::TxnTrevoInquiryNoDevice("", "CV-300", "P", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "009");
  EXPECT_THAT(err->Message, HasSubstr("Trevo shortcheck QR уншуулах хугацаа хэтэрсэн"));
  EXPECT_EQ(Elapsed(), seconds(45));
  EXPECT_EQ(wallet_.Polls(), 44);
}

// Short values are filled with zeros (5 gives 0.05), the sign is kept, and empty or non-numeric
// text gives 0.00. A fraction of a minor unit is rounded, so 1055.5 gives 10.56, while the order's
// conversion cuts.
TEST(MinorUnits, ToAmountWithTwoDecimals) {
  const std::pair<const char*, const char*> cases[] = {
      {"1029", "10.29"}, {"100000", "1000.00"}, {"5", "0.05"},     {"0", "0.00"},
      {"", "0.00"},      {"x", "0.00"},         {"-150", "-1.50"}, {"1055.5", "10.56"}};
  for (const auto& [minor, amount] : cases)
    EXPECT_EQ(app::operation::MinorUnitsToAmount(minor), amount) << minor;
}

}  // namespace
