// The validators of the operation requests: the reference-number and amount rules, the
// order in which each validator reports, and the decoding of service_params.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/api/requests.hpp"
#include "cvnlib/log.hpp"

namespace app::api {
namespace {

using data::ojson;

// Feeds JSON parameters to the check and clean functions and compares the cvnlib::Err they return,
// where an empty one means the input passed. In the table tests an empty expected message marks a
// row that must pass. The expected texts are built from the constants and helpers below and
// compared whole, so a changed wording or full stop in a validator must be matched here. A
// validator fills the record passed as its second argument, which some tests then read or encode.
// Log text is examined through LogCapture, which takes over the process-wide log output while it
// lives.
const std::string kInvalid = "Invalid Data ";
const std::string kEmpty = kInvalid + "'cv_ref_no' талбар хоосон байна.";
const std::string kTooLong = kInvalid + "'cv_ref_no' талбар урт байна.";
const std::string kWrong = kInvalid + "'cv_ref_no' талбар буруу байна.";

// Ends with a full stop, while WrongValue does not; both are compared with EXPECT_EQ, so the
// difference counts. Required("amount") gives the prefix, then 'amount' in quotes, then the fixed
// sentence.
std::string Required(const std::string& p) {
  return kInvalid + "'" + p + "' параметрыг заавал дамжуулах шаардлагатай.";
}
std::string WrongValue(const std::string& p) {
  return kInvalid + "'" + p + "' параметрын утга буруу байна";
}

// Captures the log lines of one test.
class LogCapture {
 public:
  LogCapture() {
    // SetLogOutput hands back the output it replaces, kept for the destructor. The callback holds
    // this, so the object must stay where it was built. Lines are appended with nothing added
    // between them, which is enough for substring searches.
    prev_ = cvnlib::SetLogOutput([this](std::string_view line) { lines_ += line; });
  }
  // Puts the earlier output back before lines_ is destroyed, so no log call can reach a dead
  // string. Nested captures must end in reverse order, which block scope ensures.
  ~LogCapture() { cvnlib::SetLogOutput(prev_); }
  const std::string& text() const { return lines_; }

