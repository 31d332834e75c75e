/*
 * Drives a PIN pad behind the PedDeviceBase interface in two ways: over a serial line and in
 * software. EppPED turns each operation into one or more framed commands and passes them through
 * WriteCommandSingleResp, which writes a frame, reads the reply and splits success from error.
 * Operations hold op_mu_ across their whole sequence while the nested exchange locks it again, so
 * that mutex has to be recursive. ConnectPedDevice must succeed before an exchange, and keys must
 * be loaded before PIN blocks or encryption. DummyPED keeps its keys as hex text in the settings
 * maps and computes the same kinds of result itself.
 */
#include "app/hw/epp_ped.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/data/config.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/devices/kiosk_tables.hpp"
#include "app/hw/zt598_link.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"

namespace app::hw {

using namespace epp;

namespace {

constexpr const char* kDevice = "DEVICE";

Err Device(std::string_view text) { return cvnlib::NewErrByCode(kDevice, text); }

// High byte first, as the pad's length and slot fields need: slot 17 becomes 00 11.
void PutBE16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v & 0xFF));
}

using zt598::DoubleLengthForm;
using zt598::Wipe;
using zt598::WipeOnExit;

bool PedDebug() { return zt598::PedDebug(); }

// "[27 71 75 0 1]": the first five bytes of a frame as the error text lists them.
std::string FirstFive(const Bytes& frame) {
  std::string out = "[";
  for (size_t i = 0; i < std::min<size_t>(5, frame.size()); ++i) {
    if (i) out += ' ';
    out += std::to_string(frame[i]);
  }
  return out + "]";
}

void WarnOfTestKey() {
  // The flag is shared by the whole process, so repeated mutual checks still log the warning once.
  static std::once_flag once;
  std::call_once(once, [] {
    cvnlib::LOGWarn(
        "EPP PIN pad: the TEST mutual-check key is in use; give this build's key-material file "
        "its own (%s)",
        app::crypto::kKeyMaterialEnv);
  });
}

// The published test PIN makes every PIN block of the software pad guessable: say so once.
void WarnOfTestPin() {
  static std::once_flag once;
  std::call_once(once, [] {
    cvnlib::LOGWarn(
        "Software PIN pad: the TEST PIN is in use; give this build's key-material file its own "
        "%s (%s)",
        app::crypto::kSecretDummyPedTestPin, app::crypto::kKeyMaterialEnv);
  });
}

// Holds for '0' to '9' only; callers run AllDigits over the text first.
uint8_t Digit(char c) { return static_cast<uint8_t>(c - '0'); }

// An empty text passes, so callers check the length as well.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Bytes epp::BuildCommandData(std::string_view cmd, std::span<const uint8_t> data) {
  Bytes f;
  // The sum is the exact frame size: ESC, command, two length bytes, data, then XOR, CR and LF.
  // With no reallocation on the way, wiping the returned frame reaches the single copy made here.
  f.reserve(1 + cmd.size() + 2 + data.size() + 3);  // key data never in an outgrown buffer
  f.push_back(kEsc);
  f.insert(f.end(), cmd.begin(), cmd.end());
  // LEN counts one byte more than the data and is capped at 0xFFFF, so it is exact for data of up
  // to 65534 bytes.
  PutBE16(f, static_cast<uint16_t>(std::min<size_t>(data.size() + 1, 0xFFFF)));
  f.insert(f.end(), data.begin(), data.end());
  // The XOR runs over ESC, the letters, LEN and the data, so it has to be taken before the trailer
  // is added. For GK without data the bytes 1B 47 4B 00 01 give 16, and the frame is 1B 47 4B 00
  // 01 16 0D 0A.
  uint8_t x = 0;
  for (uint8_t b : f) x ^= b;
  f.push_back(x);
  f.push_back(0x0D);
  f.push_back(0x0A);
  return f;
}

bool epp::IsMaskedCommand(std::string_view cmd, bool reply) {
  // PB and DO carry sensitive bytes in both directions. Of the rest, LK and BC carry them in the
  // request, GK and RA in the reply. A new command with key, PIN or card data has to be added
  // here, or debug tracing prints it in full.
  if (cmd == "PB" || cmd == "DO") return true;
  if (reply) return cmd == "GK" || cmd == "RA";
  return cmd == "LK" || cmd == "BC";
}

