// Where the machine keeps application data. The Windows names APPDATA, PROGRAMDATA and
// LOCALAPPDATA win when set; otherwise the XDG folders of the user and /var/lib are used.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Per-user roaming data: $APPDATA, else $XDG_CONFIG_HOME, else $HOME/.config.
std::string RoamingAppDataDir();
// Whether the roaming folder was given by $APPDATA.
bool RoamingAppDataDirFromEnvironment();
// Machine-wide data: $PROGRAMDATA, else /var/lib.
std::string MachineAppDataDir();
// Whether the machine-wide folder was given by $PROGRAMDATA (rather than the default).
bool MachineAppDataDirFromEnvironment();
// Per-user data: $XDG_DATA_HOME, else $HOME/.local/share (where a user without write access to
// the machine-wide folder keeps its data instead).
std::string UserDataDir();
// Whether this process may create and remove entries in the folder.
bool IsWritableDir(const std::string& path);
// Per-user local data: $LOCALAPPDATA, else $XDG_CACHE_HOME, else $HOME/.cache.
std::string LocalAppDataDir();
// Whether the local folder was given by $LOCALAPPDATA.
bool LocalAppDataDirFromEnvironment();

// Joins two path parts with one '/'.
std::string JoinPath(const std::string& a, const std::string& b);

// Creates the folder with all missing parents (mode `mode` for the new ones). Returns false
// with the reason in `error` when the folder does not exist afterwards.
bool MakeDirs(const std::string& path, unsigned mode, std::string* error);

// Writes `data` to `path` atomically: a temporary file in the same folder with mode `mode`,
// flushed to disk, then renamed over `path`. Returns false with the reason in `error`.
bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                     std::string* error);
// Removes the temporary files WriteFileAtomic left beside `path` when it was cut short (the
// process killed between creating and renaming them); returns the removed paths.
std::vector<std::string> RemoveAtomicWriteLeftovers(const std::string& path);
// Opens `path` for writing, appending or from empty, and creates it owner-only (0600), so that
// no other user can open it even for a moment. nullptr with errno set when it cannot be opened.
std::FILE* OpenOwnerOnlyFile(const std::string& path, bool append);
// Reads the whole file; false with the reason in `error` when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* data, std::string* error);
// Whether something exists under the path (follows links).
bool PathExists(const std::string& path);
// Renames a file; false with the reason in `error`.
bool RenamePath(const std::string& from, const std::string& to, std::string* error);

}  // namespace platform
