/*
 * Checks how error codes become messages and how log lines are filtered, shaped and delivered. A
 * code is looked up in a table and its arguments are merged into the text; the result is read
 * directly, through Format, or through MessageData and its JSON form. The log tests use a fixture
 * that sends finished lines into a vector. Log output, level, run mode and module name are set
 * through free functions and outlive a test, so whoever changes them puts them back.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "cvnlib/errors.hpp"
#include "cvnlib/log.hpp"

namespace cvnlib {
namespace {

// A code in the table supplies message and level. Any other code becomes the first word of its own
// message and has an empty level, which prints as "()". Code 450 also prints "()", but because its
// level 7 has no name. The "mn" row shows 373, a known code, handled as an outside one once a
// language is given.
TEST(Errors, NewErrByCode) {
  struct Case {
    BaseErrorType err;
    const char* message;
    const char* level;
    const char* text;
  } cases[] = {
      {NewErrByCode("001"), "Authentication Failed", "4", "001:(internal) Authentication Failed"},
      {NewErrByCode("013"), "Алдаа: %s", "1", "013:(user) Алдаа: %s"},
      {NewErrByCode("003", "x"), "Invalid Data x", "6", "003:(programming) Invalid Data x"},
      {NewErrByCode("450"), "Txn Not Found.", "7", "450:() Txn Not Found."},
      {NewErrByCode("348", "TLV size Zero"), "348 TLV size Zero", "",
       "348:() 348 TLV size Zero"},
      {NewErrByCode("345", "Data Format Error"), "345 Data Format Error", "",
       "345:() 345 Data Format Error"},
      // Outside the table, further arguments fill the first one's placeholders.
      {NewErrByCode("S005", "Locked Operation [%s]", "SALE"), "S005 Locked Operation [SALE]", "",
       "S005:() S005 Locked Operation [SALE]"},
      // A lone outside argument is taken as it is, never as a format.
      {NewErrByCode("HTTP_400", "100%d"), "HTTP_400 100%d", "", "HTTP_400:() HTTP_400 100%d"},
      // Two arguments for a row without verbs: they are appended, not lost or garbled.
      {NewErrByCode("373", "abc", 5), "Numberic convert abc 5", "6",
       "373:(programming) Numberic convert abc 5"},
      {NewLangErrByCode("mn", "373", "x"), "373 x", "", "373:() 373 x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message, c.message);
    EXPECT_EQ(c.err.Level, c.level);
    EXPECT_EQ(c.err.Error(), c.text);
    EXPECT_EQ(c.err.Module, "linvarro");
    EXPECT_TRUE(c.err.FormError.is_null());
  }
  EXPECT_EQ(Format("%v", NewErrByCode("001")), "001:(internal) Authentication Failed");
  // A default-constructed Err stands for no error and prints as "<nil>", not as an empty text.
  Err none;
  EXPECT_EQ(Format("%v", none), "<nil>");
}

// Levels 7, 9, 99 and the empty text have no name and give an empty string rather than a failure.
TEST(Errors, LevelNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"1", "user"},      {"2", "hardware"},    {"3", "technical"}, {"4", "internal"},
      {"5", "network"},   {"6", "programming"}, {"7", ""},          {"8", "protocol"},
      {"", ""},           {"99", ""},           {"9", ""},
  };
  for (const auto& [level, name] : rows) EXPECT_EQ(LevelName(level), name) << level;
}

// Surplus arguments are appended, each after a space, and verbs without an argument vanish: "%s
// and %d" leaves " and ". A "%%" is not counted as a verb, so one argument is enough for "%d%%".
TEST(Errors, PrintMessageRepairsArgumentCounts) {
  EXPECT_EQ(printMessage("a %s", "x", 5), "a x 5");
  EXPECT_EQ(printMessage("%s and %d"), " and ");
  EXPECT_EQ(printMessage("v", true, "s", 2.5), "v true s 2.5");
  EXPECT_EQ(printMessage("%s %s", "a", "b"), "a b");
  EXPECT_EQ(printMessage("%d%%", 5), "5%");
}

TEST(Errors, MessageData) {
  MessageData empty;
  // Empty members are left out of the JSON, so a fresh object has no keys at all.
  EXPECT_EQ(nlohmann::json(empty).dump(), "{}");

  MessageData m;
  m.ByErrorCode("003", "x");
  EXPECT_EQ(m.Body, "Invalid Data x");
  EXPECT_EQ(m.Code, "003");
  EXPECT_EQ(m.Level, "6");
  EXPECT_EQ(m.Module, "linvarro");
  EXPECT_EQ(nlohmann::json(m).dump(),
            R"({"body":"Invalid Data x","code":"003","level":"6","module":"linvarro"})");

  // For an unknown code the body starts with the code, the level becomes "99" and Code is left as
  // it was, here "keep".
  MessageData unknown;
  unknown.Code = "keep";
  unknown.ByErrorCode("E098", "name");
  EXPECT_EQ(unknown.Body, "E098 name");
  EXPECT_EQ(unknown.Level, "99");
  EXPECT_EQ(unknown.Code, "keep");

  // With a language given, even the known code 003 takes the fallback form: code, language and
  // argument in the body, and level "99".
  MessageData lang;
  lang.ByErrorCodeWithLang("003", "en", "x");
  EXPECT_EQ(lang.Body, "003, en: x");
  EXPECT_EQ(lang.Level, "99");

  MessageData from;
  from.FromBaseError(NewErrByCode("002", "amount"));
  EXPECT_EQ(from.Body, "Bad Data amount");
  EXPECT_EQ(from.String(), "linvarro 002[6]: Bad Data amount <nil>");

  const auto back = nlohmann::json::parse(nlohmann::json(m).dump()).get<MessageData>();
  EXPECT_EQ(back.Body, m.Body);
  EXPECT_EQ(back.Level, m.Level);
}

// Captures log lines in memory. SetUp fixes level "info" and mode "DEV", so each test starts from
// the same settings whatever ran before it.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback holds a pointer to this fixture and can be called from several logging threads,
    // which is why it locks mu_ before it appends.
    SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    SetGlLogLevel("info");
    SetGlLibRunMode("DEV");
  }
  void TearDown() override {
    // The callback must be detached here: after the test the fixture is destroyed, and a later log
    // call would write into freed memory.
    SetLogOutput({});
    SetGlLogLevel("info");
    SetGlLibRunMode("");
  }
  // Returns a copy taken under the lock, so a test can walk the lines without holding it.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Only the number of lines is compared, not which ones came through. The count follows straight
// after the four calls, so a line has to reach the callback before its log call returns.
TEST_F(LogCapture, GatingByLevelAndRunMode) {
  struct Case {
    const char* level;
    const char* mode;
    size_t want;  // lines of info, warn, error, debug
  } cases[] = {
      {"info", "DEV", 4}, {"info", "PROD", 3}, {"minimal", "DEV", 1}, {"", "DEV", 1},
  };
  for (const auto& c : cases) {
    lines_.clear();
    SetGlLogLevel(c.level);
    SetGlLibRunMode(c.mode);
    LOGInfo("i");
    LOGWarn("w");
    LOGError("e");
    LOGDebug("d");
    EXPECT_EQ(Lines().size(), c.want) << c.level << "/" << c.mode;
  }
}

TEST_F(LogCapture, LineShape) {
  LOGInfo("hello %s %d", "x", 5);
  LOGError("ends\n");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // regex_match has to cover the whole line, so the single "\n" in the pattern also proves that
  // one line break was added to a message that had none.
  const std::regex info(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO \[/ cvnlib_base/errors_log_test\.cpp:\d+\] hello x 5\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], info)) << lines[0];
  // A message that already ends in a line break gets no second one.
  EXPECT_TRUE(lines[1].ends_with("] ends\n")) << lines[1];
  EXPECT_EQ(lines[1].find("\n\n"), std::string::npos);
}

// Eight threads with 200 lines each make 1600. A line torn by another thread would not end in its
// fifty "x" characters and the line break.
TEST_F(LogCapture, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LOGInfo("thread %d line %d %s", t, i, std::string(50, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) ASSERT_TRUE(l.ends_with(std::string(50, 'x') + "\n")) << l;
}

TEST(Log, FileAndLine) {
  EXPECT_TRUE(std::regex_match(GetFileAndLine(), std::regex(R"(cvnlib_base/errors_log_test\.cpp:\d+)")));
  // The module name, compared without regard to case, drops a matching leading folder:
  // "cvnlib_base/" is gone from the next result.
  SetGlModuleName("CVNLIB_BASE");
  EXPECT_TRUE(std::regex_match(GetFileAndLine(), std::regex(R"(errors_log_test\.cpp:\d+)")));
  // Puts back the name the other tests run under.
  SetGlModuleName("linvarro");
}

// Up to six digits stay as they are. From thirteen on, the first six and last four stay and the
// middle becomes "X": 13 digits leave 3 masked. Twelve digits are starred completely, and eight
// keep only the first six.
TEST(Log, MaskPan) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},
      {"12345", "12345"},
      {"123456", "123456"},
      {"12345678", "123456XX"},
      {"123456789012", "************"},
      {"1234567890123", "123456XXX0123"},
      {"4111111111111111", "411111XXXXXX1111"},
      {"1234567890123456789", "123456XXXXXXXXX6789"},
  };
  for (const auto& [pan, want] : rows) EXPECT_EQ(MaskPan(pan), want) << pan;
}

}  // namespace
}  // namespace cvnlib
