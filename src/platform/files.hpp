// Files written with care: created without following a symbolic link at the last step, with
// the mode given whatever the process's umask, flushed to disk on request; fresh folders of a
// unique name; and the replacement of an executable with a rollback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// A file open for writing. Create truncates an existing regular file (never one reached
// through a symbolic link) and sets `mode` on it.
class OutFile {
 public:
  OutFile() = default;
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  [[nodiscard]] bool Create(const std::string& path, unsigned mode, std::string* error);
  [[nodiscard]] bool Write(const void* data, size_t size, std::string* error);
  // Flushes the file's data to the disk.
  [[nodiscard]] bool Sync(std::string* error);
  // Closes; false when the close reported a failure.
  bool Close(std::string* error = nullptr);
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Makes a new folder "<parent>/<prefix>XXXXXX" (mode 0700) and returns its path; empty with
// the reason in `error` on failure.
std::string MakeFreshDir(const std::string& parent, const std::string& prefix, std::string* error);

// Whether the path names a regular file, not following a symbolic link.
bool IsRegularFileNoFollow(const std::string& path);

// Replaces the executable `target` with the file `source`: writes "<target>.new" with the
// target's permission bits, flushes it, keeps the current file as "<target>.old", renames the
// new file over the target, flushes the folder and reads the target back. Any failure rolls
// back to the old file and leaves `target` as it was; false with the reason in `error`.
bool ReplaceExecutable(const std::string& target, const std::string& source, std::string* error);

// The steps of ReplaceExecutable, for tests that make one of them fail.
enum class ReplaceStep { None, WriteNew, KeepOld, Rename, ReadBack };
// Makes the given step fail (None: every step runs normally). Returns the previous.
ReplaceStep SetReplaceFaultForTest(ReplaceStep step);

}  // namespace platform
