/*
 * Builds the keys, certificates and signed data of a test card whose offline data authentication
 * can be checked from the CA key downwards. MakeTestCard fills the data elements first, then
 * hashes the static ones into blocks that are signed along the chain: the CA signs the issuer key,
 * and the issuer signs the static data and the card key. File() packs the same elements into
 * records for the simulated card. Signing and packing share one record layout, because the hashes
 * must cover exactly the bytes the card later returns.
 */
#include "sim/chip_card_pki.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "sim/chip_card.hpp"

namespace sim {
namespace {

using cvnlib::Bytes;

// Big-endian without leading zeros, so the exponent 65537 becomes the three bytes 01 00 01.
Bytes BnBytes(const BIGNUM* b) {
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

Bytes GetParam(EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  // With a null pointer passed in, OpenSSL allocates the number, and the caller has to free it.
  if (EVP_PKEY_get_bn_param(key, name, &b) != 1) throw std::runtime_error("no RSA parameter");
  Bytes out = BnBytes(b);
  BN_free(b);
  return out;
}

void Put(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// Digits as packed BCD, padded with F to `size` bytes.
Bytes PackPadded(std::string digits, size_t size) {
  // An odd digit count is filled up first because FromHex drops a lone last digit. "12345" at size
  // 4 becomes 12 34 5F FF.
  if (digits.size() % 2) digits += 'F';
  Bytes out = FromHex(digits);
  out.resize(size, 0xFF);
  return out;
}

}  // namespace

// Anything that is not a hex digit is skipped, so blanks may group the text; a digit left without
// a partner is dropped.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    const int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Keys are generated once per size and exponent and then reused, as generation is slow. Two roles
// that ask for the same size therefore get the same key.
RsaKeyPair MakeRsaKey(int bytes, unsigned long e) {
  static std::mutex mu;
  static std::map<std::pair<int, unsigned long>, RsaKeyPair> made;
  // Held during generation too, so a second caller waits and finds the finished key.
  std::lock_guard lock(mu);
  if (auto it = made.find({bytes, e}); it != made.end()) return it->second;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), EVP_PKEY_CTX_free);
  // The set1 call below copies the exponent, so this pointer remains its owner.
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> pub(BN_new(), BN_free);
  BN_set_word(pub.get(), e);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bytes * 8) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw std::runtime_error("RSA key generation failed");
  }
  // Takes ownership before GetParam, which may throw.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(raw, EVP_PKEY_free);
  RsaKeyPair k{GetParam(key.get(), OSSL_PKEY_PARAM_RSA_N),
               GetParam(key.get(), OSSL_PKEY_PARAM_RSA_E),
               GetParam(key.get(), OSSL_PKEY_PARAM_RSA_D)};
  made[{bytes, e}] = k;
  return k;
}

// Plain block^d mod n without any padding scheme, since the EMV blocks bring their own header and
// trailer. The block must be as long as the modulus and numerically smaller; its first byte 6A
// ensures that, because the top bit of a generated modulus is set.
Bytes RsaSign(const RsaKeyPair& key, const Bytes& block) {
  using Bn = std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>;
  auto bn = [](const Bytes& b) {
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr), BN_free);
  };
  Bn x = bn(block), d = bn(key.private_exponent), n = bn(key.modulus), r(BN_new(), BN_free);
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
  BN_mod_exp(r.get(), x.get(), d.get(), n.get(), ctx.get());
  Bytes out(key.modulus.size());
  // The result may have leading zero bytes; they are kept so that the signature is always as long
  // as the modulus.
  BN_bn2binpad(r.get(), out.data(), static_cast<int>(out.size()));
  return out;
}

Bytes Sha1(const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
  out.resize(n);
  return out;
}

// Lengths up to 127 take one byte, 128 becomes 81 80 and 256 becomes 82 01 00. The value must stay
// below 65536 bytes, the most that two length bytes can express.
Bytes Tlv(std::string_view tag, const Bytes& value) {
  Bytes out = FromHex(tag);
  const size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  Put(out, value);
  return out;
}

