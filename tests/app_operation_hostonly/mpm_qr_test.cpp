// The merchant QR sale without a terminal: data objects and CRC, golden payloads of both layouts
// under a fixed clock and zone, amounts, payment request ids, fallbacks and the host's answers.
#include "app/operation/mpm_qr.hpp"

#include <gmock/gmock.h>

#include "app/util/health.hpp"
#include "cvnlib/crc16.hpp"
#include "host_only_fixture.hpp"

namespace {

using app::data::BaseStringResponseJSON;
using hostonly_test::HostOnlyTest;
using nlohmann::ordered_json;
using sim::HostReply;
using StringMap = std::map<std::string, std::string>;
using ::testing::HasSubstr;

constexpr const char* kCyrillicName = "Тест дэлгүүр";  // 12 letters, 23 bytes

// The payloads of the sale below (amount 10.29, cv_ref_no "CV-300", trace number 42, the fake
// clock's 2026-12-23 04:26:40 UTC shown in the zone "ULAT", 8 hours east).
constexpr const char* kGoldenLayout0 =
    "0002010102125303496541200000000102959"
    "12Тест дэлгүүр"
    "90530002000106CV-3000208131001010305M0001040260050600004290520608131001010702ND0830"
    "2026-12-23 12:26:40 +0800 ULAT9063120200114113100101_SN-5501_CV-300_00_20261223122640"
    "1308linvarro63048EB4";
// Each object is a two-digit id, a two-digit length and the value. Object 62 holds three inner
// objects of 6, 19 and 12 characters, which gives its length 37. A change of the terminal id or
// cv_ref_no changes these lengths and the CRC at the end.
constexpr const char* kGoldenLayout1 =
    "00020101021252045812530349654120000000010295802MN5909TEST SHOP6007DARKHAN8002016237040201"
    "051513100101_CV-300070813100101630425E8";

// The helpers that every payload is built from, tested without a host: the checksum, the two ways
// of counting a length, and the limit of a two-digit length.
TEST(QrObjects, CrcAndLengths) {
  // 0x29B1 is the published check value of this CRC variant for the text "123456789".
  EXPECT_EQ(cvnlib::Crc16CcittFalse("123456789"), 0x29B1);
  // The CRC object covers the payload and its own "6304"; a small value keeps its zeros.
  EXPECT_EQ(app::operation::formatCrc("0002010102125412000000000106"), "6304015C");
  EXPECT_EQ(app::operation::format("59", "TEST SHOP"), "5909TEST SHOP");
  // format counts bytes and formatChars counts characters, so the same name gets 23 or 12 as its
  // length. Layout 0 writes the merchant name with the character count, as its golden payload
  // shows.
  EXPECT_EQ(app::operation::format("59", kCyrillicName), "5923Тест дэлгүүр");
  EXPECT_EQ(app::operation::formatChars("59", kCyrillicName), "5912Тест дэлгүүр");
  EXPECT_EQ(app::operation::format("01", ""), "0100");
  EXPECT_EQ(app::operation::format("01", std::string(99, 'x')), "0199" + std::string(99, 'x'));
  // 99 is the largest length two digits can hold. A longer value gives no object at all, and is
  // not cut.
  EXPECT_FALSE(app::operation::format("01", std::string(100, 'x')));
  EXPECT_FALSE(app::operation::formatChars("59", std::string(50, 'x') + std::string(50, 'y')));
  // An invalid byte counts as one character.
  EXPECT_EQ(app::operation::Utf8CharCount("a\xD0\xD1\x82"), 3u);
  // A sequence cut short counts byte by byte: E2 82 lacks its third byte and gives 2.
  EXPECT_EQ(app::operation::Utf8CharCount("\xE2\x82"), 2u);
}

// Checks the golden texts against themselves, so a hand edit that forgets the last four digits
// shows up here and not as a fault of the sale.
TEST(QrObjects, RecomputedCrcMatchesTheEnd) {
  for (const char* p : {kGoldenLayout0, kGoldenLayout1}) {
    const std::string payload(p);
    // Only the four digits are cut off; the "6304" before them stays, because the checksum covers
    // it.
    const std::string head = payload.substr(0, payload.size() - 4);
    EXPECT_EQ(cvnlib::Format("%04X", static_cast<unsigned>(cvnlib::Crc16CcittFalse(head))),
              payload.substr(payload.size() - 4));
  }
}

// Sales without a terminal, on a bridge that has two different merchant names: a Cyrillic one in
// the registration and "Config Shop" in the configuration. The expected values thus show which
// source each field is taken from.
class MpmQrTest : public HostOnlyTest {
 protected:
  void SetUp() override {
    // The base registers the bridge first; the name below is set into that registration.
    HostOnlyTest::SetUp();
    app::data::InitTrcRespJSON reg = app::data::GlCvSettingData();
    reg.MerchantName = kCyrillicName;
    app::data::SetGlCvSettingData(reg);
    app::data::ChangeConfigNoSave(
        [](app::data::SysConfigData& c) { c.AppSettings.MerchantName = "Config Shop"; });
    SetInfo("0");
  }
  // Sets the QR version the host reports in its health answer, with further fields that win over
  // it on the same key. The spelling "qr_standart_version" is the key the bridge reads, so it must
  // stay.
  void SetInfo(const char* version, ordered_json more = ordered_json::object()) {
    ordered_json info = {{"qr_standart_version", version}};
    info.update(more);
    host().SetHealthInfo(info);
  }
  cvnlib::Err Sale(const char* amount, BaseStringResponseJSON& result,
                   const char* cvRefNo = "CV-300") {
    app::data::OperationSaleReqJSON req;
    req.CvRefNo = cvRefNo;
    req.Amount = amount;
    return app::operation::TrevoMpmSaleQrTransactionNoDevice(req, result);
  }
  // Gives the opened content of the latest order, so inside a loop it belongs to the current case.
  // With no order it gives a null value, and a comparison on it fails without a crash.
  ordered_json Order() {
    auto r = host().Last(app::operation::kPathCreateOrder);
    return r ? r->opened : ordered_json();
  }
};

// Version "0". The QR carries the registered name, while the order carries the configured one.
// Object 90 occurs three times with lengths 53, 52 and 63; the last is 6 for its first inner
// object, 45 for the payment request id of 41 characters, and 12 for the application name.
TEST_F(MpmQrTest, Layout0GoldenPayloadAndResult) {
  BaseStringResponseJSON result;
  ASSERT_FALSE(Sale("10.29", result));
  EXPECT_EQ(result.StatusCode, "ok");
  EXPECT_EQ(result.Ret,
            (StringMap{{"qr_data", kGoldenLayout0},
                       {"model", "NO_DEVICE"},
                       {"cv_ref_no", "CV-300"},
                       {"term_app_name", "linvaro"},
                       {"terminal_id", sim::kTestTerminalId},
                       {"terminal_date", "20261223122640"},
                       {"version", "2.1.7"},
                       {"response_msg", "Order created"},
                       {"response_code", "000"},
                       {"payment_request_id", "13100101_SN-5501_CV-300_00_20261223122640"},
                       {"order_id", sim::kHostOnlyOrderId}}));

  const ordered_json order = Order();
  // The order has the amount in minor units without padding, "1029", where the QR has
  // "000000001029". Its created_date is local time, as in the payment request id.
  EXPECT_EQ(order,
            ordered_json({{"payment_request_id", "13100101_SN-5501_CV-300_00_20261223122640"},
                          {"cv_ref_no", "CV-300"},
                          {"merchant_name", "Config Shop"},
                          {"terminal_id", sim::kTestTerminalId},
                          {"merchant_id", "M0001"},
                          {"ttl", 45},
                          {"amount", "1029"},
                          {"trace_no", "000042"},
                          {"desc", "No Device TrevoMPM Transaction."},
                          {"proc_code", "00"},
                          {"serial", sim::kTestTerminalSn},
                          {"model", "ND"},
                          {"created_date", "2026-12-23 12:26:40"},
                          {"pos_app_name", "linvarro"},
                          {"pos_app_version", "1.0.4.60"}}));
  // The fixture starts the counter at 41. The sale takes the next number, uses it as "000042" in
  // the order and the QR, and leaves it stored.
  EXPECT_EQ(app::data::GlCvAppParamsSettingData().TraceNo, 42);
  EXPECT_TRUE(env_.LogContains("cache_create [{PaymentRequestID:13100101_SN-5501_CV-300"));
}

// Version "1" takes the name, category and region from the health answer, and the short payment
// request id without serial number and time.
TEST_F(MpmQrTest, Layout1GoldenPayloadWithLoyalty) {
  SetInfo("1", {{"merchant_category_code", "5812"},
                {"merchant_name_latin", "TEST SHOP"},
                {"merchant_region", "DARKHAN"},
                {"is_tornelbank_loyalty", "1"}});
  BaseStringResponseJSON result;
  ASSERT_FALSE(Sale("10.29", result));
  EXPECT_EQ(result.Ret["qr_data"], kGoldenLayout1);
  EXPECT_EQ(Order()["payment_request_id"], "13100101_CV-300");
  EXPECT_TRUE(env_.LogContains(" QR Version [1] MPMQR-DATA: ["));
}

// With nothing but the version from the host, the name comes from the configuration and not from
// the registration. Category and region fall back to fixed values.
TEST_F(MpmQrTest, Layout1Fallbacks) {
  SetInfo("1");
  BaseStringResponseJSON result;
  ASSERT_FALSE(Sale("1", result));
  EXPECT_THAT(result.Ret["qr_data"],
              HasSubstr("52045499530349654120000000001005802MN5911Config Shop6011ULAANBAATAR"));
  EXPECT_THAT(result.Ret["qr_data"], HasSubstr("62370402000515"));  // no loyalty: "00"
}

// The amount text becomes minor units: "0.5" gives 50, padded to 12 digits in the QR only. Text
// that is no number counts as zero and is not refused.
TEST_F(MpmQrTest, AmountsOfTheOrderAndTheQr) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"10.29", "000000001029", "1029"},
      {"1000", "000000100000", "100000"},
      {"0.5", "000000000050", "50"},
      {"abc", "000000000000", "0"}};
  for (const auto& [amount, qr, minor] : cases) {
    BaseStringResponseJSON result;
    ASSERT_FALSE(Sale(amount, result)) << amount;
    EXPECT_THAT(result.Ret["qr_data"], HasSubstr(std::string("5412") + qr)) << amount;
    EXPECT_EQ(Order()["amount"], minor) << amount;
  }
}

