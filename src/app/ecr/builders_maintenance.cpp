/*
 * Builds the requests for the terminal's upkeep as tag lists, each started by NewMessage and
 * filled in a set order. The builders that cannot fail pack their arguments, constants and values
 * read from the shared configuration, operation and device state, then return the list. Echo and
 * key download share one helper, which asks for the host's settings when the bridge relays and can
 * fail there. The master-key load opens three registry values, each under its own key-table entry,
 * and succeeds or fails as a whole. Builders that can fail clear `out` first and fill it last, so
 * a caller gets no partly built request.
 */
#include "app/ecr/builders_maintenance.hpp"

#include <optional>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "app/ecr/builders_common.hpp"
#include "app/ecr/health_check.hpp"
#include "app/ecr/tag_validation.hpp"
#include "app/util/registry.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"

namespace app::ecr {

namespace {

using cvnlib::DataElementList;
using cvnlib::Err;
using namespace detail;

constexpr std::string_view kTagResponseCode = "DB27";
constexpr std::string_view kTagTerminalId = "DB29";
constexpr std::string_view kTagMerchantId = "DB2A";
constexpr std::string_view kTagMerchantName = "DB2B";
constexpr std::string_view kTagCvRefNo = "DB81";
constexpr std::string_view kTagPing = "DBA4";
constexpr std::string_view kTagVersion = "D701";
constexpr std::string_view kTagFileName = "D702";
constexpr std::string_view kTagFileKind = "D703";
constexpr std::string_view kTagPartSize = "D704";
constexpr std::string_view kTagTotalSize = "D705";
constexpr std::string_view kTagPartNumber = "D706";
constexpr std::string_view kTagPartCount = "D707";
constexpr std::string_view kTagPartData = "D708";
constexpr std::string_view kTagPrgName = "D862";
constexpr std::string_view kTagMerchantNameUnicode = "D880";
constexpr std::string_view kTagRunMode = "D90D";
constexpr std::string_view kTagFullEcrMode = "D90F";
// Parallel to kMasterKeyValues and kMasterKeyComponentIndex: index 0 ties DBA1 to COM_1 and entry
// 200, so the three arrays must keep the same order.
constexpr std::string_view kMasterKeyTags[3] = {"DBA1", "DBA2", "DBA3"};
constexpr std::string_view kPing = "PING";
constexpr std::string_view kInitFullEcr = "1";

// Unset settings read as an empty text, so callers can ask for a key without testing the optional
// first.
std::string SettingOf(const std::optional<HealthSettings>& settings, const char* key) {
  if (!settings) return {};
  return cvnlib::ValueOf(*settings, key);
}

// How much of the host's answer EchoOrWorkingKey writes to the configuration. The type is stored
// for each value but Nothing; the name needs ProviderTypeAndName.
enum class Keep { Nothing, ProviderType, ProviderTypeAndName };

// Echo and key download: [M]; the health check when relaying; the provider values; [H].
Err EchoOrWorkingKey(uint8_t command, Keep keep, bool logFailure,
                     data::BaseStringResponseJSON& result, DataElementList& out) {
  out = {};
  DataElementList m = NewMessage(command);
  AddMandatoryTags(m);
  // When the terminal reaches the host by itself this block is skipped: the request is the
  // mandatory tags alone and the configuration stays as it was.
  if (RelaysHostTraffic()) {
    std::optional<HealthSettings> settings;
    if (auto err = CheckConfigAndHealth(result, settings)) {
      // The flag decides only whether the failure is logged here; the error goes back to the
      // caller either way, with `out` still empty.
      if (logFailure) cvnlib::LOGError("Config And Health Error %s Code %s ", *err, err->Code);
      return err;
    }
    if (keep != Keep::Nothing) {
      // If the check succeeds but leaves `settings` unset, both texts are empty and replace the
      // stored values as well.
      const std::string type = SettingOf(settings, kSetProviderType);
      const std::string name = SettingOf(settings, kSetProviderName);
      data::ChangeConfigNoSave([&](data::SysConfigData& c) {
        c.MspSettings.ProviderType = type;
        if (keep == Keep::ProviderTypeAndName) c.MspSettings.ProviderName = name;
      });
    }
    JSONtoTLV(m, settings);
  }
  out = std::move(m);
  return {};
}

// One master-key component opened from its registry value; none (after an error log line
// that names only the step) when the value is damaged.
std::optional<cvnlib::Bytes> OpenComponent(std::string_view value, size_t keyIndex,
                                           size_t componentSize) {
  // The steps feed each other: Base64 text to cipher bytes, cipher to hex text, hex text to the
  // component. The first one that fails ends the work.
  cvnlib::Bytes cipher;
  std::string error;
  if (!crypto::Base64Decode(value, cipher, &error)) {
    cvnlib::LOGError("baseErr : %s", error);
    return std::nullopt;
  }
  const auto keys = crypto::GlKeys();
  const cvnlib::Bytes* secret = keys->Component(keyIndex);
  // Tested before the decryption because DLLDecrypt is given the dereferenced pointer.
  if (!secret) {
    cvnlib::LOGError("err : %s", "key table not ready");
    return std::nullopt;
  }
  cvnlib::Bytes plain;
  if (!crypto::DLLDecrypt(cipher, *secret, plain, &error)) {
    cvnlib::LOGError("err : %s", error);
    return std::nullopt;
  }
  // The decrypted bytes are hex text, not the component itself: 32 digits become 16 bytes. The
  // buffer is overwritten as soon as it has been decoded.
  cvnlib::Bytes component = DecodeHex(crypto::ToText(plain));
  std::fill(plain.begin(), plain.end(), 0);
  // Catches a value that decrypts without error but has the wrong length, such as 30 digits giving
  // 15 bytes where 16 are expected. The log gets the size, not the content, and the rejected bytes
  // are zeroed.
  if (component.size() != componentSize) {
    cvnlib::LOGError("err : %s", cvnlib::Format("component of %d bytes", component.size()));
    std::fill(component.begin(), component.end(), 0);
    return std::nullopt;
  }
  return component;
}

}  // namespace

// Takes just the reference number from the operation instead of merging all its mandatory tags,
// and makes no health check, so a ping can be built without the host.
DataElementList PreparePingAppData() {
  DataElementList m = NewMessage(cmd::kPing);
  AddRaw(m, kTagCvRefNo, data::GlCurrentProc().Snapshot().CvRefNo);
  AddRaw(m, kTagPing, kPing);
  return m;
}

DataElementList PreparePosTokenSyncData() {
  DataElementList m = NewMessage(cmd::kPosTokenSync);
  // One copy of the configuration serves both ids, so they come from the same reading.
  const data::SysConfigData config = data::ReadConfig();
  AddRaw(m, kTagCvRefNo, data::GlCurrentProc().Snapshot().CvRefNo);
  AddRaw(m, kTagTerminalId, config.AppSettings.TerminalID);
  AddRaw(m, kTagMerchantId, config.AppSettings.MerchantID);
  return m;
}

// The name travels in two forms: `merchantName` byte for byte, and `merchantNameHex` decoded, so
// "4142" becomes the two bytes 41 and 42. PrepareInitOtherAppData sends the hex digits themselves.
DataElementList PrepareInitAppData(std::string_view terminalId, std::string_view merchantId,
                                   std::string_view merchantName, std::string_view merchantNameHex,
                                   std::string_view mode) {
  cvnlib::LOGDebug("PrepareInitAppData mode [%s]", mode);
  DataElementList m = NewMessage(cmd::kInit);
  AddRaw(m, kTagTerminalId, terminalId);
  AddRaw(m, kTagMerchantId, merchantId);
  AddRaw(m, kTagMerchantNameUnicode, merchantName);
  m.AddBytesElement(kTagMerchantName, DecodeHex(merchantNameHex));
  AddRaw(m, kTagRunMode, data::GlRunMode());
  m.AddStringElement(kTagFullEcrMode, kInitFullEcr);
  return m;
}

DataElementList PrepareInitOtherAppData(std::string_view prgName, std::string_view terminalId,
                                        std::string_view merchantId, std::string_view merchantName,
                                        std::string_view merchantNameHex) {
  DataElementList m = NewMessage(cmd::kInitOther);
  AddRaw(m, kTagPrgName, prgName);
  AddRaw(m, kTagTerminalId, terminalId);
  AddRaw(m, kTagMerchantId, merchantId);
  // A text of 60 digits is cut to 50, a shorter one goes whole. The limit is even, so the cut does
  // not split a pair of digits.
  AddRaw(m, kTagMerchantName, merchantNameHex.substr(0, kInitOtherNameHexLimit));
  AddRaw(m, kTagMerchantNameUnicode, merchantName);
  return m;
}

Err PrepareEchoAppData(data::BaseStringResponseJSON& result, std::string_view label,
                       DataElementList& out) {
  cvnlib::LOGDebug("PrepareEchoAppData [%s]", label);
  // Differs from PrepareEchoOtherAppData in what is kept from the host, not in the request that is
  // built.
  return EchoOrWorkingKey(cmd::kEcho, Keep::ProviderType, false, result, out);
}

Err PrepareEchoOtherAppData(data::BaseStringResponseJSON& result, DataElementList& out) {
  return EchoOrWorkingKey(cmd::kEcho, Keep::Nothing, false, result, out);
}

Err PrepareWorkingKeyAppData(data::BaseStringResponseJSON& result, DataElementList& out) {
  // The one variant that logs a failed health check.
  return EchoOrWorkingKey(cmd::kWorkingKey, Keep::ProviderTypeAndName, true, result, out);
}

Err PrepareWorkingKeyOtherAppData(data::BaseStringResponseJSON& result, DataElementList& out) {
  return EchoOrWorkingKey(cmd::kWorkingKey, Keep::Nothing, false, result, out);
}

DataElementList PrepareUpdateModeAppData(std::string_view version) {
  DataElementList m = NewMessage(cmd::kUpdateMode);
  AddRaw(m, kTagResponseCode, kUpdateModeCode);
  m.AddStringElement(kTagVersion, version);
  // Sends the terminal's current connection flag under the tag where PrepareInitAppData sends a
  // constant "1".
  m.AddStringElement(kTagFullEcrMode, data::GlDeviceInfo().GetConnectionFlag());
  return m;
}

DataElementList PrepareUpdateAppData(std::string_view fileName, std::string_view fileKind,
                                     int64_t partSize, int64_t totalSize, int64_t partNumber,
                                     int64_t partCount, std::span<const uint8_t> part) {
  DataElementList m = NewMessage(cmd::kUpdate);
  // NewMessage has set the normal format, so the big one must be set after it.
  m.PType = cvnlib::ECRProtocolType::Big;
  m.AddStringElement(kTagFileName, fileName);
  m.AddStringElement(kTagFileKind, fileKind);
  // The four numbers go out as the caller gives them; `partSize` is separate from the length of
  // `part`, so the caller keeps the two in step.
  m.AddBcdElement(kTagPartSize, partSize);
  m.AddBcdElement(kTagTotalSize, totalSize);
  m.AddBcdElement(kTagPartNumber, partNumber);
  m.AddBcdElement(kTagPartCount, partCount);
  m.AddBytesElement(kTagPartData, part);
  return m;
}

DataElementList PrepareUpdateFinishAppData(std::string_view version) {
  DataElementList m = NewMessage(cmd::kUpdateFinish);
  m.AddStringElement(kTagVersion, version);
  return m;
}

DataElementList PrepareRebootAppData() {
  // Version 1 is passed explicitly because NewMessage defaults to version 2. The delay uses D701,
  // the tag that carries the version in the update requests.
  DataElementList m = NewMessage(cmd::kReboot, kEcrVersion1);
  m.AddStringElement(kTagVersion, kRebootDelay);
  return m;
}

Err PrepareMKAppData(DataElementList& out) {
  out = {};
  std::string values[3];
  for (size_t i = 0; i < 3; ++i) {
    values[i] = util::ReadRegistry(kMasterKeySection, kMasterKeyValues[i]);
  }
  // Presence is checked for all three before any is opened, so a missing COM_3 is reported without
  // decrypting COM_1.
  for (const auto& v : values) {
    if (v.empty()) return cvnlib::NewErrByCode("007", kTextRegistryEmpty);
  }
  DataElementList m = NewMessage(cmd::kMasterKey, kEcrVersion1);
  for (size_t i = 0; i < 3; ++i) {
    cvnlib::LOGDebug("PrepareMKAppData opening %s", kMasterKeyValues[i]);
    // The expected size comes from the tag table, so the accepted component has the length its tag
    // defines.
    auto component =
        OpenComponent(values[i], kMasterKeyComponentIndex[i], TagLen(kMasterKeyTags[i]));
    if (!component) {
      // The message names the damaged value, such as COM_2. The components added so far sit in the
      // local `m`, which is dropped.
      return cvnlib::NewErrByCode("007", cvnlib::Format(kTextRegistryDamaged, kMasterKeyValues[i]));
    }
    m.AddBytesElement(kMasterKeyTags[i], *component);
    // Zeroed after the element is added, since the element is made from these bytes.
    std::fill(component->begin(), component->end(), 0);
  }
  out = std::move(m);
  return {};
}

}  // namespace app::ecr
