/*
 * Turns stored key material into a KeySet of clear components, transport key and named secrets,
 * and shares it across the process. PrepareKeys chooses the material, from the file named in the
 * environment or from the built-in test set; BuildKeySet deciphers it, and SetGlKeys swaps the
 * result in under a mutex. Readers hold a shared pointer to a constant set, so a swap does not
 * disturb work in progress. MakeKeyMaterial and KeyMaterialToText go the opposite way and produce
 * what the loader reads.
 */
#include "app/crypto/keys.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/test_key_material.hpp"
#include "cvnlib/log.hpp"
#include "platform/json_decode.hpp"
#include "platform/random.hpp"

namespace app::crypto {

namespace {

// Written by KeyMaterialToText and compared exactly by KeyMaterialFromText, so a change here makes
// existing files unreadable.
constexpr const char* kFormatName = "linvarro-key-material-1";
constexpr const char* kMaterialCode = "301";
constexpr const char* kMaterialArg = "Key Material";

// Guards the pointer in the slot, not the KeySet behind it, which is constant once published.
std::mutex g_keys_mu;
// Built on first use with an empty set, so the slot is not null even before PrepareKeys has run.
// It returns a reference to the shared slot, so use it only while holding g_keys_mu.
std::shared_ptr<const KeySet>& KeysSlot() {
  static std::shared_ptr<const KeySet> slot = std::make_shared<const KeySet>();
  return slot;
}

cvnlib::Err MaterialError(const std::string& why) {
  // The reason names the field or the file, never a key byte.
  cvnlib::LOGError("Key material error: %s", why);
  return cvnlib::NewErrByCode(kMaterialCode, kMaterialArg);
}

// The TEST values of the device secrets. The administrator passwords are the ones the PIN
// pads are set up with by default; the fixed keys are of our own.
struct TestSecretRow {
  const char* name;
  const char* value;
};
constexpr TestSecretRow kTestSecrets[] = {
    {kSecretZtFixedMacKey, "5B732BCF50F8CC104AB821676B763581FE19409A3A7F9019"},
    {kSecretZtFixedAuthKey, "C3BAD3679BF58F6127D45739BF1D65D608F970009EE8087E"},
    {kSecretZtFactoryPassword, "7315926048371592"},
    {"zt598_password_1", "8046273915804627"},
    {"zt598_password_2", "5193847260519384"},
    {"zt598_password_3", "6829405173682940"},
    {"zt598_password_4", "3958162704395816"},
    {"zt598_password_5", "2704619385270461"},
    {kSecretMaintenancePin, "linvarro-test-maintenance-pin-3F61C2A9"},
    {kSecretEppMutualCheckKey, "6A1148DFA279893484C23E38944D1694"},
    {kSecretDummyPedTestPin, "5860"},
    {"ped_initial_working_key", "C4E19B07A53D862FF07B3C91D4A26E58"},
};

// Limit in bytes for the value of one secret read from a file.
constexpr size_t kMaxSecretSize = 4096;

}  // namespace

// `n` is not checked against a range. The test table has rows for 1 to 5; another number makes a
// name that TestSecretValue answers with an empty string.
std::string ZtPasswordSecretName(int n) { return "zt598_password_" + std::to_string(n); }

std::string TestSecretValue(std::string_view name) {
  for (const auto& row : kTestSecrets)
    if (name == row.name) return row.value;
  return std::string();
}

// A value from the material wins and carries that material's test flag. A name it lacks falls back
// to the test value and is flagged as test even when the loaded set is not, so the caller can tell
// the two apart.
Secret KeySet::SecretOf(std::string_view name) const {
  auto it = Secrets.find(std::string(name));
  if (it != Secrets.end()) return Secret{it->second, IsTestSet};
  return Secret{TestSecretValue(name), true};
}

KeyMaterial TestKeyMaterial() {
  KeyMaterial m;
  HexDecode(kTestTableKeyHex, m.TableKey);
  HexDecode(kTestStoredTableHex, m.StoredTable);
  HexDecode(kTestTransportPiecesHex, m.TransportPieces);
  m.IsTestSet = true;
  m.Source = "built-in test set";
  return m;
}

std::string KeyMaterialToText(const KeyMaterial& material) {
  nlohmann::ordered_json j;
  j["format"] = kFormatName;
  j["test_set"] = material.IsTestSet;
  j["table_key"] = HexEncodeUpper(material.TableKey);
  j["key_table"] = HexEncodeUpper(material.StoredTable);
  j["transport_pieces"] = HexEncodeUpper(material.TransportPieces);
  // The field is left out when there are no secrets, which the reader accepts. Source is not
  // written either: the loader sets it from the path.
  if (!material.Secrets.empty()) {
    nlohmann::ordered_json secrets = nlohmann::ordered_json::object();
    for (const auto& [name, value] : material.Secrets) secrets[name] = value;
    j["secrets"] = std::move(secrets);
  }
  return j.dump(1) + "\n";
}

// Fills a local `m` and moves it to `out` at the end, so a rejected text leaves `out` as it was.
cvnlib::Err KeyMaterialFromText(std::string_view text, KeyMaterial& out) {
  nlohmann::json j;
  try {
    j = platform::DecodeJson(text);
  } catch (const platform::JsonDecodeError&) {
    return MaterialError("not a JSON object");
  }
  // The object test must come first, because value() throws when called on something that is not
  // an object.
  if (!j.is_object() || j.value("format", "") != kFormatName)
    return MaterialError(std::string("format is not ") + kFormatName);
  KeyMaterial m;
  auto field = [&](const char* name, size_t size, Bytes& dst) -> cvnlib::Err {
    // contains() runs before j[name], which would otherwise insert a null field for a missing
    // name.
    if (!j.contains(name) || !j[name].is_string() || !HexDecode(j[name].get<std::string>(), dst))
      return MaterialError(std::string("field ") + name + " is missing or not hex");
    // The size must match exactly. BuildKeySet cuts the table by position, so a short or long
    // field would change what the set holds.
    if (dst.size() != size)
      return MaterialError(cvnlib::Format("field %s has %d bytes, not %d", name, dst.size(), size));
    return std::nullopt;
  };
  if (auto e = field("table_key", kTableKeySize, m.TableKey)) return e;
  if (auto e = field("key_table", kStoredTableSize, m.StoredTable)) return e;
  if (auto e = field("transport_pieces", kTransportPiecesSize, m.TransportPieces)) return e;
  // A file that does not state the flag counts as real material.
  m.IsTestSet = j.value("test_set", false);
  if (j.contains("secrets")) {
    const auto& secrets = j["secrets"];
    if (!secrets.is_object()) return MaterialError("field secrets is not an object");
    for (const auto& [name, value] : secrets.items()) {
      if (!value.is_string() || value.get_ref<const std::string&>().size() > kMaxSecretSize)
        return MaterialError("secret " + name + " is not a text");
      m.Secrets[name] = value.get<std::string>();
    }
  }
  out = std::move(m);
  return std::nullopt;
}

cvnlib::Err LoadKeyMaterialFile(const std::string& path, KeyMaterial& out) {
  std::error_code ec;
  // The error_code form reports a missing path without throwing. A directory is refused by the
  // regular-file test.
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st))
    return MaterialError(cvnlib::Format("cannot read %s", path));
  using std::filesystem::perms;
  // Only warns, and loading goes on. Mode 0640 leaves the group read bit set and warns; 0600
  // leaves nothing.
  if ((st.permissions() & (perms::group_all | perms::others_all)) != perms::none)
    cvnlib::LOGWarn("Key material file %s can be read by others than its owner (chmod 600)", path);
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  // A stream that failed to open carries its failure flag to this point, so the open needs no test
  // of its own.
  if (!in) return MaterialError(cvnlib::Format("cannot read %s", path));
  std::string text = buf.str();
  auto err = KeyMaterialFromText(text, out);
  // Wiped before the result is looked at, so the clear file text goes on success and on failure
  // alike.
  OPENSSL_cleanse(text.data(), text.size());
  if (err) return err;
  // Set after parsing, because KeyMaterialFromText replaces the whole of `out` and would erase it.
  out.Source = path;
  return std::nullopt;
}

