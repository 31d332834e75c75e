/*
 * Fetches a version manifest over HTTPS and, when it names a newer build, downloads the Linux
 * executable, verifies its signature and puts it in the target's place. UpdateCheck labels the
 * thread's host requests, runs selfUpdateOperation and, after a replacement, starts a detached
 * task that restarts once it holds the operation lock. The settings, the restart hook and the
 * version awaiting its restart share one State behind a mutex. Host and key are read from the
 * environment on first use. A second mutex keeps checks from overlapping.
 */
#include "app/operation/self_update.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/crypto/update_signature.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/operation_lock.hpp"
#include "app/util/download.hpp"
#include "app/util/host_http.hpp"
#include "app/util/progress.hpp"
#include "app/util/registry.hpp"
#include "cvnlib/data_element.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process_runner.hpp"

namespace app::operation {

namespace {

namespace fs = std::filesystem;
using cvnlib::Err;
using cvnlib::NewErrByCode;
using ojson = nlohmann::ordered_json;

constexpr auto kBackendTimeout = std::chrono::seconds(5);
constexpr uint64_t kMaxExecutable = 512ull * 1024 * 1024;
constexpr uint64_t kMaxSignature = 4096;
constexpr unsigned kDownloadMode = 0700;
constexpr const char* kSignatureSuffix = ".sig";
constexpr const char* kDownloadSuffix = ".download";

constexpr const char* kMsgCheckFailed = "Хувилбар шалгахад алдаа гарлаа.";
constexpr const char* kMsgUpToDateEn = "Up to date [%s]";
constexpr const char* kMsgUpToDateMn = "Сүүлийн [%s] хувилбар ажиллаж байна.";
constexpr const char* kMsgDownloadFailed = "Хувилбар татахад алдаа гарлаа.";
constexpr const char* kMsgApplyFailed = "Хувилбар шинэчилэхэд алдаа гарлаа.";
constexpr const char* kMsgUpdated = "Хувилбар амжилттай шинэчиллээ [%s].";

// The label of the update check running on this thread. Its host requests name it as their
// program; the current-operation record stays with the cash-register operation that may be
// running beside the check.
thread_local const std::string* tl_check_label = nullptr;

// mu guards the other members and is released before a download or a restart begins, so a long
// check does not block the getters and setters. A check takes g_check_mu first and mu inside it.
struct State {
  std::mutex mu;
  bool loaded = false;
  std::string host = kDefaultUpdateHost;
  std::string key;
  std::string target;
  std::function<void()> restart;
  bool warned_no_key = false;
  // The version applied by a check whose restart has not come yet.
  std::string pending_version;
};

State& S() {
  static auto* s = new State();  // read by the restart task, which may outlive main
  return *s;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The caller holds mu. `loaded` is set before anything is read, so an unreadable key file is
// reported once and not tried again. A key given directly wins over the key file, and a file
// counts only below 16 * 1024 bytes: 16383 is accepted, 16384 is not.
void LoadSettingsLocked(State& s) {
  if (s.loaded) return;
  s.loaded = true;
  if (auto host = Env(kEnvUpdateHost); !host.empty()) s.host = host;
  if (auto key = Env(kEnvUpdatePublicKey); !key.empty()) {
    s.key = key;
  } else if (auto file = Env(kEnvUpdatePublicKeyFile); !file.empty()) {
    std::string text, why;
    if (platform::ReadWholeFile(file, &text, &why) && text.size() < 16 * 1024) {
      s.key = text;
    } else {
      cvnlib::LOGError("Update publisher key file %s cannot be read: %s", file, why);
    }
  }
}

// The one check at a time (a second caller waits for the first).
std::mutex g_check_mu;

SelfUpdateResult Result(bool updated, std::string message, Err err) {
  return SelfUpdateResult{updated, std::move(message), std::move(err)};
}

// Shared exit for failures between the version comparison and the replacement: the message stays
// the same, and the reason goes only into the error.
SelfUpdateResult DownloadFailed(const std::string& why) {
  return Result(false, kMsgDownloadFailed,
                NewErrByCode("009", "", cvnlib::Format("Update version error: %s", why)));
}

std::string TargetPath() {
  std::lock_guard lock(S().mu);
  return S().target.empty() ? platform::ExecutablePath() : S().target;
}

// Takes the operation lock (waiting while another operation holds it), restarts, and gives the
// lock back when the restart returns (a restart that worked ends the process before).
void StartRestartTask() {
  // Copied here, because the detached thread runs it later without holding mu.
  std::function<void()> hook;
  {
    std::lock_guard lock(S().mu);
    hook = S().restart;
  }
  if (!hook) hook = [] { (void)util::RestartSelf(""); };
  std::thread([hook] {
    // LockOperation yields an error while another operation holds the lock; the task then blocks
    // in WaitLockOperation, so both paths reach hook() owning the lock that is released after it.
    if (data::LockOperation(kLockRestart)) {
      cvnlib::LOGInfo("Self-update restart waits for operation [%s]", data::OperationLockOwner());
      data::WaitLockOperation(kLockRestart);
    }
    hook();
    data::UnlockOperation();
  }).detach();
}

}  // namespace

nlohmann::ordered_json ToJSON(const LinvarAppVersion& v) {
  ojson j;
  j["build_date"] = v.BuildDate;
  j["os_type"] = v.OsType;
  j["version"] = v.Version;
  j["path"] = v.Path;
  j["path_linux"] = v.PathLinux;
  j["path_linux_arm"] = v.PathLinuxArm;
  j["path_mac_arm"] = v.PathMacArm;
  return j;
}

// Throws when the manifest is not an object, which selfUpdateOperation turns into error "002". A
// member that is absent or not a string leaves its field alone: {"version": 5} does not set
// Version.
void from_json(const nlohmann::ordered_json& j, LinvarAppVersion& v) {
  if (!j.is_object()) throw std::invalid_argument("the manifest is not a JSON object");
  auto text = [&](const char* key, std::string& out) {
    if (j.contains(key) && j[key].is_string()) out = j[key].get<std::string>();
  };
  text("build_date", v.BuildDate);
  text("os_type", v.OsType);
  text("version", v.Version);
  text("path", v.Path);
  text("path_linux", v.PathLinux);
  text("path_linux_arm", v.PathLinuxArm);
  text("path_mac_arm", v.PathMacArm);
}

std::string GlUpdateServerHost() {
  std::lock_guard lock(S().mu);
  LoadSettingsLocked(S());
  return S().host;
}

void SetGlUpdateServerHost(std::string host) {
  std::lock_guard lock(S().mu);
  // Loading first matters: otherwise the first later getter would load the environment's host over
  // the one set here. SetUpdatePublisherKey does the same for the key.
  LoadSettingsLocked(S());
  S().host = std::move(host);
}

std::string UpdatePublisherKey() {
  std::lock_guard lock(S().mu);
  LoadSettingsLocked(S());
  return S().key;
}

void SetUpdatePublisherKey(std::string key) {
  std::lock_guard lock(S().mu);
  LoadSettingsLocked(S());
  S().key = std::move(key);
  // Lets the missing-key error be logged once more if the new key is empty.
  S().warned_no_key = false;
}

void SetSelfUpdateTarget(std::string path) {
  std::lock_guard lock(S().mu);
  S().target = std::move(path);
  // The pending build was applied to the previous target and says nothing about the new one.
  S().pending_version.clear();
}

void SetRestartHook(std::function<void()> hook) {
  std::lock_guard lock(S().mu);
  S().restart = std::move(hook);
}

std::string ManifestPath(std::string_view runMode) {
  if (runMode == "STAGE") return "/up/linvarro_stage/linvarro.json";
  if (runMode == "DEV") return "/up/linvarro_dev/linvarro.json";
  return "/up/linvarro/linvarro.json";
}

// Returns "008" for an invalid URL, "005" when the request could not be sent or answered, and
// "002" for a body that was cut short or is not JSON. With a null `out` the reply is not examined.
// A status other than "200 OK" is only logged; the body then decides.
Err GetBackend(const std::string& url, const std::map<std::string, std::string>* query,
               nlohmann::ordered_json* out) {
  std::string why;
  if (!util::ValidURL(url, &why)) {
    cvnlib::LOGError("Config ERR %s", why);
    return NewErrByCode("008");
  }
  util::HttpRequest req;
  req.method = "GET";
  req.url = url;
  if (query != nullptr && !query->empty()) {
    req.url += (url.find('?') == std::string::npos ? "?" : "&") + util::FormEncode(*query);
  }
  req.timeout = kBackendTimeout;
  util::SetRequestHeader(req.headers);
  // Has to follow SetRequestHeader, so that the check's label is the Program-Name that goes out.
  // An empty label in the mode "NORMAL" gives "- [NORMAL]".
  if (tl_check_label != nullptr) {
    const std::string& label = *tl_check_label;
    req.headers.Set("Program-Name", cvnlib::Format("%s [%s]", label.empty() ? "-" : label,
                                                   data::ReadConfig().MspSettings.InitMode));
  }
  req.headers.Set("Content-Type", "application/json");
  util::HttpReply reply;
  if (!util::GlHTTPTransport()->Send(req, &reply, &why)) {
    cvnlib::LOGError("Backend Send ERR %s %s", why, req.url);
    return NewErrByCode("005", cvnlib::Format("Connection Error %s", why));
  }
  if (out == nullptr) return std::nullopt;
  if (reply.status_line != "200 OK") {
    cvnlib::LOGError("Backend Result ERR Http %s %s", reply.status_line, req.url);
  }
  if (!reply.body_error.empty() || !util::ParseFirstJSON(reply.body, out, &why)) {
    if (!reply.body_error.empty()) why = reply.body_error;
    cvnlib::LOGError("Fail Decode Problem  %s", why);
    return NewErrByCode("002", why);
  }
  return std::nullopt;
}

SelfUpdateResult selfUpdateOperation() {
  // Held to the end, since two checks would write the same download file. The waiting caller then
  // sees the first one's pending_version and does not fetch that build again.
  std::lock_guard check(g_check_mu);
  util::ProgressJSON progress;
  const std::string runMode = data::GlRunMode();
  const std::string url = "https://" + GlUpdateServerHost() + ManifestPath(runMode);

  ojson raw;
  LinvarAppVersion manifest;
  Err err = GetBackend(url, nullptr, &raw);
  if (!err) {
    try {
      from_json(raw, manifest);
    } catch (const std::exception& e) {
      cvnlib::LOGError("Fail Decode Problem  %s", std::string(e.what()));
      err = NewErrByCode("002", std::string(e.what()));
    }
  }
  if (err) {
    return Result(false, kMsgCheckFailed,
                  NewErrByCode("008", cvnlib::Format("Version check error: %s", err->Error())));
  }
  progress.SendAndAddPercent(10);

  const std::string running = data::GlVersion();
  std::string pending;
  {
    std::lock_guard lock(S().mu);
    pending = S().pending_version;
  }
  // A build applied by an earlier check and waiting for its restart counts as running.
  const std::string newest =
      !pending.empty() && cvnlib::VersionOrdinal(running) < cvnlib::VersionOrdinal(pending)
          ? pending
          : running;
  // An equal or older manifest ends here, so a check never goes back a version. Running "1.2.0"
  // with "1.3.0" pending and "1.3.0" offered is up to date, though the message still names the
  // running "1.2.0".
  if (!(cvnlib::VersionOrdinal(newest) < cvnlib::VersionOrdinal(manifest.Version))) {
    const bool en = data::ReadConfig().AppLang == "en";
    return Result(false, cvnlib::Format(en ? kMsgUpToDateEn : kMsgUpToDateMn, running),
                  std::nullopt);
  }

  const std::string key = UpdatePublisherKey();
  if (key.empty()) {
    bool first = false;
    {
      std::lock_guard lock(S().mu);
      first = !S().warned_no_key;
      S().warned_no_key = true;
    }
    if (first) {
      cvnlib::LOGError("Version %s is offered, but no update publisher key is configured (%s)",
                       manifest.Version, kEnvUpdatePublicKey);
    }
    return DownloadFailed("no update publisher key is configured");
  }
  // The signature's address is this one plus a suffix, so the test covers both downloads.
  if (!manifest.PathLinux.starts_with("https://")) {
    return DownloadFailed(
        cvnlib::Format("the executable's address %q is not https", manifest.PathLinux));
  }

  const std::string target = TargetPath();
  if (target.empty()) return DownloadFailed("the program's own executable cannot be found");
  const std::string downloaded = target + kDownloadSuffix;
  // Removes the download on each return from here on. It is declared before `out` and so destroyed
  // after it, when the file is no longer open; the error code swallows the case that the file is
  // already gone.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } cleanup{downloaded};

  platform::OutFile out;
  std::string why;
  if (!out.Create(downloaded, kDownloadMode, &why)) return DownloadFailed(why);
  crypto::Sha256 hash;
  util::DownloadOptions options;
  options.max_bytes = kMaxExecutable;
  util::DownloadResult result;
  std::string writeError;
  const bool whole = util::Download(
      manifest.PathLinux, options,
      [&](const char* d, size_t n) {
        hash.Update(d, n);
        return out.Write(d, n, &writeError);
      },
      &result, &why);
  // Status 0 means no HTTP reply came, so only `why` can explain it. A refusing status is reported
  // next, and last an incomplete body, where a local write error takes precedence over the
  // transfer's.
  if (result.status == 0) return DownloadFailed(why);
  progress.SendAndAddPercent(50);
  if (result.status != 200) return DownloadFailed(result.status_line);
  if (!whole) return DownloadFailed(writeError.empty() ? why : writeError);
  // Both must succeed before the file may replace the executable, since a write error can show up
  // as late as the sync or the close.
  if (!out.Sync(&why) || !out.Close(&why)) return DownloadFailed(why);
  const std::string digest = hash.FinalHex();

  std::string signature;
  util::DownloadOptions sigOptions;
  sigOptions.max_bytes = kMaxSignature;
  sigOptions.total = std::chrono::seconds(30);
  util::DownloadResult sigResult;
  const bool sigWhole = util::Download(
      manifest.PathLinux + kSignatureSuffix, sigOptions,
      [&](const char* d, size_t n) {
        signature.append(d, n);
        return true;
      },
      &sigResult, &why);
  if (!sigWhole || sigResult.status != 200) {
    return DownloadFailed(cvnlib::Format("the signature cannot be fetched: %s",
                                         sigResult.status != 0 ? sigResult.status_line : why));
  }
  // The target is untouched up to this point; a refusal returns before ReplaceExecutable, and
  // `cleanup` deletes the download.
  if (!crypto::VerifyUpdate(key, manifest.Version, digest, signature, &why)) {
    cvnlib::LOGError("Update %s refused: %s", manifest.Version, why);
    return DownloadFailed(why);
  }

  const bool applied = platform::ReplaceExecutable(target, downloaded, &why);
  progress.SendAndAddPercent(40);
  if (!applied) {
    return Result(false, kMsgApplyFailed,
                  NewErrByCode("008", "", cvnlib::Format("Update apply error: %s", why)));
  }
  {
    std::lock_guard lock(S().mu);
    S().pending_version = manifest.Version;
  }
  return Result(true, cvnlib::Format(kMsgUpdated, manifest.Version), std::nullopt);
}

SelfUpdateResult UpdateCheck(std::string_view label) {
  if (platform::ExecutablePath().empty()) {
    cvnlib::LOGDebug("exterr %#v", "the program's own executable cannot be found");
  }
  const std::string own(label);
  // The earlier pointer is kept so that a nested check gives the outer label back. `restore` is
  // declared after `own` and destroyed before it, so the thread's pointer does not outlive the
  // text it points to.
  const std::string* const outer = tl_check_label;
  tl_check_label = &own;
  struct Restore {
    const std::string* outer;
    ~Restore() { tl_check_label = outer; }
  } restore{outer};
  cvnlib::LOGDebug("*** Update Check start ***");
  SelfUpdateResult r = selfUpdateOperation();
  if (r.updated) {
    StartRestartTask();
  } else if (r.err) {
    cvnlib::LOGError("Check update Result %s", *r.err);
  }
  cvnlib::LOGDebug("*** Update Check end ***");
  return r;
}

}  // namespace app::operation
