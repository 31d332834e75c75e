// TLV encodings, frame writers and the frame parser.
#include "cvnlib/frame.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace cvnlib {
namespace {

using testing::Elem;
using testing::Hex;
using testing::LogCapture;
using testing::Text;

// Builds the smallest sale message: one DB04 element, which takes 9 bytes as a TLV (2 tag, 1
// length, 6 value). Only the version varies, so frames built from it differ in VER and check byte
// alone.
DataElementList SaleAmount(uint8_t ver) {
  DataElementList l;
  l.EcrVersion = ver;
  l.EcrClass = 0x01;
  l.EcrCommand = 0x01;
  l.Elements.push_back(Elem("DB04", Hex("00 00 00 05 67 89")));
  return l;
}

// A frame as the terminal writes it in VER 2 and above: LEN counts the check byte, which
// stands at LEN + 2, and one more byte follows it.
Bytes TerminalFrame(uint8_t ver, uint8_t cls, uint8_t cmd, const Bytes& tlv) {
  // LEN covers VER, class, command, the TLVs and the check byte. With 9 TLV bytes it is 13, and
  // the check byte lands at index 15, which is LEN + 2.
  const size_t len = tlv.size() + 4;
  Bytes f = {kEcrSOH, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), ver, cls, cmd};
  f.insert(f.end(), tlv.begin(), tlv.end());
  // The check byte is the XOR of everything after SOH, so it has to be computed once the TLVs are
  // in place and before the closing byte is added.
  f.push_back(XorCheck(std::span<const uint8_t>(f).subspan(1)));
  f.push_back(0x03);
  return f;
}

// Pins the written bytes exactly, so a change of layout shows up even if writer and parser change
// together. LEN is 0x0C: 9 TLV bytes plus VER, class and command. Going from VER 1 to VER 2
// changes two bits, which moves the check byte from 3F to 3C.
TEST(Frame, GoldenNormalFrames) {
  const Bytes v1 = Hex("01 00 0C 01 01 01 DB 04 06 00 00 00 05 67 89 3F");
  const Bytes v2 = Hex("01 00 0C 02 01 01 DB 04 06 00 00 00 05 67 89 3C");
  EXPECT_EQ(SaleAmount(1).GetECRRawBytes(), v1);
  EXPECT_EQ(SaleAmount(2).GetECRRawBytes(), v2);

  DataElementList back;
  // Preset to a value the frame does not carry; otherwise a stored VER could not be told from an
  // untouched field.
  back.EcrVersion = 0x44;
  ASSERT_FALSE(CvnFullEcrParse(nullptr, v1, back));
  EXPECT_EQ(back.EcrClass, 0x01);
  EXPECT_EQ(back.EcrCommand, 0x01);
  EXPECT_EQ(back.EcrVersion, 0x44);  // VER is checked, not stored
  ASSERT_EQ(back.Elements.size(), 1u);
  EXPECT_EQ(back.Elements[0].Tag, "DB04");
  EXPECT_EQ(back.Elements[0].Raw, Hex("00 00 00 05 67 89"));
  EXPECT_EQ(back.Elements[0].Value, std::string("\0\0\0\x05\x67\x89", 6));
  EXPECT_EQ(back.Elements[0].Length, 6);

  // The bridge's own VER-2 frame does not parse back: VER 2 takes its check byte at LEN + 2.
  DataElementList again;
  // LEN + 2 is 14, where this frame holds its last value byte, 89. The XOR of the bytes between
  // SOH and that position is B5 (3C ^ 89). The message gives the byte found first and the computed
  // one second.
  Err e = CvnFullEcrParse(nullptr, v2, again);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "348");
  EXPECT_EQ(e->Message, "348 ECR LRC CHECK FAIL 89 != B5");
  EXPECT_EQ(e->Error(), "348:() 348 ECR LRC CHECK FAIL 89 != B5");
  EXPECT_TRUE(again.Elements.empty());
}

