// A temporary log folder under a fake clock, and small file helpers for the log tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace app::util {

class LogTestBase : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "logtest-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "log";
    std::filesystem::create_directories(dir_);
    clock_ = std::make_shared<platform::FakeClock>(
        platform::Clock::WallTime(std::chrono::seconds(1798000000)) +
        std::chrono::milliseconds(123));
    previous_clock_ = platform::SetClock(clock_);
  }
  void TearDown() override {
    platform::SetClock(previous_clock_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteFile(const std::filesystem::path& p, const std::string& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // The contents of a gzip file; a file without the gzip magic reads as "<not gzip>" (zlib
  // would pass it through unchanged).
  static std::string Gunzip(const std::filesystem::path& p) {
    const std::string raw = ReadFile(p);
    if (raw.size() < 2 || raw[0] != '\x1f' || raw[1] != '\x8b') return "<not gzip>";
    gzFile gz = gzopen(p.c_str(), "rb");
    if (gz == nullptr) return "<cannot open>";
    std::string out;
    char buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
    gzclose(gz);
    return out;
  }
  // Regular files directly in the log folder, sorted.
  std::vector<std::string> TopLevelNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Backups of "cvnlv.log" in the log folder, sorted.
  std::vector<std::string> BackupNames() const {
    std::vector<std::string> names;
    for (const auto& n : TopLevelNames()) {
      if (n.starts_with("cvnlv-")) names.push_back(n);
    }
    return names;
  }
  // Every file of the folder (compressed ones unpacked), backups first, the live file last.
  std::string AllLogText(const std::string& live) const {
    std::string all;
    for (const auto& n : TopLevelNames()) {
      if (n != live) all += n.ends_with(".gz") ? Gunzip(dir_ / n) : ReadFile(dir_ / n);
    }
    return all + ReadFile(dir_ / live);
  }

  std::filesystem::path root_;
  std::filesystem::path dir_;
  std::shared_ptr<platform::FakeClock> clock_;
  std::shared_ptr<platform::Clock> previous_clock_;
};

}  // namespace app::util
