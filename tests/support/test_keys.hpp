// The built-in test key set published for a test, and hex helpers for key and cipher values.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"

namespace support {

inline cvnlib::Bytes Hex(std::string_view h) {
  cvnlib::Bytes b;
  EXPECT_TRUE(app::crypto::HexDecode(h, b)) << h;
  return b;
}
inline std::string HexOf(const cvnlib::Bytes& b) { return app::crypto::HexEncodeUpper(b); }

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

}  // namespace support
