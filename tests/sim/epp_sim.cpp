/*
 * Plays the pad's side of a serial link. Consume cuts frames out of the incoming bytes, Handle
 * records each well-formed one and picks its reply, and Answer works that reply out from the state
 * earlier commands left. GK and RA supply what BC is checked against, LK fills the slots that PB
 * and DO cipher under, and RP sets the PIN that PB enciphers. The setters a test calls share this
 * state with the device side under mu_.
 */
#include "sim/epp_sim.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/hw/epp_ped.hpp"

namespace sim {

using cvnlib::Bytes;

namespace {

constexpr uint8_t kMutualCheckFailed = 0x36;
constexpr uint8_t kNoKey = 0x0E;
constexpr uint8_t kFormat = 0x03;
// Keys are typed after the reply to RP has ended on the driver's side.
constexpr std::chrono::milliseconds kKeyDelay{300};

// A reply is 0x02, the status letter, a two-byte big-endian data length and the data, with no
// check bytes after it: eight data bytes under 'S' start 02 53 00 08.
Bytes Reply(uint8_t status, const Bytes& data) {
  // Sized up front: g++ 12 wrongly warns (-Warray-bounds) about an insert after a braced start.
  Bytes r;
  r.reserve(4 + data.size());
  for (uint8_t b : {uint8_t{0x02}, status, static_cast<uint8_t>(data.size() >> 8),
                    static_cast<uint8_t>(data.size() & 0xFF)})
    r.push_back(b);
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// Data too short to hold both bytes reads as 0, so a truncated command addresses slot 0.
uint16_t BE16(const Bytes& d, size_t at) {
  return at + 1 < d.size() ? static_cast<uint16_t>((d[at] << 8) | d[at + 1]) : 0;
}

}  // namespace

// Returns null when the pty cannot be opened. The base's Start is named in full because this
// static one hides it.
std::unique_ptr<EppSim> EppSim::Start(std::string* error) {
  std::unique_ptr<EppSim> sim(new EppSim());
  if (!sim->OpenPty(error)) return nullptr;
  sim->PtyDevice::Start();
  return sim;
}

EppSim::EppSim() : PtyDevice(std::chrono::milliseconds(50)) {
  (void)app::crypto::HexDecode(app::crypto::TestSecretValue(app::crypto::kSecretEppMutualCheckKey),
                               mutual_key_);
}

// Stopped here and not left to the base: Consume is virtual and uses members that are gone once
// this destructor ends.
EppSim::~EppSim() { Stop(); }

void EppSim::SetChallengeSize(size_t n) {
  std::lock_guard lk(mu_);
  challenge_size_ = n;
}

// An empty value brings the random one back. A fixed challenge also overrides the size set by
// SetChallengeSize.
void EppSim::SetFixedChallenge(Bytes challenge, Bytes random) {
  std::lock_guard lk(mu_);
  fixed_challenge_ = std::move(challenge);
  fixed_random_ = std::move(random);
}

Bytes EppSim::LastBcData() const {
  std::lock_guard lk(mu_);
  return last_bc_;
}

// One code is held per command name, so a second call before the command arrives replaces the
// first. Answer is not run for a command failed this way, so slots, PIN and handshake state stay
// as they were.
void EppSim::FailNext(const std::string& cmd, uint8_t code) {
  std::lock_guard lk(mu_);
  fail_next_[cmd] = code;
}

// Unlike with FailNext, the command is still carried out; the fault changes what goes back over
// the line.
void EppSim::InjectFault(const std::string& cmd, Fault fault) {
  std::lock_guard lk(mu_);
  faults_[cmd] = fault;
}

void EppSim::SetBcAnswer(std::string answer) {
  std::lock_guard lk(mu_);
  bc_answer_ = std::move(answer);
}

void EppSim::QueueKeypad(std::string keys) {
  std::lock_guard lk(mu_);
  keypad_.push_back(std::move(keys));
}

void EppSim::SetObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard lk(mu_);
  observer_ = std::move(observer);
}

std::vector<EppSim::Command> EppSim::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

std::vector<std::string> EppSim::CommandNames() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : commands_) out.push_back(c.cmd);
  return out;
}

std::optional<Bytes> EppSim::SlotKey(uint16_t slot) const {
  std::lock_guard lk(mu_);
  auto it = slots_.find(slot);
  if (it == slots_.end()) return std::nullopt;
  return it->second.key;
}

// An unloaded slot gives 0, the same as a slot loaded with type 0; SlotKey tells the two apart.
uint32_t EppSim::SlotType(uint16_t slot) const {
  std::lock_guard lk(mu_);
  auto it = slots_.find(slot);
  return it == slots_.end() ? 0 : it->second.type;
}