// Keeps the first error but goes on with the other parts, so a bad table does not cost the caller
// the named secrets, which are copied before any cipher work.
cvnlib::Err BuildKeySet(const KeyMaterial& material, KeySet& out) {
  out = KeySet{};
  out.IsTestSet = material.IsTestSet;
  out.Secrets = material.Secrets;
  cvnlib::Err first;
  // The table: deciphered under the table key (K|K|K), cut into 16-byte components.
  Bytes plain;
  // Checked here because TripleDesDecrypt accepts several key lengths and would not object to
  // another valid one.
  if (material.TableKey.size() != kTableKeySize) {
    first = cvnlib::NewErrByCode("301", "Crypto Key");
  } else if (auto err = TripleDesDecrypt(material.TableKey, material.StoredTable, plain)) {
    first = err;
  } else {
    // Takes whole components only: 40 clear bytes would give two of 16 and leave the last 8
    // unused.
    for (size_t i = 0; i + kComponentSize <= plain.size(); i += kComponentSize)
      out.Components.emplace_back(plain.begin() + i, plain.begin() + i + kComponentSize);
    OPENSSL_cleanse(plain.data(), plain.size());
  }
  // The transport key: P1 ^ P2 ^ P3, deciphered under the table key.
  if (material.TransportPieces.size() >= kComponentSize) {
    Bytes x(material.TransportPieces.begin(), material.TransportPieces.begin() + kComponentSize);
    // `x` starts as the first piece and each further one is folded in. Of 48 bytes, the loop takes
    // those from 16 and from 32.
    for (size_t i = kComponentSize; i + kComponentSize <= material.TransportPieces.size();
         i += kComponentSize) {
      x = XorBytes(x,
                   std::span<const uint8_t>(material.TransportPieces).subspan(i, kComponentSize));
    }
    Bytes tk;
    if (auto err = TripleDesDecrypt(material.TableKey, x, tk)) {
      // An error from the table step came earlier and is the one reported.
      if (!first) first = err;
    } else {
      out.TransportKey = std::move(tk);
    }
    OPENSSL_cleanse(x.data(), x.size());
  } else if (!first) {
    first = cvnlib::NewErrByCode("301", "Crypto Key");
  }
  return first;
}

