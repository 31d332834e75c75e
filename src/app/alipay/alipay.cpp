// The Alipay operations: gates, request building, the sealed host call, reply mapping.
#include "app/alipay/alipay.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <type_traits>
#include <utility>

#include "app/backend/access_token.hpp"
#include "app/backend/host_client.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/util/health.hpp"
#include "cvnlib/decimal.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"

namespace app::alipay {

namespace {

using nlohmann::ordered_json;
using StringMap = std::map<std::string, std::string>;

constexpr const char* kNotRegisteredCode = "013";
constexpr const char* kNotRegisteredText = "Холболт баталгаажуулах шаардлагатай.";
constexpr const char* kNotEnabledCode = "100";
constexpr const char* kNotEnabledText = "Гүйлгээг хийх боломжгүй.";
constexpr const char* kAlipayEnabled = "1";

// These words work in two directions. The inquiry compares wait, canceled and finished with the
// order_status the host sends, while created, canceled and voided are written into ret by the
// operations themselves. A change to canceled therefore affects both what is recognised and what
// callers receive.
constexpr const char* kStatusCreated = "created";
constexpr const char* kStatusWait = "wait";
constexpr const char* kStatusCanceled = "canceled";
constexpr const char* kStatusFinished = "finished";
constexpr const char* kStatusVoided = "voided";
// Written by this code as the response code of an accepted operation and of a canceled order found
// by the inquiry; it is not copied from the host's resp_code.
constexpr const char* kCodeApproved = "000";
constexpr const char* kMsgCreated = "Хүсэлт амжилттай.";
constexpr const char* kMsgWait = "Хүсэлт амжилттай";  // no closing point, as the callers know it
constexpr const char* kMsgCanceledByHost = "Гүйлгээ цуцлагдсан";
constexpr const char* kMsgCanceled = "Амжилттай цуцалсан.";
constexpr const char* kMsgVoided = "Буцаалт амжилттай.";

// Members shown masked in the debug lines besides the common secret keys: the customer's
// payment code travels as payment_method_id.
constexpr const char* kExtraSecretKeys[] = {"payment_method_id"};

// Works on its own copy, so masking a request for the log leaves the one being sent as it is. The
// common keys go through MaskJson first; the extra keys are then looked up at the top level of the
// object.
ordered_json MaskForLog(ordered_json j) {
  j = cvnlib::MaskJson(j);
  if (j.is_object())
    for (const char* k : kExtraSecretKeys) {
      auto it = j.find(k);
      // The type test has to come before get, which throws on a value that is not a string. An
      // empty value stays empty, so the log still shows that an MPM order carried no customer
      // code.
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty())
        *it = cvnlib::MaskValue(it->get<std::string>());
    }
  return j;
}

template <class T>
cvnlib::Arg DebugArg(const T& v) {
  // The conversion uses the to_json overload of the type, so the log shows the wire keys, and a
  // new request or reply type needs just that overload to be logged here.
  return cvnlib::Arg(MaskForLog(ordered_json(v)));
}

cvnlib::Arg StringMapArg(const StringMap& m) {
  return cvnlib::Arg(ordered_json(cvnlib::MaskStringMap(m)));
}

void PutIfSet(ordered_json& j, const char* key, const std::string& v) {
  // An empty value leaves the key out altogether, instead of sending it as an empty string.
  if (!v.empty()) j[key] = v;
}

// Readers that keep a member absent or null as it was and throw on the wrong type.
template <class T>
void Read(const ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // A member that is itself a reply part is decoded by that part's own from_json, so reading
  // recurses. No conversion is made between types: an amount sent as the number 1050 throws, since
  // Value is a string, while "1050" is taken.
  it->get_to(out);
}

// The values every request shares.
struct Common {
  std::string TraceNo, TerminalDatetime, Model, ReaderID, TermAppName, Version, MerchantID,
      MerchantName, TerminalID;
};

// With advanceTrace set, each call uses up a trace number, and nothing gives it back if the host
// call later fails. Callers therefore pass the gates first and call this once per request. Without
// it TraceNo stays empty.
Common CommonValues(bool advanceTrace) {
  Common c;
  if (advanceTrace) {
    int64_t trace = 0;
    // A failed save keeps the new number in memory; the operation goes on.
    if (auto err = data::AdvanceTraceNo(trace)) cvnlib::LOGError("SaveConfigs Err %s", *err);
    // Padded with zeros to six digits, so trace 42 is sent as "000042".
    c.TraceNo = cvnlib::Format("%06d", trace);
  }
  c.TerminalDatetime = backend::LocalDateTimeIn(std::chrono::seconds(0));
  // Read once into a local record, so the model, serial number, merchant and terminal below all
  // come from the same reading of the configuration.
  const data::SysConfigData cfg = data::ReadConfig();
  // The defaults here and for TermAppName mean that model and term_app_name are present in every
  // request built from these values; reader_id and version have no default and may be left out.
  c.Model = cfg.AppSettings.Model.empty() ? kDefaultModel : cfg.AppSettings.Model;
  c.ReaderID = cfg.AppSettings.TerminalSN;
  c.TermAppName = data::GlCurrentProc().Snapshot().TermAppName;
  if (c.TermAppName.empty()) c.TermAppName = kDefaultTermAppName;
  c.Version = data::GlVersion();
  c.MerchantID = cfg.AppSettings.MerchantID;
  c.MerchantName = cfg.AppSettings.MerchantName;
  c.TerminalID = cfg.AppSettings.TerminalID;
  return c;
}

// The registration test comes first, then the merchant's Alipay flag; neither sends anything.
cvnlib::Err CheckGates() {
  if (!data::ReadConfig().IsInitialised())
    return cvnlib::NewErrByCode(kNotRegisteredCode, kNotRegisteredText);
  // The flag must equal "1" exactly; any other value, including an empty one, keeps the operations
  // closed.
  if (util::GlFlagsIsAlipay() != kAlipayEnabled)
    return cvnlib::NewErrByCode(kNotEnabledCode, kNotEnabledText);
  // An empty Err means success throughout, which is why callers can test it and return it in one
  // if statement.
  return std::nullopt;
}

template <class Reply>
cvnlib::Err Call(const ordered_json& request, const char* path, std::chrono::milliseconds timeout,
                 const char* errorLine, Reply& reply) {
  // Into decodes the answer straight into the caller's reply record. This step reports whether the
  // exchange worked, not whether the host agreed to the operation: that is judged afterwards by
  // Accepted, or by the order status in the inquiry. On an error the operations return at once and
  // leave the caller's result as it was.
  if (auto err = backend::GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption(
          &request, nullptr, path, timeout, util::JsonOut::Into(reply))) {
    // errorLine is a format holding one %s, which receives the error's text.
    cvnlib::LOGError(cvnlib::LogFormat(errorLine), err->Error());
    return err;
  }
  return std::nullopt;
}

cvnlib::BaseErrorType Refused(const data::BaseStringResponseJSON& result) {
  // The record is formatted into the message at this moment, so the status has to be set before
  // this is called. Its ret is whatever the caller passed in, because operations fill ret after
  // acceptance.
  return cvnlib::NewErrByCode(kRefusedCode, "%+v", ResultRecordArg(result));
}

// A reply whose result is not a success refuses the operation with status "ng"; an accepted one
// sets status "ok" and leaves the ret to the caller.
cvnlib::Err Accepted(const Result& reply, data::BaseStringResponseJSON& result) {
  // A reply without a result member decodes to an empty ResultStatus, which differs from "S" and
  // so counts as refused.
  if (reply.ResultStatus != kResultSuccess) {
    result.StatusCode = data::StatusNG;
    return Refused(result);
  }
  result.StatusCode = data::StatusOK;
  return std::nullopt;
}

// The sale request of an MPM order (no customer code) or a CPM payment; takes the next trace
// number.
AlipaySaleRequest SaleRequest(std::string_view paymentMethodId, std::string_view amount,
                              std::string_view cvRefNo) {
  const Common c = CommonValues(true);
  // The values follow the declaration order of AlipaySaleRequest. All are strings, so two swapped
  // entries would still compile and be sent under each other's keys.
  return {std::string(paymentMethodId),
          SaleAmountMinorUnits(amount),
          kCurrency,
          c.TraceNo,
          c.TerminalDatetime,
          c.Model,
          c.ReaderID,
          c.TermAppName,
          c.Version,
          c.MerchantID,
          c.MerchantName,
          std::string(cvRefNo),
          c.TerminalID};
}

// The members from trace_no to merchant_name, which every request has in this order; the four
// device values are left out when empty.
template <class Request>
void PutTraceDeviceMerchant(ordered_json& j, const Request& v) {
  // ordered_json keeps keys in the order they are inserted, so the order of these statements is
  // the order on the wire.
  j["trace_no"] = v.TraceNo;
  j["terminal_datetime"] = v.TerminalDatetime;
  PutIfSet(j, "model", v.Model);
  PutIfSet(j, "reader_id", v.ReaderID);
  PutIfSet(j, "term_app_name", v.TermAppName);
  PutIfSet(j, "version", v.Version);
  // The merchant members are written even when empty, so a cancel or refund sends merchant_name as
  // "".
  j["merchant_id"] = v.MerchantID;
  j["merchant_name"] = v.MerchantName;
}

// The ret of an accepted order, payment, cancel or refund.
StringMap OutcomeRet(std::string_view cvRefNo, const std::string& paymentId,
                     const std::string& paymentRequestId, const char* orderStatus,
                     const char* message) {
  // The code travels here under response_code, whereas the inquiry's ret uses resp_code; readers
  // of both need to look for both keys.
  return {{"cv_ref_no", std::string(cvRefNo)},
          {"payment_id", paymentId},
          {"payment_request_id", paymentRequestId},
          {"order_status", orderStatus},
          {"response_msg", message},
          {"response_code", kCodeApproved}};
}

// Each reply part's members as (key, member) in the order of its JSON form; one list serves
// reading and writing.
template <class R, class T>
concept RecordOf = std::is_same_v<std::remove_const_t<R>, T>;

// RecordOf strips const before comparing, so one overload serves a mutable record being read and a
// const one being written. The constraint is also what tells these otherwise identical templates
// apart. A member missing from its list is neither decoded nor written.
template <RecordOf<PaymentAmount> R, class F>
void EachField(R& v, F&& f) {
  f("currency", v.Currency);
  f("value", v.Value);
}
template <RecordOf<CodeDetail> R, class F>
void EachField(R& v, F&& f) {
  f("codeValue", v.CodeValue);
  f("codeValueType", v.CodeValueType);
  f("displayType", v.DisplayType);
}
template <RecordOf<OrderCodeForm> R, class F>
void EachField(R& v, F&& f) {
  // Each array element is decoded by the CodeDetail overload; an absent array leaves the vector
  // empty, which the MPM sale tests for.
  f("codeDetails", v.CodeDetails);
}
template <RecordOf<PaymentQuote> R, class F>
void EachField(R& v, F&& f) {
  f("guaranteed", v.Guaranteed);
  f("quoteCurrencyPair", v.QuoteCurrencyPair);
  f("quotePrice", v.QuotePrice);
}
template <RecordOf<PspCustomerInfo> R, class F>
void EachField(R& v, F&& f) {
  f("displayCustomerId", v.DisplayCustomerId);
  f("pspCustomerId", v.PspCustomerId);
  f("pspName", v.PspName);
}
template <RecordOf<Result> R, class F>
void EachField(R& v, F&& f) {
  f("resultCode", v.ResultCode);
  f("resultMessage", v.ResultMessage);
  f("resultStatus", v.ResultStatus);
}
template <RecordOf<AlipayBaseResponse> R, class F>
void EachField(R& v, F&& f) {
  // The keys mix two spellings and must match the host's exactly. A misspelt key raises no error:
  // the member simply keeps its default.
  f("actualPaymentAmount", v.ActualPaymentAmount);
  f("orderCodeForm", v.OrderCodeFormValue);
  f("paymentAmount", v.PaymentAmountValue);
  f("paymentCreateTime", v.PaymentCreateTime);
  f("paymentId", v.PaymentId);
  f("paymentQuote", v.PaymentQuoteValue);
  f("paymentRequestId", v.PaymentRequestId);
  f("paymentTime", v.PaymentTime);
  f("pspCustomerInfo", v.PspCustomerInfoValue);
  f("result", v.ResultValue);
  f("order_status", v.OrderStatus);
  f("resp_code", v.RespCode);
  f("resp_msg", v.RespMsg);
  f("refundAmount", v.RefundAmount);
  f("refundId", v.RefundId);
  f("refundRequestId", v.RefundRequestId);
}
template <RecordOf<AlipayCancelResponse> R, class F>
void EachField(R& v, F&& f) {
  f("paymentRequestId", v.PaymentRequestId);
  f("paymentId", v.PaymentId);
  f("order_status", v.OrderStatus);
  f("resp_code", v.RespCode);
  f("resp_msg", v.RespMsg);
  f("result", v.ResultValue);
}

template <class R>
void ReadFields(const ordered_json& j, R& v) {
  // Members are read one after another, so if one throws, those listed before it have already been
  // changed.
  EachField(v, [&](const char* key, auto& member) { Read(j, key, member); });
}

template <class R>
void WriteFields(ordered_json& j, const R& v) {
  // Starting from a fresh object drops whatever j held. Unlike PutIfSet in the requests, every
  // listed member is then written, empty or not.
  j = ordered_json::object();
  EachField(v, [&](const char* key, const auto& member) { j[key] = member; });
}

}  // namespace

