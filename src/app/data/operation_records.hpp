// The records of the operation APIs (POST /, POST /kiosk/v1, POST /fwd): the request envelope
// and the request record of each service, the reply envelope with its Exception form, and the
// kiosk result. JSON keys and the omit-when-empty rule are those the callers exchange.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace app::data {

using ojson = nlohmann::ordered_json;

// Field flags of the records' visitors.
inline constexpr int kOpt = 1;     // omitted from the JSON when empty
inline constexpr int kObject = 2;  // a JSON member that must be an object (or absent/null)

struct BinList {
  static constexpr const char* kTypeName = "BinList";
  std::string Bin;  // bin
  std::string Key;  // key
  template <class V>
  void Visit(V&& v) {
    v("bin", Bin, 0);
    v("key", Key, 0);
  }
};

// The request envelope. Other keys are ignored.
struct BaseOperationReqJSON {
  static constexpr const char* kTypeName = "BaseOperationReqJSON";
  std::string ServiceName;  // service_name
  ojson ServiceParams;      // service_params: object, omitted when empty (null when absent)
  std::vector<app::data::BinList> BinList;  // bin_list, omitted when empty
  template <class V>
  void Visit(V&& v) {
    v("service_name", ServiceName, 0);
    v("service_params", ServiceParams, kOpt | kObject);
    v("bin_list", BinList, kOpt);
  }
};

struct OperationSaleReqJSON {
  static constexpr const char* kTypeName = "OperationSaleReqJSON";
  std::string VatpsBillType;                // vatps_bill_type
  std::string CvRefNo;                      // cv_ref_no
  std::string Amount;                       // amount, kept as sent
  std::string PrgName;                      // prg_name
  std::string Pan;                          // pan
  ojson LoyaltyData;                        // loyalty_data (object)
  ojson AdditionalData;                     // additional_data (object)
  std::string QrData;                       // qr_data
  std::string CheckFoodtalon;               // check_foodtalon
  std::string ProgramName;                  // program_name
  std::string SaleType;                     // sale_type
  std::string Rrn;                          // rrn
  std::vector<app::data::BinList> BinList;  // bin_list
  std::string Round;                        // round
  template <class V>
  void Visit(V&& v) {
    v("vatps_bill_type", VatpsBillType, kOpt);
    v("cv_ref_no", CvRefNo, 0);
    v("amount", Amount, 0);
    v("prg_name", PrgName, 0);
    v("pan", Pan, kOpt);
    v("loyalty_data", LoyaltyData, kOpt | kObject);
    v("additional_data", AdditionalData, kOpt | kObject);
    v("qr_data", QrData, kOpt);
    v("check_foodtalon", CheckFoodtalon, kOpt);
    v("program_name", ProgramName, kOpt);
    v("sale_type", SaleType, kOpt);
    v("rrn", Rrn, kOpt);
    v("bin_list", BinList, kOpt);
    v("round", Round, kOpt);
  }
};

struct OperationVoidReqJSON {
  static constexpr const char* kTypeName = "OperationVoidReqJSON";
  std::string TraceNo, CvRefNo, QrData, Amount, Rrn, PrgName;
  template <class V>
  void Visit(V&& v) {
    v("trace_no", TraceNo, 0);
    v("cv_ref_no", CvRefNo, 0);
    v("qr_data", QrData, kOpt);
    v("amount", Amount, kOpt);
    v("rrn", Rrn, kOpt);
    v("prg_name", PrgName, kOpt);
  }
};

struct OperationNFCCardReqJSON {
  static constexpr const char* kTypeName = "OperationNFCCardReqJSON";
  std::string NfcCardType;  // nfc_card_type
  template <class V>
  void Visit(V&& v) {
    v("nfc_card_type", NfcCardType, 0);
  }
};

