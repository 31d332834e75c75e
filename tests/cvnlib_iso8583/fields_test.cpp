/*
 * Checks the ISO 8583 field types in both directions, mostly through their common base class.
 * Bytes packs a field's value into an output buffer, and Load reads one from the front of raw data
 * and reports how many bytes it used. Both take the value's encoding, the length head's encoding
 * and the defined length, where -1 means that none is defined. Ordinary failures come back as an
 * optional text that is empty on success; characters that cannot be BCD and cut-off length heads
 * throw Fault instead. Make builds the field for a table row, so one loop can cover all the types.
 */
#include "cvnlib/iso8583/fields.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "cvnlib_iso8583/hex.hpp"

namespace cvnlib::iso8583 {
namespace {

using iso_test::Cat;
using iso_test::Hex;
using iso_test::Text;

// Names the field class as plain data, so that a table row can choose it.
enum class Type { Numeric, Alphanumeric, Binary, Llnumeric, Lllvar, Lllnumeric };

// A field object of `type` holding `value` (the bytes of the text for the byte types).
std::unique_ptr<Iso8583Type> Make(Type type, const std::string& value) {
  switch (type) {
    case Type::Numeric:
      return std::make_unique<Numeric>(value);
    case Type::Alphanumeric:
      return std::make_unique<Alphanumeric>(value);
    case Type::Binary:
      return std::make_unique<Binary>(ByteString(value.begin(), value.end()));
    case Type::Llnumeric:
      return std::make_unique<Llnumeric>(value);
    case Type::Lllvar:
      return std::make_unique<Lllvar>(ByteString(value.begin(), value.end()));
    case Type::Lllnumeric:
      return std::make_unique<Lllnumeric>(value);
  }
  // The switch returns for all six enumerators; this line answers only a value outside them.
  return nullptr;
}

// An odd number of digits, so packing it as BCD has to fill one half-byte.
const std::string k19 = "4000123456789012345";
// One more digit than a two-digit length head can state.
const std::string k100(100, '7');
// Needs a three-digit length, and its two different halves would show a swapped or repeated block.
const std::string k120 = std::string(60, '1') + std::string(60, '2');

// BCD fills an odd last half-byte on the right and RBCD on the left: "123" with length 3 gives 12
// 30 or 01 23. Before that, Numeric pads a short value with leading zeros, so "123" with length 6
// gives 00 01 23. Alphanumeric pads with spaces on the left and Binary with zero bytes on the
// right. The variable types do not pad to the defined length; they write the count of digits or
// bytes in front. RBCD also accepts "0631" for length 3, which BCD refuses.
TEST(IsoFields, Packing) {
  struct Case {
    Type type;
    std::string value;
    // Fixed-length types report "missing length" for -1. Variable ones take it as no limit, and
    // then only the digits of the length head bound them: 99 for two digits, 999 for three.
    int enc, len_enc, length;
    ByteString want;
    std::string error;
  } cases[] = {
      {Type::Numeric, "920000", kBcd, kAscii, 6, Hex("92 00 00"), ""},
      {Type::Numeric, "123", kBcd, kAscii, 6, Hex("00 01 23"), ""},
      {Type::Numeric, "0631", kRbcd, kAscii, 3, Hex("06 31"), ""},
      {Type::Numeric, "123", kRbcd, kAscii, 3, Hex("01 23"), ""},
      {Type::Numeric, "123", kBcd, kAscii, 3, Hex("12 30"), ""},
      {Type::Numeric, "12d4", kBcd, kAscii, 4, Hex("12 D4"), ""},
      {Type::Numeric, "123", kAscii, kAscii, 6, Text("000123"), ""},
      {Type::Numeric,
       "0631",
       kBcd,
       kAscii,
       3,
       {},
       "length of value is longer than definition; type=Numeric, def_len=3, len=4"},
      {Type::Numeric,
       "1234567",
       kBcd,
       kAscii,
       6,
       {},
       "length of value is longer than definition; type=Numeric, def_len=6, len=7"},
      {Type::Numeric, "1", kBcd, kAscii, -1, {}, "missing length"},
      {Type::Numeric, "1", kInvalid, kAscii, 2, {}, "invalid encoder"},
      {Type::Alphanumeric, "T1", kAscii, kAscii, 8, Text("      T1"), ""},
      {Type::Alphanumeric, "12", kBcd, kBcd, 4, Text("  12"), ""},
      {Type::Alphanumeric,
       "123456789",
       kAscii,
       kAscii,
       8,
       {},
       "length of value is longer than definition; type=Alphanumeric, def_len=8, len=9"},
      {Type::Alphanumeric, "x", kAscii, kAscii, -1, {}, "missing length"},
      {Type::Binary, "\x01\x02\x03", kBcd, kAscii, 8, Hex("01 02 03 00 00 00 00 00"), ""},
      {Type::Binary,
       "123456789",
       kAscii,
       kAscii,
       8,
       {},
       "length of value is longer than definition; type=Binary, def_len=8, len=9"},
      {Type::Binary, "1", kAscii, kAscii, -1, {}, "missing length"},
      {Type::Llnumeric, k19, kBcd, kBcd, 19, Cat(Hex("19"), Hex("40 00 12 34 56 78 90 12 34 50")),
       ""},
      {Type::Llnumeric, k19, kRbcd, kBcd, 19, Cat(Hex("19"), Hex("04 00 01 23 45 67 89 01 23 45")),
       ""},
      {Type::Llnumeric, "12345", kAscii, kAscii, -1, Text("0512345"), ""},
      {Type::Llnumeric, "12345", kBcd, kRbcd, -1, Hex("05 12 34 50"), ""},
      {Type::Llnumeric, k100, kAscii, kAscii, -1, {}, "invalid length head"},
      {Type::Llnumeric, k100, kAscii, kBcd, 120, {}, "invalid length head"},
      {Type::Llnumeric,
       k19 + "1",
       kBcd,
       kBcd,
       19,
       {},
       "length of value is longer than definition; type=Llnumeric, def_len=19, len=20"},
      {Type::Llnumeric, "12", kAscii, kInvalid, -1, {}, "invalid length encoder"},
      {Type::Llnumeric, "12", 7, kAscii, -1, {}, "invalid encoder"},
      {Type::Lllvar, "abc", kAscii, kAscii, 255, Text("003abc"), ""},
      {Type::Lllvar, "abc", kAscii, kBcd, 255, Cat(Hex("00 03"), Text("abc")), ""},
      {Type::Lllvar, "abc", kBcd, kBcd, 255, {}, "invalid encoder"},
      {Type::Lllvar,
       std::string(256, 'x'),
       kAscii,
       kBcd,
       255,
       {},
       "length of value is longer than definition; type=Lllvar, def_len=255, len=256"},
      {Type::Lllvar, std::string(1000, 'x'), kAscii, kAscii, -1, {}, "invalid length head"},
      {Type::Lllvar, std::string(1000, 'x'), kAscii, kBcd, -1, {}, "invalid length head"},
      {Type::Lllvar, "abc", kAscii, 3, -1, {}, "invalid length encoder"},
      {Type::Lllnumeric, k120, kAscii, kBcd, 999, Cat(Hex("01 20"), Text(k120)), ""},
      {Type::Lllnumeric, "123", kRbcd, kAscii, 999, Cat(Text("003"), Hex("01 23")), ""},
      {Type::Lllnumeric, std::string(1000, '1'), kAscii, kBcd, -1, {}, "invalid length head"},
      {Type::Lllnumeric,
       "1234",
       kAscii,
       kAscii,
       3,
       {},
       "length of value is longer than definition; type=Lllnumeric, def_len=3, len=4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 20) + " length " + std::to_string(c.length));
    auto f = Make(c.type, c.value);
    // Starts with a stray byte to prove that Bytes replaces the buffer rather than appending to
    // it, and empties it on failure.
    ByteString out = Hex("FF");
    const Error e = f->Bytes(c.enc, c.len_enc, c.length, out);
    // No error compares as an empty text, so an unexpected error shows its wording in the test
    // output.
    EXPECT_EQ(e.value_or(""), c.error);
    EXPECT_EQ(out, c.want);
  }
}

// Len is set by a successful packing, not by assigning Value, so it can lag behind the current
// value.
TEST(IsoFields, LlnumericLenIsTheCountLastPacked) {
  Llnumeric f(k19);
  ByteString out;
  ASSERT_FALSE(f.Bytes(kBcd, kBcd, 19, out));
  EXPECT_EQ(f.Len, 19);
  f.Value = k100;
  EXPECT_EQ(f.Bytes(kAscii, kAscii, -1, out), "invalid length head");
  EXPECT_EQ(f.Len, 19);  // a failed packing leaves the last count
}

// Characters outside 0-9, a-f and A-F cannot be packed as BCD: a Fault, whichever type packs.
TEST(IsoFields, NonHexDigitsAreAFault) {
  // "G" is the first letter past the hexadecimal digits. A to F do pack, as "12d4" in the table
  // above shows.
  Numeric n("12G4");
  ByteString out;
  EXPECT_THROW((void)n.Bytes(kBcd, kAscii, 4, out), Fault);
  // A track with its format characters fails on "%" and "^", although it is well within the
  // defined length.
  Llnumeric l("%B4000^");
  EXPECT_THROW((void)l.Bytes(kBcd, kBcd, 76, out), Fault);
  // A space inside the digits is not skipped or read as zero.
  Lllnumeric t("12 4");
  EXPECT_THROW((void)t.Bytes(kRbcd, kAscii, 999, out), Fault);
  // As ASCII any text packs.
  EXPECT_FALSE(n.Bytes(kAscii, kAscii, 4, out));
  // The fault names where the bad character is, never the value.
  try {
    (void)l.Bytes(kBcd, kBcd, 76, out);
  } catch (const Fault& f) {
    // Characters count from one: "%" is the first, and the "B" after it would pack as a
    // hexadecimal digit.
    EXPECT_EQ(std::string(f.what()), "character 1 cannot be packed as BCD");
  }
}

// A length head counts digits or bytes of the value, not packed bytes: 19 BCD digits take 10
// bytes, which with the one-byte head makes 11 consumed. A three-digit head in BCD fills two bytes
// and its first half-byte is ignored, so 10 03 means 3. A head must consist of digits alone, which
// refuses "+5" and "0x1". RBCD takes the last digits, so 06 31 with length 3 reads as "631", where
// BCD would take the first ones.
TEST(IsoFields, Loading) {
  struct Case {
    Type type;
    ByteString raw;
    int enc, len_enc, length;
    // Binary and Lllvar give their bytes as lower-case hexadecimal text, so "abc" is expected as
    // "616263".
    std::string value;  // GetValue()
    // Bytes after the field do not count, as in the first row, where 3 of 4 are used. A caller can
    // start the next field at this offset.
    size_t consumed;
    std::string error;
  } cases[] = {
      {Type::Numeric, Hex("92 00 00 77"), kBcd, kAscii, 6, "920000", 3, ""},
      {Type::Numeric, Hex("12 30"), kBcd, kAscii, 3, "123", 2, ""},
      {Type::Numeric, Hex("06 31"), kRbcd, kAscii, 3, "631", 2, ""},
      {Type::Numeric, Hex("12 D4"), kBcd, kAscii, 4, "12d4", 2, ""},
      {Type::Numeric, Text("000123"), kAscii, kAscii, 6, "000123", 6, ""},
      {Type::Numeric, Hex("92 00"), kBcd, kAscii, 6, "", 0, "bad raw data"},
      {Type::Numeric, Text("00012"), kAscii, kAscii, 6, "", 0, "bad raw data"},
      {Type::Numeric, Hex("92"), kBcd, kAscii, -1, "", 0, "missing length"},
      {Type::Numeric, Hex("92"), 9, kAscii, 2, "", 0, "invalid encoder"},
      {Type::Alphanumeric, Text("  T1xx"), kBcd, kBcd, 4, "  T1", 4, ""},
      {Type::Alphanumeric, Text("  T"), kAscii, kAscii, 4, "", 0, "bad raw data"},
      {Type::Alphanumeric, Text("T"), kAscii, kAscii, -1, "", 0, "missing length"},
      {Type::Binary, Hex("01 02 03 04 05 06 07 08 09"), kAscii, kAscii, 8, "0102030405060708", 8,
       ""},
      {Type::Binary, Hex("01 02"), kAscii, kAscii, 8, "", 0, "bad raw data"},
      {Type::Binary, Hex("01 02"), kAscii, kAscii, -1, "", 0, "missing length"},
      {Type::Llnumeric, Hex("19 40 00 12 34 56 78 90 12 34 50 FF"), kBcd, kBcd, 19, k19, 11, ""},
      {Type::Llnumeric, Hex("19 04 00 01 23 45 67 89 01 23 45"), kRbcd, kBcd, 19, k19, 11, ""},
      {Type::Llnumeric, Text("0512345"), kAscii, kAscii, -1, "12345", 7, ""},
      {Type::Llnumeric, Text("00"), kAscii, kAscii, -1, "", 2, ""},
      {Type::Llnumeric, Text("1x"), kAscii, kAscii, -1, "", 0, "parse length head failed: 1x"},
      {Type::Llnumeric, Text("+5"), kAscii, kAscii, -1, "", 0, "parse length head failed: +5"},
      {Type::Llnumeric, Hex("1A 00"), kBcd, kBcd, -1, "", 0, "parse length head failed: \x1a"},
      {Type::Llnumeric, Hex("FA 00"), kBcd, kBcd, -1, "", 0, "parse length head failed: \u00fa"},
      {Type::Llnumeric, Text("0512"), kAscii, kAscii, -1, "", 0, "bad raw data"},
      {Type::Llnumeric, Hex("19 40 00 12"), kBcd, kBcd, 19, "", 0, "bad raw data"},
      {Type::Llnumeric, Text("05"), kAscii, kInvalid, -1, "", 0, "invalid length encoder"},
      {Type::Llnumeric, Text("0512345"), 5, kAscii, -1, "", 0, "invalid encoder"},
      {Type::Lllvar, Text("003abcd"), kAscii, kAscii, 255, "616263", 6, ""},
      {Type::Lllvar, Cat(Hex("00 03"), Text("abc")), kAscii, kBcd, 255, "616263", 5, ""},
      {Type::Lllvar, Cat(Hex("10 03"), Text("abc")), kAscii, kBcd, 255, "616263", 5, ""},
      {Type::Lllvar, Text("0x1abc"), kAscii, kAscii, 255, "", 0, "parse length head failed: 0x1"},
      {Type::Lllvar, Hex("0A BC"), kAscii, kBcd, 255, "", 0, "parse length head failed: \n\u00bc"},
      {Type::Lllvar, Text("004abc"), kAscii, kAscii, 255, "", 0, "bad raw data"},
      {Type::Lllvar, Text("003abc"), kAscii, 4, 255, "", 0, "invalid length encoder"},
      {Type::Lllnumeric, Cat(Hex("01 20"), Text(k120)), kAscii, kBcd, 999, k120, 122, ""},
      {Type::Lllnumeric, Cat(Text("003"), Hex("01 23")), kRbcd, kAscii, 999, "123", 5, ""},
      {Type::Lllnumeric, Cat(Text("003"), Hex("12 30")), kBcd, kAscii, 999, "123", 5, ""},
      {Type::Lllnumeric, Cat(Hex("01 20"), Text("12")), kAscii, kBcd, 999, "", 0, "bad raw data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " / " + c.value.substr(0, 20));
    auto f = Make(c.type, "");
    size_t consumed = 0;
    const Error e = f->Load(c.raw, c.enc, c.len_enc, c.length, consumed);
    EXPECT_EQ(e.value_or(""), c.error);
    // After a failure neither the value nor the consumed count is checked, so the zeros in those
    // rows promise nothing.
    if (!e) {
      EXPECT_EQ(f->GetValue(), c.value);
      EXPECT_EQ(consumed, c.consumed);
    }
  }
}

TEST(IsoFields, LoadingSetsTheCountsAndKeepsAnLllvarOfAnotherEncoding) {
  Llnumeric l;
  size_t consumed = 0;
  ASSERT_FALSE(l.Load(Hex("19 40 00 12 34 56 78 90 12 34 50"), kBcd, kBcd, 19, consumed));
  EXPECT_EQ(l.Len, 19);
  // An empty Binary has no length of its own; FixLen takes the defined length once a load
  // succeeds.
  Binary b = EmptyField<Binary>();
  EXPECT_EQ(b.FixLen, 0);
  ASSERT_FALSE(b.Load(Hex("01 02 03 04"), kAscii, kAscii, 4, consumed));
  EXPECT_EQ(b.FixLen, 4);
  Lllvar v;
  // The length head and data are read before the value's encoding is refused, so the field holds
  // "ab" in spite of the error. A caller cannot take a returned error to mean an unchanged field.
  EXPECT_EQ(v.Load(Text("002ab"), kBcd, kAscii, 255, consumed), "invalid encoder");
  EXPECT_EQ(v.Value, Text("ab"));
  EXPECT_EQ(v.Size(), 2u);
}

// A message cut short inside a length head reads beyond the data: a Fault, never a read outside.
TEST(IsoFields, CutLengthHeadsAreAFault) {
  size_t consumed = 0;
  // Each input is one byte short of its head: ASCII heads need two or three characters, BCD heads
  // one or two bytes. A head that is complete but followed by too little data is the ordinary
  // error "bad raw data" instead.
  for (int len_enc : {kAscii, kBcd}) {
    Llnumeric l;
    Lllvar v;
    Lllnumeric t;
    EXPECT_THROW(
        (void)l.Load(len_enc == kAscii ? Text("1") : ByteString{}, kAscii, len_enc, -1, consumed),
        Fault);
    EXPECT_THROW(
        (void)v.Load(len_enc == kAscii ? Text("00") : Hex("00"), kAscii, len_enc, -1, consumed),
        Fault);
    EXPECT_THROW(
        (void)t.Load(len_enc == kAscii ? Text("00") : Hex("00"), kAscii, len_enc, -1, consumed),
        Fault);
  }
}

// The fixed-length rows fill their defined length exactly, since padding added by packing would be
// read back as part of the value. The odd digit counts make sure that the filling half-byte is
// dropped again on loading.
TEST(IsoFields, PackedValuesLoadBack) {
  struct Case {
    Type type;
    std::string value;
    int enc, len_enc, length;
  } cases[] = {
      {Type::Numeric, "123456", kBcd, kAscii, 6},
      {Type::Numeric, "012", kRbcd, kAscii, 3},
      {Type::Numeric, "12345", kBcd, kAscii, 5},
      {Type::Alphanumeric, "13100101", 0, 0, 8},
      {Type::Llnumeric, k19, kBcd, kBcd, 19},
      {Type::Llnumeric, k19, kRbcd, kBcd, 19},
      {Type::Llnumeric, "4000123456789012=2512201", kBcd, kBcd, 37},
      {Type::Llnumeric, "1", kRbcd, kRbcd, 2},
      {Type::Lllnumeric, k120, kBcd, kBcd, 999},
      {Type::Lllnumeric, "98765", kAscii, kAscii, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto f = Make(c.type, c.value);
    ByteString packed;
    // The cast relies on the table: the one row with "=" is an Llnumeric. Index 16 is the
    // separator after the sixteen card digits.
    if (c.value.find('=') != std::string::npos) {
      // "=" is no hexadecimal digit: track 2 is written with "D" as its separator.
      static_cast<Llnumeric&>(*f).Value[16] = 'D';
    }
    ASSERT_FALSE(f->Bytes(c.enc, c.len_enc, c.length, packed));
    // A second, empty object does the loading, so nothing left over from packing can make the test
    // pass.
    auto back = Make(c.type, "");
    size_t consumed = 0;
    ASSERT_FALSE(back->Load(packed, c.enc, c.len_enc, c.length, consumed));
    // Loading must use up exactly what packing wrote, or the next field of a message would start
    // at the wrong byte.
    EXPECT_EQ(consumed, packed.size());
    // Taken from the field and not from the row, because the track separator was changed above.
    std::string want = f->GetValue();
    // BCD digits above 9 load as lower-case letters, so the packed "D" comes back as "d".
    for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(back->GetValue(), want);
  }
}

TEST(IsoFields, TextsAndEmptiness) {
  // The case of hexadecimal input does not survive: "DB 0a" becomes two bytes, and GetValue writes
  // them as "db0a".
  Binary b(Hex("DB 0a"));
  EXPECT_EQ(b.GetValue(), "db0a");
  EXPECT_EQ(b.GetBytes(), Hex("DB 0A"));
  Lllvar v(Hex("9F 26"));
  EXPECT_EQ(v.GetValue(), "9f26");
  Numeric n("0800");
  // A numeric field gives the characters of its text here, not a packed form; packing needs an
  // encoding and goes through Bytes.
  EXPECT_EQ(n.GetBytes(), Text("0800"));
  // Emptiness depends on the value alone for all six types, with no need to load or pack first.
  for (Type t : {Type::Numeric, Type::Alphanumeric, Type::Binary, Type::Llnumeric, Type::Lllvar,
                 Type::Lllnumeric}) {
    EXPECT_TRUE(Make(t, "")->IsEmpty());
    EXPECT_FALSE(Make(t, "1")->IsEmpty());
  }
}

// "bcd" and "lbcd" mean the same left-aligned form. The words are case-sensitive, and an unknown
// or empty one gives kInvalid, which shows up later as "invalid encoder" or "invalid length
// encoder" in the types that use it.
TEST(IsoFields, EncodingWords) {
  EXPECT_EQ(EncodingOf("ascii"), kAscii);
  EXPECT_EQ(EncodingOf("bcd"), kBcd);
  EXPECT_EQ(EncodingOf("lbcd"), kBcd);
  EXPECT_EQ(EncodingOf("rbcd"), kRbcd);
  EXPECT_EQ(EncodingOf("BCD"), kInvalid);
  EXPECT_EQ(EncodingOf(""), kInvalid);
}

}  // namespace
}  // namespace cvnlib::iso8583
