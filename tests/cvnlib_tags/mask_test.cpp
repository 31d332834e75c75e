// Secret values never reach the debug dumps and logs of terminal messages.
#include "cvnlib/mask.hpp"

#include <gtest/gtest.h>

#include "cvnlib/frame.hpp"
#include "test_util.hpp"

namespace cvnlib {
namespace {

using testing::Elem;
using testing::Hex;
using testing::LogCapture;
using testing::Text;

TEST(Mask, SecretTagsAndKeys) {
  for (const char* t :
       {"DB99", "DB02", "D897", "DD10", "DBA1", "DBA2", "DBA3", "D604", "DBCB", "CB45",
        "DB88", "CC03", "CC21", "DD02", "DD1A", "D85A", "D86A", "E008", "DB05", "dba1"}) {
    EXPECT_TRUE(IsSecretTag(t)) << t;
  }
  for (const char* t : {"DB04", "DB27", "D603", "", "DBA"}) EXPECT_FALSE(IsSecretTag(t)) << t;
  for (const char* k : {"password", "auth_pass", "pin", "network_encryption_key", "token_data",
                        "access_token", "refresh_token", "comp_1", "pin_buffer", "Password",
                        "client_secret", "payment_method_id", "emv_data", "quonda_cardnumber"}) {
    EXPECT_TRUE(IsSecretJsonKey(k)) << k;
  }
  EXPECT_FALSE(IsSecretJsonKey("amount"));
  EXPECT_EQ(MaskValue("1234"), "****");
  EXPECT_EQ(MaskValue(""), "");

  nlohmann::json j = {{"terminal_id", "T1"},
                      {"password", "hunter2"},
                      {"ret", {{"auth_pass", "x"}, {"token_data", {{"a", 1}}}}},
                      {"list", {{{"pin", "1234"}}}}};
  nlohmann::json m = MaskJson(j);
  EXPECT_EQ(m["terminal_id"], "T1");
  EXPECT_EQ(m["password"], "*******");
  EXPECT_EQ(m["ret"]["auth_pass"], "*");
  EXPECT_EQ(m["ret"]["token_data"], "****");
  EXPECT_EQ(m["list"][0]["pin"], "****");
  auto sm = MaskStringMap({{"pin", "12"}, {"amount", "5"}});
  EXPECT_EQ(sm.at("pin"), "**");
  EXPECT_EQ(sm.at("amount"), "5");
}

TEST(Mask, ShowTagsHidesSecretsAndTheirFrame) {
  LogCapture log;
  DataElementList l;
  l.EcrVersion = 2;
  l.EcrClass = 0x01;
  l.EcrCommand = 0x11;
  l.AddDynamicElement("DBA1", "00112233445566778899AABBCCDDEEFF");
  l.AddStringElement("DBCB", "s3cret-pass");
  l.AddStringElement("DB27", "000");
  l.ShowTags("MK");
  const std::string t = log.Text();
  EXPECT_NE(t.find("MK Show Result START [01][11] v[02] [3] -----------------"), std::string::npos);
  EXPECT_NE(t.find("MK DBA1[16] - comp_1 [Value: " + std::string(32, '*') + "]"),
            std::string::npos);
  EXPECT_NE(t.find("MK DBCB[11] - auth_pass [Value: ***********]"), std::string::npos);
  EXPECT_NE(t.find("MK DB27[03] - response_code [Value: 000]"), std::string::npos);
  EXPECT_NE(t.find("MK Show Result END [3] -----------------"), std::string::npos);
  EXPECT_EQ(t.find("00112233445566778899"), std::string::npos);
  EXPECT_EQ(t.find("s3cret"), std::string::npos);
  EXPECT_EQ(t.find("733363726574"), std::string::npos);  // "s3cret" as hex
  EXPECT_NE(t.find("MK ECR  ["), std::string::npos);
  EXPECT_NE(t.find("<masked>"), std::string::npos);
}

TEST(Mask, ShowTagsOfAPlainMessage) {
  LogCapture log;
  DataElementList l;
  l.EcrVersion = 1;
  l.EcrClass = 0x01;
  l.EcrCommand = 0x01;
  l.Elements.push_back(Elem("DB04", Hex("00 00 00 05 67 89")));
  std::string t = l.ShowTagsText("P");
  EXPECT_EQ(t,
            "P Show Result START [01][01] v[01] [1] -----------------\n"
            "P DB04[06] - amount [Value: 567.89]\n"
            "P ECR  [16] 01000C010101DB04060000000567893F\n"
            "P Show Result END [1] -----------------\n");
  l.ShowTags("P");
  EXPECT_NE(log.Text().find("DEBUG [/ "), std::string::npos);
  EXPECT_NE(log.Text().find(t), std::string::npos);

  // Big format: long values cut at 50 bytes.
  DataElementList b;
  b.PType = ECRProtocolType::Big;
  b.AddStringElement("D603", std::string(60, 'z'));
  std::string bt = b.ShowTagsText("U");
  EXPECT_NE(bt.find("U D603[60] - response_msg [Value: " + std::string(50, 'z') + "...]"),
            std::string::npos);
  EXPECT_NE(bt.find("U BIG ECR  [75] 01"), std::string::npos);
  DataElementList huge;
  huge.PType = ECRProtocolType::Big;
  huge.AddBytesElement("D708", Bytes(300, 0x11));
  std::string ht = huge.ShowTagsText("U");
  EXPECT_NE(ht.find("U BIG ECR  [315] 01" + std::string(498, '?').replace(0, 498, "")),
            std::string::npos);
  EXPECT_NE(ht.find("..."), std::string::npos);
}

TEST(Mask, SecretsInBlocksAndBrokenFrames) {
  // A secret nested in a block is masked in the dump and withholds the frame.
  DataElementList inner;
  inner.AddStringElement("CC03", "4321");
  DataElementList l;
  l.AddBytesElement("CC06", inner.GetTagValues());
  EXPECT_TRUE(l.HasSecretElement());
  std::string t = l.ShowTagsText("B");
  EXPECT_EQ(t.find("4321"), std::string::npos);
  EXPECT_NE(t.find(R"({"user_pin":"****"})"), std::string::npos);
  // ... while the result map keeps the value.
  StringMap m;
  l.GetJSON(m);
  EXPECT_EQ(m.at("posUser"), R"({"user_pin":"4321"})");

  LogCapture log;
  // A frame with a bad check byte is dumped without its secret.
  DataElementList k;
  k.EcrVersion = 1;
  k.AddStringElement("E008", "PINBLOCK");
  Bytes f = k.GetECRRawBytes();
  f.back() ^= 0xFF;
  DataElementList out;
  ASSERT_TRUE(CvnFullEcrParse(nullptr, f, out));
  EXPECT_NE(log.Text().find("readBuf ****"), std::string::npos);
  EXPECT_EQ(log.Text().find("50494E"), std::string::npos);  // "PIN" as hex
  // A truncated secret element is not shown either.
  log.Clear();
  DataElementList p;
  const Bytes cut = Hex("DB A1 10 00 11 22 33");
  ByteReader r(cut);
  ASSERT_FALSE(TlvParse(r, p));
  EXPECT_NE(log.Text().find("!!!TAG DBA1 16 != 4 ********"), std::string::npos);
  EXPECT_EQ(log.Text().find("00112233"), std::string::npos);
  // Nor a bad hex text for a key component.
  log.Clear();
  DataElementList h;
  h.AddDynamicElement("DBA2", "0011Z233");
  EXPECT_NE(log.Text().find("Decode Err"), std::string::npos);
  EXPECT_EQ(log.Text().find("0011Z233"), std::string::npos);
}

}  // namespace
}  // namespace cvnlib
