/*
 * Plays the card dispenser and the UPS at byte level and reads their states and faults from JSON.
 * Each simulator's Consume cuts complete requests off the front of the pending bytes and hands
 * them to Handle, which records the request, takes the first fault that matches and still has uses
 * left, and sends the reply, spoilt, late or not at all if the fault says so. The dispenser's
 * reply text comes from Answer and is framed by ReplyFrame. The device state, faults and records
 * are used under mu_, which is released before sending or pausing.
 */
#include "sim/kiosk_sims.hpp"

#include <algorithm>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kSTX = 0xF2;
constexpr uint8_t kETX = 0x03;
constexpr uint8_t kACK = 0x06;
constexpr uint8_t kNAK = 0x15;
constexpr uint8_t kCR = 0x0D;
constexpr size_t kMaxFrameText = 1024;
constexpr size_t kMaxUpsLine = 256;
const std::string kSensors = "00000000";

std::string Hex(const cvnlib::Bytes& b) { return cvnlib::Format("% X", b); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The card stores the ICCID's digits nibble-swapped: "89976099..." is 98 79 06 99 ...
std::string StoredIccid(std::string printed) {
  // An odd count of digits is filled up with F: "123" becomes "123f" and is stored as 21 F3. A
  // character that is no hex digit also ends up as F.
  if (printed.size() % 2) printed.push_back('f');
  std::string out;
  for (size_t i = 0; i + 1 < printed.size(); i += 2) {
    const int lo = HexDigit(printed[i]), hi = HexDigit(printed[i + 1]);
    out.push_back(static_cast<char>(((hi < 0 ? 0xF : hi) << 4) | (lo < 0 ? 0xF : lo)));
  }
  return out;
}

// Spaces are skipped wherever they stand, so "9 0 00" reads as 90 00. On failure out is empty; an
// empty text succeeds with no bytes.
bool ParseHex(const std::string& text, cvnlib::Bytes& out) {
  out.clear();
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    if (HexDigit(c) < 0) return false;
    digits.push_back(c);
  }
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
  }
  return true;
}

}  // namespace

// --- DispenserSim ---

DispenserSim::~DispenserSim() { Stop(); }

std::vector<DispenserFrame> DispenserSim::Frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

int DispenserSim::AcksReceived() const {
  std::lock_guard<std::mutex> lock(mu_);
  return acks_;
}

std::vector<std::string> DispenserSim::Violations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return violations_;
}

// The frame is the start byte, 0x00, the text length in two bytes with the high one first, the
// text, the end byte and a check byte: six bytes around the text.
cvnlib::Bytes DispenserSim::ReplyFrame(std::string_view text) {
  // Sized up front: g++ 12 wrongly warns (-Warray-bounds) about an insert after a braced start.
  cvnlib::Bytes f;
  f.reserve(6 + text.size());
  for (uint8_t b : {kSTX, uint8_t{0x00}, static_cast<uint8_t>(text.size() >> 8),
                    static_cast<uint8_t>(text.size())})
    f.push_back(b);
  f.insert(f.end(), text.begin(), text.end());
  f.push_back(kETX);
  uint8_t bcc = 0;
  // The check byte is the XOR of all bytes before it. For the text "P" the frame F2 00 00 01 50 03
  // gives A0.
  for (uint8_t b : f) bcc ^= b;
  f.push_back(bcc);
  return f;
}

// Bytes may arrive in any split: an incomplete frame stays in pending, and the caller must pass it
// again with the new bytes added behind it.
void DispenserSim::Consume(cvnlib::Bytes& pending) {
  while (!pending.empty()) {
    const uint8_t b = pending[0];
    if (b == kACK) {
      pending.erase(pending.begin());
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++acks_;
        ack_due_ = false;
      }
      Note("<< ACK");
      continue;
    }
    if (b != kSTX) {
      // Dropping one byte at a time finds the next start byte or ACK after noise.
      pending.erase(pending.begin());
      Note(cvnlib::Format("<< stray byte %02X", b));
      continue;
    }
    // The length is in bytes 2 and 3, so four bytes must be there before it can be read.
    if (pending.size() < 4) return;
    const size_t len = (size_t{pending[2]} << 8) | pending[3];
    // Without this limit a damaged length could leave the simulator waiting for up to 65535 bytes.
    // Only the start byte is dropped, so a real frame behind it is still found.
    if (len > kMaxFrameText) {
      pending.erase(pending.begin());
      Note(cvnlib::Format("<< frame length %d too big, byte dropped", len));
      continue;
    }
    if (pending.size() < len + 6) return;
    cvnlib::Bytes frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len + 6));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len + 6));
    Handle(frame);
  }
}

