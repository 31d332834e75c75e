/*
 * Checks how ISO 8583 messages are packed into bytes and loaded back. A layout struct lists its
 * members in a static table of field numbers, lengths and encodings, and a Message reaches such a
 * record through its Data pointer. Packing takes the members that hold a value. Loading writes
 * into member objects that must exist beforehand, so the tests call initStruct on a record first.
 * The parser tests add a step: a layout is registered under an MTI, and a parse then fills a new
 * record of that layout.
 */
#include "cvnlib/iso8583/message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cvnlib_iso8583/hex.hpp"
#include "support/log_capture.hpp"

namespace cvnlib::iso8583 {
namespace {

using iso_test::Cat;
using iso_test::Hex;
using iso_test::Text;

// A small layout with a member of each type, BCD and ASCII, a field beyond 64 and an untagged
// member.
struct TestLayout : Layout<TestLayout> {
  std::optional<Llnumeric> PAN;
  std::optional<Numeric> Proccode;
  std::optional<Numeric> STAN;
  std::optional<Numeric> F22;
  std::optional<Alphanumeric> Termname;
  std::optional<Binary> F52;
  std::optional<Lllvar> F55;
  std::optional<Lllnumeric> F60;
  std::optional<Alphanumeric> F70;
  std::optional<Alphanumeric> Note;  // no field number: never packed
  // The texts of a row are the name, the field number, the length and the encodings. With two
  // encodings the first is for the length head and the second for the value, so "bcd,ascii" on F55
  // means a BCD head before ASCII data. A single one is for the value, and an empty text means
  // ASCII.
  static std::span<const MemberRow<TestLayout>> Members() {
    static const MemberRow<TestLayout> rows[] = {
        Member<&TestLayout::PAN>("PAN", "2", "19", "bcd,bcd"),
        Member<&TestLayout::Proccode>("Proccode", "3", "6", "bcd"),
        Member<&TestLayout::STAN>("STAN", "11", "6", "bcd"),
        Member<&TestLayout::F22>("F22", "22", "3", "rbcd"),
        Member<&TestLayout::Termname>("Termname", "41", "8", ""),
        Member<&TestLayout::F52>("F52", "52", "8", ""),
        Member<&TestLayout::F55>("F55", "55", "255", "bcd,ascii"),
        Member<&TestLayout::F60>("F60", "60", "999", "bcd,ascii"),
        Member<&TestLayout::F70>("F70", "70", "3", ""),
        Member<&TestLayout::Note>("Note", "", "", ""),
    };
    return rows;
  }
};

// Two members tagged with field 11: the later one serves it.
struct DuplicateLayout : Layout<DuplicateLayout> {
  std::optional<Numeric> First;
  std::optional<Numeric> Second;
  // The rows differ in their encoding, so the packed size shows which one was used: six digits
  // take three bytes as BCD and six as ASCII.
  static std::span<const MemberRow<DuplicateLayout>> Members() {
    static const MemberRow<DuplicateLayout> rows[] = {
        Member<&DuplicateLayout::First>("First", "11", "6", "bcd"),
        Member<&DuplicateLayout::Second>("Second", "11", "6", "ascii"),
    };
    return rows;
  }
};

// A layout whose attributes are not numbers.
struct BadFieldLayout : Layout<BadFieldLayout> {
  std::optional<Numeric> A;
  static std::span<const MemberRow<BadFieldLayout>> Members() {
    // "1x" begins with a digit, so it is refused only if the whole text has to be a number.
    static const MemberRow<BadFieldLayout> rows[] = {Member<&BadFieldLayout::A>("A", "1x", "", "")};
    return rows;
  }
};
struct BadLengthLayout : Layout<BadLengthLayout> {
  std::optional<Numeric> A;
  // The field number is valid here, which leaves the length as the one text that can fail.
  static std::span<const MemberRow<BadLengthLayout>> Members() {
    static const MemberRow<BadLengthLayout> rows[] = {
        Member<&BadLengthLayout::A>("A", "3", "six", "")};
    return rows;
  }
};

// The key-download request's fields: processing code, trace, time, date, terminal, merchant.
struct KeyRequest : Layout<KeyRequest> {
  std::optional<Numeric> Proccode, STAN, F12, F13;
  std::optional<Alphanumeric> Termname, MerchandID;
  static std::span<const MemberRow<KeyRequest>> Members() {
    static const MemberRow<KeyRequest> rows[] = {
        Member<&KeyRequest::Proccode>("Proccode", "3", "6", "bcd"),
        Member<&KeyRequest::STAN>("STAN", "11", "6", "bcd"),
        Member<&KeyRequest::F12>("F12", "12", "6", "bcd"),
        Member<&KeyRequest::F13>("F13", "13", "4", "bcd"),
        Member<&KeyRequest::Termname>("Termname", "41", "8", ""),
        Member<&KeyRequest::MerchandID>("MerchandID", "42", "15", ""),
    };
    return rows;
  }
};

// The message holds a plain pointer to the record, so the record must outlive it. With mti_encode
// 1 the MTI is packed as BCD, two digits to a byte; with 0 it is ASCII. data may be null, which
// DescriptionFaults relies on.
Message Packing(std::string mti, Record* data, int mti_encode = 1) {
  Message m;
  m.MTI = std::move(mti);
  m.MTIEncode = mti_encode;
  m.Data = data;
  return m;
}

TEST(IsoMessage, KeyDownloadRequestPacksToItsBytes) {
  KeyRequest r;
  r.Proccode = Numeric("920000");
  r.STAN = Numeric("123");
  r.F12 = Numeric("103015");
  r.F13 = Numeric("1221");
  r.Termname = Alphanumeric("13100101");
  r.MerchandID = Alphanumeric("MERCHANT01");
  Message m = Packing("0800", &r);
  ByteString out;
  ASSERT_FALSE(m.Bytes(out));
  // Bit n of the bitmap, counted from 1 at the top, stands for field n: 20 is field 3, 38 in the
  // second byte is 11, 12 and 13, and C0 in the sixth is 41 and 42. The trace "123" is filled with
  // zeros on the left, the merchant text with five spaces on the right.
  EXPECT_EQ(out, Hex("08 00 20 38 00 00 00 C0 00 00 92 00 00 00 01 23 10 30 15 12 21 31 33 31 30 "
                     "30 31 30 31 20 20 20 20 20 4D 45 52 43 48 41 4E 54 30 31"));
  // The same with an ASCII MTI and the bitmap as hexadecimal text.
  m.MTIEncode = 0;
  m.BitmapEncode = 1;
  // out still holds the first message, so the size below also shows that packing replaces the
  // content and does not append to it.
  ASSERT_FALSE(m.Bytes(out));
  EXPECT_EQ(ByteString(out.begin(), out.begin() + 20), Text("08002038000000C00000"));
  // The 44 bytes from before lose 2 for the BCD MTI and 8 for the raw bitmap, then gain 4 and 16
  // characters of text, which makes 54.
  EXPECT_EQ(out.size(), 44u - 2 - 8 + 4 + 16);
}

// An unknown encode type is treated differently on the two sides: 7 packs the MTI as ASCII, while
// decodeMti refuses 5.
TEST(IsoMessage, MtiChecks) {
  struct Case {
    std::string mti;
    int encode;
    std::string error;
    ByteString start;
  } cases[] = {
      {"0800", 1, "", Hex("08 00")},     {"0800", 0, "", Text("0800")},
      {"0800", 7, "", Text("0800")},     {"08A0", 1, "MTI is invalid", {}},
      {"080", 1, "MTI is invalid", {}},  {"08000", 0, "MTI is invalid", {}},
      {"+800", 1, "MTI is invalid", {}}, {"", 1, "MTI is required", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mti);
    KeyRequest r;
    r.STAN = Numeric("1");
    Message m = Packing(c.mti, &r, c.encode);
    ByteString out;
    EXPECT_EQ(m.Bytes(out).value_or(""), c.error);
    // out may be shorter than the expected start. The smaller size keeps the iterator in range,
    // and a short result then fails the comparison.
    EXPECT_EQ(ByteString(out.begin(), out.begin() + std::min(out.size(), c.start.size())), c.start);
  }
  std::string mti;
  EXPECT_EQ(decodeMti(Hex("08"), 1, mti), "bad MTI raw data");
  EXPECT_EQ(decodeMti(Text("081"), 0, mti), "bad MTI raw data");
  EXPECT_EQ(decodeMti(Text("0810"), 5, mti), "invalid encode type");
  // Decoding does not insist on decimal digits as packing does: the byte 1A becomes "1a" in lower
  // case.
  ASSERT_FALSE(decodeMti(Hex("08 1A"), 1, mti));
  EXPECT_EQ(mti, "081a");
}

TEST(IsoMessage, EmptyFieldsAreLeftOutAndFieldsAbove64NeedTheSecondBitmap) {
  TestLayout r;
  r.STAN = Numeric("7");
  r.Termname = Alphanumeric("");  // present but empty: left out
  r.F70 = Alphanumeric("301");
  r.Note = Alphanumeric("never");
  Message m = Packing("0800", &r);
  ByteString out;
  ASSERT_FALSE(m.Bytes(out));
  // Field 11 is the only bit set, 20 in the second bitmap byte. The empty Termname gives neither a
  // bit nor eight spaces, and field 70, which eight bitmap bytes cannot express, is dropped
  // without an error.
  EXPECT_EQ(out, Hex("08 00 00 20 00 00 00 00 00 00 00 00 07"));

  m.SecondBitmap = true;
  ASSERT_FALSE(m.Bytes(out));
  // 80 in the first byte is bit 1, which announces the second bitmap. 04 in the ninth byte is the
  // sixth bit of the group that starts at 65, so field 70.
  EXPECT_EQ(
      out, Cat(Hex("08 00 80 20 00 00 00 00 00 00 04 00 00 00 00 00 00 00 00 00 07"), Text("301")));

  // Loading it back: the top bit of the bitmap means 16 bitmap bytes; bit 1 loads no field.
  TestLayout back;
  // Without the member objects made here the load would end with "field 11 not defined".
  initStruct(back);
  Message in;
  in.MTIEncode = 1;
  in.Data = &back;
  ASSERT_FALSE(in.Load(out));
  EXPECT_TRUE(in.SecondBitmap);
  EXPECT_EQ(in.MTI, "0800");
  EXPECT_EQ(back.STAN->Value, "000007");
  EXPECT_EQ(back.F70->Value, "301");
  EXPECT_TRUE(back.Note->IsEmpty());
}

TEST(IsoMessage, HexBitmaps) {
  TestLayout r;
  r.STAN = Numeric("123456");
  r.F70 = Alphanumeric("abc");
  Message m = Packing("0200", &r, 0);
  m.BitmapEncode = 1;
  m.SecondBitmap = true;
  ByteString out;
  ASSERT_FALSE(m.Bytes(out));
  EXPECT_EQ(out, Cat(Text("0200"
                          "80200000000000000400000000000000"),
                     Cat(Hex("12 34 56"), Text("abc"))));
  TestLayout back;
  initStruct(back);
  Message in;
  // MTIEncode keeps its default, which reads the four MTI characters as ASCII.
  in.BitmapEncode = 1;
  in.Data = &back;
  ASSERT_FALSE(in.Load(out));
  EXPECT_TRUE(in.SecondBitmap);
  EXPECT_EQ(back.F70->Value, "abc");
  // Lower-case hexadecimal reads too; a character that is no hexadecimal digit is an error.
  TestLayout again;
  initStruct(again);
  Message lower;
  lower.BitmapEncode = 1;
  lower.Data = &again;
  ASSERT_FALSE(lower.Load(Cat(Text("02000020000000000000"), Hex("12 34 56"))));
  EXPECT_EQ(again.STAN->Value, "123456");
  Message bad;
  bad.BitmapEncode = 1;
  bad.Data = &again;
  // The position counts from 1 and starts after the four MTI characters: G is the 14th of the 16
  // bitmap characters.
  EXPECT_EQ(bad.Load(Text("02000020000000000G00")),
            "invalid hexadecimal byte in the bitmap at character 14");
}

TEST(IsoMessage, LoadErrors) {
  const ByteString head = Hex("08 10 00 20 00 00 00 00 00 00");  // field 11 only
  // Each row breaks off or spoils one stage of loading. In the first, six BCD digits need three
  // bytes and two are there. The secondary bitmap row sets bit 1 but has nine of the sixteen
  // bytes. The length head rows set bit 2 for PAN, with nothing after the bitmap or with 1F, whose
  // F is no decimal digit.
  struct Case {
    const char* name;
    ByteString raw;
    std::string error;  // the whole text, or its start when it ends with "..."
  } cases[] = {
      {"cut fixed field", Cat(head, Hex("12 34")), "field 11: bad raw data"},
      {"field without description", Hex("08 10 00 00 00 00 00 00 00 01"), "field 64 not defined"},
      {"cut bitmap", Hex("08 10 00 20 00"), "Critical error:..."},
      {"cut secondary bitmap", Hex("08 10 80 20 00 00 00 00 00 00 04"), "Critical error:..."},
      {"cut MTI", Hex("08"), "bad MTI raw data"},
      {"cut length head", Hex("08 10 40 00 00 00 00 00 00 00"), "Critical error:..."},
      {"bad length head", Hex("08 10 40 00 00 00 00 00 00 00 1F"),
       "field 2: parse length head failed: \x1f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row keeps the log text of one fault out of the check for the next.
    support::LogCapture log;
    TestLayout r;
    initStruct(r);
    Message m;
    m.MTIEncode = 1;
    m.Data = &r;
    const std::string e = m.Load(c.raw).value_or("");
    // The 3 taken off below is the length of the dots. The 15 skipped in e is the length of
    // "Critical error:", since the log line has the bare fault text after "Error: ".
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(e.starts_with(c.error.substr(0, c.error.size() - 3))) << e;
      EXPECT_GT(e.size(), c.error.size() - 3);
      // The fault and where it was raised go to the log.
      EXPECT_NE(log.Text().find("Error: " + e.substr(15) + "\n"), std::string::npos) << log.Text();
    } else {
      EXPECT_EQ(e, c.error);
    }
  }
}

TEST(IsoMessage, TrailingBytesAreIgnoredAndAbsentMembersAreUndefined) {
  TestLayout r;
  initStruct(r);
  Message m;
  m.MTIEncode = 1;
  m.Data = &r;
  ASSERT_FALSE(m.Load(Hex("08 10 00 20 00 00 00 00 00 00 12 34 56 99 99 99")));
  EXPECT_EQ(r.STAN->Value, "123456");

  TestLayout partial;  // STAN absent
  Message p;
  p.MTIEncode = 1;
  p.Data = &partial;
  // TestLayout has a row for field 11, but an absent member is skipped when the rows are read, so
  // the result is the same as for a field without a row.
  EXPECT_EQ(p.Load(Hex("08 10 00 20 00 00 00 00 00 00 12 34 56")), "field 11 not defined");
}

TEST(IsoMessage, FieldErrorsEndPackingUnchanged) {
  TestLayout r;
  r.STAN = Numeric("1234567");
  r.Termname = Alphanumeric("T1");
  Message m = Packing("0200", &r);
  // The stray byte makes the emptiness check below meaningful: a failed pack must clear what the
  // caller passed in.
  ByteString out = Hex("FF");
  EXPECT_EQ(m.Bytes(out),
            "length of value is longer than definition; type=Numeric, def_len=6, len=7");
  EXPECT_TRUE(out.empty());

  // A character that cannot be packed as BCD is a fault: "Critical error:" and no bytes.
  r.STAN = Numeric("12345G");
  // The value has the six characters allowed, so it passes the length check and fails only when
  // its digits are packed.
  out = Hex("FF");
  const std::string e = m.Bytes(out).value_or("");
  EXPECT_TRUE(e.starts_with("Critical error:")) << e;
  // The fault text must not repeat the field's value.
  EXPECT_EQ(e.find("12345G"), std::string::npos);
  EXPECT_TRUE(out.empty());
}

TEST(IsoMessage, DescriptionFaults) {
  struct Case {
    Record* data;
    std::string error;
  };
  BadFieldLayout bad_field;
  // An absent member would be skipped by parseFields, so A gets a value to make its row count.
  bad_field.A = Numeric("1");
  BadLengthLayout bad_length;
  bad_length.A = Numeric("1");
  for (const auto& c : {Case{nullptr, "Critical error:data must be a struct"},
                        Case{&bad_field, "Critical error:value of field must be numeric"},
                        Case{&bad_length, "Critical error:value of length must be numeric"}}) {
    Message m = Packing("0800", c.data);
    ByteString out;
    EXPECT_EQ(m.Bytes(out), c.error);
    support::LogCapture log;
    Message in;
    in.Data = c.data;
    // The bytes are the MTI "0800" in ASCII and an empty bitmap. No field is asked for, so the
    // error comes from reading the description and not from loading a field.
    EXPECT_EQ(in.Load(Hex("30 38 30 30 00 00 00 00 00 00 00 00")), c.error);
  }
}

TEST(IsoMessage, TheLaterOfTwoMembersWithOneFieldNumberServesIt) {
  DuplicateLayout r;
  r.First = Numeric("111111");
  r.Second = Numeric("22");
  Message m = Packing("0800", &r);
  ByteString out;
  ASSERT_FALSE(m.Bytes(out));
  // "22" is filled to six digits and written as ASCII, as the row of Second says. The row of First
  // would have given 11 11 11.
  EXPECT_EQ(out, Cat(Hex("08 00 00 20 00 00 00 00 00 00"), Text("000022")));
  DuplicateLayout back;
  initStruct(back);
  Message in;
  in.MTIEncode = 1;
  in.Data = &back;
  ASSERT_FALSE(in.Load(out));
  EXPECT_TRUE(back.First->IsEmpty());
  EXPECT_EQ(back.Second->Value, "000022");
}

TEST(IsoMessage, DescriptionsParse) {
  TestLayout r;
  initStruct(r);
  const FieldInfos infos = parseFields(&r);
  EXPECT_EQ(infos.size(), 9u);  // the untagged member is skipped
  const fieldInfo* pan = infos.Find(2);
  ASSERT_NE(pan, nullptr);
  EXPECT_EQ(pan->Length, 19);
  EXPECT_EQ(pan->Encode, kBcd);
  EXPECT_EQ(pan->LenEncode, kBcd);
  // The description points into the record itself, so it can be used only as long as r lives.
  EXPECT_EQ(pan->Field, &*r.PAN);
  const fieldInfo* f22 = infos.Find(22);
  EXPECT_EQ(f22->Encode, kRbcd);
  EXPECT_EQ(f22->LenEncode, kAscii);
  const fieldInfo* f55 = infos.Find(55);
  EXPECT_EQ(f55->Encode, kAscii);
  EXPECT_EQ(f55->LenEncode, kBcd);
  EXPECT_EQ(infos.Find(41)->Encode, kAscii);
  EXPECT_EQ(infos.Find(12), nullptr);
  // Absent members are skipped.
  TestLayout empty;
  EXPECT_EQ(parseFields(&empty).size(), 0u);
}

// The registered instance stays empty: the parser takes the layout from it and loads into a record
// made for the parse.
class IsoParser : public ::testing::Test {
 protected:
  void SetUp() override {
    parser.MTIEncode = 1;
    ASSERT_FALSE(parser.Register("0810", &tmpl));
  }
  Parser parser;
  TestLayout tmpl;
};

TEST_F(IsoParser, ParsesIntoAFreshRecordEachTime) {
  // Bitmap 60 20 announces fields 2, 3 and 11. The head 19 counts digits, not bytes: 19 digits
  // take ten bytes, and the last half byte, the 0 of 50, is filling that the length cuts off.
  const ByteString raw = Cat(Hex("08 10 60 20 00 00 00 00 00 00 19 40 00 12 34 56 78 90 12 34 50 "
                                 "92 00 00 00 00 07"),
                             ByteString{});
  ParseResult a = parser.Parse(raw);
  ASSERT_FALSE(a.error) << *a.error;
  ASSERT_TRUE(a.message);
  EXPECT_EQ(a.message->MTI, "0810");
  auto* ra = dynamic_cast<TestLayout*>(a.message->Data);
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(ra->PAN->Value, "4000123456789012345");
  EXPECT_EQ(ra->PAN->Len, 19);
  EXPECT_EQ(ra->Proccode->Value, "920000");
  EXPECT_EQ(ra->STAN->Value, "000007");
  EXPECT_TRUE(ra->F52);  // every member got an empty object
  EXPECT_EQ(ra->F52->FixLen, 0);
  // a is still held while this parse runs, so a record shared between parses would show up in the
  // checks on ra below.
  ParseResult b = parser.Parse(Hex("08 10 00 20 00 00 00 00 00 00 00 00 08"));
  ASSERT_FALSE(b.error);
  auto* rb = dynamic_cast<TestLayout*>(b.message->Data);
  EXPECT_TRUE(rb->PAN->IsEmpty());
  EXPECT_EQ(ra->STAN->Value, "000007");  // the first parse is untouched
  EXPECT_FALSE(tmpl.STAN);               // and so is the registered instance
}

TEST_F(IsoParser, Errors) {
  support::LogCapture log;
  // The MTI is decoded and looked up before the bitmap is read, so the cut bitmap does not matter
  // here.
  ParseResult r = parser.Parse(Hex("04 10 00 20"));
  EXPECT_EQ(r.error, "no template registered for MTI: 0410");
  EXPECT_FALSE(r.message);
  r = parser.Parse(Hex("08"));
  EXPECT_EQ(r.error, "bad MTI raw data");
  // There is no message to return until a template has been found; a failure after that point
  // still returns one.
  EXPECT_FALSE(r.message);
  // A load that fails still gives the message.
  r = parser.Parse(Hex("08 10 00 20 00 00 00 00 00 00 12"));
  EXPECT_EQ(r.error, "field 11: bad raw data");
  ASSERT_TRUE(r.message);
  EXPECT_EQ(r.message->MTI, "0810");
  r = parser.Parse(Hex("08 10 00 20"));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->starts_with("Critical error:"));

  Parser p;
  EXPECT_EQ(p.Register("081", &tmpl), "MTI must be a 4 digit numeric field");
  EXPECT_FALSE(p.Register("08x0", &tmpl));  // only the length is checked
  EXPECT_EQ(p.Register("0810", nullptr), "Critical error:data must be a struct");
  p.MTIEncode = 3;
  EXPECT_EQ(p.Parse(Hex("08 10 00 00")).error, "invalid encode type");
}

TEST_F(IsoParser, ALaterRegistrationReplacesTheTemplate) {
  DuplicateLayout other;
  ASSERT_FALSE(parser.Register("0810", &other));
  ParseResult r = parser.Parse(Cat(Hex("08 10 00 20 00 00 00 00 00 00"), Text("000022")));
  ASSERT_FALSE(r.error);
  // The record's type is the proof here. TestLayout would have read the first three text bytes as
  // BCD, ignored the rest and ended without an error too.
  EXPECT_NE(dynamic_cast<DuplicateLayout*>(r.message->Data), nullptr);
  EXPECT_EQ(parser.Templates.size(), 1u);
}

}  // namespace
}  // namespace cvnlib::iso8583
