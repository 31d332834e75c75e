// The serial port behind one small interface: open by name with speed and line settings, read
// with a time-out, write, purge, DTR/RTS, close. The POSIX port waits with poll(), never in a
// busy loop, and takes an exclusive flock so a busy port cannot be opened twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class Parity { None, Even, Odd };

struct SerialSettings {
  int baud = 9600;
  int data_bits = 8;  // 5 to 8
  Parity parity = Parity::None;
  int stop_bits = 1;  // 1 or 2
  // A write that makes no progress for this long gives up and reports what went out. A real
  // line always drains at its speed; only a peer that stopped reading (a pty) stalls.
  std::chrono::milliseconds write_stall_timeout{5000};
};

// The outcome of one port call: ok, a transient failure, or a hang-up (device removed, line
// closed, descriptor gone), after which the port is of no further use.
struct PortError {
  enum class Kind { None, Failed, HangUp };
  Kind kind = Kind::None;
  std::string text;  // the system's text of the failure

  explicit operator bool() const { return kind != Kind::None; }
  bool hang_up() const { return kind == Kind::HangUp; }
  static PortError Failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static PortError HangUp(std::string text) { return {Kind::HangUp, std::move(text)}; }
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Reads what has arrived, at most buf.size() bytes, waiting up to `timeout` for the first
  // byte. Returns 0 with no error when nothing came in time.
  virtual size_t Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout, PortError& err) = 0;
  // Writes the bytes, waiting while the line drains; returns how many went out (fewer than
  // given on an error or a stalled line).
  virtual size_t Write(std::span<const uint8_t> data, PortError& err) = 0;
  // Drops what was received and not read yet / written and not sent yet.
  virtual PortError ResetInputBuffer() = 0;
  virtual PortError ResetOutputBuffer() = 0;
  virtual PortError SetDTR(bool on) = 0;
  virtual PortError SetRTS(bool on) = 0;
  virtual PortError Close() = 0;
  virtual const std::string& Name() const = 0;
};

// What an opening gives: the port, or nullptr and the error; and notes on line settings the
// device did not take (parity or stop bits on a pty), which the caller logs and goes on.
struct SerialOpenResult {
  std::unique_ptr<SerialPort> port;
  PortError err;
  std::vector<std::string> notes;
};

// Opens the named port ("/dev/ttyUSB0", a pty's slave path) in raw mode with the settings.
// A speed the system does not know fails. Only a serial line or the slave side of a pty is
// opened, and none that is some process's controlling terminal (a shell's or a login's):
// whatever else the name is (missing, a file, a FIFO, a folder, another device), the opening
// fails with NotASerialPortText(name) before anything is opened.
SerialOpenResult OpenPosixSerialPort(const std::string& name, const SerialSettings& settings);
std::string NotASerialPortText(const std::string& name);

// How the program opens ports; tests put in ports of their own (an in-memory port, a wrapper
// that records every call).
using SerialOpener =
    std::function<SerialOpenResult(const std::string& name, const SerialSettings& settings)>;
// Opens a port through the process-wide opener (OpenPosixSerialPort unless a test set one).
SerialOpenResult OpenSerial(const std::string& name, const SerialSettings& settings);
// Replaces the process-wide opener; an empty one restores the real one. Returns the previous.
SerialOpener SetSerialOpener(SerialOpener opener);

// The machine's serial ports under `dev` (normally "/dev"): ttyS*, ttyUSB*, ttyACM* and the
// links in serial/by-id, each as a full path, sorted.
std::vector<std::string> ListSerialPorts(const std::string& dev = "/dev");

// What the POSIX port and the pseudo-terminal pair (pty.hpp) both do with their descriptors.
namespace fd_detail {
// Waits for `events` (poll flags) on fd for up to `timeout`; EINTR resumes the wait with what is
// left. Returns the revents, 0 on time-out, -1 with errno on failure.
int WaitFd(int fd, short events, std::chrono::nanoseconds timeout);
}  // namespace fd_detail

}  // namespace platform
