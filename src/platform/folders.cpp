/*
 * Resolves application data folders from the environment and offers helpers for paths, folders and
 * files that report failure through their return value. WriteFileAtomic builds the new content in
 * a uniquely named neighbour and renames it over the target, so a reader sees the old file or the
 * new one, never a part. RemoveAtomicWriteLeftovers recognises such neighbours by the infix and
 * suffix length that both functions share. No state is kept: the environment is read again on each
 * call.
 */
#include "platform/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

namespace {
// An unset variable and one set to nothing both come back empty, so the callers fall through to
// their next choice in either case.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
std::string HomeSub(const char* sub) {
  std::string home = Env("HOME");
  // Without a HOME, ".config" becomes "/tmp/.config".
  if (home.empty()) home = "/tmp";
  return JoinPath(home, sub);
}
std::string Errno(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}
}  // namespace

std::string RoamingAppDataDir() {
  if (auto v = Env("APPDATA"); !v.empty()) return v;
  if (auto v = Env("XDG_CONFIG_HOME"); !v.empty()) return v;
  return HomeSub(".config");
}

// Tests for emptiness just as RoamingAppDataDir does, so the two agree when APPDATA is set but
// empty.
bool RoamingAppDataDirFromEnvironment() { return !Env("APPDATA").empty(); }

std::string MachineAppDataDir() {
  if (auto v = Env("PROGRAMDATA"); !v.empty()) return v;
  return "/var/lib";
}

bool MachineAppDataDirFromEnvironment() { return !Env("PROGRAMDATA").empty(); }

std::string UserDataDir() {
  if (auto v = Env("XDG_DATA_HOME"); !v.empty()) return v;
  return HomeSub(".local/share");
}

bool IsWritableDir(const std::string& path) {
  struct stat st {};
  // Adding or removing an entry needs search permission as well as write permission on the folder.
  // access checks them for the real user id, not the effective one.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::string LocalAppDataDir() {
  if (auto v = Env("LOCALAPPDATA"); !v.empty()) return v;
  if (auto v = Env("XDG_CACHE_HOME"); !v.empty()) return v;
  return HomeSub(".cache");
}

bool LocalAppDataDirFromEnvironment() { return !Env("LOCALAPPDATA").empty(); }

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // "a/" with "/b", "a/" with "b", "a" with "/b" and "a" with "b" all give "a/b". One slash is
  // dropped or added at the seam; further ones are kept.
  if (a.back() == '/') return b.front() == '/' ? a + b.substr(1) : a + b;
  return b.front() == '/' ? a + b : a + "/" + b;
}

bool MakeDirs(const std::string& path, unsigned mode, std::string* error) {
  if (path.empty()) {
    if (error) *error = "mkdir: empty path";
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    if (error) *error = "mkdir " + path + ": not a directory";
    return false;
  }
  // The search starts before the last character so that a trailing slash is not taken as the
  // separator: for "/a/b/" it starts at index 3, finds the slash at 2 and recurses on "/a". A
  // slash at index 0 ends the recursion, as the root needs no creating.
  const size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0) {
    if (!MakeDirs(path.substr(0, slash), mode, error)) return false;
  }
  // EEXIST is let through because another process may create the folder between the stat and this
  // call; the stat below then settles whether it really is a folder.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    if (error) *error = Errno("mkdir", path, errno);
    return false;
  }
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = "mkdir " + path + ": not a directory";
    return false;
  }
  return true;
}

namespace {
constexpr const char* kTempInfix = ".tmp-";
constexpr size_t kTempSuffixLen = 6;  // the XXXXXX of mkstemp
}  // namespace

bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                     std::string* error) {
  // The temporary file must sit in the target's folder, because rename cannot move a file across
  // file systems.
  std::string tmpl = path + kTempInfix + std::string(kTempSuffixLen, 'X');
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    if (error) *error = Errno("create", tmpl, errno);
    return false;
  }
  // Reads errno first, since close and unlink may change it. Usable only while fd is open, which
  // is why the close and rename failures below clean up by themselves.
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    if (error) *error = Errno(what, tmpl, err);
    return false;
  };
  // mkstemp creates the file with mode 0600; fchmod sets the wanted mode without regard to the
  // umask, and before the file appears under its final name.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not point at content that
  // was never written out.
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    if (error) *error = Errno("close", tmpl, err);
    return false;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    if (error) *error = Errno("rename", path, err);
    return false;
  }
  // Make the rename itself durable.
  std::string dir = ".";
  if (auto slash = path.find_last_of('/'); slash != std::string::npos)
    dir = slash == 0 ? "/" : path.substr(0, slash);
  // Best effort: the new file is already in place, so a failure here does not turn the result into
  // false.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

std::vector<std::string> RemoveAtomicWriteLeftovers(const std::string& path) {
  std::string dir = ".", base = path;
  if (auto slash = path.find_last_of('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  const std::string prefix = base + kTempInfix;
  std::vector<std::string> removed;
  // A path ending in a slash names no file, so nothing is searched or removed.
  if (base.empty()) return removed;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return removed;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Length and prefix must both match: for "a.cfg" that is "a.cfg.tmp-" plus six characters, 16
    // in all. A write to the same path must not be running, since its temporary file would match
    // as well and its rename would then fail.
    if (name.size() != prefix.size() + kTempSuffixLen ||
        name.compare(0, prefix.size(), prefix) != 0)
      continue;
    const std::string full = JoinPath(dir, name);
    struct stat st {};
    // lstat does not follow links, so a link or folder with a matching name is left alone.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(full.c_str()) == 0) removed.push_back(full);
  }
  ::closedir(d);
  return removed;
}

std::FILE* OpenOwnerOnlyFile(const std::string& path, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, append ? "ab" : "wb");
  if (f == nullptr) {
    // The caller learns the reason from errno, so the value from fdopen is put back after close.
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

bool ReadWholeFile(const std::string& path, std::string* data, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = Errno("open", path, errno);
    return false;
  }
  std::stringstream buf;
  // An empty file sets the fail bit on buf, not on in, so it still yields an empty string and
  // true.
  buf << in.rdbuf();
  if (in.bad()) {
    if (error) *error = "read " + path + ": failed";
    return false;
  }
  *data = buf.str();
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // A link whose target is gone counts as absent, and so does a path that stat may not reach.
  return ::stat(path.c_str(), &st) == 0;
}

bool RenamePath(const std::string& from, const std::string& to, std::string* error) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (error) *error = Errno("rename", from, errno);
    return false;
  }
  return true;
}

}  // namespace platform
