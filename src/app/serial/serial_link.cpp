// The serial link to the terminal: GlSerialPort, the link lock and the byte-level operations.
#include "app/serial/serial_link.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/data/current_proc.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"

namespace app::serial {
namespace {

using cvnlib::Format;
using cvnlib::LOGDebug;
using cvnlib::LOGError;
using cvnlib::LOGInfo;
using cvnlib::LOGWarn;

// The link: its lock (an owning thread and a depth, so the holder may take it again) and the
// port, which only the holder touches.
struct Link {
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id owner;
  int depth = 0;
  std::unique_ptr<platform::SerialPort> port;  // GlSerialPort
};

Link& GlLink() {
  static Link link;
  return link;
}

void AcquireLink() {
  Link& l = GlLink();
  std::unique_lock<std::mutex> lk(l.mu);
  const auto me = std::this_thread::get_id();
  if (l.owner == me) {
    ++l.depth;
    return;
  }
  l.cv.wait(lk, [&] { return l.depth == 0; });
  l.owner = me;
  l.depth = 1;
}

void ReleaseLink() {
  Link& l = GlLink();
  std::lock_guard<std::mutex> lk(l.mu);
  if (l.depth > 0 && --l.depth == 0) {
    l.owner = std::thread::id();
    l.cv.notify_one();
  }
}

// The port while the calling thread holds the link.
platform::SerialPort* HeldPort() { return GlLink().port.get(); }

platform::PortError NoPortError() { return platform::PortError::HangUp("port has been closed: "); }

bool English() {
  bool en = false;
  data::WithConfigLocked([&](const data::SysConfigData& c) { en = c.AppLang == "en"; });
  return en;
}

// A setting as a whole number, as the settings have always been read: optional sign and
// digits. `err` gets the reason when it is not one.
bool ParseWholeNumber(std::string_view s, int& v, std::string& err) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    err = Format("strconv.Atoi: parsing %q: invalid syntax", s);
    return false;
  }
  unsigned long long n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  const unsigned long long limit = neg ? 2147483648ULL : 2147483647ULL;
  if (ec != std::errc{} || p != t.data() + t.size() || n > limit) {
    err = Format("strconv.Atoi: parsing %q: value out of range", s);
    return false;
  }
  v = neg ? static_cast<int>(-static_cast<long long>(n)) : static_cast<int>(n);
  return true;
}

// A setting with its default for an empty text; a text that is no whole number is logged
// and counts as 0.
int SettingNumber(const std::string& text, int fallback, std::string_view convLog) {
  if (text.empty()) return fallback;
  int v = 0;
  std::string err;
  if (!ParseWholeNumber(text, v, err)) {
    LOGInfo(cvnlib::LogFormat(convLog), err);
    return 0;
  }
  return v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Most bytes one body read asks for: more than a line's driver holds at once.
constexpr size_t kReadChunkMax = 64 * 1024;

// The longest single wait on the port: the whole budget on the real clock (the port sleeps
// in poll until a byte comes), short slices under a test's fake clock so it can end a wait.
Duration PollSlice() { return platform::GetClock().PollSlice(); }

// What an empty read of `slice` adds to the time waited beyond the clock's: a sliced wait
// under a fake clock counts whole; on the real clock the clock itself tells (a read may come
// back early, empty, and must not count as the rest of the budget).
Duration EmptySlice(Duration slice) {
  return PollSlice() == Duration::max() ? Duration(0) : slice;
}

Duration Elapsed(platform::Clock::SteadyTime since) {
  return platform::GetClock().SteadyNow() - since;
}

// The time a read loop has waited since `since`: the process clock's, and never less than the
// read slices that came back empty (`idle`), which the port waited through in real time. So a
// silent peer ends the wait even while the process clock stands still (a test's fake clock
// that nothing moves), and a lost byte can never hold the link for good.
Duration Waited(platform::Clock::SteadyTime since, Duration idle) {
  return std::max(Elapsed(since), idle);
}

// A read that failed: the fatal error to return, or none after a short pause.
cvnlib::Err AfterReadError(const platform::PortError& perr) {
  if (cvnlib::Err e = SerialErrorCheckStopError(perr)) return e;
  platform::GetClock().SleepFor(kErrorPause);
  return std::nullopt;
}

void WriteOneByte(uint8_t b, const char* errLog, const char* sizeLog) {
  LinkGuard g;
  platform::SerialPort* port = HeldPort();
  platform::PortError perr = port ? platform::PortError{} : NoPortError();
  size_t n = 0;
  if (port) n = port->Write(std::span<const uint8_t>(&b, 1), perr);
  if (perr) {
    LOGError(cvnlib::LogFormat(errLog), perr.text);
  } else if (n != 1) {
    LOGDebug(cvnlib::LogFormat(sizeLog), n);
  }
}

}  // namespace

