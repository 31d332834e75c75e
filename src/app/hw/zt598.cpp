/*
 * Drives a PIN pad over a serial line: loading its keys and passwords, taking a PIN, and
 * encrypting or decrypting data inside the pad. Each operation builds a command as raw bytes and
 * hands it to GetCmdResult, which numbers and frames it, writes it, collects the answer and
 * returns the parsed fields or an error. Connecting reads the driver's copies of the keys and
 * passwords, which the MACs and the set-up then depend on. Keys build on each other: KBPK is
 * loaded first, then UAK, then the working keys. Operations hold op_mu_ across their exchanges and
 * lock it again in nested calls.
 */
#include "app/hw/zt598.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/data/config.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/devices/kiosk_tables.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace app::hw {

using namespace zt598;

namespace {

constexpr const char* kDevice = "DEVICE";

Err Device(std::string_view text) { return cvnlib::NewErrByCode(kDevice, text); }

// Words go out low byte first: slot 904 is 0x0388 and is sent as 88 03.
void PutWord(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v & 0xFF));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// The test secrets are published with the source: say so once per process when a pad uses them.
void WarnOfTestSecrets() {
  static std::once_flag once;
  std::call_once(once, [] {
    cvnlib::LOGWarn(
        "ZT598 PIN pad: the TEST fixed keys or administrator passwords are in use; give this "
        "build's key-material file its own (%s)",
        app::crypto::kKeyMaterialEnv);
  });
}

// Joins two neighbouring key entries into one 24-byte triple-DES key: 16 bytes of the first, then
// the first 8 of the second. A missing or short entry gives an empty result, which the caller must
// expect.
Bytes KeyOfEntries(const app::crypto::KeySet& keys, size_t entry) {
  const Bytes* a = keys.Component(entry);
  const Bytes* b = keys.Component(entry + 1);
  if (!a || !b || a->size() < 16 || b->size() < 8) return Bytes();
  Bytes k;
  k.reserve(24);  // never outgrown with key bytes in it
  k.assign(a->begin(), a->begin() + 16);
  k.insert(k.end(), b->begin(), b->begin() + 8);
  return k;
}

Bytes SecretKey(const app::crypto::KeySet& keys, const char* name, bool& test) {
  auto s = keys.SecretOf(name);
  WipeOnExit wipe(s.value);
  // Accumulates over several calls, so one test secret among many is enough to raise the warning.
  test = test || s.is_test;
  Bytes k;
  // Anything but exactly 48 hex digits' worth of key is refused and wiped. The caller gets an
  // empty key and the log names the setting, not its value.
  if (!app::crypto::HexDecode(s.value, k) || k.size() != 24) {
    Wipe(k);
    cvnlib::LOGError("ZTPED key setting %s is not 24 bytes of hex", name);
    return Bytes();
  }
  return k;
}

}  // namespace

ZTPED::ZTPED(std::string portNum) : SerialPinPad(std::move(portNum), kReadTimeout) {}

ZTPED::~ZTPED() {
  WipeSecrets();  // the port is closed after, as the pad goes
}

// Runs before a connect refills the members, on disconnect and on destruction. A secret added to
// the class has to be added here too.
void ZTPED::WipeSecrets() {
  Wipe(uak_);
  Wipe(kbpk_);
  Wipe(fixedMacKey_);
  Wipe(fixedAuthKey_);
  for (std::string& p : pwd_) Wipe(p);
  Wipe(factoryPwd_);
}

std::unique_ptr<PedDeviceBase> NewZTPED(std::string portNum) {
  return std::make_unique<ZTPED>(std::move(portNum));
}

// --- connection ---

Err ZTPED::ConnectPedDevice() {
  // Methods that hold this lock call others that take it again, as LoadUAK does with AuthKeys and
  // GetCmdResult, so op_mu_ must stay a mutex that one thread can lock repeatedly.
  std::lock_guard lk(op_mu_);
  if (connected_) return Device("Aleardy Connected");
  if (portNum_.empty()) portNum_ = app::data::ReadConfig().AppSettings.PEDPortNumber;
  if (portNum_.empty()) return cvnlib::NewErrByCode("INIT", "Need Initialize");
  // The command numbering starts over with each connection.
  trnb_ = 1;
  const OpenResult opened = Line().Open(portNum_, kLine);
  if (!opened.ok) {
    cvnlib::LOGError("ZTPED Error %s PortNum %s", opened.why, portNum_);
    return Device(cvnlib::Format("ZTPED Serial port Open Error: %s", opened.why));
  }
  cvnlib::LOGDebug("ZTPED connect success PortNum %s", portNum_);

  // The driver's copies live until Disconnect; the ones the key set hands out are wiped here.
  WipeSecrets();
  const auto keys = app::crypto::GlKeys();
  kbpk_ = KeyOfEntries(*keys, kKbpkEntry);
  uak_ = KeyOfEntries(*keys, kUakEntry);
  bool test = false;
  fixedMacKey_ = SecretKey(*keys, app::crypto::kSecretZtFixedMacKey, test);
  fixedAuthKey_ = SecretKey(*keys, app::crypto::kSecretZtFixedAuthKey, test);
  // Copies one password into its member and wipes the copy handed out, noting on the way whether
  // it is a test secret.
  auto take = [&](const std::string& name, std::string& into) {
    auto s = keys->SecretOf(name);
    into.assign(s.value);
    Wipe(s.value);
    test = test || s.is_test;
  };
  for (int i = 0; i < 5; ++i) take(app::crypto::ZtPasswordSecretName(i + 1), pwd_[i]);
  take(app::crypto::kSecretZtFactoryPassword, factoryPwd_);
  if (test) WarnOfTestSecrets();

  // Set last, since GetCmdResult refuses to work until then: no command can go out while the keys
  // and passwords are still being read.
  connected_ = true;
  variationIndex_ = 0;
  kvcSize_ = 3;
  return std::nullopt;
}

