// Shared helpers of the key and cipher tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "cvnlib/log.hpp"

namespace crypto_test {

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

}  // namespace crypto_test