// --- JSON forms ---

void from_json(const ordered_json& j, PaymentAmount& v) { ReadFields(j, v); }
// The JSON library finds these pairs by argument-dependent lookup, so they belong in the namespace
// of their types. Read and WriteFields reach nested parts through them.
void to_json(ordered_json& j, const PaymentAmount& v) { WriteFields(j, v); }
void from_json(const ordered_json& j, CodeDetail& v) { ReadFields(j, v); }
void to_json(ordered_json& j, const CodeDetail& v) { WriteFields(j, v); }
void from_json(const ordered_json& j, OrderCodeForm& v) { ReadFields(j, v); }
void to_json(ordered_json& j, const OrderCodeForm& v) { WriteFields(j, v); }
void from_json(const ordered_json& j, PaymentQuote& v) { ReadFields(j, v); }
void to_json(ordered_json& j, const PaymentQuote& v) { WriteFields(j, v); }
void from_json(const ordered_json& j, PspCustomerInfo& v) { ReadFields(j, v); }
void to_json(ordered_json& j, const PspCustomerInfo& v) { WriteFields(j, v); }
void from_json(const ordered_json& j, Result& v) { ReadFields(j, v); }
void to_json(ordered_json& j, const Result& v) { WriteFields(j, v); }

void to_json(ordered_json& j, const AlipaySaleRequest& v) {
  j = ordered_json::object();
  // Written even when empty: an MPM order sends "" here, and a CPM payment the customer's code.
  j["payment_method_id"] = v.PaymentMethodID;
  j["amount"] = v.Amount;
  j["currency"] = v.Currency;
  PutTraceDeviceMerchant(j, v);
  j["cv_ref_no"] = v.CvRefNo;
  j["terminal_id"] = v.TerminalID;
}

