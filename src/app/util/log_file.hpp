// The rotating log file behind the process-wide log: records end with a marker byte, the file
// is renamed to a time-stamped backup at its size limit, and a clean-up task of its own removes
// old backups and compresses the rest. InitLogWriter sets it up for the run mode at start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cvnlib/errors.hpp"

namespace app::util {

// The settings of one log file (their keys in the Go-era configuration in brackets).
struct LoggerSettings {
  std::string Filename;         // (filename) path of the live log file
  int MaxSize = 0;              // (maxsize) megabytes of one file; 0 means 100
  int MaxAge = 0;               // (maxage) days a backup stays; 0 means no age limit
  int MaxBackups = 0;           // (maxbackups) backups kept; 0 means no count limit
  bool LocalTime = false;       // (localtime) backup names carry local time, else UTC
  bool Compress = false;        // (compress) backups are gzip-compressed by the clean-up
  uint8_t LogEndCharacter = 0;  // (log_end_character) written after every record; 0: none
};

// One backup found on disk.
struct LogInfo {
  std::chrono::system_clock::time_point timestamp;  // the time read from its name
  std::string name;                                 // base name in the log folder
  uint64_t size = 0;
  bool is_dir = false;
};

// The file logger. Write, Close and Rotate may be called from any thread.
class Logger {
 public:
  explicit Logger(LoggerSettings settings);
  ~Logger();  // stops the clean-up task (a pass in progress finishes first)
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const LoggerSettings& Settings() const { return settings_; }

  // Appends one record and the end byte; opens or rotates the file as needed. `written` gets
  // the count of the record's bytes written (the end byte not counted). Without `flush` the
  // record may wait in the file's buffer until a later flush, a rotation or the process's end.
  [[nodiscard]] cvnlib::Err Write(std::string_view record, size_t* written = nullptr,
                                  bool flush = true);
  // Hands what is buffered to the file.
  [[nodiscard]] cvnlib::Err Flush();
  // Closes the live file; the next Write opens it again.
  [[nodiscard]] cvnlib::Err Close();
  // Renames the live file to a backup and starts a new, empty one.
  [[nodiscard]] cvnlib::Err Rotate();

  // The backups in the log folder, plain and compressed, newest first.
  [[nodiscard]] cvnlib::Err OldLogFiles(std::vector<LogInfo>* out) const;
  // One clean-up pass (count limit, age limit, compression), as the clean-up task runs it.
  [[nodiscard]] cvnlib::Err MillRunOnce();
  // Waits until no clean-up request is waiting or running (for tests and orderly shutdown).
  void WaitForCleanup();

  std::string Dir() const;
  // The backup name for a rotation at `t` (no uniqueness check).
  std::string BackupName(std::chrono::system_clock::time_point t) const;

  // Bytes in the live file, end bytes included (0 while closed).
  int64_t Size() const;

 private:
  int64_t Limit() const;
  cvnlib::Err OpenExistingOrNew(size_t n);
  cvnlib::Err OpenNew();
  cvnlib::Err CloseLocked();
  cvnlib::Err RotateLocked();
  void Mill();
  void MillRun();
  std::string UniqueBackupName() const;

  const LoggerSettings settings_;

  mutable std::mutex mu_;  // guards writing, closing and rotating
  std::FILE* file_ = nullptr;
  int64_t size_ = 0;

  // The one-slot queue of clean-up requests and the task behind it.
  std::once_flag start_mill_;
  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_running_ = false;
  bool mill_stop_ = false;
  std::thread mill_thread_;
};

// Reads the time out of a backup name "<prefix><time><ext>" (read as UTC); fails with
// "mismatched prefix", "mismatched extension" or an unreadable time for other names.
[[nodiscard]] cvnlib::Err TimeFromName(std::string_view name, std::string_view prefix,
                                       std::string_view ext,
                                       std::chrono::system_clock::time_point* out);

// Gzip-compresses `src` into `dst` (default level, the source's permission bits) and removes
// the source; on failure the target is removed.
[[nodiscard]] cvnlib::Err CompressLogFile(const std::string& src, const std::string& dst);

// The writer behind the process-wide log: every record goes to the file logger and, in an
// interactive run, to standard output as well (even when the file refuses it).
class LogWriter {
 public:
  LogWriter(std::shared_ptr<Logger> file, bool console)
      : file_(std::move(file)), console_(console) {}
  // One write per sink: the console's copy goes out at once, the file's is flushed only for an
  // error line (the rest with the next flush, rotation or the process's end).
  [[nodiscard]] cvnlib::Err Write(std::string_view record);
  bool Console() const { return console_; }

 private:
  std::shared_ptr<Logger> file_;
  bool console_;
  std::mutex console_mu_;
};

// The process-wide file logger and writer (null until InitLogWriter).
std::shared_ptr<Logger> GlFileLogger();
std::shared_ptr<LogWriter> GlLogWriter();

// The log file's settings for a run mode, in the folder `dir`.
LoggerSettings LogSettingsForRunMode(std::string_view run_mode, const std::string& dir);

// Replaces the check whether the process runs in a console rather than under the service
// manager (tests); empty restores the service wrapper's own answer.
void SetInteractiveCheck(std::function<bool()> check);

// Opens the rotating log file of the run mode in the log folder, points the process-wide log
// at it (and at standard output in an interactive run) and starts the log upload 5 s later.
void InitLogWriter();
// The same with the log folder given (InitLogWriter uses GlAppLogDir).
void InitLogWriterIn(const std::string& log_dir);

// The hook handed to the log upload; answers false for any path.
bool Sync(const std::string& path);

// Background tasks of the log (the delayed upload start, upload runs): started through
// StartLogTask so that tests and shutdown can wait for them with WaitForLogTasks.
void StartLogTask(std::function<void()> task);
void WaitForLogTasks();

}  // namespace app::util