// The certificate has room for field_size bytes of the key. A shorter modulus is padded with BB;
// of a longer one the leftmost bytes go in and the rest becomes the remainder, which the card
// supplies as a separate element.
KeySplit SplitKey(const Bytes& modulus, size_t field_size) {
  KeySplit s;
  if (modulus.size() <= field_size) {
    s.field = modulus;
    s.field.resize(field_size, 0xBB);
  } else {
    s.field.assign(modulus.begin(), modulus.begin() + static_cast<std::ptrdiff_t>(field_size));
    s.remainder.assign(modulus.begin() + static_cast<std::ptrdiff_t>(field_size), modulus.end());
  }
  return s;
}

// Hashes the block without its header byte, hash field and trailer, followed by data that is not
// in the block itself. With n = 128 it covers bytes 1 to 106, writes the 20-byte SHA-1 to 107 to
// 126 and leaves the trailer at 127. The block must already have its full size and final content.
void SealBlock(Bytes& block, const Bytes& extra) {
  const size_t n = block.size();
  Bytes input(block.begin() + 1, block.end() - 21);
  Put(input, extra);
  const Bytes h = Sha1(input);
  std::copy(h.begin(), h.end(), block.begin() + static_cast<std::ptrdiff_t>(n - 21));
}

Bytes IssuerCertBlock(size_t n, const Bytes& issuer_id, const RsaKeyPair& issuer) {
  // 36 bytes are not key: 15 before the key field, 20 of hash and the trailer.
  const KeySplit key = SplitKey(issuer.modulus, n - 36);
  // Sized up front: g++ 12 wrongly warns (-Warray-bounds) about an insert after a braced start.
  Bytes b;
  b.reserve(n);
  b.push_back(0x6A);
  b.push_back(0x02);
  Put(b, issuer_id);           // 4
  Put(b, {0x12, 0x30});        // expiry MMYY
  Put(b, {0x00, 0x00, 0x01});  // serial
  b.push_back(0x01);           // SHA-1
  b.push_back(0x01);           // RSA
  b.push_back(static_cast<uint8_t>(issuer.modulus.size()));
  b.push_back(static_cast<uint8_t>(issuer.exponent.size()));
  Put(b, key.field);
  b.resize(n - 1, 0);  // the hash
  b.push_back(0xBC);
  // The verifier hashes the remainder first and then the exponent, so this order is fixed.
  Bytes extra = key.remainder;
  Put(extra, issuer.exponent);
  SealBlock(b, extra);
  return b;
}

Bytes StaticDataBlock(size_t n, const Bytes& dac, const Bytes& static_data) {
  Bytes b;
  b.reserve(n);
  for (uint8_t x : {0x6A, 0x03, 0x01}) b.push_back(x);
  Put(b, dac);
  // Pads with BB up to the hash field; the next resize reserves its 20 bytes.
  b.resize(n - 21, 0xBB);
  b.resize(n - 1, 0);
  b.push_back(0xBC);
  SealBlock(b, static_data);
  return b;
}

Bytes IccCertBlock(size_t n, const Bytes& pan10, const RsaKeyPair& icc, const Bytes& static_data) {
  // 42 bytes are not key: 21 before the key field, 20 of hash and the trailer. The block is 6
  // longer than the issuer's since it carries a 10-byte PAN in place of the 4-byte issuer
  // identifier.
  const KeySplit key = SplitKey(icc.modulus, n - 42);
  Bytes b = {0x6A, 0x04};
  Put(b, pan10);               // 10
  Put(b, {0x12, 0x30});        // expiry MMYY
  Put(b, {0x00, 0x00, 0x02});  // serial
  b.push_back(0x01);
  b.push_back(0x01);
  b.push_back(static_cast<uint8_t>(icc.modulus.size()));
  b.push_back(static_cast<uint8_t>(icc.exponent.size()));
  Put(b, key.field);
  b.resize(n - 1, 0);
  b.push_back(0xBC);
  Bytes extra = key.remainder;
  Put(extra, icc.exponent);
  // The static data is hashed last, which binds the card key to the signed records.
  Put(extra, static_data);
  SealBlock(b, extra);
  return b;
}

