/*
 * Plays two card readers that share a frame head but differ in check bytes and in how a reply is
 * fetched. Consume cuts frames from the byte stream, Handle records each one and applies the first
 * matching fault, and Answer works out the reply from the state and changes it as the command
 * demands. The Creator reader acknowledges and keeps its reply until an ENQ asks for it, while the
 * Sankyo reader sends both together. Events, state and faults are guarded by the base's mutex,
 * which is released before notes and writes.
 */
#include "sim/reader_sims.hpp"

#include <algorithm>

#include "cvnlib/crc16.hpp"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using cvnlib::Bytes;

constexpr uint8_t kCreatorSTX = 0x02;
constexpr uint8_t kCreatorETX = 0x03;
constexpr uint8_t kSankyoSTX = 0xF2;
constexpr uint8_t kENQ = 0x05;
constexpr uint8_t kACK = 0x06;
constexpr uint8_t kNAK = 0x15;
constexpr uint8_t kSegment = 0x1F;
constexpr size_t kMaxText = 1024;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

bool StartsWith(const Bytes& text, const std::string& prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

// A card without a chip object answers 6D 00 to every command, even when has_chip is set.
app::hw::ApduResponse Chip(const SimCard& card, const Bytes& raw) {
  if (!card.chip) return {0x6D, 0x00, {}};
  return card.chip->Respond(ParseCommandApdu(raw));
}

// The texts of the frames received, in order.
// STX, the text's length in two bytes and the text: the head both readers' frames share, with
// room for the two bytes of check that follow. Sized up front: g++ 12 wrongly warns
// (-Warray-bounds) about an insert after a braced start.
Bytes StxLengthText(uint8_t stx, const Bytes& text) {
  Bytes f;
  f.reserve(5 + text.size());
  f.push_back(stx);
  f.push_back(static_cast<uint8_t>(text.size() >> 8));
  f.push_back(static_cast<uint8_t>(text.size()));
  f.insert(f.end(), text.begin(), text.end());
  return f;
}

std::vector<Bytes> FrameTexts(const std::vector<ReaderEvent>& events) {
  std::vector<Bytes> out;
  for (const ReaderEvent& e : events) {
    if (e.kind == ReaderEvent::Kind::Frame) out.push_back(e.text);
  }
  return out;
}

// Both readers frame a text as STX, its length (two bytes, high first), the text and two check
// bytes. Cuts the frame at the front of `pending` (which starts with the STX): its text, or
// more bytes needed, or a length past kMaxText, whose STX is dropped.
enum class Cut { Frame, Incomplete, Dropped };
// For 02 00 02 31 30 03 02 the length is 2, so the frame takes 2 + 5 = 7 bytes and the text is
// "10". The check bytes are removed without being compared.
Cut CutFrame(Bytes& pending, Bytes& text) {
  if (pending.size() < 3) return Cut::Incomplete;
  const size_t len = (size_t{pending[1]} << 8) | pending[2];
  // Dropping just the STX lets the search go on at the next byte. Otherwise a damaged length such
  // as FF FF would hold the line until 65540 bytes had come.
  if (len > kMaxText) {
    pending.erase(pending.begin());
    return Cut::Dropped;
  }
  if (pending.size() < len + 5) return Cut::Incomplete;
  text.assign(pending.begin() + 3, pending.begin() + 3 + static_cast<std::ptrdiff_t>(len));
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len + 5));
  return Cut::Frame;
}

}  // namespace

// Splits by size: up to four bytes are header alone, a fifth by itself is Le, and with more the
// fifth is Lc. 00 A4 04 00 02 3F 00 gives data 3F 00 and no Le; one further byte would become Le.
Apdu ParseCommandApdu(const Bytes& raw) {
  Apdu a;
  const size_t h = std::min<size_t>(4, raw.size());
  a.header.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(h));
  if (raw.size() == 5) {
    a.le = raw[4];
  } else if (raw.size() > 5) {
    // An Lc larger than what follows is cut to the bytes present, so a short command cannot read
    // past the end.
    const size_t lc = std::min<size_t>(raw[4], raw.size() - 5);
    a.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    if (raw.size() > 5 + lc) a.le = raw[5 + lc];
  }
  return a;
}

// --- CreatorReaderSim ---

CreatorReaderSim::~CreatorReaderSim() { Stop(); }

