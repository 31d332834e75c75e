/*
 * Builds the payment, settlement, card-reading and loyalty requests as tag lists. The usual path
 * adds the request's own fields, stores the reference number in the shared current operation,
 * merges that operation's mandatory tags and ends in FinishWithHost, which may refuse the request
 * or add the host's settings before filling `out`. SetCvRefNo must run before AddMandatoryTags, or
 * the merge would work with the number of an earlier operation. The place of an element differs
 * between commands, so builders share a helper only where their order is the same. The
 * loyalty-scheme requests stop after the mandatory tags and cannot fail.
 */
#include "app/ecr/builders_payment.hpp"

#include "app/data/current_proc.hpp"
#include "app/ecr/builders_common.hpp"

namespace app::ecr {

namespace {

using cvnlib::DataElementList;
using cvnlib::Err;
using namespace detail;

// Tags of this family.
constexpr std::string_view kTagAmount = "DB04";
constexpr std::string_view kTagQuondaCard = "DB05";
constexpr std::string_view kTagTraceNo = "DB0B";
constexpr std::string_view kTagRrn = "DB25";
// Added directly by two builders, PrepareInsertCardAppData and PrepareReadBonusCardAppData; the
// others leave DB81 to the mandatory tags.
constexpr std::string_view kTagCvRefNo = "DB81";
constexpr std::string_view kTagIsVatps = "DBE1";
constexpr std::string_view kTagBillType = "DBE2";
constexpr std::string_view kTagBillAmount = "DBE5";
constexpr std::string_view kTagLottery = "DBE6";
constexpr std::string_view kTagDdtd = "DBE7";
constexpr std::string_view kTagCardType = "D82C";
constexpr std::string_view kTagLoyalty = "D835";
constexpr std::string_view kTagFoodTalonCheck = "D83E";
constexpr std::string_view kTagFoodTalon = "D83F";
constexpr std::string_view kTagKeyA = "D85A";
constexpr std::string_view kTagPrgName = "D862";
constexpr std::string_view kTagKeyB = "D86A";
constexpr std::string_view kTagNfcCardType = "D876";
constexpr std::string_view kTagBonusCardType = "D878";
constexpr std::string_view kTagSector = "D87A";
constexpr std::string_view kTagAtr = "D88A";
constexpr std::string_view kTagPaymentType = "D912";
constexpr std::string_view kTagQrData = "DD02";
constexpr std::string_view kTagPaymentRequestId = "DD06";

// Serves both as a value to send and as the text that operation and request fields are compared
// with. The comparison is exact, so "YES" does not count.
constexpr std::string_view kYes = "yes";
constexpr std::string_view kOne = "1";

// D835, D83E, D83E from the current operation: its loyalty data, its food-coupon check and its
// additional data (the two D83E are independent).
void AddSaleFlags(DataElementList& m) {
  // A single snapshot feeds the three tests, so the flags describe one state of the operation even
  // if it is updated meanwhile.
  const data::CurrentProc p = data::GlCurrentProc().Snapshot();
  // Anything but null counts here, so an empty object or an array also sets the flag.
  if (!p.LoyaltyData.is_null()) m.AddStringElement(kTagLoyalty, kYes);
  if (p.CheckFoodTalon == kYes) m.AddStringElement(kTagFoodTalonCheck, kOne);
  if (!p.AdditionalData.is_null()) m.AddStringElement(kTagFoodTalonCheck, kOne);
}

// D835 when the request carried loyalty data (an object, even an empty one).
void AddLoyaltyWhenPresent(DataElementList& m, const OperationSaleReqJSON& req) {
  // Looks at the request, not at the current operation, and is stricter than AddSaleFlags: an
  // array or a text is not null, but it is no object either and adds nothing.
  if (req.LoyaltyData.is_object()) m.AddStringElement(kTagLoyalty, kYes);
}

// Passing the address of `amount` is what turns the limit check on, and the pointer is needed just
// for this call. With a limit of 100, "100.00" passes and "100.01" is refused with code "003". The
// check takes place only when the bridge relays host traffic.
Err FinishLimited(DataElementList& m, BaseStringResponseJSON& result, std::string_view amount,
                  DataElementList& out) {
  return FinishWithHost(m, result, &amount, out);
}

// The null pointer skips the amount limit. The health check still runs when relaying, so these
// requests can fail too.
Err Finish(DataElementList& m, BaseStringResponseJSON& result, DataElementList& out) {
  return FinishWithHost(m, result, nullptr, out);
}

// [M] and [H] around nothing else: the reference number first when given.
Err MandatoryOnly(uint8_t command, const std::string_view* cvRefNo, BaseStringResponseJSON& result,
                  DataElementList& out) {
  DataElementList m = NewMessage(command);
  // A null pointer leaves the operation's stored number alone, and the merge below works with
  // whatever an earlier step put there. An empty text is different: it is stored and replaces that
  // number.
  if (cvRefNo) SetCvRefNo(*cvRefNo);
  AddMandatoryTags(m);
  return Finish(m, result, out);
}

// DB04; DBE2; Ref; [M]; D835 of the request; [H] with the limit (0x75, 0x65, 0x51).
Err AmountBillMandatoryLoyalty(uint8_t command, const OperationSaleReqJSON& req,
                               BaseStringResponseJSON& result, DataElementList& out,
                               bool withQrData = false) {
  DataElementList m = NewMessage(command);
  // The amount is scaled by 100 before packing, so "12.50" goes out as the digits 1250 in the
  // tag's fixed length.
  AddAmountBcd(m, kTagAmount, req.Amount);
  m.AddStringElement(kTagBillType, req.VatpsBillType);
  // Changes shared state, not just this message: the number stays stored even when the host check
  // below fails and no request comes out.
  SetCvRefNo(req.CvRefNo);
  AddMandatoryTags(m);
  AddLoyaltyWhenPresent(m, req);
  // The QR text comes after the loyalty flag and is handed over with a split limit instead of as
  // one plain string. PrepareTrevoMpmSaleAppData is the caller that asks for it.
  if (withQrData) m.AddStrByteSplit(kTagQrData, req.QrData, kQrSplitLimit);
  return FinishLimited(m, result, req.Amount, out);
}

// The pre-authorisation family: DB04; DBE2; Ref; [M]; DB25 (completions); sale flags; [H].
Err PreAuthFamily(uint8_t command, const OperationSaleReqJSON& req, bool withRrn,
                  BaseStringResponseJSON& result, DataElementList& out) {
  DataElementList m = NewMessage(command);
  AddAmountBcd(m, kTagAmount, req.Amount);
  m.AddStringElement(kTagBillType, req.VatpsBillType);
  SetCvRefNo(req.CvRefNo);
  AddMandatoryTags(m);
  // The place of DB25, between the mandatory tags and the flags, is the one difference between
  // completions and the rest of the family. The value is passed on without a test for empty.
  if (withRrn) m.AddStringElement(kTagRrn, req.Rrn);
  // These flags come from the current operation, so its loyalty, coupon and additional data must
  // be set before the builder is called; the same fields in `req` are not consulted.
  AddSaleFlags(m);
  return FinishLimited(m, result, req.Amount, out);
}

// DB0B number BCD of the trace number; Ref; [M]; DD02 (when asked); [H].
Err TraceMandatory(uint8_t command, std::string_view traceNo, std::string_view cvRefNo,
                   const std::string_view* qrData, BaseStringResponseJSON& result,
                   DataElementList& out) {
  DataElementList m = NewMessage(command);
  // Packed without the scaling that amounts get: trace number "123" keeps the digits 123, while an
  // amount of "123" would become 12300.
  AddNumberBcd(m, kTagTraceNo, traceNo);
  SetCvRefNo(cvRefNo);
  AddMandatoryTags(m);
  // The pointer decides, not the text: an empty QR text is still handed on, and null leaves DD02
  // out.
  if (qrData) m.AddStrByteSplit(kTagQrData, *qrData, kQrSplitLimit);
  return Finish(m, result, out);
}

// DB0B; Ref; [M]; DBE1; the D83F food coupon: the head of both sale confirmations.
DataElementList SaleCompleteHead(const OperationSaleCompleteReqJSON& req) {
  // Returns an unfinished message: each caller adds its bill fields and must still call Finish.
  // The food coupon is not added here, because both callers place it after DBE7 through
  // AddFoodTalon.
  DataElementList m = NewMessage(cmd::kSaleComplete);
  AddNumberBcd(m, kTagTraceNo, req.TraceNo);
  SetCvRefNo(req.CvRefNo);
  AddMandatoryTags(m);
  m.AddStringElement(kTagIsVatps, req.IsVatps);
  return m;
}

void AddFoodTalon(DataElementList& m, const OperationSaleCompleteReqJSON& req) {
  // Any other answer leaves the tag out; no "no" is sent in its place.
  if (req.Foodtalon == kYes) m.AddStringElement(kTagFoodTalon, kYes);
}

// Takes no reference number, so the merge uses the one already stored in the operation. Without
// the host step there is no error to report, and the list is returned directly.
DataElementList LoyaltyScheme(uint8_t command) {
  DataElementList m = NewMessage(command);
  AddMandatoryTags(m);
  return m;
}

}  // namespace

Err PrepareSaleAppData(const OperationSaleReqJSON& req, BaseStringResponseJSON& result,
                       DataElementList& out) {
  DataElementList m = NewMessage(cmd::kSale);
  AddAmountBcd(m, kTagAmount, req.Amount);
  SetCvRefNo(req.CvRefNo);
  AddMandatoryTags(m);
  // The bill type follows the mandatory tags here and in PrepareProcessTxnAppData; the other
  // builders that send it put it before them.
  m.AddStringElement(kTagBillType, req.VatpsBillType);
  AddSaleFlags(m);
  return FinishLimited(m, result, req.Amount, out);
}

// The same fields as PrepareSaleAppData with the bill type moved forward and without flags:
// loyalty or coupon data in the operation adds nothing here.
Err PrepareInsertCardSaleAppData(const OperationSaleReqJSON& req, BaseStringResponseJSON& result,
                                 DataElementList& out) {
  DataElementList m = NewMessage(cmd::kInsertCardSale);
  AddAmountBcd(m, kTagAmount, req.Amount);
  m.AddStringElement(kTagBillType, req.VatpsBillType);
  SetCvRefNo(req.CvRefNo);
  AddMandatoryTags(m);
  return FinishLimited(m, result, req.Amount, out);
}

Err PrepareInsertPinGsAppData(const OperationSaleReqJSON& req, BaseStringResponseJSON& result,
                              DataElementList& out) {
  return AmountBillMandatoryLoyalty(cmd::kInsertPinGs, req, result, out);
}

Err PrepareInsertCardAppData(const OperationSaleReqJSON& req, BaseStringResponseJSON& result,
                             DataElementList& out) {
  DataElementList m = NewMessage(cmd::kInsertCard);
  AddAmountBcd(m, kTagAmount, req.Amount);
  // Written straight from the request, ahead of the bill type. The same number is stored two lines
  // below, so the merged tags and this element agree.
  m.AddStringElement(kTagCvRefNo, req.CvRefNo);
  m.AddStringElement(kTagBillType, req.VatpsBillType);
  SetCvRefNo(req.CvRefNo);
  AddMandatoryTags(m);
  AddLoyaltyWhenPresent(m, req);
  return FinishLimited(m, result, req.Amount, out);
}

Err PrepareInsertPinAppData(const OperationSaleReqJSON& req, BaseStringResponseJSON& result,
                            DataElementList& out) {
  return AmountBillMandatoryLoyalty(cmd::kInsertPin, req, result, out);
}

// Follows the order of PrepareSaleAppData, but the loyalty flag is taken from the request and no
// coupon flag is sent.
Err PrepareProcessTxnAppData(const OperationSaleReqJSON& req, BaseStringResponseJSON& result,
                             DataElementList& out) {
  DataElementList m = NewMessage(cmd::kProcessTxn);
  AddAmountBcd(m, kTagAmount, req.Amount);
  SetCvRefNo(req.CvRefNo);
  AddMandatoryTags(m);
  m.AddStringElement(kTagBillType, req.VatpsBillType);
  AddLoyaltyWhenPresent(m, req);
  return FinishLimited(m, result, req.Amount, out);
}

Err PrepareCancelTxnAppData(std::string_view cvRefNo, std::string_view prgName,
                            BaseStringResponseJSON& result, DataElementList& out) {
  DataElementList m = NewMessage(cmd::kCancelTxn);
  // An empty name leaves D862 out completely; a given one goes ahead of the mandatory tags.
  if (!prgName.empty()) m.AddStringElement(kTagPrgName, prgName);
  SetCvRefNo(cvRefNo);
  AddMandatoryTags(m);
  return Finish(m, result, out);
}

// Carries no amount, so there is nothing to hold against the limit, but the reference number is
// stored before the merge.
Err PrepareCashSaleAppData(std::string_view cvRefNo, BaseStringResponseJSON& result,
                           DataElementList& out) {
  return MandatoryOnly(cmd::kCashSale, &cvRefNo, result, out);
}

Err PrepareVoidAppData(std::string_view traceNo, std::string_view cvRefNo,
                       BaseStringResponseJSON& result, DataElementList& out) {
  // The null argument keeps DD02 out, which is the difference in layout from
  // PrepareTrevoMpmVoidAppData.
  return TraceMandatory(cmd::kVoid, traceNo, cvRefNo, nullptr, result, out);
}

Err PrepareSettlementAppData(std::string_view cvRefNo, std::string_view cardType,
                             BaseStringResponseJSON& result, DataElementList& out) {
  DataElementList m = NewMessage(cmd::kSettlement);
  SetCvRefNo(cvRefNo);
  AddMandatoryTags(m);
  // Added after the mandatory tags and without a test, so an empty card type is passed on as well.
  m.AddStringElement(kTagCardType, cardType);
  return Finish(m, result, out);
}

Err PrepareSettlementPrintAppData(BaseStringResponseJSON& result, DataElementList& out) {
  // Takes no reference number: the print request runs under the one already stored in the
  // operation.
  return MandatoryOnly(cmd::kSettlementPrint, nullptr, result, out);
}

// The form for a single bill: amount, lottery and DBE7 are taken from the request itself, and the
// entries of VatpsData are not read.
Err PrepareSaleCompleteAppDataOld(const OperationSaleCompleteReqJSON& req,
                                  BaseStringResponseJSON& result, DataElementList& out) {
  DataElementList m = SaleCompleteHead(req);
  AddAmountBcd(m, kTagBillAmount, req.VatpsBillAmount);
  m.AddStringElement(kTagLottery, req.VatpsLottery);
  m.AddStringElement(kTagDdtd, req.Ddtd);
  AddFoodTalon(m, req);
  return Finish(m, result, out);
}

// The form for several bills. The request's own lottery and DBE7 come first, with no amount of
// their own, then the food coupon, then one group for each bill.
Err PrepareSaleCompleteAppData(const OperationSaleCompleteReqJSON& req,
                               BaseStringResponseJSON& result, DataElementList& out) {
  DataElementList m = SaleCompleteHead(req);
  m.AddStringElement(kTagLottery, req.VatpsLottery);
  m.AddStringElement(kTagDdtd, req.Ddtd);
  AddFoodTalon(m, req);
  // Each round adds DBE5, DBE6, DBE7 in that order, so the values of one bill stay together. Two
  // bills give two groups after the leading DBE6 and DBE7; an empty list gives none, and the
  // request then has no DBE5.
  for (const auto& bill : req.VatpsData) {
    AddAmountBcd(m, kTagBillAmount, bill.VatpsBillAmount);
    m.AddStringElement(kTagLottery, bill.VatpsLottery);
    m.AddStringElement(kTagDdtd, bill.Ddtd);
  }
  return Finish(m, result, out);
}

// Built like the settlement print, from the operation's stored state alone.
Err PrepareLastTxnAppData(BaseStringResponseJSON& result, DataElementList& out) {
  return MandatoryOnly(cmd::kLastTxn, nullptr, result, out);
}

Err PrepareCitizenIdentityAppData(BaseStringResponseJSON& result, DataElementList& out) {
  return MandatoryOnly(cmd::kCitizenIdentity, nullptr, result, out);
}

Err PrepareReadNFCCardAppData(std::string_view nfcCardType, BaseStringResponseJSON& result,
                              DataElementList& out) {
  DataElementList m = NewMessage(cmd::kReadNFCCard);
  // Precedes the merge. SetCvRefNo is not called, so the number of the operation in progress stays
  // in force.
  m.AddStringElement(kTagNfcCardType, nfcCardType);
  AddMandatoryTags(m);
  return Finish(m, result, out);
}

Err PrepareReadBonusCardAppData(std::string_view cvRefNo, std::string_view bonusCardType,
                                BaseStringResponseJSON& result, DataElementList& out) {
  DataElementList m = NewMessage(cmd::kReadBonusCard);
  // The argument goes into this element and is not stored, so the shared operation keeps its own
  // number.
  m.AddStringElement(kTagCvRefNo, cvRefNo);
  m.AddStringElement(kTagBonusCardType, bonusCardType);
  AddMandatoryTags(m);  // its DB81 is the operation's own reference number
  return Finish(m, result, out);
}

Err PrepareTrevoMpmSaleQrAppData(const OperationSaleReqJSON& req, BaseStringResponseJSON& result,
                                 DataElementList& out) {
  // The same layout as PrepareTrevoMpmSaleAppData without the QR text; amount, limit and loyalty
  // flag are handled alike.
  return AmountBillMandatoryLoyalty(cmd::kTrevoMpmSaleQr, req, result, out);
}

Err PrepareTrevoMpmSaleAppData(const OperationSaleReqJSON& req, BaseStringResponseJSON& result,
                               DataElementList& out) {
  return AmountBillMandatoryLoyalty(cmd::kTrevoMpmSale, req, result, out, true);
}

Err PrepareTrevoMpmVoidQrAppData(std::string_view traceNo, std::string_view cvRefNo,
                                 BaseStringResponseJSON& result, DataElementList& out) {
  return TraceMandatory(cmd::kTrevoMpmVoidQr, traceNo, cvRefNo, nullptr, result, out);
}

Err PrepareTrevoMpmVoidAppData(std::string_view traceNo, std::string_view cvRefNo,
                               std::string_view qrData, BaseStringResponseJSON& result,
                               DataElementList& out) {
  // Passing the address of the parameter is fine because TraceMandatory uses it before returning
  // and does not keep it.
  return TraceMandatory(cmd::kTrevoMpmVoid, traceNo, cvRefNo, &qrData, result, out);
}

Err TxnTrevoInquiryByteData(std::string_view qrData, std::string_view cvRefNo,
                            std::string_view paymentRequestId, BaseStringResponseJSON& result,
                            DataElementList& out) {
  DataElementList m = NewMessage(cmd::kTrevoInquiry);
  // The QR text and the payment request id come before the mandatory tags, unlike in the sale and
  // void requests, where the QR text follows them.
  m.AddStrByteSplit(kTagQrData, qrData, kQrSplitLimit);
  m.AddStringElement(kTagPaymentRequestId, paymentRequestId);
  SetCvRefNo(cvRefNo);
  AddMandatoryTags(m);
  return Finish(m, result, out);
}

Err PrepareQuondaBalanceAppData(std::string_view cvRefNo, BaseStringResponseJSON& result,
                                DataElementList& out) {
  return MandatoryOnly(cmd::kQuondaBalance, &cvRefNo, result, out);
}

// The amount is sent but not held against the one-time limit, because the request ends in Finish
// and not in FinishLimited.
Err PrepareQuondaChargeAppData(std::string_view cvRefNo, std::string_view amount,
                               BaseStringResponseJSON& result, DataElementList& out) {
  DataElementList m = NewMessage(cmd::kQuondaCharge);
  AddAmountBcd(m, kTagAmount, amount);
  SetCvRefNo(cvRefNo);
  AddMandatoryTags(m);
  // The card number comes from the shared operation, not from an argument, so an earlier step must
  // have stored it there. When it is empty, DB05 is left out and the request still goes ahead.
  const std::string card = data::GlCurrentProc().Snapshot().QuondaCardNumber;
  if (!card.empty()) m.AddStringElement(kTagQuondaCard, card);
  return Finish(m, result, out);
}

// Laid out like the charge, but a card number stored in the operation is not sent.
Err PrepareQuondaCancelAppData(std::string_view cvRefNo, std::string_view amount,
                               BaseStringResponseJSON& result, DataElementList& out) {
  DataElementList m = NewMessage(cmd::kQuondaCancel);
  AddAmountBcd(m, kTagAmount, amount);
  SetCvRefNo(cvRefNo);
  AddMandatoryTags(m);
  return Finish(m, result, out);
}

Err PrepareTrevoCpmSaleAppData(std::string_view amount, std::string_view cvRefNo,
                               std::string_view paymentToken, std::string_view saleType,
                               BaseStringResponseJSON& result, DataElementList& out) {
  DataElementList m = NewMessage(cmd::kTrevoCpmSale);
  AddAmountBcd(m, kTagAmount, amount);
  // The payment token takes the place of the QR text under DD02 and is split by the same limit.
  m.AddStrByteSplit(kTagQrData, paymentToken, kQrSplitLimit);
  SetCvRefNo(cvRefNo);
  AddMandatoryTags(m);
  // An exact match sends the type. Any other type leaves D912 out and raises no error.
  if (saleType == kSaleTypeInapp) m.AddStringElement(kTagPaymentType, saleType);
  return FinishLimited(m, result, amount, out);
}

// No DB25 is sent; an Rrn in the request is ignored here and in the cancellation.
Err PreparePreAuthAppData(const OperationSaleReqJSON& req, BaseStringResponseJSON& result,
                          DataElementList& out) {
  return PreAuthFamily(cmd::kPreAuth, req, false, result, out);
}

Err PreparePreAuthCompAppData(const OperationSaleReqJSON& req, BaseStringResponseJSON& result,
                              DataElementList& out) {
  return PreAuthFamily(cmd::kPreAuthComp, req, true, result, out);
}

// Apart from the command byte, built exactly like PreparePreAuthCompAppData, so a change to the
// shared helper reaches both.
Err PreAuthDirectCompAppData(const OperationSaleReqJSON& req, BaseStringResponseJSON& result,
                             DataElementList& out) {
  return PreAuthFamily(cmd::kPreAuthDirectComp, req, true, result, out);
}

Err PreparePreAuthCancelAppData(const OperationSaleReqJSON& req, BaseStringResponseJSON& result,
                                DataElementList& out) {
  // The amount of a cancellation passes through the same limit check as that of a new
  // pre-authorisation.
  return PreAuthFamily(cmd::kPreAuthCancel, req, false, result, out);
}

Err PrepareCustomerCardReadAppData(std::string_view cvRefNo, std::string_view keyA,
                                   std::string_view keyB, std::string_view sector,
                                   std::string_view atr, BaseStringResponseJSON& result,
                                   DataElementList& out) {
  DataElementList m = NewMessage(cmd::kCustomerCardRead);
  SetCvRefNo(cvRefNo);
  AddMandatoryTags(m);
  // The four values follow the mandatory tags as plain strings; they are neither decoded nor
  // tested for empty here.
  m.AddStringElement(kTagKeyA, keyA);
  m.AddStringElement(kTagKeyB, keyB);
  m.AddStringElement(kTagSector, sector);
  m.AddStringElement(kTagAtr, atr);
  return Finish(m, result, out);
}

// The six requests differ in their command byte alone. Each reads the current operation at the
// moment of the call, so that operation must be set up beforehand.
DataElementList PrepareVykPingData() { return LoyaltyScheme(cmd::kVykPing); }
DataElementList PrepareVykParamsData() { return LoyaltyScheme(cmd::kVykParams); }
DataElementList PrepareVykSendData() { return LoyaltyScheme(cmd::kVykSend); }
DataElementList PrepareVykInitData() { return LoyaltyScheme(cmd::kVykInit); }
DataElementList PrepareVykGetInfoData() { return LoyaltyScheme(cmd::kVykGetInfo); }
DataElementList PrepareVykPrintParamsData() { return LoyaltyScheme(cmd::kVykPrintParams); }

}  // namespace app::ecr
