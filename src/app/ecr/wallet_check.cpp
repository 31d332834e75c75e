// The wallet order check, cancel and enquiry of the terminal's 0x94 frames.
#include "app/ecr/wallet_check.hpp"

#include <algorithm>
#include <utility>

#include "app/backend/host_client.hpp"
#include "app/data/current_proc.hpp"
#include "app/ecr/host_forward.hpp"
#include "app/serial/serial_link.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"
#include "platform/clock.hpp"

namespace app::ecr {

namespace {

using nlohmann::ordered_json;

constexpr const char* kStatusError = "error";
constexpr const char* kTextSuccess = "Success";
constexpr const char* kPrintStyle = "1";
constexpr const char* kPrintFontSize = "0";
constexpr const char* kPrintAlign = "0";
constexpr uint8_t kMessageVersion = 2;
constexpr uint8_t kMessageClass = 0x01;

// Text that is no whole number gives 0, so a missing DD16 does not stop the order from being
// created.
uint64_t ParseTTL(std::string_view text) { return cvnlib::ParseWhole<uint64_t>(text).value_or(0); }

// Terminal applications below the threshold, compared as versions ("1000" is newer than "277").
bool OlderThanCancelVersion(std::string_view version) {
  return cvnlib::VersionOrdinal(version) < cvnlib::VersionOrdinal(kWalletCancelVersion);
}

// Writes the bytes to the terminal without waiting for its acknowledgement; false when they
// did not all go out.
bool WriteUnacknowledged(std::string_view label, const cvnlib::Bytes& frame) {
  // Callers pass the encoder's result straight in, so a frame that could not be encoded arrives
  // here as an empty buffer and is reported as not written.
  if (frame.empty()) {
    cvnlib::LOGError("[%s] wallet frame too long for the terminal", label);
    return false;
  }
  size_t written = 0;
  cvnlib::Err err = serial::WriteDataToSerial(label, frame, written);
  if (err) {
    cvnlib::LOGError("[%s] wallet frame write error %s", label, *err);
    return false;
  }
  if (written != frame.size()) {
    cvnlib::LOGError("[%s] wallet frame write size %d of %d", label, written, frame.size());
    return false;
  }
  return true;
}

cvnlib::Err SealedCall(const char* path, const ordered_json& body, std::chrono::seconds timeout,
                       std::map<std::string, std::string>& ret) {
  // The polling loop hands in the same map again and again. Clearing it first means that a failed
  // call leaves no values from an earlier poll behind.
  ret.clear();
  return backend::GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption(&body, nullptr, path, timeout,
                                                                      util::JsonOut::Into(ret));
}

// The terminal gets one fixed code for any failed host call; what went wrong is told only by the
// D603 text, cut to 50 bytes.
void AddFailure(cvnlib::DataElementList& answer, const cvnlib::BaseErrorType& err) {
  answer.AddStringElement("DB27", kCodeHostFailed);
  answer.AddStrByteLimit("D603", err.Error(), kAnswerMessageLimit);
}

// The order that a cancel or enquiry frame names: DD06 of merchant DB2A.
TxnCheckRequest FrameOrder(const cvnlib::DataElementList& frame) {
  // PaymentID stays empty, because these frames identify the order by its request id and merchant
  // alone.
  TxnCheckRequest check;
  check.MerchantID = frame.GetValueByFormat("DB2A");
  check.PaymentRequestID = frame.GetValueByFormat("DD06");
  return check;
}

}  // namespace

// The first ten keys are written even when their values are empty. The members in the table below
// are left out when empty, so the host can tell them apart from filled ones by the key alone.
void to_json(ordered_json& j, const CacheRequest& v) {
  j = ordered_json::object();
  j["payment_request_id"] = v.PaymentRequestID;
  j["cv_ref_no"] = v.CVRefNo;
  j["merchant_name"] = v.MName;
  j["terminal_id"] = v.TID;
  j["merchant_id"] = v.MID;
  j["ttl"] = v.TTL;
  j["amount"] = v.Amount;
  j["trace_no"] = v.TraceNo;
  j["desc"] = v.Desc;
  j["proc_code"] = v.Proc;
  // Holds pointers to the members so that building the table copies no strings; it must not
  // outlive `v`.
  const std::pair<const char*, const std::string*> optional[] = {
      {"serial", &v.Serial},
      {"model", &v.Model},
      {"created_date", &v.CreatedDate},
      {"payment_id", &v.PaymentID},
      {"pos_app_name", &v.PosAppName},
      {"pos_app_version", &v.PosAppVersion},
      {"rrn", &v.RRN},
      {"operation", &v.Operation},
      {"qrshare_card_ref", &v.QRShareCardRef},
      {"qrshare_user_id", &v.QRShareUserID},
  };
  for (const auto& [key, value] : optional) {
    if (!value->empty()) j[key] = *value;
  }
}

// Gives the formatter a record with a type name and named fields in a fixed order. A new member of
// CacheRequest shows in formatted output only once it is added here, separately from to_json.
cvnlib::Arg ToFormatArg(const CacheRequest& v) {
  cvnlib::RecordValue rec;
  rec.type_name = "ecr.CacheRequest";
  const std::pair<const char*, cvnlib::Arg> fields[] = {{"PaymentRequestID", v.PaymentRequestID},
                                                        {"CVRefNo", v.CVRefNo},
                                                        {"MName", v.MName},
                                                        {"TID", v.TID},
                                                        {"MID", v.MID},
                                                        {"TTL", v.TTL},
                                                        {"Amount", v.Amount},
                                                        {"TraceNo", v.TraceNo},
                                                        {"Desc", v.Desc},
                                                        {"Proc", v.Proc},
                                                        {"Serial", v.Serial},
                                                        {"Model", v.Model},
                                                        {"CreatedDate", v.CreatedDate},
                                                        {"PaymentID", v.PaymentID},
                                                        {"PosAppName", v.PosAppName},
                                                        {"PosAppVersion", v.PosAppVersion},
                                                        {"RRN", v.RRN},
                                                        {"Operation", v.Operation},
                                                        {"QRShareCardRef", v.QRShareCardRef},
                                                        {"QRShareUserID", v.QRShareUserID}};
  for (const auto& [k, a] : fields) rec.fields.emplace_back(k, a);
  return cvnlib::Arg(std::move(rec));
}

void to_json(ordered_json& j, const CacheResponse& v) {
  j = ordered_json::object();
  j["status_code"] = v.StatusCode;
  // Empty ret and msg are left out, which from_json reads back as the same empty members.
  if (!v.Ret.empty()) j["ret"] = v.Ret;
  if (!v.Msg.empty()) {
    ordered_json m;
    cvnlib::to_json(m, v.Msg);
    j["msg"] = m;
  }
}

// Absent and null members are skipped and keep their earlier value, while a ret with a value that
// is not a string makes the conversion throw.
void from_json(const ordered_json& j, CacheResponse& v) {
  if (auto it = j.find("status_code"); it != j.end() && !it->is_null()) {
    v.StatusCode = it->get<std::string>();
  }
  if (auto it = j.find("ret"); it != j.end() && !it->is_null()) {
    v.Ret = it->get<std::map<std::string, std::string>>();
  }
  if (auto it = j.find("msg"); it != j.end() && !it->is_null()) cvnlib::from_json(*it, v.Msg);
}

// The three keys are written even when empty, so a cancel or enquiry built by FrameOrder sends
// payment_id as an empty text.
void to_json(ordered_json& j, const TxnCheckRequest& v) {
  j = ordered_json::object();
  j["payment_id"] = v.PaymentID;
  j["payment_request_id"] = v.PaymentRequestID;
  j["merchant_id"] = v.MerchantID;
}

// Maps the frame's elements to the order record. It cannot fail: a bad amount or time to live is
// left at a fallback, and the host gets the order to judge as it is.
CacheRequest BuildCacheRequest(const cvnlib::DataElementList& frame) {
  CacheRequest r;
  r.PaymentRequestID = frame.GetValueByFormat("DD06");
  r.CVRefNo = frame.GetValueByFormat("DB81");
  r.MName = frame.GetValueByFormat("DB2B");
  r.TID = frame.GetValueByFormat("DB29");
  r.MID = frame.GetValueByFormat("DB2A");
  r.TTL = ParseTTL(frame.GetValueByFormat("DD16"));
  int64_t cents = 0;
  // A true result here means an error. The amount then keeps its initial value and the raw DD01
  // text is logged; otherwise a count of 1250 is sent as the text "1250".
  if (frame.GetValueByFormatUint100("DD01", cents)) {
    cvnlib::LOGError("EWCheck Amount Error: [%s]", frame.GetValueByFormat("DD01"));
  } else {
    r.Amount = std::to_string(cents);
  }
  r.TraceNo = frame.GetValueByFormat("DB0B");
  r.Desc = frame.GetValueByFormat("DD03");
  if (r.Desc.empty()) r.Desc = kDefaultOrderDesc;
  r.Proc = frame.GetValueByFormat("DD17");
  r.Serial = frame.GetValueByFormat("DBA6");
  r.Model = frame.GetValueByFormat("D602");
  r.CreatedDate = frame.GetValueByFormat("DD18");
  r.PaymentID = frame.GetValueByFormat("DD07");
  r.PosAppName = frame.GetValueByFormat("D700");
  r.PosAppVersion = frame.GetValueByFormat("D701");
  // A frame that already names a payment in DD07 is about an existing payment and gets the void
  // operation; without one it is a new sale.
  r.Operation = r.PaymentID.empty() ? kOperationSale : kOperationVoidSelected;
  r.QRShareCardRef = frame.GetValueByFormat("D888");
  r.QRShareUserID = frame.GetValueByFormat("D887");
  return r;
}

// Builds a complete frame that holds only a reference, a code and a message. The reference comes
// from the current process state and not from the request frame, so the state has to belong to the
// running operation when this is called.
cvnlib::Bytes PrepareMessageAppData(std::string_view code, std::string_view message,
                                    uint8_t command) {
  cvnlib::DataElementList m;
  m.EcrVersion = kMessageVersion;
  m.EcrClass = kMessageClass;
  m.EcrCommand = command;
  m.AddStringElement("DB81", data::GlCurrentProc().Snapshot().CvRefNo);
  m.AddStringElement("DB27", code);
  m.AddStrByteLimit("D603", message, kAnswerMessageLimit);
  return m.GetECRRawBytes();
}

// On failure this step has already told the terminal, so the caller returns the error without
// sending anything more. On success it fills the two order records that later polls, cancels and
// the confirmation use.
cvnlib::Err EWCheckWalletCacheCreate(const cvnlib::DataElementList& frame,
                                     cvnlib::DataElementList& /*answer*/, EWCheckRun& run) {
  run.Create = BuildCacheRequest(frame);
  const ordered_json body = run.Create;
  cvnlib::Err err = SealedCall(kPathWalletCreate, body, kWalletCallTimeout, run.Created.Ret);
  if (err) {
    cvnlib::LOGError("Order cache create error: %s", *err);
    (void)WriteUnacknowledged(
        kLabelWallet, PrepareMessageAppData(kCodeHostFailed, err->Error(), frame.EcrCommand));
    return err;
  }
  TxnCheckRequest check;
  check.MerchantID = frame.GetValueByFormat("DB2A");
  check.PaymentID = cvnlib::ValueOf(run.Created.Ret, "paymentId");
  // The request id from the terminal wins; the host's paymentRequestId is used only when the frame
  // had none.
  check.PaymentRequestID = !run.Create.PaymentRequestID.empty()
                               ? run.Create.PaymentRequestID
                               : cvnlib::ValueOf(run.Created.Ret, "paymentRequestId");
  run.Check = check;
  run.CancelCheck = check;
  return std::nullopt;
}

// One poll of the order. It adds to `answer` what the terminal should see, either a failure code
// and text or the order status, and the result details only once the order is finished. It does
// not clear `answer`, so a caller that polls repeatedly has to do that.
cvnlib::Err EWCheckWalletCacheCheck(const TxnCheckRequest& check, cvnlib::DataElementList& answer,
                                    TxnCheckResponse& reply, std::string& status) {
  const ordered_json body = check;
  cvnlib::Err err = SealedCall(kPathWalletCheck, body, kWalletCallTimeout, reply.Ret);
  if (err) {
    AddFailure(answer, *err);
    // Replaces the status of an earlier poll, because the caller reads `status` even when this
    // call failed.
    status = kStatusError;
    return cvnlib::NewErrByCode(kErrWalletPoll,
                                cvnlib::Format("Order shortcheck %s", err->Error()));
  }
  const auto& ret = reply.Ret;
  status = cvnlib::ValueOf(ret, "order_status");
  answer.AddStringElement("DD09", status);
  // The contains test keeps a reply without order_status from being taken for a finished order,
  // since ValueOf alone does not show whether the key was there.
  if (ret.contains("order_status") && status == kOrderFinished) {
    answer.AddStringElement("DB27", cvnlib::ValueOf(ret, "resp_code"));
    // An absent or empty message is still sent, as an empty D603, like the members below.
    if (const std::string msg = cvnlib::ValueOf(ret, "resp_msg"); msg.empty())
      answer.AddStringElement("D603", msg);
    else
      answer.AddStrByteLimit("D603", msg, kAnswerMessageLimit);
    answer.AddStringElement("DD0C", cvnlib::ValueOf(ret, "date_time"));
    answer.AddStringElement("DD0D", cvnlib::ValueOf(ret, "date_txn"));
    answer.AddStringElement("DD10", cvnlib::ValueOf(ret, "pan"));
    answer.AddStringElement("DD13", cvnlib::ValueOf(ret, "rrn"));
    answer.AddStringElement("DD15", cvnlib::ValueOf(ret, "approval_code"));
    answer.AddStringElement("DD06", check.PaymentRequestID);
    answer.AddStringElement("DD07", check.PaymentID);
    if (auto it = ret.find("extra_head"); it != ret.end()) {
      answer.AddExtraPrintBlock(it->second, kPrintStyle, kPrintFontSize, kPrintAlign);
    }
    if (auto it = ret.find("extra_line"); it != ret.end()) {
      answer.AddExtraPrintBlock(it->second, kPrintStyle, kPrintFontSize, kPrintAlign);
      // A separate line break closes the extra lines, so it is added only when they are present.
      answer.AddExtraPrintBlock("\n", kPrintStyle, kPrintFontSize, kPrintAlign);
    }
  }
  return std::nullopt;
}

// Sends one answer and reads the terminal's status. NotDelivered covers both a failed write and a
// failed read, told apart by `failText`. Answered means only that a status was read: the caller
// must still look at `acknowledged`, which is false when the terminal refused the frame.
PosStatusOutcome EWCheckPosStatusSendReceive(const cvnlib::DataElementList& frame,
                                             const cvnlib::DataElementList& answer,
                                             std::string& failText, bool& acknowledged) {
  const std::string label = frame.GetValueByFormat("DBA7");
  acknowledged = false;
  failText.clear();
  if (!WriteUnacknowledged(label, answer.GetECRRawBytes())) {
    failText = "Pos Write Failed";
    return PosStatusOutcome::NotDelivered;
  }
  cvnlib::Err err = serial::ReadStatus(label, acknowledged);
  if (err) {
    cvnlib::LOGError("ASK read fail (%s)", *err);
    // ReadStatus was given this flag to fill, so it is put back to false before the failure is
    // returned.
    acknowledged = false;
    failText = "Pos Read Status Failed";
    return PosStatusOutcome::NotDelivered;
  }
  return PosStatusOutcome::Answered;
}

// Adds to `answer` only on failure; after a success the caller has to supply its own code and
// text.
cvnlib::Err EWCheckWalletCacheCancel(const TxnCheckRequest& check, cvnlib::DataElementList& answer,
                                     TxnCheckResponse& reply) {
  const ordered_json body = check;
  cvnlib::Err err = SealedCall(kPathWalletCancel, body, kWalletCallTimeout, reply.Ret);
  if (err) {
    AddFailure(answer, *err);
    return cvnlib::NewErrByCode(kErrWalletPoll,
                                cvnlib::Format("Order cancel req error: %s", err->Error()));
  }
  return std::nullopt;
}

// Runs the whole order dialogue: create the order, then poll the host and pass each result to the
// terminal until the order is finished and acknowledged, the time limit is reached, a frame is not
// delivered or the terminal refuses one. Each cycle sends exactly one answer, including the cycle
// that hits the limit.
cvnlib::Err EWCheckOperation(const cvnlib::DataElementList& frame,
                             cvnlib::DataElementList& answer) {
  answer.EcrClass = frame.EcrClass;
  answer.EcrCommand = frame.EcrCommand;
  EWCheckRun run;
  if (cvnlib::Err err = EWCheckWalletCacheCreate(frame, answer, run)) return err;

  run.Version = frame.GetValueByFormat("D701");
  // Only these older versions get a cancel from the bridge after a timeout or a lost frame. A
  // refused frame cancels the order for any version.
  const bool oldTerminal = OlderThanCancelVersion(run.Version);
  // An order is cancelled at most once, whichever ways out ask for it.
  auto cancel = [&] {
    if (run.Cancelled) return;
    // Set before the call, so a cancel that fails is logged but not tried again.
    run.Cancelled = true;
    if (cvnlib::Err err = EWCheckWalletCacheCancel(run.CancelCheck, answer, run.Checked)) {
      cvnlib::LOGError("EWCheck %s", *err);
    }
  };

  platform::Clock& clock = platform::GetClock();
  const auto start = clock.SteadyNow();
  const auto deadline = start + kWalletCheckLimit;
  // The first poll comes one interval after the start. Suppose the interval were 3 s: the poll at
  // 3 moves the next tick to 6, and if that cycle lasts until 10, the tick at 6 is served at once,
  // the one at 9 is dropped and the next is set to 12.
  auto nextTick = start + kWalletPollInterval;
  cvnlib::Err checkErr;
  std::string outcome = kTextSuccess;
  bool done = false;
  while (!done) {
    // `answer` is reused in each cycle; without this the elements of the last poll would be sent
    // again along with the new ones. Class and command are separate fields, set once above.
    answer.Elements.clear();
    auto now = clock.SteadyNow();
    if (now < nextTick && now < deadline) {
      // Sleeps to whichever comes first, so a tick beyond the deadline does not stretch the time
      // limit.
      clock.SleepFor(std::min(nextTick, deadline) - now);
      now = clock.SteadyNow();
    }
    // Checked ahead of the poll, so when the deadline and a tick fall together the timeout wins
    // and the host is not asked again.
    if (now >= deadline) {
      answer.AddStringElement("DB27", kCodeCheckTimeout);
      answer.AddStringElement("D603", kTextCheckTimeout);
      if (oldTerminal) cancel();
      outcome = kTextCheckTimeout;
      done = true;
    } else {
      // A tick that fell due while the last cycle ran is served at once; the ones it
      // overran are dropped.
      while (nextTick <= now) nextTick += kWalletPollInterval;
      // A later successful poll clears an earlier failure: the terminal must not see a paid
      // order reported as failed.
      checkErr = EWCheckWalletCacheCheck(run.Check, answer, run.Checked, run.Status);
    }

    std::string failText;
    bool acknowledged = false;
    const PosStatusOutcome sent =
        EWCheckPosStatusSendReceive(frame, answer, failText, acknowledged);
    cvnlib::LOGInfo("Send to terminal order_status: %s", run.Status);
    if (sent == PosStatusOutcome::NotDelivered) {
      // The terminal did not confirm seeing this answer, so the loop ends even if the order is
      // still open. This outcome also replaces the timeout text if it was the timeout answer that
      // got lost.
      if (oldTerminal) cancel();
      outcome = failText;
      done = true;
    } else if (acknowledged) {
      // The host is told of the confirmation only after the terminal acknowledged the finished
      // status. An acknowledged answer with another status changes nothing here, and the loop goes
      // on unless the timeout branch has set `done`.
      if (run.Status == kOrderFinished) {
        cvnlib::LOGInfo("EWCheck order finished, pos confirm");
        const ordered_json body = run.Check;
        cvnlib::Err err = backend::GetCorvaneHTTPResponseTimeoutWithToken(
            &body, nullptr, kPathWalletConfirm, kWalletConfirmTimeout,
            util::JsonOut::Into(run.Checked));
        if (err) {
          cvnlib::LOGError("Wallet pos confirm %s", *err);
          outcome = "Pos confirm send Failed";
        } else {
          outcome = kTextSuccess;
        }
        done = true;
      }
    } else {
      // ReadStatus has logged the byte that came instead of ACK.
      cvnlib::LOGWarn("Socket NACK response received");
      // Called without the version test, unlike the two calls above; the lambda itself prevents a
      // second cancel.
      cancel();
      outcome = "Pos NACK Received";
      done = true;
    }
  }
  cvnlib::LOGInfo("EWCheck End (%s)", outcome);
  // Carries the error of the last poll alone. A timeout, a lost or refused frame and a failed
  // confirmation appear only in the logged outcome, so an empty result does not prove that the
  // order was paid.
  return checkErr;
}

// Cancels the order named by the frame and reports the result in a single frame without waiting
// for an acknowledgement. The returned error tells how the host call went; a failed write to the
// terminal shows only in the log.
cvnlib::Err EWCheckCancel(const cvnlib::DataElementList& frame, cvnlib::DataElementList& answer) {
  answer.EcrClass = frame.EcrClass;
  answer.EcrCommand = frame.EcrCommand;
  const TxnCheckRequest check = FrameOrder(frame);
  TxnCheckResponse reply;
  cvnlib::Err err = EWCheckWalletCacheCancel(check, answer, reply);
  if (err) {
    answer.AddStrByteLimit("DB27", err->Code, kAnswerCodeLimit);
    answer.AddStrByteLimit("D603", err->Message, kAnswerMessageLimit);
  } else {
    answer.AddStringElement("DB27", "000");
    answer.AddStringElement("D603", kTextSuccess);
  }
  const bool written = WriteUnacknowledged(kLabelWallet, answer.GetECRRawBytes());
  cvnlib::LOGInfo("EWCheck Cancel End (%s)", written ? kTextSuccess : "Pos Write Failed");
  return err;
}

// A single poll without the loop, the time limit or the wait for an acknowledgement used by
// EWCheckOperation. Nothing is returned, so the terminal learns of a failure from the answer frame
// and the log keeps the outcome.
void EWCheckEnquery(const cvnlib::DataElementList& frame, cvnlib::DataElementList& answer) {
  answer.EcrClass = frame.EcrClass;
  answer.EcrCommand = frame.EcrCommand;
  const TxnCheckRequest check = FrameOrder(frame);
  TxnCheckResponse reply;
  std::string status;
  cvnlib::Err pollErr = EWCheckWalletCacheCheck(check, answer, reply, status);
  const bool written = WriteUnacknowledged(kLabelWallet, answer.GetECRRawBytes());
  std::string outcome = written ? kTextSuccess : "Pos Write Failed";
  // A host failure takes precedence over a write failure in the logged outcome.
  if (pollErr) outcome = pollErr->Error();
  // A complete write stands in for the terminal's acknowledgement here. All three conditions are
  // needed: an order that is still open or a result that did not go out must not be confirmed to
  // the host.
  if (!pollErr && written && status == kOrderFinished) {
    const ordered_json body = check;
    TxnCheckResponse confirmed;
    cvnlib::Err err = SealedCall(kPathWalletConfirm, body, kWalletConfirmTimeout, confirmed.Ret);
    if (err) {
      cvnlib::LOGError("Wallet pos confirm %s", *err);
      outcome = "Pos confirm send Failed";
    }
  }
  cvnlib::LOGInfo("EWCheck Enquery End (%s)", outcome);
}

}  // namespace app::ecr
