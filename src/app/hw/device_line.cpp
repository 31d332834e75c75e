/*
 * Moves bytes between a driver and its serial port and decides when a reply is over. Open fills
 * the driver's own port slot, Write and Read use whatever that slot holds, and Close empties it,
 * after which they report a hang-up instead of touching a port. Read is the core: its loop takes
 * the end conditions from the ReadRule, and ReadByte runs the same loop with a one-byte rule.
 * LengthOf and EndsWithAnyOf build such conditions, while BuildXorFrame prepares a frame for
 * writing.
 */
#include "app/hw/device_line.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "cvnlib/log.hpp"
#include "platform/clock.hpp"

namespace app::hw {

namespace {

using Clock = platform::Clock;
using std::chrono::nanoseconds;

// When a reply that cannot end yet has waited long enough: the drivers read in slices of
// `slice` and looked at the limit after each, so a silent line was given up at the first slice
// boundary past the limit (at least one slice). One poll until then costs one wake-up.
Clock::SteadyTime GiveUpAt(Clock::SteadyTime start, Clock::SteadyTime from,
                           std::chrono::milliseconds limit, std::chrono::milliseconds slice) {
  const nanoseconds left = start + limit - from;
  // The limit check in Read is a strict greater-than, so the extra nanosecond lets it fire on
  // waking.
  if (slice.count() <= 0) return start + limit + nanoseconds(1);
  const nanoseconds step = slice;
  // Rounds the time left up to whole slices. With a limit of 500 ms and slices of 200 ms, a wait
  // from the start takes 3 slices and ends at 600 ms; one from 450 ms has 50 ms left and ends at
  // 650 ms.
  const long long slices = left.count() <= 0 ? 1 : (left.count() + step.count() - 1) / step.count();
  return from + step * std::max(1LL, slices);
}

}  // namespace

std::string WriteResult::Why(const char* shortFormat) const {
  if (err) return err.text;
  return cvnlib::Format(shortFormat, written, wanted);
}

OpenResult DeviceLine::Open(const std::string& name, const platform::SerialSettings& settings) {
  // A second opening of a held port would be refused: the port is locked while open.
  Close();
  platform::SerialOpenResult opened = platform::OpenSerial(name, settings);
  OpenResult result;
  result.notes = std::move(opened.notes);
  // The slot is already empty here, so a failed opening leaves no port held; the notes still reach
  // the caller.
  if (!opened.port) {
    result.why = opened.err ? opened.err.text : std::string("cannot open");
    return result;
  }
  port_ = std::move(opened.port);
  result.ok = true;
  return result;
}

void DeviceLine::Close() {
  if (port_) (void)port_->Close();
  port_.reset();
}

WriteResult DeviceLine::Write(std::span<const uint8_t> bytes) {
  WriteResult w;
  w.wanted = bytes.size();
  if (!port_) {
    w.err = platform::PortError::HangUp("port has been closed: ");
    return w;
  }
  w.written = port_->Write(bytes, w.err);
  return w;
}

ReadResult DeviceLine::Read(cvnlib::Bytes& reply, std::chrono::milliseconds limit) {
  ReadResult result;
  if (!port_) {
    result.end = ReadEnd::Failed;
    result.err = platform::PortError::HangUp("port has been closed: ");
    return result;
  }
  Clock& clock = platform::GetClock();
  const nanoseconds pollSlice = clock.PollSlice();
  const bool fake = pollSlice != nanoseconds::max();
  const auto start = clock.SteadyNow();
  const size_t chunkSize = std::clamp<size_t>(rule_.chunk, 1, kMaxReadChunk);
  uint8_t chunk[kMaxReadChunk];
  std::optional<Clock::SteadyTime> giveUp;  // while the reply cannot end yet
  for (;;) {
    // Judged before the read, so silence ends the reply only if the bytes already held allowed it.
    const bool mayEnd = rule_.may_end ? rule_.may_end(reply) : !reply.empty();
    nanoseconds wait = rule_.silence;
    if (!mayEnd) {
      if (fake) {
        wait = std::min<nanoseconds>(rule_.silence, pollSlice);
      } else {
        const auto now = clock.SteadyNow();
        // Kept across empty reads and dropped once bytes arrive: slices are then counted from the
        // new moment, while the limit still runs from start.
        if (!giveUp) giveUp = GiveUpAt(start, now, limit, rule_.silence);
        wait = std::max(nanoseconds(0), *giveUp - now);
      }
    }
    platform::PortError perr;
    const size_t n = port_->Read(std::span<uint8_t>(chunk, chunkSize), wait, perr);
    if (perr) {
      result.end = ReadEnd::Failed;
      result.err = std::move(perr);
      break;
    }
    reply.insert(reply.end(), chunk, chunk + n);
    if (n == 0 && mayEnd) {
      result.end = ReadEnd::Quiet;
      break;
    }
    if (n > 0) {
      giveUp.reset();
      // Tested ahead of size and time, so a reply whose last bytes come late or overshoot
      // max_reply still ends as Complete.
      if (rule_.complete && rule_.complete(reply)) {
        result.end = ReadEnd::Complete;
        break;
      }
    }
    if (reply.size() > rule_.max_reply) {
      result.end = ReadEnd::TooLong;
      break;
    }
    if (clock.SteadyNow() - start > limit) {
      result.end = ReadEnd::Timeout;
      break;
    }
  }
  // A PIN pad's replies carry key data.
  OPENSSL_cleanse(chunk, sizeof chunk);
  return result;
}

// Works on the same port slot through a temporary line. A chunk of 1 leaves later bytes in the
// port for the next read. With no byte received, `byte` is 0, just as for a received 0, so tell
// them apart by the result's end.
ReadResult DeviceLine::ReadByte(uint8_t& byte, std::chrono::milliseconds wait) {
  ReadRule one = rule_;
  one.chunk = 1;
  one.complete = LengthOf(1);
  cvnlib::Bytes got;
  const ReadResult r = DeviceLine(port_, std::move(one)).Read(got, wait);
  byte = got.empty() ? 0 : got[0];
  return r;
}

platform::PortError DeviceLine::PurgeInput() {
  if (!port_) return platform::PortError::HangUp("port has been closed: ");
  return port_->ResetInputBuffer();
}

platform::PortError DeviceLine::PurgeOutput() {
  if (!port_) return platform::PortError::HangUp("port has been closed: ");
  return port_->ResetOutputBuffer();
}

void SerialPinPad::SetPassBuffer(std::string v) {
  std::lock_guard lk(pass_mu_);
  passBuffer_ = std::move(v);
}

std::string SerialPinPad::GetPassBuffer() {
  std::lock_guard lk(pass_mu_);
  return passBuffer_;
}

// A head of 02 with text 43 30 gives 02 00 02 43 30 03 and then 70, the XOR of those six bytes.
cvnlib::Bytes BuildXorFrame(std::span<const uint8_t> head, std::span<const uint8_t> text) {
  cvnlib::Bytes frame;
  frame.reserve(head.size() + text.size() + 4);
  frame.assign(head.begin(), head.end());
  frame.push_back(static_cast<uint8_t>(text.size() >> 8));
  frame.push_back(static_cast<uint8_t>(text.size()));
  frame.insert(frame.end(), text.begin(), text.end());
  frame.push_back(ctl::ETX);
  frame.push_back(XorOf(frame));
  return frame;
}

uint8_t XorOf(std::span<const uint8_t> bytes) {
  uint8_t x = 0;
  for (uint8_t b : bytes) x ^= b;
  return x;
}

std::function<bool(std::span<const uint8_t>)> LengthOf(size_t n) {
  // At least n, not exactly n, because one read may bring more than the rule asks for.
  return [n](std::span<const uint8_t> reply) { return reply.size() >= n; };
}

std::function<bool(std::span<const uint8_t>)> EndsWithAnyOf(std::vector<uint8_t> ends) {
  return [ends = std::move(ends)](std::span<const uint8_t> reply) {
    // Only the last byte held counts: with 0D as an end, 41 0D completes the reply but 0D 41 does
    // not.
    return !reply.empty() && std::find(ends.begin(), ends.end(), reply.back()) != ends.end();
  };
}

}  // namespace app::hw
