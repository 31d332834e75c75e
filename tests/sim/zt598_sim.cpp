/*
 * Plays the pad's side of the serial protocol. Consume cuts the received bytes into frames and
 * checks them, Handle logs the command and picks a scripted failure or the result of Answer, and
 * SendReply frames the result and applies an armed fault. Tests set up and read the same state
 * from their own thread, so it is guarded by mu_, which Handle holds while Answer runs. Commands
 * build on each other: 0x24 hands out a random, 0x25 uses it to authorise one slot, and a key
 * load, PIN block or cipher command then spends that authorisation.
 */
#include "sim/zt598_sim.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/devices/kiosk_tables.hpp"
#include "app/hw/zt598_link.hpp"

namespace sim {

using cvnlib::Bytes;
namespace zt = app::hw::zt598;

namespace {

constexpr uint16_t kSlotUak = 0;
// The key in this slot checks the MAC of 0x22 loads into other slots, so it has to be loaded
// before them.
constexpr uint16_t kSlotKbpk = 888;
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kNoKey = 0x04;
constexpr uint8_t kMacBad = 0x15;
constexpr uint8_t kPasswordBad = 0x25;
constexpr uint8_t kNotAuthenticated = 0x81;
constexpr uint8_t kLengthBad = 0x01;

// The key slot 0 holds when the pad leaves the factory, and again after it is deleted.
Bytes FactoryUak() { return Bytes(24, 0x5C); }

// Reads a little-endian 16-bit value: bytes 78 03 give 0x0378 = 888. Data that is too short gives
// 0, which is also a real slot number, so a caller that must tell the two apart checks the length
// first.
uint16_t Word(const Bytes& d, size_t at) {
  return at + 1 < d.size() ? static_cast<uint16_t>(d[at] | (d[at + 1] << 8)) : 0;
}

// Clamps to the data present, so the result can be shorter than n, and is empty when `at` lies
// past the end.
Bytes Slice(const Bytes& d, size_t at, size_t n) {
  if (at >= d.size()) return Bytes();
  n = std::min(n, d.size() - at);
  return Bytes(d.begin() + static_cast<ptrdiff_t>(at), d.begin() + static_cast<ptrdiff_t>(at + n));
}

Bytes Kcv(const Bytes& key, size_t n) {
  Bytes out;
  (void)app::crypto::GetKeyCheckValue(key, 0, n, out);
  return out;
}

// The character of a virtual key code (its keypad position), 0 for none.
char CharOfCode(uint8_t code) {
  for (const auto& row : app::hw::glZT598KeyCodes)
    if (row.code == code) return row.key;
  return 0;
}

// The decode result is dropped. If it leaves the key empty, MacOk refuses whatever is checked
// under it.
Bytes HexSecret(const char* name) {
  Bytes b;
  (void)app::crypto::HexDecode(app::crypto::TestSecretValue(name), b);
  return b;
}

}  // namespace

// The constructor is private, so a simulator is made here. The pty has to be open before the
// device starts; if opening fails the caller gets null and `error` is left to OpenPty.
std::unique_ptr<Zt598Sim> Zt598Sim::Start(Options options, std::string* error) {
  std::unique_ptr<Zt598Sim> sim(new Zt598Sim(std::move(options)));
  if (!sim->OpenPty(error)) return nullptr;
  // Qualified because the static Start of this class hides the base's method of that name.
  sim->PtyDevice::Start();
  return sim;
}

// Slot 0 starts with the factory key and slot 888 empty. Until 888 is filled, 0x22 loads into
// other slots fail their MAC check, because MacOk refuses an empty key.
Zt598Sim::Zt598Sim(Options options)
    : PtyDevice(std::chrono::milliseconds(50)), options_(std::move(options)) {
  slots_[kSlotUak] = Slot{FactoryUak(), 0x80};
  const std::string factory = app::crypto::TestSecretValue(app::crypto::kSecretZtFactoryPassword);
  for (uint16_t s = 901; s <= 905; ++s) passwords_[s] = factory;
  fixed_mac_key_ = HexSecret(app::crypto::kSecretZtFixedMacKey);
  fixed_auth_key_ = HexSecret(app::crypto::kSecretZtFixedAuthKey);
}

// Stop has to be called here and not left to the base destructor: by then the members that Consume
// works on are destroyed and the override is no longer reachable.
Zt598Sim::~Zt598Sim() { Stop(); }

// Holds one result per code, so a second call before the first is used replaces it.
void Zt598Sim::FailNext(uint8_t code, uint8_t result) {
  std::lock_guard lk(mu_);
  fail_next_[code] = result;
}

// Entries queue up and are tried in the order added, so giving the same prefix twice fails two
// matching commands.
void Zt598Sim::FailNextMatching(Bytes prefix, uint8_t result) {
  std::lock_guard lk(mu_);
  fail_matching_.emplace_back(std::move(prefix), result);
}

void Zt598Sim::InjectFault(uint8_t code, Fault fault) {
  std::lock_guard lk(mu_);
  faults_[code] = fault;
}

void Zt598Sim::QueueKeypad(std::vector<std::string> reads) {
  std::lock_guard lk(mu_);
  for (auto& r : reads) keypad_.push_back(std::move(r));
}

// The new observer takes effect with the next command; one being handled keeps the copy it took.
void Zt598Sim::SetObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard lk(mu_);
  observer_ = std::move(observer);
}

