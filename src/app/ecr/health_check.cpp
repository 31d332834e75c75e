#include "app/ecr/health_check.hpp"

#include <mutex>
#include <unordered_map>

#include "app/data/config.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/tag_table.hpp"

namespace app::ecr {

namespace {

using nlohmann::json;

struct Flags {
  std::mutex mu;
  std::string footernote;
  std::string isAlipay;
};

Flags& GlFlags() {
  static Flags flags;
  return flags;
}

void GetText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<std::string>();
}

// JSON key -> tag over the whole table; of rows that share a key the first in table order.
const std::unordered_map<std::string, std::string>& TagsByJsonKey() {
  static const auto map = [] {
    std::unordered_map<std::string, std::string> m;
    for (const auto& row : cvnlib::TagDefRows()) {
      // A row that a later one of the same tag replaced is not in force.
      if (!row.JSONKey || !*row.JSONKey) continue;
      if (cvnlib::LookupTagDef(row.Tag).JSONKey != row.JSONKey) continue;
      m.emplace(row.JSONKey, row.Tag);
    }
    return m;
  }();
  return map;
}

}  // namespace

void from_json(const json& j, HealthCheckResp& v) {
  GetText(j, "status_code", v.StatusCode);
  if (auto ret = j.find("ret"); ret != j.end() && !ret->is_null()) {
    GetText(*ret, "response_code", v.Ret.ResponseCode);
    GetText(*ret, "response_msg", v.Ret.ResponseMsg);
    GetText(*ret, "lud_time", v.Ret.LudTime);
    if (auto info = ret->find("info"); info != ret->end() && !info->is_null()) {
      HealthSettings settings = info->get<HealthSettings>();
      if (!settings.empty()) v.Ret.Info = std::move(settings);
    }
  }
  if (auto msg = j.find("msg"); msg != j.end() && !msg->is_null())
    v.Msg = msg->get<cvnlib::MessageData>();
}

void JSONtoTLV(cvnlib::DataElementList& message, const std::optional<HealthSettings>& settings) {
  if (!settings) return;
  const auto& tags = TagsByJsonKey();
  for (const auto& [key, value] : *settings) {
    if (value.empty()) continue;
    auto it = tags.find(key);
    if (it == tags.end()) continue;
    message.AddDynamicElement(it->second, value);
  }
}

std::string GlFlagsFooternote() {
  std::lock_guard lock(GlFlags().mu);
  return GlFlags().footernote;
}
void SetGlFlagsFooternote(std::string v) {
  std::lock_guard lock(GlFlags().mu);
  GlFlags().footernote = std::move(v);
}
std::string GlFlagsIsAlipay() {
  std::lock_guard lock(GlFlags().mu);
  return GlFlags().isAlipay;
}
void SetGlFlagsIsAlipay(std::string v) {
  std::lock_guard lock(GlFlags().mu);
  GlFlags().isAlipay = std::move(v);
}

}  // namespace app::ecr

namespace app::ecr {

// Until the host client lands: the host counts as unreachable.
cvnlib::Err CheckConfigAndHealth(data::BaseStringResponseJSON&,
                                 std::optional<HealthSettings>& settings) {
  settings.reset();
  return cvnlib::NewErrByCode("503", "HTTP Err: host client not built yet");
}

}  // namespace app::ecr
