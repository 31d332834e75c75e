/*
 * Seals JSON under a key mixed from the host key and three table components, and opens it again.
 * Sealing draws the indexes, derives the key, encrypts the compact JSON and puts the index digits
 * in front; opening reads those digits first to rebuild the same key. The JSON test after
 * decryption is the step where a wrong key or a damaged body shows. The overloads without a KeySet
 * use the shared one.
 */
#include "app/crypto/envelope.hpp"

#include <openssl/crypto.h>

#include "app/crypto/ciphers.hpp"
#include "cvnlib/mask.hpp"
#include "platform/json_decode.hpp"

namespace app::crypto {

namespace {
constexpr const char* kCode = "301";
// Three indexes of two hex digits each; the Base64 body starts right after them.
constexpr size_t kIndexTextSize = 6;
constexpr size_t kHostKeyMin = 16;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// K = first 16 bytes of the host key ^ the three components.
Bytes EnvelopeKey(const Bytes& hostKey, const Bytes& components) {
  // first() requires at least 16 bytes, so both callers check the host key size before this. Host
  // key bytes after the 16th play no part. Empty components would give an empty key, since
  // XorBytes stops at the shorter side.
  return XorBytes(std::span<const uint8_t>(hostKey).first(kHostKeyMin), components);
}
}  // namespace

cvnlib::Err EncryptIsoJSONv3(const KeySet& keys, const nlohmann::ordered_json& value,
                             std::string_view hostKey, std::string& envelope) {
  // Emptied first, so each error return leaves no earlier envelope behind.
  envelope.clear();
  Bytes host;
  if (!HexDecode(hostKey, host)) {
    cvnlib::LOGError("Bad decode %d ", hostKey.size());
    return cvnlib::NewErrByCode(kCode, "Key");
  }
  if (host.size() < kHostKeyMin) {
    cvnlib::LOGError("Bad key too small %d ", host.size());
    OPENSSL_cleanse(host.data(), host.size());
    return cvnlib::NewErrByCode(kCode, "Key");
  }
  // Without the table the envelope key would be the host key alone.
  if (!keys.TableReady()) {
    OPENSSL_cleanse(host.data(), host.size());
    return cvnlib::NewErrByCode(kCode, "Crypto Key");
  }
  Bytes random;
  std::string indexText;
  GetPublicKeyRandom(keys, random, indexText);
  Bytes k = EnvelopeKey(host, random);
  // Both inputs are wiped as soon as `k` exists, ahead of the JSON step that can return early.
  OPENSSL_cleanse(host.data(), host.size());
  OPENSSL_cleanse(random.data(), random.size());
  std::string json;
  try {
    // -1 asks for compact output, and `replace` puts U+FFFD in place of invalid UTF-8 instead of
    // throwing.
    json = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    OPENSSL_cleanse(k.data(), k.size());
    return cvnlib::NewErrByCode(kCode, "Data");
  }
  const Bytes cipher = DLLEncryptV3(ToBytes(json), k);
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(json.data(), json.size());
  envelope = cvnlib::Format("%s%s", indexText, Base64Encode(cipher));
  return std::nullopt;
}

cvnlib::Err EncryptIsoJSONv3(const nlohmann::ordered_json& value, std::string_view hostKey,
                             std::string& envelope) {
  return EncryptIsoJSONv3(*GlKeys(), value, hostKey, envelope);
}

cvnlib::Err DecryptIsoJSONv3(const KeySet& keys, std::string_view envelope,
                             std::string_view hostKey, nlohmann::ordered_json& out) {
  // Six characters with no body pass this test; the body then decodes to nothing and the call ends
  // in the "Json" error.
  if (envelope.size() < kIndexTextSize) return cvnlib::NewErrByCode(kCode, "Crypto Protocol");
  size_t idx[3];
  for (int i = 0; i < 3; ++i) {
    // Digit pairs in either case: "0AFF03" gives 10, 255 and 3.
    const int hi = HexDigit(envelope[2 * i]), lo = HexDigit(envelope[2 * i + 1]);
    if (hi < 0 || lo < 0) return cvnlib::NewErrByCode(kCode, "Crypto Protocol");
    idx[i] = static_cast<size_t>(hi << 4 | lo);
  }
  Bytes host;
  if (!HexDecode(hostKey, host)) return cvnlib::NewErrByCode(kCode, "HSM Data");
  if (host.size() < kHostKeyMin) {
    cvnlib::LOGError("Bad key too small %d ", host.size());
    return cvnlib::NewErrByCode(kCode, "Key");
  }
  const Bytes* a = keys.Component(idx[0]);
  const Bytes* b = keys.Component(idx[1]);
  const Bytes* c = keys.Component(idx[2]);
  // An index outside the table, or a table that was not prepared, gives a null pointer here.
  if (!a || !b || !c) {
    OPENSSL_cleanse(host.data(), host.size());
    return cvnlib::NewErrByCode(kCode, "Crypto Key");
  }
  // The same mix as in sealing. The XOR does not depend on order, but the indexes must be the ones
  // the sender drew.
  Bytes k = EnvelopeKey(host, XorBytes(XorBytes(*a, *b), *c));
  OPENSSL_cleanse(host.data(), host.size());
  // A damaged Base64 part is not reported by itself: what decoded goes on and fails below.
  Bytes cipher;
  (void)Base64Decode(envelope.substr(kIndexTextSize), cipher, nullptr);
  Bytes plain = DLLDecryptV3(cipher, k);
  OPENSSL_cleanse(k.data(), k.size());
  // Removes the zero padding. JSON text neither starts nor ends with a NUL, so nothing of it is
  // lost.
  std::string text = TrimNul(ToText(plain));
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!IsJSON(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    cvnlib::LOGError("301 Not Json String");
    return cvnlib::NewErrByCode(kCode, "Json");
  }
  try {
    // The test above only says yes or no; this second pass builds the value and keeps its fields
    // in order. If it throws, `out` keeps its old value.
    out = platform::DecodeOrderedJson(text);
  } catch (const std::exception& e) {
    OPENSSL_cleanse(text.data(), text.size());
    cvnlib::LOGError("JSON Panic : %s", std::string(e.what()));
    return cvnlib::NewErrByCode(kCode, "Fail");
  }
  // The plain text only in the DEV run mode, and with its secrets masked.
  if (cvnlib::LogEnabled(cvnlib::LogLevel::Debug))
    cvnlib::LOGDebug("Decrypt Raw %s",
                     cvnlib::MaskJson(out).dump(-1, ' ', false,
                                                nlohmann::ordered_json::error_handler_t::replace));
  // Wiped last because both the decoding and its error path need the text; the earlier returns
  // wipe it themselves.
  OPENSSL_cleanse(text.data(), text.size());
  return std::nullopt;
}

cvnlib::Err DecryptIsoJSONv3(std::string_view envelope, std::string_view hostKey,
                             nlohmann::ordered_json& out) {
  return DecryptIsoJSONv3(*GlKeys(), envelope, hostKey, out);
}

}  // namespace app::crypto
