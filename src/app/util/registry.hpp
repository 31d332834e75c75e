// Values of the machine registry (on Linux the registry store file in the system folder),
// the clean-up after an uninstall, and the restart of the service from inside the process.
#pragma once

#include <string>
#include <string_view>

#include "cvnlib/errors.hpp"

namespace app::util {

// "SOFTWARE\<SECTION>": the key of a section (upper-cased).
std::string getRegistryPath(std::string_view section, std::string_view name);
// The string value (name upper-cased) under the section's key; "" on any failure, unlogged.
std::string ReadRegistry(std::string_view section, std::string_view name);

// After the service manager's uninstall: empties the configuration but app_lang. (The
// event-log key the Windows service left behind has no Linux counterpart.) Always none.
cvnlib::Err UnInstall();

// Waits 2 s, runs the process's own executable with "restart" and waits for it, waits 2 s,
// logs " *** Self.Restart" and returns true. A failed run is logged. `path` is not used.
bool RestartSelf(std::string_view path);
// Runs RestartSelf on a task of its own.
void StartRestartSelf();

}  // namespace app::util
