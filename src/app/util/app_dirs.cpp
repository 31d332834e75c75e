#include "app/util/app_dirs.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "platform/folders.hpp"
#include "platform/process_runner.hpp"
#include "platform/registry_store.hpp"

namespace app::util {

namespace {
constexpr unsigned kDirMode = 0755;
constexpr unsigned kLogDirMode = 0700;  // the log is for the service's owner only

std::mutex g_mu;
std::string g_local, g_global, g_system, g_log, g_cache, g_log_option;

std::string AppFolder(const std::string& base) {
  return platform::JoinPath(platform::JoinPath(base, GlVendorName), GlAppName);
}

// The last resort for a folder whose default cannot be made (a console run whose HOME cannot
// be written): "linvarro-data/<kind>" in the configuration file's folder, which the run can
// read its settings from and so most likely write.
std::string BesideConfig(const std::string& workingDir, const char* kind) {
  std::string file = data::GlConfigFileName();
  if (file.empty() || file.front() != '/') file = platform::JoinPath(workingDir, file);
  const size_t slash = file.find_last_of('/');
  const std::string dir = slash == 0 ? "/" : file.substr(0, slash);
  return platform::JoinPath(platform::JoinPath(dir, "linvarro-data"), kind);
}

bool Usable(const std::string& dir) {
  return platform::MakeDirs(dir, kDirMode, nullptr) && platform::IsWritableDir(dir);
}

// A folder named by its environment value is used as it is; a default one that cannot be made
// falls back to `fallback`, with a warning added to `notices`.
std::string DefaultOrFallback(const std::string& dir, bool named, const char* what,
                              const std::string& fallback, std::vector<std::string>& notices) {
  if (named || platform::MakeDirs(dir, kDirMode, nullptr)) return dir;
  notices.push_back(
      cvnlib::Format("%s folder %s cannot be written; using %s instead", what, dir, fallback));
  return fallback;
}
}  // namespace

std::string GlAppDirLocal() {
  std::lock_guard lock(g_mu);
  return g_local;
}
std::string GlAppDirGlobal() {
  std::lock_guard lock(g_mu);
  return g_global;
}
std::string GlAppDirSystem() {
  std::lock_guard lock(g_mu);
  return g_system;
}
std::string GlAppLogDir() {
  std::lock_guard lock(g_mu);
  return g_log;
}
std::string GlAppDirCache() {
  std::lock_guard lock(g_mu);
  return g_cache;
}

void SetGlAppLogDir(std::string logOption) {
  std::lock_guard lock(g_mu);
  g_log_option = logOption;
  g_log = std::move(logOption);
}

bool setDirectories(std::string* error) {
  const std::string local = platform::WorkingDirectory();
  if (local.empty()) {
    if (error) *error = "getwd: the working directory cannot be read";
    return false;
  }
  std::vector<std::string> notices;
  const std::string global = DefaultOrFallback(AppFolder(platform::RoamingAppDataDir()),
                                               platform::RoamingAppDataDirFromEnvironment(),
                                               "Roaming", BesideConfig(local, "roaming"), notices);
  if (!platform::MakeDirs(global, kDirMode, error)) return false;
  std::string system = AppFolder(platform::MachineAppDataDir());
  // A user who may not write the default system folder (a console run without root) keeps the
  // system data in a folder of its own, or beside the configuration file when that cannot be
  // made either; a folder named by PROGRAMDATA is used as it is.
  if (!platform::MachineAppDataDirFromEnvironment() && !Usable(system)) {
    std::string own = AppFolder(platform::UserDataDir());
    if (!Usable(own)) own = BesideConfig(local, "system");
    notices.push_back(
        cvnlib::Format("System folder %s cannot be written; using %s instead", system, own));
    system = own;
  }
  if (!platform::MakeDirs(system, kDirMode, error)) return false;
  std::string option;
  {
    std::lock_guard lock(g_mu);
    option = g_log_option;
  }
  const std::string log = option.empty() ? platform::JoinPath(system, kLogSubdir)
                                         : platform::JoinPath(option, GlAppName);
  (void)platform::MakeDirs(log, kLogDirMode, nullptr);  // the log writer reports this one
  const std::string cache = DefaultOrFallback(AppFolder(platform::LocalAppDataDir()),
                                              platform::LocalAppDataDirFromEnvironment(), "Cache",
                                              BesideConfig(local, "cache"), notices);
  if (!platform::MakeDirs(cache, kDirMode, error)) return false;
  for (const std::string& notice : notices) cvnlib::LOGWarn("%s", notice);
  std::lock_guard lock(g_mu);
  g_local = local;
  g_global = global;
  g_system = system;
  g_log = log;
  g_cache = cache;
  return true;
}

void InitAppDirs() {
  const std::string mode = data::GlRunMode();
  if (mode != "PROD") cvnlib::LOGInfo(mode == "STAGE" ? "GlRunModeStaging" : "GlRunModeDev");
  std::string error;
  if (!setDirectories(&error)) {
    cvnlib::WriteLogLine(error);
    platform::ExitProcess(1);
  }
  platform::SetRegistryStore(std::make_shared<platform::FileRegistryStore>(
      platform::JoinPath(GlAppDirSystem(), platform::kRegistryStoreFileName)));
}

}  // namespace app::util
