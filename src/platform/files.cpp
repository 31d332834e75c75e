/*
 * Writes files through an owned descriptor and swaps an executable for a new one with a way back.
 * ReplaceExecutable copies the source to a side file, gives the current target a second name,
 * renames the side file over the target, then flushes the folder and compares the bytes. A failure
 * up to the rename removes the side file; a later one renames the old file back. Errors travel as
 * false plus a text, and the error pointer may be null. The one piece of shared state, g_fault,
 * makes a chosen replacement step fail.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/errno_text.hpp"

namespace platform {

namespace {

std::atomic<ReplaceStep> g_fault{ReplaceStep::None};

// The result is constantly false, so a caller can set the text and leave in one return statement.
bool Fail(std::string* error, const std::string& what, const std::string& path, int err) {
  if (error) *error = what + " " + path + ": " + ErrnoText(err);
  return false;
}

bool Injected(ReplaceStep step, std::string* error, const std::string& path) {
  if (g_fault.load() != step) return false;
  Fail(error, "injected failure at", path, EIO);
  return true;
}

// Cuts at the last slash: "/opt/x/app" gives "/opt/x", "/app" gives "/", and a bare "app" gives
// ".".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushing a file does not cover its directory entry, so a rename lasts through a power loss once
// the folder itself is flushed.
bool SyncDir(const std::string& dir, std::string* error) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(error, "open", dir, errno);
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(error, "fsync", dir, err);
  return true;
}

// Copies `from` into a new file `to` with `mode`, flushed.
bool CopyFile(const std::string& from, const std::string& to, unsigned mode, std::string* error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(error, "open", from, errno);
  OutFile out;
  if (!out.Create(to, mode, error)) {
    ::close(in);
    return false;
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(in);
      return Fail(error, "read", from, err);
    }
    if (n == 0) break;
    if (!out.Write(buf.data(), static_cast<size_t>(n), error)) {
      ::close(in);
      return false;
    }
  }
  ::close(in);
  // The flush must succeed before the copy counts as done, since a later rename could otherwise
  // expose a name whose data never reached the disk.
  if (!out.Sync(error)) return false;
  return out.Close(error);
}

bool SameContent(const std::string& a, const std::string& b, std::string* error) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return Fail(error, "open", a, errno);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) {
    const int err = errno;
    ::close(fa);
    return Fail(error, "open", b, err);
  }
  std::vector<char> ba(1 << 16), bb(1 << 16);
  bool same = true;
  for (;;) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    ssize_t nb = 0;
    // Read b up to the same count (regular files give full reads short of the end).
    while (nb < na) {
      const ssize_t r = ::read(fb, bb.data() + nb, static_cast<size_t>(na - nb));
      if (r <= 0) break;
      nb += r;
    }
    // A read error counts as a difference too: na is negative, or nb falls short of na. The sign
    // test comes first so that memcmp never gets a negative size.
    if (na < 0 || na != nb || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
      same = false;
      break;
    }
    if (na == 0) {
      // At the end of a, one more byte is asked of b; getting one means b is longer, although
      // everything compared so far was equal.
      char extra = 0;
      same = ::read(fb, &extra, 1) == 0;
      break;
    }
  }
  ::close(fa);
  ::close(fb);
  if (!same && error) *error = "the replaced file " + a + " differs from " + b;
  return same;
}

}  // namespace

OutFile::~OutFile() { Close(); }

bool OutFile::Create(const std::string& path, unsigned mode, std::string* error) {
  // An object can be reused: a file still open from an earlier Create is closed first, and its
  // close result is dropped.
  Close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return Fail(error, "open", path, errno);
  struct stat st {};
  // Folders, devices and pipes are refused even if open accepted them, and are reported as EINVAL.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(error, "open", path, EINVAL);
  }
  // The umask may have taken bits away, and an existing file keeps its old mode otherwise.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(error, "chmod", path, err);
  }
  // The members are set after every check has passed, so a failed Create leaves the object closed.
  fd_ = fd;
  path_ = path;
  return true;
}

bool OutFile::Write(const void* data, size_t size, std::string* error) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped. Zero
    // bytes sets no errno and is reported as EIO, which also keeps the loop from spinning.
    if (n <= 0) return Fail(error, "write", path_, n < 0 ? errno : EIO);
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool OutFile::Sync(std::string* error) {
  if (::fsync(fd_) != 0) return Fail(error, "fsync", path_, errno);
  return true;
}

bool OutFile::Close(std::string* error) {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  // Cleared whatever close returned: the descriptor number may already belong to another open
  // file, so a second close could hit that one.
  fd_ = -1;
  if (rc != 0) return Fail(error, "close", path_, errno);
  return true;
}

std::string MakeFreshDir(const std::string& parent, const std::string& prefix, std::string* error) {
  std::string tmpl = parent + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    Fail(error, "mkdtemp", tmpl, errno);
    return "";
  }
  return tmpl;
}

bool IsRegularFileNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ReplaceExecutable(const std::string& target, const std::string& source, std::string* error) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Fail(error, "stat", target, errno);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100755 becomes
  // 0755.
  const unsigned mode = st.st_mode & 07777;
  const std::string next = target + ".new";
  const std::string old = target + ".old";

  if (Injected(ReplaceStep::WriteNew, error, next) || !CopyFile(source, next, mode, error)) {
    ::unlink(next.c_str());
    return false;
  }
  // The old file stays reachable under ".old" (a second name of the same file).
  ::unlink(old.c_str());
  // link fails when the name exists, hence the unlink before it. Fail returns false, so "!Fail" is
  // true and the branch is taken with the error text already set.
  if (Injected(ReplaceStep::KeepOld, error, old) ||
      (::link(target.c_str(), old.c_str()) != 0 && !Fail(error, "link", old, errno))) {
    ::unlink(next.c_str());
    return false;
  }
  // rename swaps the name in one step, so the target path never goes missing; the old content
  // lives on through its second name.
  if (Injected(ReplaceStep::Rename, error, target) ||
      (::rename(next.c_str(), target.c_str()) != 0 && !Fail(error, "rename", target, errno))) {
    ::unlink(next.c_str());
    ::unlink(old.c_str());
    return false;
  }
  std::string why;
  // From here the target is already the new file, so a failure must be undone and not just cleaned
  // up. Its reason is gathered in why, because the rollback may add to it.
  const bool synced = SyncDir(DirOf(target), &why);
  const bool same =
      synced && !Injected(ReplaceStep::ReadBack, &why, target) && SameContent(target, source, &why);
  if (!same) {
    // Back to the old file; the folder holds it under ".old".
    if (::rename(old.c_str(), target.c_str()) != 0) {
      // The target still holds the new file in this case, and the old one stays under its ".old"
      // name.
      if (error) *error = why + "; rollback failed: " + ErrnoText(errno);
      return false;
    }
    (void)SyncDir(DirOf(target), nullptr);
    if (error) *error = why;
    return false;
  }
  // On success the ".old" file is left in place; the next replacement removes it.
  return true;
}

ReplaceStep SetReplaceFaultForTest(ReplaceStep step) { return g_fault.exchange(step); }

}  // namespace platform