std::vector<Zt598Sim::Command> Zt598Sim::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

std::vector<uint8_t> Zt598Sim::CommandCodes() const {
  std::lock_guard lk(mu_);
  std::vector<uint8_t> out;
  for (const auto& c : commands_) out.push_back(c.code);
  return out;
}

// Empties both logs, but slots, passwords, queued keys and armed failures or faults stay as they
// are.
void Zt598Sim::ClearCommands() {
  std::lock_guard lk(mu_);
  commands_.clear();
  load_flags_.clear();
}

std::optional<Bytes> Zt598Sim::SlotKey(uint16_t slot) const {
  std::lock_guard lk(mu_);
  auto it = slots_.find(slot);
  if (it == slots_.end()) return std::nullopt;
  return it->second.key;
}

// Gives 0 for an empty slot as well as for a key stored with flags 0; SlotKey tells them apart.
uint8_t Zt598Sim::SlotAttr(uint16_t slot) const {
  std::lock_guard lk(mu_);
  auto it = slots_.find(slot);
  return it == slots_.end() ? 0 : it->second.attr;
}

// Puts a key in place without MAC or authorisation. An existing slot keeps its flags, a new one
// gets 0.
void Zt598Sim::SetSlotKey(uint16_t slot, const Bytes& key) {
  std::lock_guard lk(mu_);
  slots_[slot].key = key;
}

std::string Zt598Sim::Password(uint16_t slot) const {
  std::lock_guard lk(mu_);
  auto it = passwords_.find(slot);
  return it == passwords_.end() ? std::string() : it->second;
}

bool Zt598Sim::InstallAuthRemoved() const {
  std::lock_guard lk(mu_);
  return install_auth_removed_;
}

char Zt598Sim::EntryMode() const {
  std::lock_guard lk(mu_);
  return mode_;
}

bool Zt598Sim::BeepOn() const {
  std::lock_guard lk(mu_);
  return beep_;
}

std::vector<uint8_t> Zt598Sim::LoadFlags() const {
  std::lock_guard lk(mu_);
  return load_flags_;
}

// Handles the complete frames in `in` and leaves an unfinished one there, to be completed by later
// bytes.
void Zt598Sim::Consume(Bytes& in) {
  // Frames: STX 00 SEQ LEN(2, little-endian) DATA ETX CRC(2).
  for (;;) {
    // Bytes ahead of an STX are noise and are dropped; without an STX the buffer ends up empty.
    auto stx = std::find(in.begin(), in.end(), zt::kStx);
    in.erase(in.begin(), stx);
    // LEN sits in bytes 3 and 4, so it can't be read before five bytes are there.
    if (in.size() < 5) break;
    const size_t len = in[3] | (in[4] << 8);
    if (in.size() < len + zt::kFrameOverhead) break;
    Bytes frame(in.begin(), in.begin() + static_cast<ptrdiff_t>(len + zt::kFrameOverhead));
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(frame.size()));
    // With LEN 2, DATA is at 5-6, ETX at 7 and the CRC at 8-9, low byte first. The CRC covers the
    // first 8 bytes, STX to ETX.
    const uint16_t crc = static_cast<uint16_t>(frame[len + 6] | (frame[len + 7] << 8));
    if (frame[1] != 0x00 || frame[len + 5] != zt::kEtx ||
        crc != zt::ZTCRCCalc(std::span<const uint8_t>(frame).first(len + 6))) {
      // A damaged frame gets no reply. It is logged under code 0xFF so that tests can see it
      // arrived.
      std::lock_guard lk(mu_);
      commands_.push_back(Command{frame[2], 0xFF, len, "bad frame"});
      continue;
    }
    Handle(frame[2], Slice(frame, 5, len));
  }
}