// Reads state_ without locking, so the caller holds mu_. With a card at '1', 3 cards in the
// stacker, few_below 10 and room in the bin, the result is "110".
std::string DispenserSim::StatusBytes() const {
  const DispenserState& s = state_;
  std::string st(3, '0');
  st[0] = s.position;
  st[1] = s.stacker <= 0 ? '0' : (s.stacker < s.few_below ? '1' : '2');
  st[2] = s.bin >= s.bin_capacity ? '1' : '0';
  return st;
}

// Carries out one command on state_ and gives the reply text; the caller holds mu_. The text is
// 'C', two command characters and optional data. A positive reply is 'P', those two characters,
// three status bytes and data; a negative one is 'N', the two characters and a code. "C20" with an
// empty channel gives "N2002".
std::string DispenserSim::Answer(const std::string& text) {
  DispenserState& s = state_;
  if (text.size() < 3 || text[0] != 'C') return "N000";
  const char cm = text[1], pm = text[2];
  const std::string data = text.substr(3);
  const std::string head = std::string(1, cm) + pm;
  // The status bytes are read when this is called, so a command must change the state first and
  // build its reply afterwards.
  auto positive = [&](const std::string& d) { return "P" + head + StatusBytes() + d; };
  auto negative = [&](const char* code) { return "N" + head + code; };
  // Expects a card in the stacker; the caller checks that. Once the listed numbers run out, a
  // 20-digit one is made from a fixed start and a counter, so each made-up card differs.
  auto takeCard = [&]() {
    --s.stacker;
    if (!s.sims.empty()) {
      s.current = s.sims.front();
      s.sims.pop_front();
    } else {
      s.current = cvnlib::Format("8997609900000000%04d", ++made_up_);
    }
  };
  auto clearChannel = [&]() {
    s.position = '0';
    s.current.clear();
  };
  // With require_reset on, every command but '0' is refused until a reset has been carried out.
  if (s.require_reset && !s.reset_done && cm != '0') return negative("B0");
  switch (cm) {
    case '0':
      s.reset_done = true;
      // A reset with '0' or '4' keeps the card and brings it to position '1'; with '1' or '5' the
      // card goes to the bin. An empty channel stays empty in both cases.
      if ((pm == '0' || pm == '4') && s.position != '0') s.position = '1';
      if ((pm == '1' || pm == '5') && s.position != '0') {
        ++s.bin;
        clearChannel();
      }
      return positive("");
    case '1':
      return positive(pm == '1' ? kSensors : "");
    case '2':
      switch (pm) {
        case '0':
          if (s.position == '0') return negative("02");
          ++s.handed_out;
          clearChannel();
          return positive("");
        case '1':
        case '2':
        case '9':
          // A card already in the channel is only moved; a new one leaves the stacker only when
          // the channel is empty. So "C22" sent twice uses up one card.
          if (s.position == '0') {
            if (s.stacker <= 0) return negative("A0");
            takeCard();
          }
          s.position = pm == '9' ? '1' : '2';
          return positive("");
        case '3':
          if (s.position != '0') {
            if (s.bin >= s.bin_capacity) return negative("A1");
            ++s.bin;
            clearChannel();
          }
          return positive("");
        default:
          return negative("01");
      }
    case '3':
      return positive("");
    case 'P':
      return positive(s.position == '2' ? "1" : "0");
    case 'Q':
      // The chip can be reached only at position '2'. This is tested before the unreadable flag,
      // so a card elsewhere gives "65" even when it is unreadable.
      if (s.position != '2') return negative("65");
      if (s.unreadable) return negative(pm == '0' ? "61" : "67");
      // The literal is split before the "0" because a hex escape takes in every hex digit that
      // follows it.
      if (pm == '0')
        return positive(
            std::string("\x3B\x9F\x95\x80\x1F\xC3\x80"
                        "0\x31\xE0",
                        10));
      if (pm == '3') {
        // The explicit lengths here and below are needed because the commands contain zero bytes,
        // at which a plain C string would end.
        if (data == std::string("\xA0\xA4\x00\x00\x02\x2F\xE2", 7)) return positive("\x9F\x0F");
        // The last byte asks for 10 bytes, which is what a 20-digit number packs into. A listed
        // number of another length is sent at its own length.
        if (data == std::string("\xA0\xB0\x00\x00\x0A", 5)) {
          return positive(StoredIccid(s.current) + std::string("\x90\x00", 2));
        }
        // A card command that is not known still gets a positive dispenser reply; the refusal is
        // in the card's own two status bytes.
        return positive(std::string("\x6D\x00", 2));
      }
      return negative("01");
    default:
      return negative("00");
  }
}

