/*
 * Encrypts, decrypts and authenticates bytes and text, with each DES operation ending in one ECB
 * routine that takes a 24-byte key. Keys reach it by length expansion or by hashing a secret, and
 * data is zero-padded to 8-byte blocks on the way, except in DLLDecrypt, which refuses a partial
 * block. The text ciphers add Base64 around that and trim NULs on opening, because the padding
 * length is not recorded. Component keys come from the KeySet passed in, or from the shared one in
 * the short overloads.
 */
#include "app/crypto/ciphers.hpp"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include "cvnlib/log.hpp"
#include "platform/json_decode.hpp"
#include "platform/random.hpp"

namespace app::crypto {

namespace {

constexpr const char* kCryptoCode = "301";
constexpr const char* kCryptoKeyArg = "Crypto Key";
constexpr const char* kProgrammingCode = "002";
constexpr const char* kMacFailCode = "CRYPTO";
// Indexes of the components behind the configuration key. Changing one changes that key, and text
// sealed before could no longer be opened.
constexpr size_t kConfigComponents[] = {1, 2, 3};

// Wipes a derived key when it goes out of scope.
struct Wipe {
  // A reference, so the wipe reaches the buffer the key holds at scope exit. Declare the guard
  // after the key: locals are destroyed in reverse order, and the bytes must still exist then.
  Bytes& b;
  ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
};

// 3DES-EDE3 in ECB over whole blocks with a 24-byte key. Single DES is done as K|K|K, since
// OpenSSL 3 keeps plain DES in its legacy provider.
bool Ede3Ecb(const uint8_t key24[24], std::span<const uint8_t> in, Bytes& out, bool encrypt) {
  // Sized before the cipher writes through the raw pointer. `out` must not be the buffer behind
  // `in`, since this zeroes it before anything is read.
  out.assign(in.size(), 0);
  if (in.empty()) return true;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key24, nullptr, encrypt ? 1 : 0) !=
      1)
    return false;
  // OpenSSL pads by default: encrypting 8 bytes would then give 16, past the end of `out`, and
  // decrypting would expect padding bytes that are not there.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int len = 0, fin = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1)
    return false;
  // With padding off this adds no bytes but fails on a partial block: of 12 input bytes, Update
  // handles 8 and the 4 left over are refused here.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin) != 1) return false;
  return static_cast<size_t>(len + fin) == in.size();
}

// 8 -> KKK, 16 -> K1K2K1, 24 as is; false for another length.
bool ExpandKey(std::span<const uint8_t> key, uint8_t out[24]) {
  // With K|K|K the first two steps of encrypt-decrypt-encrypt cancel, leaving single DES under K.
  // For a refused length `out` is not written, so the result must be checked before the key is
  // used.
  switch (key.size()) {
    case 8:
      for (int i = 0; i < 3; ++i) std::memcpy(out + 8 * i, key.data(), 8);
      return true;
    case 16:
      std::memcpy(out, key.data(), 16);
      std::memcpy(out + 16, key.data(), 8);
      return true;
    case 24:
      std::memcpy(out, key.data(), 24);
      return true;
    default:
      return false;
  }
}

// The 16-byte digest gives K1 and K2, and its first half returns as K3, the layout ExpandKey makes
// of a 16-byte key. The secret may have any length because it is hashed first.
void Md5Key(std::span<const uint8_t> secret, uint8_t out[24]) {
  uint8_t d[16];
  unsigned int n = 0;
  EVP_Digest(secret.data(), secret.size(), d, &n, EVP_md5(), nullptr);
  std::memcpy(out, d, 16);
  std::memcpy(out + 16, d, 8);
  OPENSSL_cleanse(d, sizeof d);
}

// Takes 24 of the 32 digest bytes as three different DES keys; the last 8 bytes are dropped.
void Sha256Key(std::span<const uint8_t> secret, uint8_t out[24]) {
  uint8_t d[32];
  unsigned int n = 0;
  EVP_Digest(secret.data(), secret.size(), d, &n, EVP_sha256(), nullptr);
  std::memcpy(out, d, 24);
  OPENSSL_cleanse(d, sizeof d);
}

