/*
 * Drives a SIM card dispenser over a serial line. SendCreatorDispenserCmd does each exchange: it
 * frames the command, waits for the answer byte, reads the reply, acknowledges it and strips it
 * down to the status bytes and data. The CardDispenser methods wrap one command each, and the
 * Dispenser methods chain them into tasks such as reading a SIM number or moving a card to the
 * bin. ConnectCardDispenser must have opened Port first. Failures are returned and also written as
 * text to the shared dispenser status.
 */
#include "app/hw/creator_dispenser.hpp"

#include <cstdio>
#include <iostream>

#include "app/data/config.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/devices/kiosk_tables.hpp"
#include "app/devices/status_records.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"

namespace app::hw {

namespace {

using cvnlib::Format;
using cvnlib::LOGDebug;
using cvnlib::LOGError;
using cvnlib::LOGInfo;

constexpr uint8_t kSTX = 0xF2;
constexpr uint8_t kAddress = 0x00;
constexpr uint8_t kCommandLetter = 'C';
constexpr uint8_t kNegative = 'N';
constexpr size_t kReadChunk = 300;
constexpr size_t kResultOffset = 7;  // st0 of a positive reply, the error code of a negative one
// Just enough to read byte 4, which tells a negative reply from the others.
constexpr size_t kMinReply = 5;
// Seven bytes before the result, at least one byte of result and the two bytes cut from the end.
constexpr size_t kMinPositive = 10;
// Seven bytes and the two characters of the error code.
constexpr size_t kMinNegative = 9;
// Counted in hex digits, not bytes: six digits are three bytes, and the four dropped at the back
// are two.
constexpr size_t kIccidDropFront = 6;  // the three status bytes
constexpr size_t kIccidDropBack = 4;   // the card's status word
// `first` takes digits 0 to 8 and the SIM number starts at digit 10, so digit 9 appears in the
// full number only.
constexpr size_t kIccidFirst = 9;
constexpr size_t kIccidSimFrom = 10;

const Bytes kSelectIccid = {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0xE2};
const Bytes kReadIccid = {0xA0, 0xB0, 0x00, 0x00, 0x0A};

cvnlib::BaseErrorType DeviceErr(const std::string& text) {
  return cvnlib::NewErrByCode("DEVICE", text);
}

// Records the failure's text in the dispenser status and passes the failure on.
cvnlib::BaseErrorType Failed(const cvnlib::BaseErrorType& e, std::string_view format) {
  // Callers up the chain do the same in turn, so the status ends with the outermost text while the
  // error returned stays the innermost one.
  SetCardDispenserStatusError(Format(format, e));
  return e;
}

// Takes a stripped reply, where st0 is byte 0. A byte that did not come leaves its field at the
// initial value of DispenserStatusBytes.
DispenserStatusBytes StatusOf(const Bytes& reply) {
  DispenserStatusBytes st;
  if (reply.size() > 0) st.st0 = reply[0];
  if (reply.size() > 1) st.st1 = reply[1];
  if (reply.size() > 2) st.st2 = reply[2];
  return st;
}

// The channel is empty, the stacker holds cards and the bin has room: bring the next card up.
bool CanBringNextCard(const DispenserStatusBytes& st) {
  // The values are ASCII digits, not numbers. Both '1' (few cards) and '2' (enough cards) in st1
  // allow the move.
  return st.st0 == '0' && st.st1 != '0' && st.st2 == '0';
}

std::string DataText(const Bytes& reply) {
  // Skips the three status bytes; a reply with nothing after them gives an empty text.
  return reply.size() > 3 ? std::string(reply.begin() + 3, reply.end()) : std::string();
}

// Expects the whole reply as it was read, not the stripped one, since it adds kResultOffset
// itself. Values not in the table are passed over without a line.
void LogStatusBytes(std::span<const uint8_t> reply) {
  struct Known {
    size_t index;
    uint8_t value;
    const char* line;
  };
  static const Known kKnown[] = {
      {0, '0', "st0 : No Card in CRT-571, 0x30"},
      {0, '1', "st0 : One Card in gate, 0x31"},
      {0, '2', "st0 : One Card on RF/IC Card Position, 0x32"},
      {1, '0', "st1 : No Card in stacker, 0x30"},
      {1, '1', "st1 : Few Card in stacker, 0x31"},
      {1, '2', "st1 : Enough Cards in card box, 0x32"},
      {2, '0', "st2 : Error card bin not full, 0x30"},
      {2, '1', "st2 : Error card bin full, 0x31"},
  };
  for (const Known& k : kKnown) {
    const size_t at = kResultOffset + k.index;
    if (at < reply.size() && reply[at] == k.value) LOGDebug(k.line);
  }
}

}  // namespace

Bytes BuildCreatorDispenserFrame(std::span<const uint8_t> text) {
  const uint8_t head[] = {kSTX, kAddress};
  return BuildXorFrame(head, text);
}

uint8_t CreatorDispenserGetBCC(std::span<const uint8_t> bytes) { return XorOf(bytes); }

// The order of the tests matters: the length must allow reading byte 4 before the kind is known,
// and the two kinds then have different minimum lengths. A short reply gives an "INIT" error, a
// negative one a "DEVICE" error, and both leave their text in the status.
cvnlib::Err CreatorDispenserIsNormalResponse(std::span<const uint8_t> reply) {
  auto tooShort = [&]() -> cvnlib::Err {
    LOGDebug("#####");
    LOGDebug("response len: %d", reply.size());
    SetCardDispenserStatusError("Too Short Response");
    return cvnlib::NewErrByCode("INIT", "Too Short Response");
  };
  if (reply.size() < kMinReply) return tooShort();
  if (reply[4] == kNegative) {
    if (reply.size() < kMinNegative) return tooShort();
    const std::string code(reply.begin() + kResultOffset, reply.begin() + kResultOffset + 2);
    std::optional<std::string_view> text = LookupText(glCreatorDispenserErrors, code);
    // An unknown code, or one with an empty text, is reported by the code alone.
    const std::string msg = text && !text->empty()
                                ? Format("Creator Dispenser Negative Response [%s] %s", code, *text)
                                : Format("Creator Dispenser Negative Response [%s]", code);
    SetCardDispenserStatusError(msg);
    return DeviceErr(msg);
  }
  if (reply.size() < kMinPositive) return tooShort();
  return std::nullopt;
}

cvnlib::Err ExtractICCID(std::string_view hex, std::string& first, std::string& simNo,
                         std::string& full) {
  // Cleared first, so a failure leaves all three empty.
  first.clear();
  simNo.clear();
  full.clear();
  std::string_view num;
  // Guards the unsigned subtraction, which would wrap round on a shorter text. Thirty digits leave
  // 30 - 6 - 4 = 20; ten or fewer leave `num` empty, and the length test below refuses it.
  if (hex.size() > kIccidDropFront + kIccidDropBack) {
    num = hex.substr(kIccidDropFront, hex.size() - kIccidDropFront - kIccidDropBack);
  }
  LOGDebug("SIM NUM : %s", num);
  if (num.size() < kIccidSimFrom)
    return cvnlib::NewErrByCode("SIM CARD", "Data wrong ICC number short");
  // The digits of each byte come in reverse order, so the pairs are swapped: "98103254" becomes
  // "89012345". With an odd count the last digit stays where it is.
  std::string swapped(num);
  for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  LOGDebug("string(runes) : %s", swapped);
  first = swapped.substr(0, kIccidFirst);
  // The length test above ensures that this start is not past the end. With exactly ten digits the
  // SIM number is empty; with twenty it has ten.
  simNo = swapped.substr(kIccidSimFrom);
  full = swapped;
  return std::nullopt;
}

CreatorDispenser::CreatorDispenser(std::string portNum, CreatorDispenserTimings t)
    : SerialDevice(std::move(portNum), t) {}

DeviceLine CreatorDispenser::Line() {
  // Built anew for each use, so a change to timings.read_timeout applies from the next call.
  return DeviceLine(Port,
                    ReadRule{timings.read_timeout, kReadChunk, kCreatorDispenserMaxReply, {}, {}});
}

cvnlib::Err CreatorDispenser::ReadToEOL(Bytes& buffer, Millis limit) {
  // One quiet read after data ends the reply, even past a limit shorter than the read wait.
  const ReadResult r = Line().Read(buffer, limit);
  std::string text;
  switch (r.end) {
    case ReadEnd::Failed:
      text = Format("Creator Dispenser Port Read Error %s", r.err.text);
      break;
    case ReadEnd::TooLong:
      text = "Creator Dispenser Response Too Long";
      break;
    case ReadEnd::Timeout:
      LOGDebug("rdBuffer : %X", buffer);
      text = "Creator Dispenser Command Timeout";
      break;
    // Any other end counts as success, even with nothing in the buffer; the caller tests for that.
    default:
      return std::nullopt;
  }
  SetCardDispenserStatusError(text);
  return DeviceErr(text);
}

// `cmd` holds the command characters and `data` what follows them; `limit` bounds the wait for the
// reply, not for the answer byte. On success `reply` starts at st0, and on failure it is empty.
cvnlib::Err CreatorDispenser::SendCreatorDispenserCmd(const Bytes& cmd, const Bytes& data,
                                                      Millis limit, Bytes& reply) {
  reply.clear();
  LOGDebug("*********** START ***********");
  if (!Port) {
    // Not connected (or its connect failed): nothing goes out.
    SetCardDispenserStatusError("Creator dispenser Port Not Open");
    return cvnlib::NewErrByCode("INIT", "Need Initialize");
  }
  // The framed text is the letter 'C', the command and its data: a status request with '1' sends
  // "C11" inside the frame.
  Bytes text{kCommandLetter};
  text.insert(text.end(), cmd.begin(), cmd.end());
  text.insert(text.end(), data.begin(), data.end());
  const Bytes frame = BuildCreatorDispenserFrame(text);

  // Shared by the command, its resend and the acknowledgement. A failed write sets the status text
  // and returns a "DEVICE" error with the same message.
  auto write = [&](const Bytes& bytes, const char* debugFormat, const char* statusFormat,
                   size_t& written) -> cvnlib::Err {
    const WriteResult w = Line().Write(bytes);
    written = w.written;
    if (!w.failed()) return std::nullopt;
    const std::string why = w.Why();
    LOGDebug(debugFormat, why);
    const std::string msg = Format(statusFormat, why);
    SetCardDispenserStatusError(msg);
    return DeviceErr(msg);
  };

  size_t written = 0;
  if (cvnlib::Err e =
          write(frame, "Port Write: %s", "Creator WriteTimeout Port Write %s", written)) {
    return e;
  }
  LOGDebug("Dispenser >>> [%02d]: %X", written, frame);
  LOGDebug("Dispenser Send FullCommand >>> %X", frame);

  // The answer byte: the first byte that comes, or none within the wait.
  uint8_t answer = 0;
  const ReadResult ack = Line().ReadByte(answer, timings.answer_wait);
  // A port failure and a silent device are kept apart: the first carries the port's own error
  // text, the second a fixed message.
  if (ack.end == ReadEnd::Failed) {
    LOGError("Creator dispenser Port Read %s", ack.err.text);
    SetCardDispenserStatusError(Format("Creator dispenser Port Read %s", ack.err.text));
    return DeviceErr(Format("Creator dispenser Read Timeout %s", ack.err.text));
  }
  if (ack.end != ReadEnd::Complete) {
    LOGError("ACK Timeout Reached");
    LOGError("Creator dispenser No Acknowledge");
    SetCardDispenserStatusError("Creator dispenser No Acknowledge");
    return DeviceErr("Creator dispenser Not Answer");
  }
  if (answer == ctl::NAK) {
    LOGError("*** Retry COMMAND");
    // The device refused the frame, so the same bytes go out once more after a pause. There is no
    // further resend.
    platform::GetClock().SleepFor(timings.nak_resend);
    if (cvnlib::Err e =
            write(frame, "Port Write: %s", "Creator WriteTimeout Port Write %s", written)) {
      return e;
    }
    LOGDebug("Port Write n : %d", written);
  }

  LOGDebug("timeout : %d", limit.count());
  Bytes buffer;
  if (cvnlib::Err e = ReadToEOL(buffer, limit)) {
    LOGDebug("Port Read %s", *e);
    // Replaces the text that ReadToEOL has just set with one that wraps the same error.
    SetCardDispenserStatusError(Format("Creator Port read %s", *e));
    return e;
  }
  LOGDebug("******** rdBuffer : %d", buffer.size());
  if (buffer.empty()) {
    LOGDebug("No Result");
    SetCardDispenserStatusError("Creator Dispenser No Result");
    return DeviceErr("Creator Dispenser No Result");
  }
  LOGDebug("CREATOR [%02d] <<< %X", buffer.size(), buffer);
  // Sent before the contents are examined, so a negative reply is acknowledged as well.
  if (cvnlib::Err e = write(Bytes{ctl::ACK}, "Port Write %s",
                            "Creator Dispenser WriteTimeout Port Write %s", written)) {
    return e;
  }
  if (cvnlib::Err e = CreatorDispenserIsNormalResponse(buffer)) {
    return Failed(*e, "CreatorIsNormalResponse ERROR: %s");
  }
  LogStatusBytes(buffer);
  // Must follow the length check, which ensures at least ten bytes and so at least one byte of
  // result. A twelve-byte reply leaves exactly the three status bytes. The other methods count
  // their indexes from this stripped form.
  reply.assign(buffer.begin() + kResultOffset, buffer.end() - 2);
  LOGDebug("CREATOR Cleaned [%02d] <<< %X", reply.size(), reply);
  LOGDebug("********* END ***********");
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::CardDispenserReset(char pm, Bytes& reply) {
  LOGDebug("*** COMMAND 9.1 Reset (Initialization)");
  // `pm` is sent as the character itself, so callers pass '3' and not 3.
  const Bytes cmd{'0', static_cast<uint8_t>(pm)};
  if (cvnlib::Err e = SendCreatorDispenserCmd(cmd, {}, timings.reset, reply)) {
    return Failed(*e, "Reset ERROR: %s");
  }
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::CardDispenserStatusRequest(char pm, Bytes& reply) {
  LOGDebug("*** COMMAND 9.2 Status Request Command");
  const Bytes cmd{'1', static_cast<uint8_t>(pm)};
  if (cvnlib::Err e = SendCreatorDispenserCmd(cmd, {}, timings.status, reply)) {
    return Failed(*e, "Status Request Command ERROR: %s");
  }
  // Done for status requests only; the replies to resets and carries are not passed on this way.
  DispenserStatusArrayToGlobal(reply);
  if (pm == '1') LOGDebug("sensor STATUS : %s", DataText(reply));
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::CardDispenserCarryCard(char pm, Bytes& reply) {
  LOGDebug("*** COMMAND 9.3 Carry Card Command:");
  // The positions differ in how long the movement may take. '1' has no case of its own and keeps
  // this limit, as does any value not listed.
  Millis limit = timings.carry_ic;
  switch (pm) {
    case '0':
      limit = timings.carry_hold;
      break;
    case '3':
      limit = timings.carry_bin;
      break;
    case '9':
      limit = timings.carry_gate;
      break;
    default:
      break;
  }
  const Bytes cmd{'2', static_cast<uint8_t>(pm)};
  if (cvnlib::Err e = SendCreatorDispenserCmd(cmd, {}, limit, reply)) {
    return Failed(*e, "Carry Card Command ERROR: %s");
  }
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::CardDispenserEntry(char pm, Bytes& reply) {
  LOGDebug("*** COMMAND 9.4 Entry Command");
  const Bytes cmd{'3', static_cast<uint8_t>(pm)};
  if (cvnlib::Err e = SendCreatorDispenserCmd(cmd, {}, timings.entry, reply)) {
    return Failed(*e, "Entry Command ERROR: %s");
  }
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::CardDispenserCheckICCardType(Bytes& reply) {
  LOGDebug("*** COMMAND 9.5.1 Auto-Check ICCard Type:");
  if (cvnlib::Err e = SendCreatorDispenserCmd({'P', '0'}, {}, timings.check_type, reply)) {
    return Failed(*e, "Check IC Card Type Command ERROR: %s");
  }
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::CardDispenserCPUCardReset(uint8_t param, Bytes& reply) {
  LOGInfo("*** COMMAND 9.6.1 CPUCard Reset %X", param);
  Bytes answer;
  if (cvnlib::Err e = SendCreatorDispenserCmd({'Q', '0', param}, {}, timings.cpu_reset, answer)) {
    reply.clear();
    return Failed(*e, "CPUCard Reset Command ERROR: %s");
  }
  reply.clear();
  // A shorter answer still counts as success but leaves `reply` empty, so an empty result does not
  // mean that the command failed. Twelve bytes also cover index 10, read for the protocol type.
  if (answer.size() >= 12) {
    if (answer[10] == '0') LOGDebug("Type : T=0 protocol CPUCard");
    if (answer[10] == '1') LOGDebug("Type : T=1 protocol CPUCard");
    reply = std::move(answer);
  }
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::DispenserGetSIMICC(std::string& hex) {
  hex.clear();
  Bytes selected;
  // Two exchanges in a fixed order: the first selects the file on the card, the second reads from
  // it. The reply to the selection is logged and otherwise unused.
  if (cvnlib::Err e = SendCreatorDispenserCmd({'Q', '3'}, kSelectIccid, timings.icc, selected)) {
    return Failed(*e, "SendCreatorDispenserCmd error %s");
  }
  LOGDebug("SendCreatorDispenserCmd >>> %X", selected);
  Bytes answer;
  if (cvnlib::Err e = SendCreatorDispenserCmd({'Q', '3'}, kReadIccid, timings.icc, answer)) {
    return Failed(*e, "SendCreatorDispenserCmd error %s");
  }
  // Two hex digits per byte of the whole stripped answer, with the status bytes in front and the
  // card's status word behind. ExtractICCID relies on both being there to cut off.
  hex = Format("%x", answer);
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::Carry(char pm, std::string_view failText, Bytes& reply) {
  if (cvnlib::Err e = CardDispenserCarryCard(pm, reply)) return Failed(*e, failText);
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::DispenserGetSimNo(DispenserStatusBytes& st, std::string& simNo,
                                                std::string& fullSimNo) {
  // Cleared first, so values from an earlier card can't be taken for this one's.
  st = {};
  simNo.clear();
  fullSimNo.clear();
  Bytes status;
  if (cvnlib::Err e = CardDispenserStatusRequest('1', status)) {
    return Failed(*e, "CardDispenserStatusRequest error %s");
  }
  st = StatusOf(status);
  LOGInfo("Card Dispenser STATUS REQUEST : [0: %X], [1: %X], [2: %X]", st.st0, st.st1, st.st2);

  std::string type;
  // The type is copied out so that the configuration lock is not held during the slow serial
  // exchanges.
  data::WithConfigLocked([&](const data::SysConfigData& c) { type = c.AppSettings.DispenserType; });
  if ((type == "Creator 591" || type == "Creator 571") && CanBringNextCard(st)) {
    std::cout << (type == "Creator 591" ? "***** Dispneser 591 only ******"
                                        : "***** Dispneser 571 only ******")
              << std::endl;
    Bytes carried;
    // A card that could not be brought up is sent to the bin with '3' to clear the channel. The
    // call fails even when that works: it reports the capture's error if there is one, otherwise
    // the first.
    if (cvnlib::Err first = CardDispenserCarryCard('1', carried)) {
      Bytes captured;
      cvnlib::Err capture = CardDispenserCarryCard('3', captured);
      if (!capture) LOGDebug("Card Dispenser CARRY CARD : %s", DataText(captured));
      const cvnlib::BaseErrorType& shown = capture ? *capture : *first;
      return Failed(shown, "CardDispenserCarryCard error %s");
    }
    // The card has moved, so the decision below must use the status from the carry and not the one
    // requested earlier.
    st = StatusOf(carried);
  }
  // With no card in the reading position the call succeeds with both numbers empty; the caller
  // learns why from `st`.
  if (st.st0 != '2') return std::nullopt;

  Bytes reset;
  // The card is reset before its number is read, and a failed reset ends the attempt. The answer
  // is only logged.
  if (cvnlib::Err e = CardDispenserCPUCardReset('5', reset)) {
    return Failed(*e, "CardDispenserCPUCardReset error %s");
  }
  LOGInfo("CardDispenserCPUCardReset gitsimno >>> %X", reset);
  std::string hex;
  if (cvnlib::Err e = DispenserGetSIMICC(hex)) return Failed(*e, "DispenserGetSIMICC error %s");
  LOGDebug("DispenserGetSIMICC gitsimno %s", hex);
  std::string first, number, full;
  if (cvnlib::Err e = ExtractICCID(hex, first, number, full)) {
    return Failed(*e, "Extract ICCID error %s");
  }
  LOGDebug("ExtractICCID gitsimno %s", full);
  LOGDebug("cr fullsimno : %s", full);
  LOGDebug("cr info : %s", first);
  LOGDebug("cr simNo : %s", number);
  // Assigned after all steps have succeeded, so a failure leaves the outputs empty.
  simNo = number;
  fullSimNo = full;
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::DispenserGetSimCard(DispenserStatusBytes& st) {
  st = {};
  Bytes status;
  if (cvnlib::Err e = CardDispenserStatusRequest('1', status)) {
    return Failed(*e, "CardDispenserStatusRequest error %s");
  }
  LOGDebug("Card Dispenser STATUS REQUEST : %s", DataText(status));
  st = StatusOf(status);
  // Only a card already in the reading position can be handed out; this method does not fetch one
  // first.
  if (st.st0 != '2') {
    LOGDebug("Card Dispenser CARRY CARD : %s", DataText(status));
    SetCardDispenserStatusError("*** Карт гаргах боломжгүй байна");
    return DeviceErr("Карт гаргах боломжгүй байна");
  }
  Bytes carried;
  if (cvnlib::Err e = Carry('0', "CardDispenserCarryCard error %s", carried)) return e;
  LOGDebug("Card Dispenser CARRY CARD : %s", DataText(carried));
  // Kept apart from `st`, which goes back to the caller with the status from before the card was
  // handed out.
  const DispenserStatusBytes after = StatusOf(carried);
  // If the carry left the channel empty, the next card is brought up for the following customer. A
  // failure there fails the whole call, although the requested card has already been moved.
  if (CanBringNextCard(after)) {
    Bytes next;
    if (cvnlib::Err e = Carry('1', "CardDispenserCarryCard error %s", next)) return e;
    LOGDebug("Card Dispenser CARRY CARD : %s", DataText(next));
  }
  LOGDebug("*** st0 : %X", st.st0);
  LOGDebug("*** st1 : %X", st.st1);
  LOGDebug("*** st2 : %X", st.st2);
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::DispenserCardToBin(DispenserStatusBytes& st) {
  st = {};
  Bytes last;
  if (cvnlib::Err e = CardDispenserStatusRequest('1', last)) {
    return Failed(*e, "CardDispenserStatusRequest error %s");
  }
  LOGDebug("Card Dispenser STATUS REQUEST : %X", last);
  // With no card in the reading position nothing moves and the call succeeds with the present
  // status.
  if (StatusOf(last).st0 == '2') {
    Bytes captured;
    if (cvnlib::Err e = Carry('3', "CardDispenserCarryCard error %s", captured)) return e;
    last = captured;
    // Decided from the capture's own reply, so a bin that this card has just filled stops the next
    // one from being brought up.
    if (CanBringNextCard(StatusOf(captured))) {
      Bytes next;
      if (cvnlib::Err e = Carry('1', "CardDispenserCarryCard error %s", next)) return e;
      std::cout << Format("DispenserCarryCard respBuff :%X, len :%d\n", next, next.size());
      std::cout.flush();
      last = next;
    }
  }
  // `last` is the reply to the latest command sent. One with fewer than three bytes leaves `st`
  // cleared instead of partly filled.
  if (last.size() >= 3) st = StatusOf(last);
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::DispenserInit(std::string& status) {
  status.clear();
  Bytes reset;
  if (cvnlib::Err e = CardDispenserReset('3', reset)) {
    return Failed(*e, "CardDispenserReset error %s");
  }
  Bytes st;
  // The reply is not used below, but the request must succeed for the start to go on, and it
  // passes the status on through DispenserStatusArrayToGlobal.
  if (cvnlib::Err e = CardDispenserStatusRequest('1', st)) {
    return Failed(*e, "CardDispenserStatusRequest error %s");
  }
  // Taken from the reply to the reset; 0 stands for an empty one and matches none of the digits.
  const uint8_t st0 = reset.empty() ? 0 : reset[0];
  LOGDebug("********* respBuff[0] %x", st0);
  Bytes last = reset;
  if (st0 == '2') {
    Bytes carried;
    // As in DispenserGetSimNo, a card that fails to move is sent to the bin, and the call fails
    // whether or not that succeeds.
    if (cvnlib::Err first = CardDispenserCarryCard('1', carried)) {
      Bytes captured;
      cvnlib::Err capture = CardDispenserCarryCard('3', captured);
      if (!capture) LOGDebug("Card Dispenser CARRY CARD : %s", DataText(captured));
      return Failed(capture ? *capture : *first, "CardDispenserCarryCard error %s");
    }
    last = carried;
  }
  // The status bytes of the last movement, from the carry if there was one and otherwise from the
  // reset. The minimum keeps a short reply from being read past its end.
  status.assign(last.begin(), last.begin() + std::min<size_t>(3, last.size()));
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::GetStatus(Bytes& status) {
  status.clear();
  LOGDebug("Start [GetStatus]");
  Bytes reply;
  if (cvnlib::Err e = CardDispenserStatusRequest('1', reply)) {
    return Failed(*e, "Status Information error %s");
  }
  LOGDebug("End [GetStatus]");
  // Handed over on success only, so after an error the caller has an empty status.
  status = std::move(reply);
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::ConnectCardDispenser() {
  LOGDebug("cr.IsConnected : %t", IsConnected);
  LOGDebug("cr.IsInserted : %t", IsInserted);
  // A device that is already connected keeps its port; the modem lines are set again in either
  // case.
  if (!IsConnected || !Port) {
    if (PortNum.empty()) {
      // The configuration is asked only when no port name is held, so a name given to the
      // constructor has priority.
      data::WithConfigLocked(
          [&](const data::SysConfigData& c) { PortNum = c.AppSettings.DispenserPortNumber; });
      LOGDebug("*** cr.PortNum : %s", PortNum);
      LOGDebug("*** data.GlConfig.AppSettings.DispenserPortNumber : %s", PortNum);
    }
    // Neither source gave a name. Nothing is opened and the error has the code "INIT", unlike a
    // failed open, which gives "DEVICE".
    if (PortNum.empty()) {
      SetCardDispenserStatusError("Creator dispenser Port Not configured");
      return cvnlib::NewErrByCode("INIT", "Need Initialize");
    }
    const OpenResult opened = Line().Open(PortNum, LineSettings(9600));
    if (!opened.ok) {
      const std::string& why = opened.why;
      LOGError("Creator Dispenser Error %s PortNum %s", why, PortNum);
      SetCardDispenserStatusError(Format("Creator Dispenser Error %s PortNum %s", why, PortNum));
      return DeviceErr(Format("Creator Dispenser Serial Port open error %s", why));
    }
    // Remarks from a successful open are logged and do not stop the connection.
    for (const std::string& note : opened.notes) LOGDebug("Serial port settings: %s", note);
    LOGDebug("Creator Dispenser connect success PortNum %s", PortNum);
  }
  // A pseudo-terminal has no modem lines; the device works without them.
  if (platform::PortError e = Port->SetDTR(true)) LOGDebug("Set DTR Error %s", e.text);
  if (platform::PortError e = Port->SetRTS(true)) LOGDebug("Set RTS Error %s", e.text);
  LOGDebug("Creator connect success PortNum %s", PortNum);
  LOGDebug("Creator connect success Port %+v", Port->Name());
  IsConnected = true;
  return std::nullopt;
}

cvnlib::Err CreatorDispenser::Disconnect() {
  IsConnected = false;
  // Forgetting the name makes the next connect read it from the configuration, so a changed
  // setting takes effect. A name given to the constructor is lost as well.
  PortNum.clear();
  IsInserted = false;
  Line().Close();
  return std::nullopt;
}

std::unique_ptr<CardDispenserBase> NewCreatorDispenser(std::string portNum) {
  return std::make_unique<CreatorDispenser>(std::move(portNum));
}

}  // namespace app::hw
