/*
 * Signs and verifies updates with Ed25519 through OpenSSL's EVP interface. A file is hashed in
 * pieces by Sha256, and the hex digest goes with the version into UpdateSignedText, which both
 * SignUpdate and VerifyUpdate call so that they work on identical bytes. Keys arrive as text and
 * pass through ReadPrivate or ReadPublic, which return null for anything but Ed25519. OpenSSL
 * objects made in the free functions are held by owning pointers, so early returns release them,
 * and failures report through Fail.
 */
#include "app/crypto/update_signature.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <vector>

#include "app/crypto/ciphers.hpp"

namespace app::crypto {

namespace {

constexpr size_t kRawKeySize = 32;
constexpr size_t kSignatureSize = 64;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Decodes hex of either case, "3F" and "3f" both giving byte 63. Empty text succeeds with no
// bytes, so callers must check the length; after a bad digit, `out` may hold the bytes decoded so
// far.
bool FromHex(std::string_view text, std::vector<uint8_t>* out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Returns false in every case so that callers can report and leave in one statement; a null
// `error` drops the reason.
bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

PKey ReadPrivate(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return PKey(nullptr, EVP_PKEY_free);
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // PEM can carry other key types, such as RSA, which would parse here; they are turned into null.
  if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) key.reset();
  return key;
}

PKey ReadPublic(const std::string& text) {
  const std::string_view t = Trim(text);
  std::vector<uint8_t> raw;
  // Hex is tried first. PEM text cannot pass as hex because its header has dashes, so it falls
  // through to the parser below, while well-formed hex of another length than 32 bytes is refused
  // here.
  if (FromHex(t, &raw)) {
    if (raw.size() != kRawKeySize) return PKey(nullptr, EVP_PKEY_free);
    return PKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()),
                EVP_PKEY_free);
  }
  // The BIO reads straight from the caller's text without copying it, so `text` must outlive the
  // BIO.
  Bio bio(BIO_new_mem_buf(t.data(), static_cast<int>(t.size())), BIO_free);
  if (!bio) return PKey(nullptr, EVP_PKEY_free);
  PKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) key.reset();
  return key;
}

bool PublicHex(EVP_PKEY* key, std::string* out) {
  uint8_t raw[kRawKeySize];
  // `n` goes in as the buffer's capacity and comes back as the key's length.
  size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &n) != 1 || n != kRawKeySize) return false;
  *out = Hex(raw, n);
  return true;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(const void* data, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha256::FinalHex() {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d, &n);
  return Hex(d, n);
}

std::string FileSha256Hex(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fail(error, "cannot open " + path);
    return "";
  }
  Sha256 h;
  std::vector<char> buf(1 << 16);
  // The last read usually comes up short and sets the fail bit, yet its bytes still count, so
  // gcount decides what is hashed. A 70000-byte file gives 65536 bytes, then 4464; an empty file
  // gives the digest of no input.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.Update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  // End of file also ends the loop, so only the bad bit tells a real read error from it; without
  // this check a partly read file would yield a digest.
  if (in.bad()) {
    Fail(error, "cannot read " + path);
    return "";
  }
  return h.FinalHex();
}

// The digest is signed as text, not as bytes, so the same hash in upper-case hex makes a different
// message and the signature fails.
std::string UpdateSignedText(std::string_view version, std::string_view sha256Hex) {
  return "linvarro-update\n" + std::string(version) + "\n" + std::string(sha256Hex) + "\n";
}

bool NewUpdateKeyPair(std::string* privatePem, std::string* publicHex, std::string* error) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Fail(error, "key generation failed");
  }
  // Takes ownership at once, so each return below frees the generated key.
  PKey key(raw, EVP_PKEY_free);
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(error, "the private key cannot be written");
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the PEM is copied out before the BIO is freed on
  // return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  privatePem->assign(data, static_cast<size_t>(n));
  if (!PublicHex(key.get(), publicHex)) return Fail(error, "the public key cannot be read");
  return true;
}

bool UpdatePublicKeyOf(const std::string& privatePem, std::string* publicHex, std::string* error) {
  PKey key = ReadPrivate(privatePem);
  if (!key) return Fail(error, "not an Ed25519 private key in PEM");
  if (!PublicHex(key.get(), publicHex)) return Fail(error, "the public key cannot be read");
  return true;
}

bool SignUpdate(const std::string& privatePem, std::string_view version, std::string_view sha256Hex,
                std::string* signatureB64, std::string* error) {
  PKey key = ReadPrivate(privatePem);
  if (!key) return Fail(error, "not an Ed25519 private key in PEM");
  const std::string text = UpdateSignedText(version, sha256Hex);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t sig[kSignatureSize];
  size_t n = sizeof sig;
  // The digest argument is null because Ed25519 does its own hashing, and it signs the whole
  // message in one call rather than in updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const uint8_t*>(text.data()),
                     text.size()) != 1) {
    return Fail(error, "signing failed");
  }
  *signatureB64 = Base64Encode(std::span<const uint8_t>(sig, n));
  return true;
}

bool VerifyUpdate(const std::string& publicKey, std::string_view version,
                  std::string_view sha256Hex, std::string_view signatureB64, std::string* error) {
  PKey key = ReadPublic(publicKey);
  if (!key) return Fail(error, "the publisher key is not an Ed25519 public key");
  Bytes sig;
  std::string why;
  if (!Base64Decode(Trim(signatureB64), sig, &why) || sig.size() != kSignatureSize) {
    return Fail(error, "the signature is not 64 bytes of Base64");
  }
  const std::string text = UpdateSignedText(version, sha256Hex);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // EVP_DigestVerify returns 1 only for a match, 0 for a mismatch and possibly a negative value
  // for other errors, so comparing with 1 refuses both; a plain truth test would accept a negative
  // result.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                       reinterpret_cast<const uint8_t*>(text.data()), text.size()) != 1) {
    return Fail(error, "the signature does not verify");
  }
  return true;
}

}  // namespace app::crypto