 private:
  cvnlib::LogOutput prev_;
  std::string lines_;
};

struct CvRefCase {
  const char* name;
  // A JSON value and not a string, so that a row can also pass a number, an object or null.
  ojson value;
  std::string message;  // empty: passes
  const char* logged;   // a log text that must appear, or nullptr
};

TEST(CheckCvRefNo, Table) {
  // The limit is 18 and counts bytes, not letters: nine Cyrillic letters take 9 x 2 = 18 and pass,
  // ten take 20 and fail. Unicode blanks such as U+00A0 and U+3000 are refused like an ASCII
  // blank, but U+200B passes. Null stands for a missing key and gets the same answer as an empty
  // text, while a number or an object counts as wrong, not as missing.
  const std::vector<CvRefCase> cases = {
      {"18 bytes", "123456789012345678", "", nullptr},
      {"19 bytes", "1234567890123456789", kTooLong,
       "cv_ref_no талбар урт байна [1234567890123456789]"},
      {"10 Cyrillic letters are 20 bytes", "АБВГДЕЖЗИЙ", kTooLong, nullptr},
      {"9 Cyrillic letters are 18 bytes", "АБВГДЕЖЗИ", "", nullptr},
      {"blank inside", "12 34", kWrong, "cv_ref_no талбар буруу байна [12 34]"},
      {"no-break space", "12\u00a034", kWrong, nullptr},
      {"tab", "12\t34", kWrong, nullptr},
      {"ideographic space", "12\u300034", kWrong, nullptr},
      {"zero-width space is no white space", "12\u200b34", "", nullptr},
      {"number", 1234, kWrong, nullptr},
      {"object", ojson::object(), kWrong, nullptr},
      {"missing", nullptr, kEmpty, "cv_ref_no хоосон байна."},
      {"empty", "", kEmpty, "cv_ref_no хоосон байна."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so a line logged by an earlier row cannot satisfy this row's
    // search.
    LogCapture log;
    cvnlib::Err err = checkCvRefNoParams(c.value);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so err is not dereferenced
      // while it is empty.
      EXPECT_FALSE(err.has_value()) << err->Error();
      continue;
    }
    // Must be an ASSERT, because the lines below dereference err. A failure here ends the whole
    // test, not just this row.
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Code, "003");
    EXPECT_EQ(err->Message, c.message);
    EXPECT_EQ(err->Level, "6");
    if (c.logged) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
  }
}

// A no-break space is refused with the same message as an ordinary blank, but without the log line
// that the table expects for "12 34". The returned error alone would not show this difference.
TEST(CheckCvRefNo, OnlyTheBlankIsLogged) {
  LogCapture log;
  ASSERT_TRUE(checkCvRefNoParams(ojson("12\u00a034")).has_value());
  EXPECT_EQ(log.text().find("cv_ref_no талбар буруу байна"), std::string::npos);
}

struct AmountCase {
  const char* amount;  // nullptr: key missing
  std::string message;
};

TEST(AmountRule, Table) {
  // Blanks around a number are tolerated, but a lone blank is a wrong value, whereas an empty text
  // counts as missing. NaN, Inf, 1e3 and 0x1p3 are refused although common floating-point parsers
  // accept them, so only plain decimal notation gets through. The value must also be above zero:
  // 0.01 passes, 0.00 does not.
  const std::vector<AmountCase> cases = {
      {" 12.5 ", ""},
      {"12.50", ""},
      {"0.01", ""},
      {"0", WrongValue("amount")},
      {"0.00", WrongValue("amount")},
      {"-3", WrongValue("amount")},
      {"abc", WrongValue("amount")},
      {"NaN", WrongValue("amount")},
      {"Inf", WrongValue("amount")},
      {"1e3", WrongValue("amount")},
      {"0x1p3", WrongValue("amount")},
      {" ", WrongValue("amount")},
      {"", Required("amount")},
      {nullptr, Required("amount")},
  };
  for (const auto& c : cases) {
    // A null amount cannot be used as trace text, so the missing-key row gets a label of its own.
    SCOPED_TRACE(c.amount ? c.amount : "(missing)");
    // The reference is valid in each row, which leaves the amount as the only cause of a refusal.
    ojson params = {{"cv_ref_no", "20240101120000"}};
    // The key is left out altogether for nullptr; storing null instead would test a different
    // input.
    if (c.amount) params["amount"] = c.amount;
    data::OperationSaleReqJSON req;
    cvnlib::Err err = cleanSaleParams(params, req);
    if (c.message.empty()) {
      EXPECT_FALSE(err.has_value()) << err->Error();
      EXPECT_EQ(req.Amount, c.amount);  // kept as sent, blanks and all
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Message, c.message);
    }
  }
}

// "abc" and "-3" return the same message to the caller, so the log is the only place that tells an
// unreadable amount from one that is not positive. Each block has its own capture to keep the two
// apart.
TEST(AmountRule, LogsTheReason) {
  {
    LogCapture log;
    data::OperationSaleReqJSON req;
    ASSERT_TRUE(cleanSaleParams({{"cv_ref_no", "1"}, {"amount", "abc"}}, req).has_value());
    EXPECT_NE(log.text().find("Amount Error : "), std::string::npos) << log.text();
  }
  {
    LogCapture log;
    data::OperationSaleReqJSON req;
    ASSERT_TRUE(cleanSaleParams({{"cv_ref_no", "1"}, {"amount", "-3"}}, req).has_value());
    EXPECT_NE(log.text().find("amount <= 0"), std::string::npos) << log.text();
  }
}

TEST(Validators, WhichRuleReportsFirst) {
  // Breaks two rules at once, a bad amount and a missing reference, so the message returned
  // reveals which check a validator runs first. The plain sale and the Quonda charge report the
  // amount, the Trevo MPM sale the reference, and the Alipay CPM sale its payment method before
  // either. Reordering checks in a validator changes what callers see and fails here.
  const ojson bad_amount_no_ref = {{"amount", "abc"}};
  data::OperationSaleReqJSON sale;
  cvnlib::Err err = cleanSaleParams(bad_amount_no_ref, sale);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message, WrongValue("amount"));

  data::OperationSaleReqJSON mpm;
  err = cleanTrevoMpmSaleParams(bad_amount_no_ref, mpm);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message, kEmpty);

  data::OperationAlipayCpmSaleReqJSON cpm;
  err = cleanAlipayCpmSaleParams(bad_amount_no_ref, cpm);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message, Required("PaymentMethodID"));

  data::QuondaChargeReqJSON charge;
  err = cleanQuondaChargeParams(bad_amount_no_ref, charge);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message, WrongValue("amount"));
}

