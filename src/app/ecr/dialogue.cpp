// The exchange, the single-step and the multi-step dialogue with the terminal.
#include "app/ecr/dialogue.hpp"

#include <optional>
#include <string>

#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "app/data/msg_map.hpp"
#include "app/ecr/host_forward.hpp"
#include "app/ecr/wallet_check.hpp"
#include "cvnlib/frame.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"

namespace app::ecr {

namespace {

// SOH, the 16-bit length's most, the check byte and the one byte some versions add after it.
constexpr size_t kMaxNormalFrameBytes = 1 + 2 + 0xFFFF + 2;

// Used when the status byte was read but was not an acknowledgement. A failure to read the status
// at all keeps the link's own error, so a caller can tell a terminal that refused from one that
// did not respond.
cvnlib::BaseErrorType NakError() {
  cvnlib::BaseErrorType e;
  e.Code = kErrNak;
  e.Message = data::MsgMapText(kErrNak);
  e.Module = cvnlib::GlModuleName();
  return e;
}

// Opens the terminal's port unless one is open; closes on destruction what it opened. The
// link lock is held for the whole dialogue, so no other dialogue interleaves its frames.
class DialoguePort {
 public:
  explicit DialoguePort(std::string_view label) : label_(label) {}
  // Runs on every return path of a dialogue. Members are destroyed after this body, so the port is
  // closed while link_ still holds the lock and no other dialogue can start in between.
  ~DialoguePort() {
    if (opened_) serial::CloseSerialPort(label_);
  }
  // A copy would carry opened_ with it and close the same port a second time.
  DialoguePort(const DialoguePort&) = delete;
  DialoguePort& operator=(const DialoguePort&) = delete;

  [[nodiscard]] cvnlib::Err Open() {
    // A port that was already open leaves opened_ false, so the destructor does not close it under
    // whoever opened it. opened_ is set only after a successful open, so a failed one is not
    // closed either.
    if (serial::SerialPortIsOpen()) return std::nullopt;
    const std::string port = serial::TerminalPortName(data::ReadConfig());
    if (cvnlib::Err err = serial::OpenSerialPort(port, label_)) {
      cvnlib::LOGError("[%s] OpenSerialPort Error : %s", label_, *err);
      return err;
    }
    opened_ = true;
    return std::nullopt;
  }