// Returns empty when the cipher fails, which looks the same as the result for empty data.
// Decryption pads too: 12 bytes become 16, and the last block then opens to noise instead of
// giving an error.
Bytes CryptPadded(const uint8_t key24[24], std::span<const uint8_t> data, bool encrypt) {
  // The clear side may be key or PIN material: wiped after use.
  Bytes padded = ZeroPadding(data, kBlockSize);
  Bytes out;
  if (!Ede3Ecb(key24, padded, out, encrypt)) out.clear();
  if (!padded.empty()) OPENSSL_cleanse(padded.data(), padded.size());
  return out;
}

// The XOR of the named components; empty when one is missing.
Bytes XorComponents(const KeySet& keys, size_t a, size_t b, size_t c) {
  // These point into the KeySet, so nothing here is owned or freed. The order of the indexes does
  // not matter to the XOR, and an index given twice cancels itself: 5, 5, 9 yields component 9.
  const Bytes* ka = keys.Component(a);
  const Bytes* kb = keys.Component(b);
  const Bytes* kc = keys.Component(c);
  if (!ka || !kb || !kc) return {};
  return XorBytes(XorBytes(*ka, *kb), *kc);
}

Bytes ConfigKey(const KeySet& keys) {
  return XorComponents(keys, kConfigComponents[0], kConfigComponents[1], kConfigComponents[2]);
}

