// The services of the cash-register API by name: each validates its parameters into its
// request record, starts the current-operation record, runs one operation and builds the
// reply from the shared endings (result reply, approval test, host registration, footer,
// failure line, wallet short check). IndexView runs them under the operation lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/operation_records.hpp"
#include "app/data/records.hpp"
#include "platform/clock.hpp"

namespace app::api {

// --- texts and codes of the service endings ---
inline constexpr const char* kUnlistedServiceCode = "E098";
inline constexpr const char* kUnlistedServiceSuffix = " service олдсонгүй";
inline constexpr const char* kKeyFooterText = "footer_text";
inline constexpr const char* kKeyDoSaleTimeSince = "dosale_timesince";
inline constexpr const char* kInitModeKiosk = "KIOSK";
inline constexpr const char* kSaleTypeInapp = "INAPP";
inline constexpr const char* kInappTokenTtl = "3600";
inline constexpr const char* kInappTokenFormat = "v1|%s|%s|%s|%s|%s|%s|";
inline constexpr const char* kIsTrevo = "TREVO";
inline constexpr const char* kTrevoCpm = "CPM";
inline constexpr const char* kTrevoMpm = "MPM";
inline constexpr const char* kCodeQrReadTwice = "441";
inline constexpr const char* kTextQrReadTwice = "QR Давхар уншуулсан";
inline constexpr const char* kCodeCardMissing = "W24";
inline constexpr const char* kTextCardMissing = "Card Does Not Exist";
inline constexpr const char* kCompleteRespMsg = "Transaction Complete";
inline constexpr const char* kShortCheckPath = "/v1/api/short_check";
inline constexpr std::chrono::seconds kShortCheckTimeout{10};

// One request as a service sees it.
struct ServiceRequest {
  std::string ServiceName;
  data::ojson ServiceParams;              // the service_params object, null when absent
  std::string ProgramName;                // the calling program (header)
  platform::Clock::SteadyTime Started{};  // when the handler began
};

// A service returns the JSON body answered with HTTP status 200.
using ServiceFn = std::function<data::ojson(const ServiceRequest&)>;

// The service of an exact (case-sensitive) name; nullptr when there is none.
const ServiceFn* FindService(std::string_view name);
// The names of the table, in sorted order.
std::vector<std::string> ServiceNames();

// {"status": false, "response": {"response_code": "E098", "response_msg": "<name> service
// олдсонгүй"}}.
data::ojson UnlistedServiceReply(std::string_view name);

// The payment token of an in-app wallet sale: Base64 of
// "v1|<app_user_id>|<order_id>|<payment_token>|<expire_date>|3600|<now>|", where <now> is the
// local time in its long text form with the monotonic reading ("m=+<seconds>").
std::string InappPaymentToken(const data::InappSaleReqJSON& req, platform::Clock::WallTime now,
                              std::chrono::nanoseconds sinceProcessStart);

}  // namespace app::api
