/*
 * Checks the block ciphers, MACs, Base64 and JSON test of the crypto layer against fixed answers
 * and against each other. The lower primitives are pinned first, and the MAC tests then rebuild
 * their expected results from those same DES and triple DES calls. Two styles of failure are
 * covered: some functions return an error object, which is true when something went wrong, while
 * others return an empty result. Much of the rest concerns lengths: what is padded with zeros,
 * what is refused, and what remains in the output after a failure.
 */
#include "app/crypto/ciphers.hpp"

#include <gtest/gtest.h>

#include "cvnlib/log.hpp"
#include "support/log_capture.hpp"
#include "support/test_keys.hpp"

namespace {

using app::crypto::Bytes;
using support::Hex;
using support::HexOf;

// A double-length key: the first 8 bytes are K1 and the last 8 are K2. The triple DES and MAC
// tests share it, and the MAC tests cut K1 out of it.
const Bytes kMacKey = Hex("0123456789ABCDEFFEDCBA9876543210");

TEST(ZeroPadding, PadsOnlyToTheNextBlock) {
  // Sizes that are already whole blocks stay as they are, 0 included, so no extra block marks the
  // padding. The original length therefore can't be recovered from the padded data.
  struct Case {
    size_t in, out;
  } cases[] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {16, 16}};
  for (const auto& c : cases) {
    const Bytes data(c.in, 0xAB);
    const Bytes padded = app::crypto::ZeroPadding(data, 8);
    ASSERT_EQ(padded.size(), c.out) << c.in;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), padded.begin()));
    for (size_t i = c.in; i < c.out; ++i) EXPECT_EQ(padded[i], 0) << c.in;
  }
}