TEST(Validators, BillType) {
  struct Case {
    const char* bill_type;
    bool ok;
    const char* stored;
  };
  // An empty type is replaced by "1"; 1, 3 and 9 are accepted as they are, and 2 is refused.
  for (const Case& c : {Case{"", true, "1"}, Case{"1", true, "1"}, Case{"3", true, "3"},
                        Case{"9", true, "9"}, Case{"2", false, "2"}}) {
    SCOPED_TRACE(c.bill_type);
    data::OperationSaleReqJSON req;
    ojson params = {{"cv_ref_no", "1"}, {"amount", "10"}, {"vatps_bill_type", c.bill_type}};
    cvnlib::Err err = cleanSaleParams(params, req);
    EXPECT_EQ(!err.has_value(), c.ok);
    if (err) {
      EXPECT_EQ(err->Message, WrongValue("vatps_bill_type"));
    }
    // Checked after a refusal too: the record is filled before the rule is applied, so it still
    // holds the refused "2". A caller must look at the error before using the record.
    EXPECT_EQ(req.VatpsBillType, c.stored);
  }
}

// Each call supplies what the earlier checks of that validator ask for, so the named field is the
// first thing found missing. Some messages use a name other than the JSON key: payment_request_id
// is reported as PaymentRequestID.
TEST(Validators, RequiredFieldsNameTheirField) {
  data::OperationVoidReqJSON v;
  cvnlib::Err err = cleanVoidParams({{"cv_ref_no", "1"}}, v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, Required("trace_no"));

  data::InquiryReqJSON inq;
  err = cleanTrevoInquiryParams({{"cv_ref_no", "1"}}, inq);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, Required("PaymentRequestID"));
  // A new record, because inq was already filled with the reference "1" by the call above, and a
  // leftover value could hide that the key is missing now.
  data::InquiryReqJSON fresh;
  err = cleanTrevoInquiryParams(ojson::object(), fresh);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, Required("cv_ref_no"));

  data::CpmSalePostJSON cpm;
  err = cleanTrevoCpmSaleParams({{"cv_ref_no", "1"}, {"amount", "5"}}, cpm);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, Required("payment_token"));

  data::OperationAlipayInquiryReqJSON ai;
  err = cleanAlipayInquiryParams({{"cv_ref_no", "1"}, {"payment_request_id", "p"}}, ai);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, Required("PaymentID"));

  data::OperationAlipayVoidReqJSON av;
  err = cleanAlipayVoidParams({{"cv_ref_no", "1"}, {"amount", "5"}}, av);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, Required("PaymentID"));

  data::OperationNFCCardReqJSON nfc;
  // This validator has no required member: an empty object passes.
  EXPECT_FALSE(cleanReadNFCCardParams(ojson::object(), nfc));

  // Started only here, so the text searched below comes from the settlement call alone.
  LogCapture log;
  data::OperationSettlementReqJSON st;
  err = cleanSettlementParams(ojson::object(), st);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, Required("cv_ref_no"));
  EXPECT_NE(log.text().find("cv_ref_no байхгүй"), std::string::npos) << log.text();
}

