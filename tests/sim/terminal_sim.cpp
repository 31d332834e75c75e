// The simulated payment terminal: script steps, frame building and the pty loop.
#include "sim/terminal_sim.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "cvnlib/frame.hpp"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kSOH = 0x01;
constexpr uint8_t kACK = 0x06;
constexpr uint8_t kNAK = 0x15;

std::string Hex(std::span<const uint8_t> b) { return cvnlib::Format("% X", b); }

// A big frame of the bridge: SOH, 4-byte LEN, VER, CLASS, COMMAND, big TLVs, check byte.
void ParseBigFrame(const cvnlib::Bytes& f, Received& r) {
  // The smallest big frame has no elements: SOH, four length bytes, version, class, command and
  // check byte make 9.
  if (f.size() < 9) {
    r.parse_error = "short big frame";
    return;
  }
  // The span starts after the SOH and stops before the last byte, which is the check byte itself.
  if (cvnlib::XorCheck(std::span<const uint8_t>(f).subspan(1, f.size() - 2)) != f.back()) {
    r.parse_error = "big frame check byte";
    return;
  }
  r.list.EcrVersion = f[5];
  r.list.EcrClass = f[6];
  r.list.EcrCommand = f[7];
  size_t i = 8;
  const size_t end = f.size() - 1;
  // An element needs at least 6 bytes, two of tag and four of length, and end keeps the check byte
  // from being read as part of one.
  while (i + 6 <= end) {
    std::string tag = cvnlib::Format("%X", std::span<const uint8_t>(f).subspan(i, 2));
    // The length is big-endian: 00 00 04 00 gives 1024. The bytes are widened to size_t first, so
    // that the shift by 24 is not done in a signed int.
    size_t n =
        (size_t{f[i + 2]} << 24) | (size_t{f[i + 3]} << 16) | (size_t{f[i + 4]} << 8) | f[i + 5];
    i += 6;
    // Comparing with the bytes left, rather than adding n to i, cannot overflow. An element that
    // runs past the end stops the reading without a parse_error, and the elements before it stay
    // in the list.
    if (n > end - i) break;
    r.list.AddBytesElement(tag, std::span<const uint8_t>(f).subspan(i, n));
    i += n;
  }
}

// A normal frame of the bridge: whatever its version, the check byte is its final byte, the
// XOR of every byte after the SOH.
void ParseBridgeFrame(const cvnlib::Bytes& f, Received& r) {
  // SOH, two length bytes, version, class, command and check byte make 7, a frame without
  // elements.
  if (f.size() < 7) {
    r.parse_error = "short frame";
    return;
  }
  const uint8_t want = cvnlib::XorCheck(std::span<const uint8_t>(f).subspan(1, f.size() - 2));
  if (want != f.back()) {
    r.parse_error = cvnlib::Format("check byte %02X, the frame gives %02X", f.back(), want);
    return;
  }
  r.list.EcrVersion = f[3];
  r.list.EcrClass = f[4];
  r.list.EcrCommand = f[5];
  // The elements lie between the six header bytes and the check byte. For a 7-byte frame the span
  // is empty.
  cvnlib::ByteReader tlv(std::span<const uint8_t>(f).subspan(6, f.size() - 7));
  (void)cvnlib::TlvParse(tlv, r.list);
}

// Names an event for the observer's lines and the failure texts. A frame that did not parse also
// gives its reason here.
std::string KindText(const Received& r) {
  switch (r.kind) {
    case Received::Kind::Ack:
      return "ACK";
    case Received::Kind::Nak:
      return "NAK";
    case Received::Kind::Byte:
      return cvnlib::Format("byte %02X", r.bytes);
    case Received::Kind::Frame:
      break;
  }
  std::string s = cvnlib::Format("frame class %02X command %02X (%d bytes)", r.list.EcrClass,
                                 r.list.EcrCommand, r.bytes.size());
  if (!r.parse_error.empty()) s += " not parsed: " + r.parse_error;
  return s;
}

constexpr uint8_t kCmdUpdateBlock = 0x72;

// A BCD number element as decimal digits without the leading zeros.
std::string BcdText(const cvnlib::DataElementList& list, const char* tag) {
  // At least one digit is kept, so "0012" becomes "12" and "0000" becomes "0".
  std::string digits = list.GetValueByFormat(tag);
  while (digits.size() > 1 && digits.front() == '0') digits.erase(digits.begin());
  return digits;
}

}  // namespace