EppPED::EppPED(std::string portNum) : SerialPinPad(std::move(portNum), kReadTimeout) {}

std::unique_ptr<PedDeviceBase> NewEppPED(std::string portNum) {
  return std::make_unique<EppPED>(std::move(portNum));
}

Err EppPED::ConnectPedDevice() {
  std::lock_guard lk(op_mu_);
  // Cleared before the old line is closed, so a failed reopening leaves the pad marked as not
  // connected.
  connected_ = false;
  // A second opening of the same port would be refused (the port is locked while held).
  Line().Close();
  // The configured port is read only when no port is held; a port given to the constructor wins.
  if (portNum_.empty()) portNum_ = app::data::ReadConfig().AppSettings.PEDPortNumber;
  if (portNum_.empty()) return cvnlib::NewErrByCode("INIT", "Need Initialize");
  const OpenResult opened = Line().Open(portNum_, kLine);
  if (!opened.ok) {
    cvnlib::LOGError("PED Error %s PortNum %s", opened.why, portNum_);
    return Device(cvnlib::Format("PED Serial port Open Error: %s", opened.why));
  }
  cvnlib::LOGDebug("PED connect success PortNum %s", portNum_);
  connected_ = true;
  return std::nullopt;
}

Err EppPED::Disconnect() {
  std::lock_guard lk(op_mu_);
  cvnlib::LOGDebug("PED Disconnect");
  connected_ = false;
  // Forgetting the port makes the next ConnectPedDevice take it from the configuration again, so a
  // changed setting is picked up.
  portNum_.clear();
  Line().Close();
  return std::nullopt;
}

// The reply limit 0x10004 is just above the longest well-formed reply: four header bytes plus a
// LEN of at most 0xFFFF make 0x10003. Both callbacks stay empty, so no rule of this pad's own
// decides the end of a reply; ReadToEndChar replaces them for PIN entry.
DeviceLine EppPED::Line() {
  // Beyond what a reply can say it holds, a reply ends as it stands.
  return DeviceLine(port_, ReadRule{readTimeout_, kReadChunk, 0x10004, {}, {}});
}

// Only a failed read and a time-out become errors. Other endings count as a received reply, and
// the caller has to check its structure.
Err EppPED::ReadToEOL(Bytes& buf, std::chrono::milliseconds limit) {
  // Room for every usual reply: one that arrives in pieces leaves no outgrown copies.
  buf.reserve(512);
  const ReadResult r = Line().Read(buf, limit);
  if (r.end == ReadEnd::Failed) return Device(cvnlib::Format("PED Read Error %s", r.err.text));
  if (r.end == ReadEnd::Timeout) {
    cvnlib::LOGError("PED Timeout Reached");
    return Device("TIMEOUT PED command Timeout");
  }
  return std::nullopt;
}