TEST(Validators, SaleConfirmation) {
  struct Case {
    const char* name;
    ojson params;
    std::string message;  // empty: passes
  };
  // Without vatps_data a top-level ddtd is required, and with is_vatps "1" a top-level
  // vatps_bill_amount as well. With a bill list those two move into the bills, and each bill is
  // checked while is_vatps is "1": the second bill in the sixth row has an amount but no ddtd and
  // is refused. The last row shows that a list lifts the top-level ddtd rule even without VAT,
  // when the bills' contents are not looked at.
  const std::vector<Case> cases = {
      {"plain", {{"trace_no", "5"}, {"cv_ref_no", "1"}, {"ddtd", "d"}}, ""},
      {"no trace", {{"cv_ref_no", "1"}, {"ddtd", "d"}}, Required("trace_no")},
      {"no ddtd", {{"trace_no", "5"}, {"cv_ref_no", "1"}}, Required("ddtd")},
      {"vat without amount",
       {{"trace_no", "5"}, {"cv_ref_no", "1"}, {"ddtd", "d"}, {"is_vatps", "1"}},
       Required("vatps_bill_amount")},
      {"bills stand for ddtd and amount",
       {{"trace_no", "5"},
        {"cv_ref_no", "1"},
        {"is_vatps", "1"},
        {"vatps_data", {{{"ddtd", "a"}, {"vatps_bill_amount", "1"}}}}},
       ""},
      {"second bill lacks ddtd",
       {{"trace_no", "5"},
        {"cv_ref_no", "1"},
        {"is_vatps", "1"},
        {"vatps_data",
         {{{"ddtd", "a"}, {"vatps_bill_amount", "1"}}, {{"vatps_bill_amount", "2"}}}}},
       Required("ddtd")},
      {"bills are not checked without vat",
       {{"trace_no", "5"}, {"cv_ref_no", "1"}, {"vatps_data", {ojson::object()}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data::OperationSaleCompleteReqJSON req;
    cvnlib::Err err = cleanSaleConfirmParams(c.params, req);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err->Error();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Message, c.message);
    }
  }
  // An is_vatps that was not sent is stored as "0", so code reading the record need not handle an
  // empty text.
  data::OperationSaleCompleteReqJSON req;
  ASSERT_FALSE(cleanSaleConfirmParams({{"trace_no", "5"}, {"cv_ref_no", "1"}, {"ddtd", "d"}}, req));
  EXPECT_EQ(req.IsVatps, "0");
}

TEST(Validators, DecodingRefusesWrongTypes) {
  data::OperationSaleReqJSON sale;
  // The amount 12.5 would be valid as a text; it is refused because it is sent as a JSON number.
  // No conversion is made between the two.
  cvnlib::Err err = cleanSaleParams({{"cv_ref_no", "1"}, {"amount", 12.5}}, sale);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "003");
  // rfind with position 0 matches at the start only, which makes this a prefix test. The rest of
  // the message comes from the decoder and is only searched for the member's name.
  EXPECT_EQ(err->Message.rfind(kInvalid + "Sale json Error : ", 0), 0u) << err->Message;
  EXPECT_NE(err->Message.find("amount"), std::string::npos);

  data::OperationVoidReqJSON v;
  // The reference is missing as well, yet the decoding error is reported: decoding comes before
  // the field rules.
  err = cleanVoidParams({{"trace_no", 5}}, v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message.rfind(kInvalid + "Void json Error : ", 0), 0u) << err->Message;

  data::InappSaleReqJSON in;
  err = cleaninappSaleParams({{"amount", true}}, in);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message.rfind(kInvalid + "inapp inquery json Error : ", 0), 0u);

  data::OperationAlipayCancelReqJSON ac;
  err = cleanAlipayCancelParams({{"payment_request_id", ojson::array()}}, ac);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message.rfind(kInvalid + "cancel json Error : ", 0), 0u);

  data::OperationAlipayVoidReqJSON avd;
  err = cleanAlipayVoidParams({{"payment_id", 1}}, avd);
  ASSERT_TRUE(err);
  // Differs from the prefix of cleanVoidParams only in the case of its first letter, so the two
  // must not be merged.
  EXPECT_EQ(err->Message.rfind(kInvalid + "void json Error : ", 0), 0u);

  // An object member given as a text, and a list entry of the wrong type, fail too.
  err = cleanSaleParams({{"cv_ref_no", "1"}, {"amount", "1"}, {"loyalty_data", "x"}}, sale);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message.find("loyalty_data"), std::string::npos);
  data::OperationCashSaleReqJSON cash;
  LogCapture log;
  // The wrong type sits two lists deep, in vatps_data, then stocks, then qty. The message must
  // still name qty, so the decoder has to descend into nested records and pass their errors up.
  err = cleanCashSaleParams({{"cv_ref_no", "1"}, {"vatps_data", {{{"stocks", {{{"qty", 2}}}}}}}},
                            cash);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message.find("qty"), std::string::npos) << err->Message;
  EXPECT_NE(log.text().find("cannot unmarshal"), std::string::npos);  // the cash sale logs it
}

