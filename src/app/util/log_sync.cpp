/*
 * Uploads log backups over HTTPS with libcurl and deletes those answered with status 200.
 * InitLogSyncer publishes the uploader and queues a run; the run lists the backups, builds the
 * address from the run mode and posts the files one after another through one curl handle. An
 * exchange without an HTTP answer ends the run before the live file is rotated, while a status
 * other than 200 just leaves that backup on disk. The settings and the uploader sit in
 * process-wide slots, each behind its own mutex.
 */
#include "app/util/log_sync.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "platform/json_decode.hpp"

namespace app::util {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUploadPath = "/v1/write_log";
constexpr std::string_view kFilePart = "log";
constexpr std::string_view kFilePartType = "application/octet-stream";
// The fields that go with every file.
constexpr std::string_view kTitleField = "title";
constexpr std::string_view kTitleValue = "Linvarro";
constexpr std::string_view kAuthorField = "author";
constexpr std::string_view kAuthorValue = "Corvane";

// Covers connecting, sending and the reply together: a plain 100 MB backup has to average about
// 1.7 MB a second to finish in time. curl_easy_setopt is variadic and reads numeric options as
// long, so these constants must keep that type.
constexpr long kExchangeTimeoutMs = 60 * 1000;
constexpr long kMaxIdleConnections = 20;
constexpr long kIdleCloseSeconds = 5;
constexpr long kStatusAccepted = 200;
constexpr uint8_t kRecordEnd = 0x03;

// Sets no Code; ErrorText prints an error with an empty Code as its message alone.
cvnlib::BaseErrorType PlainError(std::string message) {
  cvnlib::BaseErrorType e;
  e.Message = std::move(message);
  e.Module = cvnlib::GlModuleName();
  return e;
}

struct SettingsSlot {
  std::mutex mu;
  LogUploadSettings settings;
};

// The slot is allocated once and not destroyed, so a log task still running while the process
// exits finds a usable mutex and settings.
SettingsSlot& Settings() {
  static auto* s = new SettingsSlot;
  return *s;
}

struct SyncerSlot {
  std::mutex mu;
  std::shared_ptr<LogSyncer> syncer;
};

SyncerSlot& Syncer() {
  static auto* s = new SyncerSlot;
  return *s;
}

// libcurl's global set-up has to come before the first handle. The function-local static runs it
// once, even when several clients are constructed at the same time.
void CurlGlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// libcurl may deliver a reply in several pieces, so each call appends. Returning a count other
// than the one received would make libcurl abort the transfer with a write error.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

struct LogUploadAccess {
  static CURL* Handle(LogUploadClient& c) { return static_cast<CURL*>(c.handle_); }
  static std::mutex& Mutex(LogUploadClient& c) { return c.mu_; }
};

LogUploadSettings GetLogUploadSettings() {
  std::lock_guard lock(Settings().mu);
  return Settings().settings;
}

void SetLogUploadSettings(LogUploadSettings settings) {
  std::lock_guard lock(Settings().mu);
  Settings().settings = std::move(settings);
}

void LoadLogUploadSettingsFromEnv() {
  const char* dev = std::getenv(kEnvDevLogHost);
  if (dev == nullptr || *dev == '\0') return;
  LogUploadSettings s = GetLogUploadSettings();
  s.dev_host = dev;
  SetLogUploadSettings(std::move(s));
}

std::string LogUploadURL(std::string_view run_mode) {
  // The processing hosts themselves, not the server choice of the host helpers.
  const HostClientSettings hosts = GetHostClientSettings();
  // The comparison is exact: "PROD" and "STAGE" pick their hosts, and other text, including "prod"
  // or an empty mode, goes to the development host.
  const std::string host = run_mode == "PROD"    ? hosts.production_host
                           : run_mode == "STAGE" ? hosts.staging_host
                                                 : GetLogUploadSettings().dev_host;
  return "https://" + host + std::string(kUploadPath);
}

std::string ErrorText(const cvnlib::BaseErrorType& e) {
  return e.Code.empty() ? e.Message : e.Error();
}

// --- the client ---

LogUploadClient::LogUploadClient() {
  CurlGlobalInit();
  handle_ = curl_easy_init();
}

LogUploadClient::~LogUploadClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// Returns an error when no complete HTTP exchange took place; a status such as 500 is no error
// here and reaches the caller in the reply. The reply is reset first, so after a failure it reads
// status 0 with an empty body.
cvnlib::Err LogUploadRequest(LogUploadClient& client, const std::string& url,
                             const std::map<std::string, std::string>& fields,
                             const std::string& path, LogUploadReply* reply) {
  *reply = LogUploadReply{};
  // The file is streamed by the client when the body is sent; opening it here first tells a
  // missing backup apart from a transport failure.
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    const std::string why = std::generic_category().message(errno);
    cvnlib::LOGError("Open Error Path: [%s] Error: [%s] ", path, why);
    return PlainError(cvnlib::Format("open %s: %s", path, why));
  }

