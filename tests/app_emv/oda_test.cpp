// Offline data authentication in the chip read, with a test PKI made here: SDA and DDA with
// issuer keys shorter and longer than the CA key's field, both answer formats, and each way a
// card's data can fail (the read itself always succeeds).
#include <gtest/gtest.h>

#include <functional>

#include "app/emv/emv_oda.hpp"
#include "emv_fixture.hpp"

namespace app::hw::emv::testing {
namespace {

// Drives whole chip reads, each with one thing about the card changed, and looks at what
// authentication left in the TVR and the log. A row's spec shapes the keys and certificates while
// the card is made; its change then alters elements without signing again, so the certificates no
// longer fit them. Later tests look at the INTERNAL AUTHENTICATE command itself or alter how the
// card answers it. The last one skips the read and calls the authentication functions on a record
// filled by hand, under the record's mutex.
struct OdaCase {
  const char* name;
  sim::TestCardSpec spec;
  std::function<void(sim::TestCard&)> change;  // after the certificates are made
  uint8_t tvr_byte1;
  std::string log_has;  // a line the log must hold ("" for none)
};

// Starts from the defaults and lets the callback change them, so a row names just what makes it
// different.
sim::TestCardSpec Spec(std::function<void(sim::TestCardSpec&)> f) {
  sim::TestCardSpec s;
  f(s);
  return s;
}

TEST_F(EmvReadTest, OfflineDataAuthentication) {
  // In the first TVR byte 0x40 means SDA failed and 0x08 means DDA failed, so 0x48 is both. In the
  // AIP the high byte's bit 0x40 offers SDA and 0x20 offers DDA: 5C00 has the first alone, 3C00
  // the second. A method the card does not offer sets no failure bit here.
  const OdaCase cases[] = {
      {"both pass, issuer key longer than the CA field (remainder 92)",
       {},
       nullptr,
       0x00,
       "DDA OK"},
      {"both pass, issuer key shorter than the CA field (BB padding)", Spec([](auto& s) {
         // The CA field holds 128 - 36 = 92 bytes, so a 64-byte key leaves 28 bytes of padding and
         // needs no remainder.
         s.issuer_bytes = 64;
         s.icc_bytes = 64;
       }),
       nullptr, 0x00, "SDA OK"},
      {"both pass with format 1 answers", Spec([](auto& s) {
         // Both answers then come as a bare value without inner tags, which takes another parsing
         // path.
         s.gpo_format = 1;
         s.internal_auth_format1 = true;
       }),
       nullptr, 0x00, "DDA OK"},
      {"issuer key as long as the CA field, ICC key with a remainder", Spec([](auto& s) {
         s.issuer_bytes = 96;  // CA 128 - 36 = 92: remainder of 4
         // A 96-byte issuer key has room for 96 - 42 = 54 bytes of the ICC key; the other 74
         // travel in the remainder.
         s.icc_bytes = 128;
       }),
       nullptr, 0x00, "DDA OK"},
      {"SDA only", Spec([](auto& s) { s.aip = 0x5C00; }), nullptr, 0x00,
       "DDA Verify Not Supported"},
      {"DDA only", Spec([](auto& s) { s.aip = 0x3C00; }), nullptr, 0x00,
       "SDA Verify Not Supported"},
      {"tampered static data fails both",
       {},
       [](sim::TestCard& c) { c.elements["5F24"] = Hex("301231"); },
       0x48,
       "SDA Verify Fail With Error EMV:() EMV sda hash doesn't match"},
      {"PAN differs from the ICC certificate's",
       Spec([](auto& s) { s.cert_pan = "4761739001010011"; }), nullptr, 0x08,
       "DDA Verify Fail With Error EMV:() EMV Internal Auth dda pan doesn't match"},
      {"ICC certificate a byte short",
       {},
       [](sim::TestCard& c) { c.elements["9F46"].pop_back(); },
       0x08,
       "EMV:() EMV SAD Size Diffrent 111 != 112 Tag empty"},
      {"signed static data damaged beside a good DDA",
       {},
       [](sim::TestCard& c) { c.elements["93"][5] ^= 0x01; },
       0x40,
       "SDA Verify Fail With Error EMV:() EMV invalid static application data"},
      {"issuer certificate hash wrong",
       {},
       [](sim::TestCard& c) { c.elements["9F32"] = Hex("010001"); },
       0x48,
       "EMV_Key:() EMV_Key hash doesn't match"},
      {"damaged issuer certificate",
       {},
       [](sim::TestCard& c) { c.elements["90"][0] ^= 0x40; },
       0x48,
       "EMV_Key:() EMV_Key invalid issuer public key"},
      {"ICC certificate hash wrong (ICC exponent changed)",
       {},
       [](sim::TestCard& c) { c.elements["9F47"] = Hex("010001"); },
       0x08,
       "EMV:() EMV Internal Auth dda hash doesn't match"},
      {"no 93",
       {},
       [](sim::TestCard& c) { c.elements.erase("93"); },
       0x40,
       "EMV Signed static App Data(SAD) Tag empty 93"},
      {"no 9F46",
       {},
       [](sim::TestCard& c) { c.elements.erase("9F46"); },
       0x08,
       "EMV iccCert Tag empty"},
      {"unknown CA index fails both",
       {},
       [](sim::TestCard& c) { c.elements["8F"] = {0xF8}; },
       0x48,
       "Key Not Found or nor Supported RID HEX A000000003F8"},
  };
  for (const OdaCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset on the next line draws a new unpredictable number. Queuing the same value first
    // keeps it equal for every row.
    random_->PushSecure(kUnpredictable);
    StartEMVTransactionReset();
    sim::TestCard card = Card(c.spec);
    // Must follow Card, which signs the original values; changed any earlier, the new values would
    // be signed and pass.
    if (c.change) c.change(card);
    Insert(card.File());
    support::LogCapture log;
    ASSERT_FALSE(EmvCardInsertProc());  // authentication never fails the read
    EXPECT_EQ(TvrByte1(), c.tvr_byte1);
    // The low 32 bits are the other four TVR bytes, which authentication must leave alone.
    EXPECT_EQ(Txn().TVR & 0xFFFFFFFFull, 0u);
    if (!c.log_has.empty()) {
      EXPECT_NE(log.Text().find(c.log_has), std::string::npos) << log.Text();
    }
    // The number comes from 5A, so it is the same even in the row whose certificate names another
    // card.
    EXPECT_EQ(GlCurrent().Txn().PAN, "4761739001010010");
  }
}

TEST_F(EmvReadTest, FailedSdaLeavesTheAuthenticationCode) {
  sim::TestCard card = Card();
  // The signature in 93 still opens, and only the hash over the static data is wrong. The code is
  // taken from the opened block before that comparison, so it is kept although SDA fails.
  card.elements["5F24"] = Hex("301231");
  Insert(card.File());
  ASSERT_FALSE(EmvCardInsertProc());
  const EmvTransaction t = Txn();
  const DataElement* dac = t.TermData.Find("9F45");
  ASSERT_NE(dac, nullptr);
  EXPECT_EQ(dac->Raw, Hex("DA C1"));
}

TEST_F(EmvReadTest, FailedSdaShowsInTheDdolTvr) {
  sim::TestCard card = Card();
  // Damaging 93 spoils SDA alone, since DDA does not use it.
  card.elements["93"][5] ^= 0x01;
  sim::SimChipReader* reader = Insert(card.File());
  ASSERT_FALSE(EmvCardInsertProc());
  const auto ia = Commands(reader, 0x88);
  ASSERT_EQ(ia.size(), 1u);
  // The DDOL asks for the unpredictable number and the TVR. The 40 shows that SDA runs first and
  // records its failure before the DDA command is built; with the order reversed the card would
  // sign zeros.
  EXPECT_EQ(ia[0].data, Concat({kUnpredictable, Hex("40 00 00 00 00")}));
  EXPECT_EQ(TvrByte1(), 0x40);  // DDA itself passed
}

TEST_F(EmvReadTest, NoDdolSendsNoData) {
  sim::TestCardSpec spec;
  spec.with_ddol = false;
  sim::SimChipReader* reader = Insert(Card(spec).File());
  ASSERT_FALSE(EmvCardInsertProc());
  const auto ia = Commands(reader, 0x88);
  ASSERT_EQ(ia.size(), 1u);
  // A missing DDOL does not cancel DDA: the command still goes out, with an empty data field.
  EXPECT_TRUE(ia[0].data.empty());
  EXPECT_EQ(TvrByte1(), 0x00);
}

TEST_F(EmvReadTest, InternalAuthenticateRefused) {
  sim::TestCard card = Card();
  sim::ChipCardFile f = card.File();
  // The card answers INTERNAL AUTHENTICATE with 69:85. The refusal is counted as a DDA failure and
  // the read goes on.
  f.status_words[sim::CardCommand::InternalAuth].push_back({0x69, 0x85});
  Insert(f);
  support::LogCapture log;
  ASSERT_FALSE(EmvCardInsertProc());
  EXPECT_EQ(TvrByte1(), 0x08);
  EXPECT_NE(log.Text().find("EMV Internal Auth Opions 69:85 - Conditions of use not satisfied."),
            std::string::npos);
}

TEST_F(EmvReadTest, DynamicSignatureOverOtherDataFails) {
  sim::ChipCardFile f = Card().File();
  // The signature opens with the right key, so the failure comes from the later comparison of
  // hashes.
  f.sign_other_data = true;
  Insert(f);
  support::LogCapture log;
  ASSERT_FALSE(EmvCardInsertProc());
  EXPECT_EQ(TvrByte1(), 0x08);
  EXPECT_NE(log.Text().find("DDA Verify Fail With Error EMV:() EMV Internal Auth sdad hash "
                            "doesn't match"),
            std::string::npos)
      << log.Text();
}

TEST_F(EmvReadTest, WrongDynamicSignatureFails) {
  sim::TestCard card = Card();
  sim::ChipCardFile f = card.File();
  f.icc_key = sim::MakeRsaKey(96, 65537);  // signs with a key the certificate does not name
  Insert(f);
  ASSERT_FALSE(EmvCardInsertProc());
  EXPECT_EQ(TvrByte1(), 0x08);
}

// The checks on data too short for its fields, straight on the authentication functions.
TEST_F(EmvReadTest, ShortDataFailsCleanly) {
  sim::TestCard card = Card();
  std::lock_guard lock(GlCurrentEmvTxnMutex());
  EmvTransaction& t = GlCurrentEmvTxn();
  // There is no reader: each call below has to fail before it would send a command.
  EmvSession s{t, nullptr, 0, 0, {}};
  for (const auto& [tag, value] : card.elements) t.CardData.Append(tag, value);
  cvnlib::Err err;

  // Three bytes cannot hold the five-byte RID needed to look up the CA key.
  t.CardData.Append("84", Hex("A0 00 00"));
  EXPECT_FALSE(AuthenticateSda(s, err));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "EMV DF Name too short for a RID (3 bytes)");

