// The configuration record SysConfigData, held in the process-wide GlConfig and stored as
// encrypted, indented JSON in one file; and the records derived from it at start (the
// registration data, the system parameters and the sub-terminal map). The whole group lives
// behind one mutex: a change and the save that follows it are one step.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/data/records.hpp"
#include "cvnlib/errors.hpp"

namespace app::data {

// app_settings (section AppSettings): every key omitted when empty.
struct AppSettingsSection {
  std::string Indexes;              // indexes: "i,j,k" of the settings key
  std::string LastSuccessTxn;       // last_success_txn
  std::string PackageMaxSize;       // package_max_size
  std::string PortNumber;           // port_number
  std::string TerminalID;           // terminal_id
  std::string TerminalSN;           // terminal_sn
  std::string MerchantID;           // merchant_id
  std::string MerchantName;         // merchant_name
  std::string Model;                // model
  std::string ProlinVersion;        // prolin_version
  std::string PosFirmWare;          // pos_firmware
  std::string TermAppName;          // term_app_name
  std::string TermAppVersion;       // version
  std::string ReaderType;           // reader_type
  std::string ReaderPortNumber;     // reader_port_number
  std::string PEDType;              // ped_type
  std::string PEDPortNumber;        // ped_port_number
  std::string DispenserType;        // dispenser_type
  std::string DispenserPortNumber;  // dispenser_port_number
  std::string UPSType;              // ups_type
  std::string UPSPortNumber;        // ups_port_number
  std::string SupportPhone;         // support_phone: named in the kiosk's limit texts

  bool operator==(const AppSettingsSection&) const = default;
};

// cv_settings: every key omitted when empty.
struct CvSettingsSection {
  std::string Data;       // data: InitTrcRespJSON, Encrypt under the settings key
  std::string AppParams;  // app_params: SystemParams, the same way
  std::string Other;      // other: the sub-terminal map as plain JSON text

  bool operator==(const CvSettingsSection&) const = default;
};

// msp_settings: every key omitted when empty.
struct MspSettingsSection {
  std::string InitMode;      // InitMode: "NORMAL" or "KIOSK"
  std::string InitDate;      // init_date
  std::string LogDate;       // log_date
  std::string ProviderType;  // provider_type
  std::string UserName;      // user_name
  std::string ProviderName;  // provider_name

  bool operator==(const MspSettingsSection&) const = default;
};

// token_settings.
struct TokenSettingsSection {
  std::string TokenData;  // token_data: the token record, Encrypt under the settings key

  bool operator==(const TokenSettingsSection&) const = default;
};

// txn_settings (always written; its keys omitted when empty).
struct TransactionSettingsSection {
  std::string CvRefNo;  // cv_ref_no
  std::string TraceNo;  // trace_no

  bool operator==(const TransactionSettingsSection&) const = default;
};

// serial: every key always written.
struct Serial {
  std::string BaudRate;        // baud_rate
  std::string ReadBlockSize;   // read_block_size
  std::string WriteBlockSize;  // write_block_size
  std::string ReadTimeout;     // read_timeout (ms)
  std::string WriteTimeout;    // write_timeout (ms)

  bool operator==(const Serial&) const = default;
};

struct SysConfigData {
  AppSettingsSection AppSettings;                        // app_settings
  CvSettingsSection CvSettings;                          // cv_settings
  MspSettingsSection MspSettings;                        // msp_settings
  TokenSettingsSection TokenSettings;                    // token_settings
  std::map<std::string, InitTrcRespJSON> OtherSettings;  // sub_term_settings, omitted if empty
  TransactionSettingsSection TransactionSettings;        // txn_settings
  std::string BankMbCode;                                // bank_mb_code
  Serial SerialProfile;                                  // serial
  int64_t PackageSize = 0;                               // package_size
  std::string LogLevel;                                  // log_level
  std::string AppLang;                                   // app_lang: "en" or Mongolian
  std::string IsRovidezoz;                               // is_rovidezoz
  std::string NetMode;                                   // net_mode: "3G" makes the flag "0"

