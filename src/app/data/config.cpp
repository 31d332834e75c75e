// Stub bodies: the real file follows shortly.
#include "app/data/config.hpp"

#include <mutex>

namespace app::data {
namespace {
std::recursive_mutex g_mu;
SysConfigData g_config;
CvSettingState g_cv;
std::string g_file_name = kDefaultConfigFileName;
}  // namespace

void to_json(nlohmann::ordered_json& j, const SysConfigData&) {
  j = nlohmann::ordered_json::object();
}
void from_json(const nlohmann::ordered_json&, SysConfigData&) {}
std::string ConfigToText(const SysConfigData&) { return "{}"; }
std::string GlConfigFileName() {
  std::lock_guard lock(g_mu);
  return g_file_name;
}
void SetGlConfigFileName(std::string path) {
  std::lock_guard lock(g_mu);
  g_file_name = std::move(path);
}
SysConfigData ReadConfig() {
  std::lock_guard lock(g_mu);
  return g_config;
}
void WithConfigLocked(const std::function<void(const SysConfigData&)>& read) {
  std::lock_guard lock(g_mu);
  read(g_config);
}
cvnlib::Err UpdateConfig(const std::function<void(SysConfigData&)>& change) {
  std::lock_guard lock(g_mu);
  change(g_config);
  return SaveConfigs();
}
cvnlib::Err UpdateConfigGroup(const std::function<void(SysConfigData&, CvSettingState&)>& change) {
  std::lock_guard lock(g_mu);
  change(g_config, g_cv);
  return SaveConfigs();
}
void ChangeConfigNoSave(const std::function<void(SysConfigData&)>& change) {
  std::lock_guard lock(g_mu);
  change(g_config);
}
void SetConfigNoSave(SysConfigData config) {
  std::lock_guard lock(g_mu);
  g_config = std::move(config);
}
InitTrcRespJSON GlCvSettingData() {
  std::lock_guard lock(g_mu);
  return g_cv.CvSettingData;
}
SystemParams GlCvAppParamsSettingData() {
  std::lock_guard lock(g_mu);
  return g_cv.AppParamsSettingData;
}
std::map<std::string, InitTrcRespJSON> GlCvOtherSettingData() {
  std::lock_guard lock(g_mu);
  return g_cv.OtherSettingData;
}
std::optional<InitTrcRespJSON> FindCvOtherSetting(std::string_view prgName) {
  std::lock_guard lock(g_mu);
  auto it = g_cv.OtherSettingData.find(std::string(prgName));
  if (it == g_cv.OtherSettingData.end()) return std::nullopt;
  return it->second;
}
void SetGlCvSettingData(InitTrcRespJSON v) {
  std::lock_guard lock(g_mu);
  g_cv.CvSettingData = std::move(v);
}
void SetGlCvAppParamsSettingData(SystemParams v) {
  std::lock_guard lock(g_mu);
  g_cv.AppParamsSettingData = v;
}
void SetGlCvOtherSettingData(std::map<std::string, InitTrcRespJSON> v) {
  std::lock_guard lock(g_mu);
  g_cv.OtherSettingData = std::move(v);
}
void LoadConfigs() {}
void PrepareCvSetting() {}
cvnlib::Err SaveConfigs() { return std::nullopt; }
cvnlib::Err ResetConfigs() { return std::nullopt; }
void GetRandomIndexes(SysConfigData&) {}
void GetRandomIndexes() {}
cvnlib::Err EncryptWithSettingsKey(const SysConfigData&, std::string_view, std::string&) {
  return std::nullopt;
}
std::string DecryptWithSettingsKey(const SysConfigData&, std::string_view) { return ""; }
cvnlib::Err AdvanceTraceNo(int64_t& traceNo) {
  traceNo = 0;
  return std::nullopt;
}
void ResetConfigStateForTest() {}

}  // namespace app::data
