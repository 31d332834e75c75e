#include "app/data/config.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/data/device_info.hpp"
#include "app/data/json_fields.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "platform/folders.hpp"
#include "platform/json_decode.hpp"
#include "platform/random.hpp"

namespace app::data {

namespace {

constexpr const char* kConfCode = "CONF";
// Owner-only: the file holds the registration data, the host key and the token.
constexpr unsigned kConfigFileMode = 0600;
constexpr int kIndexBound = 255;  // component indexes 0 to 254
constexpr int64_t kTraceWrapFrom = 99998;

// The configuration group: GlConfig, the derived records, the file's path and the file.
std::recursive_mutex g_mu;
SysConfigData g_config;
CvSettingState g_cv;
std::string g_file_name = kDefaultConfigFileName;
// Set when the file on disk could not be decoded at load: the first save copies it aside.
bool g_copy_aside_pending = false;

// An open ConfigStage: the group as the file is to hold it (the state before the stage plus the
// other threads' changes) and the thread whose changes are held back.
struct Stage {
  uint64_t id = 0;
  std::thread::id owner;
  SysConfigData saved;
  CvSettingState saved_cv;
  bool holds_own_token = false;
  // Set by a reset: the commit fails, and the thread's changes stay held back until it ends.
  bool dropped = false;
};
std::optional<Stage> g_stage;
uint64_t g_last_stage_id = 0;

// The caller's changes are held back: it opened the stage.
bool HeldBack() { return g_stage && g_stage->owner == std::this_thread::get_id(); }

// The record a save writes.
const SysConfigData& SavedRecord() { return g_stage ? g_stage->saved : g_config; }

// Applies a change of a thread that does not hold a stage: to the group and, while a stage is
// open, to the record the file is to hold.
template <class F>
void ApplyToBoth(F&& change) {
  change(g_config, g_cv);
  if (g_stage && !HeldBack()) {
    const TokenSettingsSection token = g_stage->saved.TokenSettings;
    change(g_stage->saved, g_stage->saved_cv);
    // A token of the registration in progress (its credentials are what memory shows) is sealed
    // under its indexes: it must not reach the file without them.
    if (g_stage->holds_own_token) g_stage->saved.TokenSettings = token;
  }
}

// The text members of each section as (key, member) in the order of the file; one list serves
// writing and reading.
template <class R, class F>
void EachAppSettingsField(R& v, F&& f) {
  f("indexes", v.Indexes);
  f("last_success_txn", v.LastSuccessTxn);
  f("package_max_size", v.PackageMaxSize);
  f("port_number", v.PortNumber);
  f("terminal_id", v.TerminalID);
  f("terminal_sn", v.TerminalSN);
  f("merchant_id", v.MerchantID);
  f("merchant_name", v.MerchantName);
  f("model", v.Model);
  f("prolin_version", v.ProlinVersion);
  f("pos_firmware", v.PosFirmWare);
  f("term_app_name", v.TermAppName);
  f("version", v.TermAppVersion);
  f("reader_type", v.ReaderType);
  f("reader_port_number", v.ReaderPortNumber);
  f("ped_type", v.PEDType);
  f("ped_port_number", v.PEDPortNumber);
  f("dispenser_type", v.DispenserType);
  f("dispenser_port_number", v.DispenserPortNumber);
  f("ups_type", v.UPSType);
  f("ups_port_number", v.UPSPortNumber);
  f("support_phone", v.SupportPhone);
}

template <class R, class F>
void EachCvSettingsField(R& v, F&& f) {
  f("data", v.Data);
  f("app_params", v.AppParams);
  f("other", v.Other);
}

template <class R, class F>
void EachMspSettingsField(R& v, F&& f) {
  f("InitMode", v.InitMode);
  f("init_date", v.InitDate);
  f("log_date", v.LogDate);
  f("provider_type", v.ProviderType);
  f("user_name", v.UserName);
  f("provider_name", v.ProviderName);
}

template <class R, class F>
void EachSerialField(R& v, F&& f) {
  f("baud_rate", v.BaudRate);
  f("read_block_size", v.ReadBlockSize);
  f("write_block_size", v.WriteBlockSize);
  f("read_timeout", v.ReadTimeout);
  f("write_timeout", v.WriteTimeout);
}

}  // namespace

void to_json(ojson& j, const AppSettingsSection& v) {
  j = ojson::object();
  EachAppSettingsField(v, [&](const char* key, const std::string& s) { PutText(j, key, s, true); });
}

void from_json(const ojson& j, AppSettingsSection& v) {
  FieldReader r(j, "AppSettings");
  EachAppSettingsField(v, [&](const char* key, std::string& s) { r.Text(key, s); });
  r.Finish();
}

void to_json(ojson& j, const CvSettingsSection& v) {
  j = ojson::object();
  EachCvSettingsField(v, [&](const char* key, const std::string& s) { PutText(j, key, s, true); });
}

void from_json(const ojson& j, CvSettingsSection& v) {
  FieldReader r(j, "CvSettings");
  EachCvSettingsField(v, [&](const char* key, std::string& s) { r.Text(key, s); });
  r.Finish();
}

void to_json(ojson& j, const MspSettingsSection& v) {
  j = ojson::object();
  EachMspSettingsField(v, [&](const char* key, const std::string& s) { PutText(j, key, s, true); });
}

void from_json(const ojson& j, MspSettingsSection& v) {
  FieldReader r(j, "MspSettings");
  EachMspSettingsField(v, [&](const char* key, std::string& s) { r.Text(key, s); });
  r.Finish();
}

void to_json(ojson& j, const TokenSettingsSection& v) {
  j = ojson::object();
  PutText(j, "token_data", v.TokenData, true);
}

void from_json(const ojson& j, TokenSettingsSection& v) {
  FieldReader r(j, "TokenSettings");
  r.Text("token_data", v.TokenData);
  r.Finish();
}

void to_json(ojson& j, const TransactionSettingsSection& v) {
  j = ojson::object();
  PutText(j, "cv_ref_no", v.CvRefNo, true);
  PutText(j, "trace_no", v.TraceNo, true);
}

void from_json(const ojson& j, TransactionSettingsSection& v) {
  FieldReader r(j, "TransactionSettings");
  r.Text("cv_ref_no", v.CvRefNo);
  r.Text("trace_no", v.TraceNo);
  r.Finish();
}

// The serial profile is written whole, empty members included.
void to_json(ojson& j, const Serial& v) {
  j = ojson::object();
  EachSerialField(v, [&](const char* key, const std::string& s) { PutText(j, key, s, false); });
}

void from_json(const ojson& j, Serial& v) {
  FieldReader r(j, "Serial");
  EachSerialField(v, [&](const char* key, std::string& s) { r.Text(key, s); });
  r.Finish();
}

void to_json(ojson& j, const SysConfigData& v) {
  j = ojson::object();
  j["app_settings"] = v.AppSettings;
  j["cv_settings"] = v.CvSettings;
  j["msp_settings"] = v.MspSettings;
  j["token_settings"] = v.TokenSettings;
  if (!v.OtherSettings.empty()) {
    ojson m = ojson::object();
    for (const auto& [name, entry] : v.OtherSettings) m[name] = entry;
    j["sub_term_settings"] = m;
  }
  j["txn_settings"] = v.TransactionSettings;
  j["bank_mb_code"] = v.BankMbCode;
  j["serial"] = v.SerialProfile;
  j["package_size"] = v.PackageSize;
  j["log_level"] = v.LogLevel;
  j["app_lang"] = v.AppLang;
  j["is_rovidezoz"] = v.IsRovidezoz;
  j["net_mode"] = v.NetMode;
}

void from_json(const ojson& j, SysConfigData& v) {
  FieldReader r(j, "SysConfigData");
  r.Record("app_settings", v.AppSettings);
  r.Record("cv_settings", v.CvSettings);
  r.Record("msp_settings", v.MspSettings);
  r.Record("token_settings", v.TokenSettings);
  r.Map("sub_term_settings", v.OtherSettings);
  r.Record("txn_settings", v.TransactionSettings);
  r.Text("bank_mb_code", v.BankMbCode);
  r.Record("serial", v.SerialProfile);
  r.Int("package_size", v.PackageSize);
  r.Text("log_level", v.LogLevel);
  r.Text("app_lang", v.AppLang);
  r.Text("is_rovidezoz", v.IsRovidezoz);
  r.Text("net_mode", v.NetMode);
  r.Finish();
}

std::string ConfigToText(const SysConfigData& v) {
  ojson j = v;
  // Text that is not UTF-8 is written with replacement characters rather than failing.
  return j.dump(1, ' ', false, ojson::error_handler_t::replace);
}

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

cvnlib::Err UpdateConfig(const std::function<void(SysConfigData&)>& change,
                         OnSaveFailure onFailure) {
  std::lock_guard lock(g_mu);
  if (HeldBack()) {
    change(g_config);  // saved by the stage's commit
    return std::nullopt;
  }
  // Every stored value is a member, so equal values write the same file.
  const SysConfigData before = g_config;
  const std::optional<SysConfigData> savedBefore =
      g_stage ? std::optional<SysConfigData>(g_stage->saved) : std::nullopt;
  change(g_config);
  if (g_stage) {
    change(g_stage->saved);
    if (g_stage->holds_own_token) g_stage->saved.TokenSettings = savedBefore->TokenSettings;
  }
  const bool same = g_stage ? g_stage->saved == *savedBefore : g_config == before;
  if (same && platform::PathExists(g_file_name)) return std::nullopt;
  cvnlib::Err err = SaveConfigs();
  if (err && onFailure == OnSaveFailure::Undo) {
    g_config = before;
    if (g_stage) g_stage->saved = *savedBefore;
  }
  return err;
}

cvnlib::Err UpdateConfigGroup(const std::function<void(SysConfigData&, CvSettingState&)>& change) {
  std::lock_guard lock(g_mu);
  ApplyToBoth(change);
  if (HeldBack()) return std::nullopt;  // saved by the stage's commit
  return SaveConfigs();
}

void ChangeConfigNoSave(const std::function<void(SysConfigData&)>& change) {
  std::lock_guard lock(g_mu);
  ApplyToBoth([&](SysConfigData& c, CvSettingState&) { change(c); });
}

void SetConfigNoSave(SysConfigData config) {
  std::lock_guard lock(g_mu);
  ApplyToBoth([&](SysConfigData& c, CvSettingState&) { c = config; });
}

ConfigStage::ConfigStage(bool holdsOwnToken) {
  std::lock_guard lock(g_mu);
  if (g_stage) {
    cvnlib::LOGError("Config stage: another registration is in progress");
    return;
  }
  id_ = ++g_last_stage_id;
  g_stage = Stage{id_, std::this_thread::get_id(), g_config, g_cv, holdsOwnToken};
}

ConfigStage::~ConfigStage() {
  if (committed_ || id_ == 0) return;
  std::lock_guard lock(g_mu);
  if (!g_stage || g_stage->id != id_) return;
  g_config = std::move(g_stage->saved);
  g_cv = std::move(g_stage->saved_cv);
  g_stage.reset();
}

cvnlib::Err ConfigStage::Commit() {
  std::lock_guard lock(g_mu);
  if (id_ == 0 || !g_stage || g_stage->id != id_ || g_stage->dropped) {
    cvnlib::LOGError("Config stage: the registration was reset before its commit");
    return cvnlib::NewErrByCode(kConfCode, "Stage Error");
  }
  Stage held = std::move(*g_stage);
  g_stage.reset();  // the save now writes the whole group
  if (cvnlib::Err err = SaveConfigs()) {
    g_stage = std::move(held);
    return err;
  }
  committed_ = true;
  return std::nullopt;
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
  ApplyToBoth([&](SysConfigData&, CvSettingState& cv) { cv.CvSettingData = v; });
}

void SetGlCvAppParamsSettingData(SystemParams v) {
  std::lock_guard lock(g_mu);
  ApplyToBoth([&](SysConfigData&, CvSettingState& cv) { cv.AppParamsSettingData = v; });
}

void SetGlCvOtherSettingData(std::map<std::string, InitTrcRespJSON> v) {
  std::lock_guard lock(g_mu);
  ApplyToBoth([&](SysConfigData&, CvSettingState& cv) { cv.OtherSettingData = v; });
}

namespace {

// A free name beside the file for a copy kept aside: "<file>.<why>-<local time>", e.g. why
// "unreadable" for a file that could not be decoded.
std::string SetAsideName(const std::string& path, const char* why = "unreadable") {
  const auto t = platform::ToLocal(platform::GetClock().WallNow());
  const std::string base = cvnlib::Format("%s.%s-%04d%02d%02d-%02d%02d%02d", path, why, t.year,
                                          t.month, t.day, t.hour, t.minute, t.second);
  std::string name = base;
  for (int n = 1; platform::PathExists(name); ++n) name = cvnlib::Format("%s-%d", base, n);
  return name;
}

// An undecodable file stays where it is, so that a restart reads it again; the first save
// copies it aside before replacing it (CopyAsideBeforeSave).
void SetAside(const std::string& path) {
  if (platform::PathExists(path)) g_copy_aside_pending = true;
}

// The first save after an undecodable load keeps the old file's bytes under a new name. False
// when that copy cannot be made: the save must not replace the only copy.
bool CopyAsideBeforeSave(const std::string& path) {
  if (!g_copy_aside_pending) return true;
  std::string content, error;
  if (!platform::ReadWholeFile(path, &content, &error)) {
    if (platform::PathExists(path)) {
      cvnlib::LOGError("Config file %s could not be decoded nor copied aside (%s); it is not saved",
                       path, error);
      return false;
    }
    g_copy_aside_pending = false;  // gone meanwhile: nothing to keep
    return true;
  }
  const std::string to = SetAsideName(path);
  if (!platform::WriteFileAtomic(to, content, kConfigFileMode, &error)) {
    cvnlib::LOGError("Config file %s could not be decoded nor copied aside (%s); it is not saved",
                     path, error);
    return false;
  }
  cvnlib::LOGError("Config file %s could not be decoded; kept as %s", path, to);
  g_copy_aside_pending = false;
  return true;
}

// The sub-terminal map's plain JSON text.
void from_json(const ojson& j, std::map<std::string, InitTrcRespJSON>& m) {
  if (!j.is_object()) throw std::invalid_argument("json: cannot unmarshal into a map");
  for (auto it = j.begin(); it != j.end(); ++it) {
    InitTrcRespJSON entry;
    app::data::from_json(it.value(), entry);
    m[it.key()] = std::move(entry);
  }
}

// Decodes stored JSON text into a record; the record changes only when all of it decodes.
template <class T>
bool DecodeStored(const std::string& text, T& target, std::string& error) {
  try {
    const ojson j = platform::DecodeOrderedJson(text);
    T value = target;
    from_json(j, value);
    target = std::move(value);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace

void LoadConfigs() {
  std::lock_guard lock(g_mu);
  const std::string path = g_file_name;
  // A save cut short (power loss, kill) leaves its temporary file beside the real one.
  for (const auto& left : platform::RemoveAtomicWriteLeftovers(path))
    cvnlib::LOGInfo("Config removed the unfinished save %s", left);
  const auto keys = crypto::GlKeys();
  if (!platform::PathExists(path)) {
    std::string enc;
    if (auto err = crypto::ConfigEncrypt(*keys, ConfigToText(g_config), enc)) {
      cvnlib::LOGError("Config write error %s", *err);
      return;
    }
    std::string error;
    if (!platform::WriteFileAtomic(path, enc, kConfigFileMode, &error))
      cvnlib::LOGError("Config write error %s", error);
    return;
  }
  if (!keys->TableReady()) {
    // Nothing can be read without the table; the file stays as it is for a start that has it.
    cvnlib::LOGError("Config marshal error %s", "the key table is not ready");
    return;
  }
  std::string content, error;
  if (!platform::ReadWholeFile(path, &content, &error)) content.clear();
  const std::string plain = crypto::ConfigDecrypt(*keys, content);
  bool opened = false;
  try {
    const ojson j = platform::DecodeOrderedJson(plain);
    opened = true;
    from_json(j, g_config);
  } catch (const std::exception& e) {
    cvnlib::LOGError("Config marshal error %s", std::string(e.what()));
    // Whole cipher blocks that decipher to no JSON: the usual cause is a file sealed under
    // another key-material set, which a bare parse error would hide.
    crypto::Bytes raw;
    std::string why;
    if (!opened && crypto::Base64Decode(content, raw, &why) && !raw.empty() &&
        raw.size() % 8 == 0) {
      const char* material = std::getenv(crypto::kKeyMaterialEnv);
      cvnlib::LOGError(
          "Config file %s does not open with the key material in use (%s): it was sealed "
          "under another key set; start the service with %s naming that set's file",
          path, material != nullptr && *material != '\0' ? material : "the built-in TEST set",
          crypto::kKeyMaterialEnv);
    }
    SetAside(path);
  }
}

void PrepareCvSetting() {
  std::lock_guard lock(g_mu);
  const auto& cv = g_config.CvSettings;
  std::string error;
  if (!cv.Data.empty() || !cv.AppParams.empty()) {
    const crypto::Bytes key = crypto::GetPublicKey(g_config.AppSettings.Indexes);
    if (!cv.Data.empty() && !DecodeStored(crypto::Decrypt(cv.Data, key), g_cv.CvSettingData, error))
      cvnlib::LOGError("GlCvSettingData Json convert Problem %s", error);
    if (!cv.AppParams.empty() &&
        !DecodeStored(crypto::Decrypt(cv.AppParams, key), g_cv.AppParamsSettingData, error))
      cvnlib::LOGError("GlCvAppParamsSettingData Json convert Problem %s", error);
  }
  g_cv.OtherSettingData = {};
  if (!cv.Other.empty() && !DecodeStored(cv.Other, g_cv.OtherSettingData, error))
    cvnlib::LOGError("GlCvOtherSettingData Json convert Problem %s", error);
}

cvnlib::Err SaveConfigs() {
  std::lock_guard lock(g_mu);
  std::string text;
  try {
    text = ConfigToText(SavedRecord());
  } catch (const std::exception& e) {
    cvnlib::LOGError("Config  SaveConfigs confgBytesErr : %+v\n", std::string(e.what()));
    return cvnlib::NewErrByCode(kConfCode, "Convert Error");
  }
  std::string enc;
  if (auto err = crypto::ConfigEncrypt(text, enc)) {
    cvnlib::LOGError("Config  SaveConfigs encryptedDataErr : %+v\n", *err);
    return cvnlib::NewErrByCode(kConfCode, "Crypto Error");
  }
  if (!CopyAsideBeforeSave(g_file_name)) {
    cvnlib::LOGDebug("Config SaveConfigs err : %+v\n",
                     "the undecodable file could not be copied aside");
    return cvnlib::NewErrByCode(kConfCode, "Write Error");
  }
  std::string error;
  if (!platform::WriteFileAtomic(g_file_name, enc, kConfigFileMode, &error)) {
    cvnlib::LOGDebug("Config SaveConfigs err : %+v\n", error);
    return cvnlib::NewErrByCode(kConfCode, "Write Error");
  }
  cvnlib::LOGDebug("Config Data Successfully saved to : %+v\n", g_file_name);
  return std::nullopt;
}

cvnlib::Err ResetConfigs() {
  std::lock_guard lock(g_mu);
  const std::string lang = g_config.AppLang;
  cvnlib::LOGInfo("   ResetConfigs   ");
  g_config = SysConfigData{};
  g_cv.OtherSettingData = {};
  g_config.CvSettings.Other.clear();
  GlDeviceInfo().SetLinvarNeedAccessToken(true);
  g_config.AppLang = lang;
  if (g_stage) {
    // The registration's thread may still be storing what it obtained: its changes stay held
    // back, on top of the reset record, until the stage ends and takes them back.
    cvnlib::LOGInfo("ResetConfigs drops the registration in progress");
    g_stage->dropped = true;
    g_stage->saved = g_config;
    g_stage->saved_cv = g_cv;
  }
  auto err = SaveConfigs();
  if (err) cvnlib::LOGError("ResetConfigs %s", *err);
  return err;
}

cvnlib::Err ResetConfigsKeepingFile() {
  std::lock_guard lock(g_mu);
  const std::string path = g_file_name;
  std::string content, error;
  if (platform::ReadWholeFile(path, &content, &error)) {
    const std::string to = SetAsideName(path, "reset");
    if (!platform::WriteFileAtomic(to, content, kConfigFileMode, &error)) {
      cvnlib::LOGError("Config file %s could not be set aside (%s); it is not reset", path, error);
      return cvnlib::NewErrByCode(kConfCode, "Write Error");
    }
    cvnlib::LOGError("Config file %s set aside as %s before the reset", path, to);
  } else if (platform::PathExists(path)) {
    cvnlib::LOGError("Config file %s could not be set aside (%s); it is not reset", path, error);
    return cvnlib::NewErrByCode(kConfCode, "Write Error");
  }
  return ResetConfigs();
}

void GetRandomIndexes(SysConfigData& config) {
  if (!config.AppSettings.Indexes.empty()) return;
  auto& rnd = platform::GetRandomSource();
  const uint64_t a = rnd.Uniform(kIndexBound), b = rnd.Uniform(kIndexBound),
                 c = rnd.Uniform(kIndexBound);
  config.AppSettings.Indexes = cvnlib::Format("%d,%d,%d", a, b, c);
}

void GetRandomIndexes() {
  std::lock_guard lock(g_mu);
  GetRandomIndexes(g_config);
}

cvnlib::Err EncryptWithSettingsKey(const SysConfigData& config, std::string_view plain,
                                   std::string& out) {
  crypto::Bytes key = crypto::GetPublicKey(config.AppSettings.Indexes);
  auto err = crypto::Encrypt(plain, key, out);
  std::fill(key.begin(), key.end(), 0);
  return err;
}

std::string DecryptWithSettingsKey(const SysConfigData& config, std::string_view b64) {
  crypto::Bytes key = crypto::GetPublicKey(config.AppSettings.Indexes);
  std::string out = crypto::Decrypt(b64, key);
  std::fill(key.begin(), key.end(), 0);
  return out;
}

cvnlib::Err AdvanceTraceNo(int64_t& traceNo) {
  std::lock_guard lock(g_mu);
  int64_t& t = g_cv.AppParamsSettingData.TraceNo;
  t = (t == kTraceWrapFrom) ? 0 : t + 1;
  traceNo = t;
  const int64_t next = t;
  // The counter is stored back so that a restart does not repeat trace numbers. The indexes
  // are fixed first: data under them must stay readable. Each record is sealed under its own
  // indexes (a registration in progress may hold new ones).
  cvnlib::Err sealErr;
  auto store = [&](SysConfigData& c, CvSettingState& cv) {
    cv.AppParamsSettingData.TraceNo = next;
    GetRandomIndexes(c);
    const ojson j = cv.AppParamsSettingData;
    std::string enc;
    if (auto err = EncryptWithSettingsKey(c, j.dump(), enc)) {
      sealErr = err;
      return;
    }
    c.CvSettings.AppParams = enc;
  };
  ApplyToBoth(store);
  if (sealErr) {
    cvnlib::LOGError("AdvanceTraceNo store error %s", *sealErr);
    return cvnlib::NewErrByCode(kConfCode, "Crypto Error");
  }
  if (HeldBack()) return std::nullopt;
  return SaveConfigs();
}

void ResetConfigStateForTest() {
  std::lock_guard lock(g_mu);
  g_config = SysConfigData{};
  g_cv = CvSettingState{};
  g_copy_aside_pending = false;
  g_stage.reset();
}

}  // namespace app::data