  bool operator==(const SysConfigData&) const = default;
  // Registered ("initialised"): the registration data is stored.
  bool IsInitialised() const { return !CvSettings.Data.empty(); }
};

void to_json(nlohmann::ordered_json& j, const AppSettingsSection& v);
void from_json(const nlohmann::ordered_json& j, AppSettingsSection& v);
void to_json(nlohmann::ordered_json& j, const CvSettingsSection& v);
void from_json(const nlohmann::ordered_json& j, CvSettingsSection& v);
void to_json(nlohmann::ordered_json& j, const MspSettingsSection& v);
void from_json(const nlohmann::ordered_json& j, MspSettingsSection& v);
void to_json(nlohmann::ordered_json& j, const TokenSettingsSection& v);
void from_json(const nlohmann::ordered_json& j, TokenSettingsSection& v);
void to_json(nlohmann::ordered_json& j, const TransactionSettingsSection& v);
void from_json(const nlohmann::ordered_json& j, TransactionSettingsSection& v);
void to_json(nlohmann::ordered_json& j, const Serial& v);
void from_json(const nlohmann::ordered_json& j, Serial& v);
void to_json(nlohmann::ordered_json& j, const SysConfigData& v);
void from_json(const nlohmann::ordered_json& j, SysConfigData& v);  // lenient, see records.hpp
// The file's plain text: indented JSON, one space per level, no line prefix.
std::string ConfigToText(const SysConfigData& v);

// The derived records, decoded from cv_settings by PrepareCvSetting.
struct CvSettingState {
  InitTrcRespJSON CvSettingData;                            // GlCvSettingData
  SystemParams AppParamsSettingData;                        // GlCvAppParamsSettingData
  std::map<std::string, InitTrcRespJSON> OtherSettingData;  // GlCvOtherSettingData
};

// --- the file's path (set by start-up before LoadConfigs) ---
inline constexpr const char* kDefaultConfigFileName = "cvnConf.json";
std::string GlConfigFileName();
void SetGlConfigFileName(std::string path);

// --- reading and changing the group ---
// A copy of GlConfig.
SysConfigData ReadConfig();
// Runs `read` on GlConfig under the group's mutex (no copy; `read` must be short).
void WithConfigLocked(const std::function<void(const SysConfigData&)>& read);
// What UpdateConfig does with its change when the save fails.
enum class OnSaveFailure {
  Keep,  // it stays in memory: callers that only log the failure go on with the new value
  Undo,  // it is undone: a caller that answers the failure ("ng") has changed nothing
};
// Changes GlConfig and saves it, as one step under the group's mutex; the save's error is
// returned. (The mutex is recursive, so the change may read the group, but it must not wait
// for another thread that does.) A change that leaves every stored value as it was writes
// nothing while the file is there.
[[nodiscard]] cvnlib::Err UpdateConfig(const std::function<void(SysConfigData&)>& change,
                                       OnSaveFailure onFailure = OnSaveFailure::Keep);
// The same for a change of the configuration together with the derived records; this one keeps
// the change in memory when the save fails (a token or key that was obtained stays usable).
[[nodiscard]] cvnlib::Err UpdateConfigGroup(
    const std::function<void(SysConfigData&, CvSettingState&)>& change);
// A change in memory only (the caller saves later, e.g. GetRandomIndexes before encrypting).
void ChangeConfigNoSave(const std::function<void(SysConfigData&)>& change);

// A registration in progress. While a stage is open, every change made by the thread that
// opened it (directly or through the token and terminal code it calls) is held in memory only:
// the group shows it, but no save writes it. Changes of other threads reach memory and the
// file as usual. Commit writes everything in one save; a stage that is not committed (the
// destructor, or a ResetConfigs meanwhile) leaves exactly the other threads' changes, so a
// crash or a failure at any moment leaves the file as it was or with the whole registration.
// One stage at a time. A stage that holds the own token (a registration of the bridge itself)
// also keeps the bridge's own token out of the file whoever stores it meanwhile: it can only
// have been granted for the registration in progress.
class ConfigStage {
 public:
  explicit ConfigStage(bool holdsOwnToken = false);
  ~ConfigStage();
  ConfigStage(const ConfigStage&) = delete;
  ConfigStage& operator=(const ConfigStage&) = delete;
  // False when another stage was already open (nothing is held back then).
  bool Open() const { return id_ != 0; }
  // Saves the whole group. Errors: the save's; CONF "Stage Error" when the stage is not open
  // (any more: a reset drops it). On an error the stage stays uncommitted.
  [[nodiscard]] cvnlib::Err Commit();

