// The Alipay operations at the processing host, no terminal involved: an order paid by
// scanning the merchant's QR code (MPM), a payment by the customer's code (CPM), the order
// inquiry, the order cancel and the refund. Every call is sealed in the host envelope.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/records.hpp"
#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"

namespace app::alipay {

// --- wire values ---
inline constexpr const char* kPathMpmSale = "/alipay/v1/api/order_code";
inline constexpr const char* kPathCpmSale = "/alipay/v1/api/payment_code";
inline constexpr const char* kPathInquiry = "/alipay/v1/api/payment_notify";
inline constexpr const char* kPathCancel = "/alipay/v1/api/cancel";
inline constexpr const char* kPathRefund = "/alipay/v1/api/refund";
inline constexpr std::chrono::seconds kOrderTimeout{30};
inline constexpr std::chrono::seconds kInquiryTimeout{10};

inline constexpr const char* kCurrency = "MNT";
inline constexpr const char* kDefaultModel = "ND";
inline constexpr const char* kDefaultTermAppName = "linvarro";
inline constexpr const char* kResultSuccess = "S";
// The code of a refused operation (no row of the code table: the message is formed from it).
inline constexpr const char* kRefusedCode = "Хүсэлт амжилтгүй.";

// --- requests ---

// The sale (MPM, CPM) and the refund: one layout, the first key differs.
struct AlipaySaleRequest {
  std::string PaymentMethodID;   // payment_method_id: the customer's code (CPM), "" (MPM)
  std::string Amount;            // amount: minor units as decimal text
  std::string Currency;          // currency
  std::string TraceNo;           // trace_no: six digits
  std::string TerminalDatetime;  // terminal_datetime: local "YYYY-MM-DD hh:mm:ss"
  std::string Model;             // model, omitted when empty
  std::string ReaderID;          // reader_id, omitted when empty
  std::string TermAppName;       // term_app_name, omitted when empty
  std::string Version;           // version, omitted when empty
  std::string MerchantID;        // merchant_id
  std::string MerchantName;      // merchant_name
  std::string CvRefNo;           // cv_ref_no
  std::string TerminalID;        // terminal_id
};
struct AlipayVoidRequest {
  std::string PaymentID;  // payment_id: the payment to refund
  std::string Amount;     // amount: the request's, unchanged
  std::string Currency, TraceNo, TerminalDatetime, Model, ReaderID, TermAppName, Version;
  std::string MerchantID;
  std::string MerchantName;  // always ""
  std::string CvRefNo;       // always ""
  std::string TerminalID;    // always ""
};
struct AlipayCancelRequest {
  std::string PaymentRequestID;  // payment_request_id
  std::string TraceNo, TerminalDatetime, Model, ReaderID, TermAppName, Version;
  std::string MerchantID;
  std::string MerchantName;  // always ""
};
void to_json(nlohmann::ordered_json& j, const AlipaySaleRequest& v);
void to_json(nlohmann::ordered_json& j, const AlipayVoidRequest& v);
void to_json(nlohmann::ordered_json& j, const AlipayCancelRequest& v);

// --- replies ---

struct PaymentAmount {
  std::string Currency;  // currency
  std::string Value;     // value
};
struct CodeDetail {
  std::string CodeValue;      // codeValue
  std::string CodeValueType;  // codeValueType
  std::string DisplayType;    // displayType
};
struct OrderCodeForm {
  std::vector<CodeDetail> CodeDetails;  // codeDetails
};
struct PaymentQuote {
  bool Guaranteed = false;        // guaranteed
  std::string QuoteCurrencyPair;  // quoteCurrencyPair
  double QuotePrice = 0;          // quotePrice
};
struct PspCustomerInfo {
  std::string DisplayCustomerId;  // displayCustomerId
  std::string PspCustomerId;      // pspCustomerId
  std::string PspName;            // pspName
};
struct Result {
  std::string ResultCode;     // resultCode
  std::string ResultMessage;  // resultMessage
  std::string ResultStatus;   // resultStatus: "S" on success
};

// The parts' JSON forms (decoding as for the replies below).
void from_json(const nlohmann::ordered_json& j, PaymentAmount& v);
void to_json(nlohmann::ordered_json& j, const PaymentAmount& v);
void from_json(const nlohmann::ordered_json& j, CodeDetail& v);
void to_json(nlohmann::ordered_json& j, const CodeDetail& v);
void from_json(const nlohmann::ordered_json& j, OrderCodeForm& v);
void to_json(nlohmann::ordered_json& j, const OrderCodeForm& v);
void from_json(const nlohmann::ordered_json& j, PaymentQuote& v);
void to_json(nlohmann::ordered_json& j, const PaymentQuote& v);
void from_json(const nlohmann::ordered_json& j, PspCustomerInfo& v);
void to_json(nlohmann::ordered_json& j, const PspCustomerInfo& v);
void from_json(const nlohmann::ordered_json& j, Result& v);
void to_json(nlohmann::ordered_json& j, const Result& v);

struct AlipayBaseResponse {
  PaymentAmount ActualPaymentAmount;     // actualPaymentAmount
  OrderCodeForm OrderCodeFormValue;      // orderCodeForm
  PaymentAmount PaymentAmountValue;      // paymentAmount
  std::string PaymentCreateTime;         // paymentCreateTime
  std::string PaymentId;                 // paymentId
  PaymentQuote PaymentQuoteValue;        // paymentQuote
  std::string PaymentRequestId;          // paymentRequestId
  std::string PaymentTime;               // paymentTime
  PspCustomerInfo PspCustomerInfoValue;  // pspCustomerInfo
  Result ResultValue;                    // result
  std::string OrderStatus;               // order_status
  std::string RespCode;                  // resp_code
  std::string RespMsg;                   // resp_msg
  PaymentAmount RefundAmount;            // refundAmount
  std::string RefundId;                  // refundId
  std::string RefundRequestId;           // refundRequestId
};
struct AlipayCancelResponse {
  std::string PaymentRequestId;  // paymentRequestId
  std::string PaymentId;         // paymentId
  std::string OrderStatus;       // order_status
  std::string RespCode;          // resp_code
  std::string RespMsg;           // resp_msg
  Result ResultValue;            // result
};
// Decoding: absent or null members keep their values, unknown members are ignored, a member of
// the wrong JSON type throws.
void from_json(const nlohmann::ordered_json& j, AlipayBaseResponse& v);
void from_json(const nlohmann::ordered_json& j, AlipayCancelResponse& v);
void to_json(nlohmann::ordered_json& j, const AlipayBaseResponse& v);
void to_json(nlohmann::ordered_json& j, const AlipayCancelResponse& v);

// --- values common to the requests ---

// The sale amount in minor units: the amount times 100 as an exact decimal text without
// trailing zeros ("10.5" -> "1050", "0.015" -> "1.5"); a text that is no number counts as 0.
std::string SaleAmountMinorUnits(std::string_view amount);

// --- operations (the result record is the caller's) ---

[[nodiscard]] cvnlib::Err AlipayMpmSaleTransaction(std::string_view cvRefNo,
                                                   std::string_view amount,
                                                   std::string_view prgName,
                                                   data::BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err AlipayCpmSaleTransaction(std::string_view cvRefNo,
                                                   std::string_view paymentMethodId,
                                                   std::string_view amount,
                                                   std::string_view prgName,
                                                   data::BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err AlipayInquiryTransaction(std::string_view paymentId,
                                                   std::string_view paymentRequestId,
                                                   std::string_view cvRefNo,
                                                   data::BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err AlipayCancelTransaction(std::string_view cvRefNo,
                                                  std::string_view paymentRequestId,
                                                  data::BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err AlipayVoidTransaction(std::string_view cvRefNo,
                                                std::string_view paymentId, std::string_view amount,
                                                data::BaseStringResponseJSON& result);

// The %+v form of a result record, with the secret members of `ret` masked (refusal errors
// carry it in their message).
cvnlib::Arg ResultRecordArg(const data::BaseStringResponseJSON& result);

}  // namespace app::alipay
