/*
 * Keeps a process-wide table of public keys found by RID and index, and does the modular
 * exponentiation that uses them. Hex rows become keys in CaKeyFromRow, Add stores them and marks
 * as usable those that pass its checks, and Find hands out a copy without leading zeros.
 * EMVAddPublicKey changes a copy of the table and swaps the pointer under the mutex, so a reader
 * holding the earlier pointer keeps a consistent table. BuiltInCaKeys only builds a table;
 * SetGlCAPublicKeys installs one.
 */
#include "app/emv/emv_ca_keys.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <mutex>

#include "cvnlib/log.hpp"

namespace app::hw::emv {
namespace {

// A character that is not a hex digit counts as 0, and an odd last digit is dropped: "A1F" gives
// the single byte A1.
Bytes FromHexText(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

Bytes StripLeadingZeros(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
}

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
Bn ToBn(std::span<const uint8_t> b) {
  return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

std::mutex& TableMutex() {
  static std::mutex mu;
  return mu;
}
// Callers hold TableMutex while they use the returned reference. The slot starts with an empty
// table, not null.
std::shared_ptr<const CaKeyTable>& TableSlot() {
  static std::shared_ptr<const CaKeyTable> table = std::make_shared<CaKeyTable>();
  return table;
}

}  // namespace

EmvCAPK CaKeyFromRow(const CaKeyRow& row) {
  EmvCAPK k;
  k.RID = FromHexText(row.Rid);
  k.KeyID = row.Index;
  k.Modul = FromHexText(row.Modulus);
  k.ModulLen = static_cast<uint8_t>(k.Modul.size());
  k.Exponent = FromHexText(row.Exponent);
  k.ExponentLen = static_cast<uint8_t>(k.Exponent.size());
  k.ExpDate = row.Expiry.empty() ? Bytes(3, 0) : FromHexText(row.Expiry);
  k.CheckSum = FromHexText(row.CheckSum);
  return k;
}

// SHA-1 over RID, index, modulus and exponent in that order, 20 bytes long. The bytes are hashed
// as stored, so leading zeros count here, although Find strips them later.
Bytes CaKeyCheckSum(const EmvCAPK& key, uint8_t index) {
  Bytes input = key.RID;
  input.push_back(index);
  input.insert(input.end(), key.Modul.begin(), key.Modul.end());
  input.insert(input.end(), key.Exponent.begin(), key.Exponent.end());
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), out.data(), &n, EVP_sha1(), nullptr);
  out.resize(n);
  return out;
}

// Raw RSA without padding removal. The result has the number's shortest length, so a block 00 6A
// 02 comes back as 6A 02. Empty means failure or a zero result.
Bytes PublicKey::Decrypt(std::span<const uint8_t> input) const {
  if (modulus.empty() || exponent.size() > modulus.size()) return {};
  Bn x = ToBn(input), e = ToBn(exponent), m = ToBn(modulus), r(BN_new());
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!x || !e || !m || !r || !ctx) return {};
  if (BN_mod_exp(r.get(), x.get(), e.get(), m.get(), ctx.get()) != 1) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(r.get())));
  BN_bn2bin(r.get(), out.data());
  return out;
}

PublicKey NewPublicFromBytesKey(std::span<const uint8_t> exponent,
                                std::span<const uint8_t> modulus) {
  return PublicKey{StripLeadingZeros(exponent), StripLeadingZeros(modulus)};
}

std::string CaKeyText(std::span<const uint8_t> rid, std::span<const uint8_t> index) {
  std::string text = HexUpper(rid);
  // Padding to ten characters keeps the index at a fixed place: RID A0 00 gives six spaces, then
  // "A000", then the index.
  if (text.size() < 10) text.insert(0, 10 - text.size(), ' ');
  return text + HexUpper(index);
}

cvnlib::Err CaKeyTable::Add(uint8_t index, const EmvCAPK& key) {
  const std::string text = CaKeyText(key.RID, std::span<const uint8_t>(&index, 1));
  if (entries_.contains(text)) {
    cvnlib::LOGDebug("Duplicate KeyID Diff Rid: %x KeyId %x", key.RID, index);
  }
  Entry& entry = entries_[text];
  entry.Key = key;
  // A duplicate has already overwritten the earlier key here, so if a check below fails, Find
  // reports that RID and index as not found.
  entry.Usable = false;
  if (index != key.KeyID) {
    cvnlib::LOGDebug("KeyID Diff %x != %x", index, key.KeyID);
    return cvnlib::NewErrByCode("EMV_KEY", "Data Error");
  }
  if (CaKeyCheckSum(key, index) != key.CheckSum) {
    return cvnlib::NewErrByCode("EMV_KEY", "Checksum Error %s", text);
  }
  entry.Usable = true;
  return std::nullopt;
}

cvnlib::Err CaKeyTable::Find(std::span<const uint8_t> rid, std::span<const uint8_t> index,
                             PublicKey& key) const {
  const std::string text = CaKeyText(rid, index);
  auto it = entries_.find(text);
  if (it == entries_.end() || !it->second.Usable) {
    return cvnlib::NewErrByCode("EMV_KEY", "Key Not Found or nor Supported RID HEX %s", text);
  }
  key = NewPublicFromBytesKey(it->second.Key.Exponent, it->second.Key.Modul);
  return std::nullopt;
}

std::shared_ptr<const CaKeyTable> glCAPublicKeys() {
  std::lock_guard lock(TableMutex());
  return TableSlot();
}

void SetGlCAPublicKeys(std::shared_ptr<const CaKeyTable> table) {
  // An empty table stands in for null, because FindPublicKey and EMVAddPublicKey dereference the
  // pointer without a test.
  if (!table) table = std::make_shared<CaKeyTable>();
  std::lock_guard lock(TableMutex());
  TableSlot() = std::move(table);
}

cvnlib::Err EMVAddPublicKey(uint8_t index, const EmvCAPK& key) {
  // Held from copy to swap, so two concurrent adds cannot lose one another's key. The copy is
  // installed even when Add fails.
  std::lock_guard lock(TableMutex());
  auto next = std::make_shared<CaKeyTable>(*TableSlot());
  cvnlib::Err e = next->Add(index, key);
  TableSlot() = std::move(next);
  return e;
}

cvnlib::Err FindPublicKey(std::span<const uint8_t> rid, std::span<const uint8_t> index,
                          PublicKey& key) {
  return glCAPublicKeys()->Find(rid, index, key);
}

std::shared_ptr<const CaKeyTable> BuiltInCaKeys() {
  auto table = std::make_shared<CaKeyTable>();
  // A row that fails its checks stays in the table as unusable and does not stop the rows after
  // it.
  for (const CaKeyRow& row : CaKeyRows()) {
    (void)table->Add(row.Index, CaKeyFromRow(row));
  }
  return table;
}

}  // namespace app::hw::emv
