// Zip archives made for the tests with libzip: files, folders, symbolic links and entries of
// any name (the hostile ones included), with the unix mode an entry claims.
#pragma once

#include <zip.h>

#include <string>
#include <vector>

namespace updatetest {

struct Entry {
  enum class Kind { File, Folder, Symlink };
  std::string name;
  std::string data;  // a file's bytes, a link's target
  Kind kind = Kind::File;
  unsigned mode = 0644;  // the unix permission bits the entry claims
};

inline Entry File(std::string name, std::string data, unsigned mode = 0644) {
  return {std::move(name), std::move(data), Entry::Kind::File, mode};
}
inline Entry Folder(std::string name) { return {std::move(name), "", Entry::Kind::Folder, 0755}; }
inline Entry Symlink(std::string name, std::string target) {
  return {std::move(name), std::move(target), Entry::Kind::Symlink, 0777};
}

// Writes the archive; false with the reason in `error`.
inline bool MakeZip(const std::string& path, const std::vector<Entry>& entries,
                    std::string* error) {
  int zerr = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (z == nullptr) {
    *error = "zip_open " + std::to_string(zerr);
    return false;
  }
  for (const auto& e : entries) {
    zip_int64_t idx = -1;
    unsigned type = 0100000;
    if (e.kind == Entry::Kind::Folder) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
      type = 0040000;
    } else {
      // The source keeps a pointer to the entry's bytes until zip_close.
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      if (src == nullptr) break;
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      if (idx < 0) zip_source_free(src);
      if (e.kind == Entry::Kind::Symlink) type = 0120000;
    }
    if (idx < 0) {
      *error = std::string("add ") + e.name + ": " + zip_strerror(z);
      zip_discard(z);
      return false;
    }
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     (type | e.mode) << 16);
  }
  if (zip_close(z) != 0) {
    *error = std::string("zip_close: ") + zip_strerror(z);
    zip_discard(z);
    return false;
  }
  return true;
}

// `n` bytes of a pattern that does not repeat within a block.
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace updatetest
