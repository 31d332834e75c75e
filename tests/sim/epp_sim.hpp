// A simulated serial EPP PIN pad on a pseudo-terminal pair. It answers GK with a challenge
// (16 or 32 bytes) enciphered under the mutual-check key and checks the BC that follows; stores
// LK keys per slot and key type; on RP it plays a keypad script (one byte per key: '*' for a
// digit, 0x08, then the end byte); PB computes the format-0 block under the slot's key, DO
// ciphers under it, ES answers 10 00 00 00 02 for a loaded slot. Faults: 'E' codes per command,
// garbage, split replies with gaps, silence, hang-up. It records every command, keys masked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cvnlib/format.hpp"
#include "platform/pty.hpp"
#include "sim/pty_device.hpp"

namespace sim {

class EppSim : public PtyDevice {
 public:
  enum class Fault { None, Garbage, ErrorNoCode, Silence, HangUp };
  struct Command {
    std::string cmd;
    size_t length = 0;  // of the data
    std::string shown;  // hex of the data, or its length for LK, BC, PB and DO
  };

  static std::unique_ptr<EppSim> Start(std::string* error);
  ~EppSim() override;
  const std::string& port() const { return port_path(); }

  void SetChallengeSize(size_t n);  // 16 or 32
  // Fixed values instead of random ones: the clear challenge of GK and the random of RA.
  void SetFixedChallenge(cvnlib::Bytes challenge, cvnlib::Bytes random);
  // The data of the last BC received.
  cvnlib::Bytes LastBcData() const;
  // The next command `cmd` ("" for any) answers 'E' with the code.
  void FailNext(const std::string& cmd, uint8_t code);
  void InjectFault(const std::string& cmd, Fault fault);
  // BC is answered with this text instead of "ok" (after a good check).
  void SetBcAnswer(std::string answer);
  // The keys of the next PIN entries: digits, 'B' backspace, then 'E' Enter, 'A' 0xAA or 'X'
  // ESC. Each text is one entry.
  void QueueKeypad(std::string keys);

  // Called with a line for every command received (masked as Commands() shows it).
  void SetObserver(std::function<void(const std::string&)> observer);
  std::vector<Command> Commands() const;
  std::vector<std::string> CommandNames() const;
  std::optional<cvnlib::Bytes> SlotKey(uint16_t slot) const;
  uint32_t SlotType(uint16_t slot) const;

 private:
  EppSim();
  void Consume(cvnlib::Bytes& in) override;
  void Handle(const std::string& cmd, const cvnlib::Bytes& data);
  cvnlib::Bytes Answer(const std::string& cmd, const cvnlib::Bytes& data, bool& error);

  std::function<void(const std::string&)> observer_;
  size_t challenge_size_ = 16;
  cvnlib::Bytes derived_;
  cvnlib::Bytes random_;
  cvnlib::Bytes fixed_challenge_, fixed_random_, last_bc_;
  std::string bc_answer_ = "ok";
  struct Slot {
    cvnlib::Bytes key;
    uint32_t type = 0;
  };
  std::map<uint16_t, Slot> slots_;
  std::map<std::string, uint8_t> fail_next_;
  std::map<std::string, Fault> faults_;
  std::deque<std::string> keypad_;
  std::string pin_;
  std::vector<Command> commands_;
  cvnlib::Bytes mutual_key_;
};

}  // namespace sim