Err ZTPED::Disconnect() {
  std::lock_guard lk(op_mu_);
  cvnlib::LOGDebug("ZTPED Disconnect");
  connected_ = false;
  // Forgetting the port makes the next connect take it from the configuration.
  portNum_.clear();
  WipeSecrets();  // the next connect reads them again
  if (port_) cvnlib::LOGDebug("ZTPED Port closed");
  Line().Close();
  return std::nullopt;
}

// --- the link ---

uint8_t ZTPED::GetTRNB() {
  std::lock_guard lk(op_mu_);
  const uint8_t seq = trnb_;
  // Numbers run from 1 to 255 and then return to 1, so 0 is not handed out after a connect.
  trnb_ = trnb_ >= 255 ? 1 : static_cast<uint8_t>(trnb_ + 1);
  return seq;
}

Err ZTPED::ResultToError(std::span<const uint8_t> data) {
  // Empty data is looked up as code 0. The table is keyed by two upper-case hex digits, so code 4
  // is looked up as "04".
  const uint8_t code = data.empty() ? 0 : data[0];
  const std::string hex = cvnlib::Format("%02X", code);
  if (auto text = LookupText(glZT598Results, hex)) return Device(*text);
  return Device(cvnlib::Format("Unknown Error %s", hex));
}

ParsedReply ZTPED::GetCmdResult(std::span<const uint8_t> data, std::string_view label,
                                std::chrono::milliseconds limit) {
  // Held from the purge to the parsed reply, so two threads cannot mix their frames or take each
  // other's answers. It also covers trnb_ and lastCmd_, which the parsing below still needs.
  std::lock_guard lk(op_mu_);
  if (!connected_ || !port_) return {{}, Device("ZTPED Not Connected")};
  if (data.empty()) return {{}, Device("Data Parse Failed")};
  DeviceLine line = Line();
  if (auto e = line.PurgeOutput()) {
    cvnlib::LOGError("ZTPED Port IO error %s", e.text);
    return {{}, Device("ZTPED Device Problem Clear buffer1")};
  }
  if (auto e = line.PurgeOutput()) {
    cvnlib::LOGError("ZTPED Port IO error %s", e.text);
    return {{}, Device("ZTPED Device Problem Clear buffer2")};
  }
  // A late reply to an earlier command must not be read as this one's.
  if (auto e = line.PurgeInput()) cvnlib::LOGError("ZTPED Port IO error %s", e.text);

  const uint8_t seq = GetTRNB();
  Bytes frame = PrepData(seq, data);
  // The command code as two lower-case hex digits selects how both the sent data and the reply are
  // parsed: 0x46 becomes "46".
  lastCmd_ = cvnlib::Format("%02x", data[0]);
  // Decides whether the log may show the whole frame. A masked command is logged by its code and
  // size alone, so a new command that carries secret data has to be covered by IsMaskedCommand.
  const bool maskedOut = IsMaskedCommand(data[0], kSent);

  const WriteResult w = Line().Write(frame);
  const size_t written = w.written;
  if (w.failed()) {
    const std::string why = w.Why("short write %d of %d bytes");
    cvnlib::LOGError("Port Write %s", why);
    Wipe(frame);
    return {{}, Device(cvnlib::Format("ZTPED Port Write failed %s", why))};
  }
  if (PedDebug()) {
    if (maskedOut)
      cvnlib::LOGDebug("ZTPED[%s] >>> [%03d]: CMD %02X (%d bytes)", label, written, data[0],
                       data.size());
    else
      cvnlib::LOGDebug("ZTPED[%s] >>> [%03d]: %X", label, written, frame);
  }
  // The frame repeats the command data, key or card number included, so it is wiped as soon as the
  // log no longer needs it, just as on the failed write above.
  Wipe(frame);
  Fields sentFields = ParseByZTT(kSent, lastCmd_, label, data);
  Wipe(sentFields);

  Bytes reply;
  WipeOnExit wipeReply(reply);
  if (auto e = ReadToEOL(reply, limit)) return {{}, e};
  if (PedDebug()) {
    // A masked reply is reduced to its size and the byte at index 5, with 0 logged when the reply
    // has five bytes or fewer.
    if (IsMaskedCommand(data[0], kReceived))
      cvnlib::LOGDebug("ZTPED[%s] <<< [%03d]: RESULT %02X", label, reply.size(),
                       reply.size() > 5 ? reply[5] : 0);
    else
      cvnlib::LOGDebug("ZTPED[%s] <<< [%03d]: %X", label, reply.size(), reply);
  }
  // GetTRNB has already moved trnb_ on, so the parser receives the number after the one sent: for
  // a command numbered 5 it gets 6.
  return ParseResp(reply, trnb_, lastCmd_, label);
}

// Takes a fixed command written as hex, so "2408" is sent as the bytes 24 08. Text that does not
// decode, or decodes to nothing, is refused before the line is touched.
ParsedReply ZTPED::GetStrCmdResult(std::string_view hex, std::string_view label,
                                   std::chrono::milliseconds limit) {
  Bytes data;
  if (!app::crypto::HexDecode(hex, data) || data.empty()) return {{}, Device("Data Parse Failed")};
  return GetCmdResult(data, label, limit);
}

DeviceLine ZTPED::Line() {
  // More than any frame can hold: the reply ends as it stands.
  return DeviceLine(port_, ReadRule{readTimeout_, kReadChunk, kMaxData + kFrameOverhead, {}, {}});
}

Err ZTPED::ReadToEOL(Bytes& buf, std::chrono::milliseconds limit) {
  // Room for every usual reply: one that arrives in pieces leaves no outgrown copies.
  buf.reserve(512);
  const ReadResult r = Line().Read(buf, limit);
  // End of stream ends the reply, even an empty one.
  if (r.end == ReadEnd::Failed && !r.err.hang_up())
    return Device(cvnlib::Format("ZTPED Read Error %s", r.err.text));
  if (r.end == ReadEnd::Timeout) {
    cvnlib::LOGError("ZTPED Timeout Reached");
    return Device("TIMEOUT ZTPED command Timeout");
  }
  // A reply cut off at the size bound or ended by a hang-up also comes out as success here.
  // ParseResp is the step that judges the bytes.
  return std::nullopt;
}