// Base64 decoding, then DLLDecrypt, then NULs trimmed (ConfigDecrypt and Decrypt).
std::string DecodeAndDecrypt(std::string_view b64, std::span<const uint8_t> key) {
  Bytes raw;
  std::string error;
  // A Base64 fault is logged but does not stop the work, since `raw` still holds the whole quanta
  // before it. Each quantum gives 3 bytes, so 8 of them make 24 bytes, which DLLDecrypt accepts,
  // while 7 make 21, which it refuses.
  if (!Base64Decode(b64, raw, &error)) cvnlib::LOGDebug("B64 Decoded %s", error);
  Bytes plain;
  if (!DLLDecrypt(raw, key, plain, &error)) {
    cvnlib::LOGDebug("Decrypt rawJSON %s", error);
    return "";
  }
  // The clear text still carries its zero padding. Trimming removes it, together with NULs the
  // text itself had at either end.
  return TrimNul(ToText(plain));
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' and line breaks as well, so Base64Decode has to deal with those before it asks
// for a value.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// For a block of 8, 5 bytes grow to (5 + 7) / 8 * 8 = 8, while 8 stay 8 and 0 stay 0. A block of 0
// means no padding and avoids a division by zero.
Bytes ZeroPadding(std::span<const uint8_t> data, size_t block) {
  // Made at its final size: growing it could leave a copy of secret data in freed memory.
  const size_t size = block == 0 ? data.size() : (data.size() + block - 1) / block * block;
  Bytes out(size, 0);
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
  return out;
}

Bytes XorBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // A length mismatch is no error, it shortens the result: 24 and 16 bytes give 16, and an empty
  // side gives an empty result.
  const size_t n = std::min(a.size(), b.size());
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
  return out;
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string ToText(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes from the top: 4D 61 6E gives 19, 22, 5,
    // 46, which is "TWFu".
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  const size_t rest = data.size() - i;
  // One byte left needs two characters, the second filled up with zero bits: 4D gives 19 and 16,
  // so "TQ==". Two bytes left need three characters and one '='.
  if (rest == 1) {
    const uint32_t v = data[i] << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view text, Bytes& out, std::string* error) {
  out.clear();
  // Quanta of four characters (CR and LF skipped); a fault keeps the whole quanta before it.
  int vals[4];
  int n = 0;
  size_t quantumStart = 0;
  // Offsets count from the start of the text with line breaks included. `out` is left alone, which
  // is how the earlier quanta survive a fault.
  auto fail = [&](size_t at) {
    if (error) *error = cvnlib::Format("illegal base64 data at input byte %d", at);
    return false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (n == 0) quantumStart = i;
    // One character holds 6 bits, less than a byte, so padding is accepted only after two or three
    // characters of a quantum.
    if (c == '=') {
      // Padding: "xx==" or "xxx=" ends the text.
      if (n < 2) return fail(i);
      size_t j = i + 1;
      auto skip = [&] {
        while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
      };
      if (n == 2) {
        skip();
        // When the text ends before the second '=', the offset reported is the text length: "TQ="
        // fails at 3.
        if (j >= text.size() || text[j] != '=') return fail(j >= text.size() ? text.size() : j);
        ++j;
      }
      skip();
      // Only line breaks may follow the padding, so joined texts are refused: "TQ==TQ==" fails at
      // 4. The test runs before the push below, so the padded quantum is not kept on a fault.
      if (j != text.size()) return fail(j);
      // Two values give one byte: 19 and 16 become 76 | 1 = 4D. The low bits left over are
      // ignored, not checked for zero.
      out.push_back(static_cast<uint8_t>((vals[0] << 2) | (vals[1] >> 4)));
      if (n == 3) out.push_back(static_cast<uint8_t>(((vals[1] & 15) << 4) | (vals[2] >> 2)));
      return true;
    }
    const int v = B64Value(c);
    if (v < 0) return fail(i);
    vals[n++] = v;
    if (n == 4) {
      out.push_back(static_cast<uint8_t>((vals[0] << 2) | (vals[1] >> 4)));
      out.push_back(static_cast<uint8_t>(((vals[1] & 15) << 4) | (vals[2] >> 2)));
      out.push_back(static_cast<uint8_t>(((vals[2] & 3) << 6) | vals[3]));
      n = 0;
    }
  }
  // The text ended inside a quantum, and the offset names where that quantum began: "TWFuTW" fails
  // at 4, with the three bytes of "TWFu" in `out`.
  if (n != 0) return fail(quantumStart);
  return true;
}

// Unlike Base64Decode, a fault leaves `out` empty. An empty text succeeds with no bytes, so
// callers that need a key must check the size themselves.
bool HexDecode(std::string_view text, Bytes& out) {
  out.clear();
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

std::string HexEncodeUpper(std::span<const uint8_t> data) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The error covers the key length only, and `out` is then emptied so that no earlier content
// passes for ciphertext. The expanded key lives on the stack and is wiped before returning.
cvnlib::Err TripleDesEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> data,
                             Bytes& out) {
  cvnlib::LOGDebug("***** TripleDesEncrypt ede2Key %v", key.size());
  uint8_t k[24];
  if (!ExpandKey(key, k)) {
    cvnlib::LOGError("Trible Des Encrypy Key Error %s",
                     cvnlib::Format("crypto/des: invalid key size %d", key.size()));
    out.clear();
    return cvnlib::NewErrByCode(kCryptoCode, kCryptoKeyArg);
  }
  out = CryptPadded(k, data, true);
  OPENSSL_cleanse(k, sizeof k);
  return std::nullopt;
}

cvnlib::Err TripleDesDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> data,
                             Bytes& out) {
  uint8_t k[24];
  if (!ExpandKey(key, k)) {
    cvnlib::WriteLogLine(
        cvnlib::Format("Decrypt Error Load Key %s",
                       cvnlib::Format("crypto/des: invalid key size %d", key.size())));
    out.clear();
    return cvnlib::NewErrByCode(kCryptoCode, kCryptoKeyArg);
  }
  // Zeros that padded the clear text stay in the result, as nothing marks where the data ended.
  // BuildKeySet gets round this by cutting pieces of fixed size.
  out = CryptPadded(k, data, false);
  OPENSSL_cleanse(k, sizeof k);
  return std::nullopt;
}

Bytes SingleDesEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // Checked here because ExpandKey would also take 16 or 24 bytes and turn this into real triple
  // DES. After the check its result needs no test.
  if (key.size() != 8) {
    cvnlib::LOGDebug("Decrypt Error Load Key %s",
                     cvnlib::Format("crypto/des: invalid key size %d", key.size()));
    return {};
  }
  uint8_t k[24];
  ExpandKey(key, k);
  Bytes out = CryptPadded(k, data, true);
  OPENSSL_cleanse(k, sizeof k);
  return out;
}

// An empty secret would still hash to a usable key, so ConfigEncrypt and Encrypt refuse empty keys
// before they come here.
Bytes DLLEncrypt(std::string_view plain, std::span<const uint8_t> secret) {
  uint8_t k[24];
  Md5Key(secret, k);
  Bytes out = CryptPadded(k, ToBytes(plain), true);
  OPENSSL_cleanse(k, sizeof k);
  return out;
}

