/*
 * Appends log records to a size-limited file, moves full files aside as time-stamped backups, and
 * prunes and compresses those backups in the background. A line from the process's log output
 * passes through LogWriter::Write to Logger::Write, which opens or rotates the file under mu_
 * before it appends. Opening and rotating both signal a clean-up thread that works from the folder
 * listing and the settings under its own mutex, so slow compression does not hold up writers. A
 * backup's age is read back from its name, so the code that formats names and the code that parses
 * them must change together. GlFileLogger and GlLogWriter return null until InitLogWriterIn has
 * run.
 */
#include "app/util/log_file.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "app/util/app_dirs.hpp"
#include "app/util/log_sync.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "platform/folders.hpp"
#include "platform/service_manager.hpp"

namespace app::util {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int kDefaultMaxSize = 100;  // megabytes, when MaxSize is 0
constexpr std::string_view kCompressSuffix = ".gz";
// The log holds what the service did for whom: owner-only, the folder as well.
constexpr fs::perms kDirPerms = fs::perms::owner_all;
constexpr fs::perms kFilePerms = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kGroupAndOthers = fs::perms::group_all | fs::perms::others_all;
constexpr auto kUploadDelay = std::chrono::seconds(5);
// Size of the input and the output buffer alike, so compressing needs the same memory however
// large the log is.
constexpr size_t kCompressChunk = 64 * 1024;
// A rotation that finds its backup name taken moves the name's time on by one millisecond;
// this bounds the search.
constexpr int kMaxNameTries = 1000;

// Backups start with the stem and a dash, so "cvnlv-" does not match a "cvnlv_debug-" backup and
// two logs in one folder keep separate clean-ups.
constexpr std::string_view kLiveName = "cvnlv.log";
constexpr std::string_view kDebugLiveName = "cvnlv_debug.log";
// Written after each record through LogEndCharacter; it must not be 0, which Logger::Write takes
// as "no end byte".
constexpr uint8_t kRecordEnd = 0x03;

cvnlib::BaseErrorType PlainError(std::string message) {
  cvnlib::BaseErrorType e;
  e.Message = std::move(message);
  e.Module = cvnlib::GlModuleName();
  return e;
}

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// "op path: reason", the shape of the file-system failures inside the texts below.
std::string PathError(std::string_view op, const std::string& path, const std::string& why) {
  return cvnlib::Format("%s %s: %s", op, path, why);
}

// Creates `dir` and its missing parents; the folders made here get 0700, and a log folder that
// is there already loses any access of group and others.
cvnlib::Err MakeDirs(const fs::path& dir) {
  std::error_code ec;
  // Must come first: an empty path names no folder to check or create.
  if (dir.empty()) return {};
  if (fs::is_directory(dir, ec)) {
    // The result is ignored on purpose: a folder whose mode cannot be changed can still take the
    // log.
    fs::permissions(dir, kGroupAndOthers, fs::perm_options::remove, ec);
    return {};
  }
  // The missing folders are noted before anything is created, since afterwards new and old ones
  // look alike. With only /var/log present, /var/log/a/b yields b and a, and /var/log keeps its
  // mode.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // A root is its own parent, so without this stop a root that does not exist would loop for
    // ever.
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    return PlainError(cvnlib::Format("can't make directories for new logfile: %s",
                                     PathError("mkdir", dir.string(), ec.message())));
  }
  for (const auto& p : missing) fs::permissions(p, kDirPerms, ec);
  return {};
}

// Base name split at its last point; no extension when a separator comes first.
void SplitName(const std::string& filename, std::string* stem, std::string* ext) {
  // "cvnlv.log" gives "cvnlv" and ".log"; a name without a point becomes the stem whole, with an
  // empty extension.
  std::string base = fs::path(filename).filename().string();
  stem->assign(base);
  ext->clear();
  for (size_t i = base.size(); i-- > 0;) {
    if (base[i] == '/' || base[i] == '\\') break;
    if (base[i] == '.') {
      stem->assign(base, 0, i);
      ext->assign(base, i);
      break;
    }
  }
}

