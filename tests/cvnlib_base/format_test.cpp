/*
 * Checks a printf-like formatter whose arguments carry their own types. Sprintf takes a format and
 * a list of Arg values, while Format takes the arguments directly; both give back a string. A verb
 * that does not fit its argument puts a marker into the output instead of failing, so a bad format
 * still yields text. The tests go from correct formats through structured values and mismatches to
 * random formats. The CRC checks at the end are independent of the formatter.
 */
#include "cvnlib/format.hpp"

#include <gtest/gtest.h>

#include <random>

namespace cvnlib {
namespace {

struct Case {
  const char* format;
  Args args;
  // A std::string, because one expected result contains a zero byte at which a plain C string
  // would end.
  std::string want;
};

TEST(Format, VerbsFlagsWidthAndPrecision) {
  // Holds a zero byte, a byte above 0x7F and a value below 0x10, so that early ends, sign
  // extension and lost leading zeros would show.
  const Bytes bytes = {0x02, 0x00, 0xAB, 0x3F};
  // Width includes the sign: "%012d" of -123 gives the minus and eleven digits. "%v" writes a
  // floating-point number in its short form and changes to an exponent for 1e6 and 1e-5, while
  // 0.0001 stays plain.
  const Case cases[] = {
      {"%s", {"abc"}, "abc"},
      {"%d", {42}, "42"},
      {"%d", {-7}, "-7"},
      {"%v", {uint64_t{18446744073709551615u}}, "18446744073709551615"},
      {"%X", {bytes}, "0200AB3F"},
      {"%x", {bytes}, "0200ab3f"},
      {"% X", {bytes}, "02 00 AB 3F"},
      {"%X", {255}, "FF"},
      {"%02X", {5}, "05"},
      {"%x", {"hi"}, "6869"},
      {"%t", {true}, "true"},
      {"%v", {false}, "false"},
      {"%f", {1.5}, "1.500000"},
      {"%.2f", {19.994}, "19.99"},
      {"%.2f", {-0.5}, "-0.50"},
      {"%q", {"a\"b\n"}, "\"a\\\"b\\n\""},
      {"%-4s|", {"ab"}, "ab  |"},
      {"%4s|", {"ab"}, "  ab|"},
      {"%-4s|", {"аб"}, "аб  |"},  // width counts characters, not bytes
      {"%012d", {-123}, "-00000000123"},
      {"%08b", {5}, "00000101"},
      {"%06d", {42}, "000042"},
      {"%+d", {5}, "+5"},
      {"%.3s", {"abcdef"}, "abc"},
      {"%5.1f", {3.14159}, "  3.1"},
      {"%v", {2.5}, "2.5"},
      {"%v", {100.0}, "100"},
      {"%v", {1e6}, "1e+06"},
      {"%v", {0.0001}, "0.0001"},
      {"%v", {1e-5}, "1e-05"},
      {"%v", {bytes}, "[2 0 171 63]"},
      {"%s", {bytes}, std::string("\x02\x00\xAB\x3F", 4)},
      {"%v", {Arg()}, "<nil>"},
      {"100%%", {}, "100%"},
      {"%c", {0x416}, "Ж"},
      {"%T", {"x"}, "string"},
      {"%5t|", {true}, " true|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
  }
}

TEST(Format, RecordsAndMaps) {
  RecordValue rec{"data.Token", {{"Access", Arg("x")}, {"Expires", Arg(5)}}};
  EXPECT_EQ(Format("%v", Arg(rec)), "{x 5}");
  EXPECT_EQ(Format("%+v", Arg(rec)), "{Access:x Expires:5}");
  // The pointer flag changes only the text, by a leading "&"; the fields are printed as before.
  rec.is_pointer = true;
  EXPECT_EQ(Format("%+v", Arg(rec)), "&{Access:x Expires:5}");
  // The keys are given as b, a, list but print as a, b, list, since nlohmann::json keeps object
  // keys sorted.
  nlohmann::json j = {{"b", 2}, {"a", "x"}, {"list", {1, 2}}};
  EXPECT_EQ(Format("%v", j), "map[a:x b:2 list:[1 2]]");
  EXPECT_EQ(Format("%v", std::optional<int>()), "<nil>");
  EXPECT_EQ(Format("%v", std::optional<int>(3)), "3");
}

// The marker names the verb and the argument's type and value. An unusable "*" width still uses up
// its argument: with "w" and 1, "w" is taken for the width and 1 is printed after the marker.
TEST(Format, MismatchesAreShownNotTrusted) {
  const Case cases[] = {
      {"%d", {}, "%!d(MISSING)"},
      {"%s %s", {"a"}, "a %!s(MISSING)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"%t", {1}, "%!t(int=1)"},
      {"%d", {Arg()}, "%!d(<nil>)"},
      {"a", {"x", 5}, "a%!(EXTRA string=x, int=5)"},
      {"%", {}, "%!(NOVERB)"},
      {"%z", {1}, "%!z(int=1)"},
      {"%99999999d", {1}, "%!(BADWIDTH)1"},
      {"%.99999999d", {1}, "%!(BADPREC)1"},
      {"%*d", {"w", 1}, "%!(BADWIDTH)1"},
      {"%*d", {3, 1}, "  1"},
      {"%-*d|", {3, 1}, "1  |"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
  }
}

TEST(Format, HostileFormatsNeverCrashOrBalloon) {
  // Random formats built from verb characters, flags and digits, with a few arguments of
  // every kind: the engine must finish with output bounded by the format's size.
  const std::string alphabet = "%%%%%-+# 0123456789.*vsdxXqtfbocTeEgG[]\xD0\x96\xFF";
  // The fixed seed makes a failing format come up again on the next run.
  std::mt19937 rng(12345);
  const Args args = {"txt", -3, 7u, true, 2.5, Bytes{1, 2, 3}, Arg(), nlohmann::json{{"k", 1}}};
  for (int round = 0; round < 20000; ++round) {
    std::string format;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) format += alphabet[rng() % alphabet.size()];
    // Takes from none to all eight arguments, so formats meet both missing and surplus ones.
    const size_t nargs = rng() % (args.size() + 1);
    const std::string out = Sprintf(format, std::span<const Arg>(args.data(), nargs));
    // The longest format has 23 characters, which allows 4096 * 24 + 4096 = 102400 bytes. An empty
    // format is allowed 8192, as unused arguments are still listed.
    ASSERT_LT(out.size(), 4096u * (format.size() + 1) + 4096) << format;
  }
}

}  // namespace
}  // namespace cvnlib

#include "cvnlib/crc16.hpp"

namespace cvnlib {
namespace {

// "123456789" is the customary check input for CRCs. Empty input returns the start value, which
// separates CCITT-FALSE (0xFFFF) from XMODEM (0x0000), as both use the same polynomial.
TEST(Crc16, CheckValues) {
  EXPECT_EQ(Crc16CcittFalse("123456789"), 0x29B1);
  EXPECT_EQ(Crc16Arc("123456789"), 0xBB3D);
  EXPECT_EQ(Crc16Xmodem("123456789"), 0x31C3);
  EXPECT_EQ(Crc16Xmodem(""), 0x0000);
  EXPECT_EQ(Crc16CcittFalse(""), 0xFFFF);
  EXPECT_EQ(Crc16Arc(""), 0x0000);
}

}  // namespace
}  // namespace cvnlib
