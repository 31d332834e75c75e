// The payment terminal's software update: asks the processing host for a newer package, then
// either tells the terminal to fetch it over its own line or downloads the package (a zip),
// unpacks it safely into the work folder and pushes every file to the terminal in numbered
// blocks over the serial link, and reports the completion to the host. The offline form pushes
// a zip that lies on this machine, without the host.
//
// Every operation runs on the port the caller opened, under the caller's operation lock.
//
//   BaseResponseJSON result;
//   if (auto err = TerminalUpdateOperation("APP", true, result)) ...  //
//   result.Ret["response_code"]
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/records.hpp"
#include "app/util/progress.hpp"
#include "cvnlib/data_element.hpp"
#include "cvnlib/errors.hpp"

namespace app::operation {

using data::BaseResponseJSON;

// --- wire values ---
inline constexpr const char* kPathAppDownload = "/v1/api/app_download";
inline constexpr const char* kPathDownloadComplete = "/v1/api/download_complete";
inline constexpr const char* kUpdateWorkDir = "TMP_PP_UPDATE";
inline constexpr const char* kLabelMasterKey = "MASTERKEY";
inline constexpr const char* kLabelAppBlocks = "APP";
inline constexpr const char* kNoUpdateCode = "D06";
inline constexpr const char* kOfflineSuccessMsg = "Offline update Success";
inline constexpr int64_t kDefaultPackageSize = 10240;
inline constexpr int64_t kPackageSizeReserve = 1000;  // S = package_size - 1000
// The host's package_size is capped: the block buffer is S - 1 bytes and a big frame carries
// one block.
inline constexpr int64_t kMaxPackageSize = 64 * 1024;
// The smallest package_size that gives blocks of one byte or more.
inline constexpr int64_t kMinPackageSize = kPackageSizeReserve + 2;

// --- limits of the package ---
struct UpdateLimits {
  // Total bytes an archive may unpack to (more is "003").
  uint64_t max_unpacked = 256ull * 1024 * 1024;
  // Entries an archive may hold.
  uint64_t max_entries = 10000;
  // The package download: the whole of it, and the longest time without a byte.
  std::chrono::seconds download_total{600};
  std::chrono::seconds download_stall{30};
  // Bytes a package download may bring.
  uint64_t max_download = 256ull * 1024 * 1024;
};
UpdateLimits GetUpdateLimits();
// Tests shrink the limits; returns the previous.
UpdateLimits SetUpdateLimits(UpdateLimits limits);

// The work folder: GlAppDirSystem joined with "TMP_PP_UPDATE" (before the application
// folders are found, the system's temporary folder itself).
std::string UpdateWorkDir();

// The kind of an unpacked file by the end of its path: "app", "font" or "other".
std::string UpdateFileKind(std::string_view path);

// The host calls; `ping` is the terminal's PING reply (its elements go into the body).
[[nodiscard]] cvnlib::Err CheckVersion(std::string_view token, const cvnlib::DataElementList& ping,
                                       BaseResponseJSON& reply);
[[nodiscard]] cvnlib::Err UpdateDownloadInfo(std::string_view token,
                                             const cvnlib::DataElementList& ping,
                                             BaseResponseJSON& reply);
// `downloadRet` is the app-download reply's `ret`; its version becomes prolin_version.
[[nodiscard]] cvnlib::Err UpdateComplete(std::string_view token,
                                         const cvnlib::DataElementList& ping,
                                         const std::map<std::string, nlohmann::json>& downloadRet,
                                         BaseResponseJSON& reply);

// Downloads the package (https only) into the work folder under a fixed name (mode 0600);
// "009" for another scheme, a failed, refused, cut-off or too slow download.
[[nodiscard]] cvnlib::Err UpdateDownload(std::string_view url, std::string& savedPath);

// Unpacks the archive into `targetDir` (created): regular files only, written 0644, every
// path kept inside the folder; "003" for an archive that cannot be read, an entry that
// would leave the folder (absolute, "..", "\"), a symbolic link, or more than the limits.
// `paths` lists the unpacked files and folders in archive order.
[[nodiscard]] cvnlib::Err Unzip(const std::string& zipPath, const std::string& targetDir,
                                std::vector<std::string>& paths);

// Unpacks the package into a fresh folder and sends every file in blocks of splitSize - 1
// bytes (0x72), then the finish (0x73). `progress` may be null (no progress messages).
[[nodiscard]] cvnlib::Err UpdateFileTransfer(std::string_view version, int64_t splitSize,
                                             const std::string& zipPath,
                                             util::ProgressJSON* progress);

// Called with each file's path once it is open and measured, before its first block (tests
// change the file there). An empty function removes it; returns the previous.
using TransferFileHook = std::function<void(const std::string& path)>;
TransferFileHook SetTransferFileHookForTest(TransferFileHook hook);

// The host-driven update under `label`; `withToken` uses the access token for the host calls.
// On success result.StatusCode "ok" and Ret["response_code"] "000" or "D06".
[[nodiscard]] cvnlib::Err TerminalUpdateOperation(std::string_view label, bool withToken,
                                                  BaseResponseJSON& result);

// The update from a local zip; `zipName` is its base name (the version text the terminal is
// given). On success Ret holds "response_code" "000" and "response_msg".
[[nodiscard]] cvnlib::Err OfflineUpdateTransfer(std::string_view label, const std::string& zipPath,
                                                const std::string& zipName, int64_t splitSize,
                                                BaseResponseJSON& result);

}  // namespace app::operation
