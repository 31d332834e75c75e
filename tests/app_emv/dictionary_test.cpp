// The tag dictionary, status-word texts, data object lists and the trace displays.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "app/emv/emv_data.hpp"
#include "app/emv/emv_trace.hpp"
#include "cvnlib/data_element.hpp"
#include "emv_test_util.hpp"
#include "support/log_capture.hpp"

namespace app::hw::emv {
namespace {

using testing::Hex;

// Checks the lookup tables and the texts built from them, with no card or reader involved. Tag
// names, formats and display kinds come from one table, and a DataElement picks its display
// through that table from its tag. Elements built here record a Length equal to their byte count;
// some tests then change Length alone, because the displays and the list treat the recorded length
// and the stored bytes as separate facts. Expected texts are compared whole, so tabs, line ends
// and spelling are part of what is fixed.
DataElement Element(std::string tag, Bytes raw) {
  DataElement e;
  e.Tag = std::move(tag);
  e.Length = static_cast<int>(raw.size());
  e.Raw = std::move(raw);
  return e;
}

TEST(TagDictionary, RowsFormatsAndOrder) {
  const auto rows = TagDictionary();
  ASSERT_EQ(rows.size(), 93u);
  std::map<std::string, int> formats;
  std::set<std::string> tag_lists;
  int pos34 = -1, pos35 = -1;
  // One pass gathers the number of rows for each format, the tags shown as tag lists and the
  // positions of two rows. The four format counts must add up to the table size: 31 + 6 + 15 + 41
  // = 93.
  for (size_t i = 0; i < rows.size(); ++i) {
    ++formats[std::string(rows[i].Format)];
    if (rows[i].DisplayKind == "tag_list") tag_lists.insert(std::string(rows[i].Tag));
    if (rows[i].Tag == "9F34") pos34 = static_cast<int>(i);
    if (rows[i].Tag == "9F35") pos35 = static_cast<int>(i);
    EXPECT_TRUE(rows[i].Extra1.empty() && rows[i].Extra2.empty());
  }
  EXPECT_EQ(formats,
            (std::map<std::string, int>{{"hex", 31}, {"str", 6}, {"bcd", 15}, {"byte", 41}}));
  EXPECT_EQ(tag_lists, (std::set<std::string>{"8C", "8D", "97", "9F38", "9F49", "9F4F"}));
  // The table is not sorted by tag: the row of 9F35 comes before that of 9F34.
  EXPECT_LT(pos35, pos34);
  EXPECT_EQ(FindTagDef("8E")->DisplayKind, "cvm_list");
  EXPECT_EQ(rows.front().Tag, "4F");
  EXPECT_EQ(rows.back().Tag, "BF0C");
}

TEST(TagDictionary, Names) {
  // A name is found by exact, case-sensitive match. Two tags may share a name, as 5F28 and 9F57
  // do, and a tag without a row is put between the slashes of the fallback text, even when it is
  // empty.
  const std::pair<const char*, const char*> cases[] = {
      {"5A", "Application Primary Account Number (PAN)"},
      {"5F28", "Issuer Country Code"},
      {"9F57", "Issuer Country Code"},
      {"9F41", "Transaction Sequense Number (STAN)"},
      {"50", "Application Label"},
      {"BF0C", "File Control Information (FCI) Issuer Discretionary Data"},
      {"DF01", "Unknown Tag/DF01/"},
      {"5f20", "Unknown Tag/5f20/"},  // tags are upper-case hex
      {"", "Unknown Tag//"},
  };
  for (const auto& [tag, name] : cases) EXPECT_EQ(GetTagFromTagDef(tag), name) << tag;
}

TEST(StatusWords, Texts) {
  EXPECT_EQ(StatusWordTable().size(), 236u);
  // Rows for an exact pair win over rows for a whole range of second bytes: 6C:00 and 63:C3 have
  // their own texts, while 6C:1A and 63:C7 fall to the general ones. The two bytes are printed in
  // front in every case, also when no row matches.
  const std::tuple<uint8_t, uint8_t, std::string> cases[] = {
      {0x90, 0x00, "90:00 - Command successfully executed (OK)."},
      {0x6A, 0x82, "6A:82 - File not found"},
      {0x61, 0x1C,
       "61:1C - Command successfully executed; 'XX' bytes of data are available and can be "
       "requested using GET RESPONSE."},
      {0x62, 0xC3, "62:C3 - Counter holds the value 'x' (command dependent)"},
      {0x6B, 0x05, "6B:05 - Reference incorrect (procedure byte)"},
      {0xA0, 0x00, "A0:00 - Unknown Error"},
      {0x6C, 0x00, "6C:00 - Incorrect P3 length."},
      {0x6C, 0x1A, "6C:1A - Bad length value in Le; 'xx' is the correct exact Le"},
      {0x69, 0x85, "69:85 - Conditions of use not satisfied."},
      {0x63, 0xC3, "63:C3 - Verification failed, three retries left"},
      {0x63, 0xC7,
       "63:C7 - The counter has reached the value 'x' (0 = x = 15) (command dependent)."},
      {0x62, 0xF2, "62:F2 - -"},
      {0x66, 0x42, "66:42 - -"},
      {0x65, 0x02, "65:02 - Unknown Error"},              // the "--" heading never matches
      {0x94, 0x02, "94:02 - Candidate amount too high"},  // the first of two rows
      {0x92, 0x05, "92:05 - Writing to non-volatile memory successful after 'x' attempts"},
      {0x9F, 0x10, "9F:10 - Command successfully executed; 'xx' bytes of data are available"},
      {0x00, 0x00, "00:00 - Unknown Error"},
  };
  for (const auto& [sw1, sw2, want] : cases) EXPECT_EQ(GetSwDetail(sw1, sw2), want);
}

TEST(GetTagList, Cases) {
  using Pairs = std::vector<std::pair<std::string, int>>;
  // Each entry is a tag followed by a length. In 9F 37 81 04 the 81 says that one length byte
  // follows, so the size is 4 and not 0x81. A tag at the end without a length, even the lone first
  // byte of a two-byte tag, is still listed with size 0.
  const std::pair<Bytes, Pairs> cases[] = {
      {Hex("9F 02 06 9F 1A 02"), {{"9F02", 6}, {"9F1A", 2}}},
      {Hex("82"), {{"82", 0}}},
      {{}, {}},
      {Hex("9F 02 06 95"), {{"9F02", 6}, {"95", 0}}},
      {Hex("9F 37 81 04"), {{"9F37", 4}}},
      {Hex("9F"), {{"9F", 0}}},
  };
  for (const auto& [value, want] : cases) {
    Pairs got;
    for (const TagLength& t : Element("9F38", value).GetTagList()) got.emplace_back(t.Tag, t.Size);
    EXPECT_EQ(got, want) << HexUpper(value);
  }
}

TEST(Display, CvmList) {
  // Eight bytes of amounts come first, then rules of two bytes. In 42 03 the bit 0x40 means go on
  // to the next rule, the remaining 02 is the method and 03 the condition. In 1F 00 that bit is
  // clear, so a failure ends the verification.
  const DataElement cvm = Element("8E", Hex("00 00 00 00 00 00 00 00 42 03 1F 00"));
  const std::string want =
      "\n"
      "\t\tApply succeeding CV Rule if this CVM is unsucccessful\n"
      "\t\t\t\tEnciphered PIN verified online\n"
      "\t\t\tIf terminal supports the CVM\n"
      "\t\tFail cardholder verification if this CVM is unsuccessful\n"
      "\t\t\t\tNo CVM required\n"
      "\t\t\tAlways\n";
  EXPECT_EQ(cvm.DisplayValue(), want);
  EXPECT_EQ(cvmList(cvm), want);
  // For this element aipList gives the same text as cvmList.
  EXPECT_EQ(aipList(cvm), want);

  // A recorded length beyond the value ends the walk instead of reading past it; unknown
  // codes give empty texts.
  DataElement cut = Element("8E", Hex("00 00 00 00 00 00 00 00 3F 7F 01"));
  cut.Length = 40;
  EXPECT_EQ(cvmList(cut),
            "\n\t\tFail cardholder verification if this CVM is unsuccessful\n\t\t\t\t\n\t\t\t\n");
  // A replaced value keeps its recorded length: only the rules within it are shown.
  DataElement shorter = Element("8E", Hex("00 00 00 00 00 00 00 00 01 00 02 00"));
  // Ten is the eight amount bytes plus one rule, so 02 00 stays out of the text although its bytes
  // are there.
  shorter.Length = 10;
  EXPECT_EQ(cvmList(shorter),
            "\n\t\tFail cardholder verification if this CVM is unsuccessful\n"
            "\t\t\t\tPlaintext PIN verification performed by ICC\n\t\t\tAlways\n");
  // A value too short for the amounts has no rules, which leaves just the opening line end.
  EXPECT_EQ(cvmList(Element("8E", Hex("00 00"))), "\n");
}

TEST(Display, ByFormatAndKind) {
  // The row's format and kind choose the text: characters, digits, hex, a dump or a tag list. A
  // dump starts on a new line for a known tag but not for an unknown one. The 82 that ends the
  // 9F49 value has no length and gets no line, although GetTagList would report it with size 0.
  // Short tags are padded to four columns.
  const std::pair<DataElement, std::string> cases[] = {
      {Element("5F2D", Hex("65 6E")), "en"},
      {Element("9F02", Hex("00 00 00 00 12 34")), "000000001234"},
      {Element("82", Hex("5C 00")), "5C00"},
      {Element("90", Hex("41 42")), "\n" + cvnlib::HexDump(Hex("41 42"))},
      {Element("DF01", Hex("41 42")), cvnlib::HexDump(Hex("41 42"))},
      {Element("9F38", Hex("9F 02 06 9F 1A 02")),
       "\n\t\t\tTAG: 9F02 06 - Amount, Authorised (Numeric)\n"
       "\t\t\tTAG: 9F1A 02 - Terminal Country Code\n"},
      {Element("9F49", Hex("9F 37 04 82")), "\n\t\t\tTAG: 9F37 04 - Unpredictable Number (UN)\n"},
      {Element("8C", Hex("95 05 DF 01 02")),
       "\n\t\t\tTAG: 95   05 - Terminal Verification Results (TVR)\n"
       "\t\t\tTAG: DF01 02 - Unknown Tag/DF01/\n"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.DisplayValue(), want) << e.Tag;
}

TEST(DataElementList, SetKeepsLengthAndShowElementMasksCardData) {
  DataElementList list;
  list.Append("5A", Hex("47 61 73 90 01 01 00 10"));
  list.Append("57", Hex("47 61 73 90 01 01 00 10 D2 51 22 01"));
  list.Append("5F20", Hex("4A 4F 48 4E"));
  list.Append("82", Hex("5C 00"));
  // The new value is one byte, but the recorded length stays at the 2 given by Append.
  list.Set("82", Hex("1C"));
  ASSERT_NE(list.Find("82"), nullptr);
  EXPECT_EQ(list.Find("82")->Raw, Hex("1C"));
  EXPECT_EQ(list.Find("82")->Length, 2);
  // Set on a tag that is not in the list adds it at the end.
  list.Set("9F08", Hex("00 02"));
  EXPECT_EQ(list.Elements.back().Tag, "9F08");

  support::LogCapture log;
  // 9F36 was never added, which exercises the display of a missing element: length 00 and Not
  // Found.
  for (const char* t : {"5A", "57", "5F20", "82", "9F36"}) list.ShowElement(t);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("4761739001010010"), std::string::npos) << text;
  EXPECT_EQ(text.find("JOHN"), std::string::npos) << text;
  // Masking keeps the first six and the last four digits of the card number.
  EXPECT_NE(text.find("476173XXXXXX0010"), std::string::npos) << text;
  // The length shown is the recorded 02, while the value has become the single byte 1C.
  EXPECT_NE(text.find("82   02 - Application Interchange Profile (AIP)\n\t\tValue: 1C\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("9F36 00 - Application Transaction Counter (ATC)\n\t\tValue: Not Found"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace app::hw::emv