void DispenserSim::Handle(const cvnlib::Bytes& frame) {
  // Consume passes only complete frames, so the size is at least 6 and this cannot wrap round.
  const size_t len = frame.size() - 6;
  uint8_t bcc = 0;
  for (size_t i = 0; i + 1 < frame.size(); ++i) bcc ^= frame[i];
  DispenserFrame rec;
  rec.frame = frame;
  rec.text.assign(frame.begin() + 4, frame.begin() + 4 + static_cast<std::ptrdiff_t>(len));
  rec.at = Clock::now();
  rec.bad_check = frame[4 + len] != kETX || frame.back() != bcc;
  Note("<< " + Hex(frame));

  std::optional<DispenserFault> fault;
  bool skipAnswerByte = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(rec);
    // Consume clears ack_due_ when an ACK comes, so a flag still set here means the client sent
    // its next frame too early. The frame is answered all the same.
    if (ack_due_) {
      violations_.push_back("frame " + Hex(frame) + " came while the last reply's ACK was due");
    }
    ack_due_ = false;
    // A damaged frame uses up no fault and leaves after_nak_ as it was.
    if (!rec.bad_check) {
      const std::string head = rec.text.size() >= 3 ? rec.text.substr(1, 2) : "";
      for (DispenserFault& f : faults_) {
        // An empty command in a fault matches any frame. The first match in list order wins, so a
        // general fault placed before a specific one is used up first.
        if (f.times > 0 && (f.command.empty() || f.command == head)) {
          --f.times;
          fault = f;
          break;
        }
      }
      // The old flag is read before the new one is set, as it tells about the previous good frame.
      // After a Nak fault the repeated command gets its reply without an ACK in front.
      skipAnswerByte = after_nak_;
      after_nak_ = fault && fault->kind == DispenserFaultKind::Nak;
    }
  }
  if (rec.bad_check) {
    Send({kNAK});
    return;
  }
  // Without a fault the kind is only a filler, which is why every test below also asks for fault.
  const DispenserFaultKind kind = fault ? fault->kind : DispenserFaultKind::SlowReply;
  if (fault && kind == DispenserFaultKind::Nak) {
    Send({kNAK});
    return;
  }
  // The faults that return before Answer runs leave the device state alone: a "C22" lost this way
  // takes no card, and a repeat finds the stacker unchanged.
  if (fault && kind == DispenserFaultKind::NoAnswer) return;
  if (!skipAnswerByte) Send({kACK});
  if (fault && kind == DispenserFaultKind::AckThenSilent) return;
  if (fault && kind == DispenserFaultKind::Garbage) {
    Send(fault->bytes);
    return;
  }
  // The command is carried out only after the pause; if Pause gives false, nothing is changed or
  // sent.
  if (fault && kind == DispenserFaultKind::SlowReply && !Pause(fault->delay)) return;
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fault && kind == DispenserFaultKind::Negative) {
      // The scripted refusal stands in for Answer, so the command has no effect on the state.
      reply = "N" + rec.text.substr(1, 2) + fault->code;
    } else {
      reply = Answer(rec.text);
    }
    // A reply sent at once must be acknowledged before the next frame.
    ack_due_ = !(fault && kind == DispenserFaultKind::SlowReply);
  }
  Send(ReplyFrame(reply));
}