Err EppPED::WriteCommandSingleResp(std::string_view cmd, std::span<const uint8_t> data,
                                   std::chrono::milliseconds limit, Bytes& reply) {
  // Held from the write to the end of the reply, so two commands cannot mix their bytes on the
  // line. Callers that already hold the mutex enter it a second time here.
  std::lock_guard lk(op_mu_);
  // Emptied first, so after an error the caller finds no data from an earlier exchange.
  reply.clear();
  if (!connected_ || !port_) return Device("PED Not Connected");
  Bytes frame = BuildCommandData(cmd, data);
  const WriteResult w = Line().Write(frame);
  const platform::PortError& werr = w.err;
  const size_t written = w.written;
  // Request and reply are masked separately: the GK request is traced in full, its reply by length
  // only.
  const bool masked = IsMaskedCommand(cmd, false);
  if (werr) {
    cvnlib::LOGError("Port Write %s", werr.text);
    Wipe(frame);
    return Device(cvnlib::Format("PED Port Write failed %s", werr.text));
  }
  if (PedDebug()) {
    if (masked)
      cvnlib::LOGDebug("PED >>> [%03d]: %s (%d bytes)", written, cmd, frame.size());
    else
      cvnlib::LOGDebug("PED >>> [%03d]: %X", written, frame);
  }
  // A short write is only logged; the exchange still goes on to read a reply.
  if (written != frame.size())
    cvnlib::LOGDebug("Write CMD Fail >>> [%03d]: %X ...WT size %d", frame.size(),
                     Bytes(frame.begin(), frame.begin() + 5), written);
  // The error text needs the head and the length after the frame is wiped. Five bytes are ESC, the
  // two letters and LEN, so no command data is kept. They exist for each two-letter command, whose
  // shortest frame is 8 bytes.
  const Bytes head(frame.begin(), frame.begin() + 5);
  const size_t frameLen = frame.size();
  Wipe(frame);

  Bytes buf;
  WipeOnExit wipeBuf(buf);
  if (auto e = ReadToEOL(buf, limit)) return e;
  const bool maskedReply = IsMaskedCommand(cmd, true);
  if (PedDebug()) {
    if (maskedReply)
      cvnlib::LOGDebug("PED <<< [%03d]: %s reply %c", buf.size(), cmd,
                       buf.size() > 1 ? static_cast<char>(buf[1]) : '?');
    else
      cvnlib::LOGDebug("PED <<< [%03d]: %X", buf.size(), buf);
  }
  // 02, 'S' or 'E', LEN (big-endian), LEN bytes of data (fewer when the reply ends sooner).
  if (buf.size() < 4 || buf[0] != kReplyStart || (buf[1] != kReplyOk && buf[1] != kReplyError)) {
    Wipe(buf);
    return Device("PED Protocol Problem");
  }
  // Unlike LEN in a command, this one counts the data alone. For 02 53 00 02 6F 6B it is 2 and the
  // result is "ok". Taking the smaller of LEN and the bytes present keeps the copy inside the
  // buffer when the reply was cut short.
  const size_t len = (static_cast<size_t>(buf[2]) << 8) | buf[3];
  const size_t have = std::min(len, buf.size() - 4);
  Bytes result(buf.begin() + 4, buf.begin() + 4 + static_cast<ptrdiff_t>(have));
  WipeOnExit wipeResult(result);
  const uint8_t status = buf[1];
  Wipe(buf);
  if (status == kReplyOk) {
    if (PedDebug()) {
      if (maskedReply)
        cvnlib::LOGDebug("PED Command Success Data [%d]", len);
      else
        cvnlib::LOGDebug("PED Command Success Data [%d]:[%X]", len, result);
    }
    // The data passes to the caller, who has to wipe it when it is secret; MutualCheck does so for
    // its challenge and random value.
    reply = std::move(result);
    return std::nullopt;
  }
  if (result.empty()) return Device("PED Protocol Problem");  // an 'E' without its code
  const uint8_t code = result[0];
  cvnlib::LOGDebug("****cmdRes [%X]", Bytes{kReplyError});
  cvnlib::LOGDebug("***PED Command [%03d] %X .. Error", frameLen, head);
  // Two upper-case hex digits are the key form used to look up glEppErrors. The text found goes to
  // the log only; the returned error carries the raw code.
  const std::string hex = cvnlib::Format("%02X", code);
  if (auto text = LookupText(glEppErrors, hex))
    cvnlib::LOGDebug("PED Fail Result [%s] : %s", hex, *text);
  else
    cvnlib::LOGDebug("PED Fail Result Not registered [%s]", hex);
  return Device(cvnlib::Format("PED PB Command Error  \n\tCMD: %s\n\tCMDLen: %d\n\tError Resp %02X",
                               FirstFive(head), frameLen, code));
}