void to_json(ordered_json& j, const AlipayVoidRequest& v) {
  j = ordered_json::object();
  j["payment_id"] = v.PaymentID;
  j["amount"] = v.Amount;
  j["currency"] = v.Currency;
  PutTraceDeviceMerchant(j, v);
  j["cv_ref_no"] = v.CvRefNo;
  j["terminal_id"] = v.TerminalID;
}

// A cancel carries no amount, currency, cv_ref_no or terminal_id; the order is identified by
// payment_request_id alone.
void to_json(ordered_json& j, const AlipayCancelRequest& v) {
  j = ordered_json::object();
  j["payment_request_id"] = v.PaymentRequestID;
  PutTraceDeviceMerchant(j, v);
}

void from_json(const ordered_json& j, AlipayBaseResponse& v) {
  // A null reply leaves the record at its defaults. The sales and the refund then see an empty
  // ResultStatus and refuse, while the inquiry sees no order status.
  if (j.is_null()) return;
  // The test is needed because find on an array or a plain value just reports nothing found;
  // without it such a reply would pass as an empty one.
  if (!j.is_object()) throw std::invalid_argument("AlipayBaseResponse: not an object");
  ReadFields(j, v);
}

void to_json(ordered_json& j, const AlipayBaseResponse& v) { WriteFields(j, v); }