// Puts the card inside at once and cancels a timed insertion still waiting. Without a card in the
// state only the timer is cleared.
void CreatorReaderSim::Insert() {
  std::lock_guard lock(mu_);
  if (state_.card) state_.position = 'J';
  insert_at_.reset();
}

std::vector<ReaderEvent> CreatorReaderSim::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Bytes> CreatorReaderSim::Texts() const {
  std::lock_guard lock(mu_);
  return FrameTexts(events_);
}

// The last byte is the XOR of everything before it, STX and ETX included: for the text "10" it is
// 02^00^02^31^30^03 = 02.
Bytes CreatorReaderSim::Frame(const Bytes& text) {
  Bytes f = StxLengthText(kCreatorSTX, text);
  f.push_back(kCreatorETX);
  uint8_t bcc = 0;
  for (uint8_t b : f) bcc ^= b;
  f.push_back(bcc);
  return f;
}

void CreatorReaderSim::Consume(Bytes& pending) {
  while (!pending.empty()) {
    const uint8_t b = pending[0];
    if (b == kENQ || b == kACK) {
      pending.erase(pending.begin());
      std::optional<Bytes> reply;
      {
        std::lock_guard lock(mu_);
        events_.push_back(
            {b == kENQ ? ReaderEvent::Kind::Enq : ReaderEvent::Kind::Ack, {}, Clock::now()});
        // The swap empties the stored reply, so a second ENQ without a new command gets nothing.
        if (b == kENQ) reply.swap(reply_);
      }
      Note(b == kENQ ? "<< ENQ" : "<< ACK");
      // Sent after the lock is released, so a slow write does not block a test that reads or
      // updates the state.
      if (reply) Send(*reply);
      continue;
    }
    if (b != kCreatorSTX) {
      pending.erase(pending.begin());
      {
        std::lock_guard lock(mu_);
        events_.push_back({ReaderEvent::Kind::Stray, {b}, Clock::now()});
      }
      Note(cvnlib::Format("<< stray byte %02X", b));
      continue;
    }
    Bytes text;
    const Cut cut = CutFrame(pending, text);
    // The partial frame stays in the buffer and is tried again when more bytes arrive.
    if (cut == Cut::Incomplete) return;
    if (cut == Cut::Frame) Handle(text);
  }
}

void CreatorReaderSim::Handle(const Bytes& text) {
  std::optional<uint8_t> answer;
  {
    std::lock_guard lock(mu_);
    events_.push_back({ReaderEvent::Kind::Frame, text, Clock::now()});
    // A new command discards a reply that no ENQ has fetched, so a late ENQ cannot receive the
    // answer to an older command.
    reply_.reset();
    // A silent reader still records the frame as an event, but it runs no command and notes
    // nothing to the observer.
    if (state_.silent) return;
    // The frame after a NAK is taken as the resend whatever its text: it gets no answer byte and
    // skips the fault list, and its reply waits for the ENQ.
    if (after_nak_) {
      after_nak_ = false;
      reply_ = Frame(Answer(text));
    } else {
      // List order decides between faults that match the same command, and an empty command
      // matches every text. Used-up faults stay in the list with times at 0 and are passed over.
      auto it = std::find_if(faults_.begin(), faults_.end(), [&](const CreatorFault& f) {
        return f.times > 0 && StartsWith(text, f.command);
      });
      if (it == faults_.end()) {
        answer = kACK;
        reply_ = Frame(Answer(text));
      } else {
        --it->times;
        // None of these cases calls Answer, so a faulted command leaves the reader's state as it
        // was. After a Nak the command takes effect when it is sent again.
        switch (it->kind) {
          case CreatorFaultKind::Nak:
            answer = kNAK;
            after_nak_ = true;
            break;
          case CreatorFaultKind::NoAnswer:
            break;
          case CreatorFaultKind::ErrorByte:
            answer = kACK;
            reply_ = Frame(Bytes{'N', text.empty() ? uint8_t{'?'} : text[0], it->byte});
            break;
          case CreatorFaultKind::NoReply:
            answer = kACK;
            break;
          case CreatorFaultKind::Raw:
            answer = kACK;
            reply_ = it->bytes;
            break;
        }
      }
    }
  }
  Note("<< frame " + cvnlib::Format("% X", text));
  if (answer) Send(Bytes{*answer});
}

// Needs the lock held. The timed insertion has no timer of its own: it happens when the next
// command is answered, so a state read before that still shows the old position.
void CreatorReaderSim::Tick() {
  if (insert_at_ && Clock::now() >= *insert_at_) {
    insert_at_.reset();
    if (state_.card) state_.position = 'J';
  }
}