// Three exchanges, each fed by the one before. GK returns a challenge, which is deciphered with
// the configured key, and every second byte of the result forms a derived key. RA returns a random
// value, which is enciphered under that derived key and sent back with BC. The pad has to answer
// "ok".
Err EppPED::MutualCheck() {
  std::lock_guard lk(op_mu_);
  const auto keys = app::crypto::GlKeys();
  auto secret = keys->SecretOf(app::crypto::kSecretEppMutualCheckKey);
  Bytes key, challenge, clear, derived, random, answer;
  // Covers the early returns. The explicit Wipe calls further down only shorten the time each
  // secret stays in memory.
  WipeOnExit wipe(secret.value, key, challenge, clear, derived, random, answer);
  if (secret.is_test) WarnOfTestKey();
  // 16 bytes means exactly 32 hex digits in the setting; otherwise the check ends before the pad
  // is contacted.
  if (!app::crypto::HexDecode(secret.value, key) || key.size() != 16) {
    cvnlib::LOGError("EPP mutual-check key setting is not 16 bytes of hex");
    return cvnlib::NewErrByCode("301", "Crypto Key");
  }
  Wipe(secret.value);
  if (auto e = WriteCommandSingleResp("GK", {}, kCommandLimit, challenge)) {
    cvnlib::LOGError("Mutual Check step1 Cmd Send Fail %s", *e);
    return e;
  }
  auto err = app::crypto::TripleDesDecrypt(key, challenge, clear);
  Wipe(key);
  Wipe(challenge);
  if (err) return err;
  // Reserving the final size keeps push_back from leaving parts of the key in freed buffers. The
  // loop takes bytes 0, 2, 4 and so on, so 32 clear bytes would give a 16-byte key; rounding up
  // covers an odd count.
  derived.reserve((clear.size() + 1) / 2);
  for (size_t i = 0; i < clear.size(); i += 2) derived.push_back(clear[i]);
  Wipe(clear);
  const uint8_t raData[] = {0x31, 0x10};
  if (auto e = WriteCommandSingleResp("RA", raData, kCommandLimit, random)) {
    cvnlib::LOGError("Mutual Check Step2 Cmd Send Fail %s", *e);
    return e;
  }
  err = app::crypto::TripleDesEncrypt(derived, random, answer);
  Wipe(derived);
  Wipe(random);
  if (err) return err;
  Bytes ok;
  if (auto e = WriteCommandSingleResp("BC", answer, kCommandLimit, ok)) {
    cvnlib::LOGError("Mutual Check Step3 Cmd Send Fail %s", *e);
    return e;
  }
  // Compared as a whole, so an 'S' reply with other or additional data still fails the check.
  if (ok != Bytes{'o', 'k'}) {
    cvnlib::LOGError("PED  Mutual Check Failed");
    return Device("PED Auth Fail Mutual check Fail ");
  }
  return std::nullopt;
}

Err EppPED::GetEppStatus(Bytes& status) {
  auto e = WriteCommandSingleResp("EW", {}, kCommandLimit, status);
  if (!e && PedDebug()) cvnlib::LOGDebug("PED STATUS %X", status);
  return e;
}

Err EppPED::InitPedDevice() {
  std::lock_guard lk(op_mu_);
  // The mutual check decides the outcome. The status query after it serves the trace alone, so its
  // error is dropped.
  if (auto e = MutualCheck()) return e;
  Bytes status;
  (void)GetEppStatus(status);
  return std::nullopt;
}

// A failed read still returns success with sn empty, so callers have to take an empty text as "not
// known".
Err EppPED::GetProductSN(std::string& sn) {
  std::lock_guard lk(op_mu_);
  sn.clear();
  Bytes reply;
  cvnlib::LOGDebug("WriteCommandSingleResp");
  if (auto e = WriteCommandSingleResp("RS", {}, kCommandLimit, reply)) {
    // The kiosk goes on without a serial number.
    cvnlib::LOGWarn("PED serial number not read: %s", *e);
    return std::nullopt;
  }
  cvnlib::LOGDebug("*****WriteCommandSingleResp");
  if (PedDebug()) cvnlib::LOGDebug("PED Read SN %X", reply);
  cvnlib::LOGDebug("WriteCommandSingleResp*******");
  sn.assign(reply.begin(), reply.end());
  return std::nullopt;
}

// The default program uses fixed slots, 16 for the working key and 17 for the other. Another
// program adds its acquirer index to a base: index 3 gives 43 and 23. The two ranges stay apart
// while the index is below 20.
Err EppPED::Slot(bool workingKey, uint16_t& slot) const {
  if (GlCurrent().PrgIsDefault()) {
    slot = workingKey ? kSlotWK : kSlotNK;
    return std::nullopt;
  }
  uint16_t index = 0;
  if (auto e = GlCurrent().GetOtherAcqIndex(index)) return e;
  slot = static_cast<uint16_t>((workingKey ? kSlotWKBase : kSlotNKBase) + index);
  return std::nullopt;
}