Step Expect(std::optional<uint8_t> command, Reply reply, Ms delay) {
  Step s;
  s.kind = Step::Kind::Expect;
  s.command = command;
  s.reply = reply;
  s.reply_delay = delay;
  return s;
}

// The byte is sent only because the reply is Reply::Byte. With the other kinds RunStep replaces or
// ignores it.
Step ExpectReplyByte(std::optional<uint8_t> command, uint8_t byte, Ms delay) {
  Step s = Expect(command, Reply::Byte, delay);
  s.reply_byte = byte;
  return s;
}

Step SendFrame(FrameSpec frame, Await await) {
  Step s;
  s.kind = Step::Kind::SendFrame;
  s.frame = std::move(frame);
  s.await = await;
  return s;
}

Step SendBytes(cvnlib::Bytes bytes, Await await) {
  Step s;
  s.kind = Step::Kind::SendBytes;
  s.bytes = std::move(bytes);
  s.await = await;
  return s;
}

Step Delay(Ms d) {
  Step s;
  s.kind = Step::Kind::Delay;
  s.delay = d;
  return s;
}

Step HangUp() {
  Step s;
  s.kind = Step::Kind::Close;
  return s;
}

// The list is taken by value, so its strings can be moved into the frame. A missing command is
// filled in when the frame is encoded.
FrameSpec Frame(uint8_t version, std::optional<uint8_t> command,
                std::vector<std::pair<std::string, std::string>> typedElements) {
  FrameSpec f;
  f.version = version;
  f.command = command;
  for (auto& [tag, value] : typedElements) {
    f.elements.push_back({std::move(tag), std::move(value), ElementSpec::Form::Typed});
  }
  return f;
}

// The command falls back to lastCommand, which lets a script answer any request without naming it.
// The layout is then chosen by big first and by the version after that.
cvnlib::Bytes EncodeTerminalFrame(const FrameSpec& frame, uint8_t lastCommand) {
  cvnlib::DataElementList list;
  list.EcrVersion = frame.version;
  list.EcrClass = frame.klass;
  list.EcrCommand = frame.command.value_or(lastCommand);
  for (const ElementSpec& e : frame.elements) {
    switch (e.form) {
      case ElementSpec::Form::Typed:
        list.AddDynamicElement(e.tag, e.value);
        break;
      case ElementSpec::Form::Text:
        list.AddBytesElement(
            e.tag, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(e.value.data()),
                                            e.value.size()));
        break;
      case ElementSpec::Form::Hex: {
        cvnlib::Bytes raw;
        // Two digits make one byte, and a single digit left at the end is ignored. JSON scripts
        // cannot get that far with an odd count, because HexDigits refuses it.
        for (size_t i = 0; i + 1 < e.value.size(); i += 2) {
          raw.push_back(static_cast<uint8_t>(std::stoi(e.value.substr(i, 2), nullptr, 16)));
        }
        list.AddBytesElement(e.tag, raw);
        break;
      }
    }
  }
  cvnlib::Bytes out;
  if (frame.big) {
    out = list.GetECRBigFormatRawBytes("281");
  } else if (frame.version <= 1) {
    out = list.GetECRRawBytes();
  } else {
    // The terminal's own layout from version 2 on: LEN counts one more byte, the check byte
    // (over offsets 1 to LEN + 1) sits at LEN + 2 and one more byte follows it.
    const cvnlib::Bytes tlv = list.GetTagValues();
    // LEN counts version, class, command, the elements and one byte more. Without elements it is
    // 4: the header fills offsets 0 to 5, the check byte is at 6 and the trailer at 7.
    const size_t len = tlv.size() + 4;
    out = {kSOH,
           static_cast<uint8_t>(len >> 8),
           static_cast<uint8_t>(len),
           list.EcrVersion,
           list.EcrClass,
           list.EcrCommand};
    out.insert(out.end(), tlv.begin(), tlv.end());
    out.push_back(cvnlib::XorCheck(std::span<const uint8_t>(out).subspan(1)));
    out.push_back(frame.trailer);
    // The trailer is last here, so the check byte is the one before it. Inverting all its bits is
    // sure to make it wrong.
    if (frame.bad_check) out[out.size() - 2] ^= 0xFF;
    return out;
  }
  // No trailer was added in these two layouts, so the last byte is the one inverted.
  if (frame.bad_check) out.back() ^= 0xFF;
  return out;
}

