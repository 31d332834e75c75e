// The terminal transaction operations and the steps all terminal operations share.
#include "app/operation/transactions.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "app/backend/host_client.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/msg_map.hpp"
#include "app/ecr/builders_payment.hpp"
#include "app/ecr/tag_validation.hpp"
#include "app/serial/serial_link.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"

namespace app::operation {

namespace {

using cvnlib::DataElementList;
using cvnlib::Err;
using D = Dialogue;
using L = LabelFrom;
using R = RetFrom;

// clang-format off
constexpr OperationSpec kTable[] = {
    // Name, command, label, label rule, dialogue, time-out, ret, message key, registered
    // Terminal transactions.
    {"SaleTransaction", 0x01, "SALE", L::Fixed, D::Multi, 120, R::Outside, "", true},
    {"CashSaleTransaction", 0x03, "CASHSALE", L::Fixed, D::Multi, 80, R::Outside, "", true},
    {"VoidTransaction", 0x06, "VOID", L::Fixed, D::Multi, 80, R::Outside, "VOID-000", true},
    {"ReadNFCCardTransaction", 0x86, "", L::Caller, D::Single, 80, R::All, "", true},
    {"ReadBonusCardTransaction", 0x85, "", L::CurrentOperation, D::Single, 80, R::All, "", true},
    {"SettlementTransaction", 0x10, "", L::CurrentOperation, D::Multi, 80, R::Outside, "", true},
    {"SettlementPrintTransaction", 0x11, "SETTLEMENTPRINT", L::Fixed, D::Multi, 80, R::Outside, "", true},
    {"SaleConfirmTransactionOld", 0x60, "STEP4", L::Fixed, D::Multi, 80, R::Outside, "STEP4-000", true},
    {"SaleConfirmTransaction", 0x60, "SALE", L::Fixed, D::Multi, 80, R::Outside, "SALE-000", true},
    {"GetLastTransaction", 0x20, "GETLASTTXN", L::Fixed, D::Multi, 80, R::Outside, "", true},
    {"GetTerminalInfo", -1, "", L::Fixed, D::None, 0, R::Own, "", true},
    {"GetCitizenIdentityCard", 0x87, "READIV", L::Fixed, D::Multi, 80, R::All, "", true},
    {"CustomerCardReadTransaction", 0x79, "CUSTOMER_CARD_READ", L::Fixed, D::Multi, 80, R::Outside, "", true},
    {"FeedbackTransaction", -1, "", L::Fixed, D::None, 0, R::Own, "", false},
    // Card-first sale and pre-authorisation.
    {"InsertCardTxn", 0x74, "INSERTCARD", L::Fixed, D::Multi, 30, R::Outside, "", true},
    {"InsertPinTxn", 0x75, "SALE", L::Fixed, D::Multi, 120, R::Outside, "SALE-000", true},
    {"PreAuthTransaction", 0x30, "PREAUTH", L::Fixed, D::Multi, 120, R::Outside, "PREAUTH-000", true},
    {"PreAuthCompTransaction", 0x31, "PRE_COMPLETE", L::Fixed, D::Multi, 120, R::Outside, "PRE_COMPLETE-000", true},
    {"PreAuthDirectCompTransaction", 0x33, "PREAUTH_DIRECT_COMP", L::Fixed, D::Multi, 120, R::Outside, "PREAUTH_DIRECT_COMP-000", true},
    {"PreAuthCancelTransaction", 0x32, "PRE_CANCEL", L::Fixed, D::Multi, 120, R::All, "PRE_CANCEL-000", true},
    // Wallet, prepaid card and loyalty scheme through the terminal.
    {"TrevoMpmSaleQrTransaction", 0x51, "MPM-QR", L::Fixed, D::Multi, 80, R::Outside, "MPM-QR-000", true},
    {"TrevoMpmSaleTransaction", 0x52, "SALE", L::Fixed, D::Multi, 80, R::Outside, "", true},
    {"TxnTrevoInquiryByteData", 0x55, "INQUIRY", L::Fixed, D::Multi, 80, R::Outside, "", true},
    {"TrevoMpmVoidQrTransaction", 0x53, "VOID", L::Fixed, D::Multi, 80, R::Outside, "VOID-000", true},
    {"TrevoMpmVoidTransaction", 0x54, "VOID", L::Fixed, D::Multi, 80, R::Outside, "VOID-000", true},
    {"TrevoCpmSaleTransaction", 0x56, "CPM_SALE", L::Fixed, D::Multi, 40, R::Outside, "CPM_SALE-000", true},
    {"QuondaBalanceTransaction", 0x76, "QUONDA_BALANCE", L::Fixed, D::Multi, 80, R::Outside, "", true},
    {"QuondaChargeTransaction", 0x77, "QUONDA_CHARGE", L::Fixed, D::Multi, 80, R::Outside, "", true},
    {"QuondaCancelTransaction", 0x78, "QUONDA_CANCEL", L::Fixed, D::Multi, 80, R::Outside, "", true},
    {"VykPingTransaction", 0x57, "VYK_PING", L::Fixed, D::Multi, 40, R::Outside, "VYK_PING-000", false},
    {"VykParamsTransaction", 0x58, "VYK_PARAMS", L::Fixed, D::Multi, 40, R::Outside, "VYK_PARAMS-000", false},
    {"VykSendTransaction", 0x59, "VYK_SEND", L::Fixed, D::Multi, 40, R::Outside, "VYK_SEND-000", false},
    {"VykInitTransaction", 0x84, "VYK_INIT", L::Fixed, D::Multi, 40, R::Outside, "VYK_INIT-000", false},
    {"VykGetInfoTransaction", 0x90, "VYK_GET_DATA", L::Fixed, D::Multi, 40, R::Outside, "VYK_GET_DATA-000", false},
    {"VykPrintTransaction", 0x86, "VYK_Print", L::Fixed, D::Multi, 40, R::Outside, "VYK_Print-000", false},
    // Kiosk split card transaction.
    {"ThreeStepInsertCard", 0x64, "TXNPROCESS", L::Fixed, D::Multi, 30, R::Outside, "", true},
    {"ThreeStepInsertPin", 0x65, "TXNPROCESS", L::Fixed, D::Multi, 30, R::Outside, "", true},
    {"TreeStepProcessTransaction", 0x66, "TXNPROCESS", L::Fixed, D::Multi, 30, R::Outside, "", true},
    {"TreeStepCancelTxn", 0x67, "TXNPROCESS", L::Fixed, D::Multi, 30, R::Outside, "", true},
    // Terminal link maintenance.
    {"PingTransaction", 0x70, "PING", L::CallerSuffix, D::Exchange, 0, R::Own, "", false},
    {"PosStatusCheck", 0x17, "", L::Caller, D::Exchange, 0, R::Own, "", false},
    {"SerialOpenAndPingCheckSerial", 0x70, "PING", L::CallerSuffix, D::Exchange, 3, R::Own, "", false},
    {"EchoTestTransaction", 0x80, "ECHO", L::Fixed, D::Multi, 40, R::Outside, "", false},
    {"EchoTestOtherTransaction", 0x80, "ECHO", L::Fixed, D::Multi, 40, R::Outside, "", false},
    {"WorkingKeyTransaction", 0x81, "SKEY", L::Fixed, D::Multi, 40, R::Outside, "", false},
    {"WorkingKeyOtherTransaction", 0x81, "SKEY", L::Fixed, D::Multi, 40, R::Outside, "", false},
    {"SetMasterKey", 0x88, "MASTERKEY", L::CallerSuffix, D::Multi, 80, R::Outside, "", false},
    {"Reboot", 0x82, "REBOOT", L::CallerSuffix, D::Single, 5, R::Empty, "", false},
};
// clang-format on

std::mutex& ObserverMutex() {
  // Built on first use, so an observer can be installed from another file's static initialiser
  // without depending on initialisation order.
  static std::mutex mu;
  return mu;
}
// The one observer slot, empty until something is installed. The reference is handed out bare, so
// callers must hold ObserverMutex() for as long as they use it.
DialogueObserver& Observer() {
  static DialogueObserver o;
  return o;
}

// Lower-cases byte by byte for comparing short ASCII words such as "YES" with "yes"; it does not
// handle multi-byte letters.
std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a byte above 0x7F can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The loyalty and additional data as the current operation keeps them.
nlohmann::json ObjectOrNull(const nlohmann::ordered_json& j) {
  // An absent value, a non-object and an empty object all become JSON null, so readers of the kept
  // data have one "nothing there" form to test.
  if (!j.is_object() || j.empty()) return nullptr;
  // The request keeps its members in insertion order while the current operation holds plain json,
  // so the value is converted through its text. The result lists its keys sorted, not in the order
  // they were sent.
  return nlohmann::json::parse(j.dump());
}

}  // namespace

// The span views the constexpr table, which lives as long as the program, so callers may keep the
// span or references into it.
std::span<const OperationSpec> OperationTable() { return kTable; }

// Looks up by name because the command byte is not unique: 0x60 serves both sale confirmations,
// and 0x86 both the NFC card read and VykPrintTransaction. The name must match a row's text
// exactly, letter case included.
const OperationSpec& SpecOf(std::string_view name) {
  for (const OperationSpec& s : kTable)
    if (s.Name == name) return s;
  // A miss is a programming error, such as a row renamed without its caller, so it throws instead
  // of returning an Err that would look like a terminal failure.
  throw std::out_of_range(std::string("no operation ") + std::string(name));
}

// Works out the label from the row's rule. currentOperation matters only to the CurrentOperation
// rule and callerLabel only to the two caller rules, so callers pass "" for the one their row does
// not use.
std::string LabelOf(const OperationSpec& spec, std::string_view callerLabel,
                    std::string_view currentOperation) {
  switch (spec.LabelRule) {
    case LabelFrom::Fixed:
      return std::string(spec.Label);
    case LabelFrom::Caller:
      return std::string(callerLabel);
    case LabelFrom::CurrentOperation:
      return std::string(currentOperation);
    case LabelFrom::CallerSuffix:
      // With the row label "PING", a caller's "PING" stays "PING", while "APP" gives "APP-PING".
      // The equality test keeps the label from being doubled to "PING-PING".
      if (callerLabel == spec.Label) return std::string(spec.Label);
      return cvnlib::Format("%s-%s", callerLabel, spec.Label);
  }
  // The switch covers all four rules; this return only serves a value outside the enum and keeps
  // the function from ending without a result.
  return std::string(spec.Label);
}

// Swaps the observer under the lock and hands back the old one, so a test can put it back when
// done. A dialogue that has already copied the old observer may still call it after this returns.
DialogueObserver SetDialogueObserver(DialogueObserver observer) {
  std::lock_guard<std::mutex> lk(ObserverMutex());
  return std::exchange(Observer(), std::move(observer));
}

// The single point where the operations here reach the terminal, which is what lets an observer
// see the label, kind, time-out and command of each dialogue without any hardware.
Err RunDialogue(Dialogue kind, std::string_view label, const DataElementList& request,
                DataElementList& reply, Duration timeout) {
  // The observer is copied under the lock and called after its release. Calling it while locked
  // would deadlock if it called SetDialogueObserver, as std::mutex is not recursive.
  DialogueObserver observer;
  {
    std::lock_guard<std::mutex> lk(ObserverMutex());
    observer = Observer();
  }
  // Told before the dialogue starts, so dialogues that later fail are reported too. An empty
  // std::function must be skipped, since calling one throws.
  if (observer) observer({std::string(label), kind, timeout, request.EcrCommand});
  switch (kind) {
    case Dialogue::Exchange:
      return ecr::SendRecvToTerminal(label, request, reply, timeout);
    case Dialogue::Single:
      return ecr::SingleStepOperation(label, request, reply, timeout);
    case Dialogue::Multi:
      return ecr::MultiStepOperation(label, request, reply, timeout);
    case Dialogue::None:
      // None sends nothing and counts as success, with the reply left as the caller passed it.
      break;
  }
  return std::nullopt;
}

// The gate that the operations needing a registered bridge call for themselves before they build a
// request or open a port, so a refused call causes no terminal traffic.
Err CheckRegistered() {
  bool registered = false;
  // Only the flag is carried out of the callback, so the error is built after the configuration
  // has been released.
  data::WithConfigLocked([&](const data::SysConfigData& c) { registered = c.IsInitialised(); });
  if (registered) return std::nullopt;
  return cvnlib::NewErrByCode(kErrNotRegistered, kTextNotRegistered);
}

// Collects the values that SaleTransaction hands to CleanTags for checking. The request itself is
// built separately from `req`, so changing this map changes what is validated, not what is sent.
std::map<std::string, std::string> SaleValueMap(const OperationSaleReqJSON& req,
                                                std::string_view terminalId,
                                                std::string_view merchantId) {
  std::map<std::string, std::string> m = {
      {"DB04", req.Amount},
      {"DB81", req.CvRefNo},
      {"DBE2", req.VatpsBillType},
      {"DB29", std::string(terminalId)},
      {"DB2A", std::string(merchantId)},
  };
  // The card number is optional: it is left out when empty, so that the check does not see an
  // empty DB02. The other five tags go in even when their text is empty.
  if (!req.Pan.empty()) m["DB02"] = req.Pan;
  return m;
}

// Works in two stages: the request may set the mark, then the mark decides whether additional_data
// is checked. Nothing here clears the mark, so one set earlier on the current operation still
// applies when this request does not say "yes".
Err CheckFoodTalon(const OperationSaleReqJSON& req) {
  if (Lower(req.CheckFoodtalon) == kFoodTalonYes) {
    data::GlCurrentProc().Update([](data::CurrentProc& p) { p.CheckFoodTalon = kFoodTalonYes; });
  }
  // Read back after the update, so a "yes" in this very request already counts.
  const bool marked = data::GlCurrentProc().Snapshot().CheckFoodTalon == kFoodTalonYes;
  // A marked sale with no additional_data, or with an empty object, passes; the rule applies only
  // once there are entries.
  if (!marked || !req.AdditionalData.is_object() || req.AdditionalData.empty()) return std::nullopt;
  auto it = req.AdditionalData.find(kKeyFoodTalon);
  // Only presence and non-null are tested. For a marked sale, {"a":1} and {"foodtalon":null} are
  // refused with "033", while {"foodtalon":""} passes.
  if (it == req.AdditionalData.end() || it->is_null()) {
    return cvnlib::NewErrByCode(kErrFoodTalon, kTextFoodTalon);
  }
  return std::nullopt;
}

void KeepLoyaltyAndAdditionalData(const OperationSaleReqJSON& req) {
  // Both values are converted before Update is called, so an exception from the conversion leaves
  // the current operation as it was.
  nlohmann::json loyalty = ObjectOrNull(req.LoyaltyData);
  nlohmann::json additional = ObjectOrNull(req.AdditionalData);
  // Both members are overwritten even when the request has neither, so data from an earlier sale
  // does not carry over into this one.
  data::GlCurrentProc().Update([&](data::CurrentProc& p) {
    p.LoyaltyData = std::move(loyalty);
    p.AdditionalData = std::move(additional);
  });
}

void LogPostData(const OperationSaleReqJSON& req) {
  // Leaves before the record is encoded and masked, work that would be wasted when debug lines are
  // off.
  if (!cvnlib::LogEnabled(cvnlib::LogLevel::Debug)) return;
  // The secret members (QR data, tokens) as stars; the card number keeps its first six and
  // last four digits.
  auto shown = cvnlib::MaskJson(data::EncodeRecord(req));
  // Masks from the request's own number and overwrites whatever the general masking left under
  // "pan". An empty number is skipped so that no masked value is made up for it.
  if (!req.Pan.empty()) shown["pan"] = cvnlib::MaskPan(req.Pan);
  cvnlib::LOGDebug("postData : %+v\n", shown);
}

// Adds to `ret` without emptying it first; callers that want only the reply's values must reset it
// beforehand. Own and Empty leave it untouched.
void FillRet(RetFrom from, const DataElementList& reply, BaseStringResponseJSON& result) {
  switch (from) {
    case RetFrom::Outside:
      reply.GetJSONOutside(result.Ret);
      break;
    case RetFrom::All:
      reply.GetJSON(result.Ret);
      break;
    case RetFrom::Own:
    case RetFrom::Empty:
      break;
  }
}

bool ReplyApproved(const DataElementList& reply) {
  // A reply without DB27 counts as not approved, as does any text other than exactly "000", for
  // example "00".
  const cvnlib::DataElement* e = reply.Find("DB27");
  return e != nullptr && e->DisplayValue() == kApproved;
}

// Runs one built request and turns the reply into the result. Operations that need a different
// order around `ret`, such as SaleTransaction, repeat these steps by hand, so a change here may be
// needed there too.
Err RunOperation(const OperationSpec& spec, std::string_view label, const DataElementList& request,
                 BaseStringResponseJSON& result, RetTiming timing, DataElementList* replyOut,
                 const std::function<void()>& afterDialogue) {
  // This also drops whatever the request builder put into `ret`, since builders run before this
  // function. Use Keep when those values must survive.
  if (timing == RetTiming::BeforeDialogue) result.Ret = {};
  DataElementList reply;
  if (Err err = RunDialogue(spec.Kind, label, request, reply,
                            std::chrono::seconds(spec.TimeoutSeconds))) {
    // On failure the caller still gets whatever the dialogue left in the reply. StatusCode is not
    // changed on this path, and neither the hook nor the fill runs.
    if (replyOut) *replyOut = std::move(reply);
    return err;
  }
  // Runs while `ret` still holds its earlier content under AfterDialogue, because the reset for
  // that timing comes next.
  if (afterDialogue) afterDialogue();
  if (timing == RetTiming::AfterDialogue) result.Ret = {};
  // "ok" means the dialogue finished, not that the transaction was approved. A declined reply also
  // ends here, with its code in the reply's elements.
  result.StatusCode = data::StatusOK;
  FillRet(spec.Ret, reply, result);
  // MsgKey only switches the lookup on or off; the key itself is built from `label`. For a void,
  // the label "VOID" and the code "000" give "VOID-000". A changed label therefore needs a
  // matching entry in the message table.
  if (!spec.MsgKey.empty() && ReplyApproved(reply)) {
    // Comes after the fill, so a table text replaces a response_msg that the reply brought.
    SuccessResponseMsgMap(label, kApproved, result);
  }
  // The move must stay last, because filling `ret` and the approval test still read the reply.
  if (replyOut) *replyOut = std::move(reply);
  return std::nullopt;
}

void SuccessResponseMsgMap(std::string_view label, std::string_view code,
                           BaseStringResponseJSON& result) {
  const std::string key = cvnlib::Format("%s-%s", label, code);
  cvnlib::LOGDebug("Operation %s", label);
  if (data::MsgMapHas(key)) result.Ret[kKeyResponseMsg] = data::MsgMapText(key);
}

// --- the operations ---

Err SaleTransaction(const OperationSaleReqJSON& req, BaseStringResponseJSON& result) {
  // Does not use RunOperation because the loyalty preset has to go in between resetting `ret` and
  // merging the reply. The order is log, gate, validation, keeping the request's data, building,
  // dialogue.
  const OperationSpec& spec = SpecOf("SaleTransaction");
  // Logged ahead of the registered check, so refused sales also show up in the debug log.
  LogPostData(req);
  if (Err err = CheckRegistered()) return err;
  const data::SysConfigData config = data::ReadConfig();
  // The terminal and merchant numbers come from the configuration, not from the request, and are
  // checked along with the request's own values.
  if (Err err = ecr::CleanTags(
          SaleValueMap(req, config.AppSettings.TerminalID, config.AppSettings.MerchantID))) {
    return err;
  }
  // Checked before the loyalty data is stored, so a sale refused with "033" does not replace the
  // data kept from before. The mark it may have set does stay.
  if (Err err = CheckFoodTalon(req)) return err;
  KeepLoyaltyAndAdditionalData(req);
  data::GlCurrentProc().ShowTiming("Finish Validators");
  DataElementList request;
  if (Err err = ecr::PrepareSaleAppData(req, result, request)) return err;
  data::GlCurrentProc().ShowTiming("Prepare End");

  DataElementList reply;
  if (Err err = RunDialogue(spec.Kind, spec.Label, request, reply,
                            std::chrono::seconds(spec.TimeoutSeconds))) {
    return err;
  }
  // Reset only now: on any earlier return, `ret` still holds what the caller or the builder put
  // there. On success the builder's values are discarded.
  result.Ret = {};
  result.StatusCode = data::StatusOK;
  // A reply's own D840 replaces the preset.
  result.Ret[kKeyHasTbLoyalty] = "0";
  reply.GetJSONOutside(result.Ret);
  return std::nullopt;
}

Err CashSaleTransaction(std::string_view cvRefNo, const std::vector<CashVatpsDataJSON>&,
                        const nlohmann::ordered_json&, BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("CashSaleTransaction");
  // Checked before the builder runs, so an unregistered bridge returns "013" with `result`
  // unchanged.
  if (Err err = CheckRegistered()) return err;
  DataElementList request;
  if (Err err = ecr::PrepareCashSaleAppData(cvRefNo, result, request)) return err;
  // The default timing empties `ret` after the builder has run, so the builder's entries reach the
  // caller only when the builder itself fails.
  return RunOperation(spec, spec.Label, request, result);
}

Err VoidTransaction(std::string_view traceNo, std::string_view cvRefNo, std::string_view,
                    std::string_view, std::string_view, std::string_view,
                    BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("VoidTransaction");
  if (Err err = CheckRegistered()) return err;
  DataElementList request;
  // Only the trace number and the reference select what is voided; the four unnamed parameters
  // have no effect.
  if (Err err = ecr::PrepareVoidAppData(traceNo, cvRefNo, result, request)) return err;
  return RunOperation(spec, spec.Label, request, result);
}

Err ReadNFCCardTransaction(std::string_view label, std::string_view nfcCardType,
                           BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("ReadNFCCardTransaction");
  if (Err err = CheckRegistered()) return err;
  DataElementList request;
  if (Err err = ecr::PrepareReadNFCCardAppData(nfcCardType, result, request)) return err;
  // The label is the caller's, unchanged. The empty third argument is ignored by the Caller rule.
  return RunOperation(spec, LabelOf(spec, label, ""), request, result);
}

Err ReadBonusCardTransaction(std::string_view cvRefNo, std::string_view bonusCardType,
                             BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("ReadBonusCardTransaction");
  if (Err err = CheckRegistered()) return err;
  // Taken once, so opening, dialogue and closing share one label even if the current operation
  // changes in between.
  const std::string label = LabelOf(spec, "", data::GlCurrentProc().Snapshot().Operation);
  DataElementList request;
  // Built before the port is opened, so a builder error can return without anything to close.
  if (Err err = ecr::PrepareReadBonusCardAppData(cvRefNo, bonusCardType, result, request)) {
    return err;
  }
  if (Err err = serial::OpenSerialPort("", label)) {
    cvnlib::LOGError("[%s] OpenSerialPort Error : %s", label, *err);
    return err;
  }
  // The port is closed on every way out, also one the caller had opened before.
  Err err = RunOperation(spec, label, request, result);
  // The result is held in `err` so that the port is closed after a failed dialogue as well as a
  // good one. An early return added between the opening and this line would have to close the port
  // itself.
  serial::CloseSerialPort(label);
  return err;
}

Err SettlementTransaction(std::string_view cvRefNo, std::string_view cardType,
                          BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("SettlementTransaction");
  if (Err err = CheckRegistered()) return err;
  // The label follows the current operation's name at this moment, so Operation must be set before
  // the settlement is started.
  const std::string label = LabelOf(spec, "", data::GlCurrentProc().Snapshot().Operation);
  DataElementList request;
  if (Err err = ecr::PrepareSettlementAppData(cvRefNo, cardType, result, request)) return err;
  return RunOperation(spec, label, request, result);
}

Err SettlementPrintTransaction(BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("SettlementPrintTransaction");
  if (Err err = CheckRegistered()) return err;
  DataElementList request;
  if (Err err = ecr::PrepareSettlementPrintAppData(result, request)) return err;
  return RunOperation(spec, spec.Label, request, result);
}

Err SaleConfirmTransaction(const OperationSaleCompleteReqJSON& req,
                           BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("SaleConfirmTransaction");
  if (Err err = CheckRegistered()) return err;
  DataElementList request;
  if (Err err = ecr::PrepareSaleCompleteAppData(req, result, request)) return err;
  // Shares command 0x60 with SaleConfirmTransactionOld, but its label "SALE" leads to the message
  // "SALE-000".
  return RunOperation(spec, spec.Label, request, result);
}

Err SaleConfirmTransactionOld(const OperationSaleCompleteReqJSON& req,
                              BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("SaleConfirmTransactionOld");
  if (Err err = CheckRegistered()) return err;
  DataElementList request;
  if (Err err = ecr::PrepareSaleCompleteAppDataOld(req, result, request)) return err;
  // Here the label "STEP4" selects the message "STEP4-000"; the two confirmations differ in the
  // builder and in the label.
  return RunOperation(spec, spec.Label, request, result);
}

Err GetLastTransaction(BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("GetLastTransaction");
  if (Err err = CheckRegistered()) return err;
  // Made before the builder: the host check's response_code stays unless the reply has one.
  result.Ret = {};
  DataElementList request;
  if (Err err = ecr::PrepareLastTxnAppData(result, request)) {
    cvnlib::LOGError("GETLASTTXN PrepareLastTxnAppData : %s", *err);
    return err;
  }
  DataElementList reply;
  // Runs the dialogue directly, so `ret` is not reset again. If it fails, the builder's entries
  // are still in `ret`.
  if (Err err = RunDialogue(spec.Kind, spec.Label, request, reply,
                            std::chrono::seconds(spec.TimeoutSeconds))) {
    cvnlib::LOGError("GETLASTTXN SingleStepOperation : %s", *err);
    return err;
  }
  result.StatusCode = data::StatusOK;
  // Merges the reply over the builder's entries. No success message is looked up, even when the
  // reply says "000".
  FillRet(spec.Ret, reply, result);
  return std::nullopt;
}

Err GetTerminalInfo(BaseStringResponseJSON& result) {
  if (Err err = CheckRegistered()) return err;
  const data::SysConfigData config = data::ReadConfig();
  result.StatusCode = data::StatusOK;
  // Replaces `ret` whole, without any dialogue. The terminal number is read from the registration
  // data, whereas SaleTransaction validates the one in the configuration.
  result.Ret = {
      {"terminal_id", data::GlCvSettingData().TerminalID},
      {"terminal_sn", config.AppSettings.TerminalSN},
      {"merchant_id", config.AppSettings.MerchantID},
  };
  return std::nullopt;
}

Err GetCitizenIdentityCard(BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("GetCitizenIdentityCard");
  if (Err err = CheckRegistered()) return err;
  DataElementList request;
  if (Err err = ecr::PrepareCitizenIdentityAppData(result, request)) return err;
  // This row takes all elements of the reply into `ret`, where most card operations take only the
  // outside ones.
  return RunOperation(spec, spec.Label, request, result);
}

Err CustomerCardReadTransaction(std::string_view cvRefNo, std::string_view keyA,
                                std::string_view keyB, std::string_view sector,
                                std::string_view atr, BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("CustomerCardReadTransaction");
  if (Err err = CheckRegistered()) return err;
  DataElementList request;
  // The two keys, the sector and the ATR are passed straight to the builder; this function neither
  // checks nor logs them.
  if (Err err =
          ecr::PrepareCustomerCardReadAppData(cvRefNo, keyA, keyB, sector, atr, result, request)) {
    return err;
  }
  return RunOperation(spec, spec.Label, request, result);
}

Err FeedbackTransaction(std::string_view phoneNum, std::string_view notes,
                        BaseResponseJSON& result) {
  // Writes only a marker: the phone number and the notes are not logged here. There is no
  // registered check either, so feedback can be sent from a bridge that is not registered yet.
  cvnlib::LOGDebug("*** FeedbackReqJSON");
  const nlohmann::ordered_json body = {{"phone_num", phoneNum}, {"notes", notes}};
  // The reply is decoded straight into `result`, so its status is not set to "ok" here as the
  // terminal operations do. The body is passed by address and must stay alive until the call
  // returns.
  if (Err err = backend::GetCorvaneHTTPResponse(&body, nullptr, kPathFeedback, "",
                                                util::JsonOut::Into(result))) {
    cvnlib::LOGDebug("*** httpErr : %s", *err);
    return err;
  }
  // The reply passes through the masking before it is logged, like the sale request in
  // LogPostData.
  cvnlib::LOGDebug("*** feedback resp %+v\n", cvnlib::MaskJson(nlohmann::ordered_json(result)));
  return std::nullopt;
}

}  // namespace app::operation