// Deciphers the key under the transport key and sends it to the pad with LK, in the slot of the
// current program. The clear key exists here only between the decryption and the end of the
// exchange.
Err EppPED::LoadWK(const Bytes& key) {
  std::lock_guard lk(op_mu_);
  uint16_t slot = 0;
  if (auto e = Slot(true, slot)) return e;
  Bytes clear, data;
  WipeOnExit wipe(clear, data);
  if (auto e = app::crypto::TripleDesDecrypt(app::crypto::GlKeys()->TransportKey, key, clear))
    return e;
  // Eight bytes go before the key: slot, five fixed bytes and key type. For slot 16 they are 00 10
  // FF FF 00 00 00 02. The reservation keeps the clear key from being left behind in an outgrown
  // buffer.
  data.reserve(8 + clear.size());
  PutBE16(data, slot);
  data.insert(data.end(), {0xFF, 0xFF, 0x00, 0x00, 0x00, static_cast<uint8_t>(kKeyTypeWK)});
  data.insert(data.end(), clear.begin(), clear.end());
  Wipe(clear);
  Bytes reply;
  auto err = WriteCommandSingleResp("LK", data, kCommandLimit, reply);
  Wipe(data);
  // After a failure the reply is empty, so this line is logged either way; the outcome is in err.
  cvnlib::LOGDebug("PED Load WK %d Result %s", slot, std::string(reply.begin(), reply.end()));
  return err;
}

Err EppPED::LoadNK(const Bytes& key) {
  std::lock_guard lk(op_mu_);
  uint16_t slot = 0;
  if (auto e = Slot(false, slot)) return e;
  // Checked before DoubleLengthForm and the cipher see the key, so a short one fails with its
  // length in the message.
  if (key.size() < 16)
    return cvnlib::NewErrByCode("PED", cvnlib::Format("Key too short %d", key.size()));
  Bytes wrapped = DoubleLengthForm(key), clear, data;
  WipeOnExit wipe(wrapped, clear, data);
  auto derr = app::crypto::TripleDesDecrypt(app::crypto::GlKeys()->TransportKey, wrapped, clear);
  Wipe(wrapped);
  if (derr) return derr;
  data.reserve(8 + clear.size());
  PutBE16(data, slot);
  // Same layout as in LoadWK, with key type 1: slot 17 starts as 00 11 FF FF 00 00 00 01.
  data.insert(data.end(), {0xFF, 0xFF, 0x00, 0x00, 0x00, static_cast<uint8_t>(kKeyTypeNK)});
  data.insert(data.end(), clear.begin(), clear.end());
  Wipe(clear);
  Bytes reply;
  auto err = WriteCommandSingleResp("LK", data, kCommandLimit, reply);
  Wipe(data);
  cvnlib::LOGDebug("PED Load NK %d Result %s", slot, std::string(reply.begin(), reply.end()));
  return err;
}

Err EppPED::CheckKey(uint16_t slot, const char* label) {
  std::lock_guard lk(op_mu_);
  cvnlib::LOGDebug("Check keys");
  Bytes data, reply;
  PutBE16(data, slot);
  if (auto e = WriteCommandSingleResp("ES", data, kCommandLimit, reply)) return e;
  // The slot counts as loaded only when the answer is exactly the five bytes 10 00 00 00 02;
  // anything else is reported as a missing key.
  if (app::crypto::HexEncodeUpper(reply) != "1000000002") {
    cvnlib::LOGDebug(std::string("PED ") + label + " Check Result %X", reply);
    return Device("PED Key. Missing Key");
  }
  return std::nullopt;
}

// Both checks look at the default program's slots, 16 and 17, and not at the slots that Slot works
// out for another acquirer.
Err EppPED::CheckWK() { return CheckKey(kSlotWK, "WK"); }
Err EppPED::CheckNK() { return CheckKey(kSlotNK, "NK"); }

constexpr size_t kMaxPinEntryKeys = 256;

