// Simulated motorised card readers on pseudo-terminals: the Creator reader (02 LEN text 03 BCC,
// answer byte, ENQ, reply, ACK) and the Sankyo reader (F2 LEN text CRC-16/XMODEM, answer byte,
// reply). Each answers from a state and a list of faults (plain data, changeable while it runs)
// and journals what it received. The card's chip is an ApduResponder (chip_card.hpp), so a
// ScriptedResponder checks that its {command, response} rows were used up.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/chip_card.hpp"
#include "sim/kiosk_sims.hpp"

namespace sim {

// One event on a reader's line as the fake saw it.
struct ReaderEvent {
  enum class Kind { Frame, Enq, Ack, Stray };
  Kind kind;
  cvnlib::Bytes text;  // the frame's text
  std::chrono::steady_clock::time_point at;
};

// A card as both fakes hold it.
struct SimCard {
  std::string track1;  // without sentinels
  std::string track2;
  char track1_status = 'Y';  // a track segment's status byte ('Y' read, anything else failed)
  char track2_status = 'Y';
  bool has_chip = true;
  cvnlib::Bytes atr = {0x3B, 0x65, 0x00, 0x00, 0x9C, 0x11, 0x01, 0x01, 0x03};
  std::shared_ptr<ApduResponder> chip;  // none: every APDU answers 6D 00
};

// --- the Creator reader ---

struct CreatorReaderState {
  char position = 'N';          // status byte 0: 'F' .. 'N'
  char front = 'N';             // status byte 1: entry 'I', 'J', 'K' or 'N'
  char rear = 'N';              // status byte 2
  std::optional<SimCard> card;  // the card in the reader or waiting at the entry
  // A card offered at the entry is taken in this long after the entry opens ("/" "3" "1");
  // none: only Insert() brings it in.
  std::optional<KMs> insert_after;
  bool silent = false;  // answers nothing at all
  int ejected = 0;      // cards handed back ("20")
  int captured = 0;     // cards kept ("2.")
};

enum class CreatorFaultKind {
  Nak,        // NAK to the frame; the resent frame is taken without an answer byte
  NoAnswer,   // nothing at all
  ErrorByte,  // ACK, then the negative reply 'N', the command's first character, `byte`
  NoReply,    // ACK, then nothing after ENQ
  Raw,        // ACK, then `bytes` after ENQ
};
struct CreatorFault {
  CreatorFault() = default;
  CreatorFault(CreatorFaultKind k, std::string cmd, uint8_t b = 0)
      : kind(k), command(std::move(cmd)), byte(b) {}
  CreatorFaultKind kind = CreatorFaultKind::Nak;
  std::string command;  // the command text's start ("10", "E002", "71"); "" any
  uint8_t byte = 0;
  cvnlib::Bytes bytes;
  int times = 1;
};

class CreatorReaderSim
    : public StatefulPtyDevice<CreatorReaderSim, CreatorReaderState, CreatorFault> {
 public:
  ~CreatorReaderSim() override;

  // Takes the offered card in now (position 'J').
  void Insert();
  std::vector<ReaderEvent> Events() const;
  // The texts of the frames received, in order.
  std::vector<cvnlib::Bytes> Texts() const;

  // The frame of a text (as the driver builds it).
  static cvnlib::Bytes Frame(const cvnlib::Bytes& text);

 private:
  friend StatefulPtyDevice;
  CreatorReaderSim() = default;
  void Consume(cvnlib::Bytes& pending) override;
  void Handle(const cvnlib::Bytes& text);
  cvnlib::Bytes Answer(const cvnlib::Bytes& text);  // the reply text, under mu_
  void Tick();                                      // a due insertion, under mu_

  std::vector<ReaderEvent> events_;
  std::optional<cvnlib::Bytes> reply_;  // sent on the next ENQ
  bool after_nak_ = false;
  std::optional<std::chrono::steady_clock::time_point> insert_at_;
};

// --- the Sankyo reader ---

struct SankyoReaderState {
  int card = 0;  // 0 none, 1 at the entry (not taken in), 2 inside
  std::optional<SimCard> data;
  // Replies given in place of the normal ones, per command text, used up in order.
  std::map<std::string, std::deque<std::string>> replies;
  int ejects = 0;  // "C30" received
};

enum class SankyoFaultKind {
  Nak,      // NAK, nothing more
  Silence,  // nothing at all
  ZeroLen,  // ACK, then a frame whose LEN is 0
  BadCrc,   // ACK, then the reply with its last byte changed
};
struct SankyoFault {
  SankyoFault() = default;
  SankyoFault(SankyoFaultKind k, std::string cmd) : kind(k), command(std::move(cmd)) {}
  SankyoFaultKind kind = SankyoFaultKind::Nak;
  std::string command;  // "C10", "CI3"; "" any
  int times = 1;
};

class SankyoReaderSim : public StatefulPtyDevice<SankyoReaderSim, SankyoReaderState, SankyoFault> {
 public:
  ~SankyoReaderSim() override;

  std::vector<ReaderEvent> Events() const;
  std::vector<cvnlib::Bytes> Texts() const;

  static cvnlib::Bytes Frame(const cvnlib::Bytes& text);

 private:
  friend StatefulPtyDevice;
  SankyoReaderSim() = default;
  void Consume(cvnlib::Bytes& pending) override;
  void Handle(const cvnlib::Bytes& text);
  std::string Answer(const cvnlib::Bytes& text);  // under mu_

  std::vector<ReaderEvent> events_;
};

// The command APDU of a reader's raw bytes (header, [Lc data] [Le]).
Apdu ParseCommandApdu(const cvnlib::Bytes& raw);

// --- scripts as data (the kiosk-sim tool): only the keys given change ---
// {"position": "N", "front": "N", "rear": "N", "track1": "...", "track2": "...",
//  "insert_after_ms": 2000, "silent": false}
bool ParseCreatorReaderState(const nlohmann::json& j, CreatorReaderState& out, std::string& error);
// {"card": 0|1|2, "track1": "...", "track2": "..."}
bool ParseSankyoReaderState(const nlohmann::json& j, SankyoReaderState& out, std::string& error);

}  // namespace sim