TEST_F(MpmQrTest, AmountWithMoreThanTwoDecimalsIsRefusedBeforeAnythingIsSent) {
  for (const char* amount : {"10.555", "0.001"}) {
    BaseStringResponseJSON result;
    cvnlib::Err err = Sale(amount, result);
    ASSERT_TRUE(err) << amount;
    EXPECT_EQ(err->Code, "003");
    EXPECT_THAT(err->Message, HasSubstr("more than two decimals"));
  }
  // The amount is checked before everything else: not even a health check goes out, and the trace
  // number is not used up.
  EXPECT_TRUE(host().Requests().empty());
  EXPECT_EQ(app::data::GlCvAppParamsSettingData().TraceNo, 41);
  // Trailing zeros are no decimals.
  BaseStringResponseJSON result;
  EXPECT_FALSE(Sale("10.500", result));
  EXPECT_EQ(Order()["amount"], "1050");
}

// An empty version is treated as "0": both give the long id, and only "1" gives the short one.
TEST_F(MpmQrTest, PaymentRequestIdByVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"1", "13100101_CV-300"},
      {"0", "13100101_SN-5501_CV-300_00_20261223122640"},
      {"", "13100101_SN-5501_CV-300_00_20261223122640"}};
  for (const auto& [version, prid] : cases) {
    SetInfo(version);
    BaseStringResponseJSON result;
    ASSERT_FALSE(Sale("1", result));
    EXPECT_EQ(Order()["payment_request_id"], prid) << version;
    EXPECT_EQ(result.Ret["payment_request_id"], prid) << version;  // the host echoes it
  }
}