void EppSim::Consume(Bytes& in) {
  for (;;) {
    auto esc = std::find(in.begin(), in.end(), app::hw::epp::kEsc);
    in.erase(in.begin(), esc);
    if (in.size() < 5) break;
    const size_t len = (in[3] << 8) | in[4];
    // The length field counts one more than the data: eight data bytes arrive as 9, so total is 5
    // + 8 + 3 = 16. A length of 0 is taken as no data, which keeps the unsigned subtraction from
    // wrapping.
    const size_t total = 5 + (len ? len - 1 : 0) + 3;
    // An incomplete frame stays in the buffer until more bytes come.
    if (in.size() < total) break;
    Bytes frame(in.begin(), in.begin() + static_cast<ptrdiff_t>(total));
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(total));
    uint8_t x = 0;
    for (size_t i = 0; i + 3 < frame.size(); ++i) x ^= frame[i];
    const std::string cmd(frame.begin() + 1, frame.begin() + 3);
    // A damaged frame is dropped at its claimed length and answered with a format error; it does
    // not reach Handle, so it is not recorded.
    if (x != frame[total - 3] || frame[total - 2] != 0x0D || frame[total - 1] != 0x0A) {
      SendSplit(Reply('E', {kFormat}));
      continue;
    }
    Handle(cmd, Bytes(frame.begin() + 5, frame.end() - 3));
  }
}

void EppSim::Handle(const std::string& cmd, const Bytes& data) {
  Fault fault = Fault::None;
  Bytes reply;
  std::string keys;
  std::function<void(const std::string&)> observer;
  std::string line;
  {
    std::lock_guard lk(mu_);
    observer = observer_;
    const bool masked = app::hw::epp::IsMaskedCommand(cmd, false);
    commands_.push_back(
        Command{cmd, data.size(),
                masked ? cvnlib::Format("(%d bytes)", data.size()) : cvnlib::Format("%X", data)});
    line = cmd + " " + commands_.back().shown;
    // A fault set for this very command wins over one set under the empty name, and just one of
    // them is used up.
    for (const std::string& key : {cmd, std::string()}) {
      if (auto it = faults_.find(key); it != faults_.end()) {
        fault = it->second;
        faults_.erase(it);
        break;
      }
    }
    bool failed = false;
    for (const std::string& key : {cmd, std::string()}) {
      if (auto it = fail_next_.find(key); it != fail_next_.end()) {
        reply = Reply('E', {it->second});
        fail_next_.erase(it);
        failed = true;
        break;
      }
    }
    if (!failed) {
      bool error = false;
      Bytes answer = Answer(cmd, data, error);
      reply = Reply(error ? 'E' : 'S', answer);
    }
    // Answer has read the front entry for the PIN by now; popping it earlier would make pin_ come
    // from the next entry. A failed RP leaves the entry queued.
    if (cmd == "RP" && !failed && !keypad_.empty()) {
      keys = keypad_.front();
      keypad_.pop_front();
    }
  }
  // Called with mu_ released, so the observer may use the methods that lock it. It is told the
  // status chosen before a fault alters the reply.
  if (observer)
    observer(line + (reply.size() > 1 ? std::string(" -> ") + static_cast<char>(reply[1]) : ""));
  switch (fault) {
    case Fault::Silence:
      return;
    case Fault::HangUp:
      HangUp();
      return;
    case Fault::Garbage:
      reply = Bytes{0x55, 0xAA, 0x01, 0x02, 0x03};
      break;
    case Fault::ErrorNoCode:
      reply = Reply('E', {});
      break;
    case Fault::None:
      break;
  }
  SendSplit(reply);
  if (keys.empty()) return;
  std::this_thread::sleep_for(kKeyDelay);
  // Digits go out as '*', so the clear PIN does not appear on the line; PB uses the digits that RP
  // kept in pin_.
  Bytes typed;
  for (char k : keys) {
    if (k >= '0' && k <= '9') {
      typed.push_back('*');
    } else if (k == 'B') {
      typed.push_back(0x08);
    } else if (k == 'E') {
      typed.push_back(0x0D);
    } else if (k == 'A') {
      typed.push_back(0xAA);
    } else if (k == 'X') {
      typed.push_back(0x1B);
    }
  }
  Send(typed);  // the keys come whole
}