// Builds the reply text under the caller's lock. Replies begin with the command's own text, except
// that an APDU exchange repeats just "71" and not the command bytes.
Bytes CreatorReaderSim::Answer(const Bytes& text) {
  CreatorReaderState& s = state_;
  Tick();
  const std::string t = S(text);
  const bool apdu = StartsWith(text, "71");
  Bytes out = apdu ? B("71") : text;
  // Appends to the shared reply and returns a copy, so it can also be called for its effect alone
  // when more bytes follow.
  auto with = [&](std::string_view tail) {
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const bool inside = s.position == 'J' || s.position == 'K';
  // Has to come before the switch, which looks at the first character.
  if (t.empty()) return Bytes{'N', '?', 0x04};
  switch (t[0]) {
    case '0':
      return with("Y");
    case '/':
      if (t == "/31") {
        s.front = 'J';
        // The delay starts with this command, and repeating the command while the position is
        // still 'N' starts it again. With 500 ms, the first command answered at least 500 ms later
        // finds the card at 'J'.
        if (s.card && s.insert_after && s.position == 'N') {
          insert_at_ = Clock::now() + *s.insert_after;
        }
      } else if (t == "/11") {
        s.front = 'N';
      }
      return with("Y");
    case '.':
      return with("Y");
    case 'E':
      if (!s.card || !inside) return with("N");
      {
        // Each track follows a separator and its own status byte: Y 1F status track1 1F status
        // track2.
        Bytes tail = {'Y', kSegment, static_cast<uint8_t>(s.card->track1_status)};
        tail.insert(tail.end(), s.card->track1.begin(), s.card->track1.end());
        tail.push_back(kSegment);
        tail.push_back(static_cast<uint8_t>(s.card->track2_status));
        tail.insert(tail.end(), s.card->track2.begin(), s.card->track2.end());
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
      }
    case '1':
      // With position 'J', front 'N' and rear 'N' the reply is "10JNN".
      if (t == "10") return with(std::string{s.position, s.front, s.rear});
      if (t == "1.") return with(inside ? "00110000" : "00000000");
      if (t == "11") return with(s.card && s.card->has_chip ? "10" : "00");
      break;
    case '2':
      if (t.size() < 2) break;
      // Checked before the movements below, so with nothing in the reader no counter changes.
      if (s.position == 'N') return with("E");
      if (t[1] == '0') {
        // Ejecting again from 'H' succeeds but is not counted twice. The card remains in the
        // state, so Insert can bring the same one back; a capture removes it for good.
        if (inside) ++s.ejected;
        s.position = 'H';
        return with("Y");
      }
      if (t[1] == '.') {
        ++s.captured;
        s.position = 'N';
        s.card.reset();
        return with("Y");
      }
      if (t[1] == '/') {
        s.position = 'K';
        return with("Y");
      }
      return with("N");
    case '3':
      if (t != "30") break;
      if (!s.card || s.position == 'N') return with("E");
      // Only position 'K', which the "2/" command sets, gives "Y"; a card elsewhere gives "W".
      return with(s.position == 'K' ? "Y" : "W");
    case '7':
      if (t == "70") {
        if (!s.card || !inside) return with("E");
        if (!s.card->has_chip) return with("N");
        with("Y00");
        out.insert(out.end(), s.card->atr.begin(), s.card->atr.end());
        return out;
      }
      if (apdu) {
        if (!s.card || !inside || !s.card->has_chip) return with("E");
        // The APDU's length follows "71", high byte first. Both ends of the range are limited to
        // the text, so a missing or too large length yields a shorter or empty APDU.
        const size_t len = text.size() >= 4 ? (size_t{text[2]} << 8) | text[3] : 0;
        const Bytes raw(text.begin() + std::min<size_t>(4, text.size()),
                        text.begin() + std::min<size_t>(4 + len, text.size()));
        const app::hw::ApduResponse r = Chip(*s.card, raw);
        // The length counts the two status bytes: two data bytes with 90 00 give 00 04.
        const size_t n = r.Data.size() + 2;
        out.push_back('Y');
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), r.Data.begin(), r.Data.end());
        out.push_back(r.SW1);
        out.push_back(r.SW2);
        return out;
      }
      break;
    default:
      break;
  }
  return Bytes{'N', static_cast<uint8_t>(t[0]), 0x00};
}

// --- SankyoReaderSim ---

