// Serial ports for tests: an in-memory port whose silence runs on the process clock (so a
// fake clock ends a five-second wait at once), a wrapper that records every call made on a
// real port, and a guard that puts a test's opener in place for its scope.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cvnlib/format.hpp"
#include "platform/serial_port.hpp"

namespace sim {

// One call on a port: what was asked and what came of it.
struct PortCall {
  enum class Kind { Read, Write };
  Kind kind;
  size_t asked = 0;  // bytes asked for (read) or given (write)
  size_t done = 0;   // bytes delivered or written
  std::string error;
};

// A port in memory. Bytes fed to it arrive after a delay on the process clock: a read that
// finds nothing ready sleeps the clock for its time-out (at once under a fake clock).
class MemorySerialPort : public platform::SerialPort {
 public:
  explicit MemorySerialPort(std::string name = "mem0") : name_(std::move(name)) {}

  // Bytes that arrive `after` the previous arrival; each piece is delivered by reads of its
  // own (a read never joins two pieces).
  void Feed(cvnlib::Bytes bytes, std::chrono::nanoseconds after = {});
  // Every read from the moment all pieces before it are consumed fails with this error.
  void FailReadsAfterFeed(platform::PortError err);
  // The write calls from number `n` (0-based) on fail with this error, after writing
  // `partial` bytes of the first failing one.
  void FailWritesFrom(size_t n, platform::PortError err, size_t partial = 0);

  std::vector<PortCall> Calls() const;
  cvnlib::Bytes Written() const;
  bool closed() const;

  size_t Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout,
              platform::PortError& err) override;
  size_t Write(std::span<const uint8_t> data, platform::PortError& err) override;
  platform::PortError ResetInputBuffer() override { return {}; }
  platform::PortError ResetOutputBuffer() override { return {}; }
  platform::PortError SetDTR(bool) override { return {}; }
  platform::PortError SetRTS(bool) override { return {}; }
  platform::PortError Close() override;
  const std::string& Name() const override { return name_; }

 private:
  struct Piece {
    std::chrono::nanoseconds after;
    cvnlib::Bytes bytes;
  };
  mutable std::mutex mu_;
  std::string name_;
  std::deque<Piece> pieces_;
  platform::PortError read_error_;
  size_t fail_write_from_ = SIZE_MAX;
  size_t partial_ = 0;
  platform::PortError write_error_;
  size_t writes_ = 0;
  std::vector<PortCall> calls_;
  cvnlib::Bytes written_;
  bool closed_ = false;
};

// Wraps a port and records every read and write on it.
class RecordingSerialPort : public platform::SerialPort {
 public:
  explicit RecordingSerialPort(std::unique_ptr<platform::SerialPort> inner)
      : inner_(std::move(inner)) {}
  std::vector<PortCall> Calls() const;

  size_t Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout,
              platform::PortError& err) override;
  size_t Write(std::span<const uint8_t> data, platform::PortError& err) override;
  platform::PortError ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  platform::PortError ResetOutputBuffer() override { return inner_->ResetOutputBuffer(); }
  platform::PortError SetDTR(bool on) override { return inner_->SetDTR(on); }
  platform::PortError SetRTS(bool on) override { return inner_->SetRTS(on); }
  platform::PortError Close() override { return inner_->Close(); }
  const std::string& Name() const override { return inner_->Name(); }

 private:
  std::unique_ptr<platform::SerialPort> inner_;
  mutable std::mutex mu_;
  std::vector<PortCall> calls_;
};

// Puts an opener in place for its scope and restores the previous one.
class ScopedSerialOpener {
 public:
  explicit ScopedSerialOpener(platform::SerialOpener opener)
      : previous_(platform::SetSerialOpener(std::move(opener))) {}
  ~ScopedSerialOpener() { platform::SetSerialOpener(std::move(previous_)); }
  ScopedSerialOpener(const ScopedSerialOpener&) = delete;
  ScopedSerialOpener& operator=(const ScopedSerialOpener&) = delete;

 private:
  platform::SerialOpener previous_;
};

}  // namespace sim
