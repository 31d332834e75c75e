/*
 * Turns a challenge number and the key material's secret into a four-digit answer; the caller
 * fetches the secret first, then compares the typed text with the computed one through
 * EqualConstantTime.
 */
#include "app/crypto/maintenance_pin.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>

#include "app/crypto/keys.hpp"
#include "cvnlib/format.hpp"

namespace app::crypto {

std::string MaintenancePinAnswer(std::string_view secret, int challenge) {
  const std::string text = std::to_string(challenge);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
           &len) == nullptr ||
      len < 4) {
    return std::string();  // no answer matches then
  }
  const uint32_t n = (uint32_t{mac[0]} << 24) | (uint32_t{mac[1]} << 16) | (uint32_t{mac[2]} << 8) |
                     uint32_t{mac[3]};
  OPENSSL_cleanse(mac, sizeof mac);
  // The padding keeps leading zeros: MAC bytes 00 01 86 a5 give 100005, whose remainder 5 becomes
  // "0005".
  return cvnlib::Format("%04d", n % 10000);
}

std::string MaintenancePinSecret(bool* isTest) {
  const Secret s = GlKeys()->SecretOf(kSecretMaintenancePin);
  if (isTest) *isTest = s.is_test;
  return s.value;
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  // Texts of different length return at once, so only the content comparison takes constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace app::crypto
