// Recovered data layouts (byte positions from 1, N the signing key's modulus length):
//   issuer certificate (90):  6A 02, issuer id (4), expiry (2), serial (3), hash algorithm,
//     key algorithm, key length (14), exponent length, key field (16 .. N-21), hash, BC
//   signed static data (93):  6A 03, hash algorithm, data authentication code (4-5), padding,
//     hash, BC
//   ICC certificate (9F46):   6A 04, PAN (3-12), expiry (2), serial (3), hash algorithm, key
//     algorithm, key length (20), exponent length, key field (22 .. N-21), hash, BC
//   signed dynamic data:      6A 05, hash algorithm, dynamic data length, data, padding, hash, BC
// The hash (N-20 .. N-1) is SHA-1 over bytes 2 .. N-21 and the data named for each block.
#include "app/emv/emv_oda.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "app/emv/emv_apdu.hpp"
#include "app/emv/emv_trace.hpp"
#include "cvnlib/log.hpp"

namespace app::hw::emv {
namespace {

// A block recovered with the wrong key will hardly ever start and end with these two bytes, so
// they are tested before the costlier hash.
constexpr uint8_t kHeader = 0x6A;
constexpr uint8_t kTrailer = 0xBC;
constexpr uint8_t kIssuerCertFormat = 0x02;
constexpr uint8_t kStaticDataFormat = 0x03;
constexpr uint8_t kIccCertFormat = 0x04;
constexpr uint8_t kDynamicDataFormat = 0x05;
// The shortest blocks whose fields can be read: header, fixed fields, hash and trailer.
constexpr size_t kIssuerCertMin = 36;
// Five leading bytes up to the data authentication code, 20 of hash and the trailer make 26.
constexpr size_t kStaticDataMin = 26;
// 21 fixed bytes, 20 of hash and the trailer make 42. At that size the key field runs from 22 to
// 21, which Part turns into an empty span.
constexpr size_t kIccCertMin = 42;
// At 22 bytes the range SignedPart copies, from the second byte to 21 before the end, is just
// empty; a shorter block would turn it backwards.
constexpr size_t kDynamicDataMin = 22;
constexpr size_t kRidSize = 5;

// The buffer has room for the largest digest the library knows, then is cut to the length written,
// 20 bytes for SHA-1.
Bytes Sha1(const Bytes& input) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), out.data(), &n, EVP_sha1(), nullptr);
  out.resize(n);
  return out;
}

void Append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// Bytes from..to of a block, positions from 1, both included.
std::span<const uint8_t> Part(const Bytes& block, size_t from, size_t to) {
  // Part(block, 4, 5) starts at offset 3 and spans 2 bytes. Nothing is checked here, so a caller
  // must first have tested that the block reaches position `to`.
  return std::span<const uint8_t>(block).subspan(from - 1, to - from + 1);
}

// The hash input's start (bytes 2 .. L-21) and the hash itself (L-20 .. L-1).
Bytes SignedPart(const Bytes& block) { return Bytes(block.begin() + 1, block.end() - 21); }
// In a 128-byte block the hash lies at offsets 107 to 126, with the trailer at 127. The block
// needs at least 21 bytes, which callers establish through the minimum sizes above.
bool HashMatches(const Bytes& block, const Bytes& input) {
  const Bytes want(block.end() - 21, block.end() - 1);
  return Sha1(input) == want;
}

// nullptr means the tag is absent, while a tag present without a value gives an empty Bytes. The
// pointer borrows from CardData and is not a copy.
const Bytes* CardValue(const EmvTransaction& t, std::string_view tag) {
  const DataElement* e = t.CardData.Find(tag);
  return e ? &e->Raw : nullptr;
}

cvnlib::BaseErrorType TooShort(std::string_view what, size_t size) {
  return cvnlib::NewErrByCode("EMV", "%s too short for its fields (%d bytes)", what, size);
}

// key field ‖ remainder, cut to the key's own length: the field's BB padding is not key.
Bytes KeyModulus(std::span<const uint8_t> field, const Bytes* remainder, uint8_t key_length) {
  // With a 144-byte signing key the issuer key field has 108 bytes. A 128-byte key fills it and
  // takes its last 20 bytes from the remainder; a 96-byte key leaves 12 padding bytes, which the
  // cut removes. A result shorter than key_length is left as it is.
  Bytes modulus(field.begin(), field.end());
  if (remainder) Append(modulus, *remainder);
  if (modulus.size() > key_length) modulus.resize(key_length);
  return modulus;
}