bool DLLDecrypt(std::span<const uint8_t> data, std::span<const uint8_t> secret, Bytes& out,
                std::string* error) {
  out.clear();
  // Refuses a partial block instead of padding it: 12 bytes fail, while 0 bytes pass and give an
  // empty result with true.
  if (data.size() % kBlockSize != 0) {
    if (error)
      *error =
          cvnlib::Format("DLLDecrypt Wrong source Size %d src size %d", kBlockSize, data.size());
    return false;
  }
  uint8_t k[24];
  Md5Key(secret, k);
  const bool ok = Ede3Ecb(k, data, out, false);
  OPENSSL_cleanse(k, sizeof k);
  if (!ok) {
    out.clear();
    if (error) *error = "DLLDecrypt cipher failure";
  }
  return ok;
}

Bytes DLLEncryptV3(std::span<const uint8_t> data, std::span<const uint8_t> secret) {
  uint8_t k[24];
  Sha256Key(secret, k);
  Bytes out = CryptPadded(k, data, true);
  OPENSSL_cleanse(k, sizeof k);
  return out;
}

// Makes no check of the length and reports no error of its own; DecryptIsoJSONv3 finds bad data by
// testing the result as JSON.
Bytes DLLDecryptV3(std::span<const uint8_t> data, std::span<const uint8_t> secret) {
  uint8_t k[24];
  Sha256Key(secret, k);
  Bytes out = CryptPadded(k, data, false);
  OPENSSL_cleanse(k, sizeof k);
  return out;
}

// NULs between other characters stay, and a text of nothing but NULs becomes empty.
std::string TrimNul(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == '\0') ++b;
  while (e > b && text[e - 1] == '\0') --e;
  return std::string(text.substr(b, e - b));
}

cvnlib::Err ConfigEncrypt(std::string_view text, std::string& out) {
  // The temporary pointer from GlKeys lives until the call returns, so the set stays alive even if
  // another thread swaps it meanwhile.
  return ConfigEncrypt(*GlKeys(), text, out);
}

cvnlib::Err ConfigEncrypt(const KeySet& keys, std::string_view text, std::string& out) {
  out.clear();
  Bytes key = ConfigKey(keys);
  Wipe w{key};
  // Without the table the key would be empty and nobody could read the file again.
  if (key.empty()) return cvnlib::NewErrByCode(kCryptoCode, kCryptoKeyArg);
  out = Base64Encode(DLLEncrypt(text, key));
  return std::nullopt;
}

std::string ConfigDecrypt(std::string_view b64) { return ConfigDecrypt(*GlKeys(), b64); }

std::string ConfigDecrypt(const KeySet& keys, std::string_view b64) {
  Bytes key = ConfigKey(keys);
  Wipe w{key};
  // "" also stands for a failed decryption, so the caller cannot tell a missing table from damaged
  // text.
  if (key.empty()) return "";
  return DecodeAndDecrypt(b64, key);
}

Bytes GetPublicKey(std::string_view indexes) { return GetPublicKey(*GlKeys(), indexes); }

Bytes GetPublicKey(const KeySet& keys, std::string_view indexes) {
  // "%d,%d,%d": numbers that cannot be read count as 0; reading stops at the first fault.
  long idx[3] = {0, 0, 0};
  const char* p = indexes.data();
  const char* end = p + indexes.size();
  for (int i = 0; i < 3; ++i) {
    while (p < end && *p == ' ') ++p;
    long v = 0;
    // Works on a range without a closing NUL and does not skip blanks, hence the loop above. A
    // number too large for long is a fault too and leaves its index at 0.
    auto res = std::from_chars(p, end, v);
    if (res.ec != std::errc()) break;
    idx[i] = v;
    p = res.ptr;
    if (i < 2) {
      // A missing comma ends the reading but keeps the numbers so far: "1;2;3" gives 1, 0, 0 and
      // "1,2,x" gives 1, 2, 0.
      if (p >= end || *p != ',') break;
      ++p;
    }
  }
  // from_chars accepts a minus sign, and a negative index would turn into a huge size_t in the
  // casts below.
  for (long v : idx)
    if (v < 0) return {};
  return XorComponents(keys, static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1]),
                       static_cast<size_t>(idx[2]));
}