 private:
  uint64_t id_ = 0;
  bool committed_ = false;
};
// Replaces the whole record in memory without saving (tests, start-up).
void SetConfigNoSave(SysConfigData config);

// Copies of the derived records.
InitTrcRespJSON GlCvSettingData();
SystemParams GlCvAppParamsSettingData();
std::map<std::string, InitTrcRespJSON> GlCvOtherSettingData();
// The sub-terminal entry of a program, none when the map has no entry.
std::optional<InitTrcRespJSON> FindCvOtherSetting(std::string_view prgName);
// Replace a derived record in memory (registration does this after saving the stored form).
void SetGlCvSettingData(InitTrcRespJSON v);
void SetGlCvAppParamsSettingData(SystemParams v);
void SetGlCvOtherSettingData(std::map<std::string, InitTrcRespJSON> v);

// --- the file ---
// Loads GlConfig from GlConfigFileName, after removing what an interrupted save left beside
// it. A missing file is created with the current (empty) record. A file that cannot be read or
// decoded is logged and stays in place (a restart reads it again), the record stays as far as
// it was filled, and the first save copies the old file aside under a new name before
// replacing it (when that copy fails, the save fails with CONF "Write Error").
void LoadConfigs();
// Decodes the derived records from cv_settings.
void PrepareCvSetting();
// Writes GlConfig to its file atomically (mode 0600). Errors: CONF "Convert Error",
// CONF "Crypto Error" (also when the key table is not ready), CONF "Write Error".
[[nodiscard]] cvnlib::Err SaveConfigs();
// Empties the whole record but app_lang, empties the sub-terminal map, marks the token as
// needed and saves; the save's error is returned (and logged). An open stage is dropped: its
// commit fails, and what its thread changes until the stage ends never reaches the file.
cvnlib::Err ResetConfigs();
// ResetConfigs after copying the file as it is aside (beside it, "<file>.reset-<local time>"),
// logged with the copy's name, so that what the reset erases can be put back by hand. When
// the copy cannot be made nothing is reset and CONF "Write Error" is returned.
cvnlib::Err ResetConfigsKeepingFile();

// Draws the settings key's indexes "%d,%d,%d" (0 to 254 each) when there are none; no save.
void GetRandomIndexes(SysConfigData& config);
void GetRandomIndexes();

// The settings cipher under the indexes of `config` (registration data, token, parameters).
[[nodiscard]] cvnlib::Err EncryptWithSettingsKey(const SysConfigData& config,
                                                 std::string_view plain, std::string& out);
std::string DecryptWithSettingsKey(const SysConfigData& config, std::string_view b64);

// Advances the trace counter of the system parameters (plus one; 99998 is followed by 0),
// stores it back into cv_settings.app_params and saves, as one step. `traceNo` gets the new
// value even when the save fails (the save's error is returned).
[[nodiscard]] cvnlib::Err AdvanceTraceNo(int64_t& traceNo);

// Tests: empties the whole group and forgets a set-aside state.
void ResetConfigStateForTest();

}  // namespace app::data
