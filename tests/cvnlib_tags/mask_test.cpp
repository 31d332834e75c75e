// Secret values never reach the debug dumps and logs of terminal messages.
#include "cvnlib/mask.hpp"

#include <gtest/gtest.h>

#include "cvnlib/frame.hpp"
#include "cvnlib/tag_table.hpp"
#include "test_util.hpp"

namespace cvnlib {
namespace {

using testing::Elem;
using testing::Hex;
using testing::LogCapture;
using testing::Text;

// Tags and JSON keys are matched without regard to case, as "dba1" and "Password" show. A tag has
// to match as a whole: the prefix "DBA" is not secret.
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
  // A text keeps its length when masked, so a dump still shows whether a value was present and how
  // long it was.
  EXPECT_EQ(MaskValue("1234"), "****");
  EXPECT_EQ(MaskValue(""), "");

  nlohmann::json j = {{"terminal_id", "T1"},
                      {"password", "hunter2"},
                      {"ret", {{"auth_pass", "x"}, {"token_data", {{"a", 1}}}}},
                      {"list", {{{"pin", "1234"}}}}};
  // Masking descends through objects and arrays. A secret key whose value is an object is replaced
  // as a whole by four asterisks, so neither its members nor its size remain visible.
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

// Hiding the values line by line is not enough, because the dump also prints the whole frame as
// hex, which would repeat them. One secret element therefore withholds the frame for the entire
// message, while DB27 stays readable on its own line.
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
  // The element holds 16 bytes, but its display form is hex text, so the mask has 32 asterisks.
  // DBCB is text and gets one asterisk per character, 11 in all.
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

// Without secrets the dump shows each value and the frame. The same text is checked twice: as
// returned by ShowTagsText, and as written to the debug log by ShowTags.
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
  // The frame size in the dump follows from the big layout: 1 SOH, 4 length, 3 header, 2 + 4 + 60
  // for the element and 1 check byte make 75. The size given is that of the whole frame, even
  // where the text is shortened.
  b.PType = ECRProtocolType::Big;
  b.AddStringElement("D603", std::string(60, 'z'));
  std::string bt = b.ShowTagsText("U");
  EXPECT_NE(bt.find("U D603[60] - response_msg [Value: " + std::string(50, 'z') + "...]"),
            std::string::npos);
  EXPECT_NE(bt.find("U BIG ECR  [75] 01"), std::string::npos);
  DataElementList huge;
  huge.PType = ECRProtocolType::Big;
  // By the same sum, 300 value bytes give a frame of 315 bytes, long enough for its hex to be cut
  // and end in dots.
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
  // CC06 itself is not what makes this true: the search has to open the block and find CC03
  // inside. If it stopped at the top level, the frame hex would show the PIN.
  EXPECT_TRUE(l.HasSecretElement());
  std::string t = l.ShowTagsText("B");
  EXPECT_EQ(t.find("4321"), std::string::npos);
  EXPECT_NE(t.find(R"({"user_pin":"****"})"), std::string::npos);
  // ... while the result map keeps the value.
  StringMap m;
  // GetJSON is the path that hands values on to the program, so masking here would destroy the PIN
  // instead of hiding it.
  l.GetJSON(m);
  EXPECT_EQ(m.at("posUser"), R"({"user_pin":"4321"})");