// Locks mu_ itself, so it must be called without it. The reply is worked out under the lock, while
// the observer call and the sending happen after it is released.
void Zt598Sim::Handle(uint8_t seq, const Bytes& data) {
  Fault fault = Fault::None;
  Bytes reply;
  std::function<void(const std::string&)> observer;
  std::string line;
  {
    std::lock_guard lk(mu_);
    observer = observer_;
    // Empty DATA counts as code 0, the same key that stands for "any" in the fault and failure
    // maps.
    const uint8_t code = data.empty() ? 0 : data[0];
    Command c{seq, code, data.size(), ""};
    if (zt::IsMaskedCommand(code, zt::kSent)) {
      c.shown = cvnlib::Format("CMD %02X (%d bytes)", code, data.size());
    } else {
      c.shown = cvnlib::Format("%X", data);
    }
    line = cvnlib::Format("seq %d: %s", seq, c.shown);
    commands_.push_back(std::move(c));
    // A fault set for this very code goes before one set for 0. It is erased once picked, so it
    // affects a single reply.
    for (uint8_t key : {code, uint8_t{0}}) {
      if (auto it = faults_.find(key); it != faults_.end()) {
        fault = it->second;
        faults_.erase(it);
        break;
      }
    }
    bool failed = false;
    // Prefix failures are tried before those by code. A scripted failure skips Answer, so the
    // command changes no pad state, and an authorisation it would have spent remains.
    for (auto it = fail_matching_.begin(); it != fail_matching_.end(); ++it) {
      if (data.size() >= it->first.size() &&
          std::equal(it->first.begin(), it->first.end(), data.begin())) {
        reply = {it->second};
        fail_matching_.erase(it);
        failed = true;
        break;
      }
    }
    for (uint8_t key : {code, uint8_t{0}}) {
      if (failed) break;
      if (auto it = fail_next_.find(key); it != fail_next_.end()) {
        reply = {it->second};
        fail_next_.erase(it);
        failed = true;
        break;
      }
    }
    if (!failed) reply = Answer(data);
  }
  // Called without mu_, so the observer may use the locking accessors. It sees the result before a
  // fault damages the reply.
  if (observer) observer(line + cvnlib::Format(" -> result %02X", reply.empty() ? 0 : reply[0]));
  SendReply(seq, std::move(reply), fault);
}

// An empty key or a failed calculation counts as a mismatch. The vectors are compared whole, so a
// MAC of another length fails too.
bool Zt598Sim::MacOk(const Bytes& body, const Bytes& key, const Bytes& mac) const {
  Bytes want;
  if (key.empty() || app::crypto::GenMacFirst4(body, key, want)) return false;
  return want == mac;
}

// Reads slots_ without locking; the caller must hold mu_.
Bytes Zt598Sim::KeyOf(uint16_t slot) const {
  auto it = slots_.find(slot);
  return it == slots_.end() ? Bytes() : it->second.key;
}

