// The host's current settings for this terminal, asked for before a request goes to the
// terminal while the bridge relays its host traffic: the settings become extra request
// elements, give the one-time amount limit, and refresh a few configuration values and flags.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "app/data/records.hpp"
#include "cvnlib/data_element.hpp"
#include "cvnlib/errors.hpp"

namespace app::ecr {

// The host's settings (the `info` map of the health reply).
using HealthSettings = std::map<std::string, std::string>;

// The reply of POST /v1/health_check as read here.
struct HealthCheckRet {
  std::string ResponseCode;            // response_code, "000" on success
  std::string ResponseMsg;             // response_msg
  std::string LudTime;                 // lud_time (not used)
  std::optional<HealthSettings> Info;  // info, absent when the host sent none
};
struct HealthCheckResp {
  std::string StatusCode;   // status_code, "ok" on success
  HealthCheckRet Ret;       // ret
  cvnlib::MessageData Msg;  // msg
};
// Decoding refuses members of the wrong type (nlohmann::json::exception).
void from_json(const nlohmann::ordered_json& j, HealthCheckResp& v);

// Wire values of the health check.
inline constexpr const char* kHealthCheckPath = "/v1/health_check";
inline constexpr const char* kHealthResponseOK = "000";
inline constexpr const char* kHealthCodeTokenRefused = "100";
inline constexpr const char* kCodeAccessDenied = "HTTP_403";
// Setting keys read by name.
inline constexpr const char* kSetFooternote = "flags_footernote";
inline constexpr const char* kSetIsAlipay = "flags_is_alipay";
inline constexpr const char* kSetIsRovidezoz = "flags_is_rovidezoz";
inline constexpr const char* kSetMerchantNameLatin = "merchant_name_latin";
inline constexpr const char* kSetOneTimeMaxLimit = "one_time_max_limit";
inline constexpr const char* kSetProviderType = "provider_type";
inline constexpr const char* kSetProviderName = "provider_name";

// Asks the host for its settings with the bearer token (one repeat after HTTP 403). On
// success the result record holds status "ok" and only the host's response code, the flags,
// is_rovidezoz and the merchant name are refreshed from the settings that the reply carries
// (absent settings leave them as they were), the configuration is saved, and `settings` gets
// the reply's settings (none when it had no `info`). A host status other than "ok" is an error
// built from its `msg`; code "100" also drops the stored token and asks for a new one.
[[nodiscard]] cvnlib::Err CheckConfigAndHealth(data::BaseStringResponseJSON& result,
                                               std::optional<HealthSettings>& settings);

// Appends one element per setting whose value is not empty and whose key is the JSON key of a
// tag-table row, encoded by the row's data type. None adds nothing.
void JSONtoTLV(cvnlib::DataElementList& message, const std::optional<HealthSettings>& settings);

// The host's footnote flag from the last health reply (empty until one came); safe from any
// thread. (The Alipay flag is app::util::GlFlagsIsAlipay, shared with the other health call.)
std::string GlFlagsFooternote();
void SetGlFlagsFooternote(std::string v);

}  // namespace app::ecr
