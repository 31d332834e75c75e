// Shared helpers of the configuration and global-state tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "cvnlib/log.hpp"

namespace data_test {

inline cvnlib::Bytes Hex(std::string_view h) {
  cvnlib::Bytes b;
  EXPECT_TRUE(app::crypto::HexDecode(h, b)) << h;
  return b;
}
inline std::string HexOf(const cvnlib::Bytes& b) { return app::crypto::HexEncodeUpper(b); }

// Captures the process-wide log for the life of the object.
class LogCapture {
 public:
  // Debug lines are written too (run mode "DEV", level "info") while it lives.
  LogCapture() {
    level_ = cvnlib::GlLogLevel();
    mode_ = cvnlib::GlLibRunMode();
    cvnlib::SetGlLogLevel("info");
    cvnlib::SetGlLibRunMode("DEV");
    previous_ = cvnlib::SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() {
    cvnlib::SetLogOutput(previous_);
    cvnlib::SetGlLogLevel(level_);
    cvnlib::SetGlLibRunMode(mode_);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::string level_, mode_;
  cvnlib::LogOutput previous_;
};

// Publishes the built-in test key set for a test and restores the previous set after it.
class TestKeys {
 public:
  TestKeys() {
    auto keys = std::make_shared<app::crypto::KeySet>();
    EXPECT_FALSE(app::crypto::BuildKeySet(app::crypto::TestKeyMaterial(), *keys));
    keys_ = keys;
    previous_ = app::crypto::SetGlKeys(keys);
  }
  ~TestKeys() { app::crypto::SetGlKeys(previous_); }
  const app::crypto::KeySet& Keys() const { return *keys_; }

 private:
  std::shared_ptr<const app::crypto::KeySet> keys_, previous_;
};

}  // namespace data_test

#include <stdlib.h>

#include <filesystem>

#include "app/data/config.hpp"
#include "app/data/device_info.hpp"

namespace data_test {

// A configuration group of its own for each test: test keys, a file in a fresh temporary
// folder, empty records and flags.
class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / "cfgtest-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    app::data::ResetConfigStateForTest();
    app::data::GlDeviceInfo().Reset();
    app::data::SetGlConfigFileName(File());
  }
  void TearDown() override {
    app::data::ResetConfigStateForTest();
    app::data::GlDeviceInfo().Reset();
    std::filesystem::remove_all(dir_);
  }
  std::string File() const { return dir_ + "/cvnConf.json"; }

  TestKeys keys_;
  std::string dir_;
};

}  // namespace data_test