// --- UpsSim ---

UpsSim::~UpsSim() { Stop(); }

std::vector<std::string> UpsSim::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

cvnlib::Bytes UpsSim::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void UpsSim::Consume(cvnlib::Bytes& pending) {
  {
    // Bytes left pending last time were recorded then.
    std::lock_guard<std::mutex> lock(mu_);
    // recorded_ is the count of bytes at the front of pending that are already in received_. If
    // "Q" comes first and "1\r" later, the second call sees "Q1\r" and adds only "1\r".
    received_.insert(received_.end(), pending.begin() + static_cast<std::ptrdiff_t>(recorded_),
                     pending.end());
  }
  size_t start = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] != kCR) continue;
    Handle(std::string(pending.begin() + static_cast<std::ptrdiff_t>(start),
                       pending.begin() + static_cast<std::ptrdiff_t>(i)));
    start = i + 1;
  }
  // Erased once after the loop, so the indexes stay valid while commands are cut out. An
  // unfinished line stays for the next call.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
  // Bounds the memory a sender that never sends a CR can use up.
  if (pending.size() > kMaxUpsLine) {
    Note("<< line without CR dropped");
    pending.clear();
  }
  recorded_ = pending.size();
}

void UpsSim::Handle(const std::string& command) {
  Note("<< " + command);
  std::optional<UpsFault> fault;
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before any fault acts, so a command that gets no answer is listed too.
    commands_.push_back(command);
    for (UpsFault& f : faults_) {
      if (f.times > 0 && (f.command.empty() || f.command == command)) {
        --f.times;
        fault = f;
        break;
      }
    }
    if (command == "Q1") {
      reply = "(";
      // Each value is followed by a space, the last one too, which parts it from the bits: values
      // {"220.0", "50.0"} and bits "00001001" give "(220.0 50.0 00001001\r".
      for (const std::string& v : state_.values) reply += v + " ";
      reply += state_.bits + "\r";
    } else if (command == "Q2") {
      reply = "(" + state_.battery + "\r";
    } else if (command == "S.0R0000") {
      // Counted even when a fault then holds back or replaces the reply: the device acts, only its
      // answer is lost.
      ++state_.shutdowns;
      reply = "(OK\r";
    } else {
      reply = command + "\r";  // an unknown command comes back as it was sent
    }
  }
  if (fault && fault->kind == UpsFaultKind::Silence) return;
  if (fault && fault->kind == UpsFaultKind::Raw) {
    Send(fault->bytes);
    return;
  }
  const cvnlib::Bytes bytes(reply.begin(), reply.end());
  // The reply goes out in two halves, "(OK\r" as "(O" and "K\r", so a reader must join the pieces.
  // A one-byte reply cannot be split and is sent whole below.
  if (fault && fault->kind == UpsFaultKind::Pause && bytes.size() > 1) {
    const size_t half = bytes.size() / 2;
    Send(cvnlib::Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(half)));
    if (!Pause(fault->delay)) return;
    Send(cvnlib::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(half), bytes.end()));
    return;
  }
  Send(bytes);
}

// --- scripts as data ---

namespace {

// An absent key succeeds and leaves out alone, so the caller's values act as defaults. A value of
// the wrong type also leaves out alone but sets error.
template <class T>
bool Take(const nlohmann::json& j, const char* key, T& out, std::string& error) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    error = std::string("bad value of \"") + key + "\"";
    return false;
  }
}

bool TakeBytes(const nlohmann::json& j, cvnlib::Bytes& out, std::string& error) {
  std::string hex, text;
  if (!Take(j, "hex", hex, error) || !Take(j, "text", text, error)) return false;
  if (!hex.empty() && !ParseHex(hex, out)) {
    error = "\"hex\" is no hex text";
    return false;
  }
  // When both keys are given, the text replaces the hex bytes. When both are absent or empty, out
  // keeps its bytes.
  if (!text.empty()) out.assign(text.begin(), text.end());
  return true;
}

}  // namespace

