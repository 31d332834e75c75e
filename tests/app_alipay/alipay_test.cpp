// The Alipay operations against the simulated host: the requests as the host opens them, the
// gates, the trace number, and the mapping of every reply.
#include "app/alipay/alipay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/backend/access_token.hpp"
#include "app/data/config.hpp"
#include "sim/host_sim_alipay.hpp"
#include "sim/host_sim_fixture.hpp"

namespace {

using app::data::BaseStringResponseJSON;
using nlohmann::ordered_json;
using StringMap = std::map<std::string, std::string>;
using ::testing::HasSubstr;

// AlipayRequests sums over these paths, so a path left out here would escape the check that a
// closed gate sends nothing. The void operation is the one that uses kPathRefund.
constexpr const char* kPaths[] = {app::alipay::kPathMpmSale, app::alipay::kPathCpmSale,
                                  app::alipay::kPathInquiry, app::alipay::kPathCancel,
                                  app::alipay::kPathRefund};
// A customer's code as the wallet shows it; it must never reach a log line.
constexpr const char* kCustomerCode = "281012345678901234";

// ordered_json iterates in insertion order, so comparing this list checks the order of the members
// as well as their names, and an extra member fails too.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Each test starts with a registered terminal, the Alipay flag at "1" and the trace counter at 41,
// so the first operation that draws a number gets 42. The flag and the counter are process-wide,
// which is why SetUp sets them every time and TearDown clears the flag.
class AlipayTest : public ::testing::Test {
 protected:
  AlipayTest() : alipay_(env_.host()) {}
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    env_.Register();
    app::util::SetGlFlagsIsAlipay("1");
    app::data::SetGlCvAppParamsSettingData({3, 41});
  }
  void TearDown() override { app::util::SetGlFlagsIsAlipay(""); }

  sim::HostSim& host() { return env_.host(); }
  // Gives a null JSON value when the host has no request for the path, so a test can compare the
  // result without checking for absence first.
  ordered_json Sent(const char* path) {
    auto r = host().Last(path);
    return r ? r->opened : ordered_json();
  }
  size_t AlipayRequests() {
    size_t n = 0;
    for (const char* p : kPaths) n += host().Count(p);
    return n;
  }

  // The order matters: members are built in order of declaration, and alipay_ is constructed from
  // the host inside env_.
  sim::HostTestEnv env_;
  sim::AlipayHost alipay_;
};

// Covers the whole path of a sale: the request as the host opened it, the mapped result, and the
// counter afterwards.
TEST_F(AlipayTest, MpmSaleSendsTheAmountTimes100AndAnswersTheCode) {
  BaseStringResponseJSON result;
  ASSERT_FALSE(app::alipay::AlipayMpmSaleTransaction("CV-100", "10.5", "PRG", result));

  const ordered_json req = Sent(app::alipay::kPathMpmSale);
  EXPECT_EQ(Keys(req), (std::vector<std::string>{
                           "payment_method_id", "amount", "currency", "trace_no",
                           "terminal_datetime", "model", "reader_id", "term_app_name", "version",
                           "merchant_id", "merchant_name", "cv_ref_no", "terminal_id"}));
  // This sale has no customer code to send, so the member is present but empty; the CPM sale puts
  // the code here.
  EXPECT_EQ(req["payment_method_id"], "");
  EXPECT_EQ(req["amount"], "1050");
  EXPECT_EQ(req["currency"], "MNT");
  // The counter moves from 41 to 42 before sending and is padded with zeros to six digits.
  EXPECT_EQ(req["trace_no"], "000042");
  EXPECT_EQ(req["terminal_datetime"], app::backend::LocalDateTimeIn(std::chrono::seconds(0)));
  EXPECT_EQ(req["model"], "Q80");
  EXPECT_EQ(req["reader_id"], sim::kTestTerminalSn);
  EXPECT_EQ(req["term_app_name"], "linvarro");
  EXPECT_EQ(req["version"], "1.0.4.60");
  EXPECT_EQ(req["merchant_id"], "M0001");
  EXPECT_EQ(req["cv_ref_no"], "CV-100");
  EXPECT_EQ(req["terminal_id"], sim::kTestTerminalId);

  // Ret is compared as a whole map, so an unexpected extra entry fails as surely as a missing one.
  EXPECT_EQ(result.StatusCode, "ok");
  EXPECT_EQ(result.Ret, (StringMap{{"qr_data", sim::kAlipayQrCode},
                                   {"cv_ref_no", "CV-100"},
                                   {"payment_id", sim::kAlipayPaymentId},
                                   {"payment_request_id", sim::kAlipayPaymentRequestId},
                                   {"order_status", "created"},
                                   {"response_msg", "Хүсэлт амжилттай."},
                                   {"response_code", "000"}}));
  // The counter is stored back, so a restart does not repeat it.
  EXPECT_EQ(app::data::GlCvAppParamsSettingData().TraceNo, 42);
  // Only the presence of stored parameters is checked here, not their content.
  EXPECT_FALSE(app::data::ReadConfig().CvSettings.AppParams.empty());
}

