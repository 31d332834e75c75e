// Offline data authentication against one fixed, committed set: each certificate recovers to
// its known block, the issuer and ICC keys come out of their fields and remainders, and SDA and
// DDA pass with a scripted INTERNAL AUTHENTICATE.
#include <gtest/gtest.h>

#include "app/emv/emv_oda.hpp"
#include "emv_fixture.hpp"
#include "oda_known_answers.hpp"

namespace app::hw::emv::testing {
namespace {

// Walks the certificate chain with constant inputs, so that an error in the key arithmetic cannot
// be hidden by test data made with the same arithmetic. The fixture registers the CA key, and Fill
// puts the card's elements into a transaction as a finished read would have left them. The first
// test opens each block with the key above it; the second runs the authentication functions on the
// live record with a single scripted answer.
Bytes K(std::string_view hex) { return Hex(hex); }

class KnownAnswers : public EmvReadTest {
 protected:
  void SetUp() override {
    EmvReadTest::SetUp();
    EmvCAPK ca;
    ca.RID = Hex("A000000003");
    ca.KeyID = 0xF9;
    ca.Modul = K(kat::kCaModulus);
    ca.ModulLen = static_cast<uint8_t>(ca.Modul.size());
    ca.Exponent = K(kat::kCaExponent);
    ca.ExponentLen = 1;
    // The checksum is computed from the fields set above, so it has to come after them.
    ca.CheckSum = CaKeyCheckSum(ca, 0xF9);
    ASSERT_FALSE(EMVAddPublicKey(0xF9, ca));
  }
  void Fill(EmvTransaction& t) {
    // The first five bytes, A000000003, are the RID that together with 8F selects the CA key.
    t.CardData.Append("84", Hex("A0000000031010"));
    const std::pair<const char*, std::string_view> elements[] = {
        {"8F", kat::k8F},     {"90", kat::k90},     {"92", kat::k92},     {"9F32", kat::k9F32},
        {"93", kat::k93},     {"9F46", kat::k9F46}, {"9F47", kat::k9F47}, {"9F48", kat::k9F48},
        {"9F49", kat::k9F49}, {"9F4A", kat::k9F4A}, {"5A", kat::k5A},     {"82", kat::kAip},
    };
    for (const auto& [tag, hex] : elements) t.CardData.Append(tag, K(hex));
    t.SdaData = K(kat::kSdaData);
    t.UnpredictableNumber = kUnpredictable;
    t.TVR = 0;
  }
};

TEST_F(KnownAnswers, CertificatesRecoverToTheirBlocks) {
  const PublicKey ca = NewPublicFromBytesKey(K(kat::kCaExponent), K(kat::kCaModulus));
  EXPECT_EQ(HexUpper(ca.Decrypt(K(kat::k90))), kat::kIssuerCertBlock);

  EmvTransaction t;
  Fill(t);
  PublicKey issuer;
  ASSERT_FALSE(RetrieveIssuerPublicKey(t, issuer));
  EXPECT_EQ(HexUpper(issuer.modulus), kat::kIssuerModulus);
  EXPECT_EQ(issuer.exponent, Hex("03"));
  EXPECT_EQ(HexUpper(issuer.Decrypt(K(kat::k93))), kat::kStaticDataBlock);
  EXPECT_EQ(HexUpper(issuer.Decrypt(K(kat::k9F46))), kat::kIccCertBlock);

  // Built from the known modulus, so this last step does not depend on how the ICC key is put
  // together from its parts.
  const PublicKey icc = NewPublicFromBytesKey(K(kat::k9F47), K(kat::kIccModulus));
  EXPECT_EQ(HexUpper(icc.Decrypt(K(kat::kSdad))), kat::kDynamicDataBlock);
}

TEST_F(KnownAnswers, SdaAndDdaPass) {
  // The command carries nine bytes: the pinned 01234567 and five zero bytes, as TVR is still 0. In
  // the answer 0x43 is 67, for a two-byte tag, one length byte and 64 bytes of signature.
  auto card = std::make_shared<sim::ScriptedResponder>(std::vector<sim::ScriptedResponder::Row>{
      {"0088000009012345670000000000 00",
       "7743"
       "9F4B40" +
           std::string(kat::kSdad) + "9000"},
  });
  sim::SimChipReader reader(card);
  // The test works on the live record by reference, so it holds the record's mutex for as long as
  // it does.
  std::lock_guard lock(GlCurrentEmvTxnMutex());
  EmvTransaction& t = GlCurrentEmvTxn();
  Fill(t);
  EmvSession s{t, &reader, 1234, 42, {}};
  cvnlib::Err err;
  EXPECT_TRUE(AuthenticateSda(s, err)) << (err ? err->Error() : "");
  ASSERT_NE(t.TermData.Find("9F45"), nullptr);
  EXPECT_EQ(t.TermData.Find("9F45")->Raw, Hex("DA C1"));
  EXPECT_TRUE(AuthenticateDda(s, err)) << (err ? err->Error() : "");
  EXPECT_TRUE(card->UsedUp());
  EXPECT_TRUE(card->Mismatches().empty());
  ASSERT_NE(t.CardData.Find("9F4B"), nullptr);  // the answer is merged

  // One byte of the static data changed: SDA and DDA both refuse the card.
  t.SdaData[3] ^= 0x01;
  EXPECT_FALSE(AuthenticateSda(s, err));
  EXPECT_EQ(err->Message, "EMV sda hash doesn't match");
  EXPECT_FALSE(AuthenticateDda(s, err));
  EXPECT_EQ(err->Message, "EMV Internal Auth dda hash doesn't match");
}

}  // namespace
}  // namespace app::hw::emv::testing