// Collects a whole PIN entry in a single Read. The callback sees each key as it arrives and
// publishes the typed text through SetPassBuffer, so a screen can follow the entry. The caller
// gets only the end key.
Err EppPED::ReadToEndChar(uint8_t& end, std::chrono::milliseconds limit) {
  std::string pass;
  // Publishing the empty text first removes what an earlier entry left.
  SetPassBuffer(pass);
  // Each key as it comes; only an end key ends the entry, however long the pad is quiet.
  DeviceLine line = Line();
  ReadRule rule = line.rule();
  // The callback looks at keys.back() alone. With a larger chunk, two keys arriving together would
  // count as one.
  rule.chunk = 1;
  // A PIN is at most 12 digits: a pad that sends far more keys than a person can type is faulty.
  rule.max_reply = kMaxPinEntryKeys;
  rule.may_end = [](std::span<const uint8_t>) { return false; };
  rule.complete = [&](std::span<const uint8_t> keys) {
    const uint8_t b = keys.back();
    if (PedDebug()) cvnlib::LOGDebug("PED key arrived");
    if (b == kEndAA || b == kEndEnter || b == kEndCancel) return true;
    // Backspace empties the typed text but not the raw key list: after 1, 2, backspace, 3 the text
    // holds one key, while four count towards kMaxPinEntryKeys.
    if (b == kBackspace) {
      pass.clear();
    } else {
      pass.push_back(static_cast<char>(b));
    }
    SetPassBuffer(pass);
    return false;
  };
  Bytes keys;
  WipeOnExit wipeKeys(keys);
  const ReadResult r = DeviceLine(port_, std::move(rule)).Read(keys, limit);
  Wipe(pass);
  if (r.end == ReadEnd::Failed) return Device(cvnlib::Format("ReadErr. Port Read %s", r.err.text));
  if (r.end == ReadEnd::TooLong) return Device("ReadErr. Too many keys");
  if (r.end != ReadEnd::Complete)
    return cvnlib::NewErrByCode("TIMEOUT", "Пин код оруулах хугацаа хэтэрсэн");
  // Complete is reported only after an end key, so the list is not empty and its last byte is that
  // key.
  end = keys.back();
  if (PedDebug()) cvnlib::LOGDebug("Pin Insert Complete %02X", end);
  return std::nullopt;
}

