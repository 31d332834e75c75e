// The serial line every kiosk device driver talks over: open with the driver's line settings
// (closing a port it still holds), write a frame whole or fail, and read a reply that ends on a
// terminator or length rule or on a quiet read, with a bound on its size and a time limit.
// The drivers keep their own texts, codes and status side effects; the line only says how a
// read or a write ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/devices/device_interfaces.hpp"
#include "cvnlib/format.hpp"
#include "platform/serial_port.hpp"

namespace app::hw {

// 8 data bits, 1 stop bit, at the speed and parity given.
constexpr platform::SerialSettings LineSettings(int baud,
                                                platform::Parity parity = platform::Parity::None) {
  platform::SerialSettings line;
  line.baud = baud;
  line.data_bits = 8;
  line.parity = parity;
  line.stop_bits = 1;
  return line;
}

// The control bytes of the devices' line protocols.
namespace ctl {
inline constexpr uint8_t ETX = 0x03;
inline constexpr uint8_t ENQ = 0x05;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t NAK = 0x15;
}  // namespace ctl

// How a driver's replies end.
struct ReadRule {
  // One read's wait once a reply may end: a read this long that brings nothing ends it. Before
  // that, the limit is checked every `silence` as the drivers always have (see ReadReply).
  std::chrono::milliseconds silence{200};
  // Most bytes one read takes (at most kMaxReadChunk).
  size_t chunk = 300;
  // A reply that grows beyond this many bytes ends as TooLong.
  size_t max_reply = std::numeric_limits<size_t>::max();
  // Ends the reply at once when true (a terminator, a length); seen after every read that
  // brought bytes. Empty: no such rule.
  std::function<bool(std::span<const uint8_t> reply)> complete;
  // Whether a quiet read ends the reply as it stands. Empty: once any byte has come. A rule
  // that never holds (returns false) waits for `complete` or the limit.
  std::function<bool(std::span<const uint8_t> reply)> may_end;
};

inline constexpr size_t kMaxReadChunk = 300;

// How a read ended.
enum class ReadEnd {
  Complete,  // `complete` held
  Quiet,     // a quiet read after the reply could end
  TooLong,   // more than max_reply bytes
  Timeout,   // the limit passed before the reply ended
  Failed,    // the port failed (see the error; a hang-up says so)
};

struct ReadResult {
  ReadEnd end = ReadEnd::Timeout;
  platform::PortError err;  // for Failed
};

// What a write did: every byte out, or how it fell short.
struct WriteResult {
  size_t written = 0;
  size_t wanted = 0;
  platform::PortError err;

  bool failed() const { return err || written != wanted; }
  // The port's text, or for a short write `shortFormat` with the counts written and wanted.
  std::string Why(const char* shortFormat = "wrote %d of %d bytes") const;
};

// What an opening did: ok, or the reason ("cannot open" when the opener gave none), and notes
// on settings the device did not take.
struct OpenResult {
  bool ok = false;
  std::string why;
  std::vector<std::string> notes;
};

class DeviceLine {
 public:
  // The line works on the driver's own port slot, which stays the driver's member.
  DeviceLine(std::unique_ptr<platform::SerialPort>& port, ReadRule rule)
      : port_(port), rule_(std::move(rule)) {}

  // Closes a port still held, then opens `name` with `settings` into the slot.
  OpenResult Open(const std::string& name, const platform::SerialSettings& settings);
  // Closes and drops the port (nothing when none is held).
  void Close();

  WriteResult Write(std::span<const uint8_t> bytes);

  // Reads into `reply` (appending) until the rule ends it or `limit` has passed since the call.
  // The first byte (and every wait while the reply cannot end yet) is waited for in one poll
  // up to the moment the limit check would next fire, which on the real clock is the whole
  // budget; under a test's fake clock the waits are short slices that look at that clock.
  // Once the reply may end, reads of `silence` each: a quiet one ends it. After each read that
  // brought bytes: `complete`, then the size bound, then the limit.
  ReadResult Read(cvnlib::Bytes& reply, std::chrono::milliseconds limit);

  // Waits for one byte (a device's answer byte) for up to `wait`: Complete with it in `byte`,
  // Timeout, or Failed, as Read.
  ReadResult ReadByte(uint8_t& byte, std::chrono::milliseconds wait);

  // Drops what was received / written and not handled yet.
  platform::PortError PurgeInput();
  platform::PortError PurgeOutput();

  const ReadRule& rule() const { return rule_; }

 private:
  std::unique_ptr<platform::SerialPort>& port_;
  ReadRule rule_;
};

// The frames of the Creator devices: `head` (the start byte, an address), the text's length
// (two bytes, high first), the text, ETX and the XOR of every byte before it.
cvnlib::Bytes BuildXorFrame(std::span<const uint8_t> head, std::span<const uint8_t> text);
// XOR of the bytes.
uint8_t XorOf(std::span<const uint8_t> bytes);

// The rule of a reply that is complete once it holds `n` bytes.
std::function<bool(std::span<const uint8_t>)> LengthOf(size_t n);
// The rule of a reply that is complete when its last byte is one of `ends`.
std::function<bool(std::span<const uint8_t>)> EndsWithAnyOf(std::vector<uint8_t> ends);

// What every serial kiosk driver keeps: the port's name, the port, whether it is connected and
// its timings. The port is closed when the driver goes.
template <class Timings>
class SerialDevice {
 public:
  SerialDevice(std::string portNum, Timings t) : PortNum(std::move(portNum)), timings(t) {}
  ~SerialDevice() {
    if (Port) (void)Port->Close();
  }
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  std::string PortNum;
  std::unique_ptr<platform::SerialPort> Port;
  bool IsConnected = false;
  Timings timings;
};

// A serial card reader: the device's state and whether a card is in.
template <class Timings>
class SerialCardReader : public CardReaderBase, public SerialDevice<Timings> {
 public:
  using SerialDevice<Timings>::SerialDevice;

  bool IsInserted = false;
  bool IsCardInserted() override { return IsInserted; }
  bool IsCardReaderConnect() override { return this->IsConnected; }
};

// A PIN pad on a serial line: its port, whether it is connected, one exchange at a time, the
// silence that ends its replies, and the PIN as typed so far (what the pay page shows).
class SerialPinPad : public PedDeviceBase {
 public:
  SerialPinPad(std::string portNum, std::chrono::milliseconds readTimeout)
      : portNum_(std::move(portNum)), readTimeout_(readTimeout) {}
  ~SerialPinPad() override {
    if (port_) (void)port_->Close();
  }

  std::string GetPassBuffer() override;
  bool IsPedConnect() override { return connected_.load(); }
  // The silence that ends a reply (the port's read time-out); tests shorten it.
  void SetReadTimeout(std::chrono::milliseconds t) { readTimeout_ = t; }

 protected:
  void SetPassBuffer(std::string v);

  std::recursive_mutex op_mu_;
  std::string portNum_;
  std::unique_ptr<platform::SerialPort> port_;
  std::atomic<bool> connected_{false};
  std::chrono::milliseconds readTimeout_;

 private:
  std::mutex pass_mu_;
  std::string passBuffer_;
};

// The timings a driver's new objects take; tests change them. Safe from any thread.
template <class Timings>
class DefaultTimings {
 public:
  Timings Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  // Returns the previous ones.
  Timings Set(Timings t) {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(value_, t);
    return t;
  }

 private:
  mutable std::mutex mu_;
  Timings value_{};
};

}  // namespace app::hw
