/*
 * Checks that message texts follow the selected language. The prepare calls switch one table
 * shared by the whole process, and the MsgMapText lookups read whichever table is current, while
 * BuildMsgMap returns a table of its own, so two languages can be compared side by side.
 */
#include "app/data/msg_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/data/config.hpp"

namespace {

// Only the exact "en" selects English here: the empty string, "mn" and even "EN" all give the
// Mongolian texts.
TEST(MsgMap, LanguagesAndKeys) {
  struct Case {
    const char* lang;
    const char* sale;
    const char* voidText;
  } cases[] = {
      {"en", "Transaction approved.", "Void transaction approved."},
      {"", "Гүйлгээ зөвшөөрөгдсөн.", "Буцаалтын гүйлгээ амжилттай."},
      {"mn", "Гүйлгээ зөвшөөрөгдсөн.", "Буцаалтын гүйлгээ амжилттай."},
      {"EN", "Гүйлгээ зөвшөөрөгдсөн.", "Буцаалтын гүйлгээ амжилттай."},
  };
  for (const auto& c : cases) {
    app::data::PrepareMsgMapFor(c.lang);
    EXPECT_EQ(app::data::MsgMapText("SALE", "000"), c.sale) << c.lang;
    EXPECT_EQ(app::data::MsgMapText("VOID-000"), c.voidText) << c.lang;
    EXPECT_EQ(app::data::MsgMapText("999"), "") << c.lang;
    EXPECT_FALSE(app::data::MsgMapHas("999"));
  }
  const auto en = app::data::BuildMsgMap("en"), mn = app::data::BuildMsgMap("mn");
  EXPECT_EQ(app::data::MsgMapKeys().size(), 131u);
  // A set drops duplicates, so an equal size shows that each of the 131 keys is listed once.
  EXPECT_EQ(
      std::set<std::string>(app::data::MsgMapKeys().begin(), app::data::MsgMapKeys().end()).size(),
      131u);
  EXPECT_EQ(en.size(), 131u);
  EXPECT_EQ(mn.size(), 131u);
  for (const auto& k : app::data::MsgMapKeys()) {
    EXPECT_FALSE(en.at(k).empty()) << k;
    EXPECT_FALSE(mn.at(k).empty()) << k;
  }
  EXPECT_EQ(en.at("D05"), "Up to date.");
  EXPECT_EQ(en.at("D06"), "Up to date.");
  // D05 and D06 share a text in English but not in Mongolian, so they must stay separate keys.
  EXPECT_NE(mn.at("D05"), mn.at("D06"));
  EXPECT_EQ(en.at("003"), "Invalid Data. %s");
  EXPECT_EQ(en.at("E002"), " Configure hiih shaardlagatai");
  EXPECT_EQ(en.at("401").rfind(en.at("400"), 0), 0u);  // 401 starts with 400's text
  EXPECT_EQ(app::data::MsgMapKeys().front(), "000");
  EXPECT_EQ(app::data::MsgMapKeys().back(), "E007");
}

TEST(MsgMap, PrepareFollowsTheConfiguredLanguage) {
  app::data::ResetConfigStateForTest();
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.AppLang = "en"; });
  app::data::PrepareMsgMap();
  EXPECT_EQ(app::data::MsgMapText("SKEY-000"), "Key download approved.");
  // The reset drops "en" from the configuration, and the next prepare then selects Mongolian.
  app::data::ResetConfigStateForTest();
  app::data::PrepareMsgMap();
  EXPECT_EQ(app::data::MsgMapText("SKEY-000"), "Түлхүүр татах амжилттай.");
}

// Lookups while the language flips never see a missing text.
TEST(MsgMap, SwitchingWhileReadingNeverYieldsEmpty) {
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (int i = 0; i < 300; ++i) app::data::PrepareMsgMapFor(i % 2 ? "en" : "mn");
    done = true;
  });
  int reads = 0;
  while (!done) {
    ASSERT_FALSE(app::data::MsgMapText("SALE-000").empty());
    ASSERT_FALSE(app::data::MsgMapText("E007").empty());
    ++reads;
  }
  flipper.join();
  // Without at least one pass of the loop, the test would succeed without having looked anything
  // up.
  EXPECT_GT(reads, 0);
}

}  // namespace
