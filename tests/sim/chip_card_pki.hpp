// A test PKI for offline data authentication, made with OpenSSL at run time: a CA key under a
// test index, issuer and ICC keys, and the blocks an issuer signs (issuer and ICC public key
// certificates, signed static data, signed dynamic data) with the raw RSA private operation.
// TestCard lays a whole card out from its elements, so a test can change one and lay it out
// again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/emv/emv_ca_keys.hpp"
#include "cvnlib/format.hpp"

namespace sim {

struct ChipCardFile;

struct RsaKeyPair {
  cvnlib::Bytes modulus;
  cvnlib::Bytes exponent;  // public
  cvnlib::Bytes private_exponent;
};

// A fresh RSA key of `bytes` modulus bytes (a multiple of 8, 64 or more) and public exponent e.
RsaKeyPair MakeRsaKey(int bytes, unsigned long e = 3);
// block^d mod n, left-padded with zeros to the modulus length.
cvnlib::Bytes RsaSign(const RsaKeyPair& key, const cvnlib::Bytes& block);
cvnlib::Bytes Sha1(const cvnlib::Bytes& data);

// BER-TLV of one element (tag bytes from hex text, length in its shortest form).
cvnlib::Bytes Tlv(std::string_view tag, const cvnlib::Bytes& value);
cvnlib::Bytes FromHex(std::string_view hex);

// The recovered (unsigned) blocks. `n` is the signing key's modulus length.
struct KeySplit {
  cvnlib::Bytes field;      // key bytes, BB-padded to the field's size
  cvnlib::Bytes remainder;  // what does not fit (empty when it all fits)
};
KeySplit SplitKey(const cvnlib::Bytes& modulus, size_t field_size);
cvnlib::Bytes IssuerCertBlock(size_t n, const cvnlib::Bytes& issuer_id, const RsaKeyPair& issuer);
cvnlib::Bytes StaticDataBlock(size_t n, const cvnlib::Bytes& dac, const cvnlib::Bytes& static_data);
cvnlib::Bytes IccCertBlock(size_t n, const cvnlib::Bytes& pan10, const RsaKeyPair& icc,
                           const cvnlib::Bytes& static_data);
cvnlib::Bytes DynamicDataBlock(size_t n, const cvnlib::Bytes& icc_dynamic_number,
                               const cvnlib::Bytes& ddol_data);
// Fills the hash (bytes n-20 .. n-1) of a block over bytes 2 .. n-21 and `extra`.
void SealBlock(cvnlib::Bytes& block, const cvnlib::Bytes& extra);

// What a test card is made of.
struct TestCardSpec {
  int ca_bytes = 128;
  int issuer_bytes = 112;
  int icc_bytes = 96;
  uint8_t ca_index = 0xF9;  // an index no built-in key uses
  std::string aid = "A0000000031010";
  std::string pan = "4761739001010010";
  std::string cert_pan;   // the PAN the ICC certificate names (default: pan)
  uint16_t aip = 0x7C00;  // SDA and DDA
  int gpo_format = 2;
  bool internal_auth_format1 = false;
  bool with_ddol = true;            // 9F49 = 9F37 04 95 05
  std::optional<std::string> pdol;  // hex of 9F38
};

struct TestCard {
  TestCardSpec spec;
  RsaKeyPair ca, issuer, icc;
  app::hw::emv::EmvCAPK ca_key;                   // to register under spec.ca_index
  std::map<std::string, cvnlib::Bytes> fci;       // elements of A5 (and 84)
  std::map<std::string, cvnlib::Bytes> elements;  // record elements by tag
  cvnlib::Bytes aip, afl;

  // The static data the records authenticate (the 70 values of SFI 1 records 1 and 2, and
  // the AIP), and the card file laid out from the elements.
  cvnlib::Bytes StaticData() const;
  ChipCardFile File() const;
};

// A card with keys and certificates laid out as EMV Book 2 gives them (keys are made once per
// size and exponent and reused).
TestCard MakeTestCard(const TestCardSpec& spec);

}  // namespace sim