TEST(Records, DecodeIgnoresUnknownAndNullAndKeepsObjects) {
  data::OperationSaleReqJSON req;
  // Mixes what a sender may add: an unknown key, a null member, a free-form object and a list of
  // records. None of them may cause a refusal, and the null pan must leave the member as an empty
  // text.
  ojson params = {{"cv_ref_no", "1"},
                  {"amount", "10"},
                  {"unknown", 5},
                  {"pan", nullptr},
                  {"loyalty_data", {{"b", 1}, {"a", "x"}}},
                  {"bin_list", {{{"bin", "4000"}, {"key", "visa"}}}}};
  ASSERT_FALSE(cleanSaleParams(params, req));
  EXPECT_EQ(req.Pan, "");
  EXPECT_EQ(req.LoyaltyData, params["loyalty_data"]);
  ASSERT_EQ(req.BinList.size(), 1u);
  EXPECT_EQ(req.BinList[0].Bin, "4000");
  EXPECT_EQ(req.BinList[0].Key, "visa");
  // Written back, optional members that are empty are left out; the others stay, in order.
  ojson back = data::EncodeRecord(req);
  // vatps_bill_type was never sent; the validator's default "1" is written back. prg_name stays
  // although empty, while the empty pan is dropped. loyalty_data keeps b before a, so its members
  // are not sorted.
  EXPECT_EQ(back.dump(),
            R"({"vatps_bill_type":"1","cv_ref_no":"1","amount":"10","prg_name":"",)"
            R"("loyalty_data":{"b":1,"a":"x"},"bin_list":[{"bin":"4000","key":"visa"}]})");

  // A member name that differs only in letter case fills the member, unless the exact name
  // is there too.
  data::OperationSaleReqJSON folded;
  ASSERT_FALSE(cleanSaleParams({{"CV_REF_NO", "9"}, {"Amount", "3"}, {"amount", "4"}}, folded));
  EXPECT_EQ(folded.CvRefNo, "9");
  EXPECT_EQ(folded.Amount, "4");

  // A missing service_params decodes to an empty record.
  data::OperationNFCCardReqJSON nfc;
  EXPECT_FALSE(cleanReadNFCCardParams(ojson(), nfc));
  // Anything but an object is refused.
  EXPECT_TRUE(cleanReadNFCCardParams(ojson::array(), nfc));
}

}  // namespace
}  // namespace app::api