SankyoReaderSim::~SankyoReaderSim() { Stop(); }

std::vector<ReaderEvent> SankyoReaderSim::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Bytes> SankyoReaderSim::Texts() const {
  std::lock_guard lock(mu_);
  return FrameTexts(events_);
}

// The CRC covers the STX, the length and the text, and goes out high byte first. It has to be
// taken before its own bytes are appended.
Bytes SankyoReaderSim::Frame(const Bytes& text) {
  Bytes f = StxLengthText(kSankyoSTX, text);
  const uint16_t crc =
      cvnlib::Crc16Xmodem(std::string_view(reinterpret_cast<const char*>(f.data()), f.size()));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(static_cast<uint8_t>(crc));
  return f;
}

// There is no ENQ step here: a complete frame is answered at once, and bytes outside a frame are
// only recorded.
void SankyoReaderSim::Consume(Bytes& pending) {
  while (!pending.empty()) {
    const uint8_t b = pending[0];
    if (b != kSankyoSTX) {
      pending.erase(pending.begin());
      {
        std::lock_guard lock(mu_);
        events_.push_back(
            {b == kACK ? ReaderEvent::Kind::Ack : ReaderEvent::Kind::Stray, {b}, Clock::now()});
      }
      Note(b == kACK ? "<< ACK" : cvnlib::Format("<< stray byte %02X", b));
      continue;
    }
    Bytes text;
    const Cut cut = CutFrame(pending, text);
    if (cut == Cut::Incomplete) return;
    if (cut == Cut::Frame) Handle(text);
  }
}

void SankyoReaderSim::Handle(const Bytes& text) {
  Bytes out;
  {
    std::lock_guard lock(mu_);
    events_.push_back({ReaderEvent::Kind::Frame, text, Clock::now()});
    // Same choice as in the other reader, but a NAK sets no flag, so the resent frame is handled
    // as a new one and gets its ACK.
    auto it = std::find_if(faults_.begin(), faults_.end(), [&](const SankyoFault& f) {
      return f.times > 0 && StartsWith(text, f.command);
    });
    if (it == faults_.end()) {
      out.push_back(kACK);
      const Bytes reply = Frame(B(Answer(text)));
      out.insert(out.end(), reply.begin(), reply.end());
    } else {
      --it->times;
      switch (it->kind) {
        case SankyoFaultKind::Nak:
          out.push_back(kNAK);
          break;
        // The output stays empty, and Send writes and notes nothing for empty bytes.
        case SankyoFaultKind::Silence:
          break;
        case SankyoFaultKind::ZeroLen: {
          out.push_back(kACK);
          // A well-formed frame with length 00 00 and a correct CRC; the command itself is not
          // run.
          const Bytes reply = Frame({});
          out.insert(out.end(), reply.begin(), reply.end());
          break;
        }
        case SankyoFaultKind::BadCrc: {
          out.push_back(kACK);
          Bytes reply = Frame(B(Answer(text)));
          // Inverting the low CRC byte guarantees a mismatch. The command has already run by then,
          // so a "C30" repeated after this fault counts as a second eject.
          reply.back() ^= 0xFF;
          out.insert(out.end(), reply.begin(), reply.end());
          break;
        }
      }
    }
  }
  Note("<< frame " + cvnlib::Format("% X", text));
  // The answer byte and the whole reply at once: well within the reply limits, without a gap
  // that would end the reply early.
  Send(out);
}

