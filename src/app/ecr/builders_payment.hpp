// One request builder per payment, card-read, wallet, prepaid-card and loyalty command of the
// terminal. Each returns the terminal request (version 2, class 0x01) with its elements in
// wire order, or an error and no request. They validate nothing (the calling operation runs
// CleanTags first); while the bridge relays host traffic they add the host's settings last.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/data/operation_records.hpp"
#include "app/data/records.hpp"
#include "cvnlib/data_element.hpp"
#include "cvnlib/errors.hpp"

namespace app::ecr {

using data::BaseStringResponseJSON;
using data::OperationSaleCompleteReqJSON;
using data::OperationSaleReqJSON;

// Command bytes of the payment family.
namespace cmd {
// Has the same value as kCmdSale in dialogue.hpp, which MultiStepOperation compares with incoming
// frames: a 0x01 frame ends a dialogue that was started with 0x75. The two constants are separate
// definitions, so a change to one has to be made in the other as well.
inline constexpr uint8_t kSale = 0x01;
inline constexpr uint8_t kCashSale = 0x03;
// Has the same value as kCmdHostRequest. MultiStepOperation compares a frame with the outstanding
// request's command before it looks at the terminal's own requests, so while a 0x06 request is
// running a 0x06 frame is read as its reply, and host traffic is recognised only under 0x99.
inline constexpr uint8_t kVoid = 0x06;
inline constexpr uint8_t kSettlement = 0x10;
inline constexpr uint8_t kSettlementPrint = 0x11;
inline constexpr uint8_t kLastTxn = 0x20;
inline constexpr uint8_t kPreAuth = 0x30;
inline constexpr uint8_t kPreAuthComp = 0x31;
inline constexpr uint8_t kPreAuthCancel = 0x32;
inline constexpr uint8_t kPreAuthDirectComp = 0x33;
inline constexpr uint8_t kTrevoMpmSaleQr = 0x51;
inline constexpr uint8_t kTrevoMpmSale = 0x52;
inline constexpr uint8_t kTrevoMpmVoidQr = 0x53;
inline constexpr uint8_t kTrevoMpmVoid = 0x54;
inline constexpr uint8_t kTrevoInquiry = 0x55;
inline constexpr uint8_t kTrevoCpmSale = 0x56;
inline constexpr uint8_t kVykPing = 0x57;
inline constexpr uint8_t kVykParams = 0x58;
inline constexpr uint8_t kVykSend = 0x59;
inline constexpr uint8_t kSaleComplete = 0x60;
inline constexpr uint8_t kInsertCard = 0x64;
// Unlike 0x75, this command has no alternative ending in MultiStepOperation. Where the bridge
// serves the terminal, a 0x01 frame arriving during a 0x65 dialogue falls to the default case,
// gets an answer without elements, and the loop goes on reading.
inline constexpr uint8_t kInsertPin = 0x65;
inline constexpr uint8_t kProcessTxn = 0x66;
// The next two bytes, 0x68 and 0x69, are taken: dialogue.hpp uses them for the terminal's PIN
// buffer and card removal frames, as it does 0x92, 0x94 and 0x99 for other requests. A command
// given one of these values would make MultiStepOperation take such a frame for the command's own
// reply.
inline constexpr uint8_t kCancelTxn = 0x67;
inline constexpr uint8_t kInsertCardSale = 0x74;
// Must stay equal to kCmdCardFirstPin in dialogue.hpp. That constant selects the rule that a 0x01
// frame also ends the dialogue; with different values the 0x01 frame would be answered or handled
// like any other foreign frame.
inline constexpr uint8_t kInsertPinGs = 0x75;
inline constexpr uint8_t kQuondaBalance = 0x76;
inline constexpr uint8_t kQuondaCharge = 0x77;
inline constexpr uint8_t kQuondaCancel = 0x78;
inline constexpr uint8_t kCustomerCardRead = 0x79;
inline constexpr uint8_t kVykInit = 0x84;  // shared with the sub-terminal registration
inline constexpr uint8_t kReadBonusCard = 0x85;
inline constexpr uint8_t kReadNFCCard = 0x86;  // shared with kVykPrintParams
// With two names for 0x86, the command byte of a reply cannot tell which of the two requests it
// belongs to; the caller has to know what it sent. One switch cannot list both names either, since
// duplicate case values do not compile.
inline constexpr uint8_t kVykPrintParams = 0x86;
inline constexpr uint8_t kCitizenIdentity = 0x87;
inline constexpr uint8_t kVykGetInfo = 0x90;
}  // namespace cmd

// The text of error "003" for an amount above the host's one-time limit.
inline constexpr const char* kTextOverLimit = "Нэг удаагийн гүйлгээний дүн хэтэрсэн";
// The INAPP sale type of the customer-presented wallet sale (compared exactly).
inline constexpr const char* kSaleTypeInapp = "INAPP";
// Pieces of long QR data and payment tokens.
inline constexpr int kQrSplitLimit = 250;

// Every builder below: on success `out` is the request and the error is empty; on an error
// `out` is left empty. `result` goes to CheckConfigAndHealth when the bridge relays host
// traffic (which may set its status and replace its `ret`).

// Sale 0x01: DB04; [M]; DBE2; D835, D83E, D83E by the current operation; [H]. Limit.
[[nodiscard]] cvnlib::Err PrepareSaleAppData(const OperationSaleReqJSON& req,
                                             BaseStringResponseJSON& result,
                                             cvnlib::DataElementList& out);
// Test the returned error before passing `out` to a dialogue: after an error the list is empty,
// and the dialogue functions do not check whether a request has elements. The request record is
// const here, so cleaning its tags has to be done by the caller beforehand.
[[nodiscard]] cvnlib::Err PrepareInsertCardSaleAppData(const OperationSaleReqJSON& req,
                                                       BaseStringResponseJSON& result,
                                                       cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareInsertPinGsAppData(const OperationSaleReqJSON& req,
                                                    BaseStringResponseJSON& result,
                                                    cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareInsertCardAppData(const OperationSaleReqJSON& req,
                                                   BaseStringResponseJSON& result,
                                                   cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareInsertPinAppData(const OperationSaleReqJSON& req,
                                                  BaseStringResponseJSON& result,
                                                  cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareProcessTxnAppData(const OperationSaleReqJSON& req,
                                                   BaseStringResponseJSON& result,
                                                   cvnlib::DataElementList& out);
// Both texts are plain string views, so swapped arguments compile without a warning; here the
// reference comes first and the program name second. The views own nothing: the text behind them
// must live at least until the call returns.
[[nodiscard]] cvnlib::Err PrepareCancelTxnAppData(std::string_view cvRefNo,
                                                  std::string_view prgName,
                                                  BaseStringResponseJSON& result,
                                                  cvnlib::DataElementList& out);
// The cash sale's VAT bills and loyalty data are not part of this message.
[[nodiscard]] cvnlib::Err PrepareCashSaleAppData(std::string_view cvRefNo,
                                                 BaseStringResponseJSON& result,
                                                 cvnlib::DataElementList& out);
// The trace number comes before the reference here, as in the two Trevo void builders, while most
// other builders with a reference take it first. Check the order at each call, because the
// compiler cannot.
[[nodiscard]] cvnlib::Err PrepareVoidAppData(std::string_view traceNo, std::string_view cvRefNo,
                                             BaseStringResponseJSON& result,
                                             cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareSettlementAppData(std::string_view cvRefNo,
                                                   std::string_view cardType,
                                                   BaseStringResponseJSON& result,
                                                   cvnlib::DataElementList& out);
// No request values are passed in. `result` is still needed, because the configuration and health
// check may write its status when the bridge relays host traffic; the same holds for the
// last-transaction and citizen-identity builders.
[[nodiscard]] cvnlib::Err PrepareSettlementPrintAppData(BaseStringResponseJSON& result,
                                                        cvnlib::DataElementList& out);
// Sale confirmation with the one top-level VAT bill.
[[nodiscard]] cvnlib::Err PrepareSaleCompleteAppDataOld(const OperationSaleCompleteReqJSON& req,
                                                        BaseStringResponseJSON& result,
                                                        cvnlib::DataElementList& out);
// Sale confirmation with the list of VAT bills (the top-level bill amount is not sent).
[[nodiscard]] cvnlib::Err PrepareSaleCompleteAppData(const OperationSaleCompleteReqJSON& req,
                                                     BaseStringResponseJSON& result,
                                                     cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareLastTxnAppData(BaseStringResponseJSON& result,
                                                cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareCitizenIdentityAppData(BaseStringResponseJSON& result,
                                                        cvnlib::DataElementList& out);
// Takes no reference number, in contrast to PrepareReadBonusCardAppData, whose first argument is
// one. A call copied from there with the reference left in does not compile, but one with the
// reference in place of the card type does.
[[nodiscard]] cvnlib::Err PrepareReadNFCCardAppData(std::string_view nfcCardType,
                                                    BaseStringResponseJSON& result,
                                                    cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareReadBonusCardAppData(std::string_view cvRefNo,
                                                      std::string_view bonusCardType,
                                                      BaseStringResponseJSON& result,
                                                      cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareTrevoMpmSaleQrAppData(const OperationSaleReqJSON& req,
                                                       BaseStringResponseJSON& result,
                                                       cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareTrevoMpmSaleAppData(const OperationSaleReqJSON& req,
                                                     BaseStringResponseJSON& result,
                                                     cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareTrevoMpmVoidQrAppData(std::string_view traceNo,
                                                       std::string_view cvRefNo,
                                                       BaseStringResponseJSON& result,
                                                       cvnlib::DataElementList& out);
// The first two arguments are those of PrepareTrevoMpmVoidQrAppData, with the QR data added as the
// third. TxnTrevoInquiryByteData takes the QR data first instead.
[[nodiscard]] cvnlib::Err PrepareTrevoMpmVoidAppData(std::string_view traceNo,
                                                     std::string_view cvRefNo,
                                                     std::string_view qrData,
                                                     BaseStringResponseJSON& result,
                                                     cvnlib::DataElementList& out);
// The name lacks the Prepare prefix and AppData suffix of its neighbours, so a search for either
// misses it. It follows the same contract: an error or a filled `out`, with `result` for the
// health check.
[[nodiscard]] cvnlib::Err TxnTrevoInquiryByteData(std::string_view qrData, std::string_view cvRefNo,
                                                  std::string_view paymentRequestId,
                                                  BaseStringResponseJSON& result,
                                                  cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareQuondaBalanceAppData(std::string_view cvRefNo,
                                                      BaseStringResponseJSON& result,
                                                      cvnlib::DataElementList& out);
// The amount travels as text, and the reference comes before it; PrepareTrevoCpmSaleAppData has
// these two the other way round. A string view must not be built from a null pointer, so a missing
// amount has to be passed as empty text.
[[nodiscard]] cvnlib::Err PrepareQuondaChargeAppData(std::string_view cvRefNo,
                                                     std::string_view amount,
                                                     BaseStringResponseJSON& result,
                                                     cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareQuondaCancelAppData(std::string_view cvRefNo,
                                                     std::string_view amount,
                                                     BaseStringResponseJSON& result,
                                                     cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareTrevoCpmSaleAppData(
    std::string_view amount, std::string_view cvRefNo, std::string_view paymentToken,
    std::string_view saleType, BaseStringResponseJSON& result, cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PreparePreAuthAppData(const OperationSaleReqJSON& req,
                                                BaseStringResponseJSON& result,
                                                cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PreparePreAuthCompAppData(const OperationSaleReqJSON& req,
                                                    BaseStringResponseJSON& result,
                                                    cvnlib::DataElementList& out);
// Another name without the Prepare prefix. The four pre-authorisation builders share one request
// record type, so the compiler does not notice when the wrong one is called; only the command byte
// and elements in `out` differ.
[[nodiscard]] cvnlib::Err PreAuthDirectCompAppData(const OperationSaleReqJSON& req,
                                                   BaseStringResponseJSON& result,
                                                   cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PreparePreAuthCancelAppData(const OperationSaleReqJSON& req,
                                                      BaseStringResponseJSON& result,
                                                      cvnlib::DataElementList& out);
// Five string views in a row: reference, key A, key B, sector, ATR. Any two of them can be swapped
// without a compile error, and exchanged keys would show up only when the card is read.
[[nodiscard]] cvnlib::Err PrepareCustomerCardReadAppData(
    std::string_view cvRefNo, std::string_view keyA, std::string_view keyB, std::string_view sector,
    std::string_view atr, BaseStringResponseJSON& result, cvnlib::DataElementList& out);

// The loyalty-scheme commands: [M] only, never the host's settings.
cvnlib::DataElementList PrepareVykPingData();
// Returned by value with no error and no `result`, as for the other loyalty commands: there is no
// host check here that could fail, so callers have nothing to test before sending.
cvnlib::DataElementList PrepareVykParamsData();
// Takes no arguments, so anything specific to one transaction has to be added by the caller to the
// returned list.
cvnlib::DataElementList PrepareVykSendData();
cvnlib::DataElementList PrepareVykInitData();
cvnlib::DataElementList PrepareVykGetInfoData();
// Its command byte is also that of the NFC card read, so a reply has to be interpreted by the
// operation that sent the request.
cvnlib::DataElementList PrepareVykPrintParamsData();

}  // namespace app::ecr
