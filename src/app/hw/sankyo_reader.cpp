/*
 * Runs a serial card reader by exchanging text commands in frames protected by a CRC.
 * WriteSankyoCommand does one exchange: it sends the frame, waits for a one-byte answer, reads the
 * reply frame, acknowledges it and unpacks its text. The SendCmd functions judge that text by its
 * first letter, 'P' or 'N', and Poll repeats a command until the answer changes. Card operations
 * build on these and share IsInserted, which WaitInsertCard sets, ReadTrack requires and CardEject
 * clears. The port has to be opened with ConnectCardReader first.
 */
#include "app/hw/sankyo_reader.hpp"

#include <mutex>

#include "app/data/config.hpp"
#include "app/devices/kiosk_tables.hpp"
#include "app/hw/creator_reader.hpp"
#include "cvnlib/crc16.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"

namespace app::hw {

namespace {

using cvnlib::BaseErrorType;
using cvnlib::Format;
using cvnlib::LOGDebug;
using cvnlib::LOGError;
using Millis = std::chrono::milliseconds;

constexpr uint8_t kSTX = 0xF2;
constexpr size_t kReadChunk = 300;
constexpr size_t kHead = 5;  // 'P' or 'N', the echo, two result characters

constexpr const char* kWaitTimeoutText = "Карт оруулах хугацаа хэтэрсэн";
constexpr const char* kWrongWayText = "Карт буруу харуулсан байна. Картаа аваад дахин оруулна уу.";
constexpr const char* kTakeOutText = "Картаа аваад дахин оруулна уу.";
constexpr const char* kNoCardText = "Карт оруулаагүй байна";

DefaultTimings<SankyoTimings> g_defaults;

BaseErrorType LinkErr(const std::string& text) { return cvnlib::NewErrByCode("Device", text); }
BaseErrorType DeviceErr(const std::string& text) { return cvnlib::NewErrByCode("DEVICE", text); }

std::chrono::nanoseconds Since(platform::Clock::SteadyTime start) {
  return platform::GetClock().SteadyNow() - start;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Track reads, the activation and APDU exchanges carry card data: only lengths are logged.
bool CarriesCardData(std::span<const uint8_t> text) {
  const std::string_view t(reinterpret_cast<const char*>(text.data()), text.size());
  // Matched on the command's prefix, so CI0, CI1 and CI3 are all covered. A new command whose text
  // or reply holds card data needs its prefix here, or both are logged in full.
  return t.starts_with("C6") || t.starts_with("CI");
}

BaseErrorType ShortReply(std::string_view command, size_t len) {
  return DeviceErr(Format("Sankyo Reply Too Short [%s] %d", command, len));
}

}  // namespace

SankyoTimings SankyoDefaultTimings() { return g_defaults.Get(); }

SankyoTimings SetSankyoDefaultTimings(SankyoTimings t) { return g_defaults.Set(t); }

uint16_t SankyoGetCrc(std::span<const uint8_t> bytes) {
  return cvnlib::Crc16Xmodem(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Start byte, two length bytes with the high one first, the text, then the CRC in the same order.
// The text "C10" becomes F2 00 03 43 31 30 and two CRC bytes. The length field limits the text to
// 65535 bytes.
Bytes BuildSankyoFrame(std::span<const uint8_t> text) {
  Bytes frame;
  frame.reserve(text.size() + 5);
  frame.push_back(kSTX);
  frame.push_back(static_cast<uint8_t>(text.size() >> 8));
  frame.push_back(static_cast<uint8_t>(text.size()));
  frame.insert(frame.end(), text.begin(), text.end());
  // Taken before the CRC bytes are added, so it covers the start byte and the length as well as
  // the text.
  const uint16_t crc = SankyoGetCrc(frame);
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc));
  return frame;
}

// Gives the text of a reply frame, or an empty text with an error. The length is checked first,
// since it decides where the received CRC is looked for.
cvnlib::Err ParseSankyoResult(std::span<const uint8_t> frame, Bytes& text) {
  text.clear();
  // Computed over everything but the last two bytes, while the received value is taken from right
  // behind the text. The two places agree only if the frame ends there, so stray bytes after it
  // normally show up as a CRC error.
  const uint16_t computed = SankyoGetCrc(frame.first(frame.size() >= 2 ? frame.size() - 2 : 0));
  const size_t len = frame.size() >= 3 ? (size_t{frame[1]} << 8) | frame[2] : 0;
  const size_t available = frame.size() > 3 ? frame.size() - 3 : 0;
  const size_t taken = std::min(len, available);
  if (frame.size() < 3 || taken < len) {
    LOGError("Data Size FAIL %04X != %04X", len, taken);
    return LinkErr("Sankyo Device Protocol Check Fail DataSize");
  }
  // For the reply "P1002" the length is 5, so the text fills bytes 3 to 7 and the CRC is at 8 and
  // 9.
  const size_t after = 3 + len;
  const uint16_t received =
      frame.size() >= after + 2 ? static_cast<uint16_t>((frame[after] << 8) | frame[after + 1]) : 0;
  if (computed != received) {
    LOGError("CRCC FAIL %04X != %04X", computed, received);
    return LinkErr("Device Protocol Check Fail CRCC");
  }
  text.assign(frame.begin() + 3, frame.begin() + static_cast<std::ptrdiff_t>(after));
  return std::nullopt;
}

// Turns a reply into words for logs and errors. A negative reply has its code in characters 3 and
// 4, so "N1018" is looked up as "18". A longer reply that is not negative gives an empty text, and
// one of four bytes or fewer is quoted as it stands.
std::string GetSankyoNResult(std::span<const uint8_t> reply) {
  const std::string r = S(reply);
  if (r.size() > 4 && r[0] == 'N') {
    const std::string code = r.substr(3, 2);
    if (std::optional<std::string_view> text = LookupText(glSankyoErrors, code)) {
      LOGDebug("Sankyo Negative Response [%s] : %s", code, *text);
      return std::string(*text);
    }
    LOGDebug("Sankyo Error Not registered [%s]", code);
    return Format("RespCode %s %s", r, code);
  }
  if (r.size() > 4) return "";
  LOGDebug("Sankyo Answer [%X]", reply);
  return Format("Resp %s", r);
}

// Strips the five-byte head from a positive reply that has data after it. A negative reply gives
// nothing. Anything else comes back whole, including a positive reply that is only a head, such as
// "P3000".
Bytes GetRespData(std::span<const uint8_t> reply) {
  if (!reply.empty() && reply[0] == 'P' && reply.size() > kHead) {
    return Bytes(reply.begin() + kHead, reply.end());
  }
  if (!reply.empty() && reply[0] == 'N') return {};
  return Bytes(reply.begin(), reply.end());
}

cvnlib::Err SplitSankyoApduReply(std::span<const uint8_t> reply, ApduResponse& response) {
  response = {};
  if (reply.empty() || reply[0] != 'P') {
    return cvnlib::NewErrByCode("APDU", "Sankyo ADPU Command failed");
  }
  // Seven bytes are the least: the head and the two status bytes. A reply of just that size ending
  // in 90 00 gives SW1 90, SW2 00 and empty Data.
  if (reply.size() < kHead + 2) return ShortReply("CI3", reply.size());
  response.SW1 = reply[reply.size() - 2];
  response.SW2 = reply[reply.size() - 1];
  response.Data.assign(reply.begin() + kHead, reply.end() - 2);
  return std::nullopt;
}

Sankyo::Sankyo(std::string portNum, SankyoTimings t) : SerialCardReader(std::move(portNum), t) {}

DeviceLine Sankyo::Line() {
  ReadRule rule{timings.read_timeout, kReadChunk, kSankyoMaxReply, {}, {}};
  // A quiet read ends the reply only once it holds the frame its length field gives.
  rule.may_end = [](std::span<const uint8_t> r) {
    // The length is in bytes 1 and 2, so it cannot be read from fewer than three bytes. Until
    // then, and while the length is zero, a pause on the line does not end the reply.
    if (r.size() <= 2) return false;
    const size_t len = (size_t{r[1]} << 8) | r[2];
    return len != 0 && r.size() >= len + 4;
  };
  return DeviceLine(Port, std::move(rule));
}

// Maps the ways a read can end to errors. Here an overlong reply is an error; the remaining
// endings leave the checking to ParseSankyoResult.
cvnlib::Err Sankyo::ReadToEOL(Bytes& buffer, Millis limit) {
  const ReadResult r = Line().Read(buffer, limit);
  switch (r.end) {
    case ReadEnd::Failed:
      return DeviceErr(Format("Sankyo Port Read Error %s", r.err.text));
    case ReadEnd::TooLong:
      return DeviceErr("Sankyo Response Too Long");
    case ReadEnd::Timeout:
      return DeviceErr("Sankyo Command Timeout");
    default:
      return std::nullopt;
  }
}

cvnlib::Err Sankyo::WriteSankyoCommand(const Bytes& text, Millis limit, Bytes& reply) {
  // Callers compare the reply text even after an error, so nothing from an earlier exchange may
  // remain in it.
  reply.clear();
  if (!Port) return LinkErr("Sankyo Not connected");
  // Kept for the whole exchange, because the reply is masked by what the command was and not by
  // its own content.
  quiet_ = CarriesCardData(text);
  const Bytes frame = BuildSankyoFrame(text);
  if (const WriteResult w = Line().Write(frame); w.failed()) {
    LOGDebug("Port Write %s", w.Why());
    return LinkErr(Format("Sankyo WriteTimeout Port Write %s", w.Why()));
  }
  if (quiet_) {
    LOGDebug("Sankyo >>> %s [%d bytes]", S(std::span(text).first(std::min<size_t>(3, text.size()))),
             text.size());
  } else {
    LOGDebug("Sankyo >>> %s", S(text));
  }

  uint8_t answer = 0;
  // The reader first answers the frame with a single byte, under its own time limit; the reply
  // proper comes after it. Of the bytes that can arrive, only NAK ends the exchange here.
  const ReadResult ack = Line().ReadByte(answer, timings.answer_wait);
  if (ack.end == ReadEnd::Failed) {
    LOGError("Sankyo Port Read %s", ack.err.text);
    return LinkErr(Format("Sankyo Read Timeout %s", ack.err.text));
  }
  if (ack.end != ReadEnd::Complete) {
    LOGError("ASK Timeout Reached");
    LOGError("Sankyo No Acknowledge");
    return LinkErr("Sankyo Not Answer");
  }
  if (answer == ctl::NAK) return LinkErr("Sankyo NAK Not Acknowledge");

  Bytes buffer;
  if (cvnlib::Err e = ReadToEOL(buffer, limit)) {
    LOGDebug("Port Read %s", *e);
    return e;
  }
  if (buffer.empty()) {
    LOGDebug("No Result");
    return LinkErr("Sankyo No Result");
  }
  // The reply is already in hand, so a failed acknowledgement is only logged and the text is still
  // unpacked.
  if (Line().Write(Bytes{ctl::ACK}).failed()) LOGDebug("Write ACK fail");
  cvnlib::Err e = ParseSankyoResult(buffer, reply);
  if (!e) {
    if (quiet_) {
      LOGDebug("Sankyo <<< %s [%d bytes]",
               S(std::span(reply).first(std::min<size_t>(3, reply.size()))), reply.size());
    } else {
      LOGDebug("Sankyo <<< %s", S(reply));
    }
  }
  return e;
}

// For commands where only acceptance matters: the reply text is dropped, and anything not starting
// with 'P' is an error.
cvnlib::Err Sankyo::SendCmdShort(std::string_view command) {
  Bytes reply;
  if (cvnlib::Err e = WriteSankyoCommand(B(command), timings.short_reply, reply)) {
    LOGError("Command Error %s", *e);
    return e;
  }
  if (!reply.empty() && reply[0] == 'P') return std::nullopt;
  const std::string meaning = GetSankyoNResult(reply);
  LOGError("Device Sankyo Command Negative Result %s -> %s", S(reply), meaning);
  return LinkErr(Format("Protocol Negative Response %s -> %s", S(reply), meaning));
}

// The reply stays filled after a negative answer too, so success has to be judged by the returned
// error and not by whether there is data.
cvnlib::Err Sankyo::SendCmdResult(std::string_view command, Bytes& reply) {
  if (cvnlib::Err e = WriteSankyoCommand(B(command), timings.result_reply, reply)) {
    LOGError("Command Error %s -> %s", command, *e);
    return e;
  }
  if (!reply.empty() && reply[0] == 'P') return std::nullopt;
  const std::string meaning = GetSankyoNResult(reply);
  LOGError("Device Sankyo Command Negative Result %s -> %s", S(reply), meaning);
  return LinkErr(Format("Sankyo Command Negative Result %s -> %s", S(reply), meaning));
}

// Less strict than SendCmdResult: only a leading 'N' is an error. The text is handed over before
// that test, so AcceptChip and AcceptMag can look at the exact negative code. Link errors are
// logged and replaced by one general message.
cvnlib::Err Sankyo::SendCmdResultStr(std::string_view command, std::string& reply) {
  reply.clear();
  Bytes r;
  if (cvnlib::Err e = WriteSankyoCommand(B(command), timings.result_str_reply, r)) {
    LOGDebug("Command Error %v", *e);
    return DeviceErr(Format("Sankyo Not Respond %s", ""));
  }
  reply = S(r);
  if (!r.empty() && r[0] == 'N') {
    return DeviceErr(Format("Sankyo Command Negative Result %s -> %s", reply, GetSankyoNResult(r)));
  }
  return std::nullopt;
}

// What differs between the two public waits. The time-out is a function, so the error is built
// only when it is needed. The link format takes one value, the error; the negative format takes
// two, the reply and its meaning.
struct Sankyo::PollTexts {
  BaseErrorType (*timeout)();
  const char* link;
  const char* negative;
};

// Repeats the command while the answer equals unchanged. With "P1000" as that text, another
// "P1000" goes round again, "P1002" returns success and an 'N' answer ends the wait with an error.
// After a time-out, reply still holds the last answer received.
cvnlib::Err Sankyo::Poll(std::string_view command, std::string_view unchanged, Millis limit,
                         const PollTexts& texts, std::string& reply) {
  reply.clear();
  const auto start = platform::GetClock().SteadyNow();
  for (;;) {
    // Tested between exchanges only, so the wait can run past the limit by one pause and one
    // exchange.
    if (Since(start) > limit) return texts.timeout();
    platform::GetClock().SleepFor(timings.poll_interval);
    Bytes r;
    if (cvnlib::Err e = WriteSankyoCommand(B(command), timings.poll_reply, r)) {
      LOGDebug("Command Error %v", *e);
      return DeviceErr(Format(texts.link, *e));
    }
    reply = S(r);
    if (!reply.empty() && reply[0] == 'P') {
      if (reply == unchanged) continue;
      return std::nullopt;
    }
    return DeviceErr(Format(texts.negative, reply, GetSankyoNResult(r)));
  }
}

// For waiting on the customer: the time-out has its own code, TIMEOUT, and a text to show.
// SendCmdWaitUntilDiff reports the same event as a DEVICE error.
cvnlib::Err Sankyo::SendCmdWaitUserActionDiff(std::string_view command, std::string_view unchanged,
                                              Millis limit, std::string& reply) {
  static const PollTexts texts{[] { return cvnlib::NewErrByCode("TIMEOUT", kWaitTimeoutText); },
                               "Sankyo Device Not Answer %s",
                               "Sankyo Command Negative result %s -> %s"};
  return Poll(command, unchanged, limit, texts, reply);
}

cvnlib::Err Sankyo::SendCmdWaitUntilDiff(std::string_view command, std::string_view unchanged,
                                         Millis limit, std::string& reply) {
  static const PollTexts texts{
      [] { return cvnlib::NewErrByCode("DEVICE", "Sankyo TIMEOUT Command Wait Timeout"); },
      "Sankyo Device Now Answer %s", "Sankyo Command result Negative %s -> %s"};
  return Poll(command, unchanged, limit, texts, reply);
}

// --- card reader operations ---

cvnlib::Err Sankyo::ConnectCardReader() {
  // Both flags are reset before anything can fail, so a failed connection does not leave an old
  // card marked as inserted.
  IsConnected = false;
  IsInserted = false;
  if (PortNum.empty()) {
    // Only the port name is copied while the configuration is locked; opening the port, which can
    // take time, happens outside.
    data::WithConfigLocked(
        [&](const data::SysConfigData& c) { PortNum = c.AppSettings.ReaderPortNumber; });
  }
  if (PortNum.empty()) {
    LOGError("Sankyo Port Not configured");
    return cvnlib::NewErrByCode("INIT", "Need Initialize");
  }
  const OpenResult opened = Line().Open(PortNum, LineSettings(38400, platform::Parity::Even));
  if (!opened.ok) {
    LOGError("Sankyo Error %s PortNum %s", opened.why, PortNum);
    return LinkErr(Format("Sankyo Serial Port open error %s", opened.why));
  }
  for (const std::string& note : opened.notes) LOGDebug("Serial port settings: %s", note);
  // A control line that cannot be set is logged, and the connection still counts as made.
  if (platform::PortError e = Port->SetDTR(true)) LOGDebug("Set DTR Error %s", e.text);
  if (platform::PortError e = Port->SetRTS(true)) LOGDebug("Set RTS Error %s", e.text);
  IsConnected = true;
  return std::nullopt;
}

cvnlib::Err Sankyo::Disconnect() {
  IsConnected = false;
  // With the name cleared, the next connection reads the port from the configuration again.
  PortNum.clear();
  IsInserted = false;
  Line().Close();
  return std::nullopt;
}

cvnlib::Err Sankyo::InitReaderDevice() {
  // The second command goes out only when the first was accepted.
  if (cvnlib::Err e = SendCmdShort("C00324100011")) return e;
  return SendCmdShort("C51");
}

cvnlib::Err Sankyo::AcceptChip() {
  std::string reply;
  cvnlib::Err e = SendCmdResultStr("C:00", reply);
  // These two refusals become error 340 with a text asking the customer to take the card and
  // insert it again. Other failures pass through unchanged.
  if (reply == "N:018" || reply == "N:014") return cvnlib::NewErrByCode("340", kTakeOutText);
  return e;
}

cvnlib::Err Sankyo::AcceptMag() {
  std::string reply;
  cvnlib::Err e = SendCmdResultStr("C:01", reply);
  if (reply == "N:018" || reply == "N:014") return cvnlib::NewErrByCode("340", kTakeOutText);
  return e;
}

// Polls until the status is no longer "P1000". Only "P1002" marks the card as inserted, which
// ReadTrack depends on. A success with another status is possible, so callers have to look at
// status too.
cvnlib::Err Sankyo::WaitInsertCard(Millis limit, std::string& status) {
  cvnlib::Err e = SendCmdWaitUserActionDiff("C10", "P1000", limit, status);
  // The card may still be moving in, so after a pause the status is polled once more with its own
  // limit. The new result replaces both the status and the error of the first try. A second
  // "P1001" is returned as success without setting IsInserted.
  if (status == "P1001") {
    LOGDebug("WaitInsertCard First Try Result[%s]", status);
    platform::GetClock().SleepFor(timings.second_look);
    e = SendCmdWaitUserActionDiff("C10", "P1000", timings.second_limit, status);
  }
  if (status == "P1002") IsInserted = true;
  // Poll has already made a device error of these answers; it is replaced by one telling the
  // customer that the card is the wrong way round.
  if (status == "N1018" || status == "N1014" || status == "N1024") {
    return cvnlib::NewErrByCode("340", kWrongWayText);
  }
  return e;
}

cvnlib::Err Sankyo::CheckCard(bool& inside) {
  inside = false;
  std::string reply;
  // A reader that keeps answering "P1000" ends in the time-out error with inside still false, so
  // callers have to tell that case from a broken link.
  if (cvnlib::Err e = SendCmdWaitUntilDiff("C10", "P1000", timings.check_limit, reply)) return e;
  if (reply != "P1001" && reply != "P1002") return std::nullopt;
  // A card is left in the reader (also one from before a restart, not flagged as inserted):
  // hand it back.
  inside = true;
  Bytes ejected;
  return CardEject(ejected);
}

// Waits for a status other than "P1000". If none comes within the limit, the time-out error is
// returned while status holds the last "P1000".
cvnlib::Err Sankyo::CardStatus(std::string& status) {
  return SendCmdWaitUntilDiff("C10", "P1000", timings.check_limit, status);
}

cvnlib::Err Sankyo::CardEject(Bytes& reply) {
  reply.clear();
  if (cvnlib::Err e = SendCmdResult("C30", reply)) return e;
  // Any other positive answer gets one more try. The second answer only has to be positive; its
  // text is not compared again.
  if (S(reply) != "P3000") {
    if (cvnlib::Err e = SendCmdResult("C30", reply)) return e;
  }
  // Cleared once the eject command was accepted, before C50 is sent, so a failure of C50 does not
  // leave the card marked as present.
  IsInserted = false;
  return SendCmdShort("C50");
}

cvnlib::Err Sankyo::ReadTrack(std::string_view command, Bytes& track) {
  track.clear();
  // Without a card accepted by WaitInsertCard the reader is not asked at all.
  if (!IsInserted) return cvnlib::NewErrByCode("CARD", kNoCardText);
  Bytes reply;
  if (cvnlib::Err e = SendCmdResult(command, reply)) return e;
  track = GetRespData(reply);
  return std::nullopt;
}

cvnlib::Err Sankyo::IccActivate(Bytes& atr) {
  atr.clear();
  Bytes reply;
  if (cvnlib::Err e = SendCmdResult("CI0", reply)) return e;
  if (reply.size() < kHead) return ShortReply("CI0", reply.size());
  atr.assign(reply.begin(), reply.begin() + kHead);
  return std::nullopt;
}

cvnlib::Err Sankyo::IccDeActivate(Bytes& reply) { return SendCmdResult("CI1", reply); }

cvnlib::Err Sankyo::GetStatus(Bytes& status) {
  status.clear();
  return std::nullopt;
}

cvnlib::Err Sankyo::SendAPDU(const Bytes& header, const Bytes& data, uint8_t le,
                             ApduResponse& response) {
  response = {};
  Bytes apdu;
  if (cvnlib::Err e = BuildCommandApdu(header, data, le, apdu)) return e;
  // The APDU follows the three letters as raw bytes, not as hex text, so the text length less 3 is
  // the APDU length given in the failure log.
  Bytes text = B("CI3");
  text.insert(text.end(), apdu.begin(), apdu.end());
  Bytes reply;
  if (cvnlib::Err e = WriteSankyoCommand(text, timings.apdu_reply, reply)) {
    LOGError("APDU CMD Write Error %s", *e);
    return e;
  }
  if (cvnlib::Err e = SplitSankyoApduReply(reply, response)) {
    // Only the head goes into the lookup. It holds the result code, and no card data after it can
    // reach the log.
    LOGDebug("%s", GetSankyoNResult(std::span(reply).first(std::min(reply.size(), kHead))));
    // The command's data may be the card holder's: the header and the length only.
    LOGDebug("FAILED Command %X [%d bytes]", header, text.size() - 3);
    return e;
  }
  return std::nullopt;
}

std::unique_ptr<CardReaderBase> NewSankyo(std::string portNum) {
  return std::make_unique<Sankyo>(std::move(portNum));
}

}  // namespace app::hw