// The product keeps its fraction (0.015 gives 1.5) and drops trailing zeros (0.10 gives 10, not
// 10.00). 10.29 has no exact binary floating-point form, yet must give exactly 1029. Text that is
// not a plain decimal, including the exponent form 1e3 and the empty string, gives 0 rather than
// an error.
TEST_F(AlipayTest, SaleAmountsAreExactDecimals) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.5", "1050"}, {"0.015", "1.5"}, {"10.29", "1029"}, {"1000", "100000"},
      {"abc", "0"},     {"", "0"},        {"1e3", "0"},      {"0.10", "10"}};
  for (const auto& [amount, minor] : cases)
    EXPECT_EQ(app::alipay::SaleAmountMinorUnits(amount), minor) << amount;
}

TEST_F(AlipayTest, CpmSaleSendsTheCustomerCodeAndNeverLogsIt) {
  // The MPM test expects another name without this update, so the value found in the request below
  // must have come from the current process record.
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.TermAppName = "KIOSKAPP"; });
  BaseStringResponseJSON result;
  ASSERT_FALSE(app::alipay::AlipayCpmSaleTransaction("CV-101", kCustomerCode, "25", "", result));
  const ordered_json req = Sent(app::alipay::kPathCpmSale);
  EXPECT_EQ(req["payment_method_id"], kCustomerCode);
  EXPECT_EQ(req["amount"], "2500");
  EXPECT_EQ(req["term_app_name"], "KIOSKAPP");
  EXPECT_EQ(result.StatusCode, "ok");
  // count is used because operator[] on the map would insert the missing key.
  EXPECT_EQ(result.Ret.count("qr_data"), 0u);
  EXPECT_EQ(result.Ret["order_status"], "created");
  EXPECT_EQ(result.Ret["payment_id"], sim::kAlipayPaymentId);
  EXPECT_TRUE(env_.LogContains("Alipay cpmReq : ["));  // the debug line is written, masked
  // The simulated host opens the request in this same process; its own "Decrypt Raw" line of
  // the envelope module is the host's, not the bridge's.
  for (const auto& line : env_.Log())
    if (line.find("Decrypt Raw") == std::string::npos) {
      // With the log line required above, this loop cannot pass merely because nothing about the
      // request was logged.
      EXPECT_THAT(line, ::testing::Not(HasSubstr(kCustomerCode)));
    }
}

