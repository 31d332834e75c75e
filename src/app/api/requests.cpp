/*
 * Turns the JSON parameters of an operation request into a typed record and refuses the request at
 * its first broken rule. Every clean* function decodes first, because the later checks read the
 * record's fields, and then runs the shared checks of amount, reference number, bill type and
 * required members in its own order. That order decides which error a request with several faults
 * gets. A check returns an empty optional on success and an error with the common code otherwise.
 * Two rules also write defaults into the record, so the raw parameters do not show the final
 * values.
 */
#include "app/api/requests.hpp"

#include "app/util/host_http.hpp"
#include "cvnlib/decimal.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"

namespace app::api {

namespace {

// Texts of the rules (the caller's program shows them to the cashier).
constexpr const char* kRequiredText = "'%s' параметрыг заавал дамжуулах шаардлагатай.";
constexpr const char* kValueText = "'%s' параметрын утга буруу байна";
// Takes the field name and one of the reason texts below, so one format serves both reference
// numbers and program names.
constexpr const char* kCvRefNoText = "'%s' %s";
constexpr const char* kCvRefNoField = "cv_ref_no";
constexpr const char* kEmptyText = "талбар хоосон байна.";
constexpr const char* kTooLongText = "талбар урт байна.";
constexpr const char* kWrongText = "талбар буруу байна.";
constexpr const char* kMissingSuffix = " байхгүй";
constexpr const char* kPrgNameField = "prg_name";

// Formats for a failed decode: the decoder's own text fills the %s and becomes part of the
// returned error's message.
constexpr const char* kSaleJsonError = "Sale json Error : %s";
constexpr const char* kVoidJsonError = "Void json Error : %s";
constexpr const char* kInappJsonError = "inapp inquery json Error : %s";
constexpr const char* kCancelJsonError = "cancel json Error : %s";
constexpr const char* kAlipayVoidJsonError = "void json Error : %s";

// Leading and trailing Unicode white space removed.
std::string TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    // NextRune moves the index it is given past one code point, so it runs on a copy and begin
    // stays on the first character that is kept.
    size_t next = begin;
    if (!IsUnicodeSpace(cvnlib::NextRune(s, next))) break;
    begin = next;
  }
  // Walks forward while last_kept_end marks the byte after the latest non-space, so inner white
  // space stays: in " 12 5 " begin is 1 and last_kept_end is 5, giving "12 5". If all of the text
  // is white space, begin is already at the end and the result is empty.
  size_t end = begin;
  size_t last_kept_end = begin;
  while (end < s.size()) {
    char32_t c = cvnlib::NextRune(s, end);
    if (!IsUnicodeSpace(c)) last_kept_end = end;
  }
  return std::string(s.substr(begin, last_kept_end - begin));
}

cvnlib::Err DecodeError(const char* format, const std::string& decoder_error) {
  return cvnlib::NewErrByCode(kInvalidDataCode, cvnlib::Format(format, decoder_error));
}

// A required member: empty fails, logged as "<name> байхгүй".
cvnlib::Err Required(const std::string& value, std::string_view name) {
  // Only emptiness fails: a text made up of spaces passes here.
  if (!value.empty()) return std::nullopt;
  cvnlib::LOGError("%s", std::string(name) + kMissingSuffix);
  return createParamError(name);
}

// The empty-reference check of two validators, which logs the emptiness instead.
cvnlib::Err RequiredCvRefNo(const std::string& value) {
  // Answers with the "required" message, while checkCvRefNoParams has its own text for an empty
  // value, so running this check first decides which one is returned.
  if (!value.empty()) return std::nullopt;
  cvnlib::LOGError("cv_ref_no хоосон байна.");
  return createParamError(kCvRefNoField);
}

// Wraps the text as a JSON string so that record fields and raw JSON values go through one rule.
// An empty text fails here too.
cvnlib::Err CheckCvRefNoText(const std::string& value) { return checkCvRefNoParams(ojson(value)); }