Bytes DynamicDataBlock(size_t n, const Bytes& icc_dynamic_number, const Bytes& ddol_data) {
  Bytes b = {0x6A, 0x05, 0x01};
  // This length counts the number and its own length byte: an 8-byte number gives 09 08 and then
  // the number.
  b.push_back(static_cast<uint8_t>(icc_dynamic_number.size() + 1));
  b.push_back(static_cast<uint8_t>(icc_dynamic_number.size()));
  Put(b, icc_dynamic_number);
  b.resize(n - 21, 0xBB);
  b.resize(n - 1, 0);
  b.push_back(0xBC);
  SealBlock(b, ddol_data);
  return b;
}

TestCard MakeTestCard(const TestCardSpec& spec) {
  TestCard c;
  c.spec = spec;
  c.ca = MakeRsaKey(spec.ca_bytes);
  c.issuer = MakeRsaKey(spec.issuer_bytes);
  c.icc = MakeRsaKey(spec.icc_bytes);
  const Bytes aid = FromHex(spec.aid);
  // The RID is the first five bytes of the AID, so spec.aid must hold at least five.
  c.ca_key.RID.assign(aid.begin(), aid.begin() + 5);
  c.ca_key.KeyID = spec.ca_index;
  c.ca_key.Modul = c.ca.modulus;
  c.ca_key.ModulLen = static_cast<uint8_t>(c.ca.modulus.size());
  c.ca_key.Exponent = c.ca.exponent;
  c.ca_key.ExponentLen = static_cast<uint8_t>(c.ca.exponent.size());
  c.ca_key.ExpDate = {0x49, 0x12, 0x31};
  // Comes after the other fields because the key itself is an input.
  c.ca_key.CheckSum = app::hw::emv::CaKeyCheckSum(c.ca_key, spec.ca_index);

  c.fci["84"] = aid;
  c.fci["50"] = Bytes{'V', 'I', 'S', 'A', ' ', 'C', 'R', 'E', 'D', 'I', 'T'};
  c.fci["87"] = {0x01};
  c.fci["5F2D"] = {'e', 'n'};
  if (spec.pdol) c.fci["9F38"] = FromHex(*spec.pdol);

  c.aip = {static_cast<uint8_t>(spec.aip >> 8), static_cast<uint8_t>(spec.aip)};
  // Four bytes per entry: SFI shifted left by three, first record, last record, and how many take
  // part in the static data. 08 01 02 02 is SFI 1, records 1 to 2, both signed; 10 01 03 00 is SFI
  // 2, records 1 to 3, none signed. This must agree with Layout().
  c.afl = FromHex("08 01 02 02 10 01 03 00");
  auto& e = c.elements;
  // With an odd number of PAN digits the final F has no partner and FromHex drops it, so the text
  // still fills whole bytes.
  e["57"] = FromHex(spec.pan + "D25122010000012345678F");
  e["5F20"] = Bytes{'T', 'E', 'S', 'T', '/', 'C', 'A', 'R', 'D', 'H', 'O', 'L', 'D', 'E', 'R'};
  e["5A"] = FromHex(spec.pan.size() % 2 ? spec.pan + "F" : spec.pan);
  e["5F24"] = FromHex("251231");
  e["5F25"] = FromHex("200101");
  e["9F07"] = FromHex("FF00");
  e["8E"] = FromHex("00000000 00000000 4203 1E03 1F00");
  e["9F08"] = FromHex("008C");
  e["8F"] = {spec.ca_index};
  e["9F32"] = c.issuer.exponent;
  // Names the AIP (tag 82) as part of the static data, in line with StaticData(), which appends
  // it.
  e["9F4A"] = {0x82};
  e["9F47"] = c.icc.exponent;
  if (spec.with_ddol) e["9F49"] = FromHex("9F3704 9505");

  // Must follow the elements of the SFI 1 records, which it reads. The certificates set below
  // belong to SFI 2 and do not change it.
  const Bytes static_data = c.StaticData();
  const Bytes issuer_id = PackPadded(spec.pan.substr(0, 8), 4);
  e["90"] = RsaSign(c.ca, IssuerCertBlock(c.ca.modulus.size(), issuer_id, c.issuer));
  // Tag 92 exists only when the issuer modulus does not fit. A 144-byte CA key leaves room for 108
  // bytes, so a 128-byte issuer key has a remainder of 20.
  if (auto r = SplitKey(c.issuer.modulus, c.ca.modulus.size() - 36).remainder; !r.empty()) {
    e["92"] = r;
  }
  e["93"] = RsaSign(c.issuer, StaticDataBlock(c.issuer.modulus.size(), {0xDA, 0xC1}, static_data));
  // A separate certificate PAN makes a card whose certificate disagrees with its tag 5A.
  const std::string cert_pan = spec.cert_pan.empty() ? spec.pan : spec.cert_pan;
  e["9F46"] = RsaSign(c.issuer, IccCertBlock(c.issuer.modulus.size(), PackPadded(cert_pan, 10),
                                             c.icc, static_data));
  if (auto r = SplitKey(c.icc.modulus, c.issuer.modulus.size() - 42).remainder; !r.empty()) {
    e["9F48"] = r;
  }
  return c;
}