LinkGuard::LinkGuard() { AcquireLink(); }
LinkGuard::~LinkGuard() { ReleaseLink(); }

bool SerialPortIsOpen() {
  LinkGuard g;
  return HeldPort() != nullptr;
}

std::string SerialPortName() {
  LinkGuard g;
  return HeldPort() ? HeldPort()->Name() : std::string();
}

std::string TerminalPortName(const data::SysConfigData& config) {
  if (config.MspSettings.InitMode == "KIOSK" && config.AppSettings.PEDType == "IM300") {
    return config.AppSettings.PEDPortNumber;
  }
  return config.AppSettings.PortNumber;
}

cvnlib::Err OpenSerialPort(std::string_view portName, std::string_view label,
                           const std::source_location& where) {
  LOGInfo("Start Operation [%s] Opening PortNum : [%s] %s", label, portName,
          cvnlib::GetFileAndLine(where));
  const data::SysConfigData config = data::ReadConfig();
  std::string name(portName);
  if (name.empty()) {
    name = TerminalPortName(config);
    LOGInfo("PortNumber not Inserted Read from Settings %s", name);
  }

  LinkGuard g;
  if (HeldPort()) return std::nullopt;

  const data::Serial& s = config.SerialProfile;
  int baud = SettingNumber(s.BaudRate, kDefaultBaudRate, "baudRate conv err %s");
  // Read for its conversion log only: every read here waits by its own time-out.
  (void)SettingNumber(s.ReadTimeout, kDefaultReadTimeout, "ReadTimeout conv err %s");
  int writeTimeout =
      SettingNumber(s.WriteTimeout, kDefaultWriteTimeout, "WriteTimeout conv err %s");
  LOGInfo("Write Timeout : %d millisecond", writeTimeout);
  if (baud == 0) baud = kZeroBaudRate;

  platform::SerialSettings line;
  line.baud = baud;
  line.data_bits = 8;
  line.parity = platform::Parity::None;
  line.stop_bits = 1;
  platform::SerialOpenResult opened = platform::OpenSerial(name, line);
  auto& proc = data::GlCurrentProc();
  proc.ShowTiming("Serial port Open");
  if (!opened.port) {
    std::string text = opened.err ? opened.err.text : std::string("cannot open");
    LOGError("Open serial Problem PortNum [%s] Error: %s", name, text);
    return cvnlib::NewErrByCode(
        kErrSerial, Format(config.AppLang == "en" ? kTextOpenFailedEn : kTextOpenFailedMn, text));
  }
  for (const std::string& note : opened.notes) LOGWarn("Serial port settings: %s", note);
  platform::SerialPort& port = *opened.port;

  if (platform::PortError e = port.ResetInputBuffer()) LOGInfo("ResetInputBuffer Error %s", e.text);
  proc.ShowTiming("Serial port Reset Input Buffer");
  if (platform::PortError e = port.ResetOutputBuffer()) {
    LOGInfo("ResetOutputBuffer Error %s", e.text);
  }
  proc.ShowTiming("Serial port Reset Output Buffer");
  if (platform::PortError e = port.ResetInputBuffer()) LOGInfo("ResetInputBuffer Error %s", e.text);
  // A pseudo-terminal has no modem lines; the link works without them.
  if (platform::PortError e = port.SetDTR(true)) LOGInfo("Set DTR Error %s", e.text);
  if (platform::PortError e = port.SetRTS(true)) LOGInfo("Set RTS Error %s", e.text);
  proc.ShowTiming("Serial port DTR RTS flags");

  GlLink().port = std::move(opened.port);
  AcquireLink();  // the opening's own hold, released by CloseSerialPort
  ClearBuffer(label);
  return std::nullopt;
}