// --- the serial number ---

void ZTPED::SetEppInfo(std::string_view, const Fields& fields) {
  // Places are fixed positions in the GET_INFO reply. One past the end reads as an empty string,
  // so a short reply leaves pedSN_ empty and GetProductSN reports that.
  auto value = [&](size_t place) -> std::string {
    return place < fields.size() ? fields[place].Value : std::string();
  };
  pedSN_ = value(17);
  keyCount_ = value(2);
  const std::string hw = value(15);
  const size_t at = hw.find("H16");
  if (at != std::string::npos && at > 0) {
    // This flag picks the variant of the key loading, the password update, the set-up order and
    // the key check, so the information must be read before any of those run.
    isH16_ = true;
    cvnlib::LOGDebug("H16 Mode Set");
  }
}

Err ZTPED::GetProductSN(std::string& sn) {
  std::lock_guard lk(op_mu_);
  // The number is asked for once and then answered from pedSN_. The first call also sets the key
  // count and the H16 flag through SetEppInfo.
  if (pedSN_.empty()) {
    const uint8_t cmd[] = {0x16};
    auto r = GetCmdResult(cmd, "GET_INFO", kLongLimit);
    if (r.err) {
      cvnlib::LOGError("ZTPED Read Error %s", *r.err);
      sn = pedSN_;
      return r.err;
    }
    SetEppInfo("GetProdInfo", r.fields);
    if (pedSN_.empty()) {
      cvnlib::LOGError("Init Required GetProductSN");
      sn.clear();
      return cvnlib::NewErrByCode("PROGRAMMING", "Initial requied");
    }
  }
  sn = pedSN_;
  return std::nullopt;
}

// --- keys ---

Err ZTPED::AuthKeys(uint16_t slot, std::string_view label, char mode) {
  // Opens a key slot for the command that follows: the pad's random value is fetched, joined with
  // 8 random bytes of the host, and the whole is sent back under a MAC. With 8 bytes from the pad
  // the command is 1 + 2 + 1 + 8 + 8 + 4 = 24 bytes.
  std::lock_guard lk(op_mu_);
  auto random = GetStrCmdResult("2408", cvnlib::Format("%s GetRandom", label), kLongLimit);
  if (random.err) {
    cvnlib::LOGError("ZTPED Random Error %s", *random.err);
    return random.err;
  }
  const Bytes eppRandom = random.fields.size() > 1 ? random.fields[1].RawData : Bytes();
  Bytes hostRandom(8);
  std::string rerr;
  if (platform::GetRandomSource().SecureBytes(hostRandom.data(), hostRandom.size(), &rerr) !=
      hostRandom.size())
    return cvnlib::NewErrByCode("CRYPTO", cvnlib::Format("Random Fail %s", rerr));
  Bytes body{0x25};
  PutWord(body, slot);
  body.push_back(static_cast<uint8_t>(mode));
  body.insert(body.end(), eppRandom.begin(), eppRandom.end());
  body.insert(body.end(), hostRandom.begin(), hostRandom.end());
  Bytes mac;
  // The two base slots are authenticated with the fixed key, and other slots with the UAK. The UAK
  // held here must therefore match the one in the pad before a working key can be written or used.
  const Bytes& key = slot == kSlotUAK || slot == kSlotKBPK ? FixedAuthKey() : uak_;
  if (auto e = app::crypto::GenMacFirst4(body, key, mac)) return e;
  body.insert(body.end(), mac.begin(), mac.end());
  auto r = GetCmdResult(body, cvnlib::Format("%s AUTHENTICATE", label), kLongLimit);
  if (r.err) {
    cvnlib::LOGError("ZTPED Auth Error %s", *r.err);
    return r.err;
  }
  return std::nullopt;
}

ParsedReply ZTPED::ReadKeyAttr(uint16_t slot, std::string_view label) {
  std::lock_guard lk(op_mu_);
  Bytes cmd{0x28};
  PutWord(cmd, slot);
  cmd.push_back('1');
  PutWord(cmd, variationIndex_);
  auto r = GetCmdResult(cmd, cvnlib::Format("%s ReadKeyAttr", label), kLongLimit);
  if (r.err) cvnlib::LOGError("ZTPED Auth Error %s", *r.err);
  return r;
}

// Builds command 0x22: slot, write mode, attributes, check value field, key and a 4-byte MAC over
// everything before it. On failure cmd is wiped, so no half-built command is left to send.
Err ZTPED::BuildLoadKeyCommand(uint16_t slot, const uint8_t attr[2], char writeMode,
                               std::span<const uint8_t> key, Bytes& cmd) {
  // One allocation: a buffer outgrown after the key was put in would be freed unwiped.
  Wipe(cmd);
  cmd.reserve(11u + kvcSize_ + key.size() + 4u);
  cmd.push_back(0x22);
  PutWord(cmd, slot);
  cmd.push_back(static_cast<uint8_t>(writeMode));
  cmd.push_back(attr[0]);
  cmd.push_back(attr[1]);
  cmd.push_back('0');
  cmd.push_back('1');
  // Zero bytes fill the check value field. With a size of 3 and a 24-byte key the command takes 8
  // + 3 + 24 + 4 = 39 bytes, within the 42 reserved; a longer head must raise that reserve.
  cmd.insert(cmd.end(), kvcSize_, 0x00);
  cmd.insert(cmd.end(), key.begin(), key.end());
  Bytes mac;
  // The KBPK cannot vouch for its own loading, so its slot is MACed with the fixed key. Other
  // slots use kbpk_, which has to be the one already in the pad.
  if (auto e = app::crypto::GenMacFirst4(cmd, slot == kSlotKBPK ? FixedMacKey() : kbpk_, mac)) {
    Wipe(cmd);
    return e;
  }
  cmd.insert(cmd.end(), mac.begin(), mac.end());
  return std::nullopt;
}