  LogCapture log;
  // A frame with a bad check byte is dumped without its secret.
  DataElementList k;
  k.EcrVersion = 1;
  k.AddStringElement("E008", "PINBLOCK");
  Bytes f = k.GetECRRawBytes();
  // XOR with FF changes the byte whatever its value, so the check is certain to fail. The parser
  // logs the buffer on that failure, which is the path under examination.
  f.back() ^= 0xFF;
  DataElementList out;
  ASSERT_TRUE(CvnFullEcrParse(nullptr, f, out));
  EXPECT_NE(log.Text().find("readBuf ****"), std::string::npos);
  EXPECT_EQ(log.Text().find("50494E"), std::string::npos);  // "PIN" as hex
  // A truncated secret element is not shown either.
  log.Clear();
  DataElementList p;
  // Declares 16 bytes and supplies 4. The log keeps both counts but prints eight asterisks, one
  // for each hex digit of the bytes present.
  const Bytes cut = Hex("DB A1 10 00 11 22 33");
  ByteReader r(cut);
  ASSERT_FALSE(TlvParse(r, p));
  EXPECT_NE(log.Text().find("!!!TAG DBA1 16 != 4 ********"), std::string::npos);
  EXPECT_EQ(log.Text().find("00112233"), std::string::npos);
  // Nor a bad hex text for a key component.
  log.Clear();
  DataElementList h;
  // The Z makes the text undecodable. The log may report the failure, but it must not quote the
  // input, which could be nearly all of a key.
  h.AddDynamicElement("DBA2", "0011Z233");
  EXPECT_NE(log.Text().find("Decode Err"), std::string::npos);
  EXPECT_EQ(log.Text().find("0011Z233"), std::string::npos);
}

// A BLOCK "card" (CB39) whose card number or card data sits `levels` blocks down: the
// innermost element inside `levels - 1` "agents" blocks (D861) inside the card block.
DataElementList CardReply(int levels, const std::string& tag, const Bytes& value) {
  DataElementList inner;
  inner.AddBytesElement(tag, value);
  Bytes v = inner.GetTagValues();
  // Wraps from the inside out, adding 3 bytes per round; with one level the loop does not run. The
  // length is a single byte and the cast would cut it silently, so the block must stay within 255.
  // The longest use, a 29-byte value at 60 levels, reaches 32 + 59 * 3 = 209.
  for (int i = 1; i < levels; ++i) {
    Bytes next = {0xD8, 0x61, static_cast<uint8_t>(v.size())};
    next.insert(next.end(), v.begin(), v.end());
    v = std::move(next);
  }
  DataElementList reply;
  reply.EcrVersion = 2;
  reply.EcrClass = 0x01;
  reply.EcrCommand = 0x01;
  reply.AddStringElement("DB27", "000");
  reply.AddBytesElement("CB39", v);
  return reply;
}

// Two digits per byte, with the leading zero kept, so that the result can be searched for as a
// substring of a dump.
std::string UpperHex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += Format("%02X", x);
  return s;
}