void from_json(const ordered_json& j, AlipayCancelResponse& v) {
  if (j.is_null()) return;
  if (!j.is_object()) throw std::invalid_argument("AlipayCancelResponse: not an object");
  ReadFields(j, v);
}

void to_json(ordered_json& j, const AlipayCancelResponse& v) { WriteFields(j, v); }

std::string SaleAmountMinorUnits(std::string_view amount) {
  // Decimal arithmetic keeps the result exact: "19.99" gives "1999", where a binary double would
  // give slightly less than 1999.
  return cvnlib::Decimal::ParseOrZero(amount).Times100().String();
}

cvnlib::Arg ResultRecordArg(const data::BaseStringResponseJSON& result) {
  // The record is assembled by hand, in the order its members are to be shown, so a member added
  // to the result type appears in messages only once it is added here too.
  cvnlib::RecordValue msg;
  msg.type_name = "cvnlib.MessageData";
  msg.fields.emplace_back("Body", cvnlib::Arg(result.Msg.Body));
  msg.fields.emplace_back("Code", cvnlib::Arg(result.Msg.Code));
  msg.fields.emplace_back("Module", cvnlib::Arg(result.Msg.Module));
  msg.fields.emplace_back("FormError", cvnlib::Arg(result.Msg.FormError));
  msg.fields.emplace_back("Level", cvnlib::Arg(result.Msg.Level));
  cvnlib::RecordValue rec;
  rec.type_name = "*data.BaseStringResponseJSON";
  rec.is_pointer = true;
  rec.fields.emplace_back("StatusCode", cvnlib::Arg(result.StatusCode));
  // Only ret passes through masking; the members of Msg are shown as they are.
  rec.fields.emplace_back("Ret", StringMapArg(result.Ret));
  rec.fields.emplace_back("Msg", cvnlib::Arg(std::move(msg)));
  return cvnlib::Arg(std::move(rec));
}

