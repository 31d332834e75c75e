// Operations that talk only to the processing host, no terminal: the loyalty card lookup, the
// car check, the wallet sale by the customer's payment code and the wallet inquiry, the last two
// following the payment by polling "/v1/api/short_check" once a second.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "app/data/records.hpp"
#include "app/ecr/wallet_check.hpp"
#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"

namespace app::operation {

// --- wire values ---
inline constexpr const char* kPathLoyaltyCard = "v1/api/loyalty_card";
inline constexpr const char* kPathCheckCar = "v1/api/check_car";
inline constexpr const char* kPathPaymentCodeV2 = "/v1/api/payment_code_v2";
inline constexpr const char* kPathShortCheck = ecr::kPathWalletCheck;
inline constexpr std::chrono::seconds kCpmOrderTimeout{80};
inline constexpr std::chrono::seconds kShortCheckTimeout{10};
inline constexpr std::chrono::seconds kPollInterval{1};
inline constexpr std::chrono::seconds kCpmSaleLimit{180};
inline constexpr std::chrono::seconds kInquiryLimit{45};
inline constexpr const char* kModelNoDeviceOrder = "ND";    // the order's model
inline constexpr const char* kModelNoDevice = "NO_DEVICE";  // the result's model
inline constexpr const char* kPosAppName = "linvarro";

// The loyalty card of a customer's payment token. `ret` is the host's opened reply.
[[nodiscard]] cvnlib::Err GetLoyaltyCardTransaction(std::string_view cvRefNo,
                                                    std::string_view paymentToken,
                                                    data::BaseResponseJSON& result);

// The car check of a car number (and an NFC id, possibly empty).
[[nodiscard]] cvnlib::Err CheckCarTransaction(std::string_view cvRefNo, std::string_view carNumber,
                                              std::string_view nfcId,
                                              data::BaseResponseJSON& result);

// The wallet sale by the customer's payment code: an order at the host, then a poll every
// second for up to 180 s. Without an error the result's status_code is "ok" (paid) or "ng"
// (refused); an error means the outcome is unknown ("013" after 180 s). `prgName` is not used.
// The host's transaction id becomes the current operation's HostID, or goes to `hostId` when
// given (a caller outside the current operation must not change it).
[[nodiscard]] cvnlib::Err CpmSaleTransaction(std::string_view amount, std::string_view cvRefNo,
                                             std::string_view paymentToken,
                                             std::string_view saleType, std::string_view prgName,
                                             data::BaseStringResponseJSON& result,
                                             std::string* hostId = nullptr);

// The inquiry of a merchant-presented wallet payment: the polls alone, for up to 45 s ("009"
// after that). `qrData` is not used.
[[nodiscard]] cvnlib::Err TxnTrevoInquiryNoDevice(std::string_view qrData, std::string_view cvRefNo,
                                                  std::string_view paymentRequestId,
                                                  data::BaseStringResponseJSON& result);

// --- helpers shared with the merchant QR sale ---

// The local date and time of now as 14 digits YYYYMMDDhhmmss, and as "YYYY-MM-DD hh:mm:ss".
std::string LocalStamp14();
std::string LocalDateTimeText();
// The next trace number (the counter advanced and stored back) as six digits.
std::string NextTraceNo();
// A minor-unit amount text divided by 100 with two decimals ("1029" -> "10.29"); a text that
// is no number counts as 0.
std::string MinorUnitsToAmount(std::string_view minor);
// A text map for a debug line: the secret members (payment code, PIN block, card and EMV data)
// masked.
cvnlib::Arg MaskedMapArg(const std::map<std::string, std::string>& m);

}  // namespace app::operation