namespace app::api {
namespace {

// Every validator that takes a reference number holds it to the reference rule, and every
// record with a sub-terminal program name holds that to the program-name rule: both reach the
// host's headers, whichever route (POST /, /kiosk/v1) the request came by.
TEST(Validators, HostileReferencesAndProgramNamesAreRefused) {
  using Check = std::function<cvnlib::Err(const ojson&)>;
  // Valid parameters of each validator but the member under test.
  struct V {
    const char* name;
    ojson params;
    // Wraps a validator together with its own record type, giving them all one signature so that a
    // single loop can run them. The lambdas create a new record on each call, so no value carries
    // over from one input to the next.
    Check check;
    bool takesPrgName;
  };
  // Each row leaves out cv_ref_no, which the loop below sets. A new validator that takes a
  // reference needs a row here to be covered.
  const std::vector<V> validators = {
      {"sale",
       {{"amount", "5"}},
       [](const ojson& p) {
         data::OperationSaleReqJSON r;
         return cleanSaleParams(p, r);
       },
       true},
      {"void",
       {{"trace_no", "1"}},
       [](const ojson& p) {
         data::OperationVoidReqJSON r;
         return cleanVoidParams(p, r);
       },
       true},
      {"bonus card", ojson::object(),
       [](const ojson& p) {
         data::OperationBonusCardReqJSON r;
         return cleanReadBonusCardParams(p, r);
       },
       false},
      {"cash sale", ojson::object(),
       [](const ojson& p) {
         data::OperationCashSaleReqJSON r;
         return cleanCashSaleParams(p, r);
       },
       false},
      {"settlement", ojson::object(),
       [](const ojson& p) {
         data::OperationSettlementReqJSON r;
         return cleanSettlementParams(p, r);
       },
       false},
      {"sale confirmation",
       {{"trace_no", "1"}, {"ddtd", "D"}},
       [](const ojson& p) {
         data::OperationSaleCompleteReqJSON r;
         return cleanSaleConfirmParams(p, r);
       },
       true},
      {"cancel", ojson::object(),
       [](const ojson& p) {
         data::OperationCancelReqJSON r;
         return cleanCancelParams(p, r);
       },
       true},
      {"inapp sale",
       {{"amount", "5"}},
       [](const ojson& p) {
         data::InappSaleReqJSON r;
         return cleaninappSaleParams(p, r);
       },
       true},
      {"trevo inquiry",
       {{"payment_request_id", "P"}},
       [](const ojson& p) {
         data::InquiryReqJSON r;
         return cleanTrevoInquiryParams(p, r);
       },
       false},
      {"cpm sale",
       {{"amount", "5"}, {"payment_token", "T"}},
       [](const ojson& p) {
         data::CpmSalePostJSON r;
         return cleanTrevoCpmSaleParams(p, r);
       },
       true},
      {"alipay mpm",
       {{"amount", "5"}},
       [](const ojson& p) {
         data::OperationAlipayMpmSaleReqJSON r;
         return cleanAlipayMpmSaleParams(p, r);
       },
       true},
  };
  // Digits only, so as a reference it can be refused for nothing but its length.
  const std::string k9000(9000, '7');
  struct Bad {
    const char* name;
    std::string ref;
    std::string message;
  };
  // The rows after the first stay within 18 bytes, so the expected message is the one for wrong
  // content: "CV1\r\nX: 1" has 9 bytes. The empty row's message is not compared, because some
  // validators answer with kEmpty and others with Required.
  const std::vector<Bad> refs = {
      {"9000 digits", k9000, kTooLong},
      {"CR LF", "CV1\r\nX: 1", kWrong},
      {"control byte", "CV\x01", kWrong},
      {"DEL", "CV\x7f", kWrong},
      {"C1 control", "CV\u0085X", kWrong},
      {"empty", "", ""},  // each validator's own message for a missing reference
  };
  for (const V& v : validators) {
    SCOPED_TRACE(v.name);
    ojson good = v.params;
    good["cv_ref_no"] = "CV1";
    // Proves that the row's other parameters are valid. Without this, the refusals below could
    // come from some other member.
    EXPECT_FALSE(v.check(good));
    for (const Bad& b : refs) {
      SCOPED_TRACE(b.name);
      ojson p = v.params;
      p["cv_ref_no"] = b.ref;
      cvnlib::Err err = v.check(p);
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code, "003");
      if (!b.message.empty()) {
        EXPECT_EQ(err->Message, b.message);
      }
    }
    if (!v.takesPrgName) continue;
    // 65 bytes is one over the limit, and the line break comes in a short name so that length
    // cannot be the cause. Only the field name is looked for in the message; the CheckProgramName
    // table compares the full texts.
    for (const std::string& prg : {std::string(65, 'G'), std::string("G\r\n1"), k9000}) {
      ojson p = good;
      p["prg_name"] = prg;
      cvnlib::Err err = v.check(p);
      ASSERT_TRUE(err) << prg.size();
      EXPECT_EQ(err->Code, "003");
      EXPECT_NE(err->Message.find("'prg_name'"), std::string::npos) << err->Message;
    }
    ojson p = good;
    // The longest name allowed, 64 bytes, must pass, which fixes the limit from the other side.
    p["prg_name"] = std::string(64, 'G');
    EXPECT_FALSE(v.check(p));
  }
}

TEST(CheckProgramName, Table) {
  struct Case {
    std::string name;
    std::string message;  // empty: passes
  };
  // The caller passes the field name and the message repeats it, so the check can serve
  // differently named members. A name other than prg_name shows that it is not fixed in the code.
  const std::string field = "msp_program_name";
  const std::string tooLong = kInvalid + "'" + field + "' талбар урт байна.";
  const std::string wrong = kInvalid + "'" + field + "' талбар буруу байна.";
  // An empty name passes, unlike an empty reference, and so do blanks inside. The third-from-limit
  // mix of 32 letters and 16 lead bytes is 48 bytes long, so its refusal is due to the encoding,
  // not the length. "Till\0One" is built with its length, 4 + 1 + 3 = 8; without it the string
  // would end at the NUL and pass as "Till".
  const std::vector<Case> cases = {
      {"", ""},
      {"Till One 2.0 (x86) ~!@#$%^&*", ""},
      {std::string(64, 'P'), ""},
      {std::string(32, 'P') + std::string(16, '\xD0'), wrong},  // no UTF-8
      {"\xD0\x9A\xD0\xB0\xD1\x81\xD1\x81 1", ""},               // Cyrillic
      {std::string(65, 'P'), tooLong},
      {std::string(9000, 'P'), tooLong},
      {"Till\r\nX-Injected: 1", wrong},
      {"Till\t1", wrong},
      {std::string("Till\0One", 8), wrong},
      {"Till\x7f", wrong},
      {"Till\xC2\x85", wrong},          // C1 control
      {"Till\xE0\x80\xAF", wrong},      // an overlong '/'
      {"Till\xED\xA0\x80", wrong},      // a surrogate
      {"Till\xF5\x80\x80\x80", wrong},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    // The name doubles as the row's label and is cut to 80 bytes so that the 9000-byte row does
    // not flood a failure report.
    SCOPED_TRACE(c.name.substr(0, 80));
    cvnlib::Err err = checkProgramName(c.name, field);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err->Error();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "003");
    EXPECT_EQ(err->Message, c.message);
  }
}

}  // namespace
}  // namespace app::api