// Runs each secret at three depths: directly in the card block, inside nested JSON, and so deep
// that the block is no longer unfolded into JSON. At each depth the number must be absent from the
// till's answer, the display value and the dump.
TEST(Mask, CardNumbersAndCardDataInsideBlocks) {
  struct Secret {
    const char* tag;
    Bytes value;
    std::string clear;   // the value as a display shows it
    std::string masked;  // what a block's text shows instead ("" : asterisks)
  };
  // Card numbers keep their first six and last four digits, so 16 digits show six X in the middle.
  // DB02 is packed two digits to a byte, the others are text. E101 is card data with a number
  // inside it, and is hidden completely.
  const std::vector<Secret> secrets = {
      {"CC1E", Text("6271230000001234"), "6271230000001234", "627123XXXXXX1234"},
      {"DB02", Hex("41 11 11 11 11 11 11 11"), "4111111111111111", "411111XXXXXX1111"},
      {"DD10", Text("4000123456789012"), "4000123456789012", "400012XXXXXX9012"},
      {"CE02", Text("6270009988776655"), "6270009988776655", "627000XXXXXX6655"},
      {"E101", Text("CARDDATA4111111111111111D2512"), "CARDDATA4111111111111111D2512", ""},
  };
  for (const Secret& s : secrets) {
    for (int levels : {1, 3, 60}) {
      SCOPED_TRACE(std::string(s.tag) + " " + std::to_string(levels) + " levels down");
      const DataElementList reply = CardReply(levels, s.tag, s.value);
      ASSERT_EQ(reply.Elements.size(), 2u);
      // The card number of the value in clear, as text and as the hex of its bytes.
      const std::string pan =
          s.clear.find("4111111111111111") != std::string::npos ? "4111111111111111" : s.clear;
      // Both forms are needed: a text value could leak as hex without its digits ever appearing.
      // For 6271230000001234 that hex begins 36323731. For E101 the first entry is just the number
      // within the data, so a partly masked value would be caught too.
      const std::vector<std::string> clear = {pan, UpperHex(s.value)};
      StringMap m;
      reply.GetJSONOutside(m);  // what the till is answered
      const std::string dump = reply.ShowTagsText("T");
      for (const std::string& shown : {m.at("card"), reply.Elements[1].DisplayValue(), dump}) {
        for (const std::string& c : clear) EXPECT_EQ(shown.find(c), std::string::npos) << shown;
      }
      EXPECT_TRUE(reply.HasSecretElement());
      EXPECT_NE(dump.find("<masked>"), std::string::npos) << dump;
      if (levels == 1) {
        // An empty mask in the table means one asterisk per character of the value, 29 for E101.
        const std::string want = s.masked.empty() ? std::string(s.clear.size(), '*') : s.masked;
        EXPECT_EQ(m.at("card"),
                  std::string("{\"") + LookupTagDef(s.tag).JSONKey + "\":\"" + want + "\"}");
      } else if (levels == 3 && !s.masked.empty()) {
        EXPECT_NE(m.at("card").find(s.masked), std::string::npos) << m.at("card");
      } else if (levels == 60) {
        // Below the JSON levels: the hex of the block, as asterisks.
        EXPECT_NE(m.at("card").find(std::string(64, '*')), std::string::npos) << m.at("card");
      }
    }
  }
  // Blocks without card data keep their hex, and other members keep their values.
  const DataElementList plain = CardReply(60, "D603", Text("0000"));
  StringMap m;
  // The counterpart to the masking above: a deep block without card data must still come through
  // as hex, here 30303030. It guards against hiding every block below the JSON levels.
  plain.GetJSON(m);
  EXPECT_NE(m.at("card").find(UpperHex(Text("0000"))), std::string::npos) << m.at("card");
  const DataElementList name = CardReply(1, "CB3B", Text("Gold card"));
  // The map is reused, so the earlier "card" entry is removed before the next result is read.
  m.clear();
  name.GetJSON(m);
  EXPECT_EQ(m.at("card"), R"({"card_name":"Gold card"})");
}

// Card identifiers count as secret by tag and by JSON key alike, since dumps look up tags while
// JSON logs see only keys. Both routes are checked with the same two values.
TEST(Mask, CardIdsAreSecretInLogs) {
  for (const char* t : {"CB3A", "C202", "cb3a"}) EXPECT_TRUE(IsSecretTag(t)) << t;
  for (const char* k : {"uni_cardid", "card_serial_no"}) EXPECT_TRUE(IsSecretJsonKey(k)) << k;
  DataElementList l;
  l.AddStringElement("CB3A", "UNI-CARD-778899");
  l.AddStringElement("C202", "SERIAL-5566");
  const std::string dump = l.ShowTagsText("T");
  EXPECT_EQ(dump.find("UNI-CARD-778899"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("SERIAL-5566"), std::string::npos) << dump;
  const auto masked = MaskJson(
      nlohmann::json{{"uni_cardid", "UNI-CARD-778899"}, {"card_serial_no", "SERIAL-5566"}});
  // The mask is as long as the value: 15 characters for the first identifier and 11 for the
  // second.
  EXPECT_EQ(masked["uni_cardid"], std::string(15, '*'));
  EXPECT_EQ(masked["card_serial_no"], std::string(11, '*'));
}

}  // namespace
}  // namespace cvnlib