TEST(TripleDes, KnownAnswerAndKeyExpansion) {
  // The classic DES vector: K = 0123456789ABCDEF, "Now is t" -> 3FA40E8A984D4815.
  const Bytes k8 = Hex("0123456789ABCDEF");
  const Bytes plain = app::crypto::ToBytes("Now is t");
  Bytes out;
  ASSERT_FALSE(app::crypto::TripleDesEncrypt(k8, plain, out));
  EXPECT_EQ(HexOf(out), "3FA40E8A984D4815");
  // With one 8-byte key in all three places, the encrypt, decrypt, encrypt chain cancels down to a
  // single DES, so both functions must agree.
  EXPECT_EQ(app::crypto::SingleDesEncrypt(k8, plain), out);

  // 16 bytes K1K2 act as K1K2K1.
  const Bytes data = app::crypto::ToBytes("0123456789abcdefXYZ");
  // The data is 19 bytes long, so zero padding brings it to 24, the size expected of the
  // ciphertext below.
  Bytes a, b;
  ASSERT_FALSE(app::crypto::TripleDesEncrypt(kMacKey, data, a));
  Bytes k24 = kMacKey;
  k24.insert(k24.end(), kMacKey.begin(), kMacKey.begin() + 8);
  ASSERT_FALSE(app::crypto::TripleDesEncrypt(k24, data, b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 24u);

  // Decryption pads too: 12 bytes come back as 16, and whole blocks round-trip.
  Bytes back;
  ASSERT_FALSE(app::crypto::TripleDesDecrypt(kMacKey, Bytes(12, 1), back));
  EXPECT_EQ(back.size(), 16u);
  ASSERT_FALSE(app::crypto::TripleDesDecrypt(kMacKey, a, back));
  // Decryption leaves the five padding zeros in place, so only the first 19 characters are
  // compared.
  EXPECT_EQ(app::crypto::ToText(back).substr(0, 19), "0123456789abcdefXYZ");
}

TEST(TripleDes, BadKeyLengthIsCryptoKey) {
  support::LogCapture log;
  // None of these lengths is 8, 16 or 24, the key sizes used with success above. Zero is among
  // them, so an empty key is an error too.
  for (size_t len : {0, 7, 10, 23, 32}) {
    // The output starts with a byte in it, so the check below proves that a failed call clears it.
    Bytes out{1};
    auto err = app::crypto::TripleDesEncrypt(Bytes(len, 1), Bytes(8), out);
    ASSERT_TRUE(err) << len;
    EXPECT_EQ(err->Code, "301");
    EXPECT_NE(err->Message.find("Crypto Key"), std::string::npos) << err->Message;
    EXPECT_TRUE(out.empty());
    err = app::crypto::TripleDesDecrypt(Bytes(len, 1), Bytes(8), out);
    ASSERT_TRUE(err) << len;
    EXPECT_EQ(err->Code, "301");
  }
  // The single DES function has no error to return; a key of the wrong length shows only as an
  // empty result.
  EXPECT_TRUE(app::crypto::SingleDesEncrypt(Bytes(16, 1), Bytes(8)).empty());
  // These texts are matched exactly as logged, so rewording the messages breaks the test.
  EXPECT_NE(log.Text().find("Trible Des Encrypy Key Error"), std::string::npos);
  EXPECT_NE(log.Text().find("Decrypt Error Load Key"), std::string::npos);
}

TEST(RetailMac, KnownAnswers) {
  // The text is 24 bytes, three whole blocks: two single DES steps under K1, then triple DES on
  // the last block.
  const Bytes data = app::crypto::ToBytes("Now is the time for all ");
  EXPECT_EQ(HexOf(app::crypto::GenMac(data, kMacKey)), "A1C72E74EA3FA9B6");
  Bytes first4;
  ASSERT_FALSE(app::crypto::GenMacFirst4(data, kMacKey, first4));
  EXPECT_EQ(HexOf(first4), "A1C72E74");

  Bytes kcv;
  // The size argument is the number of bytes kept, so 3 gives six hex digits. Asking for 8 must
  // begin with the same three bytes, and 0 is accepted and gives nothing.
  ASSERT_FALSE(app::crypto::GetKeyCheckValue(kMacKey, 0x00, 3, kcv));
  EXPECT_EQ(HexOf(kcv), "08D7B4");
  ASSERT_FALSE(app::crypto::GetKeyCheckValue(kMacKey, 0x7F, 8, kcv));  // kind plays no part
  EXPECT_EQ(HexOf(kcv).substr(0, 6), "08D7B4");
  ASSERT_FALSE(app::crypto::GetKeyCheckValue(kMacKey, 0x00, 0, kcv));
  EXPECT_TRUE(kcv.empty());
}

TEST(RetailMac, BlockBoundaries) {
  Bytes zeros8(8, 0), enc;
  // Empty data: the 3DES of the zero block.
  ASSERT_FALSE(app::crypto::TripleDesEncrypt(kMacKey, zeros8, enc));
  // Here empty data counts as one block of zeros, whereas ZeroPadding leaves empty data empty.
  EXPECT_EQ(app::crypto::GenMac({}, kMacKey), enc);
  // Exactly 8 bytes: no single-DES step, just the final 3DES.
  const Bytes d8 = app::crypto::ToBytes("ABCDEFGH");
  ASSERT_FALSE(app::crypto::TripleDesEncrypt(kMacKey, d8, enc));
  EXPECT_EQ(app::crypto::GenMac(d8, kMacKey), enc);
  // 9 bytes: one DES step under K1, then the last byte XOR-ed in and 3DES.
  const Bytes d9 = app::crypto::ToBytes("ABCDEFGHI");
  Bytes block = app::crypto::SingleDesEncrypt(Bytes(kMacKey.begin(), kMacKey.begin() + 8), d8);
  // The ninth byte is padded with seven zeros, and XOR with zero changes nothing, so only the
  // first byte of the chained block needs changing.
  block[0] ^= 'I';
  ASSERT_FALSE(app::crypto::TripleDesEncrypt(kMacKey, block, enc));
  EXPECT_EQ(app::crypto::GenMac(d9, kMacKey), enc);
  // An 8-byte key gives the plain DES CBC-MAC.
  const Bytes k8(kMacKey.begin(), kMacKey.begin() + 8);
  // Both halves of the key are then the same, so the final triple DES collapses to a single DES.
  EXPECT_EQ(app::crypto::GenMac(d8, k8), app::crypto::SingleDesEncrypt(k8, d8));
}

TEST(RetailMac, BadKeysAndSizes) {
  // GenMac signals a bad key by returning nothing. GenMacFirst4 turns that into an error, which
  // its callers can pass on.
  EXPECT_TRUE(app::crypto::GenMac(Bytes(8), Bytes(5, 1)).empty());
  EXPECT_TRUE(app::crypto::GenMac(Bytes(8), Bytes(12, 1)).empty());
  Bytes out;
  auto err = app::crypto::GenMacFirst4(Bytes(8), Bytes(5, 1), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "CRYPTO");
  EXPECT_NE(err->Message.find("Generate MAC Fail"), std::string::npos);

  // One DES block has only 8 bytes, so 9 can't be served. The size has its own code, 002, apart
  // from the 301 of a bad key length below.
  err = app::crypto::GetKeyCheckValue(kMacKey, 0, 9, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "002");
  EXPECT_NE(err->Message.find("Programming KCV Size Wrong 1-8"), std::string::npos);
  err = app::crypto::GetKeyCheckValue(Bytes(10, 1), 0, 3, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "301");
}

TEST(DllCiphers, Md5KeyedRoundTripAndWholeBlocks) {
  const Bytes secret = app::crypto::ToBytes("secret");
  const Bytes enc = app::crypto::DLLEncrypt("hello world", secret);
  EXPECT_EQ(enc.size(), 16u);
  Bytes plain;
  std::string error;
  ASSERT_TRUE(app::crypto::DLLDecrypt(enc, secret, plain, &error));
  // The length is given explicitly because a string built from the literal alone would stop at the
  // first NUL. The 11 characters come back followed by 5 padding zeros.
  EXPECT_EQ(app::crypto::ToText(plain), std::string("hello world\0\0\0\0\0", 16));

  // Decryption refuses a partial block instead of padding it, while empty input succeeds and
  // clears the earlier plain text.
  EXPECT_FALSE(app::crypto::DLLDecrypt(Bytes(12), secret, plain, &error));
  EXPECT_EQ(error, "DLLDecrypt Wrong source Size 8 src size 12");
  ASSERT_TRUE(app::crypto::DLLDecrypt({}, secret, plain, &error));
  EXPECT_TRUE(plain.empty());

  // Decrypt of data that is not whole blocks gives "" (Base64 of 12 bytes).
  EXPECT_EQ(app::crypto::Decrypt(app::crypto::Base64Encode(Bytes(12, 7)), secret), "");
}

TEST(DllCiphers, Sha256KeyedPadsBothWays) {
  const Bytes secret = Hex("00112233445566778899AABBCCDDEEFF");
  const Bytes enc = app::crypto::DLLEncryptV3(app::crypto::ToBytes("{\"a\":1}"), secret);
  EXPECT_EQ(enc.size(), 8u);
  // The seven characters were padded to one block, so the trailing NUL has to be trimmed before
  // the comparison.
  EXPECT_EQ(app::crypto::TrimNul(app::crypto::ToText(app::crypto::DLLDecryptV3(enc, secret))),
            "{\"a\":1}");
  // Unlike DLLDecrypt, this variant pads a short ciphertext, so 5 bytes come back as a block of 8
  // with no error.
  EXPECT_EQ(app::crypto::DLLDecryptV3(Bytes(5), secret).size(), 8u);
}

// Decoding works in groups of four characters. Groups finished before a fault stay in the output,
// while the faulty group adds nothing: "QUJDRA" keeps ABC and drops the unfinished "RA". A caller
// must therefore look at the result flag, not at whether the output is empty.
TEST(Base64, DecodingKeepsWhatCameBeforeAFault) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", true, ""},
      {"QUJD", true, "ABC"},
      {"QUI=", true, "AB"},
      {"QQ==", true, "A"},
      {"QU\r\nJD\n", true, "ABC"},  // CR and LF skipped
      {"QUJDRA==\r\n", true, "ABCD"},
      {"QUJD*UJD", false, "ABC"},  // the quantum before the fault
      {"QUJDRA", false, "ABC"},    // missing padding
      {"QUJDR", false, "ABC"},
      {"QUJD====", false, "ABC"},
      {"Q===", false, ""},
      {"QUI=QUJD", false, ""},  // data after padding
      {"not base64!", false, ""},
  };
  for (const auto& c : cases) {
    Bytes out;
    std::string error;
    EXPECT_EQ(app::crypto::Base64Decode(c.in, out, &error), c.ok) << c.in;
    EXPECT_EQ(app::crypto::ToText(out), c.out) << c.in;
    if (!c.ok) {
      EXPECT_NE(error.find("illegal base64 data at input byte"), std::string::npos);
    }
  }
  EXPECT_EQ(app::crypto::Base64Encode(app::crypto::ToBytes("ABCD")), "QUJDRA==");
}

// Bare strings and numbers count as JSON, and so does white space around a value. A second value
// after the first doesn't.
TEST(IsJSON, WholeTextMustBeOneValue) {
  support::LogCapture log;
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {{"{}", true},          {"[1,2]", true}, {"\"x\"", true}, {"12", true},
               {" {\"a\":1} ", true}, {"", false},     {"{", false},    {"{} {}", false},
               {"{\"a\":}", false},   {"nul", false}};
  for (const auto& c : cases) EXPECT_EQ(app::crypto::IsJSON(c.in), c.ok) << c.in;
  EXPECT_NE(log.Text().find("Not Json Error"), std::string::npos);
}

}  // namespace