// The version is first judged when the QR is built, after the host has accepted the order. The
// caller gets an error although the order exists at the host.
TEST_F(MpmQrTest, UnknownVersionFailsAfterTheOrder) {
  SetInfo("2");
  BaseStringResponseJSON result;
  cvnlib::Err err = Sale("1", result);
  ASSERT_TRUE(err);
  // The error code is itself the message text here, not a number; the message adds a dump of the
  // result.
  EXPECT_EQ(err->Code, "Qr үүсгэж чадсангүй.");
  EXPECT_THAT(err->Message, HasSubstr("Qr үүсгэж чадсангүй. &{StatusCode:ng"));
  EXPECT_EQ(result.StatusCode, "ng");
  EXPECT_EQ(host().Count(app::operation::kPathCreateOrder), 1u);
}

// Unlike an unknown version, a value that does not fit is found before the order is sent, so no
// order is left without a QR.
TEST_F(MpmQrTest, TooLongValueIsRefusedBeforeTheOrder) {
  app::data::InitTrcRespJSON reg = app::data::GlCvSettingData();
  reg.MerchantName = std::string(100, 'M');
  app::data::SetGlCvSettingData(reg);
  BaseStringResponseJSON result;
  cvnlib::Err err = Sale("1", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "003");
  EXPECT_THAT(err->Message, HasSubstr("QR data object 59 is 100 long"));
  // A template over 99 characters is refused the same way.
  reg.MerchantName = "M";
  app::data::SetGlCvSettingData(reg);
  // The reference has 68 characters and would fit an object of its own. Inside the first object 90
  // it replaces one of 6, so 53 becomes 115, over the limit of 99.
  err = Sale("1", result, "CV-0123456789-0123456789-0123456789-0123456789-0123456789-0123456789");
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message, HasSubstr("QR data object 90 is"));
  EXPECT_EQ(host().Count(app::operation::kPathCreateOrder), 0u);
}