Err ZTPED::BuildKeyExchangeCmd(uint16_t slot1, uint16_t slot2, std::span<const uint8_t> key,
                               Bytes& cmd) {
  Bytes cipher;
  WipeOnExit wipe(cipher);
  // The key travels as the result of a triple-DES decryption under the fixed authentication key,
  // not in the clear.
  if (auto e = app::crypto::TripleDesDecrypt(FixedAuthKey(), key, cipher)) return e;
  Wipe(cmd);
  cmd.reserve(15u + kvcSize_ + cipher.size() + 4u);
  cmd.push_back(0x23);
  PutWord(cmd, slot1);
  PutWord(cmd, variationIndex_);
  PutWord(cmd, slot2);
  cmd.push_back('0');
  cmd.push_back(0x00);
  cmd.push_back(0x80);
  cmd.push_back('0');
  cmd.push_back('1');
  cmd.insert(cmd.end(), kvcSize_, 0x00);
  cmd.insert(cmd.end(), cipher.begin(), cipher.end());
  Wipe(cipher);
  Bytes mac;
  // The same choice of key as in AuthKeys, so the exchange and the authentication before it agree
  // on the slot's key.
  const Bytes& macKey = slot1 == kSlotUAK || slot1 == kSlotKBPK ? FixedAuthKey() : uak_;
  if (auto e = app::crypto::GenMacFirst4(cmd, macKey, mac)) {
    Wipe(cmd);
    return e;
  }
  cmd.insert(cmd.end(), mac.begin(), mac.end());
  return std::nullopt;
}

Err ZTPED::LoadKBPK(const Bytes& key) {
  std::lock_guard lk(op_mu_);
  constexpr const char* kLabel = "Load KBPK";
  const uint8_t attr[2] = {0x00, kAttrNew};
  Bytes cmd;
  // On an H16 pad a failed first load is logged and the work goes on: the authenticated key
  // exchange that follows decides the result. On other pads the first load has to succeed.
  if (isH16_) {
    if (auto e = BuildLoadKeyCommand(kSlotKBPK, attr, '0', key, cmd)) return e;
    auto first = GetCmdResult(cmd, kLabel, kLongLimit);
    Wipe(cmd);
    if (first.err) cvnlib::LOGError("ZTPED Load KBPK Key Error %s", *first.err);
    if (auto e = AuthKeys(kSlotKBPK, "KBPK", '2')) return e;
    if (auto e = BuildKeyExchangeCmd(kSlotKBPK, kSlotKBPK, key, cmd)) return e;
  } else {
    if (auto e = BuildLoadKeyCommand(kSlotKBPK, attr, '0', key, cmd)) return e;
    auto first = GetCmdResult(cmd, kLabel, kLongLimit);
    Wipe(cmd);
    if (first.err) {
      cvnlib::LOGError("ZTPED Read Error %s", *first.err);
      return first.err;
    }
    // The second load to the same slot uses write mode '1' and carries the fixed MAC key in place
    // of the new key.
    if (auto e = BuildLoadKeyCommand(kSlotKBPK, attr, '1', FixedMacKey(), cmd)) return e;
  }
  auto last = GetCmdResult(cmd, kLabel, kLongLimit);
  Wipe(cmd);
  if (last.err) {
    cvnlib::LOGError("ZTPED Read Error %s", *last.err);
    return last.err;
  }
  // Replaced only once the pad has accepted the last command, so a failed load leaves the driver's
  // copy as it was. LoadUAK computes its MAC with this value.
  kbpk_ = key;
  return std::nullopt;
}

Err ZTPED::LoadUAK(const Bytes& key) {
  std::lock_guard lk(op_mu_);
  if (!isH16_) {
    auto attr = ReadKeyAttr(kSlotUAK, "UAK");
    if (attr.err) return attr.err;
  }
  if (auto e = AuthKeys(kSlotUAK, "UAK", '2')) return e;
  Bytes cipher, cmd;
  WipeOnExit wipe(cipher, cmd);
  // The command has the layout of BuildKeyExchangeCmd with the UAK slot in both places, but its
  // MAC is made with kbpk_, so that helper cannot be used here as it is.
  if (auto e = app::crypto::TripleDesDecrypt(FixedAuthKey(), key, cipher)) return e;
  cmd.reserve(15u + kvcSize_ + cipher.size() + 4u);
  cmd.push_back(0x23);
  PutWord(cmd, kSlotUAK);
  PutWord(cmd, variationIndex_);
  PutWord(cmd, kSlotUAK);
  cmd.push_back('0');
  cmd.push_back(0x00);
  cmd.push_back(0x80);
  cmd.push_back('0');
  cmd.push_back('1');
  cmd.insert(cmd.end(), kvcSize_, 0x00);
  cmd.insert(cmd.end(), cipher.begin(), cipher.end());
  Wipe(cipher);
  Bytes mac;
  if (auto e = app::crypto::GenMacFirst4(cmd, kbpk_, mac)) {
    Wipe(cmd);
    return e;
  }
  cmd.insert(cmd.end(), mac.begin(), mac.end());
  auto r = GetCmdResult(cmd, "Load UAK", kLongLimit);
  Wipe(cmd);
  if (r.err) {
    cvnlib::LOGError("ZTPED Read Error %s", *r.err);
    return r.err;
  }
  // From here on AuthKeys uses the new key for the working slots. Assigning it before the pad's
  // acceptance would break them after a failed load.
  uak_ = key;
  return std::nullopt;
}