namespace {

// Which record holds which elements: SFI 1 records 1 and 2 take part in ODA.
const std::vector<std::pair<std::pair<uint8_t, uint8_t>, std::vector<std::string>>>& Layout() {
  // The tag order within a record is part of the hashed bytes.
  static const std::vector<std::pair<std::pair<uint8_t, uint8_t>, std::vector<std::string>>> l = {
      {{1, 1}, {"57", "5F20"}},
      {{1, 2}, {"5A", "5F24", "5F25", "9F07", "8E", "9F08"}},
      {{2, 1}, {"8F", "90", "92", "9F32", "9F4A"}},
      {{2, 2}, {"93"}},
      {{2, 3}, {"9F46", "9F47", "9F48", "9F49"}},
  };
  return l;
}

// Absent elements, such as an unneeded remainder, are skipped. The result lacks the 70 template,
// which StaticData() must leave out and File() adds.
Bytes RecordValue(const TestCard& c, const std::vector<std::string>& tags) {
  Bytes v;
  for (const std::string& t : tags) {
    if (auto it = c.elements.find(t); it != c.elements.end()) Put(v, Tlv(t, it->second));
  }
  return v;
}

}  // namespace

Bytes TestCard::StaticData() const {
  Bytes s;
  for (const auto& [where, tags] : Layout()) {
    if (where.first == 1) Put(s, RecordValue(*this, tags));
  }
  Put(s, aip);
  return s;
}

// Reads the elements as they are now and signs nothing again, so changing a static element after
// MakeTestCard gives a card whose signatures no longer match its data.
ChipCardFile TestCard::File() const {
  ChipCardFile f;
  Bytes a5;
  for (const char* t : {"50", "87", "9F38", "5F2D"}) {
    if (auto it = fci.find(t); it != fci.end()) Put(a5, Tlv(t, it->second));
  }
  Bytes fci_value;
  if (auto it = fci.find("84"); it != fci.end()) Put(fci_value, Tlv("84", it->second));
  Put(fci_value, Tlv("A5", a5));
  f.applications.push_back({FromHex(spec.aid), Tlv("6F", fci_value)});
  for (const auto& [where, tags] : Layout()) {
    f.records[where] = Tlv("70", RecordValue(*this, tags));
  }
  Bytes aip_afl = aip;
  Put(aip_afl, afl);
  // Format 1 is the bare AIP and AFL in one value, here 2 + 8 bytes; other settings give format 2,
  // where each has its own tag.
  f.gpo_answer = spec.gpo_format == 1 ? Tlv("80", aip_afl) : Tlv("77", [&] {
    Bytes v = Tlv("82", aip);
    Put(v, Tlv("94", afl));
    return v;
  }());
  f.icc_key = icc;
  f.internal_auth_format1 = spec.internal_auth_format1;
  return f;
}

}  // namespace sim
