// The application folders, found and created once at start: the working directory, the
// per-user roaming, machine-wide and per-user local data folders (each with "corvane" and
// "linvarro" below it) and the log folder. Read-only after start-up.
#pragma once

#include <string>

namespace app::util {

inline constexpr const char* GlVendorName = "corvane";
inline constexpr const char* GlAppName = "linvarro";
inline constexpr const char* kLogSubdir = "log";

std::string GlAppDirLocal();
std::string GlAppDirGlobal();
std::string GlAppDirSystem();
std::string GlAppLogDir();
std::string GlAppDirCache();

// Start-up stores the `log` option here before InitAppDirs (empty: the system folder's "log").
void SetGlAppLogDir(std::string logOption);

// Finds and creates the folders (the log folder's failure is ignored). Without PROGRAMDATA, a
// default system folder this process cannot write is replaced by "corvane/linvarro" under the
// user's data folder (XDG_DATA_HOME), with a warning. A default folder that cannot be made at
// all (a HOME this process cannot write) is replaced by "linvarro-data/roaming", "system" or
// "cache" in the configuration file's folder, with the same warning; folders named by APPDATA,
// PROGRAMDATA or LOCALAPPDATA are used as they are. False with the reason in `error` when one
// of the folders cannot be made.
bool setDirectories(std::string* error);

// Logs the run mode when it is not "PROD", sets the folders, and points the registry store at
// its file in the system folder. A folder that cannot be made writes the error on the standard
// log and ends the process with exit status 1.
void InitAppDirs();

}  // namespace app::util
