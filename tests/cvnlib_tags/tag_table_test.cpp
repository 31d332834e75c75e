// Integrity of the compiled-in tag table against the counts and lists stated for it.
#include "cvnlib/tag_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace cvnlib {
namespace {

using Pairs = std::set<std::pair<std::string, std::string>>;

// Walks the raw rows, so repeated tags count once per row here. The type counts, the prefix counts
// and the row total describe the same 505 rows, so adding or removing a row means changing all
// three, and the variable count as well if its length is "n".
TEST(TagTable, RowCountsByTypeByPrefixAndLength) {
  auto rows = TagDefRows();
  ASSERT_EQ(rows.size(), 505u);

  std::map<std::string, int> by_type, by_prefix;
  int variable = 0;
  for (const TagDefRow& r : rows) {
    ++by_type[r.DataType];
    // The prefix is the first two hex digits of the tag, so "DB04" counts under "DB".
    ++by_prefix[std::string(r.Tag).substr(0, 2)];
    if (std::string(r.Len) == "n") {
      ++variable;
    } else {
      // A fixed length is decimal digits, and at most one TLV byte long.
      std::string len = r.Len;
      // This needs its own check because find_first_not_of on an empty string also returns npos.
      // Both checks are ASSERTs so that the test stops before std::stoi, which throws on empty or
      // non-numeric text.
      ASSERT_FALSE(len.empty()) << r.Tag;
      ASSERT_EQ(len.find_first_not_of("0123456789"), std::string::npos) << r.Tag;
      EXPECT_LE(std::stoi(len), 255) << r.Tag;
    }
    EXPECT_FALSE(r.MaskAllStar) << r.Tag;
    EXPECT_EQ(std::string(r.Tag).size(), 4u);
    // Upper case only: lookups are case-sensitive, so a row written as "db04" would not be found
    // under "DB04".
    EXPECT_EQ(std::string(r.Tag).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  }
  // The other 505 - 432 = 73 rows have a fixed length.
  EXPECT_EQ(variable, 432);
  const std::map<std::string, int> want_types = {
      {"ASCII", 350}, {"NBCD", 68},    {"BCD", 31}, {"HEX", 18},
      {"BLOCK", 18},  {"UNICODE", 11}, {"TLV", 2},  {"YYYYMMDDhhmmss", 2},
      {"NBCD4", 2},   {"HHMMSS", 1},   {"MMDD", 1}, {"YYMM", 1}};
  // Comparing whole maps also catches a type that is not listed, such as a misspelt one, and not
  // just a wrong count.
  EXPECT_EQ(by_type, want_types);
  const std::map<std::string, int> want_prefix = {
      {"D8", 92}, {"DB", 79}, {"CB", 78}, {"CC", 50}, {"D6", 43}, {"DD", 24},
      {"D7", 22}, {"C2", 20}, {"CD", 17}, {"F0", 14}, {"E0", 10}, {"CF", 9},
      {"CE", 8},  {"E1", 7},  {"D9", 6},  {"BB", 6},  {"E2", 5},  {"DF", 5},
      {"B0", 4},  {"DC", 3},  {"C0", 2},  {"D0", 1}};
  EXPECT_EQ(by_prefix, want_prefix);
}

// Compares the flagged rows as exact sets, so a flag set on one row too many fails just like a
// missing one. Each pair carries the key as well as the tag because D849 has two rows: only the
// "is_vm_txn" one may be internal, not "master_amount".
TEST(TagTable, FlagRows) {
  Pairs append, internal;
  for (const TagDefRow& r : TagDefRows()) {
    if (r.AppendJSON) append.insert({r.Tag, r.JSONKey});
    if (r.Internal) internal.insert({r.Tag, r.JSONKey});
  }
  // The parentheses around the braced set are needed: the preprocessor does not group by braces
  // and would split the macro's arguments at the commas inside.
  EXPECT_EQ(append, (Pairs{{"DB99", "iso_99"}, {"CB46", "user_sign"}, {"DD02", "qr_data"}}));
  const Pairs want_internal = {{"DBA7", "operation"},
                               {"DBA8", "_id"},
                               {"D701", "version"},
                               {"D702", "file_name"},
                               {"D703", "file_type"},
                               {"D704", "part_size"},
                               {"D705", "total_size"},
                               {"D706", "part_num"},
                               {"D707", "total_parts"},
                               {"D708", "update_data"},
                               {"D801", "flags_mode_mode"},
                               {"D806", "citizen_is_active"},
                               {"D807", "mode"},
                               {"D897", "qrshare_pan"},
                               {"D898", "qrshare_source"},
                               {"D888", "qrshare_card_ref"},
                               {"D887", "qrshare_user_id"},
                               {"D886", "qrshare_application_name"},
                               {"D001", "sub_cmd"},
                               {"CD10", "init_auth"},
                               {"D849", "is_vm_txn"},
                               {"D84B", "user_id"}};
  EXPECT_EQ(internal, want_internal);
}

// Ties the raw rows to the lookup map built from them: when a tag occurs twice, the later row's
// definition must be the one that lookups return. The order of those rows therefore matters, and
// swapping them changes what the tag means.
TEST(TagTable, DuplicatedTagsKeepTheirLaterRow) {
  std::map<std::string, std::vector<const TagDefRow*>> by_tag;
  // Rows are appended in table order, so index 0 is the earlier row of a tag. The pointers are
  // used after the loop, which relies on the rows outliving it.
  for (const TagDefRow& r : TagDefRows()) by_tag[r.Tag].push_back(&r);
  std::set<std::string> dups;
  for (const auto& [tag, rs] : by_tag) {
    if (rs.size() > 1) dups.insert(tag);
    // With two rows at most, the row after index 0 is also the last one.
    EXPECT_LE(rs.size(), 2u) << tag;
  }
  EXPECT_EQ(dups, (std::set<std::string>{"D83C", "CC0B", "D849"}));
  EXPECT_EQ(std::string(by_tag["D83C"][0]->JSONKey), "vatps_register_no");
  EXPECT_EQ(std::string(by_tag["CC0B"][0]->JSONKey), "terminal_is_sod_can_wifi");
  EXPECT_EQ(std::string(by_tag["D849"][0]->JSONKey), "master_amount");
  EXPECT_EQ(std::string(by_tag["D849"][0]->DataType), "BCD");
  EXPECT_EQ(std::string(by_tag["D849"][0]->Len), "6");

  // 505 rows less the three earlier duplicates leave 502 distinct tags.
  EXPECT_EQ(GlTagDefs().size(), 502u);
  const TagDef& d83c = LookupTagDef("D83C");
  EXPECT_EQ(d83c.JSONKey, "paper_register_id");
  EXPECT_EQ(LookupTagDef("CC0B").JSONKey, "reward_flag");
  // The two D849 rows differ in more than the key: the earlier is a fixed 6 of type BCD, the later
  // a variable-length ASCII field. All fields are checked to show that the later row replaces the
  // earlier one whole, with nothing merged.
  const TagDef& d849 = LookupTagDef("D849");
  EXPECT_EQ(d849.JSONKey, "is_vm_txn");
  EXPECT_EQ(d849.DataType, "ASCII");
  EXPECT_EQ(d849.Len, "n");
  EXPECT_TRUE(d849.Internal);
}

TEST(TagTable, SharedJsonKeys) {
  // Keys that several tags share, as stated for the table (nothing else shares a key).
  const std::map<std::string, std::set<std::string>> want = {
      {"pan", {"DB02", "DD10"}},
      {"amount", {"DB04", "CBB2", "CC05", "CD07", "CF02", "CF07", "DD01", "DD0A"}},
      {"date", {"DB0D", "D680", "CB23"}},
      {"rrn", {"DB25", "DD13"}},
      {"auth_code", {"DB26", "CB12"}},
      {"terminal_id", {"DB29", "D608", "CD05", "C212", "DD14"}},
      {"status", {"DB30", "CB15", "C20D"}},
      {"vatps_customer_no", {"DBE4", "CB17"}},
      {"register_no", {"D870", "C201"}},
      {"description", {"D6A1", "DD03"}},
      {"code", {"D693", "CF05"}},
      {"vat_type", {"D695", "CB16"}},
      {"balance", {"CB18", "CC08", "C213"}},
      {"start_date", {"CB25", "CC3B"}},
      {"end_date", {"CB26", "CC31"}},
      {"prod_name", {"CB33", "CC36"}},
      {"account_name", {"CB92", "CD0B"}},
      {"measure_unit", {"CB94", "CB95"}},
      {"ddish_month", {"CBA7", "CBB4"}},
      {"price", {"CBA8", "CC17", "C207"}},
      {"cmd", {"CC00", "CD00", "CE00", "CF01", "C200", "B000", "DD00"}},
      {"reward_flag", {"CC0A", "CC0B"}},
      {"card_no", {"CC1E", "C205"}},
      {"invoice_id", {"CD04", "CF03"}},
      {"currency_code", {"CD0C", "DD0B"}},
      {"payment_id", {"CD0F", "DD07"}},
      {"card_type", {"CE05", "C204"}},
  };
  // Turns the lookup map round, from key to tags. It starts from GlTagDefs and not from the raw
  // rows, so a replaced row does not count: CC0B appears under "reward_flag", and its earlier key
  // "terminal_is_sod_can_wifi" has no tag left.
  std::map<std::string, std::set<std::string>> got;
  for (const auto& [tag, def] : GlTagDefs()) got[def.JSONKey].insert(tag);
  // Keys with a single tag are dropped, so the comparison fails both when a listed sharing is gone
  // and when a new one appears.
  std::erase_if(got, [](const auto& kv) { return kv.second.size() < 2; });
  EXPECT_EQ(got, want);
}

// Pins tags whose key, length and type must stay as they are. A key alone does not settle the
// format: DB0D and D680 are both "date", but one is a 2-long MMDD and the other a variable-length
// YYYYMMDDhhmmss.
TEST(TagTable, RowsTheOtherModulesRelyOn) {
  struct Case {
    const char* tag;
    const char* key;
    const char* len;
    const char* type;
  } cases[] = {
      {"DB04", "amount", "6", "NBCD"},
      {"DB81", "cv_ref_no", "n", "ASCII"},
      {"DBE2", "vatps_bill_type", "1", "ASCII"},
      {"DB29", "terminal_id", "8", "ASCII"},
      {"DB2A", "merchant_id", "15", "ASCII"},
      {"DB02", "pan", "n", "BCD"},
      {"DBE5", "vatps_bill_amount", "6", "BCD"},
      {"DB0B", "trace_no", "3", "BCD"},
      {"DB99", "iso_99", "n", "HEX"},
      {"DB27", "response_code", "n", "ASCII"},
      {"D603", "response_msg", "n", "ASCII"},
      {"BB00", "extra_print_lines", "n", "BLOCK"},
      {"BB01", "extra_line_count", "n", "ASCII"},
      {"BB02", "line_style", "n", "ASCII"},
      {"BB03", "font_size", "n", "ASCII"},
      {"BB04", "line_text", "n", "ASCII"},
      {"BB05", "line_align", "n", "ASCII"},
      {"DB0C", "time", "3", "HHMMSS"},
      {"DB0D", "date", "2", "MMDD"},
      {"DB0E", "expire_date", "2", "YYMM"},
      {"D680", "date", "n", "YYYYMMDDhhmmss"},
      {"DD02", "qr_data", "n", "ASCII"},
  };
  for (const auto& c : cases) {
    const TagDef& d = LookupTagDef(c.tag);
    // A tag without a definition yields an empty Tag, so this line tells a missing row from a
    // changed one.
    EXPECT_EQ(d.Tag, c.tag);
    EXPECT_EQ(d.JSONKey, c.key) << c.tag;
    EXPECT_EQ(d.Len, c.len) << c.tag;
    EXPECT_EQ(d.DataType, c.type) << c.tag;
  }
}

// An unknown tag is no error for LookupTagDef: it returns a definition with empty texts and
// cleared flags. Callers that must tell the cases apart can use HasTagDef.
TEST(TagTable, UnknownTag) {
  const TagDef& d = LookupTagDef("ABCD");
  EXPECT_TRUE(d.Tag.empty());
  EXPECT_TRUE(d.JSONKey.empty());
  EXPECT_TRUE(d.Len.empty());
  EXPECT_TRUE(d.DataType.empty());
  EXPECT_FALSE(d.AppendJSON || d.Internal || d.MaskAllStar);
  EXPECT_FALSE(HasTagDef("ABCD"));
  EXPECT_FALSE(HasTagDef("db04"));  // tags are looked up as written
  // Despite its name the function returns the JSON key. For an unknown tag it returns a text that
  // contains the tag, not an empty string.
  EXPECT_EQ(GetTagFromTagDef("ABCD"), "Unknown Tag/ABCD/");
  EXPECT_EQ(GetTagFromTagDef("DB04"), "amount");
}

}  // namespace
}  // namespace cvnlib