struct OperationBonusCardReqJSON {
  static constexpr const char* kTypeName = "OperationBonusCardReqJSON";
  std::string CvRefNo, BonusCardType;
  template <class V>
  void Visit(V&& v) {
    v("cv_ref_no", CvRefNo, 0);
    v("bonus_card_type", BonusCardType, 0);
  }
};

// One good of a VAT receipt.
struct CashVatpsStockJSON {
  static constexpr const char* kTypeName = "CashVatpsStockJSON";
  std::string Name, Code, BarCode, MeasureUnit, Qty, UnitPrice, TotalAmount, Vat, CityTax;
  template <class V>
  void Visit(V&& v) {
    v("name", Name, kOpt);
    v("code", Code, kOpt);
    v("barCode", BarCode, kOpt);
    v("measureUnit", MeasureUnit, kOpt);
    v("qty", Qty, kOpt);
    v("unitPrice", UnitPrice, kOpt);
    v("totalAmount", TotalAmount, kOpt);
    v("vat", Vat, kOpt);
    v("cityTax", CityTax, kOpt);
  }
};

// One card payment of a VAT receipt.
struct CashVatpsBankTxnJSON {
  static constexpr const char* kTypeName = "CashVatpsBankTxnJSON";
  std::string BankID, TerminalID, ApprovalCode, Rrn, Amount;
  template <class V>
  void Visit(V&& v) {
    v("bankId", BankID, kOpt);
    v("terminalId", TerminalID, kOpt);
    v("approvalCode", ApprovalCode, kOpt);
    v("rrn", Rrn, kOpt);
    v("amount", Amount, kOpt);
  }
};

// A VAT receipt of a cash sale, passed through to the operation.
struct CashVatpsDataJSON {
  static constexpr const char* kTypeName = "CashVatpsDataJSON";
  std::string Lottery, Amount, CashAmount, NonCashAmount, InternalCode, CityTax, BillID, RegisterNo,
      PosNo, MacAddress, BillIDSuffix, MerchantID, Date, DistrictCode, Vat, CustomerNo, BillType,
      TaxType;
  ojson Success;  // success: any value
  std::string QrData;
  std::vector<CashVatpsStockJSON> Stocks;
  std::vector<CashVatpsBankTxnJSON> BankTransactions;
  template <class V>
  void Visit(V&& v) {
    v("lottery", Lottery, kOpt);
    v("amount", Amount, kOpt);
    v("cashAmount", CashAmount, kOpt);
    v("nonCashAmount", NonCashAmount, kOpt);
    v("internalCode", InternalCode, kOpt);
    v("cityTax", CityTax, kOpt);
    v("billId", BillID, kOpt);
    v("registerNo", RegisterNo, kOpt);
    v("posNo", PosNo, kOpt);
    v("macAddress", MacAddress, kOpt);
    v("billIdSuffix", BillIDSuffix, kOpt);
    v("merchantId", MerchantID, kOpt);
    v("date", Date, kOpt);
    v("districtCode", DistrictCode, kOpt);
    v("vat", Vat, kOpt);
    v("customerNo", CustomerNo, kOpt);
    v("billType", BillType, kOpt);
    v("taxType", TaxType, kOpt);
    v("success", Success, kOpt);
    v("qrData", QrData, kOpt);
    v("stocks", Stocks, kOpt);
    v("bankTransactions", BankTransactions, kOpt);
  }
};

struct OperationCashSaleReqJSON {
  static constexpr const char* kTypeName = "OperationCashSaleReqJSON";
  std::string CvRefNo;
  std::vector<CashVatpsDataJSON> VatpsData;  // vatps_data
  ojson LoyaltyData;                         // loyalty_data (object)
  template <class V>
  void Visit(V&& v) {
    v("cv_ref_no", CvRefNo, 0);
    v("vatps_data", VatpsData, kOpt);
    v("loyalty_data", LoyaltyData, kOpt | kObject);
  }
};

struct OperationSettlementReqJSON {
  static constexpr const char* kTypeName = "OperationSettlementReqJSON";
  std::string CvRefNo, CardType;
  template <class V>
  void Visit(V&& v) {
    v("cv_ref_no", CvRefNo, 0);
    v("card_type", CardType, kOpt);
  }
};

