// The chip card's BER-TLV reader: tags, lengths, the flat parser (templates, cut values,
// repeats, hostile input) and DecodeInteger.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/emv/emv_tlv.hpp"
#include "emv_test_util.hpp"

namespace app::hw::emv {
namespace {

using testing::Concat;
using testing::Hex;

// Keys and values become hex text, so a failed comparison prints something readable. The std::map
// sorts by key, so the order of the entries is not compared, and a key stored twice would show up
// here as one.
std::map<std::string, std::string> AsHexMap(const TlvMap& m) {
  std::map<std::string, std::string> out;
  for (const auto& e : m.entries()) out[m.KeyOf(e)] = HexUpper(m.ValueOf(e));
  return out;
}

struct ParseCase {
  const char* name;
  Bytes input;
  std::map<std::string, std::string> want;
};

TEST(TlvParse, Cases) {
  // The block sizes equal the lengths the cases encode: 0x80 is 128, 0x0100 is 256 and 0x83 is
  // 131. Each value then ends exactly at the end of its input.
  const Bytes b128(128, 0xAB), b256(256, 0xCD), b131(131, 0x11);
  // In the first template, 0A covers ten bytes: seven for the 84 element and three for A5 01 88.
  // Inside A5, the 88 has no length byte and so gives no entry. Cut input is treated by kind: a
  // primitive value that is too short is dropped, a template keeps the bytes it has. A length byte
  // 81 or 82 without its following bytes still counts as a length, of 0, so the tag is stored with
  // an empty value.
  const ParseCase cases[] = {
      {"empty input gives no map", {}, {}},
      {"template keys, children in the same map, stop at a tag without length",
       Hex("6F 0A 84 05 A0 00 00 00 03 A5 01 88"),
       {{"_6F", "8405A000000003A50188"}, {"84", "A000000003"}, {"_A5", "88"}}},
      {"a primitive DOL is not parsed inside", Hex("9F 38 03 9F 02 06"), {{"9F38", "9F0206"}}},
      {"a value one byte short parses nothing", Hex("5F 2A 02 04"), {}},
      {"81 80 is a length of 128", Concat({Hex("50 81 80"), b128}), {{"50", HexUpper(b128)}}},
      {"82 01 00 is a length of 256", Concat({Hex("50 82 01 00"), b256}), {{"50", HexUpper(b256)}}},
      {"a lone 83 is itself the length (131)",
       Concat({Hex("50 83"), b131}),
       {{"50", HexUpper(b131)}}},
      {"80 is itself the length (128)", Concat({Hex("50 80"), b128}), {{"50", HexUpper(b128)}}},
      {"81 without its byte gives length 0", Hex("50 81"), {{"50", ""}}},
      {"82 with one of its two bytes gives length 0", Hex("50 82 01"), {{"50", ""}}},
      {"a later value of a tag replaces the earlier",
       Hex("5A 01 11 9F 08 01 02 5A 01 22"),
       {{"5A", "22"}, {"9F08", "02"}}},
      {"bytes after a template are parsed too",
       Hex("70 05 5A 03 12 34 56 9F 08 02 00 02"),
       {{"_70", "5A03123456"}, {"5A", "123456"}, {"9F08", "0002"}}},
      {"a template longer than the input keeps what is there",
       Hex("70 10 5A 01 11"),
       {{"_70", "5A0111"}, {"5A", "11"}}},
      {"nested templates",
       Hex("77 08 70 06 9F 4B 03 01 02 03"),
       {{"_77", "70069F4B03010203"}, {"_70", "9F4B03010203"}, {"9F4B", "010203"}}},
      {"three-byte tag", Hex("DF 81 01 01 AA"), {{"DF8101", "AA"}}},
      {"a cut multi-byte tag parses nothing", Hex("9F"), {}},
      {"a tag whose bytes never end parses nothing", Hex("9F 81 82 83"), {}},
      {"a zero-length value", Hex("9F 4A 00 82 02 5C 00"), {{"9F4A", ""}, {"82", "5C00"}}},
      {"format 1 GPO answer", Hex("80 06 5C 00 08 01 03 02"), {{"80", "5C0008010302"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsHexMap(TlvParse(c.input)), c.want) << c.name;
  }
}

TEST(TlvParse, LookupsAndValues) {
  // The template's 07 covers only the 84 element; 5F2D stands after the template, yet lands in the
  // same map.
  const TlvMap m = TlvParse(Hex("6F 07 84 05 A0 00 00 00 04 5F 2D 02 65 6E"));
  ASSERT_TRUE(m.Contains("84"));
  EXPECT_EQ(m.Get("84"), Hex("A0 00 00 00 04"));
  EXPECT_EQ(m.Get("5F2D"), Hex("65 6E"));
  EXPECT_FALSE(m.Find("6F").has_value());  // templates are only under "_"
  // Get gives empty bytes for an absent tag, the same as for a zero-length value, so only Contains
  // or Find can tell the two apart.
  EXPECT_TRUE(m.Get("9F38").empty());
  EXPECT_TRUE(TlvParse({}).empty());
  EXPECT_FALSE(TlvParse({}).Contains("84"));
}

TEST(TlvParse, HostileInputEndsWithoutRecursionOrBlowUp) {
  // 50 000 templates, each opening inside the one before: one key, linear work.
  Bytes nested;
  for (int i = 0; i < 50000; ++i) {
    // Each group of four bytes is tag 70 with the length 82 FF FF, 65535. The whole input has 200
    // 000 bytes, so the later groups declare more than is left and the last has no content at all.
    nested.push_back(0x70);
    nested.push_back(0x82);
    nested.push_back(0xFF);
    nested.push_back(0xFF);
  }
  const TlvMap m = TlvParse(nested);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.Find("_70").has_value());

  // A tag that runs to the end of a large input.
  Bytes long_tag(100000, 0x81);
  // The low five bits of 9F are all set, which announces more tag bytes, and the high bit of each
  // 81 announces yet another.
  long_tag[0] = 0x9F;
  EXPECT_TRUE(TlvParse(long_tag).empty());

  // Many distinct and repeated elements: one entry per tag, the last value.
  Bytes many;
  for (int i = 0; i < 16000; ++i) {
    // The tag carries i in two groups of seven bits, and the clear high bit of the second ends it.
    // As 16000 is below 16384, each i has its own tag: 300 gives DF AC 02 with the value 2C.
    many.insert(many.end(), {0xDF, static_cast<uint8_t>(0x80 | (i & 0x7F)),
                             static_cast<uint8_t>(i >> 7 & 0x7F), 0x01, static_cast<uint8_t>(i)});
  }
  const TlvMap big = TlvParse(many);
  EXPECT_EQ(big.size(), 16000u);
  EXPECT_EQ(big.Get("DF8000"), Hex("00"));
}

// `size` is the width that the first byte calls for, `pos_after` how far the reader really moved.
// They part when the input is cut: 82 01 has size 3 but stops at 2. `end` is set only for empty
// input, not for a cut length.
struct LenCase {
  Bytes input;
  int size;
  uint32_t length;
  bool end;
  size_t pos_after;
};

TEST(ReadTagLen, Cases) {
  const LenCase cases[] = {
      {{}, 0, 0, true, 0},
      {Hex("05"), 1, 5, false, 1},
      {Hex("7F"), 1, 0x7F, false, 1},
      {Hex("80"), 1, 0x80, false, 1},
      {Hex("81 80"), 2, 128, false, 2},
      {Hex("81"), 2, 0, false, 1},
      {Hex("82 01 00"), 3, 256, false, 3},
      {Hex("82 FF FF"), 3, 0xFFFF, false, 3},
      {Hex("82 01"), 3, 0, false, 2},
      {Hex("83"), 1, 131, false, 1},
      {Hex("84 00 00 00 10"), 1, 0x84, false, 1},
      {Hex("FF"), 1, 0xFF, false, 1},
  };
  for (const auto& c : cases) {
    TlvReader r(c.input);
    const TagLen got = readTagLen(r);
    EXPECT_EQ(got.Size, c.size) << HexUpper(c.input);
    EXPECT_EQ(got.Length, c.length) << HexUpper(c.input);
    EXPECT_EQ(got.End, c.end) << HexUpper(c.input);
    EXPECT_EQ(r.pos, c.pos_after) << HexUpper(c.input);
  }
}

// A cut tag comes back as the bytes that were there, 9F or 9F81, with no sign of the cut. TlvParse
// has to notice it by other means, since it stores nothing for such input.
TEST(ReadTag, Cases) {
  const std::pair<Bytes, std::string> cases[] = {
      {{}, ""},
      {Hex("5A 08"), "5A"},
      {Hex("5F 20 1A"), "5F20"},
      {Hex("9F 38 03"), "9F38"},
      {Hex("DF 81 01 01"), "DF8101"},
      {Hex("1F 01"), "1F01"},
      {Hex("9F"), "9F"},
      {Hex("9F 81"), "9F81"},
      {Hex("BF 0C 05"), "BF0C"},
  };
  for (const auto& [in, want] : cases) {
    TlvReader r(in);
    EXPECT_EQ(HexUpper(readTag(r)), want) << HexUpper(in);
  }
}

TEST(DecodeInteger, Cases) {
  struct Case {
    Bytes input;
    uint64_t want;
    bool fails;
  };
  const Case cases[] = {
      {{}, 0, false},
      {Hex("1C 00"), 0x1C00, false},
      {Hex("5C 00"), 0x5C00, false},
      {Hex("00 00 00 00 12 34"), 0x1234, false},
      {Hex("FF FF FF FF FF FF FF FF"), UINT64_MAX, false},
      {Hex("01 02 03 04 05 06 07 08 09"), 0, true},
  };
  for (const auto& c : cases) {
    // The start value 42 differs from all expected results, so the empty input passes only if
    // DecodeInteger really writes 0.
    uint64_t v = 42;
    auto err = DecodeInteger(c.input, v);
    EXPECT_EQ(err.has_value(), c.fails) << HexUpper(c.input);
    if (err) {
      EXPECT_EQ(err->Message, "don't support more than 64 bit");
      EXPECT_TRUE(err->Code.empty());
      EXPECT_EQ(ErrorText(*err), "don't support more than 64 bit");
    } else {
      EXPECT_EQ(v, c.want) << HexUpper(c.input);
    }
  }
}

}  // namespace
}  // namespace app::hw::emv