TEST(Frame, TerminalFramesOfEveryVersion) {
  DataElementList reply;
  reply.AddStringElement("DB27", "000");
  reply.AddBytesElement("DB04", Hex("00 00 00 05 67 89"));
  reply.AddStringElement("D603", "Амжилттай");
  const Bytes tlv = reply.GetTagValues();
  for (uint8_t ver : {2, 3, 6}) {
    DataElementList l;
    ASSERT_FALSE(CvnFullEcrParse(nullptr, TerminalFrame(ver, 0x01, 0x02, tlv), l)) << int(ver);
    EXPECT_EQ(l.EcrClass, 0x01);
    EXPECT_EQ(l.EcrCommand, 0x02);
    StringMap m;
    // The map is keyed by JSON names instead of tags, and the amount is formatted: the digits
    // 000000056789 come out as 567.89.
    l.GetJSONOutside(m);
    EXPECT_EQ(
        m,
        (StringMap{{"response_code", "000"}, {"amount", "567.89"}, {"response_msg", "Амжилттай"}}));
  }
  // VER 0 and 1 carry the check byte last.
  for (uint8_t ver : {0, 1}) {
    // A copy, so that each version starts from the same elements. Here the library's own writer
    // makes the frame, which turns this half into a round trip.
    DataElementList w = reply;
    w.EcrVersion = ver;
    DataElementList l;
    ASSERT_FALSE(CvnFullEcrParse(nullptr, w.GetECRRawBytes(), l)) << int(ver);
    EXPECT_EQ(l.Elements.size(), 3u);
  }
}

// A rejected frame must give code 348, an empty level, the exact message and no elements. The last
// case has a correct check byte: with LEN 1 it sits at LEN + 3 = 4, and 00 ^ 01 ^ 00 is 01. It is
// refused because the bytes run out before a command is read.
TEST(Frame, ParseFailures) {
  Bytes v1 = Hex("01 00 0C 01 01 01 DB 04 06 00 00 00 05 67 89 3F");
  Bytes v7 = v1;
  // Index 3 is VER. The check byte still belongs to VER 1, yet the expected message is the one
  // about the version.
  v7[3] = 7;
  Bytes bad_check = v1;
  bad_check.back() = 0x40;
  struct Case {
    const char* name;
    Bytes frame;
    const char* message;
  } cases[] = {
      {"empty", {}, "348 TLV size Zero"},
      {"SOH only", Hex("01"), "348 ECR Protocol Error packet size"},
      {"half a length", Hex("01 00"), "348 ECR Protocol Error packet size"},
      {"three bytes", Hex("01 00 0C"), "348 ECR Protocol Error"},
      {"SOH 0x02", Hex("02 00 0C 01"), "348 sohByte 0x01 ees oor baina 2 3"},
      {"VER 7", v7, "348 ecrVersion 0x01 or 0x02 ees oor baina 7"},
      {"short frame", Hex("01 00 0C 01 01 01 DB 04 06"), "348 ECR Protocol Error"},
      {"no check byte", Bytes(v1.begin(), v1.end() - 1), "348 ECR Protocol Error"},
      {"bad check", bad_check, "348 ECR LRC CHECK FAIL 40 != 3F"},
      {"LEN 0 asks for 65535 bytes", Hex("01 00 00 01 01 01 00"), "348 ECR Protocol Error"},
      {"no command", Hex("01 00 01 00 01"), "348 read Byte. Error reading EcrCommand: EOF"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    DataElementList l;
    Err e = CvnFullEcrParse(nullptr, c.frame, l);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->Code, "348") << c.name;
    EXPECT_EQ(e->Message, c.message) << c.name;
    EXPECT_EQ(e->Level, "") << c.name;
    EXPECT_TRUE(l.Elements.empty()) << c.name;
  }
  // The log separates cases that share the message "348 ECR Protocol Error": 9 < 12 belongs to the
  // short frame, and 16 > 15 to the missing check byte, since 12 LEN bytes plus SOH, two length
  // bytes and the check byte make 16.
  const std::string t = log.Text();
  EXPECT_NE(t.find("ecrVersion 0x01 or 0x02 or 0x6ees oor baina 7 packet Size 0C"),
            std::string::npos);
  EXPECT_NE(t.find("ecrVersion 0x01 or 0x02 ees oor baina 9 < 12"), std::string::npos);
  EXPECT_NE(t.find("LRC ecrVersion Protocol Error 16 > 15"), std::string::npos);
  EXPECT_NE(t.find("Data [12] readBuf 01000C010101DB0406000000056789"
                   "40"),
            std::string::npos);
}