// Writes a working key in two loads, each after its own authentication: first the key with write
// mode '0', then the fixed authentication key with write mode '1'. Any failure in between ends the
// write with that error.
Err ZTPED::WriteKeyZTPED(uint16_t slot, const Bytes& key, std::string_view label,
                         std::string_view use) {
  std::lock_guard lk(op_mu_);
  if (PedDebug()) cvnlib::LOGDebug("ZTEPP Key %d Write Start ", slot);
  auto attr = ReadKeyAttr(slot, label);
  bool empty = false;
  if (attr.err) {
    const bool parsed = !attr.fields.empty();
    // Result 04 is taken as an empty slot, and the first load then carries kAttrNew. Another
    // result code parsed from the reply ends the write.
    if (parsed && attr.fields[0].Value != "04") return attr.err;
    empty = true;
  }
  if (auto e = AuthKeys(slot, label, '1')) return e;
  // Only the exact text "pin" gives the PIN attribute; any other use makes a data key.
  uint8_t flags = use == "pin" ? kAttrPin : kAttrData;
  if (empty) flags |= kAttrNew;
  uint8_t attrBytes[2] = {0x00, flags};
  Bytes cmd;
  if (auto e = BuildLoadKeyCommand(slot, attrBytes, '0', key, cmd)) return e;
  auto first = GetCmdResult(cmd, label, kLongLimit);
  Wipe(cmd);
  if (first.err) {
    cvnlib::LOGError("Epp Read Error %s", *first.err);
    return first.err;
  }
  if (auto e = AuthKeys(slot, std::string(label) + " 31", '1')) return e;
  // The second load carries kAttrNew whether or not the slot was empty.
  attrBytes[1] = static_cast<uint8_t>(flags | kAttrNew);
  if (auto e = BuildLoadKeyCommand(slot, attrBytes, '1', FixedAuthKey(), cmd)) return e;
  auto second = GetCmdResult(cmd, label, kLongLimit);
  Wipe(cmd);
  if (second.err) {
    cvnlib::LOGError("Epp LOADKey Error %s", *second.err);
    return second.err;
  }
  if (PedDebug()) cvnlib::LOGDebug("ZTEPP Key %d Write DONE", slot);
  return std::nullopt;
}

// The default program has a slot of its own. Others are placed by their acquirer index counted
// from the base, so index 2 uses kSlotPinKeyBase + 2. Loading and PIN entry both ask here and so
// reach the same slot.
Err ZTPED::PinKeySlot(uint16_t& slot) const {
  if (GlCurrent().PrgIsDefault()) {
    slot = kSlotPinKey;
    return std::nullopt;
  }
  uint16_t index = 0;
  if (auto e = GlCurrent().GetOtherAcqIndex(index)) return e;
  slot = static_cast<uint16_t>(kSlotPinKeyBase + index);
  return std::nullopt;
}

// The data key counterpart of PinKeySlot, shared by LoadNK and the encryption calls.
Err ZTPED::DataKeySlot(uint16_t& slot) const {
  if (GlCurrent().PrgIsDefault()) {
    slot = kSlotDataKey;
    return std::nullopt;
  }
  uint16_t index = 0;
  if (auto e = GlCurrent().GetOtherAcqIndex(index)) return e;
  slot = static_cast<uint16_t>(kSlotDataKeyBase + index);
  return std::nullopt;
}

Err ZTPED::LoadHostKey(const Bytes& key, bool pinKey) {
  std::lock_guard lk(op_mu_);
  // The same code as the other pads give for a key too short to be double length.
  if (key.size() < 16)
    return cvnlib::NewErrByCode("PED", cvnlib::Format("Key too short %d", key.size()));
  // The host's key arrives encrypted under the transport key. It is brought to the form
  // DoubleLengthForm gives, decrypted here, and written to the pad under the protection of the
  // pad's own keys.
  Bytes wrapped = DoubleLengthForm(key), clear;
  WipeOnExit wipe(wrapped, clear);
  if (auto e = app::crypto::TripleDesDecrypt(app::crypto::GlKeys()->TransportKey, wrapped, clear))
    return e;
  Wipe(wrapped);
  uint16_t slot = 0;
  if (auto e = pinKey ? PinKeySlot(slot) : DataKeySlot(slot)) return e;
  return WriteKeyZTPED(slot, clear, pinKey ? "LoadWK" : "LoadNK", pinKey ? "pin" : "data");
}

Err ZTPED::LoadWK(const Bytes& key) { return LoadHostKey(key, true); }
Err ZTPED::LoadNK(const Bytes& key) { return LoadHostKey(key, false); }

Err ZTPED::DeleteKey(uint16_t slot, std::string_view label) {
  std::lock_guard lk(op_mu_);
  Bytes cmd{0x27};
  PutWord(cmd, slot);
  auto r = GetCmdResult(cmd, cvnlib::Format("%s Delete Key", label), kLongLimit);
  if (r.err) cvnlib::LOGError("ZTPED Delete Key Error %s", *r.err);
  return r.err;
}

Err ZTPED::ClearAllKeys() {
  std::lock_guard lk(op_mu_);
  // Both deletions are attempted even if the first fails, and the first error found is returned.
  Err first = DeleteKey(kSlotUAK, "ClearKeys");
  Err second = DeleteKey(kSlotDeleted, "ClearKeys");
  Err err = first ? first : second;
  if (err) cvnlib::LOGError("ZTPED Read Error %s", *err);
  return err;
}

// --- keypad ---

Err ZTPED::SetEntryMode(char mode, uint16_t code1, uint16_t code2) {
  // Sets what the keypad is open for: '0' closes it, '1' is PIN entry and '2' key entry. The
  // command is 6 bytes, the mode followed by two words.
  std::lock_guard lk(op_mu_);
  Bytes cmd{0x10, static_cast<uint8_t>(mode)};
  PutWord(cmd, code1);
  PutWord(cmd, code2);
  auto r = GetCmdResult(cmd, "Set Pin Entry Mode", kShortLimit);
  if (r.err) cvnlib::LOGError("Set Entry Mode Error %s", *r.err);
  return r.err;
}

Err ZTPED::SetEntryModeClose() { return SetEntryMode('0', 0xFFFF, 0xFFFF); }
Err ZTPED::SetEntryModePin() { return SetEntryMode('1', 0, 0); }
Err ZTPED::SetEntryModeKey() { return SetEntryMode('2', 0, 0); }

Bytes ZTPED::StrToKeyCode(std::string_view text) {
  Bytes codes;
  codes.reserve(text.size());  // a password's codes: no outgrown copies
  for (char c : text) {
    // A character without a key code is logged and left out, so the result can be shorter than the
    // text.
    if (auto code = LookupKeyCode(c)) {
      codes.push_back(*code);
    } else {
      cvnlib::LOGDebug("Warning Key Map not working");
    }
  }
  return codes;
}

