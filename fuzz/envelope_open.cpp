// Feeds outside bytes to the readers of the crypto and configuration layer: the host
// envelope opener, Base64 decoding, the configuration cipher and the lenient decoding of a
// configuration record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/envelope.hpp"
#include "app/crypto/keys.hpp"
#include "app/data/config.hpp"

namespace {
constexpr const char* kHostKey = "8899AABBCCDDEEFF00112233445566778899";

const app::crypto::KeySet& Keys() {
  static const auto keys = [] {
    auto k = std::make_shared<app::crypto::KeySet>();
    (void)app::crypto::BuildKeySet(app::crypto::TestKeyMaterial(), *k);
    return k;
  }();
  return *keys;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json out;
  (void)app::crypto::DecryptIsoJSONv3(Keys(), text, kHostKey, out);
  app::crypto::Bytes raw;
  (void)app::crypto::Base64Decode(text, raw, nullptr);
  (void)app::crypto::ConfigDecrypt(Keys(), text);
  try {
    const auto j = nlohmann::ordered_json::parse(text);
    app::data::SysConfigData config;
    from_json(j, config);
  } catch (const std::exception&) {
  }
  return 0;
}