// Scripted replies come first, one per matching command, and the state answers once the queue is
// empty. Needs the lock held, since it removes replies and changes the state.
std::string SankyoReaderSim::Answer(const Bytes& text) {
  SankyoReaderState& s = state_;
  const std::string t = S(text);
  // The text after "CI3" varies with the APDU, so these commands share one queue; the others are
  // looked up by their whole text.
  const std::string cmd = StartsWith(text, "CI3") ? "CI3" : t;
  if (auto it = s.replies.find(cmd); it != s.replies.end() && !it->second.empty()) {
    std::string r = it->second.front();
    it->second.pop_front();
    // A scripted reply to "C30" still moves the card out, whatever the reply says, so the state
    // agrees with the eject count.
    if (cmd == "C30") {
      ++s.ejects;
      s.card = 0;
    }
    return r;
  }
  if (t.size() < 3 || t[0] != 'C') return "N0000";
  // Two characters of the command return in the reply: "C61" gives "P6100" and the track data, or
  // "N6124" when no track can be read.
  const std::string echo = t.substr(1, 2);
  auto positive = [&](const std::string& data) { return "P" + echo + "00" + data; };
  auto negative = [&](const char* code) { return "N" + echo + code; };
  if (t == "C00324100011" || t == "C51" || t == "C50" || t == "C:00" || t == "C:01" || t == "CI1") {
    return positive("");
  }
  // The card number becomes one digit: 2 gives "P1002".
  if (t == "C10") return "P10" + std::string("0") + static_cast<char>('0' + s.card);
  if (t == "C30") {
    ++s.ejects;
    s.card = 0;
    return positive("");
  }
  if (t == "C61" || t == "C62") {
    // Both conditions are needed, as the card's place and its contents are set separately.
    if (s.card != 2 || !s.data) return negative("24");
    return positive(t == "C61" ? s.data->track1 : s.data->track2);
  }
  if (t == "CI0") {
    if (s.card != 2 || !s.data || !s.data->has_chip) return negative("65");
    return positive(S(s.data->atr));
  }
  if (cmd == "CI3") {
    if (s.card != 2 || !s.data || !s.data->has_chip) return negative("65");
    // The APDU is whatever follows the three command characters; here no length stands before it.
    const app::hw::ApduResponse r = Chip(*s.data, Bytes(text.begin() + 3, text.end()));
    Bytes tail = r.Data;
    tail.push_back(r.SW1);
    tail.push_back(r.SW2);
    return positive(S(tail));
  }
  return negative("00");
}

// --- scripts as data (the kiosk-sim tool) ---

namespace {

bool ParseCard(const nlohmann::json& j, std::optional<SimCard>& card, std::string& error) {
  if (!j.contains("track1") && !j.contains("track2")) return true;
  // Starts from the card already there, so giving one track keeps the other and the chip. The
  // result is stored only after both keys have passed.
  SimCard c = card.value_or(SimCard{});
  for (const char* key : {"track1", "track2"}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_string()) {
      error = cvnlib::Format("\"%s\" is a text", key);
      return false;
    }
    (std::string_view(key) == "track1" ? c.track1 : c.track2) = j[key].get<std::string>();
  }
  card = c;
  return true;
}

// A missing key leaves the value alone and counts as success, so a script needs to list only what
// it changes.
bool Letter(const nlohmann::json& j, const char* key, char& out, std::string& error) {
  if (!j.contains(key)) return true;
  if (!j[key].is_string() || j[key].get<std::string>().size() != 1) {
    error = cvnlib::Format("\"%s\" is one letter", key);
    return false;
  }
  out = j[key].get<std::string>()[0];
  return true;
}

}  // namespace

// Fields are stored as they pass their checks, so a false return may leave earlier ones changed.
// Keys that are not looked up here are ignored.
bool ParseCreatorReaderState(const nlohmann::json& j, CreatorReaderState& out, std::string& error) {
  if (!j.is_object()) {
    error = "the reader state is an object";
    return false;
  }
  if (!Letter(j, "position", out.position, error) || !Letter(j, "front", out.front, error) ||
      !Letter(j, "rear", out.rear, error) || !ParseCard(j, out.card, error)) {
    return false;
  }
  if (j.contains("insert_after_ms")) {
    // Refuses negative numbers and fractions as well as texts.
    if (!j["insert_after_ms"].is_number_unsigned()) {
      error = "\"insert_after_ms\" is a count of milliseconds";
      return false;
    }
    out.insert_after = KMs(j["insert_after_ms"].get<int64_t>());
  }
  if (j.contains("silent")) {
    if (!j["silent"].is_boolean()) {
      error = "\"silent\" is true or false";
      return false;
    }
    out.silent = j["silent"].get<bool>();
  }
  return true;
}

// Tracks are accepted with any card number: {"card": 1, "track2": "..."} describes a card whose
// data cannot be read until the number becomes 2.
bool ParseSankyoReaderState(const nlohmann::json& j, SankyoReaderState& out, std::string& error) {
  if (!j.is_object()) {
    error = "the reader state is an object";
    return false;
  }
  if (j.contains("card")) {
    if (!j["card"].is_number_integer() || j["card"].get<int>() < 0 || j["card"].get<int>() > 2) {
      error = "\"card\" is 0 (none), 1 (at the entry) or 2 (inside)";
      return false;
    }
    out.card = j["card"].get<int>();
  }
  return ParseCard(j, out.data, error);
}

}  // namespace sim
