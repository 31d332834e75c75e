// A fresh temporary folder for a test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// Makes a new folder "<prefix>-XXXXXX" in the system's temporary folder and returns its path;
// a failure is reported as a test failure.
inline std::string TempDir(std::string_view prefix) {
  std::string t =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  EXPECT_NE(mkdtemp(t.data()), nullptr);
  return t;
}

}  // namespace support
