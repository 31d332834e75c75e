// A simulated EMV contact chip card for the kiosk's chip read: APDU responders (a card file that
// answers SELECT, READ RECORD, GET PROCESSING OPTIONS, GET RESPONSE, GET CHALLENGE and INTERNAL
// AUTHENTICATE, and a plain {command, response} script) behind an in-process card reader.
// Every APDU is journaled; a script tells whether it was used up.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/devices/device_interfaces.hpp"
#include "sim/chip_card_pki.hpp"

namespace sim {

using cvnlib::Bytes;

// One command as the card received it.
struct Apdu {
  Bytes header;  // CLA INS P1 P2
  Bytes data;
  uint8_t le = 0;
  // "CLA INS P1 P2 | data | Le" in hex, e.g. "00A40400 | A0000000031010 | 00".
  std::string Text() const;
};

class ApduResponder {
 public:
  virtual ~ApduResponder() = default;
  virtual app::hw::ApduResponse Respond(const Apdu& command) = 0;
};

// The commands a card file knows, for its status-word overrides and follow-up modes.
enum class CardCommand { Select, ReadRecord, Gpo, GetResponse, GetChallenge, InternalAuth, Other };
CardCommand CommandOf(const Apdu& a);

// How the card hands out a command's data.
enum class LeMode {
  Direct,        // answers at once with 9000
  WrongLe,       // 6C xx first, then the data when asked again with Le xx
  GetResponse,   // 61 xx, then the data on GET RESPONSE
  WrongLeThen61  // 6C xx, then 61 xx, then the data on GET RESPONSE
};

// The card's content and behaviour.
struct ChipCardFile {
  struct Application {
    Bytes aid;  // the name SELECT must carry
    Bytes fci;  // its answer
  };
  std::vector<Application> applications;
  Bytes gpo_answer;                                      // format 1 (80) or 2 (77)
  std::map<std::pair<uint8_t, uint8_t>, Bytes> records;  // (SFI, record) -> record bytes
  std::optional<RsaKeyPair> icc_key;                     // signs INTERNAL AUTHENTICATE
  Bytes icc_dynamic_number = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  bool internal_auth_format1 = false;  // 80 rather than 77 { 9F4B }
  bool sign_other_data = false;        // signs the DDOL data with its last byte changed
  Bytes challenge = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};  // GET CHALLENGE answer
  // Status words a command answers instead of its data, used up in order (then normal again).
  std::map<CardCommand, std::deque<std::pair<uint8_t, uint8_t>>> status_words;
  std::map<CardCommand, LeMode> le_modes;
};

// Answers as the card file says.
class ChipCardResponder : public ApduResponder {
 public:
  explicit ChipCardResponder(ChipCardFile file) : file_(std::move(file)) {}
  app::hw::ApduResponse Respond(const Apdu& command) override;
  ChipCardFile& file() { return file_; }

 private:
  app::hw::ApduResponse Answer(const Apdu& a, CardCommand c);
  app::hw::ApduResponse Deliver(const Apdu& a, CardCommand c, Bytes data);
  ChipCardFile file_;
  Bytes pending_;  // for GET RESPONSE
};

// Answers a fixed list of {command, response} rows in order (hex text, blanks ignored; the
// response ends with its status word). A command that differs, or one past the end, is
// answered 6F 00 and recorded as a mismatch. A simulated reader's thread may answer while the
// test's thread looks at what was used up.
class ScriptedResponder : public ApduResponder {
 public:
  struct Row {
    std::string command;   // "00A4040007A0000000031010 00" (header, Lc, data, Le)
    std::string response;  // "6F..9000"
  };
  explicit ScriptedResponder(std::vector<Row> rows) : rows_(std::move(rows)) {}
  app::hw::ApduResponse Respond(const Apdu& command) override;
  bool UsedUp() const {
    std::lock_guard lock(mu_);
    return next_ == rows_.size();
  }
  std::vector<std::string> Mismatches() const {
    std::lock_guard lock(mu_);
    return mismatches_;
  }

 private:
  mutable std::mutex mu_;
  const std::vector<Row> rows_;
  size_t next_ = 0;
  std::vector<std::string> mismatches_;
};

// The APDU in the script's form: header, Lc and data when there is data, Le.
std::string ScriptText(const Apdu& a);

// An in-process card reader whose chip is a responder. It journals every APDU.
class SimChipReader : public app::hw::CardReaderBase {
 public:
  explicit SimChipReader(std::shared_ptr<ApduResponder> card) : card_(std::move(card)) {}

  bool connected = true;
  bool inserted = true;
  bool activate_fails = false;
  Bytes atr = {0x3B, 0x65, 0x00, 0x00, 0x9C, 0x11, 0x01, 0x01, 0x03};
  // A reader failure for the n-th APDU (from 0), by its position.
  std::map<size_t, cvnlib::BaseErrorType> apdu_failures;

  std::vector<Apdu> Journal() const;

  cvnlib::Err AcceptChip() override { return std::nullopt; }
  cvnlib::Err AcceptMag() override { return std::nullopt; }
  cvnlib::Err CardEject(Bytes&) override { return std::nullopt; }
  cvnlib::Err CardStatus(std::string&) override { return std::nullopt; }
  cvnlib::Err CheckCard(bool& inside) override {
    inside = inserted;
    return std::nullopt;
  }
  cvnlib::Err ConnectCardReader() override {
    connected = true;
    return std::nullopt;
  }
  cvnlib::Err Disconnect() override {
    connected = false;
    return std::nullopt;
  }
  cvnlib::Err GetStatus(Bytes&) override { return std::nullopt; }
  cvnlib::Err IccActivate(Bytes& out) override;
  cvnlib::Err IccDeActivate(Bytes&) override { return std::nullopt; }
  cvnlib::Err InitReaderDevice() override { return std::nullopt; }
  bool IsCardInserted() override { return inserted; }
  bool IsCardReaderConnect() override { return connected; }
  cvnlib::Err ReadTrack1(Bytes&) override { return std::nullopt; }
  cvnlib::Err ReadTrack2(Bytes&) override { return std::nullopt; }
  cvnlib::Err SendAPDU(const Bytes& header, const Bytes& data, uint8_t le,
                       app::hw::ApduResponse& response) override;
  cvnlib::Err WaitInsertCard(std::chrono::milliseconds, std::string&) override {
    return std::nullopt;
  }

 private:
  std::shared_ptr<ApduResponder> card_;
  mutable std::mutex mu_;
  std::vector<Apdu> journal_;
};

}  // namespace sim
