// Displays, encoders and conversions of data elements.
#include "cvnlib/data_element.hpp"

#include <gtest/gtest.h>

#include "cvnlib/frame.hpp"
#include "test_util.hpp"

namespace cvnlib {
namespace {

using testing::Elem;
using testing::Hex;
using testing::LogCapture;
using testing::Text;

// The tag selects how the bytes are shown. In an NBCD amount the first half byte D means minus and
// the last two digits are the fraction: D0 00 00 05 67 89 reads as -567.89. A zero fraction is
// left out, except that a zero amount shows as 0.00. Data of the wrong size for its type, such as
// a time of two bytes, gives an empty text.
TEST(DisplayValue, ByDataType) {
  struct Case {
    const char* tag;
    Bytes raw;
    std::string want;
  } cases[] = {
      // NBCD: signed amount, fraction only when not zero.
      {"DB04", Hex("00 00 00 05 67 89"), "567.89"},
      {"DB04", Hex("00 00 00 05 67 00"), "567"},
      {"DB04", Hex("00 00 00 00 00 00"), "0.00"},
      {"DB04", Hex("00 00 00 00 00 05"), "0.05"},
      {"DB04", Hex("D0 00 00 05 67 89"), "-567.89"},
      {"DB04", Hex("D0 00 00 00 00 50"), "-0.50"},
      {"DB04", Hex("12"), "0.12"},
      // NBCD4: four-digit fraction.
      {"D781", Hex("00 00 00 01 50 00"), "1.5000"},
      {"D781", Hex("00 00 00 02 00 00"), "2"},
      {"CC16", Hex("00 25"), "0.0025"},
      {"D781", Hex("05"), ""},
      // BCD and HEX: upper-case hex.
      {"DB0B", Hex("00 12 34"), "001234"},
      {"DB28", Hex("0a 1b"), "0A1B"},
      // Texts.
      {"DB27", Text("000"), "000"},
      {"DB2B", Text("Сайн"), "Сайн"},
      {"DB2B", Hex("61 FF 62 D0"),
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"DB2B", Hex("EF BB BF 41"),
       "\xEF\xBB\xBF"
       "A"},                                                              // a byte-order mark stays
      {"DB2B", Hex("ED A0 80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      // Times and dates.
      {"DB0C", Hex("13 15 09"), "13:15:09"},
      {"DB0C", Hex("13 15"), ""},
      {"DB0D", Hex("12 31"), "12/31"},
      {"DB0D", Hex("12"), ""},
      {"D680", Text("20261221131509"), "2026-12-21 13:15:09"},
      {"D680", Text("2026122113150"), ""},
      // Types without a display of their own.
      {"DB86", Hex("01 02"), "[TLV] !!!!! 0102"},
      {"DB0E", Hex("26 12"), "[YYMM] !!!!! 2612"},
      // A tag without a row: hex dump.
      {"ABCD", Text("Hello"),
       "00000000  48 65 6c 6c 6f                                    |Hello|\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Elem(c.tag, c.raw).DisplayValue(), c.want) << c.tag;
  }
}

TEST(DisplayValue, HexDumpLines) {
  // The 42 bytes make two full lines of 16 and one of 10. Offsets are hexadecimal, a second space
  // follows the eighth byte, and a short line is filled with spaces so that the text column stays
  // in place.
  Bytes b = Text("Go is an open source programming language.");
  EXPECT_EQ(HexDump(b),
            "00000000  47 6f 20 69 73 20 61 6e  20 6f 70 65 6e 20 73 6f  |Go is an open so|\n"
            "00000010  75 72 63 65 20 70 72 6f  67 72 61 6d 6d 69 6e 67  |urce programming|\n"
            "00000020  20 6c 61 6e 67 75 61 67  65 2e                    | language.|\n");
  // 00 and 7F are not printable and appear as dots.
  EXPECT_EQ(HexDump(Hex("00 7F 41")),
            "00000000  00 7f 41                                          |..A|\n");
  EXPECT_EQ(HexDump({}), "");
}

TEST(DisplayValue, SizeChecksComeFirst) {
  LogCapture log;
  DataElement e = Elem("DB04", Hex("00 00"));
  // The declared length is set apart from the two bytes of data. The log gives the declared length
  // first and the data size second.
  e.Length = 3;
  EXPECT_EQ(e.DisplayValue(), "");
  EXPECT_NE(log.Text().find("Skipped Tag Size Data Size diffrent DB04 [3 != 2]"),
            std::string::npos);
  DataElement z = Elem("DB04", {});
  EXPECT_EQ(z.DisplayValue(), "");
  EXPECT_NE(log.Text().find("Skipped Zero sized tag DB04 [0]"), std::string::npos);
  log.Clear();
  // Length and data agree at 4, so the general size check passes and the demand for 14 characters
  // stops this one.
  EXPECT_EQ(Elem("D680", Text("2026")).DisplayValue(), "");
  EXPECT_NE(log.Text().find("Date Type Size 14 baih estoi D680 [4 != 4]"), std::string::npos);
}

TEST(DisplayValue, BlockAsJsonObject) {
  DataElementList inner;
  inner.AddStringElement("BB04", "a<b>&\"c\"\n");
  inner.AddStringElement("BB02", "1");
  inner.AddBytesElement("DB04", Hex("00 00 00 00 10 00"));
  DataElement block = Elem("BB00", inner.GetTagValues());
  EXPECT_EQ(block.DisplayValue(),
            R"({"amount":"10","line_style":"1","line_text":"a\u003cb\u003e\u0026\"c\"\n"})");

  // A block inside a block is JSON text inside a JSON string.
  DataElementList outer;
  outer.AddBytesElement("D690", inner.GetTagValues());
  DataElement nested = Elem("CB08", outer.GetTagValues());
  EXPECT_EQ(nested.DisplayValue(),
            std::string(R"({"stocks":")") + R"({\"amount\":\"10\",\"line_style\":\"1\",)" +
                R"(\"line_text\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\n\"})" + R"("})");
  // Separators and invalid bytes.
  DataElementList odd;
  odd.AddStringElement("BB04", "\xE2\x80\xA8x\xFF\x01");
  EXPECT_EQ(Elem("BB00", odd.GetTagValues()).DisplayValue(),
            R"({"line_text":"\u2028x\ufffd\u0001"})");
  // One byte is not even a whole tag, so no element is read and the object stays empty.
  EXPECT_EQ(Elem("BB00", Hex("BB")).DisplayValue(), "{}");
}

// `levels` BLOCK elements each around the next, the innermost holding one element.
Bytes NestedBlocks(int levels, const std::string& tag, std::string_view text) {
  DataElementList l;
  l.AddStringElement(tag, text);
  Bytes v = l.GetTagValues();
  // Each turn puts two tag bytes and one length byte in front of what is there, so a level costs
  // three bytes.
  for (int i = 0; i < levels; ++i) {
    // The single length byte can state 255 at most; the levels used here stay well below that.
    Bytes next = {0xD8, 0x61, static_cast<uint8_t>(v.size())};
    next.insert(next.end(), v.begin(), v.end());
    v = std::move(next);
  }
  return v;
}

// The same form as the hex that a BLOCK value falls back to, so a test can search for it in a
// display.
std::string UpperHex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += Format("%02X", x);
  return s;
}

TEST(DisplayValue, NestedBlocksStayJsonToDepthFourThenHex) {
  // Frames of 83 and 101 bytes of nested blocks, as a faulty or hostile terminal may send:
  // every level of JSON inside JSON text escapes the level below again.
  for (int levels : {23, 29}) {
    SCOPED_TRACE(levels);
    // One level fewer than levels, because the D861 element added to reply below is the outermost
    // one.
    const Bytes nested = NestedBlocks(levels - 1, "D603", "0000");
    DataElementList reply;
    reply.EcrVersion = 2;
    reply.EcrClass = 0x01;
    reply.EcrCommand = 0x01;
    reply.Elements.push_back(Elem("D861", nested));
    // Six more levels at three bytes each turn 83 into 101.
    EXPECT_EQ(reply.GetECRRawBytes().size(), levels == 23 ? 83u : 101u);
    StringMap m;
    reply.GetJSONOutside(m);
    const std::string& v = m["agents"];
    // Each level of JSON text escapes the quotes and backslashes of the level below, which roughly
    // doubles the backslashes each time. The stop at a fixed depth is what keeps this bound.
    EXPECT_LT(v.size(), 1024u);
    // Four levels of JSON text; the fifth block's bytes as hex.
    size_t levelsShown = 0;
    for (size_t at = v.find("agents"); at != std::string::npos; at = v.find("agents", at + 1))
      ++levelsShown;
    EXPECT_EQ(levelsShown, 4u) << v;
    // nested is the value of the outermost block. The headers of the second to the fifth block
    // come first, 4 times 3 bytes, so the value of the fifth begins at byte 12.
    const std::string fifth = UpperHex(std::span<const uint8_t>(nested).subspan(4 * 3));
    EXPECT_NE(v.find(fifth), std::string::npos) << v;
    EXPECT_LT(reply.ShowTagsText("T").size(), 4096u);
  }
  // A card number nested below the JSON levels is not shown in the dump, in clear or as hex.
  DataElementList secret;
  // Six levels inside this one make seven, so the number lies in the part that is shown as hex and
  // no longer as JSON text.
  secret.Elements.push_back(Elem("D861", NestedBlocks(6, "DD10", "4111223344556677")));
  const std::string dump = secret.ShowTagsText("S");
  EXPECT_EQ(dump.find("4111223344556677"), std::string::npos) << dump;
  // As hex the number would begin 34313131, which a search for the plain digits would not find, so
  // both forms are looked for.
  EXPECT_EQ(dump.find(UpperHex(Text("4111223344556677"))), std::string::npos) << dump;
  EXPECT_NE(dump.find("<masked>"), std::string::npos) << dump;
}

TEST(DisplayValue, BlockTextOverTheBudgetIsShownAsHex) {
  // 300 text pieces of quotes under one key: 150 KiB of JSON text once escaped.
  Bytes raw;
  for (int i = 0; i < 300; ++i) {
    DataElementList piece;
    piece.AddStringElement("DD02", std::string(255, '"'));
    // Two tag bytes, one length byte and 255 quotes make 258 bytes, which is where the small block
    // below cuts off the first piece.
    const Bytes tlv = piece.GetTagValues();
    raw.insert(raw.end(), tlv.begin(), tlv.end());
  }
  const DataElement block = Elem("BB00", raw);
  EXPECT_EQ(block.DisplayValue(), UpperHex(raw));
  // Below the budget it is JSON text.
  const DataElement small = Elem("BB00", Bytes(raw.begin(), raw.begin() + 258));
  // Each quote becomes a backslash and a quote, so the 255 quotes show as 510 characters.
  std::string quotes;
  for (int i = 0; i < 255; ++i) quotes += "\\\"";
  EXPECT_EQ(small.DisplayValue(), "{\"qr_data\":\"" + quotes + "\"}");
}

// DB29 has a fixed length of eight, so "A17" gets five spaces in front, in Value and Raw alike.
// DB81 takes the same text unfilled, and a text over the fixed length is not cut.
TEST(AddStringElement, PadsFixedLengths) {
  DataElementList l;
  l.AddStringElement("DB29", "A17");
  l.AddStringElement("DB81", "A17");
  l.AddStringElement("DB29", "123456789");  // longer than the row: kept whole
  l.AddStringElement("ABCD", "");
  ASSERT_EQ(l.Elements.size(), 4u);
  EXPECT_EQ(l.Elements[0].Value, "     A17");
  EXPECT_EQ(l.Elements[0].Raw, Text("     A17"));
  EXPECT_EQ(l.Elements[0].Length, 8);
  EXPECT_EQ(l.Elements[1].Value, "A17");
  EXPECT_EQ(l.Elements[1].Length, 3);
  EXPECT_EQ(l.Elements[2].Value, "123456789");
  EXPECT_EQ(l.Elements[3].Length, 0);
  // The byte size counts, not the characters.
  l.AddStringElement("DB29", "Бат");
  // The three Cyrillic letters take six bytes in UTF-8, so two spaces are enough to reach eight.
  EXPECT_EQ(l.Elements[4].Value, "  Бат");
}

// length counts bytes of two digits each, and times100 moves the decimal point two places: "1e3"
// becomes 100000, stored as 00 10 00 00. The result has the full length even when the text cannot
// be used: a negative, unreadable or far too large number gives zero bytes, so the caller cannot
// tell these from a real zero by the result.
TEST(BcdFromUint, ExactDecimal) {
  struct Case {
    const char* text;
    int length;
    bool times100;
    Bytes want;
  } cases[] = {
      {"567.89", 6, true, Hex("00 00 00 05 67 89")},
      {"19.99", 6, true, Hex("00 00 00 00 19 99")},
      {"0.29", 6, true, Hex("00 00 00 00 00 29")},   // 0.29 * 100 is 28.999... in binary
      {"1.015", 6, true, Hex("00 00 00 00 01 01")},  // cut toward zero
      {"12.3456", 4, true, Hex("00 00 12 34")},
      {"1e3", 4, true, Hex("00 10 00 00")},
      {"5", 3, false, Hex("00 00 05")},
      {"1234567", 3, false, Hex("23 45 67")},  // higher digits are dropped
      {"-5", 3, true, Hex("00 00 00")},
      {"0.001", 3, true, Hex("00 00 00")},
      {"abc", 6, true, Hex("00 00 00 00 00 00")},
      {"", 2, true, Hex("00 00")},
      {"1e999999999999", 2, true, Hex("00 00")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BcdFromUint(c.text, c.length, c.times100), c.want) << c.text;
  }
}

// The result is the encoded element: two tag bytes, a length byte and the value. How the text is
// converted depends on the data type of the tag, and a tag without a row takes the text as it is.
TEST(AddDynamicElement, ByDataType) {
  LogCapture log;
  DataElementList l;
  EXPECT_EQ(l.AddDynamicElement("DB36", "19.99"), Hex("DB 36 06 00 00 00 00 19 99"));
  EXPECT_EQ(l.AddDynamicElement("DB36", "abc"), Hex("DB 36 06 00 00 00 00 00 00"));
  EXPECT_NE(log.Text().find("ERROR [/ "), std::string::npos);
  EXPECT_NE(log.Text().find("BcdFromUint ParseFloat : abc"), std::string::npos);
  EXPECT_EQ(l.AddDynamicElement("DB04", "-0.5"), Hex("DB 04 06 D0 00 00 00 00 50"));
  // "1.5" has three characters, so the value gets three bytes, and 150 hundredths fill them as 00
  // 01 50.
  EXPECT_EQ(l.AddDynamicElement("D781", "1.5"), Hex("D7 81 03 00 01 50"));  // "n": text size
  EXPECT_EQ(l.AddDynamicElement("DB28", "0a1B"), Hex("DB 28 02 0A 1B"));
  EXPECT_EQ(l.AddDynamicElement("DB29", "A17"), Hex("DB 29 08 20 20 20 20 20 41 31 37"));
  EXPECT_EQ(l.AddDynamicElement("D690", "xy"), Hex("D6 90 02 78 79"));
  EXPECT_EQ(l.AddDynamicElement("ABCD", "xy"), Hex("AB CD 02 78 79"));
  log.Clear();
  // Decoding stops at the first bad pair and keeps what came before it, so a faulty text still
  // adds a shortened element. An odd last digit is dropped in the same way.
  EXPECT_EQ(l.AddDynamicElement("DB28", "0A1G"), Hex("DB 28 01 0A"));
  EXPECT_NE(log.Text().find("Decode Err : encoding/hex: invalid byte: U+0047 'G' 0A1G"),
            std::string::npos);
  EXPECT_EQ(l.AddDynamicElement("DB28", "0A1"), Hex("DB 28 01 0A"));
  EXPECT_NE(log.Text().find("encoding/hex: odd length hex string"), std::string::npos);
  const size_t n = l.Elements.size();
  // DB36 turned the same text into zeros above, while this type adds no element and returns no
  // bytes.
  EXPECT_TRUE(l.AddDynamicElement("DB04", "abc").empty());  // NBCD: nothing appended
  EXPECT_EQ(l.Elements.size(), n);
}

// An amount is rounded to hundredths and written as at least twelve digits, with D replacing the
// first one for a minus. A tie goes to the even neighbour: 0.125 is 12.5 hundredths and gives 12,
// while 0.135 gives 14. This has to work on the decimal text, since 2.675 as a double lies just
// below the tie and would give 267 instead of 268.
TEST(AddBcdFromString, SignedAmounts) {
  struct Case {
    const char* text;
    Bytes raw;
    const char* value;
    const char* shown;
  } cases[] = {
      {"567.89", Hex("00 00 00 05 67 89"), "000000056789", "567.89"},
      {"-567.89", Hex("D0 00 00 05 67 89"), "D00000056789", "-567.89"},
      {"-0.5", Hex("D0 00 00 00 00 50"), "D00000000050", "-0.50"},
      {"0", Hex("00 00 00 00 00 00"), "000000000000", "0.00"},
      {"+3", Hex("00 00 00 00 03 00"), "000000000300", "3"},
      // Half to even, on the exact decimal text.
      {"2.675", Hex("00 00 00 00 02 68"), "000000000268", "2.68"},
      {"0.125", Hex("00 00 00 00 00 12"), "000000000012", "0.12"},
      {"0.135", Hex("00 00 00 00 00 14"), "000000000014", "0.14"},
      {"0.1250001", Hex("00 00 00 00 00 13"), "000000000013", "0.13"},
      {"-1.5e-2", Hex("D0 00 00 00 00 02"), "D00000000002", "-0.02"},
      {"1e2", Hex("00 00 00 01 00 00"), "000000010000", "100"},
      {"0.004", Hex("00 00 00 00 00 00"), "000000000000", "0.00"},
      // Past 12 digits the element grows.
      {"99999999999.99", Hex("09 99 99 99 99 99 99"), "09999999999999", "99999999999.99"},
  };
  for (const auto& c : cases) {
    DataElementList l;
    ASSERT_FALSE(l.AddBcdFromString("DB04", c.text)) << c.text;
    ASSERT_EQ(l.Elements.size(), 1u);
    EXPECT_EQ(l.Elements[0].Raw, c.raw) << c.text;
    EXPECT_EQ(l.Elements[0].Value, c.value) << c.text;
    // The length follows the bytes written: thirteen digits need seven bytes, not the usual six.
    EXPECT_EQ(l.Elements[0].Length, static_cast<int32_t>(c.raw.size()));
    EXPECT_EQ(l.Elements[0].DisplayValue(), c.shown) << c.text;
  }
  LogCapture log;
  // Some of these are numbers to a common float parser, such as 1e30, inf and NaN, and must be
  // refused all the same. A refused text leaves the list without a new element.
  for (const char* bad : {"abc", "", "1,5", "12.5.1", "1e30", "inf", "NaN", " 1", "0x10"}) {
    DataElementList l;
    Err e = l.AddBcdFromString("DB04", bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e->Code, "345");
    EXPECT_EQ(e->Message, "345 BCD Data Error");
    EXPECT_TRUE(l.Elements.empty());
  }
  EXPECT_NE(log.Text().find(R"(WARN [/ )"), std::string::npos);
  EXPECT_NE(
      log.Text().find(R"(Tag DB04: Conv error strconv.ParseFloat: parsing "abc": invalid syntax )"),
      std::string::npos);
}

TEST(AddBcdElement, Counts) {
  DataElementList l;
  l.AddBcdElement("D704", 56789);
  l.AddBcdElement("D704", -56789);
  // The magnitude of INT64_MIN is one more than INT64_MAX, so negating it as int64_t would
  // overflow. Its 19 digits and the sign fill ten bytes.
  l.AddBcdElement("D704", INT64_MIN);
  EXPECT_EQ(l.Elements[0].Raw, Hex("00 00 00 05 67 89"));
  EXPECT_EQ(l.Elements[1].Raw, Hex("D0 00 00 05 67 89"));
  EXPECT_EQ(l.Elements[2].Value, "D9223372036854775808");
  EXPECT_EQ(l.Elements[2].Raw, Hex("D9 22 33 72 03 68 54 77 58 08"));
}

// The limit counts UTF-8 bytes, and a character that does not fit as a whole is left out. "aБc"
// needs 1 + 2 bytes for its first two characters, so a limit of 2 keeps "a" and a limit of 3 keeps
// "aБ".
TEST(AddStrByteLimit, WholeCharactersWithinTheLimit) {
  struct Case {
    std::string text;
    int limit;
    std::string want;
  } cases[] = {
      {"Б", 1, ""},
      {"abcdef", 4, "abcd"},
      {"aБc", 2, "a"},
      {"aБc", 3, "aБ"},
      // An invalid byte is written as U+FFFD and counted as the three bytes it becomes.
      {"a\xFF"
       "b",
       3, "a"},
      {"a\xFF"
       "b",
       4, "a\xEF\xBF\xBD"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    DataElementList l;
    l.AddStrByteLimit("BB04", c.text, c.limit);
    // An element is added even when no character fits, as with "Б" and a limit of 1; only an empty
    // input adds none, as the end of this test shows.
    ASSERT_EQ(l.Elements.size(), 1u) << c.text;
    EXPECT_EQ(l.Elements[0].Value, c.want) << c.text;
    EXPECT_EQ(l.Elements[0].Raw, Text(c.want));
    EXPECT_LE(l.Elements[0].Length, std::max(c.limit, 0));
  }
  DataElementList l;
  l.AddStrByteLimit("BB04", "", 10);
  EXPECT_TRUE(l.Elements.empty());
}

TEST(AddStrByteSplit, ChunksBetweenCharacters) {
  DataElementList l;
  // 600 bytes in chunks of 250 leave 100 for the last, and the chunks repeat the tag.
  l.AddStrByteSplit("DD02", std::string(600, 'q'), 250);
  ASSERT_EQ(l.Elements.size(), 3u);
  EXPECT_EQ(l.Elements[0].Length, 250);
  EXPECT_EQ(l.Elements[1].Length, 250);
  EXPECT_EQ(l.Elements[2].Length, 100);
  for (const auto& e : l.Elements) EXPECT_EQ(e.Tag, "DD02");

  DataElementList c;
  // Each letter takes two bytes, so two of them fill 4 of the 5 and the third begins a new chunk.
  c.AddStrByteSplit("DD02", "БББ", 5);
  ASSERT_EQ(c.Elements.size(), 2u);
  EXPECT_EQ(c.Elements[0].Value, "ББ");
  EXPECT_EQ(c.Elements[1].Value, "Б");

  DataElementList bad;
  // The literal is split after \xFF because c and d are hexadecimal digits and would otherwise be
  // read as part of the escape. "ab" and the three replacement bytes would make 5, over the limit
  // of 4, so the replacement opens the second chunk.
  bad.AddStrByteSplit("DD02",
                      "ab\xFF"
                      "cd",
                      4);
  // The replacement of an invalid byte counts as the three bytes it is written as.
  ASSERT_EQ(bad.Elements.size(), 3u);
  EXPECT_EQ(bad.Elements[0].Value, "ab");
  EXPECT_EQ(bad.Elements[1].Value,
            "\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(bad.Elements[2].Value, "d");

  LogCapture log;
  DataElementList e;
  e.AddStrByteSplit("DD02", "", 250);
  EXPECT_TRUE(e.Elements.empty());
  EXPECT_NE(log.Text().find("Skipped Zero tag DD02 [250]"), std::string::npos);
}

// Raw data is cut at exact byte counts, with no regard for characters. A size that is a multiple
// of the limit must not leave an empty element at the end, and empty data adds none at all.
TEST(AddDataByteSplit, ExactChunks) {
  struct Case {
    size_t size;
    std::vector<int32_t> lengths;
  } cases[] = {{500, {250, 250}}, {501, {250, 250, 1}}, {249, {249}}, {0, {}}};
  for (const auto& c : cases) {
    Bytes data(c.size);
    // The bytes count upwards, so chunks that are swapped, lost or repeated change the joined data
    // even when the lengths are right.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    DataElementList l;
    l.AddDataByteSplit("DB99", data, 250);
    std::vector<int32_t> got;
    Bytes joined;
    for (const auto& e : l.Elements) {
      got.push_back(e.Length);
      joined.insert(joined.end(), e.Raw.begin(), e.Raw.end());
    }
    EXPECT_EQ(got, c.lengths) << c.size;
    EXPECT_EQ(joined, data);
  }
}

TEST(AddExtraPrintBlock, CountsLinesAndAppendsBlocks) {
  DataElementList l;
  l.AddExtraPrintBlock("Order 1", "1", "0", "0");
  ASSERT_EQ(l.Elements.size(), 2u);
  // The line count sits in its own element ahead of the blocks. Later calls rewrite it in place
  // and append only the block, so its index stays 0.
  EXPECT_EQ(l.Elements[0].Tag, "BB01");
  EXPECT_EQ(l.Elements[0].Value, "1");
  EXPECT_EQ(l.Elements[1].Tag, "BB00");
  EXPECT_EQ(l.Elements[1].Raw, Hex("BB 02 01 31  BB 03 01 30  BB 04 07 4F 72 64 65 72 20 31"
                                   "BB 05 01 30"));
  l.AddExtraPrintBlock("second", "", "", "");
  l.AddExtraPrintBlock(std::string(300, 'x'), "12", "0", "0");
  ASSERT_EQ(l.Elements.size(), 4u);
  EXPECT_EQ(l.Elements[0].Value, "3");
  // The three empty arguments leave no elements behind; the block holds the text alone.
  EXPECT_EQ(l.Elements[2].Raw, Hex("BB 04 06 73 65 63 6F 6E 64"));
  // Each inner element has a header of three bytes. Three one-byte values give 4 each, and the
  // text cut to 200 bytes gives 203, together 215.
  EXPECT_EQ(l.Elements[3].Length, 4 + 4 + 203 + 4);  // style and text cut to their limits
  int blocks = 0;
  for (const auto& e : l.Elements) blocks += e.Tag == "BB00";
  EXPECT_EQ(blocks, 3);

  // A count that is not a number starts again at 1.
  DataElementList m;
  m.SetValue("BB01", "x");
  m.AddExtraPrintBlock("a", "", "", "");
  EXPECT_EQ(m.Elements[0].Value, "1");
}

TEST(SetValue, ReplacesFirstOrAppends) {
  DataElementList l;
  l.SetValue("DB27", "000");
  l.SetValue("DB27", "05");
  l.AddStringElement("DB27", "xx");
  // AddStringElement has added a second DB27 by now, so this call shows that only the first is
  // replaced. Value, Raw and Length change together.
  l.SetValue("DB27", "12");
  ASSERT_EQ(l.Elements.size(), 2u);
  EXPECT_EQ(l.Elements[0].Value, "12");
  EXPECT_EQ(l.Elements[0].Raw, Text("12"));
  EXPECT_EQ(l.Elements[0].Length, 2);
  EXPECT_EQ(l.Elements[1].Value, "xx");
}

TEST(GetJSON, KeysAppendReplaceAndInternal) {
  DataElementList l;
  l.AddBytesElement("DB04", Hex("00 00 00 05 67 00"));
  l.AddStringElement("DB27", "000");
  StringMap m;
  l.GetJSONOutside(m);
  EXPECT_EQ(m, (StringMap{{"amount", "567"}, {"response_code", "000"}}));

  // Repeated tags behave in two ways: DB99 adds its hex to the text already under the key, while a
  // second amount replaces the first.
  DataElementList a;
  a.AddBytesElement("DB99", Hex("01 02"));
  a.AddBytesElement("DB99", Hex("AB"));
  a.AddBytesElement("DB04", Hex("00 00 00 00 01 00"));
  a.AddBytesElement("DB04", Hex("00 00 00 00 02 00"));
  a.AddStringElement("DB29", "11111111");
  a.AddStringElement("D608", "22");  // another tag of the same key replaces it
  a.AddStringElement("D001", "5");
  a.AddStringElement("DBA7", "SALE");
  a.AddBytesElement("ABCD", Hex("01"));
  StringMap all, outside;
  a.GetJSON(all);
  a.GetJSONOutside(outside);
  EXPECT_EQ(all.at("iso_99"), "0102AB");
  EXPECT_EQ(all.at("amount"), "2");
  EXPECT_EQ(all.at("terminal_id"), "22");
  EXPECT_EQ(all.at("sub_cmd"), "5");
  EXPECT_EQ(all.at("operation"), "SALE");
  // A tag without a row has no key name, so it goes under the empty key with a hex dump as its
  // value.
  EXPECT_EQ(all.at(""), HexDump(Hex("01")));
  EXPECT_EQ(outside.count("sub_cmd"), 0u);
  EXPECT_EQ(outside.count("operation"), 0u);
  EXPECT_EQ(outside.at("iso_99"), "0102AB");
  // sub_cmd and operation are the two internal keys here that GetJSONOutside leaves out.
  EXPECT_EQ(outside.size(), all.size() - 2);

  // An appended key adds to what the caller's map already holds.
  StringMap pre{{"iso_99", "FF"}, {"has_tb_loyalty", "0"}};
  a.GetJSONOutside(pre);
  // Because of this, filling one map twice from the same list would double the text of an appended
  // key.
  EXPECT_EQ(pre.at("iso_99"), "FF0102AB");
  EXPECT_EQ(pre.at("has_tb_loyalty"), "0");
}

TEST(GetValueByFormat, FirstElementAndCents) {
  DataElementList l;
  l.AddBytesElement("DB04", Hex("00 00 00 05 67 89"));
  l.AddBytesElement("DB04", Hex("00 00 00 00 00 01"));
  l.AddBytesElement("DB36", Hex("00 00 00 05 67 00"));
  l.AddStringElement("DB27", "12.5");
  EXPECT_EQ(l.GetValueByFormat("DB04"), "567.89");
  EXPECT_EQ(l.GetValueByFormat("DB25"), "");
  int64_t c = -1;
  EXPECT_FALSE(l.GetValueByFormatUint100("DB04", c));
  EXPECT_EQ(c, 56789);
  // A missing tag is no error and counts as zero. c holds 56789 from the call before, so the 0
  // shows that it is written.
  EXPECT_FALSE(l.GetValueByFormatUint100("DB25", c));
  EXPECT_EQ(c, 0);
  Err e = l.GetValueByFormatUint100("DB27", c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "373");
  EXPECT_NE(e->Message.find("format error: 12.5"), std::string::npos);
  // BCD shows hex digits: 000000056700 has no point, so it reads as whole units.
  EXPECT_FALSE(l.GetValueByFormatUint100("DB36", c));
  EXPECT_EQ(c, 5670000);
}

// The parts before and after the point are read as separate integers, and the second must have
// exactly two digits. The sign has to apply to both: "-0" reads as 0, so "-0.05" would lose its
// minus if only the first number carried it. Whole units up to 36028797018963967, which is 2^55 -
// 1, are accepted and one more is out of range, so the product with 100 fits into int64_t.
TEST(ParseCents, Table) {
  struct Case {
    const char* text;
    int64_t cents;
    const char* failure;  // nullptr: success
  } cases[] = {
      {"567.89", 56789, nullptr},
      {"-0.50", -50, nullptr},
      {"-0.05", -5, nullptr},
      {"7", 700, nullptr},
      {"+7.01", 701, nullptr},
      {"36028797018963967", 3602879701896396700, nullptr},
      {"-36028797018963968.99", -3602879701896396899, nullptr},
      {"12.5", 0, "format error: 12.5"},
      {"1.2.3", 0, "format error: 1.2.3"},
      {"1.234", 0, "format error: 1.234"},
      {"", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {".50", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"1a.00", 0, R"(strconv.ParseInt: parsing "1a": invalid syntax)"},
      {"1.a0", 0, R"(strconv.ParseInt: parsing "a0": invalid syntax)"},
      {"36028797018963968", 0,
       R"(strconv.ParseInt: parsing "36028797018963968": value out of range)"},
  };
  for (const auto& c : cases) {
    int64_t got = -1;
    ParseFailure f = parseCents(c.text, got);
    if (c.failure) {
      ASSERT_TRUE(f) << c.text;
      EXPECT_EQ(*f, c.failure);
    } else {
      // The message after the check is built only when the check fails, so *f is not read while f
      // is empty.
      ASSERT_FALSE(f) << c.text << ": " << *f;
      EXPECT_EQ(got, c.cents) << c.text;
    }
  }
}

// The ordinals are compared as plain strings. Each number is preceded by a byte holding its count
// of digits, so "9" with count 1 sorts before "10" with count 2, although the character 9 is
// greater than 1. Leading zeros do not count, which makes 007 equal to 7.
TEST(VersionOrdinal, Orders) {
  const std::pair<const char*, const char*> less[] = {
      {"1.0.4.60", "1.0.4.153"}, {"9", "10"}, {"32", "100"},    {"100", "281"}, {"31", "32"},
      {"1.9", "1.10"},           {"", "0"},   {"1.0", "1.0.1"},
  };
  for (const auto& [a, b] : less) {
    EXPECT_LT(VersionOrdinal(a), VersionOrdinal(b)) << a << " < " << b;
  }
  EXPECT_EQ(VersionOrdinal("007"), VersionOrdinal("7"));
  EXPECT_EQ(VersionOrdinal("1.0.4.153"), VersionOrdinal("1.0.4.153"));
  // The literal is split because the 0 would otherwise belong to the escape \x01.
  EXPECT_EQ(VersionOrdinal("0"), std::string("\x01"
                                             "0",
                                             2));
  // The count has to fit into one byte, so 300 digits are kept as a count byte and 255 digits.
  EXPECT_EQ(VersionOrdinal(std::string(300, '1')).size(), 256u);  // no overflow of the count
}

TEST(AmountStrToFloat, ReadsOrFailsWith373) {
  double v = -1;
  EXPECT_FALSE(AmountStrToFloat("12.5", "mn", v));
  EXPECT_EQ(v, 12.5);
  EXPECT_FALSE(AmountStrToFloat("-3e2", "mn", v));
  EXPECT_EQ(v, -300);
  // A number too small for a double reads as 0 without an error, while 1e400 below is too large
  // and fails.
  EXPECT_FALSE(AmountStrToFloat("1e-400", "mn", v));
  EXPECT_EQ(v, 0);
  Err e = AmountStrToFloat("abc", "en", v);
  ASSERT_TRUE(e);
  // A failure also writes the output: v goes from 0 to 0 here, but the caller must not expect an
  // earlier amount to survive.
  EXPECT_EQ(v, 0);
  EXPECT_EQ(e->Code, "373");
  EXPECT_EQ(e->Message, R"(373 strconv.ParseFloat: parsing "abc": invalid syntax)");
  EXPECT_EQ(e->Level, "");
  e = AmountStrToFloat("1e400", "en", v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, R"(373 strconv.ParseFloat: parsing "1e400": value out of range)");
  EXPECT_TRUE(AmountStrToFloat("", "en", v));
  EXPECT_TRUE(AmountStrToFloat("1,5", "en", v));
}

}  // namespace
}  // namespace cvnlib