void CloseSerialPort(std::string_view label) {
  {
    LinkGuard g;
    if (std::unique_ptr<platform::SerialPort> port = std::move(GlLink().port)) {
      (void)port->Close();
      ReleaseLink();  // the opening's hold; ours still keeps the link until the scope ends
    }
  }
  LOGInfo("[%s] Close SerialPort Closed", label);
}

void WriteACK() { WriteOneByte(kACK, "Write ACK Error %s", "Write ACK Size %d"); }
void WriteNACK() { WriteOneByte(kNAK, "Write NACK Error %s", "Write NACK Size %d"); }

cvnlib::Err ReadStatus(std::string_view label, bool& acknowledged) {
  acknowledged = false;
  LinkGuard g;
  const auto start = platform::GetClock().SteadyNow();
  Duration idle{0};
  for (Duration spent = Waited(start, idle); spent < kAckWait; spent = Waited(start, idle)) {
    platform::SerialPort* port = HeldPort();
    platform::PortError perr = port ? platform::PortError{} : NoPortError();
    uint8_t b = 0;
    size_t n = 0;
    const Duration slice = std::min(kAckWait - spent, PollSlice());
    if (port) n = port->Read(std::span<uint8_t>(&b, 1), slice, perr);
    if (perr) {
      if (cvnlib::Err e = AfterReadError(perr)) return e;
      continue;
    }
    if (n == 0) {
      idle += EmptySlice(slice);
      continue;
    }
    if (b == kACK) {
      acknowledged = true;
      return std::nullopt;
    }
    LOGInfo("STATUS_BYTE : NACK %02x", b);
    return std::nullopt;
  }
  LOGInfo("ACK Timeout Reached %s", label);
  return cvnlib::NewErrByCode(kErrSerial, English() ? kTextAckTimeoutEn : kTextDeviceProblemMn);
}

cvnlib::Err WriteDataToSerial(std::string_view label, std::span<const uint8_t> data,
                              size_t& written) {
  written = 0;
  LinkGuard g;
  platform::SerialPort* port = HeldPort();
  if (!port) {
    return cvnlib::NewErrByCode(kErrSerialWrite, Format(kTextWriteError, NoPortError().text));
  }
  for (size_t off = 0; off < data.size(); off += kWriteChunkSize) {
    const auto chunk = data.subspan(off, std::min(kWriteChunkSize, data.size() - off));
    platform::PortError perr;
    const size_t n = port->Write(chunk, perr);
    written += n;
    if (perr) {
      LOGError("[%s] Serial Write Error %s", label, perr.text);
      return cvnlib::NewErrByCode(kErrSerialWrite, Format(kTextWriteError, perr.text));
    }
    // The line stalled: the rest would go out behind a gap and garble the frame; the caller
    // sees the short count.
    if (n < chunk.size()) break;
  }
  return std::nullopt;
}