TEST(Frame, LengthsNearTheTopWrapInSixteenBits) {
  // LEN + 3 and LEN + 2 wrap past 65535: the check position lands near the start, and the
  // parser still reads only bytes that are there.
  struct Case {
    uint16_t len;
    uint8_t ver;
    size_t size;
    bool parses;
  } cases[] = {{0xFFFE, 0, 65533, false},
               // The check position wraps to 2, and FF is the XOR of the byte before it.
               {0xFFFF, 1, 65534, true},
               {0xFFFE, 2, 65533, false},
               {0xFFFD, 3, 65532, false},
               {0xFFFF, 6, 70000, false}};
  LogCapture log;
  for (const auto& c : cases) {
    // The first four buffers are LEN - 1 bytes long, for example 65534 for 0xFFFF. In the case
    // that parses, LEN + 3 is 65538 and wraps to 2; byte 1 alone is covered, and both length bytes
    // are FF, so the check holds. For 0xFFFD with VER 3, LEN + 2 is 65535, which does not wrap but
    // lies past the 65532 bytes given.
    Bytes f(c.size, 0xAB);
    f[0] = kEcrSOH;
    f[1] = static_cast<uint8_t>(c.len >> 8);
    f[2] = static_cast<uint8_t>(c.len);
    f[3] = c.ver;
    DataElementList l;
    Err e = CvnFullEcrParse(nullptr, f, l);
    if (c.parses) {
      EXPECT_FALSE(e) << c.len;
      EXPECT_EQ(l.EcrClass, 0xAB);
    } else {
      ASSERT_TRUE(e) << c.len;
      EXPECT_EQ(e->Code, "348") << e->Message;
    }
  }
}

TEST(Frame, TruncatedLastElementKeepsTheOthers) {
  // DB27 "000", then D603 claiming 9 bytes with only 2 there.
  Bytes tlv = Hex("DB 27 03 30 30 30  D6 03 09 41 42");
  LogCapture log;
  for (Bytes frame : {TerminalFrame(2, 1, 1, tlv)}) {
    DataElementList l;
    ASSERT_FALSE(CvnFullEcrParse(nullptr, frame, l));
    ASSERT_EQ(l.Elements.size(), 1u);
    EXPECT_EQ(l.Elements[0].Tag, "DB27");
  }
  // The log shows the declared length, then the bytes left. Those are 4, not 2, because the check
  // byte and the closing 0x03 follow 41 42 in the frame.
  EXPECT_NE(log.Text().find("!!!TAG D603 09 != 4 4142"), std::string::npos);
}

// Input that ends inside an element stops the parse without an error, and the incomplete tail is
// consumed, so nothing remains in any case. The last case has a lone byte after two whole
// elements, as when a check byte trails the TLVs.
TEST(TlvParse, StopsQuietly) {
  struct Case {
    Bytes data;
    size_t elements;
  } cases[] = {
      {{}, 0},
      {Hex("DB"), 0},
      {Hex("DB 04"), 0},
      {Hex("DB 04 00"), 1},
      {Hex("DB 04 00 DB"), 1},
      {Hex("DB 04 02 01"), 0},
      {Hex("DB 04 01 01 DB 27 00 3F"), 2},
  };
  for (const auto& c : cases) {
    DataElementList l;
    ByteReader r(c.data);
    EXPECT_FALSE(TlvParse(r, l));
    EXPECT_EQ(l.Elements.size(), c.elements);
    EXPECT_EQ(r.remaining(), 0u);
  }
  DataElementList l;
  const Bytes lower = Hex("db 04 00");
  ByteReader r(lower);
  ASSERT_FALSE(TlvParse(r, l));
  EXPECT_EQ(l.Elements[0].Tag, "DB04");  // upper-case hex
  EXPECT_EQ(l.Elements[0].Length, 0);
}

// One output buffer serves all the calls: a success replaces its content instead of appending, and
// a failed GetTlvHex leaves it empty.
TEST(Tlv, Encodings) {
  Bytes out;
  DataElement zero = Elem("DB04", {});
  ASSERT_FALSE(zero.GetTlvHex(out));
  EXPECT_EQ(out, Hex("DB 04 00"));
  ASSERT_FALSE(zero.GetTlvBigFormatHex(out));
  EXPECT_EQ(out, Hex("DB 04 00 00 00 00"));

  DataElement e = Elem("DB27", Text("000"));
  ASSERT_FALSE(e.GetTlvBigFormatHex(out));
  EXPECT_EQ(out, Hex("DB 27 00 00 00 03 30 30 30"));

  LogCapture log;
  Err err = Elem("DB2", Text("x")).GetTlvHex(out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "345 Data Format Error");
  EXPECT_TRUE(out.empty());
  // The logged text is the tag, the length 01 and the value 78 run together. Its seven digits
  // cannot be split into bytes. DBXY below has an even count but contains letters that are not
  // hex.
  EXPECT_NE(log.Text().find("TAG Convert Fail DB2 : DB20178"), std::string::npos);
  err = Elem("DB2", Text("x")).GetTlvBigFormatHex(out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "345 Data Format Error");
  err = Elem("DBXY", Text("x")).GetTlvHex(out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "345 Data Format Error");

  // One length byte reaches 255, so 256 bytes are one too many for the short form. The big form
  // has four length bytes and writes 00 00 01 00.
  DataElement big = Elem("D708", Bytes(256, 0xAA));
  err = big.GetTlvHex(out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "345 Data Format Size Error");
  EXPECT_NE(log.Text().find("TAG Convert Len too Long D708 :  255 > 256"), std::string::npos);
  ASSERT_FALSE(big.GetTlvBigFormatHex(out));
  EXPECT_EQ(out.size(), 2u + 4u + 256u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), Hex("D7 08 00 00 01 00"));

  DataElement huge = Elem("D708", {});
  // Length is set by hand with no bytes behind it, so the refusal rests on this field and no large
  // buffer is needed.
  huge.Length = 0x100000;
  err = huge.GetTlvBigFormatHex(out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "345 Data Size Error");
}