// Types text into the pad as if its keys were pressed. The entry mode has to be set beforehand, as
// UpdatePassword does.
Err ZTPED::PedSendVirtualKeys(std::string_view text) {
  std::lock_guard lk(op_mu_);
  Bytes codes = StrToKeyCode(text);
  size_t at = 0;
  do {
    // At most 8 codes go in one command, so 10 codes are sent as 8 and then 2. With no codes at
    // all the loop still runs once and sends the bare command byte.
    const size_t n = std::min<size_t>(8, codes.size() - at);
    Bytes cmd;
    cmd.reserve(1 + n);
    cmd.push_back(0x12);
    cmd.insert(cmd.end(), codes.begin() + static_cast<ptrdiff_t>(at),
               codes.begin() + static_cast<ptrdiff_t>(at + n));
    auto r = GetCmdResult(cmd, "Set Pin Entry Mode", kShortLimit);
    Wipe(cmd);
    if (r.err) {
      cvnlib::LOGError("Send Virtual Keys Error %s", *r.err);
      Wipe(codes);
      return r.err;
    }
    Bytes typed;
    // The key buffer is read back after every block. A count that differs from the block is logged
    // but does not stop the typing.
    if (auto e = ReadKeyBuffer(typed)) {
      Wipe(codes);
      return e;
    }
    if (typed.size() != n) cvnlib::LOGError("Send Keyboard Buffer Size Wrong");
    Wipe(typed);
    at += n;
  } while (at < codes.size());
  Wipe(codes);
  return std::nullopt;
}

Err ZTPED::ReadKeyBuffer(Bytes& codes) {
  std::lock_guard lk(op_mu_);
  codes.clear();
  const uint8_t cmd[] = {0x11};
  auto r = GetCmdResult(cmd, "Read", kShortLimit);
  Err err = r.err;
  if (!err) {
    // The count and the eight key codes; a count beyond them cannot be meaningful.
    if (r.fields.size() < 3 || r.fields[1].HasError || r.fields[1].RawData.empty() ||
        r.fields[1].RawData[0] > 8 || r.fields[2].RawData.size() < r.fields[1].RawData[0]) {
      err = Device("Protocol Error");
    } else {
      // The reply has a fixed area of codes and a count of those in use: with a count of 3, the
      // first three are taken and the rest ignored.
      const size_t n = r.fields[1].RawData[0];
      codes.assign(r.fields[2].RawData.begin(),
                   r.fields[2].RawData.begin() + static_cast<ptrdiff_t>(n));
    }
  }
  Wipe(r.fields);
  if (err) cvnlib::LOGError("Get Pin Err %s", *err);
  return err;
}

// Sends the same command as ReadKeyBuffer, but wipes the returned codes instead of handing them
// on.
Err ZTPED::DeleteKeyBuffer() {
  std::lock_guard lk(op_mu_);
  const uint8_t cmd[] = {0x11};
  auto r = GetCmdResult(cmd, "Delete Buffer", kShortLimit);
  Wipe(r.fields);
  if (r.err) cvnlib::LOGError("PinBlock Clear Buffer Error %s", *r.err);
  return r.err;
}

Err ZTPED::ZTBeepOn() {
  auto r = GetStrCmdResult("153B31", "Beep ON", kLongLimit);
  if (r.err) cvnlib::LOGError("ZTPED Beep On Error %s", *r.err);
  return r.err;
}

Err ZTPED::ZTBeepOff() {
  auto r = GetStrCmdResult("153B30", "Beep OFF", kLongLimit);
  if (r.err) cvnlib::LOGError("ZTPED Beep Off Error %s", *r.err);
  return r.err;
}

// The passwords are not in the command itself: they are typed as virtual keys, the old one in PIN
// mode and the new one in key mode. The keypad is then closed and the command names the slot to
// change.
Err ZTPED::UpdatePassword(uint16_t slot, const std::string& oldPwd, const std::string& newPwd) {
  std::lock_guard lk(op_mu_);
  if (auto e = SetEntryModePin()) return e;
  if (auto e = PedSendVirtualKeys(oldPwd)) return e;
  if (auto e = SetEntryModeKey()) return e;
  if (auto e = PedSendVirtualKeys(newPwd)) return e;
  if (auto e = SetEntryModeClose()) return e;
  Bytes cmd{0x20};
  PutWord(cmd, slot);
  cmd.push_back('0');
  // Pads other than H16 take 16 more zero bytes, which makes the command 20 bytes instead of 4.
  if (!isH16_) cmd.insert(cmd.end(), 16, 0x00);
  auto r = GetCmdResult(cmd, cvnlib::Format("Update PWD %d", slot), kLongLimit);
  if (r.err) cvnlib::LOGError("Update PWD %d Error %s", slot, *r.err);
  return r.err;
}

Err ZTPED::RemoveInstallAuth() {
  std::lock_guard lk(op_mu_);
  if (auto e = SetEntryModePin()) return e;
  // Types the fourth and fifth passwords, so the set-up must have stored both in the pad before it
  // calls this.
  if (auto e = PedSendVirtualKeys(pwd_[3])) return e;
  if (auto e = SetEntryModeKey()) return e;
  if (auto e = PedSendVirtualKeys(pwd_[4])) return e;
  if (auto e = SetEntryModeClose()) return e;
  auto r = GetStrCmdResult("1932", "Remove Auth PWD", kLongLimit);
  if (r.err) cvnlib::LOGError("Remove Auth Error %s", *r.err);
  return r.err;
}

Err ZTPED::KeyTable(char table) {
  Bytes cmd{0x14, static_cast<uint8_t>(table)};
  cmd.insert(cmd.end(), std::begin(kNaturalKeyTable), std::end(kNaturalKeyTable));
  // The 48 zero bytes fill out the part of the table that the natural key codes do not cover.
  cmd.insert(cmd.end(), 48, 0x00);
  return GetCmdResult(cmd, "KeyMap", kKeyMapLimit).err;
}

// --- set-up and checks ---