// Fixed width, 23 characters for a four-digit year, as in "2024-03-05T07-08-09.045";
// ParseBackupTime depends on that shape. Dashes stand between the time fields because Windows file
// names cannot hold colons.
std::string TimeText(system_clock::time_point t, bool local) {
  int year, month, day, hour, minute, second, milli;
  if (local) {
    const platform::LocalTime lt = platform::ToLocal(t);
    year = lt.year, month = lt.month, day = lt.day;
    hour = lt.hour, minute = lt.minute, second = lt.second, milli = lt.millisecond;
  } else {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    // Rounding down to the day gives midnight, and the difference is the time of day; floor keeps
    // that difference from going negative even before 1970.
    const auto d = floor<days>(ms);
    const year_month_day ymd{d};
    const hh_mm_ss<milliseconds> hms{ms - d};
    year = static_cast<int>(ymd.year());
    month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    hour = static_cast<int>(hms.hours().count());
    minute = static_cast<int>(hms.minutes().count());
    second = static_cast<int>(hms.seconds().count());
    milli = static_cast<int>(hms.subseconds().count());
  }
  return cvnlib::Format("%04d-%02d-%02dT%02d-%02d-%02d.%03d", year, month, day, hour, minute,
                        second, milli);
}

// The caller must make sure that pos + count lies inside `s`. Signs and spaces are refused, and
// `*out` is untouched on failure.
bool ReadDigits(std::string_view s, size_t pos, size_t count, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Reads "2006-01-02T15-04-05.000" as UTC.
bool ParseBackupTime(std::string_view s, system_clock::time_point* out) {
  // A 'd' marks a place that is checked for a digit further down; every other place must match
  // exactly. The length test makes the fixed offsets below valid.
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] != 'd' && s[i] != kShape[i]) return false;
  }
  int year, month, day, hour, minute, second, milli;
  if (!ReadDigits(s, 0, 4, &year) || !ReadDigits(s, 5, 2, &month) || !ReadDigits(s, 8, 2, &day) ||
      !ReadDigits(s, 11, 2, &hour) || !ReadDigits(s, 14, 2, &minute) ||
      !ReadDigits(s, 17, 2, &second) || !ReadDigits(s, 20, 3, &milli)) {
    return false;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                           std::chrono::day(day)};
  // ok() refuses impossible dates such as 2023-02-29. Three digits cannot exceed 999, so the
  // milliseconds need no range check.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return false;
  *out = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(milli);
  return true;
}

// An empty suffix matches every name, which lets a log without an extension work in TimeFromName.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// --- process-wide state ---

struct LogGlobals {
  // Guards the three members below. Users copy a member out under the lock and work with the copy
  // after releasing it.
  std::mutex mu;
  std::shared_ptr<Logger> file;
  std::shared_ptr<LogWriter> writer;
  std::function<bool()> interactive;
};

// Never destroyed: log tasks and the clean-up may still run while the process exits.
LogGlobals& Globals() {
  static auto* g = new LogGlobals;
  return *g;
}

// Counts the detached threads of StartLogTask, which cannot be joined, so that WaitForLogTasks can
// wait for them.
struct LogTasks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

LogTasks& Tasks() {
  static auto* t = new LogTasks;
  return *t;
}

}  // namespace

// --- Logger ---

namespace {
// Without a name the log goes to the temporary folder, named after the module.
LoggerSettings WithFilename(LoggerSettings s) {
  if (s.Filename.empty()) {
    std::error_code ec;
    // The error_code form does not throw, so a system without a temporary folder ends in the
    // fallback path.
    const fs::path tmp = fs::temp_directory_path(ec);
    s.Filename = ((ec ? fs::path("/tmp") : tmp) / (cvnlib::GlModuleName() + ".log")).string();
  }
  return s;
}
}  // namespace

// Opens nothing; the file is opened by the first Write, and the clean-up thread starts with the
// first Mill.
Logger::Logger(LoggerSettings settings) : settings_(WithFilename(std::move(settings))) {}

// The stop flag is set under the mutex so the waiting thread cannot miss it. The join lets a
// running pass finish, while a request still waiting is given up. The thread must be gone before
// the members it uses are destroyed.
Logger::~Logger() {
  {
    std::lock_guard lock(mill_mu_);
    mill_stop_ = true;
  }
  mill_cv_.notify_all();
  if (mill_thread_.joinable()) mill_thread_.join();
  if (file_ != nullptr) std::fclose(file_);
}

