// The command-line parser: dashes, value forms, numbers, the end of the options.
#include "app/api/options.hpp"

#include <gtest/gtest.h>

namespace app::api {
namespace {

// Feeds word lists, without a program name, to ParseOptions and checks the outcome, the message
// and the parsed options, then compares the help text from UsageText. The tables cover accepted
// forms, refused forms and the limits of the two number options. An option that is not given keeps
// its default, so 27028 and 10240 appear as expected values in rows that set something else.
TEST(OptionsTest, DefaultsWhenNothingIsGiven) {
  const ParseResult r = ParseOptions({});
  ASSERT_EQ(r.outcome, ParseOutcome::Ok);
  EXPECT_EQ(r.options.port, 27028);
  EXPECT_EQ(r.options.address, "0.0.0.0");
  EXPECT_EQ(r.options.update_split_size, 10240);
  EXPECT_TRUE(r.options.config.empty());
  EXPECT_TRUE(r.options.args.empty());
}

TEST(OptionsTest, ValueFormsAndDashes) {
  struct Case {
    std::vector<std::string> words;
    int64_t port;
    std::string portnum;
    std::vector<std::string> args;
  };
  // Numbers follow their prefix: 0x1F90 is 4096 + 3840 + 144 = 8080, and 017620 read as octal is
  // 4096 + 3584 + 384 + 16 = 8080. The words left in args keep their order, and a "--" that ends
  // the options is dropped while a lone "-" is kept as an ordinary word.
  const Case cases[] = {
      {{"-port", "8080"}, 8080, "", {}},
      {{"--port", "8080"}, 8080, "", {}},
      {{"-port=8080"}, 8080, "", {}},
      {{"--port=8080"}, 8080, "", {}},
      {{"-port=0x1F90"}, 8080, "", {}},
      {{"-port", "017620"}, 8080, "", {}},    // leading zero: octal
      {{"-port", "8_080"}, 8080, "", {}},     // digit separators
      {{"-portnum="}, 27028, "", {}},         // an empty value is a value
      {{"-portnum", "-x"}, 27028, "-x", {}},  // the next word is the value, dashes and all
      {{"-portnum=a=b"}, 27028, "a=b", {}},
      // Parsing stops at the first word that is not an option.
      {{"ping", "-portnum", "COM3"}, 27028, "", {"ping", "-portnum", "COM3"}},
      {{"-port", "1", "--", "-port", "2"}, 1, "", {"-port", "2"}},
      {{"-", "x"}, 27028, "", {"-", "x"}},
  };
  for (const auto& c : cases) {
    // Only the first word labels a failure, and front() needs a non-empty list, so each row must
    // hold at least one word.
    SCOPED_TRACE(c.words.front());
    const ParseResult r = ParseOptions(c.words);
    // A failed parse ends the test here, because the options of a failed result are not worth
    // comparing.
    ASSERT_EQ(r.outcome, ParseOutcome::Ok) << r.message;
    EXPECT_EQ(r.options.port, c.port);
    EXPECT_EQ(r.options.portnum, c.portnum);
    EXPECT_EQ(r.options.args, c.args);
  }
}

TEST(OptionsTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> words;
    ParseOutcome outcome;
    std::string message;
  };
  // Messages name the option with one dash, even when two were typed. "08" fails because the
  // leading zero makes it octal, where 8 is no digit. 2147483648 is 2^31, one above the largest
  // 32-bit value, and 9223372036854775808 is 2^63, one above the largest 64-bit value; both are
  // well-formed numbers, so they report a range error instead of a parse error.
  const Case cases[] = {
      {{"-nope"}, ParseOutcome::Error, "flag provided but not defined: -nope"},
      {{"--nope=1"}, ParseOutcome::Error, "flag provided but not defined: -nope"},
      {{"---port"}, ParseOutcome::Error, "bad flag syntax: ---port"},
      {{"-=1"}, ParseOutcome::Error, "bad flag syntax: -=1"},
      {{"-cmd"}, ParseOutcome::Error, "flag needs an argument: -cmd"},
      {{"-port", "12ab"},
       ParseOutcome::Error,
       "invalid value \"12ab\" for flag -port: parse error"},
      {{"-port", ""}, ParseOutcome::Error, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "1__0"},
       ParseOutcome::Error,
       "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port", "_1"}, ParseOutcome::Error, "invalid value \"_1\" for flag -port: parse error"},
      {{"-port", "08"}, ParseOutcome::Error, "invalid value \"08\" for flag -port: parse error"},
      // The port is a 32-bit number; the split size 64 bits.
      {{"-port", "2147483648"},
       ParseOutcome::Error,
       "invalid value \"2147483648\" for flag -port: value out of range"},
      {{"-update_split_size", "9223372036854775808"},
       ParseOutcome::Error,
       "invalid value \"9223372036854775808\" for flag -update_split_size: value out of range"},
      {{"-h"}, ParseOutcome::Help, ""},
      {{"--help"}, ParseOutcome::Help, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    const ParseResult r = ParseOptions(c.words);
    // EXPECT lets the remaining rows run after a mismatch. Help is an outcome of its own with an
    // empty message, so a caller must look at the outcome and not at the message.
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(OptionsTest, NumberLimits) {
  struct Case {
    std::string option, value;
    // Both numbers are expected in each row, which also shows that setting one option leaves the
    // other at its default.
    int64_t port, split;
  };
  // The limits themselves are accepted on both sides. A negative number may follow as its own
  // word, since the word after an option is its value even when it begins with a dash.
  // 0b100000000000 is 2^11 and 0o4000 is 4 * 512, both 2048.
  const Case cases[] = {
      {"-port", "2147483647", 2147483647, 10240},
      {"-port", "-2147483648", -2147483648LL, 10240},
      {"-update_split_size", "-9223372036854775808", 27028, INT64_MIN},
      {"-update_split_size", "9223372036854775807", 27028, INT64_MAX},
      {"-update_split_size", "+2048", 27028, 2048},
      {"-update_split_size", "0b100000000000", 27028, 2048},
      {"-update_split_size", "0o4000", 27028, 2048},
      {"-update_split_size", "0", 27028, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const ParseResult r = ParseOptions({c.option, c.value});
    ASSERT_EQ(r.outcome, ParseOutcome::Ok) << r.message;
    EXPECT_EQ(r.options.port, c.port);
    EXPECT_EQ(r.options.update_split_size, c.split);
  }
}

TEST(OptionsTest, UsageListsEveryOptionSortedWithDefaults) {
  // The given name appears only in the heading. Options with an empty default show no default at
  // all, as with -cmd, while the others end with it in parentheses, quoted for strings and bare
  // for numbers.
  const std::string u = UsageText("linvarro");
  EXPECT_EQ(u,
            "Usage of linvarro:\n"
            "  -address string\n    \tBind IP Address (default \"0.0.0.0\")\n"
            "  -cmd string\n    \tCLI commands\n"
            "  -config string\n    \tConfig file cvnConf.json\n"
            "  -log string\n    \tLog folder path /var/log\n"
            "  -offline_update_zip string\n    \tOffline Update Zip file\n"
            "  -port int\n    \tBind Port Number (default 27028)\n"
            "  -portnum string\n    \tUSB Serial Port Number\n"
            "  -update_split_size int\n"
            "    \tFor Slow Serial Port Default 10240 (default 10240)\n");
}

}  // namespace
}  // namespace app::api
