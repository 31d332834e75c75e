// The merchant-presented QR sale without a terminal (kiosk mode): a wallet order at the host and
// the EMV merchant-presented QR payload built here, in the layout of the host's QR standard
// version ("0" or "1"), ending with its CRC-16/CCITT-FALSE object.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/data/operation_records.hpp"
#include "app/data/records.hpp"
#include "app/ecr/wallet_check.hpp"
#include "cvnlib/errors.hpp"

namespace app::operation {

inline constexpr const char* kPathCreateOrder = ecr::kPathWalletCreate;
inline constexpr std::chrono::seconds kCreateOrderTimeout{30};
// The error code of an unknown QR standard version (no row of the code table).
inline constexpr const char* kQrBuildFailedCode = "Qr үүсгэж чадсангүй.";

// The values a QR payload is made of.
struct MpmQrValues {
  std::string Amount12;           // the amount in minor units, 12 digits
  std::string MerchantName;       // layout 0: the registration data's name (may be Cyrillic)
  std::string MerchantNameLatin;  // layout 1
  std::string City;               // layout 1
  std::string MerchantCategory;   // layout 1
  std::string CvRefNo;
  std::string TerminalID;
  std::string MerchantID;
  std::string TraceNo;   // six digits
  std::string TimeText;  // layout 0: "YYYY-MM-DD hh:mm:ss +hhmm ZONE"
  std::string PaymentRequestID;
  bool TornelbankLoyalty = false;
};

// One data object: tag, the value's length in bytes as two digits, the value. None when the
// length does not fit in two digits.
std::optional<std::string> format(std::string_view tag, std::string_view value);
// The same with the length counted in UTF-8 characters (an invalid byte counts as one).
std::optional<std::string> formatChars(std::string_view tag, std::string_view value);
size_t Utf8CharCount(std::string_view text);
// The CRC object of a payload: "6304" and four upper-case hex digits of CRC-16/CCITT-FALSE over
// the payload followed by "6304".
std::string formatCrc(std::string_view payload);

// The whole payload (CRC object included) of layout "0" or "1". Error "003" when a value is too
// long for its two-digit length; `templateLengths` (layout 0) gets the three templates' lengths.
[[nodiscard]] cvnlib::Err BuildMpmQrPayload(std::string_view version, const MpmQrValues& v,
                                            std::string& payload,
                                            std::string* templateLengths = nullptr);

// The sale: health check, order at the host, payload. Without an error the result's
// status_code is "ok" (with qr_data) or "ng" (the host's order reply in ret).
[[nodiscard]] cvnlib::Err TrevoMpmSaleQrTransactionNoDevice(const data::OperationSaleReqJSON& req,
                                                            data::BaseStringResponseJSON& result);

}  // namespace app::operation