void DumpRecovered(std::string_view what, const Bytes& block) {
  if constexpr (kEmvTrace) {
    // The dump runs before the callers have checked the block, so it guards its own slices.
    if (block.size() < 22) return;
    cvnlib::LOGDebug("%s", what);
    cvnlib::LOGDebug("Recovered Data Header      %02X", block.front());
    cvnlib::LOGDebug("Certificate Format         %02X", block[1]);
    cvnlib::LOGDebug("Hash Result                %02X", Bytes(block.end() - 21, block.end() - 1));
    cvnlib::LOGDebug("Recovery Data Tailer       %02X", block.back());
  } else {
    (void)what;
    (void)block;
  }
}

// The signed dynamic data of an INTERNAL AUTHENTICATE answer: 80, else 9F4B in 77.
Bytes SdadOf(const TlvMap& answer) {
  if (auto v = answer.Find("80")) return Bytes(v->begin(), v->end());
  return answer.Get("9F4B");
}

}  // namespace

// The first five bytes of the DF Name are the RID, which with the index picks the CA key. That key
// opens the certificate, whose frame and hash are checked before the issuer key is built from it.
// `issuer` is assigned only on success and keeps its old value on every error path.
cvnlib::Err RetrieveIssuerPublicKey(const EmvTransaction& t, PublicKey& issuer) {
  const Bytes* df_name = CardValue(t, "84");
  const size_t df_size = df_name ? df_name->size() : 0;
  if (df_size < kRidSize) {
    return cvnlib::NewErrByCode("EMV", "DF Name too short for a RID (%d bytes)", df_size);
  }
  const std::span<const uint8_t> rid(df_name->data(), kRidSize);
  const Bytes* index = CardValue(t, "8F");
  const Bytes* cert = CardValue(t, "90");
  if constexpr (kEmvTrace) {
    cvnlib::LOGDebug("Aid %X", *df_name);
    cvnlib::LOGDebug("Rid %X", rid);
    cvnlib::LOGDebug("Pub Key Index %X", index ? *index : Bytes());
  }
  PublicKey ca;
  if (auto e = FindPublicKey(
          rid, index ? std::span<const uint8_t>(*index) : std::span<const uint8_t>(), ca)) {
    return e;
  }
  const size_t n = ca.ModulusSize();
  // An absent certificate goes in as empty input, which recovers to no bytes and is refused by the
  // length test below instead of a test of its own.
  const Bytes block =
      ca.Decrypt(cert ? std::span<const uint8_t>(*cert) : std::span<const uint8_t>());
  DumpRecovered("Issuer Public Key Certificate", block);
  // Decrypt strips leading zeros, so a block that does not start with a non-zero byte comes out
  // shorter than n and fails here. The two length tests must stay first: front(), block[1] and
  // back() may not be read from an empty block.
  if (block.size() != n || n < kIssuerCertMin || block.front() != kHeader ||
      block[1] != kIssuerCertFormat || block.back() != kTrailer) {
    return cvnlib::NewErrByCode("EMV_Key", "invalid issuer public key");
  }
  const Bytes* remainder = CardValue(t, "92");
  const Bytes* exponent = CardValue(t, "9F32");
  // The order is part of what was signed: certificate bytes, then remainder, then exponent. An
  // absent tag is left out and only logged, and the hash decides whether the certificate stands
  // without it.
  Bytes input = SignedPart(block);
  if (remainder) {
    Append(input, *remainder);
  } else {
    cvnlib::LOGDebug("Data Tag Dutuu bn IssuerPublicKeyRemainder %X ", Bytes());
  }
  if (exponent) {
    Append(input, *exponent);
  } else {
    cvnlib::LOGDebug("Data Tag Dutuu bn IssuerPublicKeyExponent %X ", Bytes());
  }
  if (!HashMatches(block, input)) {
    if constexpr (kEmvTrace) {
      cvnlib::LOGDebug("Actial KeyCheck Hash   %X", Sha1(input));
      cvnlib::LOGDebug("Expected KeyCheck Hash %X", Bytes(block.end() - 21, block.end() - 1));
    }
    return cvnlib::NewErrByCode("EMV_Key", "hash doesn't match");
  }
  // block[13] is position 14, the issuer key's length in bytes. The minimum of 36 keeps the range
  // from 16 to n - 21 from running backwards.
  const Bytes modulus = KeyModulus(Part(block, 16, n - 21), remainder, block[13]);
  issuer = NewPublicFromBytesKey(
      exponent ? std::span<const uint8_t>(*exponent) : std::span<const uint8_t>(), modulus);
  return std::nullopt;
}