// One VAT bill of a sale confirmation.
struct VatpsDataJSON {
  static constexpr const char* kTypeName = "VatpsDataJSON";
  std::string VatpsBillAmount, VatpsLottery, Ddtd;
  template <class V>
  void Visit(V&& v) {
    v("vatps_bill_amount", VatpsBillAmount, kOpt);
    v("vatps_lottery", VatpsLottery, kOpt);
    v("ddtd", Ddtd, kOpt);
  }
};

struct OperationSaleCompleteReqJSON {
  static constexpr const char* kTypeName = "OperationSaleCompleteReqJSON";
  std::string IsVatps, CvRefNo, TraceNo, VatpsBillAmount, VatpsLottery, Ddtd, PrgName;
  std::vector<VatpsDataJSON> VatpsData;  // vatps_data
  std::string Foodtalon;
  ojson EbarimtData;  // ebarimt_data: any value
  template <class V>
  void Visit(V&& v) {
    v("is_vatps", IsVatps, kOpt);
    v("cv_ref_no", CvRefNo, 0);
    v("trace_no", TraceNo, 0);
    v("vatps_bill_amount", VatpsBillAmount, kOpt);
    v("vatps_lottery", VatpsLottery, kOpt);
    v("ddtd", Ddtd, kOpt);
    v("prg_name", PrgName, kOpt);
    v("vatps_data", VatpsData, kOpt);
    v("foodtalon", Foodtalon, kOpt);
    v("ebarimt_data", EbarimtData, kOpt);
  }
};

struct OperationCancelReqJSON {
  static constexpr const char* kTypeName = "OperationCancelReqJSON";
  std::string CvRefNo, PrgName;
  template <class V>
  void Visit(V&& v) {
    v("cv_ref_no", CvRefNo, 0);
    v("prg_name", PrgName, 0);
  }
};

struct InappSaleReqJSON {
  static constexpr const char* kTypeName = "InappSaleReqJSON";
  std::string Amount, AppUserID, PaymentToken, ExpireDate, OrderID, CvRefNo, PrgName;
  template <class V>
  void Visit(V&& v) {
    v("amount", Amount, 0);
    v("app_user_id", AppUserID, 0);
    v("payment_token", PaymentToken, 0);
    v("expire_date", ExpireDate, 0);
    v("order_id", OrderID, 0);
    v("cv_ref_no", CvRefNo, 0);
    v("prg_name", PrgName, 0);
  }
};

struct InquiryReqJSON {
  static constexpr const char* kTypeName = "InquiryReqJSON";
  std::string QrData, CvRefNo, PaymentRequestID;
  template <class V>
  void Visit(V&& v) {
    v("qr_data", QrData, 0);
    v("cv_ref_no", CvRefNo, 0);
    v("payment_request_id", PaymentRequestID, 0);
  }
};

struct QuondaBalanceReqJSON {
  static constexpr const char* kTypeName = "QuondaBalanceReqJSON";
  std::string CvRefNo;
  template <class V>
  void Visit(V&& v) {
    v("cv_ref_no", CvRefNo, 0);
  }
};

struct QuondaChargeReqJSON {
  static constexpr const char* kTypeName = "QuondaChargeReqJSON";
  std::string CvRefNo, Amount;
  template <class V>
  void Visit(V&& v) {
    v("cv_ref_no", CvRefNo, 0);
    v("amount", Amount, 0);
  }
};

struct CustomerCardReadReqJSON {
  static constexpr const char* kTypeName = "CustomerCardReadReqJSON";
  std::string CvRefNo, KeyA, KeyB, Sector, Atr;
  template <class V>
  void Visit(V&& v) {
    v("cv_ref_no", CvRefNo, 0);
    v("key_a", KeyA, kOpt);
    v("key_b", KeyB, kOpt);
    v("sector", Sector, kOpt);
    v("atr", Atr, kOpt);
  }
};