  t.CardData.Set("84", Hex("A0 00 00 00 03 10 10"));
  // The name is valid again, so the empty issuer certificate is now the first obstacle.
  t.CardData.Set("90", Bytes{});
  EXPECT_FALSE(AuthenticateDda(s, err));
  EXPECT_EQ(err->Message, "EMV_Key invalid issuer public key");

  // The issuer key is its certificate's key field and the remainder, cut to its length byte.
  t.CardData.Set("90", card.elements["90"]);
  PublicKey issuer;
  ASSERT_FALSE(RetrieveIssuerPublicKey(t, issuer));
  EXPECT_EQ(issuer.modulus, card.issuer.modulus);
  EXPECT_EQ(issuer.exponent, card.issuer.exponent);

  // An issuer key under 42 bytes leaves no room for an ICC key: refused before decrypting.
  const sim::RsaKeyPair tiny{Bytes(40, 0xC3), {0x03}, {}};
  t.CardData.Set("90", sim::RsaSign(card.ca, sim::IssuerCertBlock(card.ca.modulus.size(),
                                                                  Hex("47617390"), tiny)));
  // Forty bytes fit the CA key's field of 92, so the issuer key has no remainder.
  t.CardData.Set("92", Bytes{});
  // As long as the issuer modulus, so a wrong certificate size cannot be the cause of the refusal.
  t.CardData.Set("9F46", Bytes(40, 0x01));
  // The short key itself is recovered without error; it is DDA that turns it down when it needs
  // the ICC fields.
  ASSERT_FALSE(RetrieveIssuerPublicKey(t, issuer));
  EXPECT_EQ(issuer.modulus, tiny.modulus);
  EXPECT_FALSE(AuthenticateDda(s, err));
  EXPECT_EQ(err->Message, "EMV Issuer public key too short for its fields (40 bytes)");
}

}  // namespace
}  // namespace app::hw::emv::testing