// The amount rule: required, a decimal number after trimming, above zero. The record keeps
// the text as sent.
cvnlib::Err CheckAmount(const std::string& amount) {
  if (amount.empty()) {
    cvnlib::LOGError("amount байхгүй");
    return createParamError("amount");
  }
  // Emptiness was tested before trimming, so an amount of spaces is not reported as missing: it
  // trims to an empty text and goes on to the number parse.
  std::string trimmed = TrimSpace(amount);
  std::optional<cvnlib::Decimal> value = cvnlib::Decimal::Parse(trimmed);
  if (!value) {
    cvnlib::LOGError("Amount Error : %s", cvnlib::Format("parsing %q: invalid syntax", trimmed));
    return createValueError("amount");
  }
  // A well-formed number can still be no amount: "0.00" is zero and "-5" is negative, and both get
  // the wrong-value error.
  if (value->IsNegative() || value->IsZero()) {
    cvnlib::LOGError("amount <= 0");
    return createValueError("amount");
  }
  return std::nullopt;
}

// The bill-type rule: empty becomes "1"; "1", "3" and "9" pass.
cvnlib::Err CheckBillType(std::string& bill_type) {
  // The field is taken by reference, so the default is stored in the record and later code sees
  // "1". A value such as "2" ends in the wrong-value error.
  if (bill_type.empty()) bill_type = "1";
  if (bill_type == "1" || bill_type == "3" || bill_type == "9") return std::nullopt;
  cvnlib::LOGError("vatps_bill_type буруу");
  return createValueError("vatps_bill_type");
}

// A sub-terminal program name, when the record has one, goes into the host's Program-Name
// header and the terminal's D862: it is held to the rule of the calling program's name.
template <class T>
cvnlib::Err CheckPrgName(const T& req) {
  // Decided at compile time for each record type. A record without a PrgName member compiles to
  // plain success; adding that member puts a record decoded through Decode under the rule with no
  // change here.
  if constexpr (requires { req.PrgName; }) {
    return checkProgramName(req.PrgName, kPrgNameField);
  } else {
    return std::nullopt;
  }
}

// An empty text from DecodeRecord means success. The program name is checked right after decoding,
// so a bad one is reported ahead of the validator's own checks.
template <class T>
cvnlib::Err Decode(const ojson& params, T& req, const char* format) {
  std::string err = data::DecodeRecord(params, req);
  if (!err.empty()) return DecodeError(format, err);
  return CheckPrgName(req);
}

// A required reference number: besides being there, it keeps the reference rule, since it
// reaches the host's Cv-Ref-No header.
cvnlib::Err RequiredCvRefNoText(const std::string& value) {
  // Presence comes first so that a missing number gets the "required" message; CheckCvRefNoText
  // alone would answer with the empty-field text.
  if (auto e = Required(value, kCvRefNoField)) return e;
  return CheckCvRefNoText(value);
}

}  // namespace

// Works on code points, so UTF-8 text has to be decoded with NextRune first. The default branch
// covers the run U+2000 to U+200A; the zero-width space U+200B lies outside it and does not count.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

cvnlib::BaseErrorType createParamError(std::string_view param) {
  return cvnlib::NewErrByCode(kInvalidDataCode, cvnlib::Format(kRequiredText, param));
}

cvnlib::BaseErrorType createValueError(std::string_view param) {
  return cvnlib::NewErrByCode(kInvalidDataCode, cvnlib::Format(kValueText, param));
}

cvnlib::BaseErrorType createCvRefNoError(std::string_view field, std::string_view text) {
  return cvnlib::NewErrByCode(kInvalidDataCode, cvnlib::Format(kCvRefNoText, field, text));
}

cvnlib::Err checkCvRefNoParams(const ojson& value) {
  // Null and empty text share one answer. is_string is asked before get_ref, which throws on a
  // value of another type.
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
    cvnlib::LOGError("cv_ref_no хоосон байна.");
    return createCvRefNoError(kCvRefNoField, kEmptyText);
  }
  // Other types are refused, not converted: the number 123 fails while the text "123" goes on to
  // the length check.
  if (!value.is_string()) return createCvRefNoError(kCvRefNoField, kWrongText);
  const std::string& text = value.get_ref<const std::string&>();
  // size() counts UTF-8 bytes, not letters: ten Cyrillic letters count as 20 towards the limit.
  if (text.size() > kCvRefNoMaxBytes) {
    cvnlib::LOGError("cv_ref_no талбар урт байна [%s]", text);
    return createCvRefNoError(kCvRefNoField, kTooLongText);
  }
  // The loop has no step of its own because NextRune advances i. White space refuses the text
  // wherever it stands; nothing is trimmed.
  for (size_t i = 0; i < text.size();) {
    char32_t c = cvnlib::NextRune(text, i);
    if (!IsUnicodeSpace(c)) continue;
    // Only the ordinary space is logged; a tab or no-break space gets the same error without a log
    // line.
    if (c == ' ') cvnlib::LOGError("cv_ref_no талбар буруу байна [%s]", text);
    return createCvRefNoError(kCvRefNoField, kWrongText);
  }
  // The reference goes into the host's Cv-Ref-No header and onto receipts: a control
  // character is no part of one.
  if (!util::IsPrintableText(text)) return createCvRefNoError(kCvRefNoField, kWrongText);
  return std::nullopt;
}