// --- JSON scripts ---
namespace {

// Not derived from std::exception, so ParseScript can tell the script's own errors from those of
// the JSON library and put the step number before them.
struct ScriptError {
  std::string what;
};

// Takes a JSON number from 0 to 255 as well as two hex digits. The two read differently: 10 is the
// byte 0A, while "10" is the byte 10.
uint8_t HexByte(const nlohmann::json& j) {
  if (j.is_number_unsigned() && j.get<unsigned>() <= 0xFF)
    return static_cast<uint8_t>(j.get<unsigned>());
  if (!j.is_string()) throw ScriptError{"a byte must be two hex digits, e.g. \"06\""};
  const std::string s = j.get<std::string>();
  if (s.size() != 2 || !std::isxdigit(static_cast<unsigned char>(s[0])) ||
      !std::isxdigit(static_cast<unsigned char>(s[1]))) {
    throw ScriptError{"a byte must be two hex digits, not \"" + s + "\""};
  }
  return static_cast<uint8_t>(std::stoi(s, nullptr, 16));
}

// White space may stand anywhere, so "01 0 2" gives "0102". The digits are checked and made even
// in number here, which is why the callers can convert pairs with stoi without a check.
std::string HexDigits(const std::string& s) {
  std::string d;
  for (char c : s) {
    // The cast is needed because the character functions are undefined for a negative char.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw ScriptError{"not hex: \"" + s + "\""};
    }
    d.push_back(c);
  }
  if (d.size() % 2 != 0) throw ScriptError{"odd number of hex digits: \"" + s + "\""};
  return d;
}