// Registration is checked before the flag: an unregistered terminal gets 013 even when the flag is
// also unfit, and only a registered one gets as far as 100. The flag is not read as a number,
// since "01" is refused although "1" is accepted.
TEST_F(AlipayTest, GatesComeFirstAndSendNothing) {
  struct Case {
    bool registered;
    const char* flag;
    const char* code;
  };
  const Case cases[] = {{false, "1", "013"}, {false, "", "013"}, {false, "01", "013"},
                        {true, "01", "100"}, {true, "", "100"},  {true, "0", "100"}};
  for (const Case& c : cases) {
    // Emptying CvSettings.Data is enough to make the operations treat the terminal as
    // unregistered.
    if (!c.registered) app::data::ChangeConfigNoSave([](auto& cfg) { cfg.CvSettings.Data = ""; });
    app::util::SetGlFlagsIsAlipay(c.flag);
    BaseStringResponseJSON result;
    // All five operations run under the same gate state; a braced list evaluates its calls from
    // left to right.
    const cvnlib::Err errs[] = {
        app::alipay::AlipayMpmSaleTransaction("CV", "1", "", result),
        app::alipay::AlipayCpmSaleTransaction("CV", kCustomerCode, "1", "", result),
        app::alipay::AlipayInquiryTransaction("P", "R", "CV", result),
        app::alipay::AlipayCancelTransaction("CV", "R", result),
        app::alipay::AlipayVoidTransaction("CV", "P", "1", result)};
    for (const auto& err : errs) {
      ASSERT_TRUE(err) << c.flag;
      EXPECT_EQ(err->Code, c.code) << c.registered << " " << c.flag;
    }
    EXPECT_THAT(errs[0]->Message,
                HasSubstr(std::string(c.code) == "013" ? "Холболт баталгаажуулах шаардлагатай."
                                                       : "Гүйлгээг хийх боломжгүй."));
    // The host's count is not reset between cases, so zero here covers every case so far. A
    // counter still at 41 shows that a refused call uses up no trace number.
    EXPECT_EQ(AlipayRequests(), 0u);
    EXPECT_EQ(app::data::GlCvAppParamsSettingData().TraceNo, 41);
    // Registers again for the next case; without this the last three cases would get 013 instead
    // of 100.
    env_.Register();
  }
}

// From 99998 the counter goes to 0 instead of 99999, and the number 0 is really sent, as "000000".
TEST_F(AlipayTest, TraceNumberAfter99998IsZero) {
  app::data::SetGlCvAppParamsSettingData({0, 99998});
  BaseStringResponseJSON result;
  ASSERT_FALSE(app::alipay::AlipayCancelTransaction("CV-7", "ALI-PRQ-1", result));
  EXPECT_EQ(Sent(app::alipay::kPathCancel)["trace_no"], "000000");
  ASSERT_FALSE(app::alipay::AlipayVoidTransaction("CV-8", "ALI-PAY-1", "10.5", result));
  // Counting goes on from the wrapped value: 0 is followed by 1.
  EXPECT_EQ(Sent(app::alipay::kPathRefund)["trace_no"], "000001");
  // The inquiry uses no trace number.
  ASSERT_FALSE(app::alipay::AlipayInquiryTransaction("P", "R", "CV-9", result));
  // Three operations ran but only two drew a number, 0 and then 1, so the counter rests at 1.
  EXPECT_EQ(app::data::GlCvAppParamsSettingData().TraceNo, 1);
  EXPECT_EQ(
      Sent(app::alipay::kPathInquiry),
      ordered_json({{"payment_id", "P"}, {"payment_request_id", "R"}, {"cv_ref_no", "CV-9"}}));
}

