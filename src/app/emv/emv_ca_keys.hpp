// The certification-authority public keys of offline data authentication: the built-in key
// rows, their registration (with the index and check-sum checks), the look-up by RID and index,
// and the RSA public operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/emv/emv_tlv.hpp"
#include "cvnlib/errors.hpp"

namespace app::hw::emv {

// One built-in key as data (all hex text).
struct CaKeyRow {
  std::string_view Rid;
  uint8_t Index;
  std::string_view Exponent;
  std::string_view Modulus;
  std::string_view CheckSum;
  std::string_view Expiry;  // YYMMDD, empty where none is published
};
// The 44 built-in keys in registration order.
std::span<const CaKeyRow> CaKeyRows();

// One CA key.
struct EmvCAPK {
  Bytes RID;  // 5 bytes
  uint8_t KeyID = 0;
  uint8_t HashInd = 1;   // 01 = SHA-1
  uint8_t ArithInd = 1;  // 01 = RSA
  uint8_t ModulLen = 0;
  Bytes Modul;  // big-endian
  uint8_t ExponentLen = 0;
  Bytes Exponent;
  Bytes ExpDate;   // 3 bytes, not consulted
  Bytes CheckSum;  // 20 bytes
};
EmvCAPK CaKeyFromRow(const CaKeyRow& row);
// SHA-1 over RID, index, modulus and exponent.
Bytes CaKeyCheckSum(const EmvCAPK& key, uint8_t index);

// An RSA public key: two non-negative integers, held as big-endian bytes without leading zeros.
struct PublicKey {
  Bytes exponent;
  Bytes modulus;

  // The modulus length in bytes.
  size_t ModulusSize() const { return modulus.size(); }
  // input^exponent mod modulus, big-endian without leading zero bytes. A zero modulus, or an
  // exponent longer than the modulus (no RSA key has one; it would only cost time), gives no
  // bytes, which every caller's length check refuses.
  Bytes Decrypt(std::span<const uint8_t> input) const;
};
PublicKey NewPublicFromBytesKey(std::span<const uint8_t> exponent,
                                std::span<const uint8_t> modulus);

// The key text: the RID in upper-case hex, blank-padded on the left to ten characters, then each
// index byte as two hex digits (A000000003 and 92 give "A00000000392").
std::string CaKeyText(std::span<const uint8_t> rid, std::span<const uint8_t> index);

// A set of registered keys.
class CaKeyTable {
 public:
  struct Entry {
    EmvCAPK Key;
    bool Usable = false;  // its index and check sum were right
  };
  // Registers the key under its RID and `index` (replacing an earlier one), then checks it:
  // EMV_KEY "Data Error" when the index is not the key's, "Checksum Error %s" when the check
  // sum is wrong. The key stays registered either way, but only a checked key is found.
  [[nodiscard]] cvnlib::Err Add(uint8_t index, const EmvCAPK& key);
  // EMV_KEY "Key Not Found or nor Supported RID HEX %s" for a key that is absent or failed
  // its checks.
  [[nodiscard]] cvnlib::Err Find(std::span<const uint8_t> rid, std::span<const uint8_t> index,
                                 PublicKey& key) const;
  const std::map<std::string, Entry>& entries() const { return entries_; }

 private:
  std::map<std::string, Entry> entries_;
};

// The process-wide keys (glCAPublicKeys): a snapshot that readers keep while they use it.
std::shared_ptr<const CaKeyTable> glCAPublicKeys();
// Replaces the whole table at once.
void SetGlCAPublicKeys(std::shared_ptr<const CaKeyTable> table);
// Registers one key in the process-wide table (see CaKeyTable::Add).
[[nodiscard]] cvnlib::Err EMVAddPublicKey(uint8_t index, const EmvCAPK& key);
// Looks a key up in the process-wide table (see CaKeyTable::Find).
[[nodiscard]] cvnlib::Err FindPublicKey(std::span<const uint8_t> rid,
                                        std::span<const uint8_t> index, PublicKey& key);
// A table of the 44 built-in keys, registered in order (their results ignored).
std::shared_ptr<const CaKeyTable> BuiltInCaKeys();

}  // namespace app::hw::emv