cvnlib::Bytes HexBytes(const std::string& s) {
  const std::string d = HexDigits(s);
  cvnlib::Bytes out;
  for (size_t i = 0; i < d.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(d.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The word that stands for no command differs by use: "any" in an expectation matches every
// command, "same" in a frame repeats the last one received.
std::optional<uint8_t> CommandOf(const nlohmann::json& j, const char* anyWord) {
  if (j.is_string() && j.get<std::string>() == anyWord) return std::nullopt;
  return HexByte(j);
}

// An absent key gives the fallback. A negative or fractional number is refused, not rounded.
Ms MsOf(const nlohmann::json& step, const char* key, Ms fallback) {
  if (!step.contains(key)) return fallback;
  const auto& v = step.at(key);
  if (!v.is_number_integer() || v.get<long long>() < 0) {
    throw ScriptError{std::string(key) + " must be a whole number of milliseconds"};
  }
  return Ms(v.get<long long>());
}

Await AwaitOf(const nlohmann::json& step) {
  const std::string a = step.value("await", std::string("none"));
  if (a == "none") return Await::None;
  if (a == "ack") return Await::Ack;
  if (a == "nak") return Await::Nak;
  if (a == "any") return Await::Any;
  throw ScriptError{"await must be none, ack, nak or any, not \"" + a + "\""};
}

// The counts need not add up to the frame's length, which is not known yet. RunStep fits them to
// the data when it writes.
void SplitOf(const nlohmann::json& step, Step& s) {
  if (step.contains("split")) {
    for (const auto& n : step.at("split")) {
      if (!n.is_number_unsigned()) throw ScriptError{"split holds byte counts"};
      s.split.push_back(n.get<size_t>());
    }
  }
  s.gap = MsOf(step, "gap_ms", Ms(0));
}

FrameSpec FrameOf(const nlohmann::json& j) {
  if (!j.is_object()) throw ScriptError{"send must be an object"};
  FrameSpec f;
  f.version = static_cast<uint8_t>(j.value("ver", 1));
  if (j.contains("class")) f.klass = HexByte(j.at("class"));
  // Leaving "cmd" out means the same as "same": the command is taken from the last frame received.
  f.command = j.contains("cmd") ? CommandOf(j.at("cmd"), "same") : std::nullopt;
  f.big = j.value("big", false);
  f.bad_check = j.value("bad_check", false);
  if (j.contains("trailer")) f.trailer = HexByte(j.at("trailer"));
  if (j.contains("elements")) {
    for (const auto& e : j.at("elements")) {
      if (!e.is_array() || e.size() != 2 || !e[0].is_string()) {
        throw ScriptError{"an element is [\"TAG\", value]"};
      }
      ElementSpec spec;
      spec.tag = e[0].get<std::string>();
      const auto& v = e[1];
      if (v.is_string()) {
        spec.value = v.get<std::string>();
      } else if (v.is_object() && v.contains("hex")) {
        spec.form = ElementSpec::Form::Hex;
        spec.value = HexDigits(v.at("hex").get<std::string>());
      } else if (v.is_object() && v.contains("text")) {
        spec.form = ElementSpec::Form::Text;
        spec.value = v.at("text").get<std::string>();
      } else {
        throw ScriptError{"an element value is a text, {\"hex\": ...} or {\"text\": ...}"};
      }
      f.elements.push_back(std::move(spec));
    }
  }
  return f;
}

// The keys are tried in a fixed order and the first one found decides the kind of step. "expect"
// has to come before "delay_ms", since an expectation uses that key for the pause before its
// reply.
Step StepOf(const nlohmann::json& j) {
  if (!j.is_object()) throw ScriptError{"a step must be an object"};
  Step s;
  if (j.contains("expect")) {
    s.kind = Step::Kind::Expect;
    s.command = CommandOf(j.at("expect"), "any");
    s.big = j.value("big", false);
    const std::string r = j.value("reply", std::string("ack"));
    if (r == "ack") {
      s.reply = Reply::Ack;
    } else if (r == "nak") {
      s.reply = Reply::Nak;
    } else if (r == "none") {
      s.reply = Reply::None;
    } else if (r == "auto") {
      s.reply = Reply::Auto;
    } else if (r == "byte") {
      s.reply = Reply::Byte;
      if (!j.contains("byte")) throw ScriptError{"reply byte needs \"byte\""};
      s.reply_byte = HexByte(j.at("byte"));
    } else {
      throw ScriptError{"reply must be ack, nak, auto, none or byte, not \"" + r + "\""};
    }
    s.reply_delay = MsOf(j, "delay_ms", Ms(0));
    s.timeout = MsOf(j, "timeout_ms", Ms(10000));
    s.times = j.value("times", 1);
    // With zero repetitions RunStep would pass the step without reading anything.
    if (s.times < 1) throw ScriptError{"times must be at least 1"};
  } else if (j.contains("send")) {
    s.kind = Step::Kind::SendFrame;
    s.frame = FrameOf(j.at("send"));
    s.await = AwaitOf(j);
    s.await_timeout = MsOf(j, "await_ms", Ms(6000));
    SplitOf(j, s);
  } else if (j.contains("send_hex")) {
    s.kind = Step::Kind::SendBytes;
    s.bytes = HexBytes(j.at("send_hex").get<std::string>());
    s.await = AwaitOf(j);
    s.await_timeout = MsOf(j, "await_ms", Ms(6000));
    SplitOf(j, s);
  } else if (j.contains("close")) {
    // The presence of the key is enough, whatever its value.
    s.kind = Step::Kind::Close;
  } else if (j.contains("delay_ms")) {
    s.kind = Step::Kind::Delay;
    s.delay = MsOf(j, "delay_ms", Ms(0));
  } else {
    throw ScriptError{"a step holds expect, send, send_hex, delay_ms or close"};
  }
  return s;
}

}  // namespace

// Accepts a bare list of steps or an object with "steps" and an optional "loop". On failure out
// may already hold the steps before the bad one, so it is of use only when the result is true.
bool ParseScript(std::string_view json, Script& out, std::string& error) {
  out = Script{};
  try {
    const auto j = nlohmann::json::parse(json);
    const nlohmann::json* steps = &j;
    if (j.is_object()) {
      out.loop = j.value("loop", false);
      if (!j.contains("steps")) throw ScriptError{"the script has no \"steps\""};
      steps = &j.at("steps");
    }
    if (!steps->is_array()) throw ScriptError{"the steps must be a list"};
    for (size_t i = 0; i < steps->size(); ++i) {
      try {
        out.steps.push_back(StepOf((*steps)[i]));
      } catch (const ScriptError& e) {
        // Steps are counted from 1, as in the failures of a running script.
        throw ScriptError{"step " + std::to_string(i + 1) + ": " + e.what};
      }
    }
  } catch (const ScriptError& e) {
    error = e.what;
    return false;
  } catch (const std::exception& e) {
    // Errors of the JSON library, such as bad syntax or a value of the wrong type, arrive here
    // without a step number.
    error = e.what();
    return false;
  }
  return true;
}

// --- the terminal ---

std::unique_ptr<TerminalSim> TerminalSim::Open(std::string* error) {
  auto pty = platform::PtyPair::Open(error);
  if (!pty) return nullptr;
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<TerminalSim>(new TerminalSim(std::move(pty)));
}

// pty_ is declared before path_ and so is initialized first. The path must be read from the
// member, because the parameter is empty after the move.
TerminalSim::TerminalSim(std::unique_ptr<platform::PtyPair> pty)
    : pty_(std::move(pty)), path_(pty_->slave_path()) {}

TerminalSim::~TerminalSim() { Stop(); }

// Stop joins the earlier thread, without which assigning a new one to thread_ would end the
// program. The events and failures of earlier scripts are kept and the new ones added to them.
void TerminalSim::Play(Script script) {
  Stop();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Cleared before the thread starts, so that a Wait right after Play cannot see the end of the
    // script before.
    done_ = false;
  }
  stop_ = false;
  thread_ = std::thread([this, s = std::move(script)]() mutable { Run(std::move(s)); });
}

// True says that the script ended, not that it went well: a failed step ends it too, and
// failures() tells the difference. Before the first Play it returns true at once.
bool TerminalSim::Wait(Ms limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return done_; });
}

