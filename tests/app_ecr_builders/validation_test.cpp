// The number rule, CleanTags, DecodeHex and BcdFromUint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ecr/tag_validation.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/tag_table.hpp"
#include "fixture.hpp"

namespace app::ecr {
namespace {

using cvnlib::Bytes;
using testing::LogCapture;

// The validation text of a tag's row for one of the rules.
std::string Text(std::string_view rule, std::string_view tag) {
  // The rule texts are format strings that take the tag's name, so the expected message follows
  // the tag table instead of repeating names here.
  return cvnlib::Format(rule, cvnlib::LookupTagDef(tag).Name);
}

// The rows also fix which rule wins. "1,5" is reported as a comma and "-1" as negative, not as bad
// numbers, while "-0" passes because it is not below zero. The amount's length counts digits
// without the point: "1234567890.12" has 12 and passes, "1234567890123" has 13 and fails.
TEST(CleanTags, AmountAndTextRules) {
  struct Case {
    const char* tag;
    const char* value;
    std::string_view rule;  // empty: accepted
  } cases[] = {
      {"DB04", "12.50", {}},
      {"DB04", "123456789012", {}},
      {"DB04", "1234567890.12", {}},  // 12 digits once the point is gone
      {"DB04", ".5", {}},
      {"DB04", "-0", {}},
      {"DB04", "+7", {}},
      {"DB04", "5.", {}},
      {"DB04", "-inf", kTextNumber},
      {"DB04", "1E5", kTextNumber},
      {"DB04", "1 ", kTextNumber},
      {"DB04", "1.2.3", kTextNumber},
      {"DB04", ".", kTextNumber},
      {"DB04", "nan", kTextNumber},
      {"DB04", "1,5", kTextComma},
      {"DB04", "-1", kTextNegative},
      {"DB04", "1234567890123", kTextTooLong},
      {"DB04", "abc", kTextNumber},
      {"DB04", "NaN", kTextNumber},
      {"DB04", "Inf", kTextNumber},
      {"DB04", "1e5", kTextNumber},
      {"DB04", "0x1p3", kTextNumber},
      {"DB04", " 1", kTextNumber},
      {"DB04", "", kTextNumber},
      {"DB02", "4111111111111111111111111", {}},  // "n": no length limit
      {"DB02", "4111-1111", kTextNumber},
      {"DBE2", "", {}},
      {"DBE2", "B", {}},
      {"DBE2", "AB", kTextTooLong},
      {"DB81", "A-1", kTextSpecialChar},
      {"DB81", "Ref 0001 abc", {}},
      {"DB81", "", {}},
      {"DB81", "ЖЖ", kTextSpecialChar},
      {"DB25", "ABCDEFGHIJKL", {}},
      {"DB25", "ABCDEFGHIJKLM", kTextTooLong},
      {"DB29", "12345678", {}},
      {"DB29", "123456789", kTextTooLong},
      {"DB2A", "123456789012345", {}},
      {"DB2A", "1234567890123456", kTextTooLong},
      {"D862", "PROGRAM ONE", {}},
  };
  for (const auto& c : cases) {
    const auto err = CleanTags({{c.tag, c.value}});
    // An empty rule marks a value that must pass. The error text in the message is evaluated only
    // when the expectation fails, which is when err is set.
    if (c.rule.empty()) {
      EXPECT_FALSE(err) << c.tag << " " << c.value << ": " << err->Error();
      continue;
    }
    ASSERT_TRUE(err) << c.tag << " " << c.value;
    EXPECT_EQ(err->Code, "002");
    EXPECT_EQ(err->Message, "Bad Data " + Text(c.rule, c.tag)) << c.tag << " " << c.value;
  }
}

// A tag without a table row gets a limit of zero characters: the empty text passes and "A" is
// already too long. Its name is empty as well, hence the empty argument in the expected text.
TEST(CleanTags, UnknownTagIsTextWithoutLength) {
  EXPECT_FALSE(CleanTags({{"FFFE", ""}}));
  const auto err = CleanTags({{"FFFE", "A"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "Bad Data " + cvnlib::Format(kTextTooLong, ""));
}

// The first list shows that the tags pass together. In the second, DB04 is still good, but DBE2
// has two characters where one is allowed, and the result names DBE2.
TEST(CleanTags, FirstFailureEndsTheCheck) {
  EXPECT_FALSE(CleanTags({{"DB04", "10"}, {"DBE2", "1"}, {"DB81", "R1"}}));
  const auto err = CleanTags({{"DB04", "10"}, {"DBE2", "12"}, {"DB81", "R1"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "Bad Data " + Text(kTextTooLong, "DBE2"));
}

TEST(CleanTags, LogLineNamesTagAndValueAndMasksTheCard) {
  {
    // Each block has its own capture, so a line logged by one check cannot satisfy or spoil the
    // search of another.
    LogCapture log;
    ASSERT_TRUE(CleanTags({{"DB04", "abc"}}));
    EXPECT_NE(log.text().find(Text(kTextNumber, "DB04") +
                              " (key: DB04, value : abc)\nError : parsing \"abc\": invalid syntax"),
              std::string::npos)
        << log.text();
  }
  {
    LogCapture log;
    // The trailing x makes the value fail the number rule and so reach the log line, where the 16
    // digits before it must not appear in clear.
    ASSERT_TRUE(CleanTags({{"DB02", "4111111111111111x"}}));
    EXPECT_EQ(log.text().find("4111111111111111"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(cvnlib::MaskPan("4111111111111111x")), std::string::npos);
  }
  {
    LogCapture log;
    ASSERT_TRUE(CleanTags({{"DB81", "A-1"}}));
    EXPECT_NE(log.text().find(" (key: DB81, value : A-1)"), std::string::npos) << log.text();
    // The second line with the parse error belongs to failures of the number rule; a special
    // character in a text tag logs the first line alone.
    EXPECT_EQ(log.text().find("Error :"), std::string::npos);
  }
}

// Digits are taken in pairs. "0A1" gives 0A and drops the lone 1; "0Az1ff" stops at the pair z1,
// so the good ff after it is not decoded either.
TEST(DecodeHex, StopsAtTheFirstFault) {
  struct Case {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"", {}},           {"0A1", {0x0A}},
      {"zz", {}},         {"0a0B", {0x0A, 0x0B}},
      {"0Az1ff", {0x0A}}, {"00FF7f", {0x00, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHex(c.text), c.bytes) << c.text;
}

TEST(BcdFromUint, RightAlignedPackedDigits) {
  struct Case {
    const char* text;
    int n;
    // Moves the point two places to the right before the fraction is cut: "5." becomes 500, while
    // "12.7" without it becomes 12.
    bool times100;
    // The result has n bytes, that is 2n digits. Short numbers are filled with zeros on the left
    // and long ones keep their last digits: 1234567 in 3 bytes becomes 23 45 67. Text that is not
    // an acceptable number gives zeros, not an error, so callers must check it beforehand.
    Bytes bytes;
  } cases[] = {
      {"12.345", 6, true, {0, 0, 0, 0, 0x12, 0x34}},  // the fraction of a cent is dropped
      {"100", 6, true, {0, 0, 0, 0x01, 0x00, 0x00}},
      {"567.89", 6, true, {0, 0, 0, 0x05, 0x67, 0x89}},
      {"0.29", 6, true, {0, 0, 0, 0, 0, 0x29}},  // no binary rounding down to 28
      {".5", 6, true, {0, 0, 0, 0, 0, 0x50}},
      {"5.", 6, true, {0, 0, 0, 0, 0x05, 0x00}},
      {"12345678901.23", 6, true, {0x23, 0x45, 0x67, 0x89, 0x01, 0x23}},  // 13 digits
      {"123456789012345678901234", 6, true, {0x56, 0x78, 0x90, 0x12, 0x34, 0x00}},
      {"5", 3, false, {0, 0, 0x05}},
      {"1234567", 3, false, {0x23, 0x45, 0x67}},
      {"12.7", 3, false, {0, 0, 0x12}},
      {"0", 6, true, {0, 0, 0, 0, 0, 0}},
      {"-1", 6, true, {0, 0, 0, 0, 0, 0}},
      {"NaN", 6, true, {0, 0, 0, 0, 0, 0}},
      {"1e5", 6, true, {0, 0, 0, 0, 0, 0}},
      {" 1", 6, true, {0, 0, 0, 0, 0, 0}},
      {"1,5", 6, true, {0, 0, 0, 0, 0, 0}},
      {"", 3, false, {0, 0, 0}},
      {"7", 0, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BcdFromUint(c.text, c.n, c.times100), c.bytes) << c.text << " " << c.n;
  }
}

}  // namespace
}  // namespace app::ecr