// A refusal inside a reply that was delivered normally is not an error: the call returns none, and
// the caller has to look at StatusCode. Ret holds the host's fields as they came.
TEST_F(MpmQrTest, RefusedOrderGivesTheHostsReply) {
  wallet_.SetMpmOrderReply({{"resp_code", "054"}, {"resp_msg", "Duplicate"}});
  BaseStringResponseJSON result;
  ASSERT_FALSE(Sale("1", result));
  EXPECT_EQ(result.StatusCode, "ng");
  EXPECT_EQ(result.Ret, (StringMap{{"resp_code", "054"}, {"resp_msg", "Duplicate"}}));
}

TEST_F(MpmQrTest, FailuresOfTheHost) {
  host().Push("/v1/health_check", HostReply::Status(504));
  BaseStringResponseJSON result;
  cvnlib::Err err = Sale("1", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_504");
  EXPECT_EQ(host().Count(app::operation::kPathCreateOrder), 0u);

  // Here the host answers the request itself with "ng", which does become an error with the host's
  // own code, and Ret stays empty.
  host().Push(app::operation::kPathCreateOrder, HostReply::Ng({{"code", "054"}, {"body", "dup"}}));
  err = Sale("1", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "054");
  EXPECT_TRUE(env_.LogContains("Order cache create error: 054"));
  EXPECT_TRUE(result.Ret.empty());
}

}  // namespace
