// The publisher's signature of a build of the bridge: Ed25519 over a text that names the
// build's version and the SHA-256 of its executable, so that neither another file nor an older
// signed build offered as a newer version verifies. Keys are PEM (PKCS#8 private,
// SubjectPublicKeyInfo public) or, for the public key, 64 hex digits of the raw key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace app::crypto {

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t size);
  // Lower-case hex of the digest; the object is spent afterwards.
  std::string FinalHex();

 private:
  void* ctx_;
};

// The lower-case hex SHA-256 of a whole file; empty with the reason in `error` on failure.
std::string FileSha256Hex(const std::string& path, std::string* error);

// The text that is signed: "linvarro-update\n<version>\n<sha256 hex>\n".
std::string UpdateSignedText(std::string_view version, std::string_view sha256Hex);

// A new key pair: the private key as PEM, the public key as 64 hex digits.
bool NewUpdateKeyPair(std::string* privatePem, std::string* publicHex, std::string* error);
// The public key (64 hex digits) of a private key in PEM.
bool UpdatePublicKeyOf(const std::string& privatePem, std::string* publicHex, std::string* error);

// The Base64 signature of (version, sha256) with the PEM private key.
bool SignUpdate(const std::string& privatePem, std::string_view version, std::string_view sha256Hex,
                std::string* signatureB64, std::string* error);

// Whether the Base64 signature verifies for (version, sha256) under the public key (64 hex
// digits or PEM). False with the reason in `error`.
bool VerifyUpdate(const std::string& publicKey, std::string_view version,
                  std::string_view sha256Hex, std::string_view signatureB64, std::string* error);

}  // namespace app::crypto