  {
    CURLU* u = curl_url();
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) {
      const std::string why = cvnlib::Format("parse %q: %s", url, curl_url_strerror(rc));
      cvnlib::LOGError("Config ERR %s", why);
      return PlainError(why);
    }
  }

  // Held until the function returns, because a curl easy handle must not be used by two threads at
  // once; a second upload through this client waits for the whole exchange.
  std::lock_guard lock(LogUploadAccess::Mutex(client));
  CURL* h = LogUploadAccess::Handle(client);
  if (h == nullptr) return PlainError("upload client not available");
  // Resetting the options keeps the handle's connection pool.
  curl_easy_reset(h);

  curl_mime* mime = curl_mime_init(h);
  curl_slist* headers = nullptr;
  auto cleanup = [&] {
    curl_mime_free(mime);
    curl_slist_free_all(headers);
  };

  CURLcode rc = CURLE_OK;
  curl_mimepart* part = curl_mime_addpart(mime);
  if (part == nullptr) rc = CURLE_OUT_OF_MEMORY;
  if (rc == CURLE_OK) rc = curl_mime_name(part, std::string(kFilePart).c_str());
  if (rc == CURLE_OK) rc = curl_mime_filedata(part, path.c_str());  // base name as file name
  if (rc == CURLE_OK) rc = curl_mime_type(part, std::string(kFilePartType).c_str());
  // rc carries the first failure through the chain, so later steps are skipped and one check below
  // reports it. libcurl copies the names and values into the parts, but reads the file during the
  // transfer.
  for (const auto& [name, value] : fields) {
    if (rc != CURLE_OK) break;
    part = curl_mime_addpart(mime);
    if (part == nullptr) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    rc = curl_mime_name(part, name.c_str());
    if (rc == CURLE_OK) rc = curl_mime_data(part, value.data(), value.size());
  }
  if (rc != CURLE_OK) {
    cleanup();
    return PlainError(cvnlib::Format("multipart body: %s", curl_easy_strerror(rc)));
  }

  const std::string ca_file = GetHostClientSettings().ca_file;
  HttpHeaders list;
  SetRequestHeader(&list);  // the standard host headers; no Authorization
  for (const auto& [name, value] : list) {
    // "Name;" is how the client sends a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a large file.
  headers = curl_slist_append(headers, "Expect:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kExchangeTimeoutMs);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleCloseSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  // HTTP error statuses do not make this call fail: rc tells of the transport, status of the
  // host's answer. The mime parts and headers have to live until it returns.
  rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this call's buffers.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  cleanup();
  if (rc != CURLE_OK) {
    std::string why = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') why += cvnlib::Format(": %s", errbuf);
    return PlainError(cvnlib::Format("Post %q: %s", url, why));
  }
  reply->status = status;
  reply->body = std::move(body);
  return {};
}

// --- the uploader ---

void LogSyncer::SyncLog(const std::shared_ptr<Logger>& file_logger) {
  std::lock_guard lock(mux_);
  // The copy is made under the run lock, so two first runs at once make only one.
  if (!logger_ && file_logger) {
    LoggerSettings s = file_logger->Settings();
    s.LogEndCharacter = kRecordEnd;
    logger_ = std::make_unique<Logger>(std::move(s));
  }
  // Rotation depends on this result: after an error the run leaves the live file in place instead
  // of adding another backup to those still waiting.
  if (auto e = syncLog()) {
    cvnlib::WriteLogLine(cvnlib::Format("Prev Sync Error: %s", ErrorText(*e)));
    return;
  }
  if (file_logger) {
    if (auto e = file_logger->Rotate()) {
      cvnlib::WriteLogLine(cvnlib::Format("Rotate Error: %s", ErrorText(*e)));
    }
  }
}

cvnlib::Err LogSyncer::syncLog() {
  if (!logger_) return PlainError("Logger is nil");
  std::vector<LogInfo> files;
  if (auto e = logger_->OldLogFiles(&files)) return e;

  const fs::path dir = logger_->Dir();
  for (const auto& f : files) {
    if (f.is_dir) continue;
    const std::string path = (dir / f.name).string();
    const std::string url = LogUploadURL(cvnlib::GlLibRunMode());
    const std::map<std::string, std::string> fields = {
        {std::string(kTitleField), std::string(kTitleValue)},
        {std::string(kAuthorField), std::string(kAuthorValue)},
    };
    LogUploadReply reply;
    // The first failure ends the run, so the older backups after this one are not tried and
    // SyncLog skips the rotation.
    if (auto e = LogUploadRequest(client_, url, fields, path, &reply)) {
      cvnlib::LOGError("LogUploadRequest err %s", ErrorText(*e));
      return e;
    }
    // The loop still ends without an error: with answers 200, 500 and 200 the middle backup stays,
    // the other two go, and the live file is rotated.
    if (reply.status != kStatusAccepted) continue;  // stays for a later run

    // The status alone decides the removal; an unreadable reply is logged and leaves `out` null. A
    // file that is already gone sets no error in `ec`, so that case does not end the run.
    std::error_code ec;
    fs::remove(path, ec);
    nlohmann::json out;
    try {
      out = platform::DecodeFirstJson(reply.body);  // what follows the first value is ignored
    } catch (const std::exception& ex) {
      cvnlib::LOGError("Log Finished decErr %v\n", std::string(ex.what()));
    }
    if (ec) {
      cvnlib::LOGError("Log Finished FileRemove err %v\n", ec.message());
      return cvnlib::NewErrByCode("002", ec.message());
    }
    cvnlib::LOGDebug("Log Finished out %+v\n", out);
  }
  return {};
}

std::shared_ptr<LogSyncer> GlLogSyncer() {
  std::lock_guard lock(Syncer().mu);
  return Syncer().syncer;
}

// A second call replaces the published uploader; a run of the earlier one keeps it alive through
// the shared pointer its task captured.
void InitLogSyncer(std::function<bool(const std::string&)>) {
  if (!GlFileLogger()) return;
  auto syncer = std::make_shared<LogSyncer>();
  {
    std::lock_guard lock(Syncer().mu);
    Syncer().syncer = syncer;
  }
  StartLogTask([syncer] { syncer->SyncLog(GlFileLogger()); });
}

}  // namespace app::util
