/*
 * Maps service names to functions that turn a request into its JSON answer. Most of them validate
 * the parameters, start the shared operation record, run an operation that fills a Result, and
 * convert that into the Reply for the cash register. The endings shared by several services decide
 * whether a reply counts as approved, and whether the transaction is registered at the host.
 * Registration works from the request's own copy of the record, because another request may have
 * replaced the shared one by then. Some services also rely on what an earlier one left in the
 * shared record, as the wallet inquiry does.
 */
#include "app/api/service_table.hpp"

#include <cstdio>

#include "app/alipay/alipay.hpp"
#include "app/api/index_view.hpp"
#include "app/api/requests.hpp"
#include "app/api/responses.hpp"
#include "app/api/web_state.hpp"
#include "app/backend/host_client.hpp"
#include "app/backend/result_registration.hpp"
#include "app/crypto/ciphers.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "app/kiosk/kiosk_ops.hpp"
#include "app/operation/card_first.hpp"
#include "app/operation/host_only.hpp"
#include "app/operation/mpm_qr.hpp"
#include "app/operation/transactions.hpp"
#include "app/operation/wallet_terminal.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"

namespace app::api {

using data::BaseOperationRespJSON;
using data::BaseStringResponseJSON;
using data::ojson;
using Result = data::BaseStringResponseJSON;
using Reply = data::BaseOperationRespJSON;
using cvnlib::BaseErrorType;
using cvnlib::Err;

namespace {

// --- log lines of the endings ---
constexpr const char* kLineCleanErr = "cleanErr : %s";
constexpr const char* kLineCleanErrToReply = "cleanErrToReponse : %+v \n";
constexpr const char* kLineTxnErr = "txnErr : %s";
constexpr const char* kLineResponse = "*** [%s]Response *** : %+v\n";
constexpr const char* kLineResponseJSON = "*** [%s]-ResponseJSON : %+v\n";
constexpr const char* kLineFailed =
    "[Operation: %s]-[cv_ref_no: %s]-Transaction Failed Response: %+v\n";
constexpr const char* kLineFailedNoRef = "[Operation: %s]-Transaction Failed Response: %+v\n";
constexpr const char* kLineShortCheckErr = "tblpErr : %s";
constexpr const char* kLineTrevo = "[%s]Response TREVO : %+v\n";
constexpr const char* kKeyResponseCode = "response_code";
constexpr const char* kKeyResponseMsg = "response_msg";
constexpr const char* kKeyPaymentRequestId = "payment_request_id";
constexpr const char* kKeyQuondaCardNumber = "quonda_cardnumber";
constexpr const char* kFlagTerminalDirect = "0";

// The moment the module was loaded, as the monotonic reading of the in-app token counts it.
const platform::Clock::SteadyTime g_process_start = std::chrono::steady_clock::now();

ojson Body(const Reply& r) { return data::ToJSON(r); }

std::string LogText(const Result& r) { return LogJSONText(ojson(r)); }
std::string LogText(const Reply& r) { return LogJSONText(Body(r)); }

// A reply's member as text ("" when missing or not a text).
std::string ReplyText(const Reply& r, const char* key) {
  if (!r.Response.is_object()) return {};
  auto it = r.Response.find(key);
  if (it == r.Response.end() || !it->is_string()) return {};
  return it->get<std::string>();
}
// True for a member of any type, even null, where ReplyText gives "" for whatever is not a text.
bool ReplyHas(const Reply& r, const char* key) {
  return r.Response.is_object() && r.Response.contains(key);
}
void SetReply(Reply& r, const char* key, nlohmann::json value) {
  // A response that is not an object is replaced by an empty one, so the assignment below cannot
  // throw on a text or a number.
  if (!r.Response.is_object()) r.Response = nlohmann::json::object();
  r.Response[key] = std::move(value);
}
std::string RetText(const Result& r, const char* key) {
  // Uses find, because operator[] would add an empty member to a result that may still be
  // converted or registered.
  auto it = r.Ret.find(key);
  return it == r.Ret.end() ? std::string() : it->second;
}

// The reference number the frame validated (services without a request record).
std::string ParamCvRefNo(const ServiceRequest& in) {
  if (!in.ServiceParams.is_object()) return {};
  auto it = in.ServiceParams.find("cv_ref_no");
  return it != in.ServiceParams.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Starts the operation's record; the copy returned is the request's own, for its registration.
data::CurrentProc Start(const ServiceRequest& in, std::string_view cvRefNo,
                        std::string_view prgName, std::string_view operation) {
  return data::GlCurrentProc().ProcessingStart(cvRefNo, prgName, operation, in.ProgramName);
}
// Changes the shared record only; a copy that Start returned earlier stays as it was.
void UpdateProc(const std::function<void(data::CurrentProc&)>& change) {
  data::GlCurrentProc().Update(change);
}
// A change the registration reads: into the shared record and the request's own copy.
void UpdateProc(data::CurrentProc& own, const std::function<void(data::CurrentProc&)>& change) {
  // The change runs twice, once for each record, so it must give the same outcome both times and
  // must not move its captured values away.
  data::GlCurrentProc().Update(change);
  change(own);
}

// Any flag other than "0" counts as relaying, an empty one included.
bool Relayed() { return data::GlDeviceInfo().GetConnectionFlag() != kFlagTerminalDirect; }
bool KioskMode() { return data::ReadConfig().MspSettings.InitMode == kInitModeKiosk; }

// --- the common steps ---

ojson Refusal(const BaseErrorType& e) { return Body(ErrorToResponse(e)); }
ojson ValidationRefusal(const BaseErrorType& e, const char* line = kLineCleanErr) {
  cvnlib::LOGError(line, e.Error());
  return Refusal(e);
}
// The sale-like services also show the refusal itself.
ojson SaleValidationRefusal(const BaseErrorType& e) {
  // Logs the error first and then the complete refusal as the cash register receives it.
  cvnlib::LOGError(kLineCleanErr, e.Error());
  const Reply reply = ErrorToResponse(e);
  cvnlib::LOGError(kLineCleanErrToReply,
                   cvnlib::Format("{Status:%v Response:%s}", reply.Status, LogText(reply)));
  return Body(reply);
}
ojson OperationRefusal(const BaseErrorType& e) {
  cvnlib::LOGError(kLineTxnErr, e.Error());
  return Refusal(e);
}

// Takes the result by non-const reference, so a caller that needs a value as the operation left it
// reads that value first, as InsertCard does with the card number.
Reply Convert(Result& r) {
  Reply reply;
  baseRespToOperationResp(r, reply);
  return reply;
}

// Only a text equal to kApprovedCode counts. A missing code, a code sent as a number, or a
// response that is no object means not approved.
bool Approved(const Reply& r) {
  if (!r.Response.is_object()) return false;
  auto it = r.Response.find(kKeyResponseCode);
  return it != r.Response.end() && it->is_string() && it->get<std::string>() == kApprovedCode;
}

// Host registration, only when the bridge relays the terminal's host traffic, under the
// request's own operation record. Its failure is logged by the registration and leaves the
// reply alone.
void Register(Result& r, const data::CurrentProc& own) {
  if (Relayed()) (void)backend::CvnLineRegister(r, own);
}

void Footer(Reply& r) {
  // An empty note adds no member at all, so the cash register never sees a blank footer.
  const std::string note = WebFooterNote();
  if (!note.empty()) SetReply(r, kKeyFooterText, note);
}

ojson Answer(const ServiceRequest& in, const Reply& reply, const char* line) {
  // With a null line the reply is returned without being logged.
  if (line != nullptr) cvnlib::LOGInfo(line, in.ServiceName, LogText(reply));
  return Body(reply);
}

// A decline is a regular answer: it is logged as an error, but the cash register receives the
// reply with its own code and text.
ojson FailureLine(const ServiceRequest& in, const Reply& reply) {
  cvnlib::LOGError(kLineFailed, in.ServiceName, ReplyText(reply, "cv_ref_no"), LogText(reply));
  return Body(reply);
}

// The wallet payment's state at the host merged into the result; the host's transaction id
// is kept for the registration. A failed check (or a reply that is no map of texts) merges an
// empty reply.
void ShortCheck(Result& r) {
  // The host finds the payment by these two values. Either is sent as an empty text when the
  // result lacks it.
  const ojson body = {{"cv_ref_no", RetText(r, "cv_ref_no")},
                      {"payment_request_id", RetText(r, kKeyPaymentRequestId)}};
  ojson answer;
  std::map<std::string, std::string> check;
  if (auto err = backend::GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption(
          &body, nullptr, kShortCheckPath, kShortCheckTimeout, util::JsonOut::Into(answer))) {
    cvnlib::LOGError(kLineShortCheckErr, err->Error());
  } else if (answer.is_object()) {
    // The reply is a map of texts; a member of another type fails it as a whole, like a
    // failed call.
    for (auto it = answer.begin(); it != answer.end(); ++it) {
      if (it->is_string()) {
        check[it.key()] = it->get<std::string>();
      } else if (it->is_null()) {
        check[it.key()] = "";
      } else {
        cvnlib::LOGError(kLineShortCheckErr,
                         cvnlib::Format("cannot read member %s of the reply as text", it.key()));
        // One bad member discards the whole reply. For {"rrn":"12","amount":5} the first member is
        // already copied when the number is met, so the map is emptied and the rrn is not merged
        // alone.
        check.clear();
        break;
      }
    }
  }
  // Runs after a failed check as well, then with an empty map. The result is both the input and
  // the target, so the state is merged in place.
  shortcheckBaseResponse(std::move(check), r, r);
  const std::string prid = RetText(r, kKeyPaymentRequestId);
  // Without an id the shared record keeps the values it has, and an empty pair does not overwrite
  // them.
  if (!prid.empty()) {
    const std::string rrn = RetText(r, "rrn");
    UpdateProc([&](data::CurrentProc& p) {
      p.TrevoPRID = prid;
      p.TrevoRRN = rrn;
    });
  }
}

// --- endings ---

ojson Plain(const ServiceRequest& in, Result& r, const Err& err) {
  if (err) return OperationRefusal(*err);
  // There is no approval check here: a declined result is logged and returned in the same way as
  // an approved one.
  return Answer(in, Convert(r), kLineResponse);
}

// Ending of the card services that need an approval. The host gets the Result and the cash
// register gets the Reply, so the footer added after registration appears only in the latter.
ojson CardApproval(const ServiceRequest& in, const data::CurrentProc& own, Result& r,
                   const Err& err) {
  if (err) return OperationRefusal(*err);
  Reply reply = Convert(r);
  if (!Approved(reply)) return FailureLine(in, reply);
  Register(r, own);
  Footer(reply);
  return Answer(in, reply, kLineResponseJSON);
}

// Decides who asks the host for the payment's state. Cpm does so only when the bridge relays, Mpm
// and Inquiry do so whenever there is a payment request id, and InquiryKiosk leaves it to the
// operation.
enum class WalletKind { Cpm, Mpm, Inquiry, InquiryKiosk };

// Common ending of the wallet services. The order matters: the host check can change the result,
// so the ids are read again, the reply converted and the approval judged only after it.
ojson WalletEnding(const ServiceRequest& in, const data::CurrentProc& own, Result& r,
                   const Err& err, WalletKind kind) {
  if (kind == WalletKind::InquiryKiosk) {
    cvnlib::LOGDebug("*** TxnTrevoInquiryNoDevice %+v\n", LogText(r));
    // Returns the refusal without the error line that OperationRefusal writes; the debug line
    // above has already shown the result.
    if (err) return Refusal(*err);
  }
  if (err) return OperationRefusal(*err);
  // Without a payment request id there is nothing to ask the host about, and the result is judged
  // as the operation left it.
  if (!RetText(r, kKeyPaymentRequestId).empty()) {
    switch (kind) {
      case WalletKind::Cpm:
        if (Relayed()) ShortCheck(r);
        break;
      case WalletKind::Mpm: {
        const std::string prid = RetText(r, kKeyPaymentRequestId);
        // Stored before the check, so the shared record already holds the id while the host call
        // is still waiting.
        UpdateProc([&](data::CurrentProc& p) { p.TrevoPRID = prid; });
        ShortCheck(r);
        break;
      }
      case WalletKind::Inquiry:
        ShortCheck(r);
        break;
      case WalletKind::InquiryKiosk:
        break;  // the no-device inquiry polled the host itself
    }
  }
  // Read again, because the merge in ShortCheck may have changed the result.
  const std::string prid = RetText(r, kKeyPaymentRequestId);
  if (!prid.empty()) {
    const std::string rrn = RetText(r, "rrn");
    UpdateProc([&](data::CurrentProc& p) {
      p.TrevoPRID = prid;
      p.TrevoRRN = rrn;
    });
    if (kind == WalletKind::Inquiry || kind == WalletKind::InquiryKiosk) {
      cvnlib::LOGInfo("data.TrevoPRID [%s]", prid);
    }
  }
  Reply reply = Convert(r);
  // This code gets its own message text and returns early, so it is neither logged as a failure
  // nor registered.
  if (kind == WalletKind::Mpm && ReplyText(reply, kKeyResponseCode) == kCodeQrReadTwice) {
    SetReply(reply, kKeyResponseMsg, kTextQrReadTwice);
    return Body(reply);
  }
  if (!Approved(reply)) return FailureLine(in, reply);
  if (kind != WalletKind::Cpm) cvnlib::LOGInfo(kLineTrevo, in.ServiceName, LogText(reply));
  Register(r, own);
  return Answer(in, reply, kLineResponse);
}

// --- the services ---

using SaleOp = Err (*)(const data::OperationSaleReqJSON&, Result&);
using VoidOp = Err (*)(std::string_view, std::string_view, std::string_view, std::string_view,
                       std::string_view, std::string_view, Result&);

// For services that leave the operation record alone: the shared one stays as the previous
// operation left it.
ServiceFn NoRecord(Err (*op)(Result&)) {
  return [op](const ServiceRequest& in) {
    Result r;
    // The result is passed by reference, so the ending sees what the operation wrote, whichever
    // argument is evaluated first.
    return Plain(in, r, op(r));
  };
}

// For services that take no validated request. The reference number is used when the frame carries
// one and is otherwise recorded as an empty text, not refused.
ServiceFn Started(Err (*op)(Result&)) {
  return [op](const ServiceRequest& in) {
    Start(in, ParamCvRefNo(in), "", in.ServiceName);
    Result r;
    return Plain(in, r, op(r));
  };
}

// Builds the four pre-authorisation services, which share validation, record and ending and differ
// only in the operation passed in.
ServiceFn PreAuth(SaleOp op) {
  return [op](const ServiceRequest& in) {
    data::OperationSaleReqJSON req;
    if (auto e = cleanSaleParams(in.ServiceParams, req)) return SaleValidationRefusal(*e);
    const data::CurrentProc own = Start(in, req.CvRefNo, req.PrgName, in.ServiceName);
    UpdateProc([&](data::CurrentProc& p) { p.SaleType = req.SaleType; });
    Result r;
    return CardApproval(in, own, r, op(req, r));
  };
}

ojson InsertPin(const ServiceRequest& in) {
  data::OperationSaleReqJSON req;
  if (auto e = cleanSaleParams(in.ServiceParams, req)) return SaleValidationRefusal(*e);
  // Both service names in the table are recorded under this one operation name, while the log
  // lines of the ending show the name that was requested.
  const data::CurrentProc own = Start(in, req.CvRefNo, req.PrgName, "insertPinGs");
  Result r;
  return CardApproval(in, own, r, operation::InsertPinTxn(req, r));
}

// The first entry of the list whose prefix begins the card number (an empty one matches all).
const data::BinList* MatchBin(const std::vector<data::BinList>& bins, const std::string& pan) {
  for (const auto& b : bins) {
    // The list order decides, not the longest prefix. With "41" before "4111", a number starting
    // with 4111 gives the "41" entry, so narrower prefixes have to come first. The size test skips
    // prefixes longer than the number.
    if (b.Bin.size() <= pan.size() && pan.compare(0, b.Bin.size(), b.Bin) == 0) return &b;
  }
  return nullptr;
}

// Reads the card and reports whether it is in the request's list. The answer is given without an
// approval check or a registration, as no payment is made here.
ojson InsertCard(const ServiceRequest& in) {
  data::OperationSaleReqJSON req;
  if (auto e = cleanSaleParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  Start(in, req.CvRefNo, req.PrgName, "insertCard");
  Result r;
  if (auto e = operation::InsertCardTxn(req, r)) {
    cvnlib::LOGError("insertCardErr : %s", e->Error());
    return Refusal(*e);
  }
  cvnlib::LOGInfo("*** baseResp *** : %+v\n", LogText(r));
  const data::BinList* match = nullptr;
  if (auto it = r.Ret.find("pan"); it != r.Ret.end()) {
    // The match points into req.BinList, so it stays usable until this function returns.
    match = MatchBin(req.BinList, it->second);  // before the conversion masks the number
  } else {
    cvnlib::LOGError("*** PAN NOT FOUND ***\n");
  }
  Reply reply = Convert(r);
  // Set in both cases, so the cash register can rely on the member; card_name is added only for a
  // match.
  SetReply(reply, "is_loyalty", match != nullptr);
  if (match != nullptr) {
    SetReply(reply, "card_name", match->Key);
    cvnlib::LOGInfo("*** CardName *** : %+v\n", match->Key);
  }
  return Answer(in, reply, kLineResponseJSON);
}

// A card sale. An operation error ends it before any registration, while a result with a decline
// code is still registered when the bridge relays, unlike in CardApproval.
ojson DoSale(const ServiceRequest& in) {
  data::OperationSaleReqJSON req;
  if (auto e = cleanSaleParams(in.ServiceParams, req)) return SaleValidationRefusal(*e);
  data::CurrentProc own = Start(in, req.CvRefNo, req.PrgName, in.ServiceName);
  // Written to the request's own copy too, because the registration below is given that copy.
  UpdateProc(own, [&](data::CurrentProc& p) { p.Amount = req.Amount; });
  Result r;
  if (auto e = operation::SaleTransaction(req, r)) return OperationRefusal(*e);
  // Converted before the elapsed time is put into the result, which keeps that time out of the
  // reply.
  Reply reply = Convert(r);
  if (Relayed()) {
    // The host learns how long the sale took; the cash register does not.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        platform::GetClock().SteadyNow() - in.Started);
    // The whole time since the request started, in nanoseconds as a decimal text: a sale of 1.5 s
    // gives "1500000000".
    r.Ret[kKeyDoSaleTimeSince] = cvnlib::Format("%d", static_cast<int64_t>(elapsed.count()));
    (void)backend::CvnLineRegister(r, own);
  }
  if (!Approved(reply)) {
    cvnlib::LOGError(kLineFailed, in.ServiceName, ReplyText(reply, "cv_ref_no"),
                     cvnlib::Format("{Status:%v Response:%s}", reply.Status, LogText(reply)));
    return Body(reply);
  }
  // Rounding changes only the reply, and only after the registration, so the host has already
  // received the amounts as the terminal gave them.
  if (!req.Round.empty()) amountRoundResp(reply, req.Round);
  Footer(reply);
  SetReply(reply, "merchant_id", data::ReadConfig().AppSettings.MerchantID);
  return Answer(in, reply, kLineResponseJSON);
}

// Runs the same operation as the CPM sale, but with a token built here from the order's data in
// place of one received as the payment token.
ojson InappSale(const ServiceRequest& in) {
  data::InappSaleReqJSON req;
  if (auto e = cleaninappSaleParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  // Two clocks go in: the wall time for the date and the steady clock for the time since loading,
  // which a change of the system time cannot move.
  const std::string token =
      InappPaymentToken(req, platform::GetClock().WallNow(),
                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - g_process_start));
  data::CurrentProc own = Start(in, req.CvRefNo, req.PrgName, in.ServiceName);
  // Marks both records as an in-app wallet sale before the operation runs, so the registration in
  // the ending sees the marks in its copy.
  UpdateProc(own, [](data::CurrentProc& p) {
    p.SaleType = kSaleTypeInapp;
    p.IsTrevo = kIsTrevo;
    p.TrevoType = kTrevoCpm;
  });
  Result r;
  const Err err =
      operation::TrevoCpmSaleTransaction(req.Amount, req.CvRefNo, token, kSaleTypeInapp, "", r);
  return WalletEnding(in, own, r, err, WalletKind::Cpm);
}

// Charges the payment token given in the request. The ending asks the host for the state only when
// the bridge relays.
ojson TrevoCpmSale(const ServiceRequest& in) {
  data::CpmSalePostJSON req;
  if (auto e = cleanTrevoCpmSaleParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  data::CurrentProc own = Start(in, req.CvRefNo, req.PrgName, in.ServiceName);
  UpdateProc(own, [](data::CurrentProc& p) {
    p.IsTrevo = kIsTrevo;
    p.TrevoType = kTrevoCpm;
  });
  Result r;
  const Err err = operation::TrevoCpmSaleTransaction(req.Amount, req.CvRefNo, req.PaymentToken,
                                                     req.SaleType, req.PrgName, r);
  return WalletEnding(in, own, r, err, WalletKind::Cpm);
}

// Here the ending checks the payment at the host whether or not the bridge relays, given a payment
// request id.
ojson TrevoMpmSale(const ServiceRequest& in) {
  data::OperationSaleReqJSON req;
  if (auto e = cleanTrevoMpmSaleParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  data::CurrentProc own = Start(in, req.CvRefNo, req.PrgName, in.ServiceName);
  UpdateProc(own, [](data::CurrentProc& p) {
    p.IsTrevo = kIsTrevo;
    p.TrevoType = kTrevoMpm;
  });
  Result r;
  return WalletEnding(in, own, r, operation::TrevoMpmSaleTransaction(req, r), WalletKind::Mpm);
}

// Calls no Start, which would replace the sale's record. The snapshot is taken before the
// operation, so the registration refers to the sale as it was when the inquiry came in.
ojson TrevoInquiry(const ServiceRequest& in) {
  data::InquiryReqJSON req;
  if (auto e = cleanTrevoInquiryParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  // The inquiry continues the wallet sale whose record it finds.
  const data::CurrentProc own = data::GlCurrentProc().Snapshot();
  Result r;
  // In kiosk mode the operation works without the terminal and asks the host itself, so this kind
  // skips the check in the ending.
  if (KioskMode()) {
    const Err err =
        operation::TxnTrevoInquiryNoDevice(req.QrData, req.CvRefNo, req.PaymentRequestID, r);
    return WalletEnding(in, own, r, err, WalletKind::InquiryKiosk);
  }
  const Err err =
      operation::TxnTrevoInquiryByteData(req.QrData, req.CvRefNo, req.PaymentRequestID, r);
  return WalletEnding(in, own, r, err, WalletKind::Inquiry);
}

// Has neither a state check nor a registration: its approved reply is returned directly, and the
// payment's outcome is not settled here.
ojson TrevoMpmSaleQr(const ServiceRequest& in) {
  data::OperationSaleReqJSON req;
  if (auto e = cleanTrevoMpmSaleParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  Start(in, req.CvRefNo, req.PrgName, in.ServiceName);
  Result r;
  if (KioskMode()) {
    const Err err = operation::TrevoMpmSaleQrTransactionNoDevice(req, r);
    cvnlib::LOGDebug("*** TrevoMpmSaleQrTransactionNoDevice %+v\n", LogText(r));
    if (err) {
      // The kiosk reads the internal result's own form.
      r.StatusCode = data::StatusNG;
      // Cleared first, so no text the operation left behind is mixed with the error's code and
      // message.
      r.Msg = {};
      r.Msg.Code = err->Code;
      r.Msg.Body = err->Message;
      return ojson(r);
    }
  } else if (auto e = operation::TrevoMpmSaleQrTransaction(req, r)) {
    return OperationRefusal(*e);
  }
  Reply reply = Convert(r);
  if (!Approved(reply)) return FailureLine(in, reply);
  return Answer(in, reply, kLineResponse);
}

// Chooses the log line and whether a missing card gets its own text; an approved void is
// registered for all three kinds.
enum class VoidKind { TrevoMpm, TrevoMpmQr, Card };

ServiceFn Void(VoidOp op, VoidKind kind) {
  return [op, kind](const ServiceRequest& in) {
    data::OperationVoidReqJSON req;
    if (auto e = cleanVoidParams(in.ServiceParams, req)) return ValidationRefusal(*e);
    const data::CurrentProc own = Start(in, req.CvRefNo, req.PrgName, in.ServiceName);
    Result r;
    // The first six arguments are all text views, so the compiler would not notice a swap; the
    // order must match the VoidOp type.
    if (auto e = op(req.TraceNo, req.CvRefNo, req.QrData, req.Amount, req.Rrn, req.PrgName, r)) {
      return OperationRefusal(*e);
    }
    Reply reply = Convert(r);
    // A missing card is answered with a fixed text and returns before the failure line and the
    // registration.
    if (kind == VoidKind::TrevoMpm && ReplyText(reply, kKeyResponseCode) == kCodeCardMissing) {
      SetReply(reply, kKeyResponseMsg, kTextCardMissing);
      return Body(reply);
    }
    if (!Approved(reply)) return FailureLine(in, reply);
    switch (kind) {
      case VoidKind::TrevoMpm:
        // This kind registers and returns here; the other two leave the switch and share the
        // registration below it.
        Register(r, own);
        return Answer(in, reply, kLineResponse);
      case VoidKind::TrevoMpmQr:
        cvnlib::LOGInfo("[%s]Response *** : %+v\n", in.ServiceName, LogText(reply));
        break;
      case VoidKind::Card:
        cvnlib::LOGInfo("*** [%s]-Response *** : %+v\n", in.ServiceName, LogText(reply));
        break;
    }
    Register(r, own);
    return Body(reply);
  };
}

void KeepQuondaCardNumber(const Reply& reply) {
  // A reply without the member leaves the kept number alone. One that has it as something other
  // than a text stores an empty number.
  if (!ReplyHas(reply, kKeyQuondaCardNumber)) return;
  const std::string number = ReplyText(reply, kKeyQuondaCardNumber);
  UpdateProc([&](data::CurrentProc& p) { p.QuondaCardNumber = number; });
}
void ForgetQuondaCardNumber() {
  UpdateProc([](data::CurrentProc& p) { p.QuondaCardNumber.clear(); });
}

// Reads a card's balance and keeps its number in the shared record for the operations that follow.
ojson QuondaBalance(const ServiceRequest& in) {
  // Copied before the number is cleared below, because the log line still shows it in masked form.
  const std::string kept = data::GlCurrentProc().Snapshot().QuondaCardNumber;
  const std::string line = cvnlib::Format("data.GLQuondaCardNumber %s\n", cvnlib::MaskPan(kept));
  std::fputs(line.c_str(), stdout);
  // Cleared before validation, so even a refused request ends the use of the previous card.
  ForgetQuondaCardNumber();
  data::QuondaBalanceReqJSON req;
  if (auto e = cleanQuondaBalanceParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  Start(in, req.CvRefNo, "", in.ServiceName);
  Result r;
  if (auto e = operation::QuondaBalanceTransaction(req.CvRefNo, r)) return OperationRefusal(*e);
  Reply reply = Convert(r);
  if (!Approved(reply)) {
    cvnlib::LOGError(kLineFailedNoRef, in.ServiceName, LogText(reply));
    return Body(reply);
  }
  cvnlib::LOGDebug("quonda_cardnumber [%s]",
                   cvnlib::MaskPan(ReplyText(reply, kKeyQuondaCardNumber)));
  // Stored before the message mapper, which may rewrite the reply, and only for an approved read;
  // after a decline the record stays without a number.
  KeepQuondaCardNumber(reply);
  quondaResponseMsgMapper(reply);
  return Answer(in, reply, kLineResponse);
}

ojson QuondaCharge(const ServiceRequest& in) {
  data::QuondaChargeReqJSON req;
  if (auto e = cleanQuondaChargeParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  Start(in, req.CvRefNo, "", in.ServiceName);
  Result r;
  // An operation error returns here, before the kept number is cleared at the end; approved and
  // declined replies both reach that step.
  if (auto e = operation::QuondaChargeTransaction(req.CvRefNo, req.Amount, r)) {
    return OperationRefusal(*e);
  }
  cvnlib::LOGError("QUONDA-Charge baseResp : %s", LogText(r));
  Reply reply = Convert(r);
  quondaResponseMsgMapper(reply);
  // The answer is built first, so clearing the record below cannot affect what is logged or
  // returned.
  ojson body = Approved(reply) ? Answer(in, reply, kLineResponse) : FailureLine(in, reply);
  ForgetQuondaCardNumber();  // one charge per card read
  return body;
}

// Takes the same parameters as the charge. An approved cancel is registered at the host, whereas
// QuondaCharge makes no registration here.
ojson QuondaCancel(const ServiceRequest& in) {
  data::QuondaChargeReqJSON req;
  if (auto e = cleanQuondaChargeParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  const data::CurrentProc own = Start(in, req.CvRefNo, "", in.ServiceName);
  Result r;
  if (auto e = operation::QuondaCancelTransaction(req.CvRefNo, req.Amount, r)) {
    return OperationRefusal(*e);
  }
  Reply reply = Convert(r);
  // Changes only the reply's texts for the cash register; the registration below still sends the
  // result itself.
  quondaResponseMsgMapper(reply);
  if (!Approved(reply)) return FailureLine(in, reply);
  Register(r, own);
  return Answer(in, reply, kLineResponse);
}

// Passes the keys and the sector from the request on to the reader operation. A card number in an
// approved reply is kept, as after a balance read.
ojson CustomerCardRead(const ServiceRequest& in) {
  data::CustomerCardReadReqJSON req;
  if (auto e = cleanCustomerCardReadParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  Start(in, req.CvRefNo, "", in.ServiceName);
  Result r;
  if (auto e = operation::CustomerCardReadTransaction(req.CvRefNo, req.KeyA, req.KeyB, req.Sector,
                                                      req.Atr, r)) {
    return OperationRefusal(*e);
  }
  Reply reply = Convert(r);
  if (!Approved(reply)) {
    cvnlib::LOGError(kLineFailedNoRef, in.ServiceName, LogText(reply));
    return Body(reply);
  }
  cvnlib::LOGDebug("quonda_cardnumber [%s]",
                   cvnlib::MaskPan(ReplyText(reply, kKeyQuondaCardNumber)));
  // The sector content is masked before it reaches the log; the cash register gets it in full.
  cvnlib::LOGDebug("sector_data [%s]", cvnlib::MaskValue(ReplyText(reply, "sector_data")));
  KeepQuondaCardNumber(reply);
  return Answer(in, reply, kLineResponse);
}

ojson DoSettlement(const ServiceRequest& in) {
  data::OperationSettlementReqJSON req;
  if (auto e = cleanSettlementParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  Start(in, req.CvRefNo, "", in.ServiceName);
  Result r;
  return Plain(in, r, operation::SettlementTransaction(req.CvRefNo, req.CardType, r));
}

ojson GetSettlementDetail(const ServiceRequest& in) {
  Result r;
  // Printing runs before the record is started, so a failed print leaves the previous operation's
  // record untouched.
  if (auto e = operation::SettlementPrintTransaction(r)) return OperationRefusal(*e);
  Start(in, ParamCvRefNo(in), "", in.ServiceName);
  // Errors were handled above, so the ending is told that there is none.
  return Plain(in, r, std::nullopt);
}

ojson ReadBonusCard(const ServiceRequest& in) {
  data::OperationBonusCardReqJSON req;
  if (auto e = cleanReadBonusCardParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  Start(in, req.CvRefNo, "", in.ServiceName);
  Result r;
  return Plain(in, r, operation::ReadBonusCardTransaction(req.CvRefNo, req.BonusCardType, r));
}

// Starts no record; the operation is given the service name directly.
ojson ReadCardByNFC(const ServiceRequest& in) {
  data::OperationNFCCardReqJSON req;
  if (auto e = cleanReadNFCCardParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  Result r;
  return Plain(in, r, operation::ReadNFCCardTransaction(in.ServiceName, req.NfcCardType, r));
}

ojson DoCashSaleComplete(const ServiceRequest& in) {
  data::OperationCashSaleReqJSON req;
  if (auto e = cleanCashSaleParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  Start(in, req.CvRefNo, "", in.ServiceName);
  Result r;
  if (auto e = operation::CashSaleTransaction(req.CvRefNo, req.VatpsData, req.LoyaltyData, r)) {
    return OperationRefusal(*e);
  }
  Reply reply = Convert(r);
  if (!Approved(reply)) return FailureLine(in, reply);
  // An approved cash sale is returned without a log line or a registration; only a decline is
  // logged.
  return Body(reply);
}

// A fixed success answer. Its members are resp_code and resp_msg, not the response_code and
// response_msg of the other replies, so Approved would not recognise it.
ojson CompletionReply() {
  ojson response = ojson::object();
  response["resp_code"] = kApprovedCode;
  response["resp_msg"] = kCompleteRespMsg;
  ojson j = ojson::object();
  j["status"] = true;
  j["response"] = std::move(response);
  return j;
}

ojson ConfirmSaleCompleted(const ServiceRequest& in) {
  // Validation comes first in both modes, so a malformed confirmation is refused even when the
  // bridge relays and nothing else would be done.
  data::OperationSaleCompleteReqJSON req;
  if (auto e = cleanSaleConfirmParams(in.ServiceParams, req)) return ValidationRefusal(*e);
  // With the bridge relaying, the host already has the sale's outcome.
  if (Relayed()) return CompletionReply();
  Result r;
  // Only the exact text "1" selects the terminal path, where the presence of VatpsData chooses
  // between the two operations. Any other value sends the completion to the host.
  if (req.IsVatps == "1") {
    const Err err = req.VatpsData.empty() ? operation::SaleConfirmTransactionOld(req, r)
                                          : operation::SaleConfirmTransaction(req, r);
    // A failed completion is a failure to the cash register, not a completed sale.
    if (err) return OperationRefusal(*err);
  } else if (auto err = backend::CvnLineComplete(req, r)) {
    cvnlib::LOGError("completeErr : %s", err->Error());
    return Refusal(*err);
  }
  return Answer(in, Convert(r), kLineResponse);
}

// The kiosk clean-up: devices closed, a card left in the reader handed back.
ojson CancelOperation(const ServiceRequest& in) {
  ojson request = ojson::object();
  request["service_name"] = in.ServiceName;
  request["service_params"] = in.ServiceParams;
  // The request is put together only for this log line; the clean-up itself takes no parameters.
  cvnlib::LOGInfo("*** cancelOperation : %v", LogJSONText(request));
  data::HwBaseResult r;
  // A failure is reported in the hardware result's own form, not through Refusal, so kiosk callers
  // read one shape for both outcomes.
  if (auto e = hw::CancelAll()) return data::ToJSON(errorToHwResponse(r, *e));
  r.Status = true;
  r.Ret["response_code"] = hw::kOkCode;
  r.Ret["response_msg"] = hw::kOkText;
  return data::ToJSON(r);
}

// The Alipay services: the validator, the record started, the operation, its own error line.
template <class Req, class Clean, class Op>
ServiceFn Alipay(Clean clean, Op op, const char* errLine, const char* cleanLine = kLineCleanErr) {
  // The closure copies the validator and the operation but keeps the log lines as plain pointers,
  // so they must be literals or otherwise outlive the table.
  return [clean, op, errLine, cleanLine](const ServiceRequest& in) {
    Req req;
    if (auto e = clean(in.ServiceParams, req)) return ValidationRefusal(*e, cleanLine);
    Start(in, req.CvRefNo, "", in.ServiceName);
    Result r;
    if (auto e = op(req, r)) {
      // The line differs per service, and an operation error is written at debug level, while a
      // validation refusal is logged as an error.
      cvnlib::LOGDebug(errLine, e->Error());
      return Refusal(*e);
    }
    // The converted reply is returned as it is: this wrapper checks no approval and makes no
    // registration.
    return Body(Convert(r));
  };
}

using Table = std::map<std::string, ServiceFn, std::less<>>;

// A new service needs one entry here. Two names may share a function, as insertCard and
// insertCardGs do; assigning a name twice would silently keep the later function.
Table MakeTable() {
  using namespace operation;
  Table t;
  t["getInfo"] = NoRecord(&GetTerminalInfo);
  t["vykInfo"] = Started(&VykGetInfoTransaction);
  t["vykInit"] = Started(&VykInitTransaction);
  t["vykPing"] = Started(&VykPingTransaction);
  t["vykSend"] = Started(&VykSendTransaction);
  t["vykPrint"] = Started(&VykPrintTransaction);
  t["vykParams"] = Started(&VykParamsTransaction);
  t["preauth"] = PreAuth(&PreAuthTransaction);
  t["preauthcomp"] = PreAuth(&PreAuthCompTransaction);
  t["preauthcancel"] = PreAuth(&PreAuthCancelTransaction);
  t["preauthcompdirect"] = PreAuth(&PreAuthDirectCompTransaction);
  t["insertPin"] = InsertPin;
  t["insertPinGs"] = InsertPin;
  t["insertCard"] = InsertCard;
  t["insertCardGs"] = InsertCard;
  t["doSaleTransaction"] = DoSale;
  t["inappSale"] = InappSale;
  t["trevoCpmSale"] = TrevoCpmSale;
  t["trevoMpmSale"] = TrevoMpmSale;
  t["trevoInquiry"] = TrevoInquiry;
  t["trevoMpmSaleQr"] = TrevoMpmSaleQr;
  t["trevoMpmVoid"] = Void(&TrevoMpmVoidTransaction, VoidKind::TrevoMpm);
  t["trevoMpmVoidQr"] = Void(&TrevoMpmVoidQrTransaction, VoidKind::TrevoMpmQr);
  t["voidTransaction"] = Void(&VoidTransaction, VoidKind::Card);
  t["quondaBalance"] = QuondaBalance;
  t["quondaCharge"] = QuondaCharge;
  t["quondaCancel"] = QuondaCancel;
  t["customerCardRead"] = CustomerCardRead;
  t["doSettlement"] = DoSettlement;
  t["getSettlementDetail"] = GetSettlementDetail;
  t["readBonusCard"] = ReadBonusCard;
  t["readCardByNFC"] = ReadCardByNFC;
  t["getLastTransaction"] = NoRecord(&GetLastTransaction);
  t["getCitizenIdentityCard"] = NoRecord(&GetCitizenIdentityCard);
  t["doCashSaleComplete"] = DoCashSaleComplete;
  t["confirmSaleCompleted"] = ConfirmSaleCompleted;
  // The request type is named explicitly because it appears in no parameter of the template, so
  // the compiler cannot deduce it.
  t["alipayMpmSale"] = Alipay<data::OperationAlipayMpmSaleReqJSON>(
      &cleanAlipayMpmSaleParams,
      [](const data::OperationAlipayMpmSaleReqJSON& q, Result& r) {
        return alipay::AlipayMpmSaleTransaction(q.CvRefNo, q.Amount, q.PrgName, r);
      },
      "*** alipayMpmSale txnErr : %+v\n");
  t["alipayCpmSale"] = Alipay<data::OperationAlipayCpmSaleReqJSON>(
      &cleanAlipayCpmSaleParams,
      [](const data::OperationAlipayCpmSaleReqJSON& q, Result& r) {
        return alipay::AlipayCpmSaleTransaction(q.CvRefNo, q.PaymentMethodID, q.Amount, q.PrgName,
                                                r);
      },
      "*** alipayCpmSale txnErr : %+v\n");
  t["alipayInquiry"] = Alipay<data::OperationAlipayInquiryReqJSON>(
      &cleanAlipayInquiryParams,
      [](const data::OperationAlipayInquiryReqJSON& q, Result& r) {
        return alipay::AlipayInquiryTransaction(q.PaymentID, q.PaymentRequestID, q.CvRefNo, r);
      },
      "*** alipayInquiry txnErr : %+v\n");
  t["alipayCancel"] = Alipay<data::OperationAlipayCancelReqJSON>(
      &cleanAlipayCancelParams,
      [](const data::OperationAlipayCancelReqJSON& q, Result& r) {
        return alipay::AlipayCancelTransaction(q.CvRefNo, q.PaymentRequestID, r);
      },
      "*** alipayCancel txnErr : %+v\n");
  // The only Alipay entry that passes its own line for validation errors; the others use the
  // default.
  t["alipayVoid"] = Alipay<data::OperationAlipayVoidReqJSON>(
      &cleanAlipayVoidParams,
      [](const data::OperationAlipayVoidReqJSON& q, Result& r) {
        return alipay::AlipayVoidTransaction(q.CvRefNo, q.PaymentID, q.Amount, r);
      },
      "*** alipayVoid txnErr : %+v\n", "voidErr : %s");
  t["cancelOperation"] = CancelOperation;
  return t;
}

const Table& TheTable() {
  // Built at the first call, which the language makes thread-safe, and constant afterwards.
  // Requests can therefore search it without a lock.
  static const Table table = MakeTable();
  return table;
}

// Go's long text form of a time: "2006-01-02 15:04:05.999999999 -0700 MST".
std::string LongTimeText(platform::Clock::WallTime now) {
  const platform::LocalTime lt = platform::ToLocal(now);
  const auto since = now.time_since_epoch();
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000LL;
  // Before 1970 the remainder is negative: a quarter second before the epoch gives -250000000,
  // which becomes 750000000, the fraction counted from the second below.
  if (nanos < 0) nanos += 1'000'000'000LL;
  std::string out = cvnlib::Format("%04d-%02d-%02d %02d:%02d:%02d", lt.year, lt.month, lt.day,
                                   lt.hour, lt.minute, lt.second);
  if (nanos != 0) {
    // Nine digits with leading zeros keep the place value: 5 ms gives "005000000", trimmed to
    // ".005". A whole second has no fraction and no point.
    std::string frac = cvnlib::Format("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const long offset = lt.utc_offset_sec;
  // The sign is taken off first, since division and remainder of a negative number would both be
  // negative. An offset of -12600 s gives 210 minutes, so hours 3 and minutes 30, written as
  // "-0330".
  const long abs_min = (offset < 0 ? -offset : offset) / 60;
  out += cvnlib::Format(" %s%02d%02d %s", offset < 0 ? "-" : "+", abs_min / 60, abs_min % 60,
                        lt.zone != nullptr ? lt.zone : "");
  return out;
}

}  // namespace

// Gives null for an unknown name; upper and lower case are distinct. The pointer stays valid for
// the life of the table, because entries are not changed after it is built.
const ServiceFn* FindService(std::string_view name) {
  const Table& t = TheTable();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

std::vector<std::string> ServiceNames() {
  std::vector<std::string> names;
  // The names come out sorted, as the map keeps its keys in order, not in the order of MakeTable.
  for (const auto& [name, fn] : TheTable()) names.push_back(name);
  return names;
}

// The answer for a name that has no entry: the status is false, and the message starts with the
// requested name so the caller can see what was not found.
ojson UnlistedServiceReply(std::string_view name) {
  ojson response = ojson::object();
  response["response_code"] = kUnlistedServiceCode;
  response["response_msg"] = std::string(name) + kUnlistedServiceSuffix;
  ojson j = ojson::object();
  j["status"] = false;
  j["response"] = std::move(response);
  return j;
}

// Both times are parameters, so the same request and times give the same token. The argument order
// has to follow kInappTokenFormat.
std::string InappPaymentToken(const data::InappSaleReqJSON& req, platform::Clock::WallTime now,
                              std::chrono::nanoseconds sinceProcessStart) {
  // Split into seconds and a nine-digit rest: 2000000005 ns gives "m=+2.000000005". Trailing zeros
  // stay here, unlike in LongTimeText, so 1.5 s gives "m=+1.500000000".
  const int64_t ns = sinceProcessStart.count();
  const std::string monotonic =
      cvnlib::Format("m=+%d.%09d", ns / 1'000'000'000LL, ns % 1'000'000'000LL);
  const std::string text =
      cvnlib::Format(kInappTokenFormat, req.AppUserID, req.OrderID, req.PaymentToken,
                     req.ExpireDate, kInappTokenTtl, LongTimeText(now) + " " + monotonic);
  // The span only views the bytes of the local text, which lives until the encoding is done.
  return crypto::Base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace app::api
