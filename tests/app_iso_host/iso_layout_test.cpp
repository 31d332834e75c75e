/*
 * Checks the ISO 8583 layout of OstraISO in both directions, without a host. Pack turns the
 * members that are set into bytes, and the parser turns bytes back into an OstraISO by the
 * template of their message type. Each test that parses calls PrepareProtocol60 before it asks for
 * IsoParser. Other tests pin down the errors for values that are too long or of the wrong kind.
 */
#include "app/iso_host/iso_layout.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cvnlib_iso8583/hex.hpp"

namespace app::hw {
namespace {

using iso_test::Cat;
using iso_test::Hex;
using iso_test::Text;

// MTIEncode 1 packs the four digits of the message type into two bytes, 0800 as 08 00. No error
// means success; after a failure out stays empty.
iso::Error Pack(const std::string& mti, OstraISO& r, iso::ByteString& out) {
  iso::Message m;
  m.MTI = mti;
  m.MTIEncode = 1;
  m.Data = &r;
  return m.Bytes(out);
}

OstraISO KeyDownloadRequest() {
  OstraISO r;
  r.Proccode = iso::Numeric("920000");
  r.STAN = iso::Numeric("000123");
  r.F12 = iso::Numeric("103015");
  r.F13 = iso::Numeric("1221");
  r.Termname = iso::Alphanumeric("13100101");
  r.MerchandID = iso::Alphanumeric("MERCHANT01");
  return r;
}

TEST(OstraIso, KeyDownloadRequestBytes) {
  OstraISO r = KeyDownloadRequest();
  iso::ByteString out;
  ASSERT_FALSE(Pack("0800", r, out));
  EXPECT_EQ(out, Hex("08 00 20 38 00 00 00 C0 00 00 92 00 00 00 01 23 10 30 15 12 21 31 33 31 30 "
                     "30 31 30 31 20 20 20 20 20 4D 45 52 43 48 41 4E 54 30 31"));
}

TEST(OstraIso, SaleRequestRoundTrip) {
  OstraISO r;
  r.PAN = iso::Llnumeric("4000123456789012");
  r.Proccode = iso::Numeric("000000");
  r.Amount = iso::Numeric("15000");
  r.STAN = iso::Numeric("124");
  r.F22 = iso::Numeric("051");
  r.F25 = iso::Numeric("00");
  r.Track2 = iso::Llnumeric("4000123456789012D2512201");
  r.Termname = iso::Alphanumeric("13100101");
  r.F49 = iso::Alphanumeric("496");
  r.F52 = iso::Binary(Hex("01 02 03 04 05 06 07 08"));
  r.F55 = iso::Lllvar(Hex("9F 26 08 11 22"));
  iso::ByteString out;
  // Packed as 0210, not 0200, because the parser has templates for 0100, 0210, 0220 and 0810 only.
  ASSERT_FALSE(Pack("0210", r, out));
  // Bitmap byte by byte: 70 is fields 2, 3 and 4, 20 is 11, 04 is 22, 80 is 25, 20 is 35, 80 is
  // 41, and 92 is 49, 52 and 55.
  EXPECT_EQ(iso::ByteString(out.begin(), out.begin() + 10), Hex("02 10 70 20 04 80 20 80 92 00"));
  PrepareProtocol60();
  iso::ParseResult p = IsoParser()->Parse(out);
  ASSERT_FALSE(p.error) << *p.error;
  auto* back = dynamic_cast<OstraISO*>(p.message->Data);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->PAN->Value, "4000123456789012");
  // Sent as five digits, the amount comes back filled with zeros on the left to twelve.
  EXPECT_EQ(back->Amount->Value, "000000015000");
  EXPECT_EQ(back->F22->Value, "051");
  EXPECT_EQ(back->F25->Value, "00");
  EXPECT_EQ(back->Track2->Value, "4000123456789012d2512201");
  EXPECT_EQ(back->F52->Value, Hex("01 02 03 04 05 06 07 08"));
  EXPECT_EQ(back->F55->Value, Hex("9F 26 08 11 22"));
  EXPECT_EQ(back->F49->Value, "496");
}

// Kept as the host's layout has them: each of these fails with a codec error, never a crash.
TEST(OstraIso, FieldsTheLayoutCannotCarry) {
  // A length head of two digits ends at 99, so 100 and 150 are refused at the head. Field 55 may
  // hold 255 bytes, and 256 is one too many.
  struct Case {
    const char* name;
    void (*set)(OstraISO&);
    std::string error;  // a start when it ends with "..."
  } cases[] = {
      {"track 1 as BCD", [](OstraISO& r) { r.Track1 = iso::Llnumeric("%B4000123456789012^X^25"); },
       "Critical error:..."},
      {"F54 of 100", [](OstraISO& r) { r.F54 = iso::Llnumeric(std::string(100, '1')); },
       "invalid length head"},
      {"F57 of 100", [](OstraISO& r) { r.F57 = iso::Llnumeric(std::string(100, '1')); },
       "invalid length head"},
      {"F59 of 150", [](OstraISO& r) { r.F59 = iso::Llnumeric(std::string(150, 'x')); },
       "invalid length head"},
      {"F55 of 256", [](OstraISO& r) { r.F55 = iso::Lllvar(iso::ByteString(256, 1)); },
       "length of value is longer than definition; type=Lllvar, def_len=255, len=256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OstraISO r = KeyDownloadRequest();
    c.set(r);
    iso::ByteString out;
    const std::string e = Pack("0200", r, out).value_or("");
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(e.starts_with(c.error.substr(0, c.error.size() - 3))) << e;
    } else {
      EXPECT_EQ(e, c.error);
    }
    // A failed Pack must not leave part of a message behind.
    EXPECT_TRUE(out.empty());
  }
  PrepareProtocol60();
  EXPECT_EQ(IsoParser()->Parse(Hex("04 10 00 00 00 00 00 00 00 00")).error,
            "no template registered for MTI: 0410");
}

TEST(OstraIso, ParserTemplatesAndBodies) {
  PrepareProtocol60();
  auto parser = IsoParser();
  EXPECT_EQ(parser->MTIEncode, 1);
  EXPECT_EQ(parser->BitmapEncode, 0);
  ASSERT_EQ(parser->Templates.size(), 4u);
  for (const char* mti : {"0100", "0210", "0220", "0810"}) {
    EXPECT_TRUE(parser->Templates.contains(mti)) << mti;
  }
  const OstraISO b8 = mti0800body();
  EXPECT_TRUE(b8.Proccode && b8.STAN && b8.F12 && b8.F13 && b8.Respcode && b8.Termname &&
              b8.MerchandID && b8.F49 && b8.F52);
  // Field 48 is absent from this body, yet a parsed 0810 reply can carry it, as
  // KeyReplyLoadsField48 shows.
  EXPECT_FALSE(b8.PAN || b8.Track2 || b8.F55 || b8.F48 || b8.Amount);
  EXPECT_EQ(b8.F52->FixLen, -1);
  const OstraISO b2 = mti0200body();
  EXPECT_TRUE(b2.PAN && b2.Track2 && b2.F55 && b2.STAN);
  EXPECT_FALSE(b2.F48 || b2.Amount);

  // A new preparation swaps in a new parser; one taken before stays whole.
  PrepareProtocol60();
  // The old parser is still held, so its address cannot be reused and different pointers prove a
  // new object.
  EXPECT_NE(IsoParser().get(), parser.get());
  EXPECT_EQ(parser->Templates.size(), 4u);
}

TEST(OstraIso, KeyReplyLoadsField48) {
  PrepareProtocol60();
  iso::ByteString f48 = Hex("00 10");
  for (int i = 0; i < 32; ++i) f48.push_back(static_cast<uint8_t>(i));
  // In the bitmap 02 is field 39 and C1 is fields 41, 42 and 48, so after the date come 000, the
  // terminal, the padded merchant and field 48.
  const iso::ByteString reply = Cat(Cat(Hex("08 10 20 38 00 00 02 C1 00 00 92 00 00 00 01 23 10 30 "
                                            "15 12 21"),
                                        Text("00013100101     MERCHANT01")),
                                    f48);
  iso::ParseResult p = IsoParser()->Parse(reply);
  ASSERT_FALSE(p.error) << *p.error;
  auto* r = dynamic_cast<OstraISO*>(p.message->Data);
  EXPECT_EQ(r->Respcode->Value, "000");
  EXPECT_EQ(r->Termname->Value, "13100101");
  EXPECT_EQ(r->MerchandID->Value, "     MERCHANT01");
  // The two leading bytes stay in the value, 2 + 32 = 34, so a caller has to skip them to reach
  // the keys.
  EXPECT_EQ(r->F48->Value, f48);
  EXPECT_EQ(r->F48->FixLen, 34);
}

}  // namespace
}  // namespace app::hw