// A bare file name has no parent path, so it means the current folder.
std::string Logger::Dir() const {
  fs::path parent = fs::path(settings_.Filename).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The cast comes before the multiplication to keep it in 64 bits: 4096 megabytes is 4294967296
// bytes, too much for a 32-bit int.
int64_t Logger::Limit() const {
  return static_cast<int64_t>(settings_.MaxSize == 0 ? kDefaultMaxSize : settings_.MaxSize) *
         kMegabyte;
}

// Counts the bytes handed to the stream, end bytes included, some of which may still sit in its
// buffer.
int64_t Logger::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

// With local or UTC time as set, "cvnlv.log" becomes for example
// "cvnlv-2024-03-05T07-08-09.045.log". It stays in the log's own folder, so the rename does not
// cross file systems.
std::string Logger::BackupName(system_clock::time_point t) const {
  std::string stem, ext;
  SplitName(settings_.Filename, &stem, &ext);
  const std::string name = stem + "-" + TimeText(t, settings_.LocalTime) + ext;
  return (fs::path(Dir()) / name).string();
}

std::string Logger::UniqueBackupName() const {
  // Two rotations within one millisecond would otherwise rename the second file over the
  // first backup; a later millisecond keeps the name readable by the clean-up and upload.
  system_clock::time_point t = platform::GetClock().WallNow();
  std::string name = BackupName(t);
  std::error_code ec;
  for (int i = 0; i < kMaxNameTries; ++i) {
    // The compressed name must be free as well, because compressing this backup later writes to
    // that name.
    if (!fs::exists(name, ec) && !fs::exists(name + std::string(kCompressSuffix), ec)) break;
    t += std::chrono::milliseconds(1);
    name = BackupName(t);
  }
  return name;
}

// `written` counts only the record's bytes, not the end byte, and is 0 when the record is refused
// or the file cannot be opened or rotated.
cvnlib::Err Logger::Write(std::string_view record, size_t* written, bool flush) {
  if (written != nullptr) *written = 0;
  std::lock_guard lock(mu_);
  const int64_t n = static_cast<int64_t>(record.size());
  const int64_t limit = Limit();
  // Checked before any file is touched, since rotating could not make such a record fit. With
  // MaxSize 10, a record of 10485760 bytes passes and one byte more is refused.
  if (n > limit) {
    return PlainError(cvnlib::Format("write length %d exceeds maximum file size %d", n, limit));
  }
  // Also true after Close or a failed rotation, so the next record simply tries to open the file
  // again.
  if (file_ == nullptr) {
    if (auto e = OpenExistingOrNew(record.size())) return e;
  }
  // The end byte is left out of this test, so a file may end one byte over the limit.
  if (size_ + n > limit) {
    if (auto e = RotateLocked()) return e;
  }

  cvnlib::Err err;
  const size_t done = std::fwrite(record.data(), 1, record.size(), file_);
  if (done < record.size()) {
    err = PlainError(PathError("write", settings_.Filename, ErrnoText(errno)));
  }
  // A short write still adds what got through, so the count keeps up with the file.
  size_ += static_cast<int64_t>(done);
  // Written even after a short write, so that the next record still starts behind a separator. The
  // first error is the one returned.
  if (settings_.LogEndCharacter != 0) {
    if (std::fputc(settings_.LogEndCharacter, file_) != EOF) {
      size_ += 1;
    } else if (!err) {
      err = PlainError(PathError("write", settings_.Filename, ErrnoText(errno)));
    }
  }
  // Without `flush` the record may wait in the stream's buffer until it fills or until Flush,
  // Close or a rotation.
  if (flush && std::fflush(file_) != 0 && !err) {
    err = PlainError(PathError("write", settings_.Filename, ErrnoText(errno)));
  }
  if (written != nullptr) *written = done;
  return err;
}

// No open file counts as success, since nothing can be waiting.
cvnlib::Err Logger::Flush() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr && std::fflush(file_) != 0) {
    return PlainError(PathError("write", settings_.Filename, ErrnoText(errno)));
  }
  return std::nullopt;
}

// Not final: a later Write opens the file again.
cvnlib::Err Logger::Close() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

cvnlib::Err Logger::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

cvnlib::Err Logger::CloseLocked() {
  if (file_ == nullptr) return {};
  const int rc = std::fclose(file_);
  // Cleared whatever fclose returned, because the stream is gone even when closing fails and a
  // second fclose on it would be undefined.
  file_ = nullptr;
  if (rc != 0) return PlainError(PathError("close", settings_.Filename, ErrnoText(errno)));
  return {};
}