// The two operations differ in what they send, yet both hand the caller's own reference back in
// the result.
TEST_F(AlipayTest, CancelAndRefundRequestsAndResults) {
  BaseStringResponseJSON cancel;
  ASSERT_FALSE(app::alipay::AlipayCancelTransaction("CV-7", "ALI-PRQ-1", cancel));
  const ordered_json c = Sent(app::alipay::kPathCancel);
  // The request has no cv_ref_no, so the host does not learn "CV-7"; the value in the result below
  // has to come from the call's argument.
  EXPECT_EQ(Keys(c), (std::vector<std::string>{
                         "payment_request_id", "trace_no", "terminal_datetime", "model",
                         "reader_id", "term_app_name", "version", "merchant_id", "merchant_name"}));
  EXPECT_EQ(c["payment_request_id"], "ALI-PRQ-1");
  EXPECT_EQ(c["merchant_name"], "");
  EXPECT_EQ(cancel.StatusCode, "ok");
  EXPECT_EQ(cancel.Ret, (StringMap{{"cv_ref_no", "CV-7"},
                                   {"payment_id", sim::kAlipayPaymentId},
                                   {"payment_request_id", sim::kAlipayPaymentRequestId},
                                   {"order_status", "canceled"},
                                   {"response_msg", "Амжилттай цуцалсан."},
                                   {"response_code", "000"}}));

  BaseStringResponseJSON refund;
  ASSERT_FALSE(app::alipay::AlipayVoidTransaction("CV-8", "ALI-PAY-1", "10.5", refund));
  const ordered_json v = Sent(app::alipay::kPathRefund);
  EXPECT_EQ(Keys(v).front(), "payment_id");
  EXPECT_EQ(v["payment_id"], "ALI-PAY-1");
  EXPECT_EQ(v["amount"], "10.5");  // a refund sends the amount as given
  EXPECT_EQ(v["currency"], "MNT");
  EXPECT_EQ(v["merchant_name"], "");
  // Sent empty although the caller passed "CV-8", which appears again only in the result.
  EXPECT_EQ(v["cv_ref_no"], "");
  EXPECT_EQ(v["terminal_id"], "");
  EXPECT_EQ(refund.Ret["order_status"], "voided");
  EXPECT_EQ(refund.Ret["response_msg"], "Буцаалт амжилттай.");
  EXPECT_EQ(refund.Ret["cv_ref_no"], "CV-8");
}

