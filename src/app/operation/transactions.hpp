// The terminal transaction operations of the cash register (sale, cash sale, void, settlement
// and its report, sale confirmations, last transaction, card reads), the terminal facts and the
// user's feedback, and what every terminal operation shares: the table of operations (command,
// label, dialogue, time-out, result form, success message, registered gate), the registered
// check, the sale requests' validation and the common run of one terminal dialogue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/operation_records.hpp"
#include "app/data/records.hpp"
#include "app/ecr/dialogue.hpp"
#include "cvnlib/data_element.hpp"
#include "cvnlib/errors.hpp"

namespace app::operation {

using data::BaseResponseJSON;
using data::BaseStringResponseJSON;
using data::CashVatpsDataJSON;
using data::OperationSaleCompleteReqJSON;
using data::OperationSaleReqJSON;
using Duration = ecr::Duration;

// --- texts and codes ---
inline constexpr const char* kErrNotRegistered = "013";
inline constexpr const char* kTextNotRegistered = "Холболт баталгаажуулах шаардлагатай.";
inline constexpr const char* kErrFoodTalon = "033";
inline constexpr const char* kTextFoodTalon = "FoodTalon хоосон байна.";
inline constexpr const char* kApproved = "000";
inline constexpr const char* kFoodTalonYes = "yes";
inline constexpr const char* kKeyFoodTalon = "foodtalon";
inline constexpr const char* kKeyResponseMsg = "response_msg";
inline constexpr const char* kKeyHasTbLoyalty = "has_tb_loyalty";
inline constexpr const char* kPathFeedback = "/v1/api/feedback";

// --- the table of operations ---

// How the operation talks to the terminal: not at all, one exchange on the caller's open port,
// a single-step or a multi-step dialogue.
enum class Dialogue { None, Exchange, Single, Multi };
// What `ret` is filled with: the reply's outside elements, all its elements, values of the
// operation's own (no reply map), or nothing (a new empty map).
enum class RetFrom { Outside, All, Own, Empty };
// Where the dialogue's label comes from: the row; the caller; the current operation's
// Operation; or the row's label when the caller gives exactly that, else "<caller>-<row>".
enum class LabelFrom { Fixed, Caller, CurrentOperation, CallerSuffix };

struct OperationSpec {
  std::string_view Name;  // the operation's function
  int Command;            // the request's command byte; -1 when no request goes out
  std::string_view Label;
  LabelFrom LabelRule;
  Dialogue Kind;
  int TimeoutSeconds;  // 0: the caller's time-out
  RetFrom Ret;
  std::string_view MsgKey;  // the message key looked up on a "000" reply; "" for none
  bool Registered;          // refused with "013" on an unregistered bridge
};

// Every operation of the transactions, card-first sale, wallet/prepaid/loyalty, kiosk split
// and link maintenance modules, one row each.
std::span<const OperationSpec> OperationTable();
// The row of an operation; throws std::out_of_range for an unknown name.
const OperationSpec& SpecOf(std::string_view name);
// The label of a row for a caller's label (and the current operation's name).
std::string LabelOf(const OperationSpec& spec, std::string_view callerLabel,
                    std::string_view currentOperation);

// --- the dialogue seam ---

// One dialogue (or exchange) as an operation starts it.
struct DialogueCall {
  std::string Label;
  Dialogue Kind = Dialogue::None;
  Duration Timeout{};
  uint8_t Command = 0;
};
using DialogueObserver = std::function<void(const DialogueCall&)>;
// Installs an observer told of every dialogue before it runs (tests); returns the previous.
DialogueObserver SetDialogueObserver(DialogueObserver observer);

// Runs the dialogue of the kind (Exchange: SendRecvToTerminal on the open port).
[[nodiscard]] cvnlib::Err RunDialogue(Dialogue kind, std::string_view label,
                                      const cvnlib::DataElementList& request,
                                      cvnlib::DataElementList& reply, Duration timeout);

// --- shared steps ---

// "013" with its text when the bridge is not registered (no registration data stored).
[[nodiscard]] cvnlib::Err CheckRegistered();
// The value map of the sale requests: DB04, DB81, DBE2, DB29, DB2A and DB02 when `pan` is set.
std::map<std::string, std::string> SaleValueMap(const OperationSaleReqJSON& req,
                                                std::string_view terminalId,
                                                std::string_view merchantId);
// The food-coupon rule: a check_foodtalon of "yes" in any letter case marks the current
// operation; with the mark set, an additional_data with entries but no non-null foodtalon is
// "033".
[[nodiscard]] cvnlib::Err CheckFoodTalon(const OperationSaleReqJSON& req);
// The current operation's LoyaltyData and AdditionalData from the request (null when absent
// or empty).
void KeepLoyaltyAndAdditionalData(const OperationSaleReqJSON& req);
// Debug line "postData : %+v\n" with the request, its card number masked.
void LogPostData(const OperationSaleReqJSON& req);
// Fills `ret` from the reply as the row says.
void FillRet(RetFrom from, const cvnlib::DataElementList& reply, BaseStringResponseJSON& result);
// Whether the reply's first DB27 is exactly "000".
bool ReplyApproved(const cvnlib::DataElementList& reply);

// When `ret` is made: before the dialogue (so a failed dialogue leaves an empty map), only
// after it succeeded (the sale leaves `ret` as it was on a failure), or never (the reply is
// merged into what the builder's host check left there).
enum class RetTiming { BeforeDialogue, AfterDialogue, Keep };
// Steps of the common pattern after the request is built: `ret` made, the row's dialogue
// under `label`, status "ok", `ret` filled, the success message on a "000" reply.
// `afterDialogue` runs once the dialogue succeeded, before `ret` is filled; `replyOut` gets
// the reply.
[[nodiscard]] cvnlib::Err RunOperation(const OperationSpec& spec, std::string_view label,
                                       const cvnlib::DataElementList& request,
                                       BaseStringResponseJSON& result,
                                       RetTiming timing = RetTiming::BeforeDialogue,
                                       cvnlib::DataElementList* replyOut = nullptr,
                                       const std::function<void()>& afterDialogue = {});

// Puts the response-message table's text of "<label>-<code>" into ret as response_msg; a key
// that the table lacks changes nothing.
void SuccessResponseMsgMap(std::string_view label, std::string_view code,
                           BaseStringResponseJSON& result);

// --- the operations ---

[[nodiscard]] cvnlib::Err SaleTransaction(const OperationSaleReqJSON& req,
                                          BaseStringResponseJSON& result);
// The VAT bills and loyalty data are accepted and not sent.
[[nodiscard]] cvnlib::Err CashSaleTransaction(std::string_view cvRefNo,
                                              const std::vector<CashVatpsDataJSON>& vatpsData,
                                              const nlohmann::ordered_json& loyaltyData,
                                              BaseStringResponseJSON& result);
// qr_data, amount, rrn and prg_name are accepted and not sent.
[[nodiscard]] cvnlib::Err VoidTransaction(std::string_view traceNo, std::string_view cvRefNo,
                                          std::string_view qrData, std::string_view amount,
                                          std::string_view rrn, std::string_view prgName,
                                          BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err ReadNFCCardTransaction(std::string_view label,
                                                 std::string_view nfcCardType,
                                                 BaseStringResponseJSON& result);
// Opens the terminal's port itself and closes it at the end, also one the caller had opened.
[[nodiscard]] cvnlib::Err ReadBonusCardTransaction(std::string_view cvRefNo,
                                                   std::string_view bonusCardType,
                                                   BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err SettlementTransaction(std::string_view cvRefNo, std::string_view cardType,
                                                BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err SettlementPrintTransaction(BaseStringResponseJSON& result);
// The confirmation with the list of VAT bills / with the one top-level bill.
[[nodiscard]] cvnlib::Err SaleConfirmTransaction(const OperationSaleCompleteReqJSON& req,
                                                 BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err SaleConfirmTransactionOld(const OperationSaleCompleteReqJSON& req,
                                                    BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err GetLastTransaction(BaseStringResponseJSON& result);
// terminal_id (registration data), terminal_sn and merchant_id (configuration); no terminal.
[[nodiscard]] cvnlib::Err GetTerminalInfo(BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err GetCitizenIdentityCard(BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err CustomerCardReadTransaction(std::string_view cvRefNo,
                                                      std::string_view keyA, std::string_view keyB,
                                                      std::string_view sector, std::string_view atr,
                                                      BaseStringResponseJSON& result);
// Sends {phone_num, notes} to the host without a token; the reply goes into `result`.
[[nodiscard]] cvnlib::Err FeedbackTransaction(std::string_view phoneNum, std::string_view notes,
                                              BaseResponseJSON& result);

}  // namespace app::operation