// out brings in the defaults and takes the result. After a failure it may be partly changed, so
// the caller should not use it then.
bool ParseDispenserState(const nlohmann::json& j, DispenserState& out, std::string& error) {
  if (!j.is_object()) {
    error = "the dispenser state is no object";
    return false;
  }
  // JSON has no character type, so the position goes through a string, whose length and range are
  // checked before it is stored.
  std::string position(1, out.position);
  std::vector<std::string> sims(out.sims.begin(), out.sims.end());
  if (!Take(j, "stacker", out.stacker, error) || !Take(j, "few_below", out.few_below, error) ||
      !Take(j, "bin", out.bin, error) || !Take(j, "bin_capacity", out.bin_capacity, error) ||
      !Take(j, "position", position, error) || !Take(j, "sims", sims, error) ||
      !Take(j, "unreadable", out.unreadable, error) ||
      !Take(j, "require_reset", out.require_reset, error)) {
    return false;
  }
  if (position.size() != 1 || position[0] < '0' || position[0] > '2') {
    error = "\"position\" is \"0\", \"1\" or \"2\"";
    return false;
  }
  out.position = position[0];
  out.sims.assign(sims.begin(), sims.end());
  return true;
}

bool ParseDispenserFault(const nlohmann::json& j, DispenserFault& out, std::string& error) {
  if (!j.is_object()) {
    error = "a fault is an object";
    return false;
  }
  std::string kind;
  int delay = 0;
  if (!Take(j, "kind", kind, error) || !Take(j, "command", out.command, error) ||
      !Take(j, "code", out.code, error) || !Take(j, "delay_ms", delay, error) ||
      !Take(j, "times", out.times, error) || !TakeBytes(j, out.bytes, error)) {
    return false;
  }
  // Unlike the other members, the delay has no default from out: without "delay_ms" it becomes 0.
  out.delay = KMs(delay);
  static const std::pair<const char*, DispenserFaultKind> kKinds[] = {
      {"nak", DispenserFaultKind::Nak},
      {"no_answer", DispenserFaultKind::NoAnswer},
      {"ack_then_silent", DispenserFaultKind::AckThenSilent},
      {"slow_reply", DispenserFaultKind::SlowReply},
      {"negative", DispenserFaultKind::Negative},
      {"garbage", DispenserFaultKind::Garbage},
  };
  // "kind" is required: when it is absent the name stays empty, matches no entry and ends in the
  // unknown kind error.
  for (const auto& [name, k] : kKinds) {
    if (kind == name) {
      out.kind = k;
      // Handle puts the code behind 'N' and the two command characters, so only two characters
      // give the five that Answer's own refusals have.
      if (k == DispenserFaultKind::Negative && out.code.size() != 2) {
        error = "a negative reply needs a two-character \"code\"";
        return false;
      }
      return true;
    }
  }
  error = "unknown fault kind \"" + kind + "\"";
  return false;
}

// Neither the count nor the form of the values is checked; UpsSim sends them as they stand, so a
// script can make an odd Q1 reply.
bool ParseUpsState(const nlohmann::json& j, UpsState& out, std::string& error) {
  if (!j.is_object()) {
    error = "the UPS state is no object";
    return false;
  }
  if (!Take(j, "values", out.values, error) || !Take(j, "bits", out.bits, error) ||
      !Take(j, "battery", out.battery, error)) {
    return false;
  }
  return true;
}

bool ParseUpsFault(const nlohmann::json& j, UpsFault& out, std::string& error) {
  if (!j.is_object()) {
    error = "a fault is an object";
    return false;
  }
  std::string kind;
  int delay = 0;
  if (!Take(j, "kind", kind, error) || !Take(j, "command", out.command, error) ||
      !Take(j, "delay_ms", delay, error) || !Take(j, "times", out.times, error) ||
      !TakeBytes(j, out.bytes, error)) {
    return false;
  }
  // Set on every call, so an absent "delay_ms" clears a delay out already had. Only the pause kind
  // uses it.
  out.delay = KMs(delay);
  if (kind == "silence") {
    out.kind = UpsFaultKind::Silence;
  } else if (kind == "raw") {
    out.kind = UpsFaultKind::Raw;
  } else if (kind == "pause") {
    out.kind = UpsFaultKind::Pause;
  } else {
    error = "unknown fault kind \"" + kind + "\"";
    return false;
  }
  return true;
}

}  // namespace sim