// The order status picks the set of members in the result, while StatusCode is "ok" for each row.
// A status without a mapping, such as "created" or an empty one, gives an empty map and no error.
// The code is under "resp_code" here, whereas the sale and cancel results use "response_code".
TEST_F(AlipayTest, InquiryStatusTable) {
  struct Case {
    const char* status;
    StringMap ret;
  };
  const Case cases[] = {
      {"wait",
       {{"order_status", "wait"}, {"response_msg", "Хүсэлт амжилттай"}, {"resp_code", "000"}}},
      {"canceled",
       {{"order_status", "canceled"},
        {"response_msg", "Гүйлгээ цуцлагдсан"},
        {"resp_code", "000"}}},
      {"finished",
       {{"order_status", "finished"},
        {"response_msg", "Paid"},
        {"resp_code", "000"},
        {"payment_create_time", "2026-12-21T10:00:00+08:00"},
        {"payment_time", "2026-12-21T10:00:09+08:00"},
        {"payment_request_id", sim::kAlipayPaymentRequestId},
        {"payment_id", sim::kAlipayPaymentId},
        {"amount", "1050"},
        {"currency", "MNT"},
        {"psp_customer_id", "2088001"},
        {"psp_name", "ALIPAY_CN"}}},
      {"created", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    alipay_.SetInquiryReply(sim::AlipayHost::DefaultInquiry(c.status));
    BaseStringResponseJSON result;
    // A leftover entry proves that the inquiry replaces Ret instead of adding to it, which matters
    // most for the rows that expect an empty map.
    result.Ret = {{"stale", "x"}};
    ASSERT_FALSE(app::alipay::AlipayInquiryTransaction("P", "R", "CV", result)) << c.status;
    EXPECT_EQ(result.StatusCode, "ok") << c.status;
    EXPECT_EQ(result.Ret, c.ret) << c.status;
  }
  // A finished order without an amount or a customer id leaves those members out.
  ordered_json bare = sim::AlipayHost::DefaultInquiry("finished");
  // Each blanked value takes its companion along: no amount means no currency either, and no
  // customer id means no psp_name.
  bare["paymentAmount"]["value"] = "";
  bare["pspCustomerInfo"]["pspCustomerId"] = "";
  alipay_.SetInquiryReply(bare);
  BaseStringResponseJSON result;
  ASSERT_FALSE(app::alipay::AlipayInquiryTransaction("P", "R", "CV", result));
  for (const char* k : {"amount", "currency", "psp_customer_id", "psp_name"})
    EXPECT_EQ(result.Ret.count(k), 0u) << k;
  // Not even a refused result status makes the inquiry fail.
  ordered_json refused = sim::AlipayHost::DefaultInquiry("wait");
  // The same status makes the sale, cancel and void operations fail, as the next test shows.
  refused["result"]["resultStatus"] = "F";
  alipay_.SetInquiryReply(refused);
  ASSERT_FALSE(app::alipay::AlipayInquiryTransaction("P", "R", "CV", result));
  EXPECT_EQ(result.StatusCode, "ok");
}

// The inquiry is left out because a refused result status does not make it fail. Each operation
// gets a result of its own, so one call cannot cover for what another left behind.
TEST_F(AlipayTest, RefusedRepliesFailWithTheResultRecord) {
  alipay_.SetResultStatus("F");
  BaseStringResponseJSON mpm, cpm, cancel, refund;
  const std::pair<cvnlib::Err, BaseStringResponseJSON*> cases[] = {
      {app::alipay::AlipayMpmSaleTransaction("CV", "1", "", mpm), &mpm},
      {app::alipay::AlipayCpmSaleTransaction("CV", kCustomerCode, "1", "", cpm), &cpm},
      {app::alipay::AlipayCancelTransaction("CV", "R", cancel), &cancel},
      {app::alipay::AlipayVoidTransaction("CV", "P", "1", refund), &refund}};
  for (const auto& [err, result] : cases) {
    ASSERT_TRUE(err);
    // For a refusal Code holds a readable text, not a number as at the gates, so callers cannot
    // count on it being numeric.
    EXPECT_EQ(err->Code, "Хүсэлт амжилтгүй.");
    // The message repeats the text and then prints the result record, in which an empty Ret shows
    // as map[].
    EXPECT_THAT(err->Message, HasSubstr("Хүсэлт амжилтгүй. &{StatusCode:ng Ret:map[]"));
    EXPECT_EQ(result->StatusCode, "ng");
    EXPECT_TRUE(result->Ret.empty());
  }
}

// StatusCode alone does not tell success: here it is "ok" and still an error comes back with an
// empty Ret. A caller has to test the returned error first.
TEST_F(AlipayTest, MpmOrderWithoutACodeIsRefusedWithStatusOk) {
  alipay_.SetMpmCodeDetail(false);
  BaseStringResponseJSON result;
  cvnlib::Err err = app::alipay::AlipayMpmSaleTransaction("CV", "1", "", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "Хүсэлт амжилтгүй.");
  EXPECT_EQ(result.StatusCode, "ok");
  EXPECT_TRUE(result.Ret.empty());
}

// Each pushed reply answers one request on its path. An HTTP failure becomes "HTTP_" plus the
// status, while a code given by the host is passed on unchanged.
TEST_F(AlipayTest, HostFailuresComeBackAfterTheTraceNumberWasUsed) {
  host().Push(app::alipay::kPathCpmSale, sim::HostReply::Status(502));
  host().Push(app::alipay::kPathRefund,
              sim::HostReply::Ng({{"code", "116"}, {"body", "no funds"}}));
  BaseStringResponseJSON result;
  cvnlib::Err err = app::alipay::AlipayCpmSaleTransaction("CV", kCustomerCode, "1", "", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_502");
  EXPECT_TRUE(env_.LogContains("Alipay cpmReq error: HTTP_502"));
  err = app::alipay::AlipayVoidTransaction("CV", "P", "1", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "116");
  EXPECT_TRUE(env_.LogContains("Alipay voidReq error: 116"));
  // Both failed calls used a number, 41 + 2 = 43, so a later attempt goes out under a new one.
  EXPECT_EQ(app::data::GlCvAppParamsSettingData().TraceNo, 43);
  // The result shared by both calls is left untouched when the host fails, unlike a refused reply,
  // which sets "ng".
  EXPECT_TRUE(result.StatusCode.empty());
}

}  // namespace