cvnlib::Err checkProgramName(std::string_view name, std::string_view field) {
  // The log gives the length in place of the over-long name.
  if (name.size() > kProgramNameMaxBytes) {
    cvnlib::LOGError("%s талбар урт байна [%d]", field, name.size());
    return createCvRefNoError(field, kTooLongText);
  }
  if (!util::IsPrintableText(name)) {
    cvnlib::LOGError("%s талбар буруу байна", field);
    return createCvRefNoError(field, kWrongText);
  }
  return std::nullopt;
}

// The amount is judged before the reference number, so a sale with both wrong reports the amount.
// cleanTrevoMpmSaleParams fills the same record type but checks them the other way round.
cvnlib::Err cleanSaleParams(const ojson& params, data::OperationSaleReqJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  if (auto e = CheckAmount(req.Amount)) return e;
  if (auto e = CheckCvRefNoText(req.CvRefNo)) return e;
  return CheckBillType(req.VatpsBillType);
}

cvnlib::Err cleanVoidParams(const ojson& params, data::OperationVoidReqJSON& req) {
  if (auto e = Decode(params, req, kVoidJsonError)) return e;
  if (auto e = CheckCvRefNoText(req.CvRefNo)) return e;
  return Required(req.TraceNo, "trace_no");
}

// A card read has no required members: it fails only on decoding or on a bad program name, if the
// record has one.
cvnlib::Err cleanReadNFCCardParams(const ojson& params, data::OperationNFCCardReqJSON& req) {
  return Decode(params, req, kSaleJsonError);
}

cvnlib::Err cleanReadBonusCardParams(const ojson& params, data::OperationBonusCardReqJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  return RequiredCvRefNoText(req.CvRefNo);
}

// Calls the decoder itself and logs its text before wrapping it in the error; Decode returns the
// wrapped error without that log line.
cvnlib::Err cleanCashSaleParams(const ojson& params, data::OperationCashSaleReqJSON& req) {
  std::string err = data::DecodeRecord(params, req);
  if (!err.empty()) {
    cvnlib::LOGError("%s", err);
    return DecodeError(kSaleJsonError, err);
  }
  return RequiredCvRefNoText(req.CvRefNo);
}

cvnlib::Err cleanSettlementParams(const ojson& params, data::OperationSettlementReqJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  return RequiredCvRefNoText(req.CvRefNo);
}

cvnlib::Err cleanSaleConfirmParams(const ojson& params, data::OperationSaleCompleteReqJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  if (auto e = Required(req.TraceNo, "trace_no")) return e;
  if (auto e = RequiredCvRefNoText(req.CvRefNo)) return e;
  // Listed bills carry their own ddtd and amount, so the top-level ddtd is required only when the
  // list is empty.
  const bool has_bills = !req.VatpsData.empty();
  if (!has_bills) {
    if (auto e = Required(req.Ddtd, "ddtd")) return e;
  }
  // The default is stored in the record. A value other than "1" skips the bill checks, so with "0"
  // even a listed bill without ddtd passes.
  if (req.IsVatps.empty()) req.IsVatps = "0";
  if (req.IsVatps == "1") {
    if (!has_bills) {
      if (auto e = Required(req.VatpsBillAmount, "vatps_bill_amount")) return e;
    }
    // Stops at the first incomplete bill: if the second of two lacks its amount, the first passes
    // both checks and the second gives the vatps_bill_amount error.
    for (const auto& bill : req.VatpsData) {
      if (auto e = Required(bill.Ddtd, "ddtd")) return e;
      if (auto e = Required(bill.VatpsBillAmount, "vatps_bill_amount")) return e;
    }
  }
  return std::nullopt;
}

