/*
 * Asks the host for this terminal's settings and passes them on. CheckConfigAndHealth gets a
 * token, posts the request, decodes the reply through from_json and, when both the status and the
 * response code are good, refreshes flags and configuration and hands the settings map to its
 * caller. JSONtoTLV turns such a map into request elements through a key-to-tag index built once
 * from the tag table. The footernote is shared state behind a mutex, reached through its getter
 * and setter.
 */
#include "app/ecr/health_check.hpp"

#include <mutex>
#include <unordered_map>

#include "app/backend/access_token.hpp"
#include "app/backend/host_client.hpp"
#include "app/data/config.hpp"
#include "app/util/health.hpp"
#include "app/util/host_http.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/tag_table.hpp"

namespace app::ecr {

namespace {

struct Flags {
  std::mutex mu;
  std::string footernote;
};

Flags& GlFlags() {
  static Flags flags;
  return flags;
}

// Absent and null members leave `out` as it was, while a member that is not a string makes get
// throw.
void GetText(const nlohmann::ordered_json& j, const char* key, std::string& out) {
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
      // emplace leaves an existing entry alone, which is what makes the first row win; an
      // assignment through operator[] would let the last one win.
      m.emplace(row.JSONKey, row.Tag);
    }
    return m;
  }();
  return map;
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, HealthCheckResp& v) {
  GetText(j, "status_code", v.StatusCode);
  if (auto ret = j.find("ret"); ret != j.end() && !ret->is_null()) {
    GetText(*ret, "response_code", v.Ret.ResponseCode);
    GetText(*ret, "response_msg", v.Ret.ResponseMsg);
    GetText(*ret, "lud_time", v.Ret.LudTime);
    if (auto info = ret->find("info"); info != ret->end() && !info->is_null()) {
      HealthSettings settings = info->get<HealthSettings>();
      // An empty info object is treated like a missing one, so callers need to test only the
      // optional.
      if (!settings.empty()) v.Ret.Info = std::move(settings);
    }
  }
  if (auto msg = j.find("msg"); msg != j.end() && !msg->is_null())
    v.Msg = msg->get<cvnlib::MessageData>();
}

void JSONtoTLV(cvnlib::DataElementList& message, const std::optional<HealthSettings>& settings) {
  if (!settings) return;
  const auto& tags = TagsByJsonKey();
  // The map iterates in key order, so the elements are appended sorted by JSON key and not in the
  // order the host sent them.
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

}  // namespace app::ecr

namespace app::ecr {

namespace {

// Keeps a missing key apart from an empty value: the first gives nullopt, while an empty text is
// returned as such and does overwrite the caller's value.
std::optional<std::string> SettingOf(const std::optional<HealthSettings>& info, const char* key) {
  if (!info) return std::nullopt;
  auto it = info->find(key);
  if (it == info->end()) return std::nullopt;
  return it->second;
}

// POST /v1/health_check with the bearer token; the body is the JSON text "".
cvnlib::Err PostHealthCheck(const std::string& token, HealthCheckResp& reply) {
  const nlohmann::ordered_json body = "";
  return backend::GetCorvaneHTTPResponse(&body, nullptr, kHealthCheckPath, token,
                                         util::JsonOut::Into(reply));
}

}  // namespace

cvnlib::Err CheckConfigAndHealth(data::BaseStringResponseJSON& result,
                                 std::optional<HealthSettings>& settings) {
  // Cleared before the first call that can fail, so an error return does not leave a previous
  // check's settings with the caller.
  settings.reset();
  std::string token;
  if (auto err = backend::GetAccessToken(false, token)) return err;
  HealthCheckResp reply;
  if (auto err = PostHealthCheck(token, reply)) {
    cvnlib::LOGError("Health Check Err: %s", *err);
    // Only a 403 earns a second attempt, made after asking for the token again. If that attempt
    // succeeds, control falls through to the reply handling below; its failure ends the check.
    if (err->Code != kCodeAccessDenied) return err;
    if (auto tokenErr = backend::GetAccessToken(false, token)) {
      cvnlib::LOGError("AccessToken Err: %s", *tokenErr);
      return tokenErr;
    }
    if (auto again = PostHealthCheck(token, reply)) {
      cvnlib::LOGError("Re Health Check Err: %s", *again);
      return again;
    }
  }

  if (reply.StatusCode == data::StatusOK) {
    if (reply.Ret.ResponseCode != kHealthResponseOK) {
      return cvnlib::NewErrByCode(reply.Ret.ResponseCode, reply.Ret.ResponseMsg);
    }
    const auto& info = reply.Ret.Info;
    // A setting the reply does not carry leaves its value as it was.
    if (auto v = SettingOf(info, kSetFooternote)) SetGlFlagsFooternote(*v);
    result.StatusCode = data::StatusOK;
    result.Ret = {{"response_code", reply.Ret.ResponseCode}};
    if (auto v = SettingOf(info, kSetIsAlipay)) util::SetGlFlagsIsAlipay(*v);
    const auto rovidezoz = SettingOf(info, kSetIsRovidezoz);
    const auto merchantName = SettingOf(info, kSetMerchantNameLatin);
    cvnlib::SetGlLogLevel("info");
    // A failed save is not this check's failure (the configuration keeps the values).
    (void)data::UpdateConfig([&](data::SysConfigData& c) {
      if (rovidezoz) c.IsRovidezoz = *rovidezoz;
      if (merchantName) c.AppSettings.MerchantName = *merchantName;
    });
    settings = info;
    return {};
  }

  cvnlib::BaseErrorType err = util::HostMessageError(reply.Msg);
  cvnlib::LOGError("Health %s", err);
  // The stored token is dropped before a new one is requested. The check is not repeated: the
  // host's error goes back to the caller even when the new token arrives.
  if (err.Code == kHealthCodeTokenRefused) {
    (void)data::UpdateConfig([](data::SysConfigData& c) { c.TokenSettings.TokenData.clear(); });
    if (auto tokenErr = backend::GetAccessToken(false, token)) {
      cvnlib::LOGError("Config And Health Error reloadTokenErr %s ", *tokenErr);
    }
  }
  return err;
}

}  // namespace app::ecr
