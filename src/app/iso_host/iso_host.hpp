// The kiosk's ISO 8583 exchange with the processing host: the network header, the clear JSON
// that carries a packet (SendCrypto) sealed under the registration's network key, the post to
// the operation's host path, and the unwrapping and parsing of the reply; the message dump, the
// kiosk reply map of a reply and the card helpers of the kiosk card read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "app/devices/kiosk_tables.hpp"
#include "app/iso_host/iso_layout.hpp"
#include "cvnlib/errors.hpp"
#include "platform/clock.hpp"

namespace app::hw {

inline constexpr std::chrono::seconds kIsoHostTimeout{90};
inline constexpr const char* kIsoErrorCode = "Protocol";

// The host path of an operation ("SALE" -> "/v1/sale"), empty for an unknown one.
std::string_view IsoPathOf(std::string_view operation);
// The packet of the operation goes through the PIN pad (all but "ECHO" and "SKEY").
bool IsoNeedsPed(std::string_view operation);

// The clear JSON that carries one packet to the host.
struct SendCrypto {
  std::string Operation;     // operation
  std::string Iso99;         // iso_99: the packet as upper-case hex
  std::string ReaderID;      // reader_id
  std::string Version;       // version: the build date
  std::string TermAppName;   // term_app_name
  std::string Time;          // time hh:mm:ss
  std::string Date;          // date MM/DD
  std::string Amount;        // amount
  std::string TraceNo;       // trace_no (never set)
  std::string BatchNo;       // batch_no (never set)
  std::string Model;         // model
  std::string TerminalID;    // terminal_id, always written
  std::string MerchantID;    // merchant_id, always written
  std::string MerchantName;  // merchant_name, always written
};
void to_json(nlohmann::ordered_json& j, const SendCrypto& v);

// The opened iso_data_1 of a reply; only DB98 and _id are used.
struct SendRcvResp {
  std::string DB98;  // the reply packet as hex
  std::string VatpsPhone, VatpsBillType, VatpsCustomerNo, VatpsRespCode, VatpsRespText;
  std::string TotalLp, UsableLp, YesTxnAmount, NoTxnAmount, LoyaltyProviderName, ProfileIsActive;
  nlohmann::ordered_json LpResData;  // lp_res_data, any value
  std::string ResponseMsg;           // response_msg
  std::string MongoID;               // _id
};
void from_json(const nlohmann::ordered_json& j, SendRcvResp& v);

// The packet: the message's length plus 5 (16 bits, big-endian), the type byte, the two words
// (big-endian), then the message.
cvnlib::Bytes makeNetworkISO(std::span<const uint8_t> iso, uint8_t type, uint16_t word1,
                             uint16_t word2);

// The sealed SendCrypto of a packet (time and date of `txnTime` in local time).
[[nodiscard]] cvnlib::Err PrepareData(std::string_view operation, platform::Clock::WallTime txnTime,
                                      std::span<const uint8_t> packet, std::string& envelope);

// One exchange: packs `request` under `mti`, posts it to the operation's path and parses the
// reply into `reply`. The exchange's own failures carry the code "Protocol".
[[nodiscard]] cvnlib::Err SendAndRcvISO(std::string_view mti, std::string_view operation,
                                        std::string_view refNo, platform::Clock::WallTime txnTime,
                                        OstraISO& request, OstraISO& reply);

// The debug dump of a message (card number masked, track, key, PIN block and chip data as
// stars); the text alone, and the line "%s  %s" of title and text.
std::string MessageDumpText(OstraISO& m);
void showMessageHandler(std::string_view title, OstraISO& m);

// The kiosk reply map of a reply, then the card data of the kiosk context.
void IsoToMsp(const OstraISO& reply, std::map<std::string, nlohmann::json>& out);
void GlCurrentToMsp(std::map<std::string, nlohmann::json>& out);

// Field-39 code -> text, 90 rows.
extern const std::array<TextRow, 90> glHostResponseCodes;
// The text shown for a response code: its row, else "Алдаа !!! : %s" with the code.
std::string HostResponseText(std::string_view code);

// A six-character processing code in its three two-digit parts; three empty texts otherwise.
std::array<std::string, 3> SplitProcessingCode6(std::string_view code);
// The card number and expiry (YYMM) of a track 2 "PAN=YYMM..."; two empty texts without one
// separator or with fewer than four characters after it.
void GetPanFromTrack2(std::string_view track2, std::string& pan, std::string& expiry);
// The kiosk context's track 2 has a chip service code (first digit 2 or 6).
bool IsChipCardSvcCode();
// The kiosk context's card: 13 to 19 digits ("344") and not expired ("342").
[[nodiscard]] cvnlib::Err ValidateCard();

}  // namespace app::hw