cvnlib::Err Encrypt(std::string_view text, std::span<const uint8_t> key, std::string& out) {
  out.clear();
  // Hashing would accept an empty key, so a failed GetPublicKey has to be stopped here.
  if (key.empty()) return cvnlib::NewErrByCode(kCryptoCode, kCryptoKeyArg);
  out = Base64Encode(DLLEncrypt(text, key));
  return std::nullopt;
}

std::string Decrypt(std::string_view b64, std::span<const uint8_t> key) {
  if (key.empty()) return "";
  return DecodeAndDecrypt(b64, key);
}

void GetPublicKeyRandom(const KeySet& keys, Bytes& key, std::string& indexText) {
  uint8_t r[3] = {0, 0, 0};
  std::string error;
  const size_t got = platform::GetRandomSource().SecureBytes(r, sizeof r, &error);
  if (!error.empty()) cvnlib::LOGError("Crypto Read Error %s", error);
  if (got != sizeof r) cvnlib::LOGError("Crypto Read Size[%d]", got);
  key = XorComponents(keys, r[0], r[1], r[2]);
  // Two digits for each index keep the text at six characters: 10, 255, 3 becomes "0AFF03", which
  // DecryptIsoJSONv3 splits back into pairs.
  indexText = cvnlib::Format("%02X%02X%02X", r[0], r[1], r[2]);
}

Bytes GenMac(std::span<const uint8_t> data, std::span<const uint8_t> key) {
  if (key.size() < 8) return {};
  const auto k1 = key.first(8);
  std::array<uint8_t, 8> block{};
  size_t pos = 0;
  // Greater than 8, not equal, so the last block, full or partial, is held back for the triple-DES
  // step. 16 bytes run the loop once; 20 run it twice and leave 4. `pos` cannot pass the size, so
  // the subtraction does not wrap.
  while (data.size() - pos > 8) {
    for (size_t i = 0; i < 8; ++i) block[i] ^= data[pos + i];
    Bytes enc = SingleDesEncrypt(k1, block);
    if (enc.size() != 8) return {};
    std::copy(enc.begin(), enc.end(), block.begin());
    pos += 8;
  }
  // Bytes missing from the last block count as zero because the XOR skips them. Empty data leaves
  // the block all zero, and it still gets a MAC.
  for (size_t i = 0; pos + i < data.size(); ++i) block[i] ^= data[pos + i];
  Bytes mac;
  // Encrypting under K1, decrypting under K2 and encrypting under K1 closes the chain the loop ran
  // under K1 alone. A key of 8 bytes or more whose length ExpandKey refuses, such as 12, ends here
  // with an empty result.
  if (TripleDesEncrypt(key, block, mac)) return {};
  return mac;
}

cvnlib::Err GenMacFirst4(std::span<const uint8_t> data, std::span<const uint8_t> key, Bytes& out) {
  Bytes mac = GenMac(data, key);
  if (mac.empty()) {
    out.clear();
    return cvnlib::NewErrByCode(kMacFailCode, "Generate MAC Fail");
  }
  // A MAC that is not empty is one 8-byte block, so 4 bytes are there to take.
  out.assign(mac.begin(), mac.begin() + 4);
  return std::nullopt;
}

cvnlib::Err GetKeyCheckValue(std::span<const uint8_t> key, uint8_t /*keyKind*/, size_t size,
                             Bytes& out) {
  out.clear();
  // One 8-byte block is all there is to cut from, so a larger size would read past it. Size 0
  // passes and gives an empty value without error.
  if (size > 8) return cvnlib::NewErrByCode(kProgrammingCode, "", "Programming KCV Size Wrong 1-8");
  const uint8_t zeros[8] = {};
  Bytes enc;
  if (auto err = TripleDesEncrypt(key, zeros, enc)) return err;
  out.assign(enc.begin(), enc.begin() + static_cast<long>(size));
  return std::nullopt;
}

// The fault goes to the log and the caller gets only false, so DecryptIsoJSONv3 adds an error code
// of its own.
bool IsJSON(std::string_view text) {
  // The text may be opened secrets: the error names the place and kind of the fault only.
  std::string why;
  if (platform::TryDecodeJson(text, nullptr, &why)) return true;
  cvnlib::LOGError("Not Json Error %s", why);
  return false;
}

}  // namespace app::crypto
