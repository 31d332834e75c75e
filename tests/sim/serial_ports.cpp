// Serial ports for tests.
#include "sim/serial_ports.hpp"

#include <algorithm>
#include <cstring>

#include "platform/clock.hpp"

namespace sim {

// The delay is used up by the time-outs of Read calls, not by time that passes between them, so a
// piece fed with 300 ms stays 300 ms away until a read waits for it.
void MemorySerialPort::Feed(cvnlib::Bytes bytes, std::chrono::nanoseconds after) {
  std::lock_guard<std::mutex> lk(mu_);
  pieces_.push_back({after, std::move(bytes)});
}

void MemorySerialPort::FailReadsAfterFeed(platform::PortError err) {
  std::lock_guard<std::mutex> lk(mu_);
  read_error_ = std::move(err);
}

// The count runs from the port's construction, not from this call: after two writes, n = 2 makes
// the next one fail.
void MemorySerialPort::FailWritesFrom(size_t n, platform::PortError err, size_t partial) {
  std::lock_guard<std::mutex> lk(mu_);
  fail_write_from_ = n;
  write_error_ = std::move(err);
  partial_ = partial;
}

std::vector<PortCall> MemorySerialPort::Calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return calls_;
}

cvnlib::Bytes MemorySerialPort::Written() const {
  std::lock_guard<std::mutex> lk(mu_);
  return written_;
}

bool MemorySerialPort::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

size_t MemorySerialPort::Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout,
                              platform::PortError& err) {
  err = {};
  std::unique_lock<std::mutex> lk(mu_);
  PortCall call{PortCall::Kind::Read, buf.size(), 0, {}};
  // Queued pieces go first, even ones not yet due, so fed bytes are not lost behind the error. It
  // stays set, yet a later Feed makes reads deliver again.
  if (pieces_.empty() && read_error_) {
    err = read_error_;
    call.error = err.text;
    calls_.push_back(call);
    return 0;
  }
  std::chrono::nanoseconds sleep = timeout;
  bool deliver = false;
  if (!pieces_.empty()) {
    Piece& p = pieces_.front();
    // A piece 120 ms away, read with 50 ms time-outs, leaves 70 ms, then 20 ms; the third read
    // sleeps only those 20 ms and delivers.
    if (p.after <= timeout) {
      sleep = p.after;
      // Clearing the delay lets the rest of a piece larger than the buffer follow without a second
      // wait: 10 bytes read 4 at a time come as 4, 4 and 2.
      p.after = {};
      deliver = true;
    } else {
      p.after -= timeout;
    }
  }
  if (deliver && !buf.empty()) {
    Piece& p = pieces_.front();
    size_t n = std::min(buf.size(), p.bytes.size());
    std::memcpy(buf.data(), p.bytes.data(), n);
    p.bytes.erase(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (p.bytes.empty()) pieces_.pop_front();
    call.done = n;
  }
  calls_.push_back(call);
  // The lock is dropped before the sleep so that other threads can feed or inspect the port
  // meanwhile. A piece fed during the sleep waits for the next read.
  lk.unlock();
  if (sleep > std::chrono::nanoseconds(0)) platform::GetClock().SleepFor(sleep);
  return call.done;
}

size_t MemorySerialPort::Write(std::span<const uint8_t> data, platform::PortError& err) {
  err = {};
  std::lock_guard<std::mutex> lk(mu_);
  PortCall call{PortCall::Kind::Write, data.size(), data.size(), {}};
  if (writes_++ >= fail_write_from_) {
    call.done = std::min(partial_, data.size());
    // Only the first failing write gets its partial bytes; later ones write nothing.
    partial_ = 0;
    err = write_error_;
    call.error = err.text;
  }
  written_.insert(written_.end(), data.begin(),
                  data.begin() + static_cast<std::ptrdiff_t>(call.done));
  calls_.push_back(call);
  return call.done;
}

platform::PortError MemorySerialPort::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  return {};
}

std::vector<PortCall> RecordingSerialPort::Calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return calls_;
}

size_t RecordingSerialPort::Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout,
                                 platform::PortError& err) {
  // Called without the lock, so Calls() does not block behind a long read.
  size_t n = inner_->Read(buf, timeout, err);
  std::lock_guard<std::mutex> lk(mu_);
  // Reads that found nothing are the waits; only the ones that delivered are worth keeping.
  if (n > 0 || err) calls_.push_back({PortCall::Kind::Read, buf.size(), n, err.text});
  return n;
}

size_t RecordingSerialPort::Write(std::span<const uint8_t> data, platform::PortError& err) {
  size_t n = inner_->Write(data, err);
  std::lock_guard<std::mutex> lk(mu_);
  calls_.push_back({PortCall::Kind::Write, data.size(), n, err.text});
  return n;
}

}  // namespace sim
