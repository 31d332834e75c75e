/*
 * Builds upper-cased keys for string reads from the platform's registry store, resets the
 * configuration after an uninstall, and restarts the service by running its own executable as a
 * second process. Restart failures end in the log and are not reported to the caller.
 */
#include "app/util/registry.hpp"

#include <chrono>
#include <thread>

#include "app/data/config.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "platform/process_runner.hpp"
#include "platform/registry_store.hpp"

namespace app::util {

namespace {
constexpr const char* kSoftwareKey = "SOFTWARE";
constexpr const char* kRestartWord = "restart";
constexpr auto kRestartPause = std::chrono::seconds(2);

// Changes ASCII a-z only, whatever the locale; other bytes pass through, so "Abc1" gives "ABC1".
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}
}  // namespace

// `name` reaches only the log line; the key depends on the section alone, so "App" gives
// "SOFTWARE\APP".
std::string getRegistryPath(std::string_view section, std::string_view name) {
  cvnlib::LOGDebug("Get Registery Section %s Path %s", section, name);
  return cvnlib::Format("%s\\%s", kSoftwareKey, Upper(section));
}

std::string ReadRegistry(std::string_view section, std::string_view name) {
  const auto value =
      platform::GetRegistryStore().ReadString(getRegistryPath(section, name), Upper(name));
  // An absent value and a stored empty string look the same to the caller.
  return value.value_or("");
}

cvnlib::Err UnInstall() {
  cvnlib::LOGDebug("UnInstall Service");
  (void)data::ResetConfigs();  // logs its own failure
  return std::nullopt;
}

bool RestartSelf(std::string_view /*path*/) {
  auto& clock = platform::GetClock();
  clock.SleepFor(kRestartPause);
  // The real executable, not the first word of the command line (which may be relative or
  // name something else by now).
  const std::string exe = platform::ExecutablePath();
  if (exe.empty()) {
    cvnlib::LOGError(" *** Self.Restart %s", "the executable's path cannot be found");
  } else {
    const auto result = platform::GetProcessRunner().Run({exe, kRestartWord});
    // Checked before the exit code, which means something only for a process that ran.
    if (!result.started)
      cvnlib::LOGError(" *** Self.Restart %s", result.error);
    else if (result.exit_code != 0)
      cvnlib::LOGError(" *** Self.Restart %s", cvnlib::Format("exit status %d", result.exit_code));
  }
  clock.SleepFor(kRestartPause);
  cvnlib::LOGInfo(" *** Self.Restart");
  return true;
}

void StartRestartSelf() {
  // Detached, so the caller returns at once and cannot join the thread or learn the outcome.
  std::thread([] { (void)RestartSelf(""); }).detach();
}

}  // namespace app::util