// The caller holds mu_. Closing comes first because OpenNew renames the live file and overwrites
// file_; Mill comes last so that the clean-up finds the new backup.
cvnlib::Err Logger::RotateLocked() {
  if (auto e = CloseLocked()) return e;
  if (auto e = OpenNew()) return e;
  Mill();
  return {};
}

cvnlib::Err Logger::OpenExistingOrNew(size_t n) {
  // Requested at opening as well, so backups left by an earlier run are dealt with even if this
  // run never rotates.
  Mill();
  std::error_code ec;
  const fs::file_status st = fs::status(settings_.Filename, ec);
  // Tested before `ec`, because status may set an error code for a missing file too, and a missing
  // file is the normal first start.
  if (st.type() == fs::file_type::not_found) return OpenNew();
  if (ec) {
    return PlainError(cvnlib::Format("error getting log file info: %s",
                                     PathError("stat", settings_.Filename, ec.message())));
  }
  const uintmax_t size = fs::file_size(settings_.Filename, ec);
  const int64_t current = ec ? 0 : static_cast<int64_t>(size);
  // Reaching the limit exactly already rotates here, while Write still fills an open file up to
  // the limit itself.
  if (current + static_cast<int64_t>(n) >= Limit()) return RotateLocked();

  (void)MakeDirs(Dir());  // an existing folder loses the access of group and others
  file_ = platform::OpenOwnerOnlyFile(settings_.Filename, true);
  // A live file that cannot be opened is moved aside by OpenNew and logging goes on in a new one.
  if (file_ == nullptr) return OpenNew();
  fs::permissions(settings_.Filename, kGroupAndOthers, fs::perm_options::remove, ec);
  // Starts from the bytes already there, so records of earlier runs count towards the limit.
  size_ = current;
  return {};
}

// Expects file_ to be closed. An existing live file becomes a backup first; if that rename fails,
// the file stays where it is and the caller gets the error.
cvnlib::Err Logger::OpenNew() {
  if (auto e = MakeDirs(Dir())) return e;

  fs::perms mode = kFilePerms;
  std::error_code ec;
  const fs::file_status st = fs::status(settings_.Filename, ec);
  if (fs::exists(st)) {
    // The new file takes over the owner's bits of the old one, without those of group and others:
    // 0644 becomes 0600.
    mode = st.permissions() & ~kGroupAndOthers;
    const std::string backup = UniqueBackupName();
    fs::rename(settings_.Filename, backup, ec);
    if (ec) {
      return PlainError(cvnlib::Format("can't rename log file: %s",
                                       PathError("rename", settings_.Filename, ec.message())));
    }
  }
  file_ = platform::OpenOwnerOnlyFile(settings_.Filename, false);
  if (file_ == nullptr) {
    return PlainError(cvnlib::Format("can't open new logfile: %s",
                                     PathError("open", settings_.Filename, ErrnoText(errno))));
  }
  fs::permissions(settings_.Filename, mode, ec);
  size_ = 0;
  return {};
}

// --- clean-up ---

void Logger::Mill() {
  // Started on first need, so a Logger that never writes has no thread. Callers hold mu_ and take
  // mill_mu_ inside it; the clean-up never takes mu_, which rules out a deadlock between the two.
  std::call_once(start_mill_, [this] { mill_thread_ = std::thread([this] { MillRun(); }); });
  std::lock_guard lock(mill_mu_);
  // One request may wait; a request that finds the slot taken is dropped.
  if (!mill_pending_) {
    mill_pending_ = true;
    mill_cv_.notify_all();
  }
}

void Logger::MillRun() {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    mill_cv_.wait(lock, [this] { return mill_pending_ || mill_stop_; });
    // Tested before the pending flag is used, so a stop wins over a waiting request.
    if (mill_stop_) break;
    // Cleared before the pass, so a request that arrives during it leads to another pass and a
    // backup made meanwhile is not missed.
    mill_pending_ = false;
    mill_running_ = true;
    // Released for the pass; otherwise a writer calling Mill would wait for the whole compression.
    lock.unlock();
    (void)MillRunOnce();  // clean-up failures are dropped; the next pass tries again
    lock.lock();
    mill_running_ = false;
    mill_cv_.notify_all();
  }
  mill_running_ = false;
  mill_cv_.notify_all();
}

// Returns at once when nothing was requested. The pending and running flags change over under one
// hold of the lock, so the wait cannot slip through between them.
void Logger::WaitForCleanup() {
  std::unique_lock lock(mill_mu_);
  mill_cv_.wait(lock, [this] { return mill_stop_ || (!mill_pending_ && !mill_running_); });
}

