/*
 * Brings a payment terminal's software up to date, either from a package the host offers or from a
 * zip already on disk. The online path runs in a fixed order: PING, optional token, version check,
 * package details, download, switch to update mode, block transfer, then a completion report to
 * the host. The PING reply is kept and sent back in the body of the three host calls. The offline
 * path does just the mode switch and the transfer, and both share the same unpack-and-send
 * routine. Steps return an error that ends the run at once, and the caller's result is marked ok
 * after the last step of the path taken. The limits and the file hook are process-wide and guarded
 * by one mutex.
 */
#include "app/operation/terminal_update.hpp"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/backend/access_token.hpp"
#include "app/backend/host_client.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/device_info.hpp"
#include "app/ecr/builders_maintenance.hpp"
#include "app/ecr/dialogue.hpp"
#include "app/operation/link_maintenance.hpp"
#include "app/util/app_dirs.hpp"
#include "app/util/download.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace app::operation {

namespace {

namespace fs = std::filesystem;
using cvnlib::Err;
using cvnlib::NewErrByCode;
using ojson = nlohmann::ordered_json;

// These are waits for one exchange with the terminal, not for the whole update: the block time-out
// starts anew with each block, so a large package may take far longer in total.
constexpr auto kPingTimeout = std::chrono::seconds(10);
constexpr auto kModeTimeout = std::chrono::seconds(30);
constexpr auto kOfflineModeTimeout = std::chrono::seconds(5);
constexpr auto kBlockTimeout = std::chrono::seconds(30);
constexpr auto kFinishTimeout = std::chrono::seconds(60);
constexpr const char* kSavedPackageName = "package.zip";
constexpr const char* kUnpackPrefix = "linvarro-unpacked-";
constexpr unsigned kUnpackedFileMode = 0644;
constexpr unsigned kPackageFileMode = 0600;
constexpr unsigned kFolderMode = 0755;
// The longest block a big frame element can carry.
constexpr int64_t kMaxBlock = 0xFFFFF;
// The block transfer may raise the progress to 98 at most; the remaining 2 points are added once
// the terminal has accepted the finish frame.
constexpr int64_t kProgressBudget = 98;

constexpr const char* kKeyResponseCode = "response_code";
constexpr const char* kTextModeFailed = "UpdateModeTransaction SendCmdToTerminal Error : %s";

// Guards g_file_hook as well as g_limits, despite the name.
std::mutex g_limits_mu;
UpdateLimits g_limits;
TransferFileHook g_file_hook;

// Sets the status and the response code and leaves other entries of Ret as they are, so a caller
// that wants a fresh map has to clear it first.
void Succeed(BaseResponseJSON& result, std::string_view code) {
  result.StatusCode = "ok";
  result.Ret[kKeyResponseCode] = std::string(code);
}

// Progress up to 100 (nothing is sent when it is there already).
void Complete(util::ProgressJSON& progress) { progress.SendAndAddPercent(100 - progress.percent); }

// The body of the host calls: every element of the PING reply, then the program's values.
ojson UpdateBody(const cvnlib::DataElementList& ping, std::string_view cvnVersion) {
  // The terminal's elements go in first and the fixed keys after them, so an element that happens
  // to be called app_name, cvn_version or terminal_id is overwritten by the program's value.
  cvnlib::StringMap m;
  ping.GetJSON(m);
  ojson body = ojson::object();
  for (const auto& [k, v] : m) body[k] = v;
  body["app_name"] = cvnlib::ValueOf(m, std::string("term_app_name"));
  body["cvn_version"] = std::string(cvnVersion);
  body["terminal_id"] = data::ReadConfig().AppSettings.TerminalID;
  return body;
}

// A decimal whole number; 0 for a text that is not one.
int64_t WholeOrZero(std::string_view text) { return cvnlib::ParseWhole<int64_t>(text).value_or(0); }

// A JSON string comes back without its quotes, anything else as its JSON text: both "12" and the
// number 12 give 12. Calling dump() on the string would keep the quotes.
std::string TextOf(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The entry name as a path inside the target folder: "\" counts as a separator, "." parts
// are dropped and ".." climbs; none when the name is absolute, has a drive or climbs out.
std::optional<std::string> InsidePath(std::string_view name) {
  // Worked cases: "a\..\b/./c" becomes "b/c"; "a/../../x" pushes a, pops it, then finds nothing
  // left to pop and is refused; "a/.." ends with no parts and is refused too, since it would name
  // the target folder itself.
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  if (n.empty() || n.front() == '/') return std::nullopt;
  if (n.size() >= 2 && n[1] == ':') return std::nullopt;  // "C:..."
  if (n.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is inclusive so that the text after the last slash is handled even when empty: "a/"
  // yields "a" and then an empty part, which is dropped.
  while (start <= n.size()) {
    size_t slash = n.find('/', start);
    if (slash == std::string::npos) slash = n.size();
    const std::string part = n.substr(start, slash - start);
    if (part == "..") {
      // Climbing is judged at each step, not on the final result, so "../target/x" is refused even
      // if it would lead back into the folder.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// For entries made on unix the upper 16 bits of the external attributes hold the file mode, and
// the mask 0170000 keeps its type bits. An attribute of 0xA1FF0000 gives mode 0120777, hence type
// 0120000, a symbolic link. Entries whose attributes cannot be read, or that come from another
// system, count as no link.
bool IsSymlinkEntry(zip_t* z, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  const unsigned type = (attr >> 16) & 0170000;
  return type == 0120000;
}

// A unix entry of another kind than a regular file or a folder (device, fifo, socket).
bool IsSpecialEntry(zip_t* z, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  // Type 0 is let through because some archives store permissions without type bits; such an entry
  // is handled as an ordinary file. A fifo, 0010000, is reported as special.
  const unsigned type = (attr >> 16) & 0170000;
  return type != 0 && type != 0100000 && type != 0040000;
}

// zip_discard closes the archive without writing anything back, which suits one that is opened
// only for reading.
struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
// In Unzip the entry handle is declared after the archive handle, so it is destroyed first and an
// entry is never closed on an archive that is already gone.
struct ZipFileCloser {
  void operator()(zip_file_t* f) const {
    if (f) zip_fclose(f);
  }
};

}  // namespace

UpdateLimits GetUpdateLimits() {
  std::lock_guard lock(g_limits_mu);
  return g_limits;
}

// The swap leaves the former limits in the parameter, which is returned so that a caller can put
// them back later. A transfer already running may see both sets, because Unzip and UpdateDownload
// each take their own copy when they start.
UpdateLimits SetUpdateLimits(UpdateLimits limits) {
  std::lock_guard lock(g_limits_mu);
  std::swap(g_limits, limits);
  return limits;
}

TransferFileHook SetTransferFileHookForTest(TransferFileHook hook) {
  std::lock_guard lock(g_limits_mu);
  std::swap(g_file_hook, hook);
  return hook;
}

std::string UpdateWorkDir() {
  const std::string base = util::GlAppDirSystem();
  if (!base.empty()) return platform::JoinPath(base, kUpdateWorkDir);
  // The command line's offline update runs before the application folders are found: its
  // fresh unpacking folder goes straight into the temporary folder (no shared sub-folder of a
  // fixed name there, which another user could have made first).
  std::error_code ec;
  const std::string tmp = fs::temp_directory_path(ec).string();
  return ec || tmp.empty() ? std::string("/tmp") : tmp;
}

// Goes by the end of the path and by exact case: "x/cvnapp.bin" is "app", "x/CVNAPP.BIN" is
// "other". SendFile therefore asks with the path as unpacked, not with its upper-case name.
std::string UpdateFileKind(std::string_view path) {
  if (path.ends_with("cvnapp.bin")) return "app";
  if (path.ends_with("cvnfont.bin")) return "font";
  return "other";
}

// Fills the reply by hand instead of decoding it whole, because `ret` is a bare value here while
// the record holds a map. On a failed call the caller's reply is left untouched; a reply that is
// not an object leaves it empty, which TerminalUpdateOperation reads as no update.
Err CheckVersion(std::string_view token, const cvnlib::DataElementList& ping,
                 BaseResponseJSON& reply) {
  const ojson body = UpdateBody(ping, data::GlVersion());
  ojson raw;
  Err err = backend::GetCorvaneHTTPResponse(&body, nullptr, backend::kPathCheckVersion, token,
                                            util::JsonOut::Into(raw));
  if (err) {
    cvnlib::LOGDebug("Check Version Error %s", *err);
    return err;
  }
  // `ret` is one value of any type here; it is kept under "ret" of the record's map.
  reply = {};
  if (raw.is_object()) {
    if (raw.contains("status_code") && raw["status_code"].is_string())
      reply.StatusCode = raw["status_code"].get<std::string>();
    // The reply is ordered JSON and the record's map holds the plain kind, two different types, so
    // the value is carried over through its text.
    if (raw.contains("ret")) reply.Ret["ret"] = nlohmann::json::parse(raw["ret"].dump());
    if (raw.contains("msg") && raw["msg"].is_object()) {
      try {
        cvnlib::from_json(raw["msg"], reply.Msg);
      } catch (const std::exception&) {
        // A message of the wrong form is no reason to fail the check.
      }
    }
  }
  return std::nullopt;
}

Err UpdateDownloadInfo(std::string_view token, const cvnlib::DataElementList& ping,
                       BaseResponseJSON& reply) {
  const ojson body = UpdateBody(ping, data::GlVersion());
  return backend::GetCorvaneHTTPResponse(&body, nullptr, kPathAppDownload, token,
                                         util::JsonOut::Into(reply));
}

// Reports the installed version to the host. The version from the download reply is first put in
// the configuration and then read back, so when the reply has none, the one already configured is
// reported.
Err UpdateComplete(std::string_view token, const cvnlib::DataElementList& ping,
                   const std::map<std::string, nlohmann::json>& downloadRet,
                   BaseResponseJSON& reply) {
  if (auto it = downloadRet.find("version"); it != downloadRet.end() && !it->second.is_null()) {
    const std::string version = TextOf(it->second);
    data::ChangeConfigNoSave(
        [&](data::SysConfigData& c) { c.AppSettings.ProlinVersion = version; });
  }
  const std::string prolin = data::ReadConfig().AppSettings.ProlinVersion;
  // Here cvn_version carries the terminal's version, unlike the two earlier host calls, which send
  // the version of this program.
  ojson body = UpdateBody(ping, prolin);
  body["version"] = prolin;
  return backend::GetCorvaneHTTPResponse(&body, nullptr, kPathDownloadComplete, token,
                                         util::JsonOut::Into(reply));
}

// savedPath is cleared first and set only at the very end, so a non-empty value means a complete
// package. The three checks after the download go from the broadest failure to the narrowest: no
// HTTP status, a status other than 200, then a body that did not arrive whole.
Err UpdateDownload(std::string_view url, std::string& savedPath) {
  savedPath.clear();
  const std::string dir = UpdateWorkDir();
  std::string why;
  if (!platform::MakeDirs(dir, kFolderMode, &why)) {
    return NewErrByCode("009", cvnlib::Format("Файл үүсгэхэд алдаа гарлаа %s", why));
  }
  const std::string u(url);
  // Tested before the package file is created, so a refused URL does not touch a file left by an
  // earlier run. The comparison is case-sensitive.
  if (!u.starts_with("https://")) {
    return NewErrByCode(
        "009", cvnlib::Format("Update татахад алдаа гарлаа %s", "the package URL is not https"));
  }
  // A fixed name: the URL's last part is the server's to choose, not a path on this machine.
  const std::string path = platform::JoinPath(dir, kSavedPackageName);
  platform::OutFile out;
  if (!out.Create(path, kPackageFileMode, &why)) {
    return NewErrByCode("009", cvnlib::Format("Файл үүсгэхэд алдаа гарлаа %s", why));
  }
  const UpdateLimits limits = GetUpdateLimits();
  util::DownloadOptions options;
  options.total = limits.download_total;
  options.stall = limits.download_stall;
  options.max_bytes = limits.max_download;
  util::DownloadResult result;
  // Kept apart from `why` so that a failed write to disk is reported as such rather than as the
  // transfer error it leads to.
  std::string writeError;
  const bool whole = util::Download(
      u, options, [&](const char* d, size_t n) { return out.Write(d, n, &writeError); }, &result,
      &why);
  // The file is closed before the branches below try to remove it; some systems refuse to delete
  // an open file.
  out.Close();
  cvnlib::LOGInfo("updateResp %+v",
                  cvnlib::Format("%s (%d bytes)", result.status_line, result.bytes));
  if (result.status == 0) {
    std::error_code ec;
    fs::remove(path, ec);
    return NewErrByCode("009", cvnlib::Format("Update татахад алдаа гарлаа %s", why));
  }
  // A complete body is not enough: an error page can arrive whole, and it must not be taken for
  // the package.
  if (result.status != 200) {
    std::error_code ec;
    fs::remove(path, ec);
    return NewErrByCode("009",
                        cvnlib::Format("Файл download хийхэд алдаа гарлаа %s", result.status_line));
  }
  if (!whole) {
    // A cut-off package is never unpacked.
    cvnlib::LOGDebug("err %+v", why);
    std::error_code ec;
    fs::remove(path, ec);
    return NewErrByCode("009", cvnlib::Format("Update татахад алдаа гарлаа %s",
                                              writeError.empty() ? why : writeError));
  }
  savedPath = path;
  return std::nullopt;
}

// Unpacks into targetDir and lists the paths in archive order, folders included. The first bad
// entry ends the work with "003" and leaves what was already written, so the caller has to remove
// the folder; UpdateFileTransfer does so through its Cleanup.
Err Unzip(const std::string& zipPath, const std::string& targetDir,
          std::vector<std::string>& paths) {
  paths.clear();
  const UpdateLimits limits = GetUpdateLimits();
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(zipPath.c_str(), ZIP_RDONLY, &zerr));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    // The text belongs to the error object, so it is copied into a string before zip_error_fini
    // releases it.
    const std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return NewErrByCode("003", cvnlib::Format("Update Unzip File Reader Open Failed %s", text));
  }
  std::string why;
  if (!platform::MakeDirs(targetDir, kFolderMode, &why)) {
    return NewErrByCode("003", cvnlib::Format("Unzip Directory Create Failed %s", why));
  }
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  // The number of entries is checked before anything is unpacked, which bounds the files created
  // even when they are all empty and the byte limit would never apply.
  if (count < 0 || static_cast<uint64_t>(count) > limits.max_entries) {
    return NewErrByCode("003", cvnlib::Format("Update Unzip File Reader Open Failed %s",
                                              cvnlib::Format("%d entries", count)));
  }
  uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(z.get(), index, ZIP_FL_ENC_RAW);
    if (rawName == nullptr) {
      return NewErrByCode("003",
                          cvnlib::Format("Unzip File Open Failed %s", zip_strerror(z.get())));
    }
    const std::string name = rawName;
    const std::optional<std::string> inside = InsidePath(name);
    if (!inside) {
      return NewErrByCode("003", cvnlib::Format("Unzip illegal file path %q", name));
    }
    if (IsSymlinkEntry(z.get(), index)) {
      return NewErrByCode("003", cvnlib::Format("Unzip symbolic link refused %q", name));
    }
    const std::string path = platform::JoinPath(targetDir, *inside);
    // Read from the original name, since InsidePath drops the closing separator. back() is valid
    // here because an empty name has already been refused.
    const bool folder = name.back() == '/' || name.back() == '\\';
    if (folder) {
      paths.push_back(path);
      if (!platform::MakeDirs(path, kFolderMode, &why)) {
        return NewErrByCode("003", cvnlib::Format("Unzip Directory Create Failed %s", why));
      }
      continue;
    }
    // Unlike a symbolic link, which fails the whole package, such an entry is passed over and does
    // not enter the list, so it takes no share of the progress.
    if (IsSpecialEntry(z.get(), index)) {
      cvnlib::LOGInfo("Unzip skips %q: not a regular file", name);
      continue;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    // An early refusal by the declared size, before the file is created. With a limit of 100 and
    // 70 bytes already out, an entry declaring 31 is refused. Capping total at the limit keeps the
    // unsigned subtraction from wrapping round.
    if (zip_stat_index(z.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
        st.size > limits.max_unpacked - std::min<uint64_t>(total, limits.max_unpacked)) {
      return NewErrByCode(
          "003", cvnlib::Format("Unzip size limit %d exceeded by %q", limits.max_unpacked, name));
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z.get(), index, 0));
    if (!f) {
      return NewErrByCode("003",
                          cvnlib::Format("Unzip File Open Failed %s", zip_strerror(z.get())));
    }
    paths.push_back(path);
    // An archive need not have entries for its folders, so the parent is made here whatever came
    // before.
    if (!platform::MakeDirs(fs::path(path).parent_path().string(), kFolderMode, &why)) {
      return NewErrByCode("003", cvnlib::Format("Unzip Directory Create Failed %s", why));
    }
    platform::OutFile out;
    if (!out.Create(path, kUnpackedFileMode, &why)) {
      return NewErrByCode("003", cvnlib::Format("Unzip Open File Failed %s", why));
    }
    for (;;) {
      const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
      if (n < 0) {
        return NewErrByCode(
            "003", cvnlib::Format("Unzip Copy File Failed %s", zip_file_strerror(f.get())));
      }
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      // The sizes in the archive are not trusted: what comes out is counted.
      if (total > limits.max_unpacked) {
        return NewErrByCode(
            "003", cvnlib::Format("Unzip size limit %d exceeded by %q", limits.max_unpacked, name));
      }
      if (!out.Write(buf.data(), static_cast<size_t>(n), &why)) {
        return NewErrByCode("003", cvnlib::Format("Unzip Copy File Failed %s", why));
      }
    }
    // A close that fails counts as a failed copy, so a file that may be incomplete on disk is not
    // passed on for sending.
    if (!out.Close(&why)) {
      return NewErrByCode("003", cvnlib::Format("Unzip Copy File Failed %s", why));
    }
  }
  return std::nullopt;
}

namespace {

// Sends one file in blocks; "009" when it cannot be opened or read to its end.
Err SendFile(const std::string& path, int64_t blockSize, util::ProgressJSON* progress,
             int64_t share, std::vector<uint8_t>& buffer) {
  const std::string kind = UpdateFileKind(path);
  std::string name = fs::path(path).filename().string();
  // The character goes through unsigned char because toupper is undefined for negative values,
  // which plain char can give for non-ASCII names.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    cvnlib::LOGError("File Open Error %s", path);
    return NewErrByCode("009", cvnlib::Format("File Open Error %s", name));
  }
  std::error_code ec;
  const uintmax_t rawSize = fs::file_size(path, ec);
  if (ec) {
    cvnlib::LOGError("File stat read Problem %s", ec.message());
    return NewErrByCode("009", cvnlib::Format("File stat read Problem %s", ec.message()));
  }
  const auto size = static_cast<int64_t>(rawSize);
  TransferFileHook hook;
  {
    // The hook is copied under the lock and called after it is released, so a hook may itself call
    // the setters without a deadlock.
    std::lock_guard lock(g_limits_mu);
    hook = g_file_hook;
  }
  if (hook) hook(path);
  // Rounds up: 2500 bytes in blocks of 1023 give 2 full blocks and a third of 454. An empty file
  // gives 0 blocks, so the loop is skipped and nothing is sent for it.
  const int64_t blocks = size / blockSize + (size % blockSize != 0 ? 1 : 0);
  // Spreads the file's share of points over its blocks. With 100 blocks and a share of 17, tick is
  // 5 and a point is sent at blocks 5, 11 and so on to 95, 16 in all. With fewer blocks than
  // points tick is 0 and each block but the last earns one. The points never exceed the share.
  const int64_t tick = share > 0 ? blocks / share : 0;
  // Sized to the smaller of block and file, so a large block size costs no memory for a small
  // file. The buffer belongs to the caller and is reused from file to file.
  buffer.resize(static_cast<size_t>(std::min<int64_t>(blockSize, std::max<int64_t>(size, 1))));
  int64_t sent = 0;
  while (sent < blocks) {
    const int64_t want = std::min<int64_t>(blockSize, size - sent * blockSize);
    in.read(reinterpret_cast<char*>(buffer.data()), want);
    // The block count and size were announced from the length measured above, so a file that has
    // since become shorter is an error rather than a short block.
    if (in.gcount() != want) {
      cvnlib::LOGError("File read Problem %s", "the file ended early");
      cvnlib::LOGDebug("Send Failed %s Reason %s", name, "the file ended early");
      return NewErrByCode("009", cvnlib::Format("File read Problem %s", name));
    }
    const int64_t j = ++sent;
    cvnlib::LOGDebug("SEND PART: %d", j);
    // Taken before the frame is built, so the logged time covers building it as well as the
    // exchange with the terminal.
    const auto started = platform::GetClock().SteadyNow();
    const cvnlib::DataElementList frame = ecr::PrepareUpdateAppData(
        name, kind, blockSize, size, j, blocks,
        std::span<const uint8_t>(buffer.data(), static_cast<size_t>(want)));
    // Blocks go strictly one at a time: the next is read only after this exchange succeeds. There
    // is no retry here, and the first failure ends the whole transfer.
    if (Err err = ecr::SendRecvToTerminalBigNoData(kLabelAppBlocks, frame, kBlockTimeout)) {
      cvnlib::LOGError("UpdateFile SendCmdToTerminal Error : %s", *err);
      return err;
    }
    if (j == blocks) {
      cvnlib::LOGDebug("Send Success Done Total %d/%d Size %d/%d", blocks, j, want, size);
      break;
    }
    if (progress != nullptr) {
      if (share > 0 && j % (tick + 1) == tick) progress->SendAndAddPercent(1);
    } else {
      const size_t frameLength = frame.GetECRBigFormatRawBytes(ecr::kBigFormatTermVersion).size();
      const auto spent = platform::GetClock().SteadyNow() - started;
      cvnlib::WriteLogLine(cvnlib::Format("Send Part Success  %d/%d Data size %d Spent %s \n", j,
                                          blocks, frameLength, serial::DurationText(spent)));
    }
  }
  cvnlib::LOGDebug("All Part Send Success Finish %s", name);
  return std::nullopt;
}

}  // namespace

// Unpacks the package, sends its files in archive order and closes with the finish frame. One byte
// of splitSize is held back, so 1024 gives blocks of 1023. The progress pointer may be null, in
// which case the blocks are logged one by one instead.
Err UpdateFileTransfer(std::string_view version, int64_t splitSize, const std::string& zipPath,
                       util::ProgressJSON* progress) {
  cvnlib::LOGInfo("SerialPort Update Processing Start Split Size: %d", splitSize);
  cvnlib::LOGDebug("Socket Update Zip File dl_file_path %s", zipPath);
  // Checked before any arithmetic: the split size may be any 64-bit number.
  if (splitSize < 2) {
    return NewErrByCode("009", cvnlib::Format("Update split size %d too small", splitSize));
  }
  // The largest split size accepted is 1048576, which gives a block of exactly 0xFFFFF bytes.
  if (splitSize - 1 > kMaxBlock) {
    return NewErrByCode("009", cvnlib::Format("Update block size %d too large", splitSize - 1));
  }
  const int64_t blockSize = splitSize - 1;
  std::string why;
  const std::string work = UpdateWorkDir();
  if (!platform::MakeDirs(work, kFolderMode, &why)) {
    return NewErrByCode("003", cvnlib::Format("Unzip Directory Create Failed %s", why));
  }
  // A fresh folder of this run: never over the package, never over another run's files.
  const std::string target = platform::MakeFreshDir(work, kUnpackPrefix, &why);
  if (target.empty()) {
    return NewErrByCode("003", cvnlib::Format("Unzip Directory Create Failed %s", why));
  }
  // Declared before the unpacking so that each way out from here on, a half-finished Unzip
  // included, removes the folder. The error code form keeps the destructor from throwing.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{target};

  std::vector<std::string> paths;
  if (Err err = Unzip(zipPath, target, paths)) return err;
  std::string listed;
  for (const auto& p : paths) listed += (listed.empty() ? "" : "\n") + p;
  cvnlib::LOGDebug("UnZip : %s", listed);
  // Also protects the division by the number of paths below.
  if (paths.empty()) return NewErrByCode("003", "Update package holds no file");

  int64_t budget = kProgressBudget;
  if (progress != nullptr) {
    progress->SendAndAddPercent(5);
    // With the progress at 30 after the 5 points just added, 68 remain for the blocks, and four
    // entries get 17 each. With more entries than points the share is 0, and SendFile then leaves
    // the progress alone.
    budget = kProgressBudget - progress->percent;
  }
  const int64_t share = budget / static_cast<int64_t>(paths.size());
  std::vector<uint8_t> buffer;
  for (const auto& path : paths) {
    // Folders send nothing; a file that is gone fails when it is opened.
    std::error_code ec;
    // symlink_status looks at the entry itself and does not follow links. A missing path is
    // deliberately not skipped: it goes on to SendFile, whose failed open reports it.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (fs::exists(st) && !fs::is_regular_file(st)) continue;
    if (Err err = SendFile(path, blockSize, progress, share, buffer)) return err;
  }
  // Sent once every file has gone through, and given twice the time of a block before it counts as
  // failed.
  const cvnlib::DataElementList finish = ecr::PrepareUpdateFinishAppData(version);
  if (Err err = ecr::SendRecvToTerminalBigNoAsk(kLabelAppBlocks, finish, kFinishTimeout)) {
    cvnlib::LOGError("UpdateFile SendCmdToTerminal Error : %s", *err);
    return err;
  }
  if (progress != nullptr) progress->SendAndAddPercent(2);
  return std::nullopt;
}

// Runs the online update from PING to the completion report. A null return does not by itself mean
// that something was installed: it also covers no update on offer, a master key call with a newer
// program, and the direct connection, where only the mode frame is sent. The response code sets
// apart just the first of these.
Err TerminalUpdateOperation(std::string_view label, bool withToken, BaseResponseJSON& result) {
  util::ProgressJSON progress;
  cvnlib::DataElementList ping;
  Err err = PingTransaction(label, kPingTimeout, ping);
  progress.SendAndAddPercent(2);
  // Cleared before the PING error is looked at, so a failed run does not hand back entries of an
  // earlier one.
  result.Ret = {};
  if (err) return err;

  std::string token;
  // Without withToken the token stays empty and the host calls are still made with it.
  if (withToken) {
    if (Err terr = backend::GetAccessToken(false, token)) return terr;
  }
  progress.SendAndAddPercent(2);
  BaseResponseJSON check;
  if (Err cerr = CheckVersion(token, ping, check)) return cerr;
  progress.SendAndAddPercent(2);
  const auto ret = check.Ret.find("ret");
  // Only a JSON true goes on. A missing value, false, or the text "true" all end here as a success
  // with the no-update code.
  if (ret == check.Ret.end() || !ret->second.is_boolean() || !ret->second.get<bool>()) {
    ojson shown;
    data::to_json(shown, check);
    cvnlib::LOGDebug("Update Check Result checkResult %v", shown.dump());
    Succeed(result, kNoUpdateCode);
    return std::nullopt;
  }

  BaseResponseJSON info;
  if (Err ierr = UpdateDownloadInfo(token, ping, info)) {
    cvnlib::LOGError("UpdateModeTransaction UpdateDownloadInfo Error : %s", *ierr);
    return ierr;
  }
  progress.SendAndAddPercent(2);
  const auto version = info.Ret.find("version");
  if (version == info.Ret.end() || !version->second.is_string()) {
    return NewErrByCode("009", "", "Version not found");
  }
  const auto path = info.Ret.find("path");
  if (path == info.Ret.end() || !path->second.is_string()) {
    return NewErrByCode("009", "", "Path not found");
  }
  const std::string packageVersion = version->second.get<std::string>();
  const std::string packageUrl = path->second.get<std::string>();

  // Under the master key label a program newer than the package ends the run: 120 against 118
  // stops, while equal numbers go on. A version that is not a whole number counts as 0, so a
  // dotted package version loses to any positive program version.
  if (label == kLabelMasterKey) {
    const int64_t program = WholeOrZero(data::GlVersion());
    const int64_t package = WholeOrZero(packageVersion);
    if (program > package) {
      cvnlib::LOGDebug("UpdateModeTransaction MK Up to date: POS %d > Server %d", program, package);
      Succeed(result, "000");
      Complete(progress);
      return std::nullopt;
    }
  }
  progress.SendAndAddPercent(2);

  // On this connection the run ends with the mode frame: nothing is downloaded or sent in blocks,
  // and no completion report goes to the host.
  if (data::GlDeviceInfo().GetConnectionFlag() == ecr::kFlagTerminalDirect) {
    const cvnlib::DataElementList mode = ecr::PrepareUpdateModeAppData(packageVersion);
    if (Err merr = ecr::SendRecvToTerminalNoData(label, mode, kModeTimeout)) {
      return NewErrByCode("009", "", cvnlib::Format(kTextModeFailed, merr->Error()));
    }
    Succeed(result, "000");
    Complete(progress);
    return std::nullopt;
  }

  std::string saved;
  // The download comes before the mode frame, so when it fails the terminal has not yet been told
  // to enter update mode.
  if (Err derr = UpdateDownload(packageUrl, saved)) {
    cvnlib::LOGError("UpdateModeTransaction UpdateDownload Error : %s", *derr);
    return derr;
  }
  cvnlib::LOGDebug("ZIP PATH: %s", saved);
  progress.SendAndAddPercent(5);
  cvnlib::LOGDebug("PATH: %s", packageUrl);

  const cvnlib::DataElementList mode = ecr::PrepareUpdateModeAppData(packageVersion);
  cvnlib::DataElementList modeReply;
  // The content of the reply is not used; only whether the exchange succeeded matters.
  if (Err merr = ecr::SendRecvToTerminal(label, mode, modeReply, kModeTimeout)) {
    return NewErrByCode("009", "", cvnlib::Format(kTextModeFailed, merr->Error()));
  }
  progress.SendAndAddPercent(10);

  int64_t packageSize = 0;
  data::ChangeConfigNoSave([&](data::SysConfigData& c) {
    cvnlib::LOGDebug("Terminal Update PackageSize : %v", c.PackageSize);
    // A stored 0 stands for unset and is replaced in the configuration itself. The cap below
    // changes only the local copy, so an oversized setting stays as it was stored.
    if (c.PackageSize == 0) c.PackageSize = kDefaultPackageSize;
    packageSize = c.PackageSize;
  });
  if (packageSize > kMaxPackageSize) {
    cvnlib::LOGInfo("Terminal Update PackageSize %d capped at %d", packageSize, kMaxPackageSize);
    packageSize = kMaxPackageSize;
  }
  // A stored size too small for one byte per block (negatives included) is refused before it
  // is used in any arithmetic.
  if (packageSize < kMinPackageSize) {
    return NewErrByCode("009", cvnlib::Format("Update package size %d too small", packageSize));
  }
  // The reserve comes off the package size here, and UpdateFileTransfer takes off one byte more to
  // get the block length.
  if (Err terr =
          UpdateFileTransfer(packageVersion, packageSize - kPackageSizeReserve, saved, &progress)) {
    cvnlib::LOGError("UpdateFileTransfer Error : %s", *terr);
    return terr;
  }

  BaseResponseJSON complete;
  // The host is told only after the terminal accepted the finish frame. An error here is returned
  // although the files have already been delivered.
  if (Err cerr = UpdateComplete(token, ping, info.Ret, complete)) {
    cvnlib::LOGError("Update-Complate err %+v\n", *cerr);
    return cerr;
  }
  Succeed(result, "000");
  Complete(progress);
  return std::nullopt;
}

// The update from a local zip, without host calls or progress. zipName takes the place of the
// version in both the mode and the finish frame. splitSize is used as given, with no reserve or
// default, so its bounds are those checked in UpdateFileTransfer. The result is written only on
// success.
Err OfflineUpdateTransfer(std::string_view label, const std::string& zipPath,
                          const std::string& zipName, int64_t splitSize, BaseResponseJSON& result) {
  cvnlib::LOGDebug("ZIP PATH: %s", zipPath);
  cvnlib::LOGDebug("PATH: %s", zipPath);
  cvnlib::WriteLogLine("Update: Change update Mode");
  const cvnlib::DataElementList mode = ecr::PrepareUpdateModeAppData(zipName);
  cvnlib::DataElementList modeReply;
  if (Err merr = ecr::SendRecvToTerminal(label, mode, modeReply, kOfflineModeTimeout)) {
    return NewErrByCode("009", "", cvnlib::Format(kTextModeFailed, merr->Error()));
  }
  cvnlib::WriteLogLine("Update: Change Update mode success");
  if (Err terr = UpdateFileTransfer(zipName, splitSize, zipPath, nullptr)) {
    cvnlib::LOGError("UpdateFileTransfer Error : %s", *terr);
    return terr;
  }
  result.StatusCode = "ok";
  result.Ret[kKeyResponseCode] = std::string("000");
  result.Ret[kKeyResponseMsg] = std::string(kOfflineSuccessMsg);
  return std::nullopt;
}

}  // namespace app::operation