// The reverse of BuildKeySet: enciphers the joined components and the transport key under the
// table key. `out` is assigned only after every step has succeeded.
cvnlib::Err MakeKeyMaterial(const Bytes& table_key, const std::vector<Bytes>& components,
                            const Bytes& transport_key, KeyMaterial& out) {
  if (table_key.size() != kTableKeySize || components.size() != kComponentCount ||
      transport_key.size() != kComponentSize)
    return cvnlib::NewErrByCode("301", "Crypto Key");
  Bytes plain;
  for (const auto& c : components) {
    if (c.size() != kComponentSize) return cvnlib::NewErrByCode("301", "Crypto Key");
    plain.insert(plain.end(), c.begin(), c.end());
  }
  KeyMaterial m;
  m.TableKey = table_key;
  // The components fill whole blocks, so no padding is added and the stored table is as long as
  // the clear one.
  if (auto err = TripleDesEncrypt(table_key, plain, m.StoredTable)) return err;
  OPENSSL_cleanse(plain.data(), plain.size());
  Bytes enciphered;
  if (auto err = TripleDesEncrypt(table_key, transport_key, enciphered)) return err;
  // Split the enciphered transport key into three pieces: two random ones and the third so
  // that P1 ^ P2 ^ P3 gives it back.
  Bytes p1(kComponentSize), p2(kComponentSize);
  std::string error;
  if (platform::GetRandomSource().SecureBytes(p1.data(), p1.size(), &error) != p1.size() ||
      platform::GetRandomSource().SecureBytes(p2.data(), p2.size(), &error) != p2.size())
    return MaterialError("no random bytes for the transport-key pieces: " + error);
  // With single bytes: for 5A and random 0F and 33, the third piece is 5A ^ 0F ^ 33 = 66, and 0F ^
  // 33 ^ 66 gives 5A again.
  Bytes p3 = XorBytes(XorBytes(enciphered, p1), p2);
  m.TransportPieces = p1;
  m.TransportPieces.insert(m.TransportPieces.end(), p2.begin(), p2.end());
  m.TransportPieces.insert(m.TransportPieces.end(), p3.begin(), p3.end());
  out = std::move(m);
  return std::nullopt;
}

// The pointer is copied while the lock is held, so the caller's set lives on after a later swap.
std::shared_ptr<const KeySet> GlKeys() {
  std::lock_guard lock(g_keys_mu);
  return KeysSlot();
}

std::shared_ptr<const KeySet> SetGlKeys(std::shared_ptr<const KeySet> keys) {
  std::lock_guard lock(g_keys_mu);
  auto previous = KeysSlot();
  // Null becomes an empty set, which lets callers use the result of GlKeys without a null test.
  // The previous set is returned, so it can be put back later.
  KeysSlot() = keys ? std::move(keys) : std::make_shared<const KeySet>();
  return previous;
}

cvnlib::Err UseKeyMaterial(const KeyMaterial& material) {
  auto keys = std::make_shared<KeySet>();
  auto err = BuildKeySet(material, *keys);
  // Publishes even when building failed, with whatever parts were made; the error only tells the
  // caller about it.
  SetGlKeys(std::move(keys));
  return err;
}

void PrepareKeys() {
  KeyMaterial material;
  const char* path = std::getenv(kKeyMaterialEnv);
  // A variable that is set but empty counts as not set.
  if (path && *path) {
    if (auto err = LoadKeyMaterialFile(path, material)) {
      cvnlib::LOGError("FATAL Prepare Key error %s", *err);
      // A named file that fails to load gives an empty set, not the test set, so sealing is
      // refused instead of running under test keys.
      SetGlKeys(nullptr);
      return;
    }
  } else {
    material = TestKeyMaterial();
  }
  if (material.IsTestSet)
    cvnlib::LOGWarn(
        "Key material: the TEST set (%s) is in use; configuration files and host envelopes are "
        "readable by anyone with the source. Set %s to this build's key-material file.",
        material.Source, kKeyMaterialEnv);
  if (auto err = UseKeyMaterial(material)) cvnlib::LOGError("FATAL Prepare Key error %s", *err);
  // The published set works with the deciphered components, so this copy of the table key has no
  // further use.
  OPENSSL_cleanse(material.TableKey.data(), material.TableKey.size());
}

}  // namespace app::crypto
