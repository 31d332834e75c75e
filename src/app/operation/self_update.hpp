// The bridge's own update: the update server's manifest of the run mode names the newest
// version and its executable; a newer one is downloaded, checked against the publisher's
// Ed25519 signature (over the version and the file's SHA-256, published beside the executable
// as "<path>.sig"), put in place of the running executable with a rollback on failure, and the
// service is restarted once no operation holds the terminal.
//
//   SelfUpdateResult r = UpdateCheck("FromCron");  // r.updated, r.message, r.err
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cvnlib/errors.hpp"

namespace app::operation {

// The manifest of the update server (also what the `version` command prints).
struct LinvarAppVersion {
  std::string BuildDate;     // build_date
  std::string OsType;        // os_type
  std::string Version;       // version
  std::string Path;          // path: the Windows executable
  std::string PathLinux;     // path_linux
  std::string PathLinuxArm;  // path_linux_arm
  std::string PathMacArm;    // path_mac_arm
};
nlohmann::ordered_json ToJSON(const LinvarAppVersion& v);
// Reads the members that are texts; others are left as they were.
void from_json(const nlohmann::ordered_json& j, LinvarAppVersion& v);

// --- settings ---
inline constexpr const char* kDefaultUpdateHost = "update.linvarro.corvane.mn";
inline constexpr const char* kEnvUpdateHost = "LINVARRO_UPDATE_HOST";
// The publisher's public key: 64 hex digits or PEM, in the variable or in the named file.
inline constexpr const char* kEnvUpdatePublicKey = "LINVARRO_UPDATE_PUBLIC_KEY";
inline constexpr const char* kEnvUpdatePublicKeyFile = "LINVARRO_UPDATE_PUBLIC_KEY_FILE";

// The update server's host ("host" or "host:port"); the variable, else the default.
std::string GlUpdateServerHost();
void SetGlUpdateServerHost(std::string host);
// The publisher's public key; empty when none is configured (then no update is applied).
std::string UpdatePublisherKey();
void SetUpdatePublisherKey(std::string key);

// The manifest's path on the update server for a run mode.
std::string ManifestPath(std::string_view runMode);

// --- the operations ---
struct SelfUpdateResult {
  bool updated = false;
  std::string message;  // for the user
  cvnlib::Err err;
};

// GET of a JSON document with the bridge's headers and a 5 s time-out; the reply is decoded
// into `out` when given. "008" for a URL that cannot be used, "005" without a reply, "002"
// for a body that is no JSON.
[[nodiscard]] cvnlib::Err GetBackend(const std::string& url,
                                     const std::map<std::string, std::string>* query,
                                     nlohmann::ordered_json* out);

// One check: manifest, version order, download, signature, apply. Checks never overlap.
SelfUpdateResult selfUpdateOperation();

// The check under a caller's label, which its host requests carry as their program (the
// current-operation record is not touched); after an update the restart runs on a task of its
// own once it holds the operation lock. A failure is logged "Check update Result %s".
SelfUpdateResult UpdateCheck(std::string_view label);

// --- seams ---
// The file the update replaces (default: the running executable). Empty restores it.
void SetSelfUpdateTarget(std::string path);
// What restarts the service (default: RestartSelf). Empty restores it.
void SetRestartHook(std::function<void()> hook);
// The lock name the restart holds while it runs.
inline constexpr const char* kLockRestart = "SELFUPDATE";

}  // namespace app::operation
