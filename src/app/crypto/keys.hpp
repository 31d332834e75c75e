// The key material of a build and the key table built from it: 256 components of 16 bytes
// and the PIN-pad transport key. The material comes from the file named by
// LINVARRO_KEY_MATERIAL, or else from the compiled-in TEST set, which start-up warns about.
// Nothing here ever logs key bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"

namespace app::crypto {

using cvnlib::Bytes;

// The environment variable that names the key-material file.
inline constexpr const char* kKeyMaterialEnv = "LINVARRO_KEY_MATERIAL";
inline constexpr size_t kTableKeySize = 8;
inline constexpr size_t kComponentSize = 16;
inline constexpr size_t kComponentCount = 256;
inline constexpr size_t kStoredTableSize = kComponentSize * kComponentCount;  // 4096
inline constexpr size_t kTransportPieceCount = 3;
inline constexpr size_t kTransportPiecesSize = kComponentSize * kTransportPieceCount;  // 48

// One provisioned key-material set as stored: the key-table key, the table enciphered under
// it (3DES with K|K|K) and the three transport-key pieces.
struct KeyMaterial {
  Bytes TableKey;         // 8 bytes
  Bytes StoredTable;      // 4096 bytes
  Bytes TransportPieces;  // 48 bytes
  bool IsTestSet = false;
  std::string Source;  // where it came from ("built-in test set" or the file path)
  // Named device secrets (PIN-pad fixed keys, administrator passwords and the like), the
  // file's optional "secrets" object of name -> text. Names it does not give take the TEST
  // values (see TestSecretValue).
  std::map<std::string, std::string> Secrets;
};

// The compiled-in set. TEST MATERIAL ONLY: made by tools/keygen, published with the source,
// shared with the simulated host; a production build must be given its own file.
KeyMaterial TestKeyMaterial();

// The file form (written by tools/keygen): a JSON object
//   {"format": "linvarro-key-material-1", "test_set": false,
//    "table_key": "<16 hex>", "key_table": "<8192 hex>", "transport_pieces": "<96 hex>"}
// Returns error 301 "Key Material" for a file that is missing, unreadable or malformed.
[[nodiscard]] cvnlib::Err LoadKeyMaterialFile(const std::string& path, KeyMaterial& out);
// The JSON text of a set, as the file form above.
std::string KeyMaterialToText(const KeyMaterial& material);
// Parses the file form.
[[nodiscard]] cvnlib::Err KeyMaterialFromText(std::string_view text, KeyMaterial& out);

// The names of the device secrets a build's material may carry.
inline constexpr const char* kSecretZtFixedMacKey = "zt598_fixed_mac_key";         // 48 hex digits
inline constexpr const char* kSecretZtFixedAuthKey = "zt598_fixed_auth_key";       // 48 hex digits
inline constexpr const char* kSecretZtFactoryPassword = "zt598_factory_password";  // 16 digits
// The key of the maintenance PIN's answers (any text).
inline constexpr const char* kSecretMaintenancePin = "maintenance_pin_secret";
// The five administrator passwords: "zt598_password_1" to "zt598_password_5" (16 digits each).
std::string ZtPasswordSecretName(int n);
// The serial EPP's mutual-check key (32 hex digits).
inline constexpr const char* kSecretEppMutualCheckKey = "epp_mutual_check_key";
// The PIN the software PIN pad puts into its PIN blocks (4 digits).
inline constexpr const char* kSecretDummyPedTestPin = "soft_ped_test_pin";

// The TEST value of a named secret, published with the source (empty for an unknown name).
std::string TestSecretValue(std::string_view name);

// A named secret of the published set and whether it is the TEST value.
struct Secret {
  std::string value;
  bool is_test = false;
};

// The prepared keys. Empty components mean the table could not be prepared.
struct KeySet {
  std::vector<Bytes> Components;  // KeyComponents
  Bytes TransportKey;
  bool IsTestSet = false;
  std::map<std::string, std::string> Secrets;  // as the material gave them
  // The named secret: the material's value, else the TEST value (is_test set).
  Secret SecretOf(std::string_view name) const;

  bool TableReady() const { return !Components.empty(); }
  // Component i, or nullptr when the table has no such index.
  const Bytes* Component(size_t i) const {
    return i < Components.size() ? &Components[i] : nullptr;
  }
};

// Builds the table and the transport key from a material set (PrepareKeys' steps 1 to 4).
// On a failure the parts that failed stay empty and the error is returned.
[[nodiscard]] cvnlib::Err BuildKeySet(const KeyMaterial& material, KeySet& out);

// The material of a set turned back out of a prepared table (what tools/keygen does, and the
// simulated host when it needs a stored form): enciphers `components` under `table_key`.
[[nodiscard]] cvnlib::Err MakeKeyMaterial(const Bytes& table_key,
                                          const std::vector<Bytes>& components,
                                          const Bytes& transport_key, KeyMaterial& out);

// Start-up: loads the material (the file of LINVARRO_KEY_MATERIAL, else the test set with a
// warning), builds the key set and publishes it. A failure is logged as
// "FATAL Prepare Key error %s" and start-up goes on with what could be built.
void PrepareKeys();

// The published key set (never null; empty before PrepareKeys).
std::shared_ptr<const KeySet> GlKeys();
// Publishes a key set (PrepareKeys does; tests and the simulated host may). Returns the old.
std::shared_ptr<const KeySet> SetGlKeys(std::shared_ptr<const KeySet> keys);
// Builds a key set from material and publishes it; returns BuildKeySet's error.
[[nodiscard]] cvnlib::Err UseKeyMaterial(const KeyMaterial& material);

}  // namespace app::crypto