// --- operations ---

cvnlib::Err AlipayMpmSaleTransaction(std::string_view cvRefNo, std::string_view amount,
                                     std::string_view /*prgName*/,
                                     data::BaseStringResponseJSON& result) {
  // The gates come before the request is built because building it takes a trace number; a closed
  // gate uses none.
  if (auto err = CheckGates()) return err;
  const AlipaySaleRequest req = SaleRequest("", amount, cvRefNo);
  cvnlib::LOGDebug("Alipay mpmReq : [%+v\n]", DebugArg(req));
  AlipayBaseResponse resp;
  if (auto err =
          Call(ordered_json(req), kPathMpmSale, kOrderTimeout, "Alipay mpmReq error: %s", resp))
    return err;
  cvnlib::LOGDebug("Order Create Success");
  cvnlib::LOGDebug("Order Create-[%+v\n]", DebugArg(resp));

  if (auto err = Accepted(resp.ResultValue, result)) return err;
  // An accepted order without a code to show cannot be paid: refused, status left "ok".
  if (resp.OrderCodeFormValue.CodeDetails.empty()) return Refused(result);
  StringMap ret =
      OutcomeRet(cvRefNo, resp.PaymentId, resp.PaymentRequestId, kStatusCreated, kMsgCreated);
  // front is valid because an empty list was refused above. If the host sends several codes, the
  // first one is handed out.
  ret["qr_data"] = resp.OrderCodeFormValue.CodeDetails.front().CodeValue;
  // Ret is replaced only once everything has succeeded, so a refusal changes the status code but
  // leaves the earlier ret in place.
  result.Ret = std::move(ret);
  cvnlib::LOGDebug("AlipayMPMSale-out[%+v\n]", StringMapArg(result.Ret));
  return std::nullopt;
}

