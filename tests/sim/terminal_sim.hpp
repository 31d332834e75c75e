// A simulated payment terminal on a pseudo-terminal pair. The bridge opens the slave path as
// its serial port; the simulator plays the terminal's side from a script and records every
// frame and acknowledgement it received.
//
// A script is data: a list of steps (expect a frame of the bridge and answer it with ACK,
// NAK, another byte or nothing after a delay; send a frame or raw bytes, whole or split
// across writes, and wait for the bridge's ACK or NAK; pause; hang up). Dialogues are scripts,
// written in C++ with the builders below or as JSON text (ParseScript, the terminal-sim tool).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cvnlib/data_element.hpp"
#include "cvnlib/format.hpp"
#include "platform/pty.hpp"

namespace sim {

using Ms = std::chrono::milliseconds;

// What the terminal does with a frame of the bridge once it is in (Auto: ACK when the frame
// parses, NAK when it does not).
enum class Reply { Ack, Nak, None, Byte, Auto };
// What the terminal waits for after writing one of its own frames.
enum class Await { None, Ack, Nak, Any };

// One element of a terminal frame, as the script gives it.
struct ElementSpec {
  enum class Form { Typed, Text, Hex };
  std::string tag;
  std::string value;
  Form form = Form::Typed;  // Typed: encoded by the tag's data type, as requests are
};

// A frame of the terminal, built when it is sent.
struct FrameSpec {
  uint8_t version = 1;
  uint8_t klass = 0x01;
  std::optional<uint8_t> command;  // none: the command of the last frame received
  std::vector<ElementSpec> elements;
  bool big = false;        // big format (4-byte lengths)
  bool bad_check = false;  // a wrong check byte (the bridge must NAK it)
  // Versions 2 to 6 put the check byte at LEN + 2 and one more byte after it.
  uint8_t trailer = 0x03;
};

struct Step {
  enum class Kind { Expect, SendFrame, SendBytes, Delay, Close };
  Kind kind = Kind::Delay;

  // Expect: a frame of the bridge (of `command`, or any), then the reply.
  std::optional<uint8_t> command;
  bool big = false;
  Reply reply = Reply::Ack;
  uint8_t reply_byte = 0;
  Ms reply_delay{0};
  Ms timeout{10000};
  int times = 1;  // the same expectation this many times in a row

  // SendFrame / SendBytes
  FrameSpec frame;
  cvnlib::Bytes bytes;
  std::vector<size_t> split;  // sizes of the first writes; the rest goes in one last write
  Ms gap{0};                  // pause between the writes of a split
  Await await = Await::None;
  Ms await_timeout{6000};

  // Delay
  Ms delay{0};
};

struct Script {
  std::vector<Step> steps;
  bool loop = false;  // start again after the last step (for the tool)
};

// --- builders ---
Step Expect(std::optional<uint8_t> command, Reply reply = Reply::Ack, Ms delay = Ms(0));
Step ExpectReplyByte(std::optional<uint8_t> command, uint8_t byte, Ms delay = Ms(0));
Step SendFrame(FrameSpec frame, Await await = Await::Ack);
Step SendBytes(cvnlib::Bytes bytes, Await await = Await::None);
Step Delay(Ms d);
Step HangUp();
// A frame with typed elements, e.g. Frame(1, 0x01, {{"DB27", "000"}}).
FrameSpec Frame(uint8_t version, std::optional<uint8_t> command,
                std::vector<std::pair<std::string, std::string>> typedElements = {});

// The bytes the terminal sends for the frame (`lastCommand` fills a frame without command).
cvnlib::Bytes EncodeTerminalFrame(const FrameSpec& frame, uint8_t lastCommand = 0);

// Reads a script from JSON text (see the terminal-sim README); false and `error` when the
// text is no script.
bool ParseScript(std::string_view json, Script& out, std::string& error);

// What the terminal received.
struct Received {
  enum class Kind { Frame, Ack, Nak, Byte };
  Kind kind = Kind::Byte;
  cvnlib::Bytes bytes;           // the whole frame, or the one byte
  cvnlib::DataElementList list;  // a parsed frame's class, command and elements
  std::string parse_error;       // why the frame did not parse; empty when it did
  bool big = false;
  int step = -1;  // the script step during which it came
};

class TerminalSim {
 public:
  // Opens a new pty pair. nullptr and `error` on failure.
  static std::unique_ptr<TerminalSim> Open(std::string* error = nullptr);
  ~TerminalSim();
  TerminalSim(const TerminalSim&) = delete;
  TerminalSim& operator=(const TerminalSim&) = delete;

  // The port to give the bridge.
  const std::string& port_path() const { return path_; }

  // Plays the script in a thread of its own (a script still playing is stopped first).
  void Play(Script script);
  // Waits up to `limit` for the script to end; true when it did.
  bool Wait(Ms limit = Ms(10000));
  // Stops the script at its next wait.
  void Stop();
  bool done() const;

  std::vector<Received> received() const;
  // The frames received, in order.
  std::vector<Received> frames() const;
  // Every way the bridge did not behave as the script expected; empty when it did.
  std::vector<std::string> failures() const;
  // Each event as one line as it happens (the tool prints them).
  void SetObserver(std::function<void(const std::string&)> observer);
  // The time the scripts played so far spent other than waiting for the bridge's bytes (what
  // the terminal adds to the bridge's wait; the benchmarks subtract it).
  std::chrono::nanoseconds BusyTime() const { return std::chrono::nanoseconds(busy_ns_.load()); }

 private:
  explicit TerminalSim(std::unique_ptr<platform::PtyPair> pty);
  void Run(Script script);
  bool RunStep(const Step& step, int index);
  // The next event from the bridge, recorded; none on time-out, hang-up or stop.
  std::optional<Received> NextEvent(std::chrono::steady_clock::time_point deadline, bool big,
                                    int step);
  bool ReadBytes(size_t n, cvnlib::Bytes& out, std::chrono::steady_clock::time_point deadline);
  bool Sleep(Ms d);  // false when stopped
  bool WriteAll(std::span<const uint8_t> data, int step);
  void Record(Received r);
  void Fail(std::string why);
  void Note(const std::string& line);

  std::unique_ptr<platform::PtyPair> pty_;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> busy_ns_{0};
  std::chrono::nanoseconds read_wait_{0};  // of the script playing (script thread only)
  cvnlib::Bytes pending_;  // read from the pty, not consumed yet (script thread only)
  uint8_t last_command_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable stop_cv_;  // wakes a Sleep on Stop
  bool done_ = true;
  std::vector<Received> received_;
  std::vector<std::string> failures_;
  std::function<void(const std::string&)> observer_;
};

}  // namespace sim