// RP starts the entry, ReadToEndChar follows the keys, CK closes it and PB asks for the PIN block
// under the working key. The mutex is held throughout, so another operation can wait for the whole
// time the customer is typing.
Err EppPED::GetPinBlock(const std::string& pan, Bytes& pinBlock) {
  std::lock_guard lk(op_mu_);
  pinBlock.clear();
  if (PedDebug()) cvnlib::LOGDebug("PinBlock Start");
  uint16_t slot = 0;
  // Found before the entry starts, so a program without a slot fails before the customer is asked
  // for a PIN.
  if (auto e = Slot(true, slot)) return e;
  const bool digits =
      std::all_of(pan.begin(), pan.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The PB data takes digits from 13 places before the end, so a shorter number would be read out
  // of range. Characters other than digits give the same error.
  if (pan.size() < kMinPanDigits || !digits)
    return cvnlib::NewErrByCode("PED", cvnlib::Format("Card number too short %d", pan.size()));
  const uint8_t rp[] = {0x04, 0x06, 0x10, 0x2A};
  Bytes data;
  WipeOnExit wipe(data);
  Bytes reply;
  if (auto e = WriteCommandSingleResp("RP", rp, kPinStartLimit, reply)) return e;
  if (PedDebug()) cvnlib::LOGDebug("PB Start Result %X", reply);
  uint8_t end = 0;
  if (auto e = ReadToEndChar(end, kPinEntryLimit)) return e;
  platform::GetClock().SleepFor(kPinEndPause);
  if (auto e = WriteCommandSingleResp("CK", {}, kPinEndLimit, reply)) return e;
  // Looked at only after CK, so a cancelled entry is closed on the pad too.
  if (end == kEndCancel) return cvnlib::NewErrByCode("CANCEL", "Хэрэглэгч цуцалсан");
  data.reserve(18);
  PutBE16(data, slot);
  data.insert(data.end(), {0x00, 0x04, 0x0F, 0x0C});
  // The twelve digits before the check digit, sent as characters: 1234567890123456 gives
  // 456789012345. With the slot and four fixed bytes they fill the 18 reserved.
  data.insert(data.end(), pan.end() - 13, pan.end() - 1);
  auto err = WriteCommandSingleResp("PB", data, kPinBlockLimit, pinBlock);
  Wipe(data);
  return err;
}

// Has the pad run its cipher under the key loaded by LoadNK; mode 0x01 encrypts and 0x02 decrypts.
Err EppPED::Crypt(const Bytes& data, uint8_t mode, Bytes& out) {
  std::lock_guard lk(op_mu_);
  out.clear();
  if (PedDebug()) cvnlib::LOGDebug(mode == 0x01 ? "Encryption Start" : "Decryption Start");
  uint16_t slot = 0;
  if (auto e = Slot(false, slot)) return e;
  Bytes cmd;
  WipeOnExit wipe(cmd);
  cmd.reserve(8 + data.size());
  PutBE16(cmd, slot);
  cmd.insert(cmd.end(), {mode, 0x00, 0x40, 0x00});
  // The data length ends an eight-byte header. Encrypting 16 bytes with slot 17 starts as 00 11 01
  // 00 40 00 00 10.
  PutBE16(cmd, static_cast<uint16_t>(std::min<size_t>(data.size(), 0xFFFF)));
  cmd.insert(cmd.end(), data.begin(), data.end());
  auto err = WriteCommandSingleResp("DO", cmd, kCryptoLimit, out);
  Wipe(cmd);
  return err;
}

Err EppPED::EncryptByPED(const Bytes& data, Bytes& out) { return Crypt(data, 0x01, out); }
Err EppPED::DecryptByPED(const Bytes& data, Bytes& out) { return Crypt(data, 0x02, out); }

// --- the software pad ---

std::unique_ptr<PedDeviceBase> NewDummyPED(std::string portNum) {
  return std::make_unique<DummyPED>(std::move(portNum));
}

Err DummyPED::ConnectPedDevice() {
  connected_ = true;
  cvnlib::LOGDebug("DummyPED connect success %s", portNum_);
  return std::nullopt;
}

Err DummyPED::Disconnect() {
  cvnlib::LOGDebug("PED Disconnect");
  connected_ = false;
  return std::nullopt;
}

Err DummyPED::GetProductSN(std::string& sn) {
  sn = "DUMMY";
  return std::nullopt;
}

// Does in software what a key load does on the pad: deciphers the key under the transport key,
// then saves it as hex under the given name. The default program's keys go to the kiosk settings,
// another program's to its acquirer entry.
Err DummyPED::Store(const char* name, const Bytes& key) {
  if (key.size() < 16)
    return cvnlib::NewErrByCode("PED", cvnlib::Format("Key too short %d", key.size()));
  Bytes wrapped = DoubleLengthForm(key), clear;
  std::string hex;
  WipeOnExit wipe(wrapped, clear, hex);
  auto err = app::crypto::TripleDesDecrypt(app::crypto::GlKeys()->TransportKey, wrapped, clear);
  Wipe(wrapped);
  if (err) return err;
  hex = app::crypto::HexEncodeUpper(clear);
  Wipe(clear);
  // The old key's text is overwritten in place, or wiped before its buffer is given up.
  auto put = [&](std::map<std::string, std::string>& m) {
    std::string& slot = m[name];
    if (slot.capacity() < hex.size()) Wipe(slot);
    slot.assign(hex);
  };
  // One snapshot serves both the test and the name, so a program change in between cannot send the
  // key to the wrong map.
  const KioskTransaction txn = GlCurrent().Txn();
  if (txn.PrgIsDefault()) {
    UpdateGlKioskSettings(put);
    return std::nullopt;
  }
  bool found = false;
  UpdateGlAcquirerSettings([&](AcquirerSettings& acq) {
    auto it = acq.find(txn.PrgName);
    // No entry is created for an unknown program; found stays false and the caller gets a CONFIG
    // error.
    if (it == acq.end()) return;
    put(it->second);
    found = true;
  });
  if (!found)
    return cvnlib::NewErrByCode("CONFIG", cvnlib::Format("Prg Name Not Found %s", txn.PrgName));
  return std::nullopt;
}

// Reads back what Store saved, using the Update functions only for access. A missing program or
// name is no error here: key stays empty and success is returned. Only text that is not hex fails,
// with the reason in fault when the caller passed one.
Err DummyPED::Stored(const char* name, Bytes& key, std::string* fault) const {
  // Decoded where it is kept, without a copy of the settings or of the key's text.
  key.clear();
  bool ok = true;
  auto decode = [&](const std::map<std::string, std::string>& m) {
    if (auto k = m.find(name); k != m.end()) ok = app::crypto::HexDecode(k->second, key);
  };
  const KioskTransaction txn = GlCurrent().Txn();
  if (txn.PrgIsDefault()) {
    UpdateGlKioskSettings(decode);
  } else {
    UpdateGlAcquirerSettings([&](AcquirerSettings& acq) {
      if (auto it = acq.find(txn.PrgName); it != acq.end()) decode(it->second);
    });
  }
  if (!ok) {
    Wipe(key);
    if (fault) *fault = cvnlib::Format("stored %s is not hex", name);
    return cvnlib::NewErrByCode("CRYPTO", "Key Error");
  }
  return std::nullopt;
}

Err DummyPED::LoadNK(const Bytes& key) {
  cvnlib::LOGDebug("Dummy PED Load NK");
  return Store("ped_nk", key);
}

Err DummyPED::LoadWK(const Bytes& key) {
  cvnlib::LOGDebug("Dummy PED Load WK");
  return Store("ped_wk", key);
}

Err DummyPED::EncryptByPED(const Bytes& data, Bytes& out) {
  cvnlib::LOGDebug("EncryptByPED");
  Bytes key;
  if (auto e = Stored("ped_nk", key, nullptr)) return e;
  auto err = app::crypto::TripleDesEncrypt(key, data, out);
  Wipe(key);
  return err;
}

Err DummyPED::DecryptByPED(const Bytes& data, Bytes& out) {
  cvnlib::LOGDebug("DecryptByPED");
  Bytes key;
  std::string fault;
  if (auto e = Stored("ped_nk", key, &fault)) {
    cvnlib::LOGDebug("Key Error %s", fault);
    return e;
  }
  auto err = app::crypto::TripleDesDecrypt(key, data, out);
  Wipe(key);
  return err;
}

// Builds the block that the pad would otherwise make, using the configured test PIN instead of
// typed keys and the working key saved by LoadWK.
Err DummyPED::GetPinBlock(const std::string& pan, Bytes& pinBlock) {
  pinBlock.clear();
  if (PedDebug()) cvnlib::LOGDebug("PinBlock Start");
  if (pan.size() < kMinPanDigits || !AllDigits(pan))
    return cvnlib::NewErrByCode("PED", cvnlib::Format("Card number too short %d", pan.size()));
  // ISO 9564 format 0: 0000 and the 12 digits before the check digit...
  Bytes panField(8, 0x00), key, pinField, block;
  auto testPin = app::crypto::GlKeys()->SecretOf(app::crypto::kSecretDummyPedTestPin);
  WipeOnExit wipe(panField, key, pinField, block, testPin.value);
  // Same digits as in EppPED::GetPinBlock; the length check above keeps the pointer inside the
  // text. Card number 1234567890123456 fills the field as 00 00 45 67 89 01 23 45.
  const char* twelve = pan.data() + (pan.size() - 13);
  for (size_t i = 0; i < 12; i += 2)
    panField[2 + i / 2] = static_cast<uint8_t>(Digit(twelve[i]) << 4 | Digit(twelve[i + 1]));
  if (auto e = Stored("ped_wk", key, nullptr)) return e;
  if (testPin.is_test) WarnOfTestPin();
  const std::string& pin = testPin.value;
  if (pin.size() != 4 || !AllDigits(pin))
    return cvnlib::NewErrByCode("CONFIG", "Test PIN setting is not 4 digits");
  // ... and the PIN field 04, the four digits, ten F digits.
  pinField = {0x04,
              static_cast<uint8_t>(Digit(pin[0]) << 4 | Digit(pin[1])),
              static_cast<uint8_t>(Digit(pin[2]) << 4 | Digit(pin[3])),
              0xFF,
              0xFF,
              0xFF,
              0xFF,
              0xFF};
  // With PIN digits 5678 the PIN field is 04 56 78 FF FF FF FF FF, and the XOR with the card field
  // above gives 04 56 3D 98 76 FE DC BA.
  block = app::crypto::XorBytes(pinField, panField);
  if (auto e = app::crypto::TripleDesEncrypt(key, block, pinBlock)) return e;
  if (pinBlock.empty()) {
    cvnlib::LOGError("Pin Processing Error");
    return cvnlib::NewErrByCode("CRYPTO", "Key Error");
  }
  return std::nullopt;
}

}  // namespace app::hw