cvnlib::Err AlipayCpmSaleTransaction(std::string_view cvRefNo, std::string_view paymentMethodId,
                                     std::string_view amount, std::string_view /*prgName*/,
                                     data::BaseStringResponseJSON& result) {
  if (auto err = CheckGates()) return err;
  // The customer's code goes in as payment_method_id, the key that MaskForLog hides in the next
  // debug line.
  const AlipaySaleRequest req = SaleRequest(paymentMethodId, amount, cvRefNo);
  cvnlib::LOGDebug("Alipay cpmReq : [%+v\n]", DebugArg(req));
  AlipayBaseResponse resp;
  if (auto err =
          Call(ordered_json(req), kPathCpmSale, kOrderTimeout, "Alipay cpmReq error: %s", resp))
    return err;
  cvnlib::LOGDebug("CPM Order Create-[%+v\n]", DebugArg(resp));
  cvnlib::LOGDebug("cpmResp.Result [%+v\n]", DebugArg(resp.ResultValue));
  cvnlib::LOGDebug("cpmResp.Result.ResultStatus %s\n", resp.ResultValue.ResultStatus);

  if (auto err = Accepted(resp.ResultValue, result)) return err;
  // The ret says "created" whatever order_status the reply holds; a finished payment is reported
  // by the inquiry.
  result.Ret =
      OutcomeRet(cvRefNo, resp.PaymentId, resp.PaymentRequestId, kStatusCreated, kMsgCreated);
  cvnlib::LOGDebug("AlipayCPMSale-out[%+v\n]", StringMapArg(result.Ret));
  return std::nullopt;
}

cvnlib::Err AlipayInquiryTransaction(std::string_view paymentId, std::string_view paymentRequestId,
                                     std::string_view cvRefNo,
                                     data::BaseStringResponseJSON& result) {
  if (auto err = CheckGates()) return err;
  // The inquiry sends the caller's three values as they are and uses no trace number.
  const ordered_json req = {{"payment_id", std::string(paymentId)},
                            {"payment_request_id", std::string(paymentRequestId)},
                            {"cv_ref_no", std::string(cvRefNo)}};
  AlipayBaseResponse resp;
  if (auto err = Call(req, kPathInquiry, kInquiryTimeout, "Alipay mpmReq error: %s", resp))
    return err;

  // An answered inquiry counts as "ok" without a look at the reply's result member; what became of
  // the order is told by order_status in ret. For a status other than the three below, ret ends up
  // empty.
  result.StatusCode = data::StatusOK;
  StringMap ret;
  if (resp.OrderStatus == kStatusWait) {
    // The message is this code's own, but resp_code is passed on from the host.
    ret = {{"order_status", kStatusWait}, {"response_msg", kMsgWait}, {"resp_code", resp.RespCode}};
  } else if (resp.OrderStatus == kStatusCanceled) {
    // The fixed "000" says that the inquiry succeeded, although the order it asked about was
    // canceled.
    ret = {{"order_status", kStatusCanceled},
           {"response_msg", kMsgCanceledByHost},
           {"resp_code", kCodeApproved}};
  } else if (resp.OrderStatus == kStatusFinished) {
    // Here the text, code, times and identifiers all come from the reply, and are included even
    // when empty.
    ret = {{"order_status", kStatusFinished},  {"response_msg", resp.RespMsg},
           {"resp_code", resp.RespCode},       {"payment_create_time", resp.PaymentCreateTime},
           {"payment_time", resp.PaymentTime}, {"payment_request_id", resp.PaymentRequestId},
           {"payment_id", resp.PaymentId}};
    // Amount and currency appear together or not at all. The value is passed on as the host sent
    // it, with no division by 100: "1050" stays "1050".
    if (!resp.PaymentAmountValue.Value.empty()) {
      ret["amount"] = resp.PaymentAmountValue.Value;
      ret["currency"] = resp.PaymentAmountValue.Currency;
    }
    // The customer id decides for both keys, so a name that arrives without an id is left out.
    if (!resp.PspCustomerInfoValue.PspCustomerId.empty()) {
      ret["psp_customer_id"] = resp.PspCustomerInfoValue.PspCustomerId;
      ret["psp_name"] = resp.PspCustomerInfoValue.PspName;
    }
  }
  result.Ret = std::move(ret);
  cvnlib::LOGDebug("AlipayInquiry inqResp: [%+v]\n", DebugArg(resp));
  cvnlib::LOGDebug("AlipayInquiry out : [%+v]\n", ResultRecordArg(result));
  return std::nullopt;
}