TEST(Frame, FailingElementIsLeftOutOfTheFrame) {
  LogCapture log;
  DataElementList l;
  l.EcrVersion = 1;
  l.EcrClass = 1;
  l.EcrCommand = 3;
  l.AddStringElement("DB27", "000");
  l.AddBytesElement("D708", Bytes(256, 0xAA));
  l.AddStringElement("D603", "ok");
  Bytes f = l.GetECRRawBytes();
  Bytes want_tlv = Hex("DB 27 03 30 30 30 D6 03 02 6F 6B");
  ASSERT_EQ(f.size(), 6 + want_tlv.size() + 1);
  EXPECT_EQ(Bytes(f.begin() + 6, f.end() - 1), want_tlv);
  // LEN must count what was really written: 11 TLV bytes plus 3 is 14. Had the dropped element
  // been counted, a reader would look for the check byte far past the end.
  EXPECT_EQ(f[2], want_tlv.size() + 3);
  EXPECT_NE(log.Text().find("TAG Convert Fail D708 : 345:() 345 Data Format Size Error"),
            std::string::npos);
  // The big format takes it.
  EXPECT_EQ(l.GetTagValuesBigFormat().size(), (2 + 4 + 3) + (2 + 4 + 256) + (2 + 4 + 2));
}

// Versions "31" and "32" get a LEN that is two higher, 14 instead of 12, while the frame itself
// stays at 18 bytes for every version.
TEST(Frame, BigFormatLengthByTerminalVersion) {
  DataElementList l;
  l.PType = ECRProtocolType::Big;
  l.EcrVersion = 2;
  l.EcrClass = 0x01;
  l.EcrCommand = 0x0A;
  l.Elements.push_back(Elem("D708", Hex("01 02 03")));
  const size_t tlv = 2 + 4 + 3;
  struct Case {
    const char* version;
    uint32_t len;
  } cases[] = {{"281", tlv + 3}, {"100", tlv + 3}, {"0", tlv + 3},
               {"33", tlv + 3},  {"31", tlv + 5},  {"32", tlv + 5}};
  for (const auto& c : cases) {
    Bytes f = l.GetECRBigFormatRawBytes(c.version);
    ASSERT_EQ(f.size(), 1 + 4 + 3 + tlv + 1) << c.version;
    // The casts come before the shifts because a uint8_t is promoted to a signed int, where a high
    // byte shifted by 24 may not fit.
    uint32_t len = uint32_t(f[1]) << 24 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 8 | f[4];
    EXPECT_EQ(len, c.len) << c.version;
    EXPECT_EQ(f[0], kEcrSOH);
    EXPECT_EQ(Bytes(f.begin() + 5, f.begin() + 8), Hex("02 01 0A"));
    // Leaves out SOH at the front and the check byte itself at the end, hence size - 2.
    EXPECT_EQ(f.back(), XorCheck(std::span<const uint8_t>(f).subspan(1, f.size() - 2)));
  }
  EXPECT_EQ(l.GetECRBigFormatRawBytes("281"),
            Hex("01 00 00 00 0C 02 01 0A D7 08 00 00 00 03 01 02 03 D9"));
}

// Each element takes 253 bytes, too many in total for a two-byte LEN. Cut to 16 bits, 75,903 would
// read as 10,367, so the writer returns nothing and logs it.
TEST(Frame, OverlongMessageIsNotWrittenWithAWrongLength) {
  LogCapture log;
  DataElementList l;
  for (int i = 0; i < 300; ++i) l.AddBytesElement("DB99", Bytes(250, 1));  // 75,900 bytes
  EXPECT_TRUE(l.GetECRRawBytes().empty());
  EXPECT_NE(log.Text().find("ECR frame too long"), std::string::npos);
}

}  // namespace
}  // namespace cvnlib