cvnlib::Err ReadToEOF(std::string_view label, cvnlib::Bytes& buf, Duration& budget, bool big) {
  LinkGuard g;
  const size_t c = big ? 4 : 2;
  const size_t frameStart = buf.size();
  const auto start = platform::GetClock().SteadyNow();
  int stage = 0;       // 0 hunting the SOH, 1 length field, 2 body
  size_t have = 0;     // bytes of the frame read (F)
  uint64_t len = 0;    // LEN
  cvnlib::Bytes lost;  // bytes before the SOH
  // The body is read with what the port holds, up to the frame's end, in one call.
  cvnlib::Bytes block(c + 1);
  Duration idle{0};
  for (;;) {
    const Duration spent = Waited(start, idle);
    if (spent >= budget) {
      LOGInfo("[%s] Read Data. ReadToEOF Timeout Reached %v Read Stage: %d", label,
              DurationText(spent), stage);
      return cvnlib::NewErrByCode(kErrSerial, kTextDeviceProblemMn);
    }
    size_t want = 1;
    if (stage == 1) want = c + 1 - have;
    if (stage == 2) {
      // Capped, so a length field from the line cannot size the buffer ahead of its bytes.
      want = static_cast<size_t>(std::min<uint64_t>(len + c + 2 - have, kReadChunkMax));
      if (block.size() < want) block.resize(want);
    }
    platform::SerialPort* port = HeldPort();
    platform::PortError perr = port ? platform::PortError{} : NoPortError();
    size_t n = 0;
    const Duration slice = std::min(budget - spent, PollSlice());
    if (port) n = port->Read(std::span<uint8_t>(block.data(), want), slice, perr);
    if (perr) {
      if (cvnlib::Err e = AfterReadError(perr)) return e;
    }
    if (n == 0) {
      if (!perr) idle += EmptySlice(slice);
      continue;
    }
    if (stage == 0) {
      if (block[0] != kSOH) {
        lost.push_back(block[0]);
        continue;
      }
      buf.push_back(kSOH);
      have = 1;
      stage = 1;
      continue;
    }
    buf.insert(buf.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    have += n;
    if (stage == 1 && have > c) {
      len = 0;
      for (size_t i = 1; i <= c; ++i) len = (len << 8) | buf[frameStart + i];
      stage = 2;
    }
    if (stage == 2 && have >= len + c + 2) {
      budget -= Waited(start, idle);
      if (!lost.empty()) LOGError("! LOST BUFFER %02x", lost);
      return std::nullopt;
    }
  }
}

cvnlib::Err SerialErrorCheckStopError(const platform::PortError& err) {
  if (!err) return std::nullopt;
  // The system's texts of a removed or unusable device; a hang-up reported by code is the
  // same class.
  static constexpr const char* kFatalPrefixes[] = {
      "the device does not recognize the command",
      "the device does not recognise the command",
      "the handle is invalid",
      "incorrect function",
      "access denied",
      "access is denied",
      "port has been closed:",
  };
  bool fatal = err.hang_up();
  const std::string text = Lower(err.text);
  for (const char* p : kFatalPrefixes) {
    if (text.starts_with(p)) fatal = true;
  }
  if (!fatal) return std::nullopt;
  LOGInfo("Serial port error: %s", err.text);
  return cvnlib::NewErrByCode(kErrSerial, kTextDeviceProblemMn);
}

void ClearBuffer(std::string_view label) {
  LinkGuard g;
  platform::SerialPort* port = HeldPort();
  if (!port) return;
  if (platform::PortError e = port->ResetOutputBuffer()) {
    LOGDebug("[%s] ResetOutputBuffer Error %s", label, e.text);
  }
  if (platform::PortError e = port->ResetInputBuffer()) {
    LOGDebug("[%s] ResetInputBuffer Error %s", label, e.text);
  }
}

std::string DurationText(Duration d) {
  using std::chrono::nanoseconds;
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  unsigned long long u =
      ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  // A value of `scale` units as digits with the fraction's trailing zeros dropped.
  auto fixed = [](unsigned long long v, unsigned long long scale) {
    std::string out = std::to_string(v / scale);
    unsigned long long frac = v % scale;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, std::to_string(scale).size() - 1 - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out;
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + fixed(u, 1000ULL) + "µs";
  if (u < 1000000000ULL) return sign + fixed(u, 1000000ULL) + "ms";
  const unsigned long long sec = 1000000000ULL;
  unsigned long long h = u / (3600 * sec);
  unsigned long long rest = u % (3600 * sec);
  unsigned long long m = rest / (60 * sec);
  rest %= 60 * sec;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + fixed(rest, sec) + "s";
}

}  // namespace app::serial
