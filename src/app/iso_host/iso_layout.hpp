// The kiosk's ISO 8583 message layout towards the processing host (OstraISO), the two bodies
// that serve as reply templates, and the one reply parser (MTI as two BCD bytes, raw bitmap).
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "cvnlib/iso8583/fields.hpp"
#include "cvnlib/iso8583/message.hpp"

namespace app::hw {

namespace iso = cvnlib::iso8583;

struct OstraISO : iso::Layout<OstraISO> {
  std::optional<iso::Llnumeric> PAN;            // 2
  std::optional<iso::Numeric> Proccode;         // 3
  std::optional<iso::Numeric> Amount;           // 4, minor units
  std::optional<iso::Numeric> STAN;             // 11
  std::optional<iso::Numeric> F12;              // 12, local time hhmmss
  std::optional<iso::Numeric> F13;              // 13, local date MMDD
  std::optional<iso::Numeric> F14;              // 14, card expiry
  std::optional<iso::Numeric> F22;              // 22, POS entry mode
  std::optional<iso::Numeric> F23;              // 23, card sequence number
  std::optional<iso::Numeric> F25;              // 25, POS condition code
  std::optional<iso::Llnumeric> Track2;         // 35
  std::optional<iso::Alphanumeric> RRN;         // 37
  std::optional<iso::Alphanumeric> Approval;    // 38
  std::optional<iso::Alphanumeric> Respcode;    // 39
  std::optional<iso::Alphanumeric> Termname;    // 41
  std::optional<iso::Alphanumeric> MerchandID;  // 42
  std::optional<iso::Llnumeric> Track1;         // 45
  std::optional<iso::Binary> F48;               // 48, key data of the 0810 reply
  std::optional<iso::Alphanumeric> F49;         // 49, currency code
  std::optional<iso::Binary> F52;               // 52, PIN block
  std::optional<iso::Llnumeric> F54;            // 54
  std::optional<iso::Lllvar> F55;               // 55, chip card data
  std::optional<iso::Llnumeric> F57;            // 57
  std::optional<iso::Llnumeric> F58;            // 58
  std::optional<iso::Llnumeric> F59;            // 59
  std::optional<iso::Lllnumeric> F60;           // 60
  std::optional<iso::Lllnumeric> F62;           // 62
  std::optional<iso::Lllnumeric> F63;           // 63
  std::optional<iso::Binary> MAC;               // 64

  static std::span<const iso::MemberRow<OstraISO>> Members();
};

// A network-management body: empty processing code, trace, time, date, response code,
// terminal, merchant, currency and PIN block; the other members absent.
OstraISO mti0800body();
// A financial body: the network-management one plus PAN, track 2 and chip data.
OstraISO mti0200body();

// Builds a new parser (MTI BCD, raw bitmap; "0100", "0210", "0220" as financial bodies, "0810"
// as a network-management body) and puts it in place of the old one in one step, so a parse
// running meanwhile keeps the parser it started with.
void PrepareProtocol60();
// The parser in use (an empty one until PrepareProtocol60 ran).
std::shared_ptr<const iso::Parser> IsoParser();

}  // namespace app::hw