void TerminalSim::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set under the lock, so that a Sleep cannot test the flag, miss the notification and then
    // wait out its full time.
    stop_ = true;
  }
  stop_cv_.notify_all();
  // A thread waiting in a pty read does not see the condition variable and has to be woken by
  // itself. Only then is the join short.
  pty_->Wake();
  if (thread_.joinable()) thread_.join();
}

bool TerminalSim::done() const {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

std::vector<Received> TerminalSim::received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}

std::vector<Received> TerminalSim::frames() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Received> out;
  for (const Received& r : received_) {
    if (r.kind == Received::Kind::Frame) out.push_back(r);
  }
  return out;
}

std::vector<std::string> TerminalSim::failures() const {
  std::lock_guard<std::mutex> lk(mu_);
  return failures_;
}

void TerminalSim::SetObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lk(mu_);
  observer_ = std::move(observer);
}

// The observer is copied and called without the lock, so it may call received() or failures()
// itself. It mostly runs on the script's thread and must not call Stop or Play from there, since
// the thread would then join itself.
void TerminalSim::Note(const std::string& line) {
  std::function<void(const std::string&)> obs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    obs = observer_;
  }
  if (obs) obs(line);
}

void TerminalSim::Record(Received r) {
  if (r.kind == Received::Kind::Frame && r.big && r.list.EcrCommand == kCmdUpdateBlock &&
      r.parse_error.empty()) {
    // A software block is shown by what it carries, not as kilobytes of hex.
    Note(cvnlib::Format("<- %s: update block %s/%s of %s (%s), %d bytes", KindText(r),
                        BcdText(r.list, "D706"), BcdText(r.list, "D707"),
                        r.list.GetValueByFormat("D702"), r.list.GetValueByFormat("D703"),
                        r.list.Find("D708") ? r.list.Find("D708")->Raw.size() : 0));
  } else {
    Note("<- " + KindText(r) + (r.kind == Received::Kind::Frame ? ": " + Hex(r.bytes) : ""));
  }
  // Locked only after the Note, which takes the same non-recursive mutex. The observer therefore
  // sees the line before received() holds the event.
  std::lock_guard<std::mutex> lk(mu_);
  received_.push_back(std::move(r));
}

void TerminalSim::Fail(std::string why) {
  Note("!! " + why);
  std::lock_guard<std::mutex> lk(mu_);
  failures_.push_back(std::move(why));
}