// Called with mu_ held.
Bytes Zt598Sim::Answer(const Bytes& d) {
  const uint8_t code = d.empty() ? 0 : d[0];
  switch (code) {
    case 0x10: {  // entry mode
      if (d.size() != 6) return {kLengthBad};
      const char mode = static_cast<char>(d[1]);
      // Only a change from '0' to '1' starts afresh. Going from '1' to '2' must keep what was
      // typed, since 0x19 and 0x20 compare the text of both modes.
      if (mode == '1' && mode_ == '0') {
        typed_pin_mode_.clear();
        typed_key_mode_.clear();
        pin_digits_.clear();
      }
      mode_ = mode;
      return {kOk};
    }
    case 0x11: {  // read (and empty) the key buffer
      // The next scripted text is taken once the buffer has been read empty, and only during PIN
      // entry.
      if (key_buffer_.empty() && mode_ == '1' && !keypad_.empty()) {
        const std::string keys = keypad_.front();
        keypad_.pop_front();
        for (char k : keys) {
          if (k >= '0' && k <= '9') {
            // The host sees 00 in place of the digit; the digit itself is kept for the PIN block
            // of 0x41.
            key_buffer_.push_back(0x00);
            pin_digits_.push_back(k);
          } else if (k == 'E') {
            key_buffer_.push_back(0x0D);
          } else if (k == 'B') {
            key_buffer_.push_back(0x08);
            if (!pin_digits_.empty()) pin_digits_.pop_back();
          } else if (k == 'X') {
            key_buffer_.push_back(0x1B);
            pin_digits_.clear();
          } else if (k == ' ') {
            key_buffer_.push_back(0x20);
          }
        }
      }
      // A read returns at most 8 keys and leaves the rest for the next. The reply is padded to 10
      // bytes: "12E" gives 00 03 00 00 0D and five zeros. The count is needed because digits look
      // like padding.
      const size_t n = std::min<size_t>(8, key_buffer_.size());
      Bytes r{kOk, static_cast<uint8_t>(n)};
      r.insert(r.end(), key_buffer_.begin(), key_buffer_.begin() + static_cast<ptrdiff_t>(n));
      r.resize(10, 0x00);
      key_buffer_.erase(key_buffer_.begin(), key_buffer_.begin() + static_cast<ptrdiff_t>(n));
      return r;
    }
    case 0x12: {  // virtual keys
      if (d.size() > 9) return {kLengthBad};
      for (size_t i = 1; i < d.size(); ++i) {
        const char c = CharOfCode(d[i]);
        if (mode_ == '1') typed_pin_mode_.push_back(c);
        if (mode_ == '2') typed_key_mode_.push_back(c);
        // Virtual keys don't reach pin_digits_, so they add nothing to the PIN of 0x41.
        key_buffer_.push_back(mode_ == '1' ? 0x00 : d[i]);
      }
      return {kOk};
    }
    case 0x14:
      return d.size() == 66 ? Bytes{kOk} : Bytes{kLengthBad};
    case 0x15:
      if (d.size() != 3) return {kLengthBad};
      if (d[1] == ';') beep_ = d[2] == '1';
      return {kOk};
    case 0x16: {  // information
      Bytes r{kOk, 0x01};
      r.insert(r.end(), {0x10, 0x00, 0x00, 0x00, 0x00, 0x00});      // DES, RSA, CA counts
      r.insert(r.end(), {0x00, 0x07, 0x01, 0x01, 0x01, 0x00, 0x01,  // algorithms, PIN format
                         0x01, 0x00, 0x03, 0x01, 0x00, 0x10});
      // Fixed-width fields: shorter texts are padded with zeros, longer ones cut, so the reply
      // keeps its length of 62 bytes.
      Bytes hw(16, 0x00), model(8, 0x00), id(8, 0x00);
      std::copy_n(options_.hw_version.begin(), std::min<size_t>(16, options_.hw_version.size()),
                  hw.begin());
      const std::string m = "ZT598";
      std::copy(m.begin(), m.end(), model.begin());
      std::copy_n(options_.epp_id.begin(), std::min<size_t>(8, options_.epp_id.size()), id.begin());
      r.insert(r.end(), hw.begin(), hw.end());
      r.insert(r.end(), model.begin(), model.end());
      r.insert(r.end(), id.begin(), id.end());
      r.push_back(0x64);
      r.insert(r.end(), 8, 0xC1);
      return r;
    }
    case 0x19:  // remove installation authentication
      if (d.size() != 2 || d[1] != '2') return {kLengthBad};
      // Needs password 904 typed in mode '1' and 905 in mode '2', both exactly.
      if (typed_pin_mode_ != passwords_[904] || typed_key_mode_ != passwords_[905])
        return {kPasswordBad};
      install_auth_removed_ = true;
      return {kOk};
    case 0x20: {  // change an administrator password
      const uint16_t slot = Word(d, 1);
      const bool h16 = options_.hw_version.find("H16") != std::string::npos;
      // H16 firmware sends 4 bytes here, other versions 20. The slot range is checked before
      // passwords_[slot] is used, which would otherwise add an entry.
      if (d.size() != (h16 ? 4u : 20u) || slot < 901 || slot > 905) return {kLengthBad};
      // The current password is typed in mode '1', the new one, 16 keys long, in mode '2'.
      if (typed_pin_mode_ != passwords_[slot] || typed_key_mode_.size() != 16)
        return {kPasswordBad};
      passwords_[slot] = typed_key_mode_;
      return {kOk};
    }
    case 0x22: {  // load a key under a MAC
      if (d.size() != 39) return {kLengthBad};
      const uint16_t slot = Word(d, 1);
      const char writeMode = static_cast<char>(d[3]);
      const uint8_t flags = d[5];
      const Bytes key = Slice(d, 11, 24), mac = Slice(d, 35, 4), body = Slice(d, 0, 35);
      // Logged before the MAC check, so refused loads show up in LoadFlags too.
      load_flags_.push_back(flags);
      const Bytes macKey = slot == kSlotKbpk ? fixed_mac_key_ : KeyOf(kSlotKbpk);
      if (!MacOk(body, macKey, mac)) return {kMacBad};
      if (slot != kSlotKbpk) {
        // A bad MAC returns earlier and leaves the authorisation in place; a successful check
        // spends it, so the next load needs a new 0x25.
        if (authorised_slot_ != slot) return {kNotAuthenticated};
        authorised_slot_.reset();
      }
      auto it = slots_.find(slot);
      // Write mode '1' on a filled slot changes the flags alone; on an empty slot the key is
      // stored as in other modes.
      if (writeMode == '1' && it != slots_.end()) {
        it->second.attr = flags;
      } else {
        slots_[slot] = Slot{key, flags};
      }
      Bytes r{kOk};
      // Taken from the slot, not the command, so write mode '1' reports the key that was kept.
      Bytes kcv = Kcv(slots_[slot].key, 3);
      r.insert(r.end(), kcv.begin(), kcv.end());
      return r;
    }
    case 0x23: {  // load a key enciphered under the fixed authentication key
      if (d.size() != 43) return {kLengthBad};
      // slot1 selects the MAC key and must be the authorised slot; slot2 receives the key.
      const uint16_t slot1 = Word(d, 1), slot2 = Word(d, 5);
      const Bytes cipher = Slice(d, 15, 24), mac = Slice(d, 39, 4), body = Slice(d, 0, 39);
      Bytes macKey = slot1 == kSlotKbpk  ? fixed_auth_key_
                     : slot1 == kSlotUak ? KeyOf(kSlotKbpk)
                                         : KeyOf(kSlotUak);
      if (!MacOk(body, macKey, mac)) return {kMacBad};
      if (authorised_slot_ != slot1) return {kNotAuthenticated};
      authorised_slot_.reset();
      Bytes key;
      // The field goes through the encrypt direction, so the sender has to prepare it with the
      // decrypt direction under the same key.
      if (app::crypto::TripleDesEncrypt(fixed_auth_key_, cipher, key)) return {kMacBad};
      slots_[slot2] = Slot{key, 0x80};
      Bytes r{kOk};
      Bytes kcv = Kcv(key, 8);
      r.insert(r.end(), kcv.begin(), kcv.end());
      return r;
    }
    case 0x24: {  // random
      // Replaces the earlier random, so 0x25 must echo the latest one.
      last_random_.assign(8, 0);
      RAND_bytes(last_random_.data(), static_cast<int>(last_random_.size()));
      Bytes r{kOk};
      r.insert(r.end(), last_random_.begin(), last_random_.end());
      return r;
    }
    case 0x25: {  // authenticate the use of a slot
      if (d.size() != 24) return {kLengthBad};
      const uint16_t slot = Word(d, 1);
      const Bytes eppRandom = Slice(d, 4, 8), mac = Slice(d, 20, 4), body = Slice(d, 0, 20);
      const Bytes macKey =
          slot == kSlotUak || slot == kSlotKbpk ? fixed_auth_key_ : KeyOf(kSlotUak);
      // The echo is 8 bytes, so it can't match when no random is outstanding. A refused attempt
      // leaves the random usable.
      if (eppRandom != last_random_ || !MacOk(body, macKey, mac)) return {0x80};
      last_random_.clear();
      // One slot is authorised at a time; a new success replaces an unused one.
      authorised_slot_ = slot;
      Bytes r{kOk};
      r.insert(r.end(), d.begin() + 12, d.begin() + 20);
      r.insert(r.end(), eppRandom.begin(), eppRandom.end());
      r.insert(r.end(), mac.begin(), mac.end());
      return r;
    }
    case 0x27: {  // delete
      const uint16_t slot = Word(d, 1);
      if (slot == kSlotUak) {
        // Slot 0 goes back to the factory key instead of becoming empty, as slots other than 0 and
        // 888 are authenticated under it.
        slots_[kSlotUak] = Slot{FactoryUak(), 0x80};
      } else {
        slots_.erase(slot);
      }
      return {kOk};
    }
    case 0x28: {  // attributes and check value
      const uint16_t slot = Word(d, 1);
      auto it = slots_.find(slot);
      if (it == slots_.end()) return {kNoKey};
      Bytes r{kOk, 0x00, it->second.attr};
      Bytes kcv = Kcv(it->second.key, 3);
      r.insert(r.end(), kcv.begin(), kcv.end());
      return r;
    }
    case 0x41: {  // PIN block, ISO 9564 format 0
      if (d.size() != 37) return {kLengthBad};
      const uint16_t slot = Word(d, 1);
      const Bytes key = KeyOf(slot);
      if (key.empty()) return {kNoKey};
      if (authorised_slot_ != slot) return {kNotAuthenticated};
      authorised_slot_.reset();
      // The digits entered must match the count in the command. The authorisation is already spent
      // here, so a retry needs a new 0x25.
      if (pin_digits_.size() != d[20] || pin_digits_.empty()) return {0x20};
      Bytes pinField = Slice(d, 11, 8);  // n, then the fill digits
      // Digits overwrite the nibbles after the first byte: 04 FF FF FF with PIN 1234 becomes 04 12
      // 34 FF. Fill nibbles past the PIN stay as sent.
      for (size_t i = 0; i < pin_digits_.size() && i < 14; ++i) {
        const size_t nibble = 2 + i;
        uint8_t& b = pinField[nibble / 2];
        const uint8_t v = static_cast<uint8_t>(pin_digits_[i] - '0');
        b = nibble % 2 ? static_cast<uint8_t>((b & 0xF0) | v)
                       : static_cast<uint8_t>((b & 0x0F) | (v << 4));
      }
      const Bytes block = app::crypto::XorBytes(pinField, Slice(d, 21, 8));
      Bytes enc;
      if (app::crypto::TripleDesEncrypt(key, block, enc)) return {0x73};
      Bytes r{kOk};
      r.insert(r.end(), enc.begin(), enc.end());
      // Cleared only on success; after an error the digits are still there for another try.
      pin_digits_.clear();
      return r;
    }
    case 0x46: {  // cipher under the data key
      if (d.size() < 18) return {kLengthBad};
      const uint16_t slot = Word(d, 1);
      const Bytes key = KeyOf(slot);
      if (key.empty()) return {kNoKey};
      if (authorised_slot_ != slot) return {kNotAuthenticated};
      authorised_slot_.reset();
      const Bytes input = Slice(d, 18, d.size() - 18);
      // Input must be whole 8-byte blocks. The authorisation is gone even when this check refuses.
      if (input.size() % 8) return {0x18};
      Bytes out;
      auto err = d[16] == '1' ? app::crypto::TripleDesEncrypt(key, input, out)
                              : app::crypto::TripleDesDecrypt(key, input, out);
      if (err) return {0x73};
      Bytes r{kOk};
      r.insert(r.end(), out.begin(), out.end());
      return r;
    }
    default:
      return {0x72};  // COMMAND UNSUPP
  }
}

// Silence and HangUp send nothing. The other faults change one thing in an otherwise valid reply.
void Zt598Sim::SendReply(uint8_t seq, Bytes data, Fault fault) {
  if (fault == Fault::Silence) return;
  if (fault == Fault::HangUp) {
    HangUp();
    return;
  }
  // Emptied before framing, so the frame still has a fitting length and CRC.
  if (fault == Fault::EmptyData) data.clear();
  uint8_t replySeq = seq;
  // Wraps from 255 to 1, skipping 0.
  if (fault == Fault::NextSeq) replySeq = seq >= 255 ? 1 : static_cast<uint8_t>(seq + 1);
  Bytes frame = zt::PrepData(replySeq, data);
  // The damage is done after framing and the CRC isn't recalculated. ETX is third from the end,
  // ahead of the two CRC bytes.
  if (fault == Fault::BadStx) frame[0] = 0x7F;
  if (fault == Fault::BadSecond) frame[1] = 0x01;
  if (fault == Fault::BadEtx) frame[frame.size() - 3] = 0x04;
  if (fault == Fault::BadCrc) frame[frame.size() - 1] ^= 0xFF;
  SendSplit(frame);
}

}  // namespace sim
