// The built-in CA keys, their registration and look-up, and the RSA public operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/emv/emv_ca_keys.hpp"
#include "app/emv/emv_txn.hpp"
#include "emv_test_util.hpp"
#include "support/log_capture.hpp"

namespace app::hw::emv {
namespace {

using testing::Hex;

TEST(CaKeys, BuiltInRowsInOrderWithTheirLengths) {
  // RID, then index:modulus bytes (exponent 010001 where marked with '*').
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"A000000025", {"03:128", "0E:144", "0F:176", "10:248"}},
      {"A000000003", {"01:128", "03:112", "05:96",   "06:96",  "07:144",  "08:176", "09:248",
                      "10:128", "20:128", "50:128*", "51:144", "52:128*", "53:248", "58:200*",
                      "90:64",  "92:176", "96:128",  "97:96",  "98:112",  "F3:144"}},
      {"A000000004", {"03:128", "04:144", "05:176", "06:248"}},
      {"A000000333",
       {"01:128", "02:144", "03:176", "08:144", "09:176", "0A:128", "0B:248", "0C:144"}},
      {"A000000065", {"10:144", "12:176", "14:248", "DA:128", "EA:144", "EB:176", "EC:248"}},
      {"A000000152", {"04:176"}},  // index 03 of 128 bytes is not published: left out
  };
  std::vector<std::string> expected, got;
  for (const auto& [rid, keys] : want) {
    for (const auto& k : keys) expected.push_back(rid + " " + k);
  }
  for (const CaKeyRow& row : CaKeyRows()) {
    const EmvCAPK k = CaKeyFromRow(row);
    std::string text =
        HexUpper(k.RID) + " " + HexUpper(Bytes{k.KeyID}) + ":" + std::to_string(k.Modul.size());
    if (k.Exponent == Hex("01 00 01")) {
      text += "*";
    } else {
      EXPECT_EQ(k.Exponent, Hex("03")) << text;
    }
    got.push_back(text);
    EXPECT_EQ(k.ModulLen, k.Modul.size() % 256);
    EXPECT_EQ(k.HashInd, 1);
    EXPECT_EQ(k.ArithInd, 1);
    EXPECT_EQ(k.ExpDate.size(), 3u);
    // Each key's check sum, recomputed from its own fields.
    EXPECT_EQ(HexUpper(CaKeyCheckSum(k, k.KeyID)), row.CheckSum) << text;
  }
  EXPECT_EQ(got, expected);
}

TEST(CaKeys, InitLiveAppsRegistersTheKeysWithoutError) {
  support::LogCapture log;
  std::vector<std::string> errors;
  CaKeyTable table;
  for (const CaKeyRow& row : CaKeyRows()) {
    if (auto e = table.Add(row.Index, CaKeyFromRow(row))) errors.push_back(e->Error());
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(table.entries().size(), 44u);

  InitLiveApps();
  const auto keys = glCAPublicKeys();
  EXPECT_EQ(keys->entries().size(), 44u);
  ASSERT_TRUE(keys->entries().contains("A00000000392"));
  EXPECT_TRUE(keys->entries().at("A00000000392").Usable);
  PublicKey k;
  EXPECT_FALSE(FindPublicKey(Hex("A000000003"), Hex("92"), k));
  EXPECT_EQ(k.modulus.size(), 176u);
  EXPECT_EQ(k.exponent, Hex("03"));
  auto missing = FindPublicKey(Hex("A000000152"), Hex("03"), k);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Code, "EMV_KEY");
  EXPECT_EQ(missing->Message, "EMV_KEY Key Not Found or nor Supported RID HEX A00000015203");

  // Refilling gives the same content.
  InitLiveApps();
  EXPECT_EQ(glCAPublicKeys()->entries().size(), 44u);
  EXPECT_EQ(glLiveApps()->Order.size(), 11u);
  EXPECT_EQ(glLiveApps()->ByAid.size(), 11u);
  SetGlCAPublicKeys(nullptr);
}

TEST(CaKeys, RegistrationChecks) {
  const EmvCAPK good = CaKeyFromRow(CaKeyRows()[18]);  // Visa 90
  ASSERT_EQ(good.KeyID, 0x90);
  support::LogCapture log;
  CaKeyTable table;
  PublicKey k;

  EmvCAPK bad_sum = good;
  bad_sum.CheckSum[0] ^= 0xFF;
  auto e = table.Add(0x90, bad_sum);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "EMV_KEY");
  EXPECT_EQ(e->Message, "EMV_KEY Checksum Error A00000000390");
  // Registered all the same, but not found.
  EXPECT_TRUE(table.entries().contains("A00000000390"));
  EXPECT_TRUE(table.Find(Hex("A000000003"), Hex("90"), k));

  // The same RID and index again: the later record replaces it, and the duplicate is logged.
  EXPECT_FALSE(table.Add(0x90, good));
  EXPECT_NE(log.Text().find("Duplicate KeyID Diff Rid: a000000003 KeyId 90"), std::string::npos)
      << log.Text();
  EXPECT_FALSE(table.Find(Hex("A000000003"), Hex("90"), k));
  EXPECT_EQ(k.modulus, good.Modul);

  // Registered under an index that is not the key's own.
  e = table.Add(0x91, good);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "EMV_KEY Data Error");
  EXPECT_NE(log.Text().find("KeyID Diff 91 != 90"), std::string::npos);
  EXPECT_TRUE(table.Find(Hex("A000000003"), Hex("91"), k));

  // Index texts of other lengths than one byte never match a key.
  EXPECT_TRUE(table.Find(Hex("A000000003"), {}, k));
  EXPECT_TRUE(table.Find(Hex("A000000003"), Hex("90 00"), k));
}

TEST(CaKeys, KeyText) {
  EXPECT_EQ(CaKeyText(Hex("A000000003"), Hex("92")), "A00000000392");
  EXPECT_EQ(CaKeyText(Hex("A00003"), Hex("01")), "    A0000301");
  EXPECT_EQ(CaKeyText(Hex("A000000003"), {}), "A000000003");
  EXPECT_EQ(CaKeyText(Hex("A00000000301"), Hex("0A")), "A000000003010A");
}

TEST(PublicKeyDecrypt, Cases) {
  struct Case {
    Bytes exponent, modulus, input, want;
  };
  const Case cases[] = {
      {Hex("03"), Hex("0D"), Hex("02"), Hex("08")},        // 2^3 mod 13
      {Hex("03"), Hex("0D"), Hex("05"), Hex("08")},        // 125 mod 13
      {Hex("03"), Hex("00 0D"), Hex("00 02"), Hex("08")},  // leading zeros read as numbers
      // 2^65537 mod (2^32 + 1): 2^32 is -1 there, so 2^65537 = (2^32)^2048 * 2 = 2.
      {Hex("01 00 01"), Hex("01 00 00 00 01"), Hex("02"), Hex("02")},
      {Hex("03"), Hex("0D"), {}, {}},               // 0 has no bytes
      {Hex("03"), {}, Hex("02"), {}},               // no modulus
      {Hex("03 00 00"), Hex("0D"), Hex("02"), {}},  // exponent longer than modulus
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const PublicKey k = NewPublicFromBytesKey(c.exponent, c.modulus);
    EXPECT_EQ(k.Decrypt(c.input), c.want) << i;
  }
}

}  // namespace
}  // namespace app::hw::emv
