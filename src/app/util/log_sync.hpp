// The log upload: sends the log file's backups to the run mode's log-collection host, one
// multipart POST per file streamed from disk, removes each file the host accepted and then
// rotates the live file, so that its contents go up with the next run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/util/host_http.hpp"
#include "app/util/log_file.hpp"
#include "cvnlib/errors.hpp"

namespace app::util {

// The log-collection host of run modes other than "PROD" and "STAGE" (those two upload to
// the processing hosts of the host client's settings, with its trusted roots and headers).
struct LogUploadSettings {
  std::string dev_host = "logs-dev.linvarro.corvane.mn";
};

LogUploadSettings GetLogUploadSettings();
void SetLogUploadSettings(LogUploadSettings settings);
// The variable that overrides the development log host at start.
inline constexpr const char* kEnvDevLogHost = "LINVARRO_DEV_LOG_HOST";
void LoadLogUploadSettingsFromEnv();

// "https://<host>/v1/write_log" with the host of the run mode.
std::string LogUploadURL(std::string_view run_mode);

// The upload's own HTTPS client and connection pool (at most 20 idle connections, idle ones
// closed after 5 s, no proxy, 60 s per exchange, the host's certificate verified).
class LogUploadClient {
 public:
  LogUploadClient();
  ~LogUploadClient();
  LogUploadClient(const LogUploadClient&) = delete;
  LogUploadClient& operator=(const LogUploadClient&) = delete;

 private:
  friend struct LogUploadAccess;
  std::mutex mu_;
  void* handle_;  // CURL*, keeping its connections between uploads
};

struct LogUploadReply {
  long status = 0;
  std::string body;
};

// One multipart/form-data POST: the file part "log" (streamed from `path`, named by its base
// name) followed by one text field per entry of `fields`.
[[nodiscard]] cvnlib::Err LogUploadRequest(LogUploadClient& client, const std::string& url,
                                           const std::map<std::string, std::string>& fields,
                                           const std::string& path, LogUploadReply* reply);

// The uploader. Runs are serialised: a second caller waits for the first run to end.
class LogSyncer {
 public:
  LogSyncer() = default;
  LogSyncer(const LogSyncer&) = delete;
  LogSyncer& operator=(const LogSyncer&) = delete;

  // One run: every backup newest first, then the rotation of `file_logger`. Its failures go
  // to the process-wide log only.
  void SyncLog(const std::shared_ptr<Logger>& file_logger);

 private:
  [[nodiscard]] cvnlib::Err syncLog();

  std::mutex mux_;  // held for a whole run
  // A copy of the file logger's settings made at the first run, used only to list backups.
  std::unique_ptr<Logger> logger_;
  std::function<bool(const std::string&)> sync_;  // a hook this system leaves empty
  LogUploadClient client_;
};

// The uploader of the process (null until InitLogSyncer).
std::shared_ptr<LogSyncer> GlLogSyncer();

// Makes GlLogSyncer and starts its first run on a task of its own; nothing happens without
// a file logger. The hook is not stored.
void InitLogSyncer(std::function<bool(const std::string&)> sync);

// The text of an error in the log lines of the upload: the message alone for the plain
// file errors, the coded form otherwise.
std::string ErrorText(const cvnlib::BaseErrorType& e);

}  // namespace app::util
