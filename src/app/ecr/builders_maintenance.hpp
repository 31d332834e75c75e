// The request builders of the terminal's maintenance commands: ping, token sync, terminal and
// sub-terminal registration, echo test, working-key download, the three steps of a software
// transfer, reboot and the master-key load. Only the echo and key-download requests carry the
// mandatory tags of the current operation and the host's settings.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/data/records.hpp"
#include "cvnlib/data_element.hpp"
#include "cvnlib/errors.hpp"

namespace app::ecr {

namespace cmd {
inline constexpr uint8_t kPosTokenSync = 0x12;
inline constexpr uint8_t kPing = 0x70;
inline constexpr uint8_t kUpdateMode = 0x71;
inline constexpr uint8_t kUpdate = 0x72;  // big frame format
inline constexpr uint8_t kUpdateFinish = 0x73;
inline constexpr uint8_t kEcho = 0x80;
inline constexpr uint8_t kWorkingKey = 0x81;
inline constexpr uint8_t kReboot = 0x82;
inline constexpr uint8_t kInitOther = 0x84;  // shared with the loyalty scheme's init
inline constexpr uint8_t kMasterKey = 0x88;
inline constexpr uint8_t kInit = 0x89;
}  // namespace cmd

// Registry values of the master-key components: section and value names.
inline constexpr const char* kMasterKeySection = "CORVANE_MK";
inline constexpr const char* kMasterKeyValues[3] = {"COM_1", "COM_2", "COM_3"};
// Key-table entries that open COM_1, COM_2 and COM_3.
inline constexpr size_t kMasterKeyComponentIndex[3] = {200, 201, 202};
inline constexpr const char* kTextRegistryEmpty = "Registry Key hooson baina.";
inline constexpr const char* kTextRegistryDamaged = "Registry Key %s buruu baina.";
// The reboot request's delay text and the software-transfer announcement's code.
inline constexpr const char* kRebootDelay = "360";
inline constexpr const char* kUpdateModeCode = "000";
// The longest merchant-name hex text of the sub-terminal registration.
inline constexpr size_t kInitOtherNameHexLimit = 50;

// 0x70: DB81 the operation's reference number (raw, possibly empty); DBA4 "PING".
cvnlib::DataElementList PreparePingAppData();
// 0x12: DB81 reference number; DB29, DB2A the configured terminal and merchant ids (raw).
cvnlib::DataElementList PreparePosTokenSyncData();
// 0x89: DB29, DB2A, D880 raw; DB2B the decoded hex name; D90D the run mode; D90F "1".
// `mode` (the registration mode) is only logged.
cvnlib::DataElementList PrepareInitAppData(std::string_view terminalId, std::string_view merchantId,
                                           std::string_view merchantName,
                                           std::string_view merchantNameHex, std::string_view mode);
// 0x84: D862, DB29, DB2A raw; DB2B the hex text itself cut to 50 bytes; D880 raw.
cvnlib::DataElementList PrepareInitOtherAppData(std::string_view prgName,
                                                std::string_view terminalId,
                                                std::string_view merchantId,
                                                std::string_view merchantName,
                                                std::string_view merchantNameHex);
// 0x80 and 0x81: [M]; [H]. The echo keeps the host's provider type, the key download its
// provider type and name, in memory (the next save stores them); the "Other" forms keep
// nothing. On an error `out` is left empty.
[[nodiscard]] cvnlib::Err PrepareEchoAppData(data::BaseStringResponseJSON& result,
                                             std::string_view label, cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareEchoOtherAppData(data::BaseStringResponseJSON& result,
                                                  cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareWorkingKeyAppData(data::BaseStringResponseJSON& result,
                                                   cvnlib::DataElementList& out);
[[nodiscard]] cvnlib::Err PrepareWorkingKeyOtherAppData(data::BaseStringResponseJSON& result,
                                                        cvnlib::DataElementList& out);
// 0x71: DB27 "000" raw; D701 the version; D90F the connection flag.
cvnlib::DataElementList PrepareUpdateModeAppData(std::string_view version);
// 0x72 in the big frame format: D702 file name; D703 file kind; D704 part size, D705 total
// size, D706 part number, D707 part count as 6-byte BCD; D708 the part's bytes.
cvnlib::DataElementList PrepareUpdateAppData(std::string_view fileName, std::string_view fileKind,
                                             int64_t partSize, int64_t totalSize,
                                             int64_t partNumber, int64_t partCount,
                                             std::span<const uint8_t> part);
// 0x73: D701 the version.
cvnlib::DataElementList PrepareUpdateFinishAppData(std::string_view version);
// Version 1, 0x82: D701 "360".
cvnlib::DataElementList PrepareRebootAppData();
// Version 1, 0x88: DBA1, DBA2, DBA3, the three clear master-key components (16 bytes each),
// opened from the registry values COM_1..COM_3 under key-table entries 200..202. Error "007"
// (and no request) when a value is missing, or is damaged (bad Base64, no whole cipher blocks,
// not 16 bytes of hex once opened): a wrong component never reaches the terminal. No log line
// shows a registry value or a component.
[[nodiscard]] cvnlib::Err PrepareMKAppData(cvnlib::DataElementList& out);

}  // namespace app::ecr