 private:
  serial::LinkGuard link_;
  std::string label_;
  bool opened_ = false;
};

// The refusals a terminal frame may carry in DB27; none for any other code.
cvnlib::Err RefusalOf(const cvnlib::DataElementList& frame, uint8_t requestCommand,
                      bool checkInitType) {
  const std::string code = frame.GetValueByFormat("DB27");
  if (code == kErrNotSupported) {
    cvnlib::LOGError("Not support Command %02X <-> %02X", requestCommand, frame.EcrCommand);
    return cvnlib::NewErrByCode(kErrNotSupported, kTextNotSupported);
  }
  // Only MultiStepOperation asks for this check. In a single exchange "D10" is no error here: the
  // reply goes back with the code still in DB27 for the caller to judge.
  if (checkInitType && code == kErrInitType) {
    cvnlib::LOGError("Init Type Error Command %02X <-> %02X", requestCommand, frame.EcrCommand);
    return cvnlib::NewErrByCode(kErrInitType, kTextInitType);
  }
  if (code == kErrMismatch) {
    cvnlib::LOGError("Terminal Not march %02X <-> %02X", requestCommand, frame.EcrCommand);
    return cvnlib::NewErrByCode(kErrMismatch, kTextMismatch);
  }
  return std::nullopt;
}

// Reads one terminal frame within the budget, parses it and acknowledges it.
cvnlib::Err ReadTerminalFrame(std::string_view label, Duration& budget,
                              cvnlib::DataElementList& frame) {
  cvnlib::Bytes buf;
  if (cvnlib::Err err = serial::ReadToEOF(label, buf, budget, false)) {
    cvnlib::LOGError("[%s] Data Read Problem %s", label, *err);
    return err;
  }
  if (cvnlib::Err err = cvnlib::CvnFullEcrParse(nullptr, buf, frame)) {
    serial::WriteNACK();
    return err;
  }
  serial::WriteACK();
  return std::nullopt;
}

// A fact the terminal reports about itself, empty when it holds control bytes: such a value is
// no name or version and would reach the host's request headers.
std::string TerminalFact(const cvnlib::DataElementList& frame, std::string_view tag) {
  std::string v = frame.GetValueByFormat(tag);
  if (!cvnlib::HasControlBytes(v)) return v;
  cvnlib::LOGWarn("Terminal %s with control characters is not kept", tag);
  return {};
}

void StoreProlinVersion(const cvnlib::DataElementList& reply, bool save) {
  const std::string version = TerminalFact(reply, "D701");
  // TerminalFact returns empty both for a missing value and for a rejected one, so the raw tag is
  // read again to tell them apart. A D701 with control bytes stops here; a D701 that is really
  // empty goes on and empties the stored version.
  if (version.empty() && !reply.GetValueByFormat("D701").empty()) return;  // the old one stays
  if (save) {
    if (cvnlib::Err err = data::UpdateConfig(
            [&](data::SysConfigData& c) { c.AppSettings.ProlinVersion = version; })) {
      cvnlib::LOGError("prolin_version save %s", *err);
    }
  } else {
    data::ChangeConfigNoSave(
        [&](data::SysConfigData& c) { c.AppSettings.ProlinVersion = version; });
  }
}

bool IsEchoOrKeyDownload(std::string_view label) {
  return label == kLabelEcho || label == kLabelKeyDownload;
}

void Append(cvnlib::DataElementList& reply, const cvnlib::DataElementList& frame) {
  // Copies elements only. The version, class and command of `reply` stay as the caller set them,
  // earlier elements are kept, and a tag present in two parts appears twice.
  reply.Elements.insert(reply.Elements.end(), frame.Elements.begin(), frame.Elements.end());
}

// The terminal facts of a host request, kept for the host client's headers.
void KeepTerminalFacts(const cvnlib::DataElementList& frame) {
  const std::string model = TerminalFact(frame, "D602");
  const std::string firmware = TerminalFact(frame, "D609");
  const std::string appName = TerminalFact(frame, "D700");
  const std::string appVersion = TerminalFact(frame, "D701");
  const std::string reader = TerminalFact(frame, "DBA6");
  // An empty value leaves the stored one alone, so a host request without D602, for example, does
  // not wipe the model learned from an earlier frame.
  data::GlCurrentProc().Update([&](data::CurrentProc& p) {
    if (!model.empty()) p.Model = model;
    if (!firmware.empty()) p.PosFirmware = firmware;
    if (!appName.empty()) p.TermAppName = appName;
    if (!appVersion.empty()) p.TermAppVersion = appVersion;
    if (!reader.empty()) p.ReaderID = reader;
  });
}

void KeepHostID(const std::string& id) {
  if (id.empty()) return;
  data::GlCurrentProc().Update([&](data::CurrentProc& p) { p.HostID = id; });
}

// An answer that would not fit a normal frame is not sent cut: the terminal is told the
// forward failed.
void RefuseOversizedAnswer(std::string_view label, cvnlib::DataElementList& answer,
                           std::string_view what) {
  // Has to run before the answer is sent: the frame writer returns nothing for a list that is too
  // long, and the resulting "008" would end the whole dialogue. Clearing only the elements keeps
  // the class and command, so the terminal still gets a reply to its own request.
  if (FitsNormalFrame(answer)) return;
  cvnlib::LOGError("[%s] %s too long for a terminal frame: %d bytes", label, what,
                   answer.GetTagValues().size());
  answer.Elements.clear();
  AddForwardFailure(
      answer, cvnlib::NewErrByCode(kErrHostMessageTooLong, cvnlib::Format("%s too long", what)));
}

void ServeHostRequest(std::string_view label, const cvnlib::DataElementList& frame,
                      cvnlib::DataElementList& answer, bool partial) {
  // Comes before the host call, so that the headers of this very request already carry the facts
  // from its frame.
  KeepTerminalFacts(frame);
  ISOJSONResp resp;
  if (cvnlib::Err err = SendISOToCorvane(label, frame, resp)) {
    AddForwardFailure(answer, *err);
    return;
  }
  PrepareISOAppData(label, answer, resp);
  RefuseOversizedAnswer(label, answer, "DB98");
  // Once a part of the final reply has arrived, the ID of a later host request no longer replaces
  // the stored one. A REVERSAL frame clears `partial`, after which IDs are kept again.
  if (!partial) KeepHostID(resp.ID);
}

void ServeEcrFrame(std::string_view label, const cvnlib::DataElementList& frame,
                   cvnlib::DataElementList& answer) {
  cvnlib::DataElementList forwarded = frame;
  EcrDataJSON resp;
  if (cvnlib::Err err = SendECRToCorvane(label, forwarded, resp)) {
    AddForwardFailure(answer, *err);
    return;
  }
  cvnlib::Bytes raw;
  std::string decodeError;
  if (!DecodeHexPrefix(resp.EcrData, raw, decodeError)) {
    cvnlib::LOGError("Decode Err : %s %s", label, decodeError);
  }
  // A frame longer than a normal frame's length field can say is refused, not sent cut.
  if (raw.size() > kMaxNormalFrameBytes) {
    // The limit is 1 + 2 + 65535 + 2 = 65540 bytes: a frame of exactly that size goes on to the
    // parser, and one of 65541 is refused.
    cvnlib::LOGError("[%s] ecr_data too long for a terminal frame: %d bytes", label, raw.size());
    AddForwardFailure(answer, cvnlib::NewErrByCode(kErrHostMessageTooLong, "ecr_data too long"));
    return;
  }
  cvnlib::DataElementList parsed;
  if (cvnlib::Err err = cvnlib::CvnFullEcrParse(nullptr, raw, parsed)) {
    cvnlib::LOGError("ECR Parser Err : %s %s", label, *err);
  }
  // Only the elements are taken over; the answer keeps the class and command of the terminal's
  // frame, whatever the host's frame says. Because the answer is written anew from these elements,
  // its size is checked again.
  answer.Elements = std::move(parsed.Elements);
  RefuseOversizedAnswer(label, answer, "ecr_data");
  KeepHostID(resp.ID);
}

// Serves a wallet order; false when the step wrote its own answer (cancel, enquiry).
bool ServeWalletOrder(const cvnlib::DataElementList& frame, cvnlib::DataElementList& answer) {
  // Any step other than cancel and enquiry, an empty one included, is handled as an ordinary
  // order. Its error is put into the answer for the terminal and does not end the dialogue,
  // whereas a cancel error is only logged.
  const std::string step = frame.GetValueByFormat("DBA7");
  if (step == kWalletCancel) {
    if (cvnlib::Err err = EWCheckCancel(frame, answer)) {
      cvnlib::LOGError("EWCheckCancel %s", *err);
    }
    return false;
  }
  if (step == kWalletEnquiry) {
    EWCheckEnquery(frame, answer);
    return false;
  }
  if (cvnlib::Err err = EWCheckOperation(frame, answer)) {
    answer.AddStrByteLimit("DB27", err->Code, kAnswerCodeLimit);
    if (!err->Message.empty()) {
      answer.AddStrByteLimit("D603", err->Message, kAnswerMessageLimit);
    }
  }
  data::GlCurrentProc().MergeMandatoryTags(answer);
  return true;
}

}  // namespace

cvnlib::Err SendRecvToTerminalBase(std::string_view label, bool big, bool read, bool ack,
                                   const cvnlib::DataElementList& request,
                                   cvnlib::DataElementList& reply, Duration timeout) {
  request.ShowTags(label);
  const cvnlib::Bytes frame =
      big ? request.GetECRBigFormatRawBytes(kBigFormatTermVersion) : request.GetECRRawBytes();
  if (frame.empty()) {
    // The frame writer refused it (too long for its length field): nothing is sent.
    cvnlib::LOGError("Terminal Write Size problem");
    return cvnlib::NewErrByCode(kErrWriteShort, kTextWriteShort);
  }
  size_t written = 0;
  if (cvnlib::Err err = serial::WriteDataToSerial(label, frame, written)) {
    cvnlib::LOGError("Serial Write Data problem %s", *err);
    return err;
  }
  if (written < frame.size()) {
    cvnlib::LOGError("Terminal Write Size problem");
    return cvnlib::NewErrByCode(kErrWriteShort, kTextWriteShort);
  }
  // Without `ack` the function ends here, so `read` has no effect then and success means only that
  // all bytes were written.
  if (!ack) return std::nullopt;

  bool acknowledged = false;
  if (cvnlib::Err err = serial::ReadStatus(label, acknowledged)) {
    cvnlib::LOGError("Check Status %s", *err);
    return err;
  }
  if (!acknowledged) return NakError();
  if (!read) return std::nullopt;

  cvnlib::Bytes buf;
  Duration budget = timeout;
  cvnlib::Err err = serial::ReadToEOF(label, buf, budget, big);
  cvnlib::LOGDebug("EOF timeout: %s", serial::DurationText(budget));
  if (err) {
    cvnlib::LOGError("Data Read Problem %s", *err);
    return err;
  }
  if (cvnlib::Err perr = cvnlib::CvnFullEcrParse(nullptr, buf, reply)) {
    serial::WriteNACK();
    return perr;
  }
  // The acknowledgement concerns the frame, not its content: a well-formed reply is acknowledged
  // even if it carries a refusal, which is then returned as the error with `reply` already filled.
  serial::WriteACK();
  reply.ShowTags(label);
  return RefusalOf(reply, request.EcrCommand, false);
}

cvnlib::Err SendRecvToTerminal(std::string_view label, const cvnlib::DataElementList& request,
                               cvnlib::DataElementList& reply, Duration timeout) {
  return SendRecvToTerminalBase(label, false, true, true, request, reply, timeout);
}

cvnlib::Err SendRecvToTerminalNoData(std::string_view label, const cvnlib::DataElementList& request,
                                     Duration timeout) {
  // The exchange needs a reply argument but returns before touching it when `read` is false.
  // `timeout` goes unused for the same reason, as it only limits the reading of a reply.
  cvnlib::DataElementList unused;
  return SendRecvToTerminalBase(label, false, false, true, request, unused, timeout);
}

cvnlib::Err SendRecvToTerminalBigNoData(std::string_view label,
                                        const cvnlib::DataElementList& request, Duration timeout) {
  cvnlib::DataElementList unused;
  return SendRecvToTerminalBase(label, true, false, true, request, unused, timeout);
}

cvnlib::Err SendRecvToTerminalBigNoAsk(std::string_view label,
                                       const cvnlib::DataElementList& request, Duration timeout) {
  cvnlib::DataElementList unused;
  return SendRecvToTerminalBase(label, true, false, false, request, unused, timeout);
}

cvnlib::Err SingleStepOperation(std::string_view label, const cvnlib::DataElementList& request,
                                cvnlib::DataElementList& reply, Duration timeout) {
  DialoguePort port(label);
  if (cvnlib::Err err = port.Open()) return err;
  if (cvnlib::Err err = SendRecvToTerminal(label, request, reply, timeout)) return err;
  if (IsEchoOrKeyDownload(label)) StoreProlinVersion(reply, false);
  return std::nullopt;
}

cvnlib::Err MultiStepOperation(std::string_view label, const cvnlib::DataElementList& request,
                               cvnlib::DataElementList& reply, Duration timeout) {
  DialoguePort port(label);
  if (cvnlib::Err err = port.Open()) return err;

  // Read once: a failed host call clears the internet flag, and a flag that turned "0"
  // mid-dialogue would take the terminal's next host request for its final reply.
  const bool terminalDirect = data::GlDeviceInfo().GetConnectionFlag() == kFlagTerminalDirect;
  // During registration the terminal's requests are served even if the flag says it reaches the
  // host by itself; see the terminalDirect test in the loop.
  const bool registering = data::GlCurrentProc().Snapshot().Operation == kOperationInit;

  // Only the acknowledgement is awaited, because the next frame may be a request from the terminal
  // and not the reply; the loop below tells the two apart.
  cvnlib::Err sent = SendRecvToTerminalNoData(label, request, timeout);
  cvnlib::LOGInfo("TIMEOUT SendRecvToTerminalNoData: %d", timeout.count());
  if (sent) return sent;

  const uint8_t command = request.EcrCommand;
  // One budget for the whole dialogue: it is passed by reference to each read, so it does not
  // start afresh with each frame. Time spent on host calls is not taken from it.
  Duration budget = timeout;
  bool partial = false;
  for (;;) {
    cvnlib::DataElementList frame;
    if (cvnlib::Err err = ReadTerminalFrame(label, budget, frame)) return err;
    frame.ShowTags(label);

    // Built anew for each frame, with that frame's class and command, so no element of an earlier
    // answer can leak into this one.
    cvnlib::DataElementList answer;
    answer.EcrVersion = request.EcrVersion;
    answer.EcrClass = frame.EcrClass;
    answer.EcrCommand = frame.EcrCommand;

    if (frame.EcrCommand == command) {
      // D001 marks the parts of a reply. Two frames with a non-empty D001 followed by one without
      // append the first two, and the third merely ends the dialogue. A lone frame without D001 is
      // appended as the whole reply. After REVERSAL the next frame without D001 is appended too,
      // since `partial` is false again.
      const std::string subCmd = frame.GetValueByFormat("D001");
      if (subCmd == kSubCmdReversal) {
        partial = false;
        continue;
      }
      if (!subCmd.empty()) {
        Append(reply, frame);
        partial = true;
        continue;
      }
      if (!partial) Append(reply, frame);
      break;
    }
    if (command == kCmdCardFirstPin && frame.EcrCommand == kCmdSale) {
      Append(reply, frame);
      break;
    }
    // With no host traffic to relay, any frame of another command is the final reply. It leaves
    // before the refusal check, so a code in DB27 reaches the caller as data in `reply`.
    if (terminalDirect && !registering) {
      Append(reply, frame);
      break;
    }

    // Reached only by frames that are not the final reply. A refusal ends the dialogue without an
    // answer, and `reply` may already hold parts, so callers must not use it after an error.
    if (cvnlib::Err err = RefusalOf(frame, command, true)) return err;
    bool answerDue = true;
    switch (frame.EcrCommand) {
      case kCmdHostRequest:
      case kCmdHostRequestAlt:
        ServeHostRequest(label, frame, answer, partial);
        break;
      case kCmdEcrFrame:
        ServeEcrFrame(label, frame, answer);
        break;
      case kCmdPinBuffer:
        data::GlCurrentProc().ShowTiming("Send PINBuffer IM310");
        data::GlCurrentProc().SetPinBuffer(frame.GetValueByFormat("E007"),
                                           frame.GetValueByFormat("E008"),
                                           frame.GetValueByFormat("E009"));
        data::GlCurrentProc().MergeMandatoryTags(answer);
        break;
      case kCmdCardRemoval:
        data::GlCurrentProc().SetRemoveCardBuffer(true);
        data::GlCurrentProc().MergeMandatoryTags(answer);
        break;
      case kCmdWalletOrder:
        answerDue = ServeWalletOrder(frame, answer);
        break;
      // An unknown command still gets an answer, with header but no elements, and the dialogue
      // goes on.
      default:
        break;
    }
    if (!answerDue) continue;
    if (cvnlib::Err err = SendRecvToTerminalNoData(label, answer, timeout)) return err;
  }

  // Reached only after a final reply; every error has returned before. A failed save is logged and
  // does not turn the finished dialogue into an error.
  if (IsEchoOrKeyDownload(label)) StoreProlinVersion(reply, true);
  return std::nullopt;
}

}  // namespace app::ecr