// wait_for returns the value of the predicate, true when stopped, hence the negation. A zero delay
// does not wait but still reports a stop.
bool TerminalSim::Sleep(Ms d) {
  std::unique_lock<std::mutex> lk(mu_);
  return !stop_cv_.wait_for(lk, d, [&] { return stop_.load(); });
}

void TerminalSim::Run(Script script) {
  const auto start = Clock::now();
  read_wait_ = {};
  do {
    for (size_t i = 0; i < script.steps.size() && !stop_; ++i) {
      if (!RunStep(script.steps[i], static_cast<int>(i))) {
        // A failed or stopped step ends the whole script, and clearing loop keeps it from starting
        // again.
        script.loop = false;
        break;
      }
    }
  } while (script.loop && !stop_);
  // Everything but the pty reads counts as busy, the scripted delays included: 500 ms of playing
  // with 380 ms in reads adds 120 ms. It is added before done_ is set, so a caller back from Wait
  // sees the full time.
  busy_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start - read_wait_)
                  .count();
  std::lock_guard<std::mutex> lk(mu_);
  done_ = true;
  cv_.notify_all();
}

// Takes exactly n bytes or none. One read may bring more than was asked for, and the surplus stays
// in pending_ for the next call, as when an ACK and the start of a frame arrive together. Bytes
// already pending are handed out even after the deadline.
bool TerminalSim::ReadBytes(size_t n, cvnlib::Bytes& out, Clock::time_point deadline) {
  while (pending_.size() < n) {
    if (stop_ || !pty_->is_open()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    uint8_t buf[4096];
    platform::PortError err;
    // One wait for the rest of the time; Stop cuts it short.
    size_t got = pty_->Read(buf, deadline - now, err);
    // Counted before the error is looked at, so the time of a failed read is not taken for busy
    // time.
    read_wait_ += Clock::now() - now;
    if (err) return false;
    pending_.insert(pending_.end(), buf, buf + got);
  }
  out.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

// The first byte decides the kind of event, and the one deadline covers a frame down to its last
// byte. The bytes do not show whether a frame is big, so the caller has to say so. A frame with a
// parse error is still recorded and returned, one cut short is not.
std::optional<Received> TerminalSim::NextEvent(Clock::time_point deadline, bool big, int step) {
  cvnlib::Bytes b;
  if (!ReadBytes(1, b, deadline)) return std::nullopt;
  Received r;
  r.step = step;
  r.bytes = b;
  if (b[0] == kACK) {
    r.kind = Received::Kind::Ack;
  } else if (b[0] == kNAK) {
    r.kind = Received::Kind::Nak;
  } else if (b[0] != kSOH) {
    r.kind = Received::Kind::Byte;
  } else {
    r.kind = Received::Kind::Frame;
    r.big = big;
    const size_t c = big ? 4 : 2;
    cvnlib::Bytes lenBytes;
    if (!ReadBytes(c, lenBytes, deadline)) {
      Fail(cvnlib::Format("step %d: the frame ended in its length field", step + 1));
      return std::nullopt;
    }
    size_t len = 0;
    // Big-endian: 01 2C gives 300.
    for (uint8_t x : lenBytes) len = (len << 8) | x;
    cvnlib::Bytes rest;
    // The length leaves out the check byte, hence one more. A normal frame with LEN 3 has 4 bytes
    // to come and 7 in all, the len + c + 2 of the message.
    if (!ReadBytes(len + 1, rest, deadline)) {
      Fail(cvnlib::Format("step %d: the frame ended before its %d bytes", step + 1, len + c + 2));
      return std::nullopt;
    }
    r.bytes.insert(r.bytes.end(), lenBytes.begin(), lenBytes.end());
    r.bytes.insert(r.bytes.end(), rest.begin(), rest.end());
    if (big) {
      ParseBigFrame(r.bytes, r);
    } else {
      ParseBridgeFrame(r.bytes, r);
    }
    // Kept for a later SendFrame whose frame names no command.
    last_command_ = r.list.EcrCommand;
  }
  Record(r);
  return r;
}

bool TerminalSim::WriteAll(std::span<const uint8_t> data, int step) {
  platform::PortError err;
  const size_t n = pty_->Write(data, err);
  // A short write counts as a failure and the rest is not tried again.
  if (err || n != data.size()) {
    Fail(cvnlib::Format("step %d: wrote %d of %d bytes %s", step + 1, n, data.size(), err.text));
    return false;
  }
  return true;
}

// False ends the script. The causes on the bridge's side are put down with Fail first, while a
// stop returns false without one.
bool TerminalSim::RunStep(const Step& step, int index) {
  const int no = index + 1;
  switch (step.kind) {
    case Step::Kind::Delay:
      return Sleep(step.delay);
    case Step::Kind::Close:
      Note("-- hang-up");
      pty_->Close();
      return true;
    case Step::Kind::Expect:
      for (int t = 0; t < step.times; ++t) {
        // Each repetition gets the full timeout anew.
        const auto deadline = Clock::now() + step.timeout;
        std::optional<Received> r;
        // An ACK, NAK or single byte that comes before the frame is recorded and passed over. The
        // deadline stays the same, so such bytes do not lengthen the wait.
        while ((r = NextEvent(deadline, step.big, index)) && r->kind != Received::Kind::Frame) {
        }
        if (!r) {
          if (!stop_) Fail(cvnlib::Format("step %d: no frame from the bridge", no));
          return false;
        }
        // Tested before the reply, so a frame with the wrong command gets no answer at all.
        if (step.command && r->list.EcrCommand != *step.command) {
          Fail(cvnlib::Format("step %d: expected command %02X, got %02X", no, *step.command,
                              r->list.EcrCommand));
          return false;
        }
        // The reply delay is skipped as well when there is no reply.
        if (step.reply == Reply::None) continue;
        if (!Sleep(step.reply_delay)) return false;
        uint8_t b = step.reply_byte;
        // Ack and Nak are sent whether or not the frame parsed. Auto alone looks at parse_error.
        if (step.reply == Reply::Ack) b = kACK;
        if (step.reply == Reply::Nak) b = kNAK;
        if (step.reply == Reply::Auto) b = r->parse_error.empty() ? kACK : kNAK;
        Note(cvnlib::Format("-> %02X", b));
        if (!WriteAll(std::span<const uint8_t>(&b, 1), index)) return false;
      }
      return true;
    case Step::Kind::SendFrame:
    case Step::Kind::SendBytes: {
      // The frame is encoded only now, because last_command_ depends on what the earlier steps
      // received.
      const cvnlib::Bytes data = step.kind == Step::Kind::SendFrame
                                     ? EncodeTerminalFrame(step.frame, last_command_)
                                     : step.bytes;
      Note("-> " + Hex(data));
      size_t off = 0;
      for (size_t part : step.split) {
        // Limits a part to what is left. Ten bytes split as 3 and 4 go out as 3, 4 and a last 3,
        // and split as 8 and 8 they go out as 8 and 2 with nothing after.
        part = std::min(part, data.size() - off);
        if (!WriteAll(std::span<const uint8_t>(data).subspan(off, part), index)) return false;
        off += part;
        // The gap follows each listed part, so it also comes before the last write.
        if (!Sleep(step.gap)) return false;
      }
      if (off < data.size() && !WriteAll(std::span<const uint8_t>(data).subspan(off), index)) {
        return false;
      }
      if (step.await == Await::None) return true;
      const auto deadline = Clock::now() + step.await_timeout;
      // Just one event is read here. Unlike an expectation, which passes over other bytes, this
      // step fails if anything but the awaited answer comes first.
      std::optional<Received> r = NextEvent(deadline, false, index);
      if (!r) {
        if (!stop_) Fail(cvnlib::Format("step %d: no ACK or NAK from the bridge", no));
        return false;
      }
      const bool ok = (step.await == Await::Ack && r->kind == Received::Kind::Ack) ||
                      (step.await == Await::Nak && r->kind == Received::Kind::Nak) ||
                      (step.await == Await::Any &&
                       (r->kind == Received::Kind::Ack || r->kind == Received::Kind::Nak));
      if (!ok) {
        Fail(cvnlib::Format("step %d: expected %s, got %s", no,
                            step.await == Await::Ack   ? "ACK"
                            : step.await == Await::Nak ? "NAK"
                                                       : "ACK or NAK",
                            KindText(*r)));
        return false;
      }
      return true;
    }
  }
  return true;
}

}  // namespace sim
