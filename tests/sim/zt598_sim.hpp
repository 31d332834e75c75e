// A simulated ZT598 encrypting PIN pad on a pseudo-terminal pair. It keeps key slots with
// their attributes, checks the MAC of every key load and authentication under the test keys,
// takes administrator passwords typed as virtual keys, plays a keypad script (or keys given
// while it runs) during PIN entry, builds the format-0 PIN block from the patterns of
// command 41 under the slot's key, and ciphers command 46 under the data key. Faults: result
// codes, damaged frames, a stale sequence number, replies split with gaps, silence, hang-up.
// It records every command with key, password and PIN material masked.
//
// Inner semantics of our own: slot 0 always holds a key (deleting it restores the factory
// key); write mode "1" keeps a slot's key and takes the attributes; key loads other than
// slot 888 need an authentication of that slot (command 25) just before.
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

class Zt598Sim : public PtyDevice {
 public:
  struct Options {
    std::string hw_version = "ZT598-V2.10";  // "xH16..." makes it H16 firmware
    std::string epp_id = "ZT000421";         // 8 characters
  };
  enum class Fault { None, BadStx, BadSecond, BadEtx, BadCrc, NextSeq, EmptyData, Silence, HangUp };

  // One command as the pad received it; `shown` masks key, password and PIN material.
  struct Command {
    uint8_t seq = 0;
    uint8_t code = 0;
    size_t length = 0;  // of DATA
    std::string shown;  // hex of DATA, or "CMD xx (n bytes)" for masked commands
  };

  static std::unique_ptr<Zt598Sim> Start(Options options, std::string* error);
  ~Zt598Sim() override;
  const std::string& port() const { return port_path(); }

  // The next command of `code` (0 for any) answers with `result` instead of doing its work.
  void FailNext(uint8_t code, uint8_t result);
  // The same for the next command whose DATA begins with `prefix` (one of several of a code).
  void FailNextMatching(cvnlib::Bytes prefix, uint8_t result);
  // The next reply to `code` (0 for any) carries the fault.
  void InjectFault(uint8_t code, Fault fault);
  // Replies go out in writes of these sizes (the rest in one last write) with `gap` between.
  // Keys for PIN entry: each text is handed out by one key-buffer read ('0'-'9' digits,
  // 'E' Enter, 'B' backspace, 'X' ESC, ' ' the blank key).
  void QueueKeypad(std::vector<std::string> reads);

  // Called with a line for every command received (masked as Commands() shows it).
  void SetObserver(std::function<void(const std::string&)> observer);
  std::vector<Command> Commands() const;
  std::vector<uint8_t> CommandCodes() const;
  void ClearCommands();
  // A slot's key and attribute flags; none for an empty slot.
  std::optional<cvnlib::Bytes> SlotKey(uint16_t slot) const;
  uint8_t SlotAttr(uint16_t slot) const;
  void SetSlotKey(uint16_t slot, const cvnlib::Bytes& key);
  std::string Password(uint16_t slot) const;
  bool InstallAuthRemoved() const;
  char EntryMode() const;  // '0' closed, '1' PIN entry, '2' key entry
  bool BeepOn() const;
  // Attribute flags of every command 22 in order (the second byte of "Attribute").
  std::vector<uint8_t> LoadFlags() const;

 private:
  struct Slot {
    cvnlib::Bytes key;
    uint8_t attr = 0;
  };
  explicit Zt598Sim(Options options);
  void Consume(cvnlib::Bytes& in) override;
  void Handle(uint8_t seq, const cvnlib::Bytes& data);
  // The reply DATA of one command (result code first).
  cvnlib::Bytes Answer(const cvnlib::Bytes& data);
  void SendReply(uint8_t seq, cvnlib::Bytes data, Fault fault);
  bool MacOk(const cvnlib::Bytes& body, const cvnlib::Bytes& key, const cvnlib::Bytes& mac) const;
  cvnlib::Bytes KeyOf(uint16_t slot) const;  // empty when none

  Options options_;

  std::function<void(const std::string&)> observer_;
  std::map<uint16_t, Slot> slots_;
  std::map<uint16_t, std::string> passwords_;
  bool install_auth_removed_ = false;
  char mode_ = '0';
  bool beep_ = false;
  std::string typed_pin_mode_;  // keys typed as virtual keys in mode "1"
  std::string typed_key_mode_;  // ... in mode "2"
  cvnlib::Bytes key_buffer_;
  std::string pin_digits_;
  std::deque<std::string> keypad_;
  cvnlib::Bytes last_random_;
  std::optional<uint16_t> authorised_slot_;
  std::map<uint8_t, uint8_t> fail_next_;
  std::vector<std::pair<cvnlib::Bytes, uint8_t>> fail_matching_;
  std::map<uint8_t, Fault> faults_;
  std::vector<Command> commands_;
  std::vector<uint8_t> load_flags_;
  cvnlib::Bytes fixed_mac_key_, fixed_auth_key_;
};

}  // namespace sim