struct CpmSalePostJSON {
  static constexpr const char* kTypeName = "CpmSalePostJSON";
  std::string Amount, CvRefNo, PaymentToken, SaleType, PrgName;
  template <class V>
  void Visit(V&& v) {
    v("amount", Amount, 0);
    v("cv_ref_no", CvRefNo, 0);
    v("payment_token", PaymentToken, 0);
    v("sale_type", SaleType, kOpt);
    v("prg_name", PrgName, 0);
  }
};

struct OperationAlipayMpmSaleReqJSON {
  static constexpr const char* kTypeName = "OperationAlipayMpmSaleReqJSON";
  std::string CvRefNo, Amount, PrgName;
  template <class V>
  void Visit(V&& v) {
    v("cv_ref_no", CvRefNo, 0);
    v("amount", Amount, 0);
    v("prg_name", PrgName, 0);
  }
};

struct OperationAlipayCpmSaleReqJSON {
  static constexpr const char* kTypeName = "OperationAlipayCpmSaleReqJSON";
  std::string CvRefNo, PaymentMethodID, Amount, PrgName;
  template <class V>
  void Visit(V&& v) {
    v("cv_ref_no", CvRefNo, 0);
    v("payment_method_id", PaymentMethodID, 0);
    v("amount", Amount, 0);
    v("prg_name", PrgName, 0);
  }
};

struct OperationAlipayInquiryReqJSON {
  static constexpr const char* kTypeName = "OperationAlipayInquiryReqJSON";
  std::string PaymentID, PaymentRequestID, CvRefNo;
  template <class V>
  void Visit(V&& v) {
    v("payment_id", PaymentID, 0);
    v("payment_request_id", PaymentRequestID, 0);
    v("cv_ref_no", CvRefNo, 0);
  }
};

struct OperationAlipayCancelReqJSON {
  static constexpr const char* kTypeName = "OperationAlipayCancelReqJSON";
  std::string CvRefNo, PaymentRequestID;
  template <class V>
  void Visit(V&& v) {
    v("cv_ref_no", CvRefNo, 0);
    v("payment_request_id", PaymentRequestID, 0);
  }
};

struct OperationAlipayVoidReqJSON {
  static constexpr const char* kTypeName = "OperationAlipayVoidReqJSON";
  std::string CvRefNo, PaymentID, Amount;
  template <class V>
  void Visit(V&& v) {
    v("cv_ref_no", CvRefNo, 0);
    v("payment_id", PaymentID, 0);
    v("amount", Amount, 0);
  }
};

// Decodes a JSON value into a record the way the callers' requests have always been read:
// unknown keys are ignored, null leaves a member as it is, a member of the wrong JSON type
// (a number for a text, say) is an error. Returns the decoder's error text, "" on success.
template <class T>
std::string DecodeRecord(const ojson& j, T& out);
// The record's JSON (members in order, optional ones left out when empty).
template <class T>
ojson EncodeRecord(const T& r);

// The reply envelope: `status`, then `response` (null when nothing was set).
struct BaseOperationRespJSON {
  bool Status = false;
  nlohmann::json Response;  // an object of any values, keys in sorted order
};
ojson ToJSON(const BaseOperationRespJSON& r);

// The Exception reply's inner record (keys written with these capitals).
struct OperationException {
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string TerminalId;
};
struct OperationRespException {
  OperationException Exception;
};
nlohmann::json ToJSON(const OperationRespException& r);

// The result of the kiosk hardware operations: `response`, `status`, `msg` (left out when
// empty).
struct HwBaseResult {
  std::map<std::string, nlohmann::json> Ret;  // response
  bool Status = false;                        // status
  std::map<std::string, std::string> Msg;     // msg
};
ojson ToJSON(const HwBaseResult& r);

}  // namespace app::data

#include "app/data/operation_records_impl.hpp"
