// Every cipher of the bridge over the key table: the triple-DES and DES toolkit (ECB, zero
// padding), the MD5- and SHA-256-keyed ciphers, the configuration and settings ciphers, the
// retail MAC, the key check value and the JSON test. Derived keys are never stored or logged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/crypto/keys.hpp"
#include "cvnlib/errors.hpp"

namespace app::crypto {

inline constexpr size_t kBlockSize = 8;

// Appends zero bytes up to the next multiple of `block` (unchanged when already aligned).
Bytes ZeroPadding(std::span<const uint8_t> data, size_t block);
// XOR of two byte strings, as long as the shorter.
Bytes XorBytes(std::span<const uint8_t> a, std::span<const uint8_t> b);
Bytes ToBytes(std::string_view text);
std::string ToText(std::span<const uint8_t> bytes);

// Standard Base64 with padding.
std::string Base64Encode(std::span<const uint8_t> data);
// Decodes standard Base64, skipping CR and LF. On bad input it keeps the bytes of the whole
// quanta before the fault and returns false with the fault in `error`.
bool Base64Decode(std::string_view text, Bytes& out, std::string* error);
// Hex decoding of upper- or lower-case digits; false on an odd length or a bad digit.
bool HexDecode(std::string_view text, Bytes& out);
std::string HexEncodeUpper(std::span<const uint8_t> data);

// Triple DES (EDE) in ECB under a key of 8 (K|K|K), 16 (K1|K2|K1) or 24 bytes; the data is
// zero-padded first, so any length is accepted. Another key length: 301 "Crypto Key".
[[nodiscard]] cvnlib::Err TripleDesEncrypt(std::span<const uint8_t> key,
                                           std::span<const uint8_t> data, Bytes& out);
[[nodiscard]] cvnlib::Err TripleDesDecrypt(std::span<const uint8_t> key,
                                           std::span<const uint8_t> data, Bytes& out);
// DES in ECB under an 8-byte key, zero-padded; empty for another key length.
Bytes SingleDesEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Triple DES under MD5(secret)|first 8 bytes of it. DLLDecrypt needs whole blocks and fails
// otherwise with the plain text "DLLDecrypt Wrong source Size 8 src size N".
Bytes DLLEncrypt(std::string_view plain, std::span<const uint8_t> secret);
[[nodiscard]] bool DLLDecrypt(std::span<const uint8_t> data, std::span<const uint8_t> secret,
                              Bytes& out, std::string* error);
// Three-key triple DES under the first 24 bytes of SHA-256(secret), both zero-padding.
Bytes DLLEncryptV3(std::span<const uint8_t> data, std::span<const uint8_t> secret);
Bytes DLLDecryptV3(std::span<const uint8_t> data, std::span<const uint8_t> secret);

// Removes NUL characters from both ends.
std::string TrimNul(std::string_view text);

// The configuration cipher under component 1 ^ 2 ^ 3. Without a prepared table ConfigEncrypt
// refuses with 301 "Crypto Key" and ConfigDecrypt gives "".
[[nodiscard]] cvnlib::Err ConfigEncrypt(std::string_view text, std::string& out);
[[nodiscard]] cvnlib::Err ConfigEncrypt(const KeySet& keys, std::string_view text,
                                        std::string& out);
std::string ConfigDecrypt(std::string_view b64);
std::string ConfigDecrypt(const KeySet& keys, std::string_view b64);

// The settings key of an index text "i,j,k" (unreadable numbers count as 0). An index outside
// the table gives an empty key (and an empty key makes Encrypt refuse, Decrypt give "").
Bytes GetPublicKey(std::string_view indexes);
Bytes GetPublicKey(const KeySet& keys, std::string_view indexes);
// The settings cipher: Base64 of DLLEncrypt under `key`; Decrypt trims NULs and never fails.
[[nodiscard]] cvnlib::Err Encrypt(std::string_view text, std::span<const uint8_t> key,
                                  std::string& out);
std::string Decrypt(std::string_view b64, std::span<const uint8_t> key);

// Three components drawn from the secure random source: their XOR and "%02X%02X%02X".
void GetPublicKeyRandom(const KeySet& keys, Bytes& key, std::string& indexText);

// ISO 9797-1 algorithm 3 (retail MAC) with zero padding; empty for a bad key.
Bytes GenMac(std::span<const uint8_t> data, std::span<const uint8_t> key);
// The first 4 bytes of GenMac; CRYPTO "Generate MAC Fail" when it is empty.
[[nodiscard]] cvnlib::Err GenMacFirst4(std::span<const uint8_t> data, std::span<const uint8_t> key,
                                       Bytes& out);
// The first `size` bytes (0 to 8) of the key's 3DES encryption of 8 zero bytes. A size above 8
// is error 002 "Programming KCV Size Wrong 1-8". The key-kind byte plays no part.
[[nodiscard]] cvnlib::Err GetKeyCheckValue(std::span<const uint8_t> key, uint8_t keyKind,
                                           size_t size, Bytes& out);

// True when the whole text is one JSON value (else the parse error is logged).
bool IsJSON(std::string_view text);

}  // namespace app::crypto
