/*
 * Checks decimal amounts on their way from text to a value and back. Parse gives an optional that
 * is empty for refused text, so the tests dereference it directly only where the text is known to
 * parse. The value then goes through scaling by 100, cutting to a whole number, rendering with
 * fixed places and comparison.
 */
#include "cvnlib/decimal.hpp"

#include <gtest/gtest.h>

namespace cvnlib {
namespace {

TEST(Decimal, StrictParsing) {
  const std::pair<const char*, const char*> good[] = {
      {"12.345", "12.345"}, {"100", "100"}, {".5", "0.5"},    {"5.", "5"},
      {"-1", "-1"},         {"+2.50", "2.5"}, {"0007.10", "7.1"}, {"-0.0", "0"},
  };
  for (const auto& [text, want] : good) {
    auto d = Decimal::Parse(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->String(), want) << text;
  }
  for (const char* bad : {"", "NaN", "Inf", "-Inf", "1e5", " 1", "1 ", "1,5", "0x10", ".", "-",
                          "1.2.3", "+-1", "1_000", "١٢"}) {
    EXPECT_FALSE(Decimal::Parse(bad)) << bad;
  }
  // Thirty-nine digits are refused, while the twenty-digit number in the next test still parses.
  EXPECT_FALSE(Decimal::Parse(std::string(39, '9')));
  EXPECT_TRUE(Decimal::ParseOrZero("abc").IsZero());
}

// Times100 keeps any fraction left over: 10.555 becomes 1055.5, and IntPart then cuts that to 1055
// without rounding.
TEST(Decimal, CentsAndTexts) {
  struct Case {
    const char* amount;
    const char* times100;
    int64_t whole;
    int decimals;
  } cases[] = {
      {"10.29", "1029", 1029, 2}, {"1000", "100000", 100000, 0}, {"10.555", "1055.5", 1055, 3},
      {"19.99", "1999", 1999, 2}, {"-0.5", "-50", -50, 1},       {"0.001", "0.1", 0, 3},
  };
  for (const auto& c : cases) {
    const Decimal d = *Decimal::Parse(c.amount);
    EXPECT_EQ(d.Decimals(), c.decimals) << c.amount;
    EXPECT_EQ(d.Times100().String(), c.times100) << c.amount;
    EXPECT_EQ(d.Times100().IntPart(), c.whole) << c.amount;
  }
  // The number parses but lies above the int64_t maximum of 9223372036854775807, so IntPart comes
  // back empty instead of wrapping.
  EXPECT_FALSE(Decimal::Parse("99999999999999999999")->IntPart());
}

TEST(Decimal, FixedAndCompare) {
  EXPECT_EQ(Decimal::Parse("-0.5")->Fixed(2), "-0.50");
  // A tie rounds away from zero, and the carry runs through to the whole part.
  EXPECT_EQ(Decimal::Parse("19.995")->Fixed(2), "20.00");
  EXPECT_EQ(Decimal::Parse("0.004")->Fixed(2), "0.00");
  // An amount that rounds to zero loses its minus sign, while -0.5 above keeps it.
  EXPECT_EQ(Decimal::Parse("-0.004")->Fixed(2), "0.00");
  EXPECT_EQ(Decimal::Parse("99.999")->Fixed(0), "100");
  EXPECT_EQ(Decimal::Parse("12")->Fixed(2), "12.00");
  EXPECT_TRUE(*Decimal::Parse("100.00") == *Decimal::Parse("100"));
  EXPECT_TRUE(*Decimal::Parse("99.99") < *Decimal::Parse("100"));
  EXPECT_TRUE(*Decimal::Parse("-5") < *Decimal::Parse("-4.5"));
  EXPECT_FALSE(*Decimal::Parse("100.01") <= *Decimal::Parse("100"));
  EXPECT_TRUE(Decimal() < *Decimal::Parse("0.01"));
  EXPECT_TRUE(*Decimal::Parse("-0.01") < Decimal());
  EXPECT_TRUE(*Decimal::Parse("0.00") == Decimal());
}

}  // namespace
}  // namespace cvnlib