// Applies the count limit, then the age limit, and compresses only what both leave. The count
// limit relies on OldLogFiles listing the newest first.
cvnlib::Err Logger::MillRunOnce() {
  // A zero switches its rule off; with all three off the folder is not even read.
  if (settings_.MaxBackups == 0 && settings_.MaxAge == 0 && !settings_.Compress) return {};
  std::vector<LogInfo> files;
  if (auto e = OldLogFiles(&files)) return e;

  std::vector<LogInfo> remove;
  if (settings_.MaxBackups > 0 && static_cast<size_t>(settings_.MaxBackups) < files.size()) {
    // A backup and its compressed copy count as one.
    std::set<std::string> preserved;
    std::vector<LogInfo> remaining;
    for (const auto& f : files) {
      std::string base = f.name;
      if (EndsWith(base, kCompressSuffix)) base.resize(base.size() - kCompressSuffix.size());
      // With MaxBackups 1, a.log and a.log.gz share the entry "a.log" and both stay; an older
      // b.log makes the set 2 and is removed.
      preserved.insert(base);
      if (preserved.size() > static_cast<size_t>(settings_.MaxBackups)) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  if (settings_.MaxAge > 0) {
    // MaxAge counts days of 24 hours, measured against the time in the file's name rather than its
    // modification time.
    const auto cutoff = platform::GetClock().WallNow() - std::chrono::hours(24) * settings_.MaxAge;
    std::vector<LogInfo> remaining;
    for (const auto& f : files) {
      if (f.timestamp < cutoff) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  std::vector<LogInfo> compress;
  if (settings_.Compress) {
    for (const auto& f : files) {
      if (!EndsWith(f.name, kCompressSuffix)) compress.push_back(f);
    }
  }

  cvnlib::Err first;
  const fs::path dir = Dir();
  for (const auto& f : remove) {
    std::error_code ec;
    fs::remove(dir / f.name, ec);
    // A file that is already gone is as good as removed. After another failure the rest is still
    // worked through, and the first error is returned.
    if (ec && ec != std::errc::no_such_file_or_directory && !first) {
      first = PlainError(PathError("remove", (dir / f.name).string(), ec.message()));
    }
  }
  for (const auto& f : compress) {
    const std::string src = (dir / f.name).string();
    auto e = CompressLogFile(src, src + std::string(kCompressSuffix));
    if (e && !first) first = std::move(e);
  }
  return first;
}

cvnlib::Err Logger::OldLogFiles(std::vector<LogInfo>* out) const {
  out->clear();
  const fs::path dir = Dir();
  if (auto e = MakeDirs(dir)) return e;

  std::string stem, ext;
  SplitName(settings_.Filename, &stem, &ext);
  const std::string prefix = stem + "-";
  const std::string gz_ext = ext + std::string(kCompressSuffix);

  // Only the log folder itself: a backup-shaped file in a sub-folder could never be removed
  // by its name in the log folder and would stop every upload run.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return PlainError(cvnlib::Format("error walking through log files: %s",
                                     PathError("open", dir.string(), ec.message())));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    const std::string name = it->path().filename().string();
    LogInfo info;
    info.name = name;
    // TimeFromName returns an error when a name does not fit, so a file is skipped only if both
    // the plain and the compressed form fail. The live file has no dash after its stem and is left
    // out this way.
    if (TimeFromName(name, prefix, ext, &info.timestamp) &&
        TimeFromName(name, prefix, gz_ext, &info.timestamp)) {
      continue;
    }
    info.size = it->file_size(sec);
    out->push_back(std::move(info));
  }
  // An error in the middle of the walk is reported, so a partial list is not taken for the whole
  // folder.
  if (ec) {
    return PlainError(cvnlib::Format("error walking through log files: %s",
                                     PathError("readdir", dir.string(), ec.message())));
  }
  std::sort(out->begin(), out->end(), [](const LogInfo& a, const LogInfo& b) {
    // Newest first, as the count limit needs; for equal times the plain backup sorts before its
    // ".gz" copy.
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.name < b.name;
  });
  return {};
}

cvnlib::Err TimeFromName(std::string_view name, std::string_view prefix, std::string_view ext,
                         system_clock::time_point* out) {
  if (name.substr(0, prefix.size()) != prefix) return PlainError("mismatched prefix");
  // The length test keeps prefix and extension from overlapping and the unsigned subtraction below
  // from wrapping round.
  if (!EndsWith(name, ext) || name.size() < prefix.size() + ext.size()) {
    return PlainError("mismatched extension");
  }
  const std::string_view ts = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  if (!ParseBackupTime(ts, out)) {
    return PlainError(cvnlib::Format("parsing time %q: not a backup time", ts));
  }
  return {};
}

// Streams `src` into a gzip file and deletes `src` only once `dst` is closed without error. On a
// failure while compressing, `dst` is removed, so a later pass can start over from `src`.
cvnlib::Err CompressLogFile(const std::string& src, const std::string& dst) {
  std::FILE* in = std::fopen(src.c_str(), "rb");
  if (in == nullptr) {
    return PlainError(
        cvnlib::Format("failed to open log file: %v", PathError("open", src, ErrnoText(errno))));
  }
  std::error_code ec;
  const fs::file_status st = fs::status(src, ec);
  if (ec) {
    std::fclose(in);
    return PlainError(
        cvnlib::Format("failed to stat log file: %v", PathError("stat", src, ec.message())));
  }
  std::FILE* out = platform::OpenOwnerOnlyFile(dst, false);
  if (out == nullptr) {
    // Saved first, because fclose may change errno.
    const int err = errno;
    std::fclose(in);
    return PlainError(cvnlib::Format("failed to open compressed log file: %v",
                                     PathError("open", dst, ErrnoText(err))));
  }
  fs::permissions(dst, st.permissions() & ~kGroupAndOthers, ec);

  std::string failure;
  z_stream zs{};
  // 15 + 16: a gzip wrapper with the default header (no file name).
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    failure = "deflate init failed";
  } else {
    std::vector<unsigned char> inbuf(kCompressChunk), outbuf(kCompressChunk);
    int flush = Z_NO_FLUSH;
    // Runs until a read meets the end of the file. A log of exactly 131072 bytes takes three
    // reads, the last of 0 bytes, which still has to pass Z_FINISH to write the gzip trailer.
    while (failure.empty() && flush != Z_FINISH) {
      const size_t got = std::fread(inbuf.data(), 1, inbuf.size(), in);
      if (std::ferror(in)) {
        failure = PathError("read", src, ErrnoText(errno));
        break;
      }
      flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
      zs.next_in = inbuf.data();
      zs.avail_in = static_cast<uInt>(got);
      // A full output buffer means deflate may hold more, so it is called again; space left over
      // means this input is used up.
      do {
        zs.next_out = outbuf.data();
        zs.avail_out = static_cast<uInt>(outbuf.size());
        if (deflate(&zs, flush) == Z_STREAM_ERROR) {
          failure = "deflate failed";
          break;
        }
        // The bytes produced by this call: with 60000 of 65536 still free, 5536 are written.
        const size_t have = outbuf.size() - zs.avail_out;
        if (have > 0 && std::fwrite(outbuf.data(), 1, have, out) != have) {
          failure = PathError("write", dst, ErrnoText(errno));
          break;
        }
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
  }
  // Closing flushes the last buffered bytes and can fail, for instance on a full disk, so it is
  // checked before the source is deleted.
  if (std::fclose(out) != 0 && failure.empty()) {
    failure = PathError("close", dst, ErrnoText(errno));
  }
  std::fclose(in);
  if (failure.empty()) {
    fs::remove(src, ec);
    // If the source cannot be deleted, the compressed copy goes instead, so the backup does not
    // stay in both forms.
    if (ec) failure = PathError("remove", src, ec.message());
  }
  if (!failure.empty()) {
    fs::remove(dst, ec);
    return PlainError(cvnlib::Format("failed to compress log file: %v", failure));
  }
  return {};
}

// --- the writer and the process-wide log ---

namespace {

// A log line is "yyyy/mm/dd hh:mm:ss LEVEL [...": an error line is kept at once.
bool IsErrorLine(std::string_view record) {
  constexpr std::string_view kError = "ERROR [";
  // In "2024/03/05 07:08:09 ERROR [" the spaces are at 10 and 19, so the level starts at 20.
  // Without any space the first find gives npos, npos + 1 wraps to 0 and the second find fails as
  // well, giving false.
  const size_t space = record.find(' ', record.find(' ') + 1);
  return space != std::string_view::npos && record.substr(space + 1, kError.size()) == kError;
}

}  // namespace

cvnlib::Err LogWriter::Write(std::string_view record) {
  cvnlib::Err err;
  // Only error lines force a flush; others stay buffered, which spares a system call per record.
  if (file_) err = file_->Write(record, nullptr, IsErrorLine(record));
  // The console copy goes out even when the file refused the record.
  if (console_) {
    // Keeps one record's write and flush together when several threads log; the file has its own
    // lock in Logger.
    std::lock_guard lock(console_mu_);
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);
  }
  return err;
}

std::shared_ptr<Logger> GlFileLogger() {
  std::lock_guard lock(Globals().mu);
  return Globals().file;
}

std::shared_ptr<LogWriter> GlLogWriter() {
  std::lock_guard lock(Globals().mu);
  return Globals().writer;
}

// Any mode other than PROD and STAGE gets the debug name and the smallest limits. MaxAge is one
// day in every mode, so backups can go well before MaxBackups is reached.
LoggerSettings LogSettingsForRunMode(std::string_view run_mode, const std::string& dir) {
  LoggerSettings s;
  std::string_view name = kDebugLiveName;
  s.MaxSize = 10;
  s.MaxBackups = 5;
  if (run_mode == "PROD") {
    name = kLiveName;
    s.MaxSize = 100;
    s.MaxBackups = 50;
  } else if (run_mode == "STAGE") {
    name = kLiveName;
    s.MaxSize = 50;
    s.MaxBackups = 10;
  }
  s.MaxAge = 1;
  s.LocalTime = true;
  s.Compress = true;
  s.LogEndCharacter = kRecordEnd;
  s.Filename = dir.empty() ? std::string(name) : (fs::path(dir) / name).string();
  return s;
}

// An empty function brings back the platform's own test in InitLogWriterIn.
void SetInteractiveCheck(std::function<bool()> check) {
  std::lock_guard lock(Globals().mu);
  Globals().interactive = std::move(check);
}

void InitLogWriterIn(const std::string& log_dir) {
  const std::string run_mode = cvnlib::GlLibRunMode();
  auto logger = std::make_shared<Logger>(LogSettingsForRunMode(run_mode, log_dir));

  std::function<bool()> check;
  {
    std::lock_guard lock(Globals().mu);
    // Copied out and called after the lock is released, so the check may itself use the functions
    // here that take the same mutex.
    check = Globals().interactive;
  }
  const bool interactive = check ? check() : platform::Service::Interactive();
  if (interactive) {
    std::fputs("Running Interactive in terminal.\n", stdout);
  } else if (run_mode != "PROD" && run_mode != "STAGE") {
    std::fputs("Running Under service.\n", stdout);
  }
  std::fflush(stdout);

  auto writer = std::make_shared<LogWriter>(logger, interactive);
  {
    // Published before the output hook is set, so both getters already answer when the first line
    // comes through.
    std::lock_guard lock(Globals().mu);
    Globals().file = logger;
    Globals().writer = writer;
  }
  // A failing log file never stops the process: the error of a write is dropped and the
  // next record tries again.
  cvnlib::SetLogOutput([writer](std::string_view line) { (void)writer->Write(line); });

  // Runs on its own thread, so the delay before the log syncer starts does not hold up the caller.
  StartLogTask([] {
    platform::GetClock().SleepFor(kUploadDelay);
    InitLogSyncer(Sync);
  });
}

void InitLogWriter() {
  // Loaded first, before InitLogWriterIn starts the task that sets up the syncer.
  LoadLogUploadSettingsFromEnv();
  InitLogWriterIn(GlAppLogDir());
}

bool Sync(const std::string&) { return false; }

void StartLogTask(std::function<void()> task) {
  {
    std::lock_guard lock(Tasks().mu);
    // Counted before the thread exists; counted inside it, a WaitForLogTasks right after this call
    // could see 0 and return too early.
    ++Tasks().running;
  }
  std::thread([task = std::move(task)] {
    // A task must not let an exception out: it would end the process, as nothing in this thread
    // catches it.
    task();
    std::lock_guard lock(Tasks().mu);
    --Tasks().running;
    Tasks().cv.notify_all();
  }).detach();
}

// Has no time limit, and includes the start delay of the syncer task if that is still running.
void WaitForLogTasks() {
  std::unique_lock lock(Tasks().mu);
  Tasks().cv.wait(lock, [] { return Tasks().running == 0; });
}

}  // namespace app::util