cvnlib::Err AlipayCancelTransaction(std::string_view cvRefNo, std::string_view paymentRequestId,
                                    data::BaseStringResponseJSON& result) {
  if (auto err = CheckGates()) return err;
  const Common c = CommonValues(true);
  // Initialised in declaration order; the closing "" is MerchantName, so the configured name in c
  // is not sent. cvRefNo is not sent either and returns to the caller in ret.
  AlipayCancelRequest req{std::string(paymentRequestId),
                          c.TraceNo,
                          c.TerminalDatetime,
                          c.Model,
                          c.ReaderID,
                          c.TermAppName,
                          c.Version,
                          c.MerchantID,
                          ""};
  AlipayCancelResponse resp;
  if (auto err =
          Call(ordered_json(req), kPathCancel, kOrderTimeout, "Alipay mpmReq error: %s", resp))
    return err;
  if (auto err = Accepted(resp.ResultValue, result)) return err;
  // Both identifiers are taken from the reply, not from the caller's argument, so they are empty
  // if the host leaves them out.
  result.Ret =
      OutcomeRet(cvRefNo, resp.PaymentId, resp.PaymentRequestId, kStatusCanceled, kMsgCanceled);
  return std::nullopt;
}

cvnlib::Err AlipayVoidTransaction(std::string_view cvRefNo, std::string_view paymentId,
                                  std::string_view amount, data::BaseStringResponseJSON& result) {
  if (auto err = CheckGates()) return err;
  const Common c = CommonValues(true);
  // Unlike a sale, the amount is not multiplied: "10.5" is sent as "10.5", so the caller must
  // supply it in the unit the host expects. The three closing blanks are MerchantName, CvRefNo and
  // TerminalID.
  AlipayVoidRequest req{std::string(paymentId),
                        std::string(amount),
                        kCurrency,
                        c.TraceNo,
                        c.TerminalDatetime,
                        c.Model,
                        c.ReaderID,
                        c.TermAppName,
                        c.Version,
                        c.MerchantID,
                        "",
                        "",
                        ""};
  AlipayBaseResponse resp;
  if (auto err =
          Call(ordered_json(req), kPathRefund, kOrderTimeout, "Alipay voidReq error: %s", resp))
    return err;
  if (auto err = Accepted(resp.ResultValue, result)) return err;
  // The ret names the payment, not the refund: refundId, refundRequestId and refundAmount are
  // decoded and logged by no step here, and do not reach the caller.
  result.Ret =
      OutcomeRet(cvRefNo, resp.PaymentId, resp.PaymentRequestId, kStatusVoided, kMsgVoided);
  return std::nullopt;
}

}  // namespace app::alipay
