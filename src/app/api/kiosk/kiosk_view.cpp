/*
 * Answers the kiosk's requests: the service named in the JSON envelope is looked up in a fixed
 * table and run, and its JSON goes back with HTTP status 200 whether it succeeded or not. A
 * service that moves money first turns its parameters into a typed record, then runs the operation
 * and converts the internal result to the reply form. Services on the payment terminal run under
 * the operation lock, while those on the reader and dispenser hold that device's slot instead. Two
 * records outlive a request: the process-wide current operation, and the split sale's own copy,
 * which ties its card, PIN and processing requests together and so needs them in that order.
 */
#include "app/api/kiosk/kiosk_view.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "app/api/index_view.hpp"
#include "app/api/requests.hpp"
#include "app/api/responses.hpp"
#include "app/backend/result_registration.hpp"
#include "app/data/app_info.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/operation_lock.hpp"
#include "app/data/operation_records.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/hw/driver_table.hpp"
#include "app/kiosk/device_status.hpp"
#include "app/kiosk/kiosk_ops.hpp"
#include "app/kiosk/receipt_printer.hpp"
#include "app/operation/kiosk_split.hpp"
#include "app/operation/wallet_terminal.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "platform/json_decode.hpp"

namespace app::api::kiosk {

namespace {

using data::ojson;
using Result = data::BaseStringResponseJSON;
using Reply = data::BaseOperationRespJSON;

constexpr auto kPause = std::chrono::seconds(1);
// Sent with E016 both for a body that cannot be decoded and for a print document of the wrong
// shape.
constexpr const char* kBadJSON = "JSON хөрвүүлхэд алдаа гарлаа!.";
// Starts with a space because the service name is put directly in front of it.
constexpr const char* kUnlisted = " service олдсонгүй";
constexpr const char* kApproved = "000";
// The reader, dispenser and the like that the device services use, by their driver type.
constexpr const char* kReaderType = "Creator";
constexpr const char* kDispenserType = "Creator 571";

// What a service gets of one request. The values are copied out of the decoded envelope, except
// the program name, which comes from the headers.
struct Request {
  std::string ServiceName;
  ojson ServiceParams;
  std::vector<data::BinList> BinList;
  std::string ProgramName;
  const std::string* Body = nullptr;
};

// Both reply forms end as the same JSON type, which lets services with different results share one
// table signature.
ojson Json(const Reply& r) { return data::ToJSON(r); }
ojson Json(const data::HwBaseResult& r) { return data::ToJSON(r); }
ojson Refusal(const cvnlib::BaseErrorType& e) { return Json(ErrorToResponse(e)); }
// Replies may carry card data, so the services log them through this masked text and not through
// Json.
std::string LogText(const Reply& r) { return LogJSONText(Json(r)); }

// For refusals made before any operation or device step has begun, which is why no clean-up
// follows.
ojson Validation(const cvnlib::BaseErrorType& e) {
  cvnlib::LOGError("cleanErr : %s", e.Error());
  return Refusal(e);
}

Reply Convert(Result& r) {
  Reply reply;
  baseRespToOperationResp(r, reply);
  return reply;
}

// Empty when the reply is no object, the member is absent or it is not a string. A response_code
// sent as the number 0 therefore reads as empty, differs from "000" and counts as not approved.
std::string ReplyText(const Reply& r, const char* key) {
  if (!r.Response.is_object()) return std::string();
  auto it = r.Response.find(key);
  return it != r.Response.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An absent key and an empty value look the same to the caller.
std::string RetText(const Result& r, const char* key) {
  auto it = r.Ret.find(key);
  return it == r.Ret.end() ? std::string() : it->second;
}

// A device step failed: logged, the devices cleaned up, the failure in the hardware form.
ojson HardwareFailure(const char* line, data::HwBaseResult& result,
                      const cvnlib::BaseErrorType& e) {
  // The line passed in is a format with a single %s, which takes the error's text.
  cvnlib::LOGError(line, e.Error());
  (void)hw::CancelAll();
  return Json(errorToHwResponse(result, e));
}

// The device of a service: a new driver of the slot's kind in place of the one it holds.
template <class Base>
void ReplaceDevice(hw::SlotGuard<Base>& slot, std::string_view type) {
  // When no driver can be made for the type, the slot keeps the one it holds and the step goes on
  // with that.
  if (auto made = hw::MakeDriver<Base>(type, std::string())) slot.Replace(std::move(made));
}

// --- the services ---

ojson Creator(const Request& in) {
  // The reader is this request's from its replacement to the clean-up: no other request drives
  // it between the steps (one that wants it waits for the whole service).
  hw::SlotGuard<hw::CardReaderBase> reader = hw::GlCurrent().CardReader();
  // A connected reader holds a card from an earlier read: it stays, so the card read refuses
  // and the clean-up hands the card back.
  if (!reader || !reader->IsCardReaderConnect()) ReplaceDevice(reader, kReaderType);
  data::HwBaseResult result;
  if (auto e = hw::TestCreator(in.ServiceName, in.ServiceParams, in.BinList, result)) {
    cvnlib::LOGError("CreatorTest : %s", e->Error());
    // The refusal is built from the read error before the clean-up, whose own outcome is dropped,
    // so the kiosk learns why the read failed. It goes out in the envelope form, whereas print and
    // dispenser failures use the hardware form.
    const ojson reply = Refusal(*e);
    (void)hw::CancelAll();
    return reply;
  }
  return Json(result);
}

// The split card transaction's record as its first step started it: the later steps (other
// requests) register under it, whatever the shared record holds by then.
class SplitRecord {
 public:
  // A new first step replaces the record of the split before it, finished or not. Nothing clears
  // it afterwards, so the fallback in Get applies only until the first Set in this process.
  void Set(data::CurrentProc p) {
    std::lock_guard lock(mu_);
    record_ = std::move(p);
  }
  // The split's record, or, before any first step, the record as the request finds it.
  data::CurrentProc Get() const {
    // A copy is returned, so the caller can go on using it after the lock is released, even if
    // another split starts meanwhile.
    std::lock_guard lock(mu_);
    return record_ ? *record_ : data::GlCurrentProc().Snapshot();
  }

 private:
  mutable std::mutex mu_;
  std::optional<data::CurrentProc> record_;
};
// One instance for the whole process, made on first use, because the steps of a split arrive as
// separate requests.
SplitRecord& TheSplit() {
  static SplitRecord split;
  return split;
}

// The body shared by the three split steps, with the operation fixed at compile time. insertCard
// passes start and stores the record, insertPin passes neither flag and only runs its operation,
// and processTxn passes registerResult and registers under the record insertCard stored.
template <auto Op>
ojson SplitStep(const Request& in, const char* okLine, const char* errLine, bool start,
                bool registerResult) {
  data::OperationSaleReqJSON req;
  // Parameters are checked before the start, so a malformed insertCard replaces neither the
  // current operation nor the stored split.
  if (auto e = cleanSaleParams(in.ServiceParams, req)) return Validation(*e);
  if (start) {
    data::CurrentProc own = data::GlCurrentProc().ProcessingStart(req.CvRefNo, req.PrgName,
                                                                  in.ServiceName, in.ProgramName);
    // ProcessingStart is not given the amount. It is set in the shared record and again in the
    // copy, which was taken earlier and would otherwise go to registration without it.
    data::GlCurrentProc().SetCurrProcAmount(req.Amount);
    own.Amount = req.Amount;
    // Stored before the operation runs, so an insertCard that fails still leaves its record as the
    // current split.
    TheSplit().Set(std::move(own));
  }
  Result r;
  if (auto e = Op(req, r)) {
    cvnlib::LOGError(errLine, e->Error());
    return Refusal(*e);
  }
  Reply reply = Convert(r);
  cvnlib::LOGInfo(okLine, LogText(reply));
  // Whatever the operation returned without an error is registered, with no look at the
  // response_code. The outcome of the registration is dropped and does not change the kiosk's
  // reply.
  if (registerResult) (void)backend::CvnLineRegister(r, TheSplit().Get());
  return Json(reply);
}

// Cancels by reference number and program name. The stored split record stays as it is, and
// nothing is registered from here.
ojson CancelTxn(const Request& in) {
  data::OperationCancelReqJSON req;
  if (auto e = cleanCancelParams(in.ServiceParams, req)) return Validation(*e);
  Result r;
  if (auto e = operation::TreeStepCancelTxn(req.CvRefNo, req.PrgName, r)) {
    cvnlib::LOGError("cancelTxnErr : %s", e->Error());
    return Refusal(*e);
  }
  Reply reply = Convert(r);
  cvnlib::LOGInfo("*** Kiosk[cancelTxn]Response *** : %+v\n", LogText(reply));
  return Json(reply);
}

// Takes no operation lock, so it is answered even while a transaction holds the terminal.
ojson GetVersion(const Request&) {
  Reply reply;
  reply.Status = true;
  reply.Response = ojson{{"Version", data::GlVersion()}, {"BuildDate", data::GlBuildDate()}};
  return Json(reply);
}

// For a transaction that ran but was not approved: the kiosk still gets the full converted reply,
// and only the log line differs. Callers return through it before any registration.
ojson FailedTransactionLine(const Request& in, const Reply& reply) {
  cvnlib::LOGError("[Operation: %s]-[cv_ref_no: %s]-Transaction Failed Response: %+v\n",
                   in.ServiceName, ReplyText(reply, "cv_ref_no"), LogText(reply));
  return Json(reply);
}

ojson TrevoInquiry(const Request& in) {
  data::InquiryReqJSON req;
  if (auto e = cleanTrevoInquiryParams(in.ServiceParams, req)) return Validation(*e);
  // The inquiry continues the wallet sale whose record it finds.
  const data::CurrentProc own = data::GlCurrentProc().Snapshot();
  Result r;
  if (auto e = operation::TxnTrevoInquiryByteData(req.QrData, req.CvRefNo, req.PaymentRequestID, r))
    return Refusal(*e);
  // The identifiers are kept before the approval check, so an inquiry that is not approved records
  // them too. Without a payment request id both stored values stay as they were; with one, the rrn
  // is overwritten even if it is empty.
  const std::string prid = RetText(r, "payment_request_id");
  if (!prid.empty()) {
    const std::string rrn = RetText(r, "rrn");
    // Only the shared record changes. The copy taken before the inquiry, which the registration
    // uses, keeps its earlier values.
    data::GlCurrentProc().Update([&](data::CurrentProc& p) {
      p.TrevoPRID = prid;
      p.TrevoRRN = rrn;
    });
    cvnlib::LOGInfo("data.TrevoPRID [%s]", prid);
  }
  Reply reply = Convert(r);
  // A missing response_code also ends here, so only an explicit "000" is registered.
  if (ReplyText(reply, "response_code") != kApproved) return FailedTransactionLine(in, reply);
  (void)backend::CvnLineRegister(r, own);
  cvnlib::LOGInfo("*** [%s]Response *** : %+v\n", in.ServiceName, LogText(reply));
  return Json(reply);
}

// Runs without the operation lock, so it can be answered while insertPin holds that lock in
// another request.
ojson GetPinBuffer(const Request&) {
  const auto& proc = data::GlCurrentProc();
  proc.ShowTiming("Start PINBuffer");
  std::string value, length;
  int64_t size = 0;
  proc.GetPinBuffer(value, size, length);
  proc.ShowTiming("Response PINBuffer");
  Reply reply;
  reply.Status = false;
  reply.Response = ojson{{"buffer_str", value}, {"buffer_size", size}, {"buffer_length", length}};
  return Json(reply);
}

// The kiosk reads a failed QR sale in the internal result's own form.
ojson InternalFailure(const cvnlib::BaseErrorType& e) {
  Result failed;
  failed.StatusCode = "ng";
  failed.Msg.Code = e.Code;
  failed.Msg.Body = e.Message;
  return ojson(failed);
}

// Starts the record that a later trevoInquiry picks up; an approved QR reply is not registered
// here, since the inquiry does that. Bad parameters are refused in the envelope form, while a
// failed operation and a busy lock use the internal form.
ojson TrevoMpmSaleQr(const Request& in) {
  data::OperationSaleReqJSON req;
  if (auto e = cleanTrevoMpmSaleParams(in.ServiceParams, req)) return Validation(*e);
  data::GlCurrentProc().ProcessingStart(req.CvRefNo, req.PrgName, in.ServiceName, in.ProgramName);
  Result r;
  if (auto e = operation::TrevoMpmSaleQrTransaction(req, r)) return InternalFailure(*e);
  Reply reply = Convert(r);
  if (ReplyText(reply, "response_code") != kApproved) return FailedTransactionLine(in, reply);
  cvnlib::LOGInfo("*** [%s]Response *** : %+v\n", in.ServiceName, LogText(reply));
  return Json(reply);
}

// The print request: service_params.print_doc with doc_name and lines of line_type and data.
bool DecodePrintDoc(const ojson& params, hw::PrintDoc& doc) {
  // Absent or null parts are accepted and leave the document's defaults; a part of the wrong type
  // fails the whole request. With lines [{"data":"A"}, 5] the first line is already in doc when
  // the 5 returns false, so the caller must drop doc on failure.
  if (params.is_null()) return true;
  if (!params.is_object()) return false;
  auto pd = params.find("print_doc");
  if (pd == params.end() || pd->is_null()) return true;
  if (!pd->is_object()) return false;
  // True for an absent or null member, with `out` left untouched; false only when a value is
  // present and is not a string.
  auto text = [](const ojson& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text(*pd, "doc_name", doc.DocName)) return false;
  auto lines = pd->find("lines");
  if (lines == pd->end() || lines->is_null()) return true;
  if (!lines->is_array()) return false;
  for (const ojson& l : *lines) {
    if (!l.is_object()) return false;
    hw::PrintLine line;
    if (!text(l, "line_type", line.LineType) || !text(l, "data", line.Data)) return false;
    doc.Lines.push_back(std::move(line));
  }
  return true;
}

// An unreadable document also cleans up the devices, and is refused with E016 in the envelope
// form. A failure while printing goes out in the hardware form.
ojson PrintOperation(const Request& in) {
  hw::PrintDoc doc;
  if (!DecodePrintDoc(in.ServiceParams, doc)) {
    (void)hw::CancelAll();
    return Refusal(cvnlib::NewErrByCode("E016", kBadJSON));
  }
  data::HwBaseResult result;
  if (auto e = hw::PrintOperation(in.ServiceName, doc, result))
    return HardwareFailure("hw error : %s", result, *e);
  return Json(result);
}

template <auto Op>
ojson DispenserStep(const Request&, const char* line, bool normalOnSuccess) {
  // Both are declared outside the block because they are read after the slot has been given back.
  data::HwBaseResult result;
  cvnlib::Err err;
  {
    // The new dispenser is this request's until its command is done. The clean-up after a
    // failure takes every slot in order, so the dispenser is given back before it.
    hw::SlotGuard<hw::CardDispenserBase> dispenser = hw::GlCurrent().Dispenser();
    ReplaceDevice(dispenser, kDispenserType);
    err = Op(result);
  }
  if (err) return HardwareFailure(line, result, *err);
  // Reached only when the command succeeded. dispenserCardToBin and dispenserGetSimCard ask for
  // it; dispenserGetSimNo leaves the status alone.
  if (normalOnSuccess) {
    cvnlib::LOGDebug("*** SetCardDispenserStatusNormal");
    hw::SetCardDispenserStatusNormal();
  }
  return Json(result);
}

// Needs no operation lock either, so it can be read during a running transaction.
ojson GetRemoveCardBuffer(const Request&) {
  Reply reply;
  reply.Status = true;
  reply.Response = ojson{{"remove_card", data::GlCurrentProc().GetRemoveCardBuffer()}};
  return Json(reply);
}

ojson ConfirmSaleCompleted(const Request& in) {
  cvnlib::LOGInfo("*** Request[confirmSaleCompleted]Kiosk %#v", LogJSONText(in.ServiceParams));
  data::OperationSaleCompleteReqJSON req;
  if (auto e = cleanSaleConfirmParams(in.ServiceParams, req)) return Validation(*e);
  data::HwBaseResult result;
  // The clean-up here follows success, after the result is logged; a failed confirmation returns
  // without it.
  if (auto e = hw::ConfirmSaleCompleted(req, result)) {
    cvnlib::LOGError("*** confirmSaleCompleted ERROR Comfirm err : %s", e->Error());
    return Refusal(*e);
  }
  cvnlib::LOGInfo("*** [confirmSaleCompleted]End %#v", LogJSONText(Json(result)));
  (void)hw::CancelAll();
  return Json(result);
}

using Service = std::function<ojson(const Request&)>;

// A service that drives the payment terminal holds the operation lock, as the cash register's
// requests do, so the two never share the terminal's line or its operation record. Refused:
// S005 naming the holder, in the service's failure form; the lock stays with its holder.
Service OnTerminal(Service service, ojson (*refuse)(const cvnlib::BaseErrorType&) = Refusal) {
  return [service = std::move(service), refuse](const Request& in) {
    // Held until the service has built its reply, including any registration, and released as well
    // when the service throws.
    data::OperationLockGuard lock(in.ServiceName);
    if (!lock.Owns()) return refuse(*lock.Error());
    return service(in);
  };
}

// Built once on first use and only read after that, so connection threads can search it at the
// same time without a lock. A service that uses the terminal must be wrapped in OnTerminal here,
// as nothing further down takes the lock for it.
const std::map<std::string, Service>& Services() {
  static const std::map<std::string, Service> services = {
      {"creator", Creator},
      {"insertCard", OnTerminal([](const Request& in) {
         return SplitStep<operation::ThreeStepInsertCard>(
             in, "*** Kiosk[INSERTCARD]Response *** : %+v\n", "insertCardErr : %s", true, false);
       })},
      {"insertPin", OnTerminal([](const Request& in) {
         return SplitStep<operation::ThreeStepInsertPin>(
             in, "*** Kiosk[INSERTPIN]Response *** : %+v\n", "insertPinErr : %s", false, false);
       })},
      {"processTxn", OnTerminal([](const Request& in) {
         return SplitStep<operation::TreeStepProcessTransaction>(
             in, "*** Kiosk[processTxn]Response *** : %+v\n", "processTxnErr : %s", false, true);
       })},
      {"cancelTxn", OnTerminal(CancelTxn)},
      {"getVersion", GetVersion},
      {"trevoInquiry", OnTerminal(TrevoInquiry)},
      {"getPinBuffer", GetPinBuffer},
      {"trevoMpmSaleQr", OnTerminal(TrevoMpmSaleQr, InternalFailure)},
      {"printOperation", PrintOperation},
      {"dispenserGetSimNo",
       [](const Request& in) {
         return DispenserStep<hw::DispenserGetSimNoCommand>(in, "dispenserGetSimNo error : %s",
                                                            false);
       }},
      {"dispenserCardToBin",
       [](const Request& in) {
         return DispenserStep<hw::DispenserCardToBinCommand>(in, "dispenserCardToBin hw error : %s",
                                                             true);
       }},
      {"dispenserGetSimCard",
       [](const Request& in) {
         return DispenserStep<hw::DispenserGetSimCardCommand>(
             in, "dispenserGetSimCard hw error : %s", true);
       }},
      {"getRemoveCardBuffer", GetRemoveCardBuffer},
      {"confirmSaleCompleted", ConfirmSaleCompleted},
  };
  return services;
}

}  // namespace

// Each refusal returns straight after writing its reply, so a request gets one reply at most from
// here. An exception thrown by a service is not caught and passes on to the server.
void KioskViewV1(Context& c) {
  // Comes before decoding, so every request takes at least this long, refused ones included. No
  // operation lock or device slot is held during the wait.
  platform::GetClock().SleepFor(kPause);
  Request in;
  in.ProgramName = CallerProgramName(c);
  data::BaseOperationReqJSON req;
  ojson body;
  try {
    body = platform::DecodeOrderedJson(c.Body());
  } catch (const std::exception&) {
    c.JSON(200, Refusal(cvnlib::NewErrByCode("E016", kBadJSON)));
    return;
  }
  // DecodeRecord gives the reason as text, empty on success. The kiosk gets the fixed E016 message
  // in its place, unlike the cash-register route, which sends the reason with a 400.
  if (!data::DecodeRecord(body, req).empty()) {
    c.JSON(200, Refusal(cvnlib::NewErrByCode("E016", kBadJSON)));
    return;
  }
  // The body as it came, with card numbers and PIN buffers masked.
  cvnlib::LOGInfo("*** [%s]-RequestJSON : %s", req.ServiceName, LogJSONText(body));
  // Checked after the log line, so a refused request still shows in the log, and before the
  // lookup, so no service starts under a bad name.
  if (auto bad = CheckCallerProgramName(in.ProgramName)) {
    c.JSON(200, Validation(*bad));
    return;
  }
  in.ServiceName = req.ServiceName;
  in.ServiceParams = req.ServiceParams;
  in.BinList = req.BinList;
  // Names must match exactly, letter case included: "getversion" is not found and is answered with
  // E098 and "getversion service олдсонгүй".
  auto it = Services().find(req.ServiceName);
  if (it == Services().end()) {
    Reply reply;
    reply.Status = false;
    reply.Response =
        ojson{{"response_code", "E098"}, {"response_msg", req.ServiceName + kUnlisted}};
    c.JSON(200, Json(reply));
    return;
  }
  c.JSON(200, it->second(in));
}

// One route carries all the services, so a new one needs an entry in the table and no route of its
// own.
void AddKioskRoutes(Router& router) { router.POST("/kiosk/v1", KioskViewV1, "KioskViewV1"); }

}  // namespace app::api::kiosk
