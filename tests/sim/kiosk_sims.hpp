// Simulated kiosk devices on pseudo-terminals: the Creator SIM card dispenser and the WEK UPS.
// Each holds the master side of a pty, answers in a thread of its own from a state and a list
// of faults (both plain data, changeable while it runs) and records what it received.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cvnlib/format.hpp"
#include "platform/pty.hpp"
#include "sim/pty_device.hpp"

namespace sim {

// --- the dispenser ---

struct DispenserState {
  int stacker = 10;       // cards in the stacker
  int few_below = 3;      // st1 reads "few" below this many (and above none)
  int bin = 0;            // cards in the error bin
  int bin_capacity = 20;  // st2 reads "full" from this many on
  char position = '0';    // card channel: '0' empty, '1' a card at the gate, '2' at the IC position
  // ICCIDs as the kiosk prints them (e.g. "8997609988776655443f"), next card first; a card taken
  // from the stacker when none is listed gets a made-up number.
  std::deque<std::string> sims;
  std::string current;         // the ICCID of the card in the channel
  bool unreadable = false;     // the card's chip does not answer
  bool require_reset = false;  // "B0" (not reset) to every command before the first reset
  bool reset_done = false;
  int handed_out = 0;  // cards given to customers
};

enum class DispenserFaultKind {
  Nak,            // NAK; the resent frame is answered with its reply, without an answer byte
  NoAnswer,       // neither answer byte nor reply
  AckThenSilent,  // ACK, then no reply
  SlowReply,      // ACK, then the reply after `delay`
  Negative,       // ACK, then a negative reply with `code`
  Garbage,        // ACK, then `bytes` in place of the reply
};
struct DispenserFault {
  DispenserFault() = default;
  DispenserFault(DispenserFaultKind k, std::string cmd, std::string c = "")
      : kind(k), command(std::move(cmd)), code(std::move(c)) {}
  DispenserFaultKind kind = DispenserFaultKind::Nak;
  std::string command;  // CM and PM ("11" status with sensors, "21" carry to IC); "" any
  std::string code;     // Negative: the two-character error code
  KMs delay{0};
  cvnlib::Bytes bytes;
  int times = 1;
};

// One frame the dispenser received, when and what became of it.
struct DispenserFrame {
  cvnlib::Bytes frame;
  std::string text;  // "C" CM PM data, as bytes in a string
  std::chrono::steady_clock::time_point at;
  bool bad_check = false;
};

class DispenserSim : public StatefulPtyDevice<DispenserSim, DispenserState, DispenserFault> {
 public:
  ~DispenserSim() override;

  std::vector<DispenserFrame> Frames() const;
  int AcksReceived() const;
  // Every way the other side broke the line's order (a new frame while the ACK of the last
  // reply was due); empty when it kept it.
  std::vector<std::string> Violations() const;

  // The reply frame of a text ("P" CM PM st0 st1 st2 data, or "N" CM PM code).
  static cvnlib::Bytes ReplyFrame(std::string_view text);

 private:
  friend StatefulPtyDevice;
  DispenserSim() = default;
  void Consume(cvnlib::Bytes& pending) override;
  void Handle(const cvnlib::Bytes& frame);
  std::string Answer(const std::string& text);  // the reply text, under mu_
  std::string StatusBytes() const;              // under mu_

  std::vector<DispenserFrame> frames_;
  std::vector<std::string> violations_;
  int acks_ = 0;
  bool ack_due_ = false;
  bool after_nak_ = false;
  int made_up_ = 0;
};

// --- the UPS ---

struct UpsState {
  // The parameter reply's seven values, in order: input voltage, inverter output, output
  // voltage, output power ratio, output frequency, battery voltage, temperature.
  std::vector<std::string> values = {"230.4", "140.0", "230.4", "034", "50.1", "13.60", "35.0"};
  std::string bits = "00000000";  // b7 .. b0
  std::string battery = "100";    // the battery query's text
  int shutdowns = 0;              // shut-down commands received
};

enum class UpsFaultKind {
  Silence,  // no reply at all
  Raw,      // `bytes` in place of the reply ("(" CR, garbage ...)
  Pause,    // the reply in two pieces with `delay` between them
};
struct UpsFault {
  UpsFault() = default;
  UpsFault(UpsFaultKind k, std::string cmd, std::string raw = "", KMs d = KMs(0))
      : kind(k), command(std::move(cmd)), bytes(raw.begin(), raw.end()), delay(d) {}
  UpsFaultKind kind = UpsFaultKind::Silence;
  std::string command;  // "Q1", "Q2", "S.0R0000"; "" any
  cvnlib::Bytes bytes;
  KMs delay{0};
  int times = 1;
};

class UpsSim : public StatefulPtyDevice<UpsSim, UpsState, UpsFault> {
 public:
  ~UpsSim() override;

  // The command lines received (without their CR), in order.
  std::vector<std::string> Commands() const;
  // Every byte received, in order.
  cvnlib::Bytes Received() const;

 private:
  friend StatefulPtyDevice;
  UpsSim() = default;
  void Consume(cvnlib::Bytes& pending) override;
  void Handle(const std::string& command);

  std::vector<std::string> commands_;
  cvnlib::Bytes received_;
  size_t recorded_ = 0;  // pending bytes already in received_ (thread only)
};

// --- scripts as data (the kiosk-sim tool) ---
// {"stacker": 10, "few_below": 3, "bin": 0, "bin_capacity": 20, "position": "0",
//  "sims": ["8997609988776655443f"], "unreadable": false, "require_reset": false}
bool ParseDispenserState(const nlohmann::json& j, DispenserState& out, std::string& error);
// {"kind": "nak"|"no_answer"|"ack_then_silent"|"slow_reply"|"negative"|"garbage",
//  "command": "11", "code": "A0", "delay_ms": 0, "hex": "3031", "times": 1}
bool ParseDispenserFault(const nlohmann::json& j, DispenserFault& out, std::string& error);
// {"values": ["230.4", ...7], "bits": "00000000", "battery": "100"}
bool ParseUpsState(const nlohmann::json& j, UpsState& out, std::string& error);
// {"kind": "silence"|"raw"|"pause", "command": "Q1", "hex": "280D", "text": "(\r",
//  "delay_ms": 300, "times": 1}
bool ParseUpsFault(const nlohmann::json& j, UpsFault& out, std::string& error);

}  // namespace sim
