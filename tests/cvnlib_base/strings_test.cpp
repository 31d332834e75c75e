/*
 * Checks small text helpers that work on bytes and do not depend on a locale: comparing without
 * case, decoding UTF-8 step by step, map lookup with a default, and number parsing. They report
 * bad or absent input through the result, as a replacement character, an empty text or an empty
 * optional, so no test here expects an exception.
 */
#include "cvnlib/strings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace cvnlib {
namespace {

TEST(Strings, EqualFoldIgnoresOnlyTheCaseOfAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"AUTHORIZATION", "Authorization", true},
      {"", "", true},
      {"DBA1", "dba1", true},
      {"abc", "abcd", false},
      {"a-b", "a_b", false},
      {"[", "{", false},        // '[' and '{' differ by the case bit but are no letters
      {"\xC4", "\xE4", false},  // bytes past ASCII are compared as they are
      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The comparison must give the same answer with its arguments swapped.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Strings, NextRuneDecodesOneSequenceOrReadsABadByteAsReplacement) {
  // `next` is the index after the call. A bad sequence moves it by one byte, even when more bytes
  // belong to it, so a caller's loop always advances and tries again at the following byte. Some
  // literals are split because "\x80A" would be read as one hex escape.
  struct Case {
    const char* name;
    std::string_view text;
    char32_t rune;
    size_t next;
  } cases[] = {
      {"ascii", "A!", U'A', 1},
      {"two bytes", "\xD0\x9F", U'\u041F', 2},
      {"three bytes", "\xE2\x80\xAF.", U'\u202F', 3},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"stray continuation",
       "\x80"
       "A",
       0xFFFD, 1},
      {"cut off", "\xE2\x80", 0xFFFD, 1},
      {"bad continuation",
       "\xD0"
       "A",
       0xFFFD, 1},
      {"lead past four bytes", "\xF8\x80\x80\x80\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    size_t i = 0;
    EXPECT_EQ(NextRune(c.text, i), c.rune) << c.name;
    EXPECT_EQ(i, c.next) << c.name;
  }
}

// A missing key and a key with an empty value give the same result, so a caller who must tell them
// apart cannot use ValueOf.
TEST(Strings, ValueOfGivesTheValueOrEmpty) {
  const std::map<std::string, std::string> m{{"rrn", "123"}, {"empty", ""}};
  EXPECT_EQ(ValueOf(m, "rrn"), "123");
  EXPECT_EQ(ValueOf(m, "empty"), "");
  EXPECT_EQ(ValueOf(m, "missing"), "");
  // std::less<> lets the map be searched by string_view without building a std::string first.
  const std::map<std::string, std::string, std::less<>> by_view{{"k", "v"}};
  EXPECT_EQ(ValueOf(by_view, std::string_view("k")), "v");
}

}  // namespace
}  // namespace cvnlib

namespace cvnlib {
namespace {

// The text has to be a number from first to last character: spaces, a plus sign and a fraction are
// refused, and so is 99999999999, which does not fit an int. Leading zeros are allowed and do not
// mean octal.
TEST(Strings, ParseWholeTakesOnlyAWholeDecimalNumber) {
  EXPECT_EQ(ParseWhole<int>("554"), 554);
  EXPECT_EQ(ParseWhole<int>("-7"), -7);
  EXPECT_EQ(ParseWhole<int>("007"), 7);
  for (const char* bad : {"", " 1", "1 ", "+1", "1.0", "abc", "99999999999"}) {
    EXPECT_FALSE(ParseWhole<int>(bad)) << bad;
  }
  // A negative text is refused for an unsigned type instead of wrapping to a huge value.
  EXPECT_FALSE(ParseWhole<uint64_t>("-1"));
  EXPECT_EQ(ParseWhole<uint64_t>("18446744073709551615"), UINT64_MAX);
}

}  // namespace
}  // namespace cvnlib