Err ZTPED::InitialSetupPinPad() {
  std::lock_guard lk(op_mu_);
  if (auto r = GetStrCmdResult("153030", "RESET", kLongLimit); r.err) {
    cvnlib::LOGError("ZTPED Reset Error %s", *r.err);
    return r.err;
  }
  // The size is a length in every key command and in the check value comparison, so it is verified
  // before the pad is told. The usual 3 is sent as 15 38 03.
  if (kvcSize_ < 1 || kvcSize_ > 8) {
    cvnlib::LOGError("ZTPED Protocol KCVSize Wrong");
    return Device("KCVSize Wrong");
  }
  if (auto r = GetStrCmdResult(cvnlib::Format("1538%02d", kvcSize_), "SETKeyLenKCVL", kLongLimit);
      r.err) {
    cvnlib::LOGError("ZTPED KCVL Error %s", *r.err);
    return r.err;
  }
  // From here on a failed step is passed over: each writes its own error line.
  std::string sn;
  (void)GetProductSN(sn);
  (void)ClearAllKeys();
  // Copies, since the loads replace the members; wiped on every way out.
  Bytes kbpk = kbpk_;
  Bytes uak = uak_;
  WipeOnExit wipe(kbpk, uak);
  // The flag comes from the pad information that GetProductSN reads, so that step has to stay
  // above this branch. An H16 pad gets passwords 904 and 905 before its keys and the other three
  // after them; other pads get all five at the end.
  if (isH16_) {
    (void)UpdatePassword(904, factoryPwd_, pwd_[3]);
    (void)UpdatePassword(905, factoryPwd_, pwd_[4]);
    (void)LoadKBPK(kbpk);
    (void)LoadUAK(uak);
    (void)UpdatePassword(901, factoryPwd_, pwd_[0]);
    (void)UpdatePassword(902, factoryPwd_, pwd_[1]);
    (void)UpdatePassword(903, factoryPwd_, pwd_[2]);
    for (char t : {'1', '2', '3'}) (void)KeyTable(t);
  } else {
    (void)LoadKBPK(kbpk);
    (void)LoadUAK(uak);
    for (char t : {'1', '2', '3'}) (void)KeyTable(t);
    for (int i = 0; i < 5; ++i)
      (void)UpdatePassword(static_cast<uint16_t>(kSlotPassword1 + i), factoryPwd_, pwd_[i]);
  }
  (void)RemoveInstallAuth();
  // Success therefore means that the reset and the check value length were accepted. On pads other
  // than H16, CheckKeys can tell afterwards whether the UAK is in place.
  return std::nullopt;
}

Err ZTPED::CheckKeys() {
  std::lock_guard lk(op_mu_);
  if (pedSN_.empty()) {
    std::string sn;
    if (auto e = GetProductSN(sn)) return e;
  }
  // On an H16 pad no check value is compared; having the serial number is enough.
  if (isH16_) return std::nullopt;
  auto attr = ReadKeyAttr(kSlotUAK, "CheckKeys UAK");
  if (attr.err) return attr.err;
  Bytes kcv;
  if (auto e = app::crypto::GetKeyCheckValue(uak_, 0, kvcSize_, kcv)) return e;
  // A reply without this field reads as empty, which cannot equal a check value of kvcSize_ bytes,
  // so it is reported as a pad that needs set-up.
  const Bytes read = attr.fields.size() > 2 ? attr.fields[2].RawData : Bytes();
  if (kcv != read) {
    cvnlib::LOGDebug("UAK KCV notmatch Failed %02x != %02x", kcv, read);
    return cvnlib::NewErrByCode("PED", "ZTPED Required INIT operation");
  }
  cvnlib::LOGDebug("Check Keys Success");
  return std::nullopt;
}

// Checks the pad but loads nothing. Loading the keys is left to InitialSetupPinPad.
Err ZTPED::InitPedDevice() {
  std::lock_guard lk(op_mu_);
  if (auto e = CheckKeys()) {
    cvnlib::LOGError("ZT Check Key Error %s ", *e);
    return e;
  }
  return std::nullopt;
}

// --- PIN entry ---

