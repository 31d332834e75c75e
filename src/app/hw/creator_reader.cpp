/*
 * Runs a magnetic-stripe and IC card reader over a serial line. Command methods build a short
 * command text and pass it to SendCreatorCmd, which does one whole exchange (frame, answer byte,
 * ENQ, reply, ACK) and hands back the part of the reply behind the command. Free functions frame
 * commands and take replies apart without touching the port. The operations at the end chain these
 * commands, so a port must be opened by ConnectCardReader first. Most failures are also written to
 * the shared card reader status, and quiet_ carries the current command's logging rule from
 * SendCreatorCmd into ReadToEOL.
 */
#include "app/hw/creator_reader.hpp"

#include <iostream>
#include <mutex>

#include "app/data/config.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/devices/kiosk_tables.hpp"
#include "app/devices/status_records.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"

namespace app::hw {

namespace {

using cvnlib::BaseErrorType;
using cvnlib::Format;
using cvnlib::LOGDebug;
using cvnlib::LOGError;
using Millis = std::chrono::milliseconds;

constexpr uint8_t kSTX = 0x02;
constexpr uint8_t kSegment = 0x1F;
constexpr size_t kReadChunk = 300;
// The APDU's data length travels in a single byte, so 255 is the largest value it can hold.
constexpr size_t kMaxApduData = 255;

// The nominal time values each command hands the exchange (logged only).
constexpr long kNominalShort = 100;
constexpr long kNominalSetup = 200;
constexpr long kNominalStatus = 400;
constexpr long kNominalTypeTest = 600;
constexpr long kNominalMove = 800;

// Mongolian for "the time to insert a card has run out".
constexpr const char* kWaitTimeoutText = "Карт оруулах хугацаа хэтэрсэн";
// Mongolian for "the card is damaged or was turned the wrong way".
constexpr const char* kBadTrackText = "Гэмтэлтэй карт эсвэл картаа буруу харуулсан байна.";

DefaultTimings<CreatorReaderTimings> g_defaults;

// Builds the error only. The reader status stays untouched unless the caller wraps the result in
// Recorded or sets the status itself.
BaseErrorType DeviceErr(const std::string& text) { return cvnlib::NewErrByCode("DEVICE", text); }

// Records the failure's text form in the reader status and passes it on.
BaseErrorType Recorded(const BaseErrorType& e) {
  SetCardReaderStatusError(e.Error());
  return e;
}

// Uses the same platform clock as the sleeps, so elapsed time and pauses stay consistent.
std::chrono::nanoseconds Since(platform::Clock::SteadyTime start) {
  return platform::GetClock().SteadyNow() - start;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The command as it may be named in a log line or failure (the APDU command by its code).
std::string CommandName(std::span<const uint8_t> text) {
  // An APDU command text carries the length and the APDU bytes behind "71", so only the code may
  // reach a log line or an error text.
  if (text.size() >= 2 && text[0] == '7' && text[1] == '1') return "71";
  return std::string(text.begin(), text.end());
}

BaseErrorType ShortReply(std::span<const uint8_t> text, size_t len) {
  return DeviceErr(Format("Creator Reply Too Short [%s] %d", CommandName(text), len));
}

// Commands whose frames or replies carry card data: only their lengths are logged.
bool CarriesCardData(std::span<const uint8_t> text) {
  if (text.empty()) return false;
  if (text[0] == 'E') return true;                                                  // track reads
  return text.size() >= 2 && text[0] == '7' && (text[1] == '0' || text[1] == '1');  // ATR, APDU
}

// Wording for log lines only; no decision rests on it.
const char* MoveText(uint8_t b) {
  switch (b) {
    case 'E':
      return "no card in the reader";
    case 'N':
      return "failure";
    case 'W':
      return "the card is not in a position where it can be operated";
    case 'Y':
      return "success";
    default:
      return "unknown result";
  }
}

void PrintSetupResult(bool ok) { std::cout << "Status : " << (ok ? "true" : "false") << std::endl; }

}  // namespace

CreatorReaderTimings CreatorReaderDefaultTimings() { return g_defaults.Get(); }

CreatorReaderTimings SetCreatorReaderDefaultTimings(CreatorReaderTimings t) {
  return g_defaults.Set(t);
}

Bytes BuildCreatorReaderFrame(std::span<const uint8_t> text) {
  const uint8_t head[] = {kSTX};
  return BuildXorFrame(head, text);
}

uint8_t CreatorGetBCC(std::span<const uint8_t> bytes) { return XorOf(bytes); }

// Judges a reply by its fourth byte: 'N' there means the reader refused the command. The error
// code is taken from offset 5, so a refusal of 4 or 5 bytes, or one with a code that is not in the
// table, gives the plain text instead. Nothing is recorded here; SendCreatorCmd does that.
cvnlib::Err CreatorIsNormalResponse(std::span<const uint8_t> reply) {
  if (reply.size() < 4) {
    LOGDebug("#####");
    LOGDebug("response len: %d", reply.size());
    return cvnlib::NewErrByCode("INIT", "Too Short Response");
  }
  if (reply[3] != 'N') return std::nullopt;
  if (reply.size() < 6) return cvnlib::NewErrByCode("INIT", "Negative response");
  if (std::optional<std::string_view> text = LookupText(glCreatorReaderErrors, reply[5])) {
    return cvnlib::NewErrByCode("INIT", "Negative response %s", *text);
  }
  return cvnlib::NewErrByCode("INIT", "Negative response");
}

// The result part starts behind three leading bytes and as many bytes as the command text has:
// "10" gives 5, "E001" gives 7. An APDU text has variable length, but only its two-character code
// counts, so its offset is fixed at 5.
size_t CreatorReplyPartOffset(std::span<const uint8_t> text) {
  if (text.size() >= 2 && text[0] == '7' && text[1] == '1') return 5;
  return text.size() + 3;
}

// Picks one track out of a reply whose segments are each introduced by the separator 1F. Track '1'
// lies behind the first separator, any other value reads behind the second. With 1F 'Y' 'A' 'B' 1F
// 'N', track '1' gives "AB" and track '2' fails, because its segment does not begin with 'Y'.
cvnlib::Err GetTrackData(char track, std::span<const uint8_t> part, Bytes& data) {
  data.clear();
  const size_t wanted = track == '1' ? 1 : 2;
  size_t segment = 0;
  size_t i = 0;
  while (i < part.size() && segment < wanted) {
    if (part[i] == kSegment) ++segment;
    ++i;
  }
  // Success with empty data, so a caller that needs the track must check for emptiness as well as
  // for an error.
  if (segment < wanted) return std::nullopt;  // no such segment
  if (i >= part.size() || part[i] != 'Y') {
    LOGError("Track 2 Read error");
    return cvnlib::NewErrByCode("Card", kBadTrackText);
  }
  ++i;
  // The data runs to the next separator or to the end of the part. A 'Y' with nothing behind it
  // gives an empty track, not an error.
  size_t end = i;
  while (end < part.size() && part[end] != kSegment) ++end;
  data.assign(part.begin() + static_cast<std::ptrdiff_t>(i),
              part.begin() + static_cast<std::ptrdiff_t>(end));
  return std::nullopt;
}

// Appends length, data and le to the header, which is taken as it stands. On the length error apdu
// already holds the header, so it must not be used after a failure.
cvnlib::Err BuildCommandApdu(const Bytes& header, const Bytes& data, uint8_t le, Bytes& apdu) {
  apdu = header;
  if (data.size() > kMaxApduData) {
    return DeviceErr(Format("APDU data too long %d", data.size()));
  }
  if (!data.empty()) {
    apdu.push_back(static_cast<uint8_t>(data.size()));
    apdu.insert(apdu.end(), data.begin(), data.end());
    // With data present le is sent even when it is 0; without data a 0 is left out. A 4-byte
    // header with 2 data bytes and le 0 makes 4 + 1 + 2 + 1 = 8 bytes, while the same header alone
    // stays at 4.
    apdu.push_back(le);
  } else if (le != 0) {
    apdu.push_back(le);
  }
  return std::nullopt;
}

// Splits the part into 'Y', two skipped bytes, the card's data and the two status bytes. For 'Y'
// 00 04 AA BB 90 00 the data is AA BB, SW1 is 90 and SW2 is 00. The status bytes are passed on
// without being judged, so success here means only that the card answered.
cvnlib::Err SplitCreatorApduReply(std::span<const uint8_t> part, ApduResponse& response) {
  response = {};
  if (part.empty() || part[0] != 'Y') {
    return cvnlib::NewErrByCode("APDU", "Creator ADPU Command failed");
  }
  // Five bytes is the least that holds 'Y', the two skipped bytes and SW1 SW2. Below that the two
  // ends of the data range would cross; at exactly five the data is empty.
  if (part.size() < 5) return ShortReply(B("71"), part.size());
  response.SW1 = part[part.size() - 2];
  response.SW2 = part[part.size() - 1];
  response.Data.assign(part.begin() + 3, part.end() - 2);
  return std::nullopt;
}

CreatorReader::CreatorReader(std::string portNum, CreatorReaderTimings t)
    : SerialCardReader(std::move(portNum), t) {}

// Made afresh for each use, so a change to timings applies from the next read on. The open
// connection lives in Port, not in this object.
DeviceLine CreatorReader::Line() {
  return DeviceLine(Port,
                    ReadRule{timings.read_timeout, kReadChunk, kCreatorReaderMaxReply, {}, {}});
}

// Reads one reply within limit and turns each bad ending into a recorded error. An empty buffer
// can still come back as success, which is why SendCreatorCmd checks for it.
cvnlib::Err CreatorReader::ReadToEOL(Bytes& buffer, Millis limit) {
  const ReadResult r = Line().Read(buffer, limit);
  switch (r.end) {
    case ReadEnd::Failed: {
      BaseErrorType e = DeviceErr(Format("Creator Port Read Error %s", r.err.text));
      LOGError("creator ReadToEOL : %s", e);
      return Recorded(e);
    }
    case ReadEnd::TooLong:
      return Recorded(DeviceErr("Creator Reader Response Too Long"));
    case ReadEnd::Timeout:
      // Even a partial reply may hold track or chip data, so quiet_ must match the command in
      // progress.
      if (quiet_) {
        LOGDebug("rdBuffer : [%d bytes]", buffer.size());
      } else {
        LOGDebug("rdBuffer : %X", buffer);
      }
      return Recorded(DeviceErr("Creator Command Timeout"));
    default:
      return std::nullopt;
  }
}

// The single path to the device for the reader commands. On success part holds the reply without
// its leading bytes, the command's place and the last two bytes; on failure it is empty. The call
// blocks through the answer wait and the reply limit, and nominal has no effect on either.
cvnlib::Err CreatorReader::SendCreatorCmd(const Bytes& text, long nominal, Bytes& part) {
  part.clear();
  if (!Port) return DeviceErr("Creator Not connected");
  // Set before the first log line, and again for each command, so a card-data command cannot
  // inherit the setting of the one before it.
  quiet_ = CarriesCardData(text);
  const Bytes frame = BuildCreatorReaderFrame(text);

  // Puts the port's own reason in the reader status and returns the longer text as the error.
  // Callers that wrap this error in Recorded then replace the status with the longer text.
  auto write = [&](const Bytes& bytes, const char* format) -> cvnlib::Err {
    const WriteResult w = Line().Write(bytes);
    if (!w.failed()) return std::nullopt;
    const std::string why = w.Why();
    SetCardReaderStatusError(why);
    return DeviceErr(Format(format, why));
  };

  if (cvnlib::Err e = write(frame, "Creator WriteTimeout Port Write %s")) return e;
  if (quiet_) {
    LOGDebug("Creator FullCommand >>> [%02d]: %s ...", frame.size(), CommandName(text));
  } else {
    LOGDebug("Creator FullCommand >>> [%02d]: %X", frame.size(), frame);
  }

  // The answer byte: the first byte that comes, or none within the wait.
  uint8_t answer = 0;
  const ReadResult ack = Line().ReadByte(answer, timings.answer_wait);
  if (ack.end == ReadEnd::Failed) {
    LOGError("Creator Reader Port Read %s", ack.err.text);
    SetCardReaderStatusError(ack.err.text);
    return DeviceErr(Format("Creator Reader Read Timeout %s", ack.err.text));
  }
  // Silence ends the exchange. A byte other than NAK, not just ACK, lets it go on.
  if (ack.end != ReadEnd::Complete) {
    LOGError("ACK Timeout Reached");
    LOGError("Creator Reader No Acknowledge");
    SetCardReaderStatusError("Creator Reader No Acknowledge");
    return DeviceErr("Creator Reader Not Answer");
  }
  // The frame is repeated once after a pause, and the exchange goes straight on to ENQ without
  // waiting for a second answer byte.
  if (answer == ctl::NAK) {
    LOGError("*** Retry COMMAND");
    platform::GetClock().SleepFor(timings.nak_resend);
    if (cvnlib::Err e = write(frame, "Creator WriteTimeout Port Write %s")) return e;
  }
  // ENQ follows the accepted frame and comes before the reply is read.
  if (cvnlib::Err e = write(Bytes{ctl::ENQ}, "Creator WriteTimeout Port Write %s")) return e;

  LOGDebug("timeout : %d", nominal);
  Bytes reply;
  if (cvnlib::Err e = ReadToEOL(reply, timings.reply_limit)) return e;
  if (reply.empty()) {
    SetCardReaderStatusError("Creator Reader No Result");
    return DeviceErr("Creator Reader No Result");
  }
  if (quiet_) {
    LOGDebug("CREATOR <<< [%02d bytes]", reply.size());
  } else {
    LOGDebug("CREATOR [%02d] <<< %X", reply.size(), reply);
  }
  // The reply is acknowledged before it is judged, so a refusal gets its ACK too. If this write
  // fails, the reply already received is dropped.
  if (cvnlib::Err e = write(Bytes{ctl::ACK}, "Creator Reader WriteTimeout Port Write %s")) return e;
  if (cvnlib::Err e = CreatorIsNormalResponse(reply)) return Recorded(*e);
  const size_t from = CreatorReplyPartOffset(text);
  // The two bytes cut from the end must exist beyond the offset, or the range below would run
  // backwards. For "10" the offset is 5, so 7 bytes give an empty part and 10 bytes give the three
  // that a status request needs.
  if (reply.size() < from + 2) return Recorded(ShortReply(text, reply.size()));
  part.assign(reply.begin() + static_cast<std::ptrdiff_t>(from), reply.end() - 2);
  return std::nullopt;
}

// --- reader commands ---

cvnlib::Err CreatorReader::CardReaderReset(char param, std::string& reply) {
  reply.clear();
  Bytes part;
  if (cvnlib::Err e =
          SendCreatorCmd(Bytes{'0', static_cast<uint8_t>(param)}, kNominalSetup, part)) {
    LOGError("CREATOR Card Reader Reset ERROR: %s", *e);
    return Recorded(*e);
  }
  reply.assign(part.begin(), part.end());
  return std::nullopt;
}

// Shared by the setup commands. The returned error covers only the exchange: a reader that answers
// 'N', or any letter but 'Y', gives success with ok left false, so callers must look at both.
cvnlib::Err CreatorReader::SetupResult(const Bytes& text, long nominal, const char* logFormat,
                                       bool& ok) {
  ok = false;
  Bytes part;
  if (cvnlib::Err e = SendCreatorCmd(text, nominal, part)) {
    LOGError(logFormat, *e);
    return Recorded(*e);
  }
  if (part.empty()) return Recorded(ShortReply(text, part.size()));
  if (part[0] == 'Y') {
    ok = true;
  } else if (part[0] == 'N') {
    LOGError("2.1.1.3 status byte: Failure");
  }
  return std::nullopt;
}

cvnlib::Err CreatorReader::CardInControlSetup(char p1, char p2, bool& ok) {
  return SetupResult(Bytes{'/', static_cast<uint8_t>(p1), static_cast<uint8_t>(p2)}, kNominalShort,
                     "CREATOR Card in Control Setup ERROR: %s", ok);
}

cvnlib::Err CreatorReader::CardStopPositionSetup(char param, bool& ok) {
  return SetupResult(Bytes{'.', static_cast<uint8_t>(param)}, kNominalSetup,
                     "CREATOR COMMAND 2.2 ERROR: %s", ok);
}

// Returns the first three status bytes and copies them into the shared status record. A failed
// exchange is reported as success, so callers cannot tell an unreachable or unopened reader from
// an empty one by the return value.
cvnlib::Err CreatorReader::CardReaderStatusInformation(Bytes& status) {
  status.clear();
  Bytes part;
  if (cvnlib::Err e = SendCreatorCmd(B("10"), kNominalStatus, part)) {
    // A reader that does not answer reads as "no card".
    LOGDebug("%s", *e);
    // One byte only, where a real answer gives three, so callers may index no further than
    // status[0] without a size check. The shared record is not refreshed on this path.
    status = {'N'};
    return std::nullopt;
  }
  // Returned unrecorded; the methods that call this one record it themselves.
  if (part.size() < 3) return DeviceErr("Too Short Response");
  status.assign(part.begin(), part.begin() + 3);
  StatusArrayToGlobal(status);
  // The status report's texts of the card position and the front entry.
  const CardReaderStatus record = GlCardReaderStatus();
  LOGDebug("%s", record.DeviceStatus.Status0);
  LOGDebug("%s", record.DeviceStatus.Status1);
  return std::nullopt;
}

// Returns eight raw sensor characters. The first six are card sensors and the last two are the
// switches logged below; '1' is the active state in each.
cvnlib::Err CreatorReader::SensorStatusChecking(Bytes& sensors) {
  sensors.clear();
  const Bytes text = B("1.");
  Bytes part;
  if (cvnlib::Err e = SendCreatorCmd(text, kNominalSetup, part)) return Recorded(*e);
  if (part.size() < 8) return Recorded(ShortReply(text, part.size()));
  for (size_t i = 0; i < 6; ++i) {
    LOGDebug("sensor %d : %s", i + 1, part[i] == '1' ? "card" : "no card");
  }
  LOGDebug("CTSW : %s", part[6] == '1' ? "open" : "closed");
  LOGDebug("KSW : %s", part[7] == '1' ? "a card going through the shutter" : "no signal");
  sensors.assign(part.begin(), part.begin() + 8);
  return std::nullopt;
}

cvnlib::Err CreatorReader::TestICCardTypeAutomatically(Bytes& type) {
  type.clear();
  const Bytes text = B("11");
  Bytes part;
  if (cvnlib::Err e = SendCreatorCmd(text, kNominalTypeTest, part)) return Recorded(*e);
  if (part.size() < 2) return Recorded(ShortReply(text, part.size()));
  type.assign(part.begin(), part.begin() + 2);
  return std::nullopt;
}

// Hands back the reader's result letter without judging it. A card that did not move is still a
// success here, so the caller has to read result.
cvnlib::Err CreatorReader::CardMoveOperation(char param, uint8_t& result) {
  result = 0;
  const Bytes text{'2', static_cast<uint8_t>(param)};
  Bytes part;
  if (cvnlib::Err e = SendCreatorCmd(text, kNominalMove, part)) return Recorded(*e);
  if (part.empty()) return Recorded(ShortReply(text, 0));
  result = part[0];
  return std::nullopt;
}

cvnlib::Err CreatorReader::CPUCardColdReset(Bytes& part) {
  if (cvnlib::Err e = SendCreatorCmd(B("70"), kNominalMove, part)) return Recorded(*e);
  return std::nullopt;
}

// Polls the status until its first byte is 'J' or 'K'. The limit is checked only at the top of the
// loop, so the call can overrun it by one pause and one exchange. It blocks the calling thread and
// cannot be cancelled from here.
cvnlib::Err CreatorReader::SendCmdWaitUserActionDiff(Millis limit, Bytes& status) {
  status.clear();
  const auto start = platform::GetClock().SteadyNow();
  for (;;) {
    const auto elapsed = Since(start);
    if (elapsed > limit) return cvnlib::NewErrByCode("TIMEOUT", kWaitTimeoutText);
    LOGDebug("Timeout %v", Format("%dms", std::chrono::duration_cast<Millis>(elapsed).count()));
    platform::GetClock().SleepFor(timings.status_poll);
    // A reader that stops answering reads as 'N', so the loop keeps polling until the limit. Only
    // a status that is too short ends the wait early with an error.
    if (cvnlib::Err e = CardReaderStatusInformation(status)) return Recorded(*e);
    if (!status.empty() && (status[0] == 'J' || status[0] == 'K')) return std::nullopt;
  }
}

// --- card reader operations ---

cvnlib::Err CreatorReader::ConnectCardReader() {
  IsConnected = false;
  IsInserted = false;
  // A port given earlier wins over the configured one. Disconnect clears PortNum, so the next
  // connect reads the configuration again.
  if (PortNum.empty()) {
    data::WithConfigLocked(
        [&](const data::SysConfigData& c) { PortNum = c.AppSettings.ReaderPortNumber; });
  }
  if (PortNum.empty()) {
    LOGError("Creator Port Not configured");
    SetCardReaderStatusError("Need Initialize");
    return cvnlib::NewErrByCode("INIT", "Need Initialize");
  }
  const OpenResult opened = Line().Open(PortNum, LineSettings(9600));
  if (!opened.ok) {
    const std::string& why = opened.why;
    LOGError("Creator Error : %s PortNum %s", why, PortNum);
    SetCardReaderStatusError(why);
    return DeviceErr(Format("Creator Serial Port open error %s", why));
  }
  for (const std::string& note : opened.notes) LOGDebug("Serial port settings: %s", note);
  // A pseudo-terminal has no modem lines; the reader works without them.
  if (platform::PortError e = Port->SetDTR(true)) LOGDebug("Set DTR Error %s", e.text);
  if (platform::PortError e = Port->SetRTS(true)) LOGDebug("Set RTS Error %s", e.text);
  // Set only once the port is open; each earlier return leaves it false.
  IsConnected = true;
  return std::nullopt;
}

// Sends the setup command while the port is still open, then clears the state and closes the line
// whatever the outcome. The error is kept aside and returned last, so a silent reader cannot leave
// the port open.
cvnlib::Err CreatorReader::Disconnect() {
  bool ok = false;
  cvnlib::Err e = CardInControlSetup('1', '1', ok);
  IsConnected = false;
  PortNum.clear();
  IsInserted = false;
  Line().Close();
  if (e) return Recorded(*e);
  PrintSetupResult(ok);
  return std::nullopt;
}

// Asks for the status, sends the '0' move and restores the '1','1' card-in setting. A silent
// reader passes the first step, since its status reads as "no card", and is caught by the move.
cvnlib::Err CreatorReader::InitReaderDevice() {
  Bytes status;
  if (cvnlib::Err e = CardReaderStatusInformation(status)) return Recorded(*e);
  uint8_t moved = 0;
  if (cvnlib::Err e = CardMoveOperation('0', moved)) return Recorded(*e);
  LOGDebug("card move : %s", MoveText(moved));
  bool ok = false;
  if (cvnlib::Err e = CardInControlSetup('1', '1', ok)) return Recorded(*e);
  PrintSetupResult(ok);
  return std::nullopt;
}

// Fails only on a status that is too short. Other exchange failures arrive here as 'N'.
cvnlib::Err CreatorReader::GetStatus(Bytes& status) {
  LOGDebug("Start [GetStatus]");
  cvnlib::Err e = CardReaderStatusInformation(status);
  if (e) Recorded(*e);
  LOGDebug("End [GetStatus]");
  return e;
}

// Sets the stop position, then the card-in control, then polls for the card. Both setups must be
// answered, but an answer of 'N' is only logged and the wait still starts.
cvnlib::Err CreatorReader::WaitInsertCard(Millis limit, std::string& status) {
  status.clear();
  bool ok = false;
  if (cvnlib::Err e = CardStopPositionSetup('3', ok)) return Recorded(*e);
  LOGDebug("Card stop position : %t", ok);
  if (cvnlib::Err e = CardInControlSetup('3', '1', ok)) return Recorded(*e);
  LOGDebug("Card in control : %t", ok);
  PrintSetupResult(ok);
  Bytes st;
  if (cvnlib::Err e = SendCmdWaitUserActionDiff(limit, st)) {
    if (e->GetErrLvlString() != "1") SetCardReaderStatusError(e->Error());
    return e;
  }
  // Reached only after the poll saw 'J' or 'K'. Connecting and disconnecting clear the flag.
  IsInserted = true;
  status = "Card stops inside the card reader";
  return std::nullopt;
}

cvnlib::Err CreatorReader::ReadTrack1(Bytes& track) {
  track.clear();
  Bytes part;
  if (cvnlib::Err e = SendCreatorCmd(B("E001"), kNominalShort, part)) return Recorded(*e);
  // A reply without the track's segment leaves track empty and still succeeds.
  if (cvnlib::Err e = GetTrackData('1', part, track)) {
    LOGError("Track 1 Read error");
    return e;
  }
  return std::nullopt;
}

cvnlib::Err CreatorReader::ReadTrack2(Bytes& track) {
  track.clear();
  Bytes part;
  if (cvnlib::Err e = SendCreatorCmd(B("E002"), kNominalShort, part)) return Recorded(*e);
  if (cvnlib::Err e = GetTrackData('2', part, track)) {
    if (e->GetErrLvlString() == "1") SetCardReaderStatusError(e->Error());
    return e;
  }
  return std::nullopt;
}

// Tests the card type, requests contact, then cold-resets the chip and returns its answer to
// reset. The type itself is not used; only a failed test stops the sequence.
cvnlib::Err CreatorReader::IccActivate(Bytes& atr) {
  atr.clear();
  Bytes type;
  if (cvnlib::Err e = TestICCardTypeAutomatically(type)) {
    return DeviceErr(Format("Contact IC Card Power on Error: %s", *e));
  }
  Bytes part;
  const Bytes contact = B("30");
  if (cvnlib::Err e = SendCreatorCmd(contact, kNominalShort, part)) return Recorded(*e);
  if (part.empty()) return Recorded(ShortReply(contact, 0));
  // 'W' means the card is not where it can be operated, so it is moved before the reset. The
  // move's result letter is not examined: the 'Y' test on the cold reset decides whether
  // activation worked.
  if (part[0] == 'W') {
    Bytes moved;
    if (cvnlib::Err e = SendCreatorCmd(B("2/"), kNominalShort, moved)) return Recorded(*e);
  }
  if (cvnlib::Err e = CPUCardColdReset(part)) return e;
  if (part.empty() || part[0] != 'Y') {
    SetCardReaderStatusError("CPUCardColdReset Error");
    return DeviceErr("CPUCardColdReset Error ");
  }
  // The answer to reset starts behind 'Y' and two more bytes. Without this check the start would
  // lie past the end; exactly three bytes give an empty result.
  if (part.size() < 3) return Recorded(ShortReply(B("70"), part.size()));
  atr.assign(part.begin() + 3, part.end());
  return std::nullopt;
}

cvnlib::Err CreatorReader::IccDeActivate(Bytes& reply) {
  reply.clear();
  const Bytes contact = B("30");
  if (cvnlib::Err e = SendCreatorCmd(contact, kNominalShort, reply)) return Recorded(*e);
  if (!reply.empty()) LOGDebug("IC contact : %s", MoveText(reply[0]));
  return std::nullopt;
}

// Wraps the APDU as "71", a two-byte length with the high byte first, and the APDU itself. The
// response is cleared first, so after a failure it holds nothing from an earlier call.
cvnlib::Err CreatorReader::SendAPDU(const Bytes& header, const Bytes& data, uint8_t le,
                                    ApduResponse& response) {
  response = {};
  Bytes apdu;
  if (cvnlib::Err e = BuildCommandApdu(header, data, le, apdu)) return Recorded(*e);
  Bytes text = B("71");
  // One byte would not be enough: a 4-byte header with 255 data bytes and le makes 261, sent as 01
  // 05.
  text.push_back(static_cast<uint8_t>(apdu.size() >> 8));
  text.push_back(static_cast<uint8_t>(apdu.size()));
  text.insert(text.end(), apdu.begin(), apdu.end());
  Bytes part;
  if (cvnlib::Err e = SendCreatorCmd(text, kNominalStatus, part)) return Recorded(*e);
  if (cvnlib::Err e = SplitCreatorApduReply(part, response)) {
    // The command's data may be the card holder's: the header and the length only.
    LOGDebug("FAILED Command %X [%d bytes]", header, apdu.size());
    // Tells a command the reader did not answer with 'Y' from a reply that was too short. The
    // first puts a fixed text in the status, the second its own error text.
    if (e->Code == "APDU") {
      SetCardReaderStatusError("Creator ADPU Command failed");
      return e;
    }
    return Recorded(*e);
  }
  return std::nullopt;
}

// Success means the reader answered the move. The caller must read the letter in reply to learn
// whether the card came out.
cvnlib::Err CreatorReader::CardEject(Bytes& reply) {
  reply.clear();
  uint8_t result = 0;
  if (cvnlib::Err e = CardMoveOperation('0', result)) return Recorded(*e);
  reply = {result};
  return std::nullopt;
}

// More than a query: depending on the first status letter it sends setup or move commands, so
// calling it can move a card. inside becomes true only for 'J', after the move has been answered.
cvnlib::Err CreatorReader::CheckCard(bool& inside) {
  inside = false;
  Bytes part;
  if (cvnlib::Err e = SendCreatorCmd(B("10"), kNominalShort, part)) return Recorded(*e);
  if (part.size() < 3) {
    SetCardReaderStatusError("Send Creator Cmd Error");
    return DeviceErr("Send Creator Cmd Error");
  }
  Bytes moved;
  bool ok = false;
  // Other letters, 'K' among them, send nothing and leave inside false.
  switch (part[0]) {
    case 'H':
      if (cvnlib::Err e = CardStopPositionSetup('0', ok)) return Recorded(*e);
      if (cvnlib::Err e = SendCreatorCmd(B("2."), kNominalShort, moved)) return Recorded(*e);
      return std::nullopt;
    case 'J':
      // The same '2','0' command that CardEject sends. Its result letter is not examined.
      if (cvnlib::Err e = SendCreatorCmd(B("20"), kNominalShort, moved)) return Recorded(*e);
      inside = true;
      return std::nullopt;
    case 'N':
      if (cvnlib::Err e = SendCreatorCmd(B(".0"), kNominalShort, moved)) return Recorded(*e);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

cvnlib::Err CreatorReader::CardStatus(std::string& status) {
  status.clear();
  Bytes part;
  if (cvnlib::Err e = SendCreatorCmd(B("10"), kNominalShort, part)) {
    LOGError("Creator Error %s PortNum %s", *e, PortNum);
    return Recorded(*e);
  }
  if (part.size() <= 4) {
    BaseErrorType e = DeviceErr(Format("Creator Error PortNum %s Size 5", PortNum));
    LOGError("%s", e);
    return Recorded(e);
  }
  if (part.size() == 5) return Recorded(ShortReply(B("10"), part.size()));
  Bytes moved;
  if (part[5] == 'J') {
    cvnlib::Err e = SendCreatorCmd(B("20"), kNominalShort, moved);
    LOGDebug("card move : %s", e ? e->Error() : std::string(moved.begin(), moved.end()));
  }
  // From here on the outcome is only logged; a failed follow-up command does not fail the call.
  cvnlib::Err e = SendCreatorCmd(B(".00"), kNominalShort, moved);
  LOGDebug("stop position : %s", e ? e->Error() : std::string(moved.begin(), moved.end()));
  return std::nullopt;
}

std::unique_ptr<CardReaderBase> NewCreatorReader(std::string portNum) {
  return std::make_unique<CreatorReader>(std::move(portNum));
}

}  // namespace app::hw