// A false result comes with err set, and true with err empty. The issuer key has to be recovered
// first, because it is what opens the signed data.
bool AuthenticateSda(EmvSession& s, cvnlib::Err& err) {
  err.reset();
  EmvTransaction& t = s.Txn;
  PublicKey issuer;
  if ((err = RetrieveIssuerPublicKey(t, issuer))) return false;
  const Bytes* signed_data = CardValue(t, "93");
  if (signed_data == nullptr) {
    err = cvnlib::NewErrByCode("EMV", "Signed static App Data(SAD) Tag empty 93");
    return false;
  }
  // An RSA signature is exactly as long as the modulus, so another length is refused before the
  // costly public-key operation.
  if (signed_data->size() != issuer.ModulusSize()) {
    err = cvnlib::NewErrByCode("EMV", "SAD Size Diffrent %d != %d Tag empty", signed_data->size(),
                               issuer.ModulusSize());
    return false;
  }
  const Bytes block = issuer.Decrypt(*signed_data);
  DumpRecovered("Signed Static Application Data", block);
  if (block.size() < kStaticDataMin) {
    err = TooShort("Signed static data", block.size());
    return false;
  }
  if (block.front() != kHeader || block.back() != kTrailer || block[1] != kStaticDataFormat) {
    err = cvnlib::NewErrByCode("EMV", "invalid static application data");
    return false;
  }
  // The data authentication code is kept even when the hash below fails.
  t.TermData.Set("9F45", Part(block, 4, 5));
  // The hash covers the block's own bytes, then the record bytes ReadDatas gathered in AFL order,
  // then the data for the tag list in 9F4A. Changing the order or leaving out one record changes
  // the hash.
  Bytes input = SignedPart(block);
  Append(input, t.SdaData);
  Append(input, BuildTags(s, "9F4A"));
  if (!HashMatches(block, input)) {
    if constexpr (kEmvTrace) {
      cvnlib::LOGDebug("SDA Fail");
      cvnlib::LOGDebug("Actial Hash   %X", Sha1(input));
      cvnlib::LOGDebug("Expected Hash %X", Bytes(block.end() - 21, block.end() - 1));
    }
    err = cvnlib::NewErrByCode("EMV", "sda hash doesn't match");
    return false;
  }
  if constexpr (kEmvTrace) cvnlib::LOGDebug("dataAuthenticationCode %X", Part(block, 4, 5));
  return true;
}