Err ZTPED::GetPinBlock(const std::string& pan, Bytes& pinBlock) {
  std::lock_guard lk(op_mu_);
  pinBlock.clear();
  if (PedDebug()) cvnlib::LOGDebug("PinBlock Start");
  // The PIN field is bound to the 12 digits before the check digit.
  const bool digits =
      std::all_of(pan.begin(), pan.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (pan.size() < kMinPanDigits || !digits)
    return cvnlib::NewErrByCode("PED", cvnlib::Format("Card number too short %d", pan.size()));
  uint16_t slot = 0;
  if (auto e = PinKeySlot(slot)) return e;

  Bytes left;
  // Keys pressed before the entry started must not count towards the PIN, so the buffer is emptied
  // first.
  if (auto e = ReadKeyBuffer(left)) return e;  // its own error line
  if (!left.empty()) {
    Wipe(left);
    if (auto e = DeleteKeyBuffer()) return e;
  }

  // Holds one asterisk for each digit. The pad reports every digit with the same code, so the host
  // learns the length of the PIN and not its value.
  std::string pass;
  SetPassBuffer(pass);
  platform::Clock& clock = platform::GetClock();
  const auto start = clock.SteadyNow();
  (void)ZTBeepOn();
  if (auto e = SetEntryModePin()) {
    (void)SetEntryModeClose();
    (void)ZTBeepOff();
    return e;
  }

  Err outcome;
  bool complete = false;
  Err readErr;
  while (!outcome && !complete) {
    // The limit covers the whole entry and is tested before each read of the buffer; pressing keys
    // does not extend it.
    if (clock.SteadyNow() - start > kPinEntryLimit) {
      cvnlib::LOGError("PinEnter Timeout Reached");
      outcome = cvnlib::NewErrByCode("TIMEOUT", "Пин оруулах хугацаа хэтэрлээ");
      break;
    }
    Bytes codes;
    if (auto e = ReadKeyBuffer(codes)) {
      // Kept instead of returned at once, so the keypad and the beep are still switched off below.
      readErr = e;
      break;
    }
    for (uint8_t c : codes) {
      switch (c) {
        // The break leaves just the switch, so the rest of this batch is still worked through. The
        // outcome set here ends the loop and takes precedence over a completed entry.
        case kKeyEsc:
          pass.clear();
          outcome = cvnlib::NewErrByCode("CANCEL", "Хэрэглэгч цуцалсан");
          break;
        case kKeyDigit:
          pass.push_back('*');
          break;
        case kKeyBackspace:
          if (!pass.empty()) pass.pop_back();
          break;
        case kKeyEnter:
        case kKeyBlank:
          cvnlib::LOGDebug("Press Enter Show PassBuffer %s", pass);
          // Enter counts from four digits on. With fewer it is ignored and the entry goes on.
          if (pass.size() > 3) complete = true;
          break;
        default:
          break;
      }
      SetPassBuffer(pass);
    }
    // Six digits end the entry without Enter.
    if (!codes.empty() && pass.size() >= 6) complete = true;
    Wipe(codes);
  }
  // Every way out closes the keypad and the beep.
  (void)SetEntryModeClose();
  (void)ZTBeepOff();
  if (readErr) return readErr;
  if (outcome) {
    cvnlib::LOGError("Pin Entry Result Last %s", *outcome);
    return outcome;
  }
  const size_t n = pass.size();
  // Possible although six digits end the entry, because that test follows a whole batch: 5 digits
  // and then a batch of 8 make 13. Up to 12, the length also fits the low nibble written below.
  if (n > 12) return cvnlib::NewErrByCode("PED", cvnlib::Format("PIN too long %d", n));
  // Done after the entry, immediately before the command that uses the slot's key.
  if (auto e = AuthKeys(slot, "PinBlock", '2')) {
    cvnlib::LOGError("PB Auth %s", *e);
    return e;
  }
  Bytes cmd;
  WipeOnExit wipe(cmd);
  // The size is exact: 11 bytes of head, 8 of PIN field, 2 between, 8 of PAN field and 8 at the
  // end. A byte added to the command must be added here.
  cmd.reserve(37);  // the card number goes in whole, never into a buffer outgrown later
  cmd.push_back(0x41);
  PutWord(cmd, slot);
  PutWord(cmd, variationIndex_);
  cmd.push_back(0x01);
  cmd.push_back(0x03);
  cmd.push_back(0x00);
  cmd.push_back(0x00);
  PutWord(cmd, variationIndex_);
  // The control and length nibbles of the PIN field: n as one byte, then the fill digits.
  cmd.push_back(static_cast<uint8_t>(n));
  // For a PIN of four digits the field becomes 04 FF FF FF FF FF FF FF. The digits themselves stay
  // in the pad.
  cmd.insert(cmd.end(), 7, 0xFF);
  cmd.push_back(0x03);
  cmd.push_back(static_cast<uint8_t>(n));
  // The PAN field: 0000 and the 12 digits before the check digit.
  const char* twelve = pan.data() + (pan.size() - 13);
  cmd.push_back(0x00);
  cmd.push_back(0x00);
  // Packs two digits into each byte. Card number 1234567890123456 starts at its fourth digit and
  // gives 45 67 89 01 23 45, leaving out the final 6. The start is 13 from the end, so
  // kMinPanDigits must not fall below 13.
  for (size_t i = 0; i < 12; i += 2)
    cmd.push_back(static_cast<uint8_t>(((twelve[i] - '0') << 4) | (twelve[i + 1] - '0')));
  cmd.push_back(0x12);
  cmd.insert(cmd.end(), 7, 0x00);
  auto r = GetCmdResult(cmd, "Pinblock", kLongLimit);
  WipeOnExit wipeReply(r.fields);
  Wipe(cmd);
  if (r.err) {
    cvnlib::LOGError("Get Pinblock Error %s", *r.err);
    return r.err;
  }
  if (r.fields.size() > 1) pinBlock = r.fields[1].RawData;
  return std::nullopt;
}

// --- encryption inside the pad ---

Err ZTPED::sendCryptoData(const Bytes& data, std::string_view how, Bytes& out) {
  std::lock_guard lk(op_mu_);
  out.clear();
  uint16_t slot = 0;
  if (auto e = DataKeySlot(slot)) return e;
  (void)AuthKeys(slot, "Encrypt", '2');
  // The data padded with zero bytes to a multiple of 8, in one buffer.
  Bytes cmd, padded((data.size() + 7) / 8 * 8, 0x00);
  WipeOnExit wipe(cmd, padded);
  // The buffer is already zeroed and rounded up, so 13 bytes of data become 16 with three zeros at
  // the end. The true length is not sent, and a caller that needs it after decryption must keep
  // it.
  std::copy(data.begin(), data.end(), padded.begin());
  cmd.reserve(18 + padded.size());
  cmd.push_back(0x46);
  PutWord(cmd, slot);
  PutWord(cmd, variationIndex_);
  PutWord(cmd, slot);
  cmd.insert(cmd.end(), 8, 0x00);
  cmd.push_back('1');
  // Any text other than "ENC" selects 'A', the value used for decryption.
  cmd.push_back(how == "ENC" ? '1' : 'A');
  cmd.push_back('2');
  cmd.insert(cmd.end(), padded.begin(), padded.end());
  Wipe(padded);
  auto r = GetCmdResult(cmd, "Crypto", kShortLimit);
  WipeOnExit wipeReply(r.fields);
  Wipe(cmd);
  if (r.err) {
    cvnlib::LOGError("Crypto Error %s", *r.err);
    return r.err;
  }
  if (r.fields.size() > 1) out = r.fields[1].RawData;
  return std::nullopt;
}

// Both directions share the data key slot of the current program, the padding and the command, and
// differ in one byte.
Err ZTPED::EncryptByPED(const Bytes& data, Bytes& out) { return sendCryptoData(data, "ENC", out); }
Err ZTPED::DecryptByPED(const Bytes& data, Bytes& out) { return sendCryptoData(data, "DEC", out); }

}  // namespace app::hw