// Called with mu_ held.
Bytes EppSim::Answer(const std::string& cmd, const Bytes& d, bool& error) {
  if (cmd == "GK") {
    Bytes challenge(challenge_size_);
    RAND_bytes(challenge.data(), static_cast<int>(challenge.size()));
    if (!fixed_challenge_.empty()) challenge = fixed_challenge_;
    derived_.clear();
    // The key for the BC check is made of the even-indexed bytes of the clear challenge: 16 bytes
    // give an 8-byte key, 32 give 16.
    for (size_t i = 0; i < challenge.size(); i += 2) derived_.push_back(challenge[i]);
    Bytes enc;
    (void)app::crypto::TripleDesEncrypt(mutual_key_, challenge, enc);
    return enc;
  }
  if (cmd == "RA") {
    random_.assign(8, 0);
    RAND_bytes(random_.data(), static_cast<int>(random_.size()));
    if (!fixed_random_.empty()) random_ = fixed_random_;
    return random_;
  }
  if (cmd == "BC") {
    // Stored before the check, so LastBcData also shows a refused value.
    last_bc_ = d;
    Bytes want;
    if (derived_.empty() || random_.empty() ||
        app::crypto::TripleDesEncrypt(derived_, random_, want) || want != d) {
      error = true;
      return {kMutualCheckFailed};
    }
    // A good check uses the derived key up, so another BC fails until a new GK; a refused BC
    // leaves it in place for a retry.
    derived_.clear();
    return Bytes(bc_answer_.begin(), bc_answer_.end());
  }
  if (cmd == "EW") return {0x00, 0x01};
  if (cmd == "RS") {
    const std::string sn = "SE8089-0042";
    return Bytes(sn.begin(), sn.end());
  }
  if (cmd == "LK") {
    if (d.size() < 8) {
      error = true;
      return {kFormat};
    }
    // The slot is in bytes 0 and 1, the type in 4 to 7, the key from 8 on. Loading a slot again
    // replaces both key and type.
    const uint16_t slot = BE16(d, 0);
    const uint32_t type = (uint32_t{d[4]} << 24) | (uint32_t{d[5]} << 16) | (d[6] << 8) | d[7];
    slots_[slot] = Slot{Bytes(d.begin() + 8, d.end()), type};
    return Bytes{'O', 'K'};
  }
  if (cmd == "ES") {
    if (slots_.count(BE16(d, 0))) return {0x10, 0x00, 0x00, 0x00, 0x02};
    return {0x10, 0x00, 0x00, 0x00, 0x00};
  }
  if (cmd == "RP") {
    pin_.clear();
    // The whole entry is evaluated at once, before its keys are sent. 'B' empties what was
    // collected so far: 12B3456 leaves 3456.
    for (char k : keypad_.empty() ? std::string() : keypad_.front()) {
      if (k >= '0' && k <= '9') pin_.push_back(k);
      if (k == 'B') pin_.clear();
    }
    return {};
  }
  if (cmd == "CK") return {};
  if (cmd == "PB") {
    const uint16_t slot = BE16(d, 0);
    auto it = slots_.find(slot);
    if (it == slots_.end()) {
      error = true;
      return {kNoKey};
    }
    if (pin_.size() < 4 || d.size() != 18) {
      error = true;
      return {0x19};
    }
    // PIN 1234 gives 041234FFFFFFFFFF. With 400000123456 as the twelve account digits from byte 6,
    // the other field is 0000400000123456, and the XOR to encipher is 041274FFFFEDCBA9.
    std::string field = "0" + std::to_string(pin_.size()) + pin_;
    field.resize(16, 'F');
    Bytes pinField, panField;
    (void)app::crypto::HexDecode(field, pinField);
    (void)app::crypto::HexDecode("0000" + std::string(d.begin() + 6, d.end()), panField);
    Bytes enc;
    (void)app::crypto::TripleDesEncrypt(it->second.key, app::crypto::XorBytes(pinField, panField),
                                        enc);
    return enc;
  }
  if (cmd == "DO") {
    const uint16_t slot = BE16(d, 0);
    auto it = slots_.find(slot);
    if (it == slots_.end() || d.size() < 8) {
      error = true;
      return {kNoKey};
    }
    const Bytes input(d.begin() + 8, d.end());
    Bytes out;
    // Byte 2 chooses the direction: 0x01 enciphers, other values decipher. The input starts at
    // byte 8.
    auto err = d[2] == 0x01 ? app::crypto::TripleDesEncrypt(it->second.key, input, out)
                            : app::crypto::TripleDesDecrypt(it->second.key, input, out);
    if (err) {
      error = true;
      return {0x42};
    }
    return out;
  }
  error = true;
  return {kFormat};
}

}  // namespace sim