// A chain of trust in two steps: the issuer key opens the card's certificate, and the card key
// found there opens the card's answer to INTERNAL AUTHENTICATE. The command is sent only once the
// certificate's hash and PAN have been accepted. As with SDA, false comes with err set.
bool AuthenticateDda(EmvSession& s, cvnlib::Err& err) {
  err.reset();
  EmvTransaction& t = s.Txn;
  PublicKey issuer;
  if ((err = RetrieveIssuerPublicKey(t, issuer))) return false;
  const size_t ni = issuer.ModulusSize();
  const Bytes* icc_cert = CardValue(t, "9F46");
  if (icc_cert == nullptr) {
    err = cvnlib::NewErrByCode("EMV", "iccCert Tag empty");
    return false;
  }
  if (icc_cert->size() != ni) {
    err = cvnlib::NewErrByCode("EMV", "SAD Size Diffrent %d != %d Tag empty", icc_cert->size(), ni);
    return false;
  }
  // This tests the issuer key's length, while the check after Decrypt tests the recovered block
  // again, since stripped leading zeros can make it shorter than the key.
  if (ni < kIccCertMin) {
    err = TooShort("Issuer public key", ni);
    return false;
  }
  const Bytes cert = issuer.Decrypt(*icc_cert);
  DumpRecovered("ICC Public Key Certificate", cert);
  if (cert.size() < kIccCertMin || cert.front() != kHeader || cert.back() != kTrailer ||
      cert[1] != kIccCertFormat) {
    err = cvnlib::NewErrByCode("EMV", "Internal Auth invalid icc Cert data");
    return false;
  }
  const Bytes* remainder = CardValue(t, "9F48");
  const Bytes* exponent = CardValue(t, "9F47");
  Bytes input = SignedPart(cert);
  if (remainder) {
    Append(input, *remainder);
  } else if constexpr (kEmvTrace) {
    cvnlib::LOGDebug("DDA Reminder Tag empty 9F48");
  }
  if (exponent) {
    Append(input, *exponent);
  } else {
    cvnlib::LOGDebug("DDA Expondent Tag empty 9F47");
  }
  // The static data is part of the ICC certificate's hash too, so altered records make DDA fail
  // even on a card that does not offer SDA.
  Append(input, t.SdaData);
  Append(input, BuildTags(s, "9F4A"));
  if (!HashMatches(cert, input)) {
    err = cvnlib::NewErrByCode("EMV", "Internal Auth dda hash doesn't match");
    return false;
  }
  // The certificate names the card's PAN, padded with F to ten bytes.
  const Bytes* pan = CardValue(t, "5A");
  const auto cert_pan = Part(cert, 3, 12);
  // A 16-digit PAN takes 8 bytes and is compared with the first 8 of the certificate's 10; the
  // padding after it is not compared. The size test keeps std::equal from reading past the
  // certificate's field.
  if (pan == nullptr || pan->size() > cert_pan.size() ||
      !std::equal(pan->begin(), pan->end(), cert_pan.begin())) {
    if constexpr (kEmvTrace) {
      cvnlib::LOGDebug("DDA Fail");
      cvnlib::LOGDebug("Pan      %s", TraceValue("5A", pan ? *pan : Bytes()));
      cvnlib::LOGDebug("Pan Cert %s", TraceValue("5A", cert_pan));
    }
    err = cvnlib::NewErrByCode("EMV", "Internal Auth dda pan doesn't match");
    return false;
  }

  // Kept in a variable because the hash further down must cover exactly the bytes that were sent
  // to the card.
  const Bytes ddol_data = BuildTags(s, "9F49");
  ApduResponse r;
  if (auto e = SendAPDU(s.Reader, genCMD(0x00, 0x88, 0x00, 0x00), ddol_data, 0x00, r)) {
    err = cvnlib::NewErrByCode("EMV", "Internal Auth Opions %s", ErrorText(*e));
    return false;
  }
  // SendAPDU's own error was handled above; this is the card answering with a status word other
  // than success.
  if (!IsOk(r)) {
    err = cvnlib::NewErrByCode("EMV", "Internal Auth Opions %s", SwText(r));
    return false;
  }
  const TlvMap answer = TlvParse(r.Data);
  MergeResult(t, answer);
  const Bytes sdad = SdadOf(answer);

  const PublicKey icc = NewPublicFromBytesKey(
      exponent ? std::span<const uint8_t>(*exponent) : std::span<const uint8_t>(),
      KeyModulus(Part(cert, 22, cert.size() - 21), remainder, cert[19]));
  const Bytes dyn = icc.Decrypt(sdad);
  DumpRecovered("Signed Dynamic Application Data", dyn);
  // An empty modulus would make both sizes zero and pass the first test, so the minimum is needed
  // before back() and front() are read.
  if (dyn.size() != icc.ModulusSize() || dyn.size() < kDynamicDataMin) {
    err = cvnlib::NewErrByCode("EMV", "Internal Auth Size Problem SDAD icc Cert data");
    return false;
  }
  // The trailer, the header and the format are tested apart so that the number at the end of the
  // message tells which one was wrong.
  if (dyn.back() != kTrailer) {
    err = cvnlib::NewErrByCode("EMV", "Internal Auth invalid SDAD data 1");
    return false;
  }
  if (dyn.front() != kHeader) {
    err = cvnlib::NewErrByCode("EMV", "Internal Auth invalid SDAD data 2");
    return false;
  }
  if (dyn[1] != kDynamicDataFormat) {
    err = cvnlib::NewErrByCode("EMV", "Internal Auth invalid SDAD data 3");
    return false;
  }
  // Only the block and the DDOL data enter this hash. The static records were already covered by
  // the certificate's hash.
  Bytes signed_input = SignedPart(dyn);
  Append(signed_input, ddol_data);
  if (!HashMatches(dyn, signed_input)) {
    err = cvnlib::NewErrByCode("EMV", "Internal Auth sdad hash doesn't match");
    return false;
  }
  return true;
}

}  // namespace app::hw::emv
