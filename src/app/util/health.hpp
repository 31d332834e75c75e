// The host's last health reply (GlHealthData) and the settings copied out of it: each reply is
// merged over the previous one, and a few `info` settings become globals and configuration
// values in memory.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "cvnlib/errors.hpp"

namespace app::util {

inline constexpr const char* kPathHealthCheck = "/v1/health_check";

struct HealthRet {
  std::string ResponseCode;                 // response_code
  std::string ResponseMsg;                  // response_msg
  std::string LudTime;                      // lud_time, RFC 3339 text
  std::map<std::string, std::string> Info;  // info: only ever added to
};

struct HealthData {
  std::string StatusCode;  // status_code
  HealthRet Ret;           // ret
};
// Decodes over the record's contents: absent members keep their values, `info` keys are added.
// A member of the wrong type (or a lud_time that is not RFC 3339) throws.
void from_json(const nlohmann::ordered_json& j, HealthData& v);
void to_json(nlohmann::ordered_json& j, const HealthData& v);

// A copy of GlHealthData.
HealthData GlHealthData();
void ResetHealthDataForTest();

// The health call: POST /v1/health_check with an empty body, merged into GlHealthData; then,
// whatever the outcome, the log level becomes "info" and the info settings are copied out
// (and package_size taken while it is 0).
[[nodiscard]] cvnlib::Err GetHealthCheck();

// The settings copied out of the last health reply (empty until one carried them).
std::string GlIsTornelbankLoyalty();
std::string GlQrStandartVersion();
std::string GlMerchantCategoryCode();
std::string GlMerchantRegion();
std::string GlMerchantNameLatin();
std::string GlMerchantNameUnicode();
// The gate of the Alipay operations.
std::string GlFlagsIsAlipay();
void SetGlFlagsIsAlipay(std::string v);

}  // namespace app::util