cvnlib::Err cleanCancelParams(const ojson& params, data::OperationCancelReqJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  return RequiredCvRefNoText(req.CvRefNo);
}

cvnlib::Err cleanTrevoMpmSaleParams(const ojson& params, data::OperationSaleReqJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  if (auto e = CheckCvRefNoText(req.CvRefNo)) return e;
  if (auto e = CheckAmount(req.Amount)) return e;
  return CheckBillType(req.VatpsBillType);
}

cvnlib::Err cleaninappSaleParams(const ojson& params, data::InappSaleReqJSON& req) {
  if (auto e = Decode(params, req, kInappJsonError)) return e;
  if (auto e = RequiredCvRefNo(req.CvRefNo)) return e;
  if (auto e = CheckCvRefNoText(req.CvRefNo)) return e;
  return CheckAmount(req.Amount);
}

cvnlib::Err cleanTrevoInquiryParams(const ojson& params, data::InquiryReqJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  if (auto e = RequiredCvRefNo(req.CvRefNo)) return e;
  if (auto e = CheckCvRefNoText(req.CvRefNo)) return e;
  return Required(req.PaymentRequestID, "PaymentRequestID");
}

// An empty reference number is refused here as well, by the text rule, with the empty-field
// message.
cvnlib::Err cleanQuondaBalanceParams(const ojson& params, data::QuondaBalanceReqJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  return CheckCvRefNoText(req.CvRefNo);
}

cvnlib::Err cleanQuondaChargeParams(const ojson& params, data::QuondaChargeReqJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  if (auto e = CheckAmount(req.Amount)) return e;
  return CheckCvRefNoText(req.CvRefNo);
}

cvnlib::Err cleanCustomerCardReadParams(const ojson& params, data::CustomerCardReadReqJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  return CheckCvRefNoText(req.CvRefNo);
}

// The token comes last and is tested for presence only; its form is not judged.
cvnlib::Err cleanTrevoCpmSaleParams(const ojson& params, data::CpmSalePostJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  if (auto e = CheckCvRefNoText(req.CvRefNo)) return e;
  if (auto e = CheckAmount(req.Amount)) return e;
  return Required(req.PaymentToken, "payment_token");
}

cvnlib::Err cleanAlipayMpmSaleParams(const ojson& params,
                                     data::OperationAlipayMpmSaleReqJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  if (auto e = CheckCvRefNoText(req.CvRefNo)) return e;
  return CheckAmount(req.Amount);
}

// The payment method is asked for before the reference number and the amount, so a request lacking
// all three is told about PaymentMethodID.
cvnlib::Err cleanAlipayCpmSaleParams(const ojson& params,
                                     data::OperationAlipayCpmSaleReqJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  if (auto e = Required(req.PaymentMethodID, "PaymentMethodID")) return e;
  if (auto e = CheckCvRefNoText(req.CvRefNo)) return e;
  return CheckAmount(req.Amount);
}

// Both identifiers are required; a request lacking both is told about PaymentID.
cvnlib::Err cleanAlipayInquiryParams(const ojson& params,
                                     data::OperationAlipayInquiryReqJSON& req) {
  if (auto e = Decode(params, req, kSaleJsonError)) return e;
  if (auto e = CheckCvRefNoText(req.CvRefNo)) return e;
  if (auto e = Required(req.PaymentID, "PaymentID")) return e;
  return Required(req.PaymentRequestID, "PaymentRequestID");
}

cvnlib::Err cleanAlipayCancelParams(const ojson& params, data::OperationAlipayCancelReqJSON& req) {
  if (auto e = Decode(params, req, kCancelJsonError)) return e;
  if (auto e = CheckCvRefNoText(req.CvRefNo)) return e;
  return Required(req.PaymentRequestID, "PaymentRequestID");
}

// The amount must be above zero for a void too, and it is checked before the payment identifier.
cvnlib::Err cleanAlipayVoidParams(const ojson& params, data::OperationAlipayVoidReqJSON& req) {
  if (auto e = Decode(params, req, kAlipayVoidJsonError)) return e;
  if (auto e = CheckCvRefNoText(req.CvRefNo)) return e;
  if (auto e = CheckAmount(req.Amount)) return e;
  return Required(req.PaymentID, "PaymentID");
}

}  // namespace app::api
