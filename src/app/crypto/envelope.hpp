// The host envelope of every encrypted JSON exchange with the processing host: three random
// component indexes as six hex digits, then Base64 of triple DES under SHA-256 of
// (host key ^ the three components).
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/crypto/keys.hpp"
#include "cvnlib/errors.hpp"
#include "cvnlib/log.hpp"

namespace app::crypto {

// Seals the value's compact JSON under the host key (hex text, at least 32 digits).
// Errors: 301 "Key" (bad or short host key), 301 "Crypto Key" (no key table), 301 "Data".
[[nodiscard]] cvnlib::Err EncryptIsoJSONv3(const KeySet& keys, const nlohmann::ordered_json& value,
                                           std::string_view hostKey, std::string& envelope);
[[nodiscard]] cvnlib::Err EncryptIsoJSONv3(const nlohmann::ordered_json& value,
                                           std::string_view hostKey, std::string& envelope);

// Opens an envelope into JSON. Errors: 301 "Crypto Protocol", "HSM Data", "Key", "Crypto Key",
// "Json", "Fail".
[[nodiscard]] cvnlib::Err DecryptIsoJSONv3(const KeySet& keys, std::string_view envelope,
                                           std::string_view hostKey, nlohmann::ordered_json& out);
[[nodiscard]] cvnlib::Err DecryptIsoJSONv3(std::string_view envelope, std::string_view hostKey,
                                           nlohmann::ordered_json& out);

// Opens an envelope into any record with a from_json; a record that does not decode gives
// 301 "Fail" (the record is left as the decoder left it).
template <class T>
[[nodiscard]] cvnlib::Err DecryptIsoJSONv3Into(const KeySet& keys, std::string_view envelope,
                                               std::string_view hostKey, T& target) {
  nlohmann::ordered_json j;
  if (auto err = DecryptIsoJSONv3(keys, envelope, hostKey, j)) return err;
  try {
    from_json(j, target);
  } catch (const std::exception& e) {
    cvnlib::LOGError("JSON Panic : %s", std::string(e.what()));
    return cvnlib::NewErrByCode("301", "Fail");
  }
  return std::nullopt;
}
template <class T>
[[nodiscard]] cvnlib::Err DecryptIsoJSONv3Into(std::string_view envelope, std::string_view hostKey,
                                               T& target) {
  return DecryptIsoJSONv3Into(*GlKeys(), envelope, hostKey, target);
}

}  // namespace app::crypto
