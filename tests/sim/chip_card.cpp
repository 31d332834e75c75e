/*
 * Plays the card side of an APDU exchange. SimChipReader::SendAPDU journals each command, returns
 * a planned failure if there is one for that position, and otherwise hands the command to its
 * responder. The card-file responder classifies the command, lets queued status words go first,
 * then looks up or computes the data and hands it out in the configured Le mode, which may park it
 * until GET RESPONSE. The scripted responder instead compares each command with the next row of a
 * fixed list.
 */
#include "sim/chip_card.hpp"

#include "app/emv/emv_tlv.hpp"

namespace sim {
namespace {

using app::hw::ApduResponse;
using app::hw::emv::HexUpper;

ApduResponse Sw(uint8_t sw1, uint8_t sw2, Bytes data = {}) {
  ApduResponse r;
  r.SW1 = sw1;
  r.SW2 = sw2;
  r.Data = std::move(data);
  return r;
}

}  // namespace

std::string Apdu::Text() const {
  return HexUpper(header) + " | " + HexUpper(data) + " | " + HexUpper(Bytes{le});
}

// The length byte appears only with data, so a READ RECORD without any reads "00B2010C 00".
std::string ScriptText(const Apdu& a) {
  std::string s = HexUpper(a.header);
  if (!a.data.empty()) {
    s += HexUpper(Bytes{static_cast<uint8_t>(a.data.size())});
    s += HexUpper(a.data);
  }
  s += " " + HexUpper(Bytes{a.le});
  return s;
}

// Looks at CLA and INS only; parameters are checked later in Answer. The class byte counts too: A8
// is Gpo only with class 80.
CardCommand CommandOf(const Apdu& a) {
  if (a.header.size() < 2) return CardCommand::Other;
  const uint8_t cla = a.header[0], ins = a.header[1];
  if (cla == 0x00 && ins == 0xA4) return CardCommand::Select;
  if (cla == 0x00 && ins == 0xB2) return CardCommand::ReadRecord;
  if (cla == 0x80 && ins == 0xA8) return CardCommand::Gpo;
  if (cla == 0x00 && ins == 0xC0) return CardCommand::GetResponse;
  if (cla == 0x00 && ins == 0x84) return CardCommand::GetChallenge;
  if (cla == 0x00 && ins == 0x88) return CardCommand::InternalAuth;
  return CardCommand::Other;
}

ApduResponse ChipCardResponder::Respond(const Apdu& a) {
  const CardCommand c = CommandOf(a);
  // Handled before the status words and Le modes, so entries for GetResponse in either map have no
  // effect.
  if (c == CardCommand::GetResponse) {
    Bytes data = std::move(pending_);
    // A moved-from vector has no specified content, so it is cleared to make sure the data is
    // handed out only once.
    pending_.clear();
    if (data.empty()) return Sw(0x69, 0x85);
    // Le 00 asks for everything; a smaller Le, such as 10 for 40 waiting bytes, gets just the
    // first 16.
    if (a.le != 0 && a.le < data.size()) data.resize(a.le);
    return Sw(0x90, 0x00, std::move(data));
  }
  if (auto it = file_.status_words.find(c); it != file_.status_words.end() && !it->second.empty()) {
    // The pair is copied, since pop_front destroys the element.
    const auto [sw1, sw2] = it->second.front();
    it->second.pop_front();
    return Sw(sw1, sw2);
  }
  return Answer(a, c);
}

ApduResponse ChipCardResponder::Answer(const Apdu& a, CardCommand c) {
  switch (c) {
    case CardCommand::Select:
      for (const auto& app : file_.applications) {
        if (app.aid == a.data) return Deliver(a, c, app.fci);
      }
      return Sw(0x6A, 0x82);
    case CardCommand::ReadRecord: {
      // P2 holds the SFI in its upper five bits and 100 in the lower three, which marks P1 as a
      // record number. P2 = 0C gives 0C & 07 = 04 and SFI 0C >> 3 = 1.
      if (a.header.size() < 4 || (a.header[3] & 0x07) != 0x04) return Sw(0x6A, 0x86);
      auto it = file_.records.find({static_cast<uint8_t>(a.header[3] >> 3), a.header[2]});
      if (it == file_.records.end()) return Sw(0x6A, 0x83);
      return Deliver(a, c, it->second);
    }
    case CardCommand::Gpo:
      // Expects tag 83, a length and exactly that many bytes; 83 00 is the shortest valid form.
      // The size test comes first so that size() - 2 cannot wrap.
      if (a.data.size() < 2 || a.data[0] != 0x83 || a.data[1] != a.data.size() - 2) {
        return Sw(0x67, 0x00);
      }
      return Deliver(a, c, file_.gpo_answer);
    case CardCommand::GetChallenge:
      return Deliver(a, c, file_.challenge);
    case CardCommand::InternalAuth: {
      if (!file_.icc_key) return Sw(0x6D, 0x00);
      Bytes signed_data = a.data;
      if (file_.sign_other_data) {
        // Empty data gets a byte to change, so the signed data differs from the received data in
        // this case too.
        if (signed_data.empty()) signed_data.push_back(0);
        signed_data.back() ^= 0x01;
      }
      const Bytes block =
          DynamicDataBlock(file_.icc_key->modulus.size(), file_.icc_dynamic_number, signed_data);
      const Bytes sdad = RsaSign(*file_.icc_key, block);
      if (file_.internal_auth_format1) return Deliver(a, c, Tlv("80", sdad));
      return Deliver(a, c, Tlv("77", Tlv("9F4B", sdad)));
    }
    default:
      return Sw(0x6D, 0x00);
  }
}

ApduResponse ChipCardResponder::Deliver(const Apdu& a, CardCommand c, Bytes data) {
  // Looks before indexing, as operator[] would add an entry to the map.
  const LeMode mode = file_.le_modes.contains(c) ? file_.le_modes[c] : LeMode::Direct;
  const uint8_t exact = static_cast<uint8_t>(data.size());
  switch (mode) {
    case LeMode::Direct:
      return Sw(0x90, 0x00, std::move(data));
    case LeMode::WrongLe:
      // With 40 bytes to give, Le 00 is answered 6C 28; the repeated command with Le 28 passes
      // through Respond again and gets the data.
      if (a.le != exact) return Sw(0x6C, exact);
      return Sw(0x90, 0x00, std::move(data));
    case LeMode::GetResponse:
      pending_ = std::move(data);
      return Sw(0x61, exact);
    case LeMode::WrongLeThen61:
      if (a.le != exact) return Sw(0x6C, exact);
      pending_ = std::move(data);
      return Sw(0x61, exact);
  }
  return Sw(0x6F, 0x00);
}

ApduResponse ScriptedResponder::Respond(const Apdu& a) {
  const std::string got = ScriptText(a);
  auto norm = [](std::string s) {
    std::string out;
    for (char ch : s) {
      if (ch != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return out;
  };
  std::lock_guard lock(mu_);
  // A mismatch does not advance next_, so the same row is still expected from the following
  // command.
  if (next_ >= rows_.size() || norm(rows_[next_].command) != norm(got)) {
    mismatches_.push_back(got);
    return Sw(0x6F, 0x00);
  }
  // The row is used up even if its response is too short to hold a status word.
  Bytes r = FromHex(rows_[next_++].response);
  if (r.size() < 2) return Sw(0x6F, 0x00);
  ApduResponse resp = Sw(r[r.size() - 2], r[r.size() - 1]);
  resp.Data.assign(r.begin(), r.end() - 2);
  return resp;
}

std::vector<Apdu> SimChipReader::Journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

cvnlib::Err SimChipReader::IccActivate(Bytes& out) {
  if (activate_fails) return cvnlib::NewErrByCode("DEVICE", "IC power on failed");
  out = atr;
  return std::nullopt;
}

cvnlib::Err SimChipReader::SendAPDU(const Bytes& header, const Bytes& data, uint8_t le,
                                    app::hw::ApduResponse& response) {
  Apdu a{header, data, le};
  size_t position = 0;
  {
    // The lock covers only the journal, so Journal() need not wait while the card computes its
    // answer. Failed commands are journaled and take a position too.
    std::lock_guard lock(mu_);
    position = journal_.size();
    journal_.push_back(a);
  }
  // The card never sees a command that fails here, and response stays untouched.
  if (auto it = apdu_failures.find(position); it != apdu_failures.end()) return it->second;
  response = card_->Respond(a);
  return std::nullopt;
}

}  // namespace sim
