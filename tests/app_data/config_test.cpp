/*
 * Drives the configuration store through its whole life: creating, loading, saving, resetting and
 * staging the encrypted file. The usual path is to put a record in memory, save it, drop the
 * memory state with ResetConfigStateForTest as a restart would, load again, and compare both the
 * record and the bytes on disk. Tests share process-wide state (the record, the file name, the
 * keys, the random source), so one that replaces any of it must put it back or rely on the
 * fixture's reset. Log text is captured where the message itself is part of the expected
 * behaviour.
 */
#include "app/data/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app/crypto/ciphers.hpp"
#include "app/data/device_info.hpp"
#include "config_fixture.hpp"
#include "platform/random.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace {

using app::data::SysConfigData;
using data_test::ConfigFixture;

using support::ReadFile;
using support::WriteFile;

// Finds the copies made of files that could not be decoded, by the marker in their names.
// Directory order is unspecified, so callers look at the count and use an element only when there
// is exactly one.
std::vector<std::string> SetAsideFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".unreadable-") != std::string::npos)
      out.push_back(e.path().string());
  return out;
}

// Compared byte for byte with the decrypted file, so the one-space indent and the key order are
// part of the expectation. An empty sub-terminal map writes no key at all, which is why
// sub_term_settings does not appear here.
const char* const kEmptyRecordText = R"({
 "app_settings": {},
 "cv_settings": {},
 "msp_settings": {},
 "token_settings": {},
 "txn_settings": {},
 "bank_mb_code": "",
 "serial": {
  "baud_rate": "",
  "read_block_size": "",
  "write_block_size": "",
  "read_timeout": "",
  "write_timeout": ""
 },
 "package_size": 0,
 "log_level": "",
 "app_lang": "",
 "is_rovidezoz": "",
 "net_mode": ""
})";

// A record with every field set, sub-terminals included.
SysConfigData FullRecord() {
  // The values differ from one another, so two fields swapped in reading or writing would show up
  // as an inequality. Other tests also lean on some of them, such as the language "en" and the
  // terminal number.
  SysConfigData c;
  auto& a = c.AppSettings;
  a.Indexes = "3,7,9";
  a.LastSuccessTxn = "l";
  a.PackageMaxSize = "p";
  a.PortNumber = "/dev/ttyUSB0";
  a.TerminalID = "13152021";
  a.TerminalSN = "SN1";
  a.MerchantID = "M1";
  a.MerchantName = "Дэлгүүр";
  a.Model = "Q80";
  a.ProlinVersion = "pv";
  a.PosFirmWare = "fw";
  a.TermAppName = "app";
  a.TermAppVersion = "1.2";
  a.ReaderType = "IM500";
  a.ReaderPortNumber = "r";
  a.PEDType = "ZT598";
  a.PEDPortNumber = "pp";
  a.DispenserType = "CRT-591";
  a.DispenserPortNumber = "dp";
  a.UPSType = "WEK";
  a.UPSPortNumber = "up";
  // Braced lists fill the members in the order they are declared, so reordering those structs
  // would shift these values without a compile error.
  c.CvSettings = {"d", "ap", "{}"};
  c.MspSettings = {"KIOSK", "2026-01-01", "ld", "pt", "un", "pn"};
  c.TokenSettings.TokenData = "tok";
  // Just three members are set, which lets the round-trip test check that the empty ones are not
  // written.
  app::data::InitTrcRespJSON sub;
  sub.TerminalID = "ST1";
  sub.MerchantID = "SM1";
  sub.NetEncKey = "00";
  c.OtherSettings["prg2"] = sub;
  c.TransactionSettings = {"ref9", "t9"};
  c.BankMbCode = "05";
  c.SerialProfile = {"115200", "1024", "512", "3000", "2000"};
  c.PackageSize = 10240;
  c.LogLevel = "info";
  c.AppLang = "en";
  c.IsRovidezoz = "1";
  c.NetMode = "3G";
  return c;
}

TEST_F(ConfigFixture, MissingFileIsCreatedWithTheEmptyRecord) {
  // Loading is what creates the file when none exists, and no save is called here.
  app::data::LoadConfigs();
  ASSERT_TRUE(std::filesystem::exists(File()));
  EXPECT_EQ(app::crypto::ConfigDecrypt(ReadFile(File())), kEmptyRecordText);
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  // The file must be readable and writable by its owner alone. The mask drops the file-type bits
  // that stat also returns in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(app::data::ReadConfig(), SysConfigData{});
}

TEST_F(ConfigFixture, FullRecordRoundTripsInKeyOrder) {
  app::data::SetConfigNoSave(FullRecord());
  ASSERT_FALSE(app::data::SaveConfigs());
  // Without this the comparison below would pass on the record still in memory, whatever the file
  // held.
  app::data::ResetConfigStateForTest();
  app::data::LoadConfigs();
  EXPECT_EQ(app::data::ReadConfig(), FullRecord());

  // An ordered parse keeps the keys as they stand in the file, whereas a plain nlohmann::json
  // would sort them and hide a wrong order.
  const auto j = nlohmann::ordered_json::parse(app::crypto::ConfigDecrypt(ReadFile(File())));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "app_settings", "cv_settings",  "msp_settings", "token_settings", "sub_term_settings",
      "txn_settings", "bank_mb_code", "serial",       "package_size",   "log_level",
      "app_lang",     "is_rovidezoz", "net_mode"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["app_settings"].begin().key(), "indexes");
  EXPECT_EQ(j["app_settings"]["version"], "1.2");
  // Key spelling is not uniform across sections: this one starts with a capital, and the
  // sub-terminal entries use terminal_ID. The file format depends on these exact spellings.
  EXPECT_EQ(j["msp_settings"].begin().key(), "InitMode");
  EXPECT_EQ(j["sub_term_settings"]["prg2"]["terminal_ID"], "ST1");
  EXPECT_EQ(j["sub_term_settings"]["prg2"].size(), 3u);  // empty keys left out
}

TEST_F(ConfigFixture, UndecodableFileStaysUntilTheFirstSaveCopiesItAside) {
  // Three ways for a file to be undecodable: text that was never sealed, no bytes at all, and a
  // well-formed sealing whose key is wrong.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"not the cipher", "this is not a configuration"},
      {"empty", ""},
      {"sealed under other keys", app::crypto::Base64Encode(app::crypto::DLLEncrypt(
                                      "{\"app_lang\":\"en\"}", app::crypto::ToBytes("other")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::data::ResetConfigStateForTest();
    // The set-aside copy of the previous case would break the counts below, which expect none
    // after loading and one after the first save.
    for (const auto& f : SetAsideFiles(dir_)) std::filesystem::remove(f);
    WriteFile(File(), c.content);
    support::LogCapture log;
    app::data::LoadConfigs();
    EXPECT_EQ(app::data::ReadConfig(), SysConfigData{});
    EXPECT_NE(log.Text().find("Config marshal error"), std::string::npos);
    // Loading changes nothing on disk: a restart before any save reads the same file.
    EXPECT_EQ(ReadFile(File()), c.content);
    EXPECT_TRUE(SetAsideFiles(dir_).empty());
    // Stands for a restart. The second load must find the same bytes, so the failed first load may
    // not have marked or changed the file.
    app::data::ResetConfigStateForTest();
    app::data::LoadConfigs();
    EXPECT_EQ(ReadFile(File()), c.content);
    // The first save keeps the old bytes under a new name, then writes the file.
    ASSERT_FALSE(app::data::SaveConfigs());
    const auto aside = SetAsideFiles(dir_);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), c.content);
    // The failed load left the empty record in memory, so that is what the first save writes.
    EXPECT_EQ(app::crypto::ConfigDecrypt(ReadFile(File())), kEmptyRecordText);
    // Later saves copy nothing more.
    ASSERT_FALSE(app::data::SaveConfigs());
    // Still one: the file now on disk is a good one, so there is nothing left to rescue.
    EXPECT_EQ(SetAsideFiles(dir_).size(), 1u);
  }
}

TEST_F(ConfigFixture, WrongTypesFillTheRestAndTheFileIsKeptUntilTheNextSave) {
  std::string enc;
  // Mixes a number for text, text for a number, a key the record does not have and a null, next to
  // two good values that must still be taken over.
  ASSERT_FALSE(app::crypto::ConfigEncrypt(
      R"({"app_settings":{"terminal_id":5,"merchant_id":"M"},"package_size":"big",)"
      R"("app_lang":"en","unknown_key":{"x":1},"net_mode":null})",
      enc));
  WriteFile(File(), enc);
  support::LogCapture log;
  app::data::LoadConfigs();
  const auto c = app::data::ReadConfig();
  EXPECT_EQ(c.AppSettings.MerchantID, "M");
  EXPECT_EQ(c.AppSettings.TerminalID, "");
  // The text "big" does not fit the number, so the field stays at its default of 0 and reading
  // goes on to app_lang.
  EXPECT_EQ(c.PackageSize, 0);
  EXPECT_EQ(c.AppLang, "en");
  // The message gives the path by struct member and then by JSON key, so the wrong entry can be
  // found in the file.
  EXPECT_NE(log.Text().find("cannot unmarshal number into field AppSettings.terminal_id"),
            std::string::npos);
  EXPECT_EQ(ReadFile(File()), enc);
  // Nothing is copied aside at load. Copying belongs to the first save, when the old bytes are
  // about to be replaced.
  EXPECT_TRUE(SetAsideFiles(dir_).empty());
}

// A registered file with one member of the wrong type: the registration the other members give
// survives any number of restarts, and the first save writes it back whole.
TEST_F(ConfigFixture, RegistrationSurvivesARestartAfterAPartlyUndecodableLoad) {
  SysConfigData reg = FullRecord();
  app::data::SetConfigNoSave(reg);
  ASSERT_FALSE(app::data::SaveConfigs());
  auto j = nlohmann::ordered_json::parse(app::crypto::ConfigDecrypt(ReadFile(File())));
  j["serial"]["baud_rate"] = 115200;  // a number where text belongs
  std::string enc;
  ASSERT_FALSE(app::crypto::ConfigEncrypt(j.dump(1), enc));
  WriteFile(File(), enc);
  // The expected record is the registration with just the mistyped field empty. Losing any other
  // member would leave the terminal unregistered or misconfigured after a restart.
  SysConfigData want = reg;
  want.SerialProfile.BaudRate.clear();
  // Two rounds, because a first load that damaged the file would go unnoticed until the second
  // one.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    app::data::ResetConfigStateForTest();
    app::data::LoadConfigs();
    EXPECT_EQ(app::data::ReadConfig(), want);
    EXPECT_TRUE(app::data::ReadConfig().IsInitialised());
  }
  // This is the first save since the faulty file was loaded, so it sets the old file aside before
  // writing the corrected record.
  ASSERT_FALSE(
      app::data::UpdateConfig([](SysConfigData& c) { c.SerialProfile.BaudRate = "9600"; }));
  ASSERT_EQ(SetAsideFiles(dir_).size(), 1u);
  app::data::ResetConfigStateForTest();
  support::LogCapture log;
  app::data::LoadConfigs();
  // The rewritten file holds text in every text field again, so the next load has nothing to
  // complain about.
  EXPECT_EQ(log.Text().find("Config marshal error"), std::string::npos);
  want.SerialProfile.BaudRate = "9600";
  EXPECT_EQ(app::data::ReadConfig(), want);
}

// A save cut short leaves "<file>.tmp-XXXXXX" beside the file; the next start removes exactly
// those.
TEST_F(ConfigFixture, LeftoversOfAnInterruptedSaveAreRemovedAtLoad) {
  app::data::SetConfigNoSave(FullRecord());
  ASSERT_FALSE(app::data::SaveConfigs());
  const std::string before = ReadFile(File());
  // A leftover counts as ours only with the exact file name, ".tmp-" and six characters. The
  // literal XXXXXX also matches, since it has six too.
  const std::vector<std::string> stale = {"cvnConf.json.tmp-a1B2c3", "cvnConf.json.tmp-XXXXXX"};
  // Near misses that must stay: "short" has five characters after the dash, "toolong1" has eight,
  // one belongs to another file name, and the last has no ".tmp-" part.
  const std::vector<std::string> kept = {"cvnConf.json.tmp-short", "cvnConf.json.tmp-toolong1",
                                         "other.json.tmp-a1B2c3", "cvnConf.json.bak"};
  for (const auto& n : stale) WriteFile(dir_ + "/" + n, "half a save");
  for (const auto& n : kept) WriteFile(dir_ + "/" + n, "not ours");
  app::data::ResetConfigStateForTest();
  support::LogCapture log;
  app::data::LoadConfigs();
  for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + n)) << n;
  EXPECT_NE(log.Text().find("cvnConf.json.tmp-a1B2c3"), std::string::npos);
  // Clearing the leftovers must not touch the real file, which is still the last complete save.
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_EQ(app::data::ReadConfig(), FullRecord());
}

TEST_F(ConfigFixture, WithoutTheKeyTableNothingIsCreatedOrOverwritten) {
  app::data::SetConfigNoSave(FullRecord());
  ASSERT_FALSE(app::data::SaveConfigs());
  const std::string before = ReadFile(File());
  // SetGlKeys hands back the set it replaces. It is kept so that the end of the test can publish
  // it again.
  const auto saved = app::crypto::SetGlKeys(nullptr);  // the table could not be prepared
  app::data::ResetConfigStateForTest();
  app::data::LoadConfigs();
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_TRUE(SetAsideFiles(dir_).empty());
  // Saving must fail before the file is opened for writing, since without keys it could only
  // replace a good file with something unreadable.
  auto err = app::data::SaveConfigs();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "CONF");
  EXPECT_EQ(err->Message, "CONF Crypto Error");
  EXPECT_EQ(ReadFile(File()), before);

  // With the file gone, a load would normally create one. Without keys it must leave the folder as
  // it is.
  std::filesystem::remove(File());
  app::data::LoadConfigs();
  EXPECT_FALSE(std::filesystem::exists(File()));
  app::crypto::SetGlKeys(saved);
}

// A save itself keeps what is in memory; a change through UpdateConfig whose save fails is
// undone when its caller answers the failure, so that failure means nothing changed.
TEST_F(ConfigFixture, FailedWriteIsWriteErrorAndUpdateConfigUndoesTheChangeWhenAsked) {
  app::data::ChangeConfigNoSave([](SysConfigData& c) {
    c.AppLang = "mn";
    c.AppSettings.PortNumber = "/dev/ttyS0";
  });
  ASSERT_FALSE(app::data::SaveConfigs());
  const SysConfigData before = app::data::ReadConfig();
  // The folder is a regular file: no write can succeed, not even as root.
  WriteFile(dir_ + "/not-a-folder", "x");
  // Two different causes, a parent folder that does not exist and a parent that is a file, must
  // give the same error to the caller.
  for (const std::string& name :
       {dir_ + "/missing-folder/cvnConf.json", dir_ + "/not-a-folder/cvnConf.json"}) {
    SCOPED_TRACE(name);
    app::data::SetGlConfigFileName(name);
    // Two fields in different parts of the record are changed, so an undo that restored only one
    // of them would be caught by comparing whole records.
    auto change = [](SysConfigData& c) {
      c.AppLang = "en";
      c.AppSettings.PortNumber = "/dev/ttyUSB9";
    };
    // Undo is passed explicitly. The call further down leaves the argument out and gets the
    // default, which keeps the change in memory.
    auto err = app::data::UpdateConfig(change, app::data::OnSaveFailure::Undo);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "CONF");
    EXPECT_EQ(err->Message, "CONF Write Error");
    EXPECT_EQ(app::data::ReadConfig(), before);

    // Callers that only log the failure keep the change.
    err = app::data::UpdateConfig(change);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message, "CONF Write Error");
    EXPECT_EQ(app::data::ReadConfig().AppSettings.PortNumber, "/dev/ttyUSB9");
    // Puts the starting record back, so that the next step does not begin with the change just
    // kept.
    app::data::SetConfigNoSave(before);

    // The change is made first and saved separately. SaveConfigs has no earlier record to go back
    // to, so "en" stays in memory although the write failed.
    app::data::ChangeConfigNoSave([](SysConfigData& c) { c.AppLang = "en"; });
    err = app::data::SaveConfigs();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message, "CONF Write Error");
    EXPECT_EQ(app::data::ReadConfig().AppLang, "en");
    app::data::SetConfigNoSave(before);
  }
}

TEST_F(ConfigFixture, ResetKeepsOnlyTheLanguage) {
  app::data::SetConfigNoSave(FullRecord());
  // State outside the record is filled as well, because a reset has to clear the decoded
  // sub-terminal map and bring back the access-token flag too.
  app::data::SetGlCvOtherSettingData({{"prg2", {}}});
  app::data::GlDeviceInfo().SetLinvarNeedAccessToken(false);
  ASSERT_FALSE(app::data::ResetConfigs());
  SysConfigData want;
  // The language comes from FullRecord, and everything else must equal a default-constructed
  // record.
  want.AppLang = "en";
  EXPECT_EQ(app::data::ReadConfig(), want);
  EXPECT_TRUE(app::data::GlCvOtherSettingData().empty());
  EXPECT_TRUE(app::data::GlDeviceInfo().GetLinvarNeedAccessToken());
  const auto j = nlohmann::ordered_json::parse(app::crypto::ConfigDecrypt(ReadFile(File())));
  EXPECT_EQ(j["app_lang"], "en");
  // Searching the whole text for the terminal number finds it under any key, not only where it is
  // normally kept.
  EXPECT_EQ(j.dump().find("13152021"), std::string::npos);
  EXPECT_FALSE(j.contains("sub_term_settings"));
}

TEST_F(ConfigFixture, SubTerminalSettingsSurviveLoadAndSave) {
  std::string enc;
  const std::string text =
      R"({"sub_term_settings":{"b":{"terminal_ID":"T2"},"a":{"merchant_ID":"M1","pin":"1234"}}})";
  ASSERT_FALSE(app::crypto::ConfigEncrypt(text, enc));
  WriteFile(File(), enc);
  app::data::LoadConfigs();
  ASSERT_FALSE(app::data::SaveConfigs());
  const auto j = nlohmann::ordered_json::parse(app::crypto::ConfigDecrypt(ReadFile(File())));
  // The entries went in as "b" then "a" and come out sorted by name, while inside an entry only
  // the members that were set are written.
  EXPECT_EQ(j["sub_term_settings"].dump(),
            R"({"a":{"merchant_ID":"M1","pin":"1234"},"b":{"terminal_ID":"T2"}})");
}

TEST_F(ConfigFixture, PrepareCvSettingDecodesTheStoredRecords) {
  SysConfigData c;
  // Set before the two calls to EncryptWithSettingsKey, which take this record. PrepareCvSetting
  // must later see the same settings to open what they sealed.
  c.AppSettings.Indexes = "3,7,9";
  app::data::InitTrcRespJSON reg;
  reg.TerminalID = "13152021";
  reg.NetEncKey = "00112233445566778899AABBCCDDEEFF";
  const nlohmann::ordered_json regJson = reg;
  ASSERT_FALSE(app::data::EncryptWithSettingsKey(c, regJson.dump(), c.CvSettings.Data));
  ASSERT_FALSE(app::data::EncryptWithSettingsKey(c, R"({"batch_no":2,"trace_no":41})",
                                                 c.CvSettings.AppParams));
  // Unlike the two fields above, this one is stored as plain JSON and not sealed.
  c.CvSettings.Other = R"({"prg2":{"terminal_ID":"ST1","merchant_ID":"SM1"}})";
  app::data::SetConfigNoSave(c);
  app::data::PrepareCvSetting();
  EXPECT_EQ(app::data::GlCvSettingData(), reg);
  EXPECT_EQ(app::data::GlCvAppParamsSettingData().TraceNo, 41);
  EXPECT_EQ(app::data::GlCvAppParamsSettingData().BatchNo, 2);
  ASSERT_TRUE(app::data::FindCvOtherSetting("prg2"));
  EXPECT_EQ(app::data::FindCvOtherSetting("prg2")->MerchantID, "SM1");
  // A name that is not in the map gives an empty result rather than a default entry.
  EXPECT_FALSE(app::data::FindCvOtherSetting("prg3"));

  // Stored text that does not decode keeps the previous value; an empty `other` gives an
  // empty map.
  support::LogCapture log;
  c.CvSettings.Data = "garbage";
  c.CvSettings.AppParams.clear();
  c.CvSettings.Other.clear();
  app::data::SetConfigNoSave(c);
  app::data::PrepareCvSetting();
  // The unreadable text did not wipe the registration decoded a moment ago; a running terminal
  // keeps working with it.
  EXPECT_EQ(app::data::GlCvSettingData(), reg);
  EXPECT_TRUE(app::data::GlCvOtherSettingData().empty());
  EXPECT_NE(log.Text().find("GlCvSettingData Json convert Problem"), std::string::npos);
  // Valid JSON of the wrong shape: an array where an object keyed by name is expected. It must be
  // reported like text that does not parse.
  c.CvSettings.Other = "[1]";
  app::data::SetConfigNoSave(c);
  app::data::PrepareCvSetting();
  EXPECT_NE(log.Text().find("GlCvOtherSettingData Json convert Problem"), std::string::npos);
}

// Only a file of whole cipher blocks that deciphers to no JSON is put down to another key set;
// the message names the variable that chooses the set.
TEST_F(ConfigFixture, AFileSealedUnderAnotherKeySetIsSaidToBe) {
  // Sealed with the right keys and valid as JSON, so only the field type is wrong. Blaming the key
  // set here would send the operator the wrong way.
  std::string wrongType;
  ASSERT_FALSE(app::crypto::ConfigEncrypt(R"({"package_size":"many"})", wrongType));
  const struct {
    const char* name;
    std::string content;
    bool other_set;
  } cases[] = {
      {"sealed under other keys",
       app::crypto::Base64Encode(
           app::crypto::DLLEncrypt("{\"app_lang\":\"en\"}", app::crypto::ToBytes("other"))),
       true},
      {"not the cipher", "this is not a configuration", false},
      {"opened, wrong field type", wrongType, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::data::ResetConfigStateForTest();
    WriteFile(File(), c.content);
    support::LogCapture log;
    app::data::LoadConfigs();
    EXPECT_NE(log.Text().find("Config marshal error"), std::string::npos);
    const std::string said =
        "it was sealed under another key set; start the service with LINVARRO_KEY_MATERIAL "
        "naming that set's file";
    // Compares two truth values, so the hint must appear in the first case and must be missing
    // from the other two.
    EXPECT_EQ(log.Text().find(said) != std::string::npos, c.other_set) << log.Text();
  }
}

TEST_F(ConfigFixture, TextsThatDoNotDecodeNeverShowTheirSecretsInTheLog) {
  const std::string secret = "AUTH-PASS-Zx81";
  // Opens 30000 objects without closing one. Loading has to end in a logged parse error, not run
  // out of stack.
  std::string deep;
  for (int i = 0; i < 30000; ++i) deep += "{\"a\":";
  SysConfigData base;
  base.AppSettings.Indexes = "3,7,9";
  // Each case says where its text goes: an empty place means the text is sealed as the whole file
  // and loaded, otherwise it fills one field that PrepareCvSetting decodes.
  struct Case {
    const char* name;
    std::string plain;
    std::function<void(SysConfigData&, const std::string&)> place;  // empty: the whole file
    const char* line;
  };
  auto sealed = [](SysConfigData& c, const std::string& plain, std::string& into) {
    // ASSERT leaves only this lambda, so after a failure the case goes on with an empty field, and
    // the test is already marked as failed.
    ASSERT_FALSE(app::data::EncryptWithSettingsKey(c, plain, into));
  };
  // The secret always sits near the point where parsing stops: before a missing closing quote, a
  // raw control character or the invalid escape \q. A parser message that quotes the text it last
  // read would therefore print it.
  const Case cases[] = {
      {"file cut in a secret", R"({"app_settings":{"auth_pass":")" + secret, nullptr,
       "Config marshal error json: parse error at"},
      {"file nested too deep", R"({"auth_pass":")" + secret + "\",\"x\":" + deep, nullptr,
       "Config marshal error json: parse error at byte"},
      {"registration data", R"({"network_encryption_key":")" + secret + "\x01\"}",
       [&](SysConfigData& c, const std::string& p) { sealed(c, p, c.CvSettings.Data); },
       "GlCvSettingData Json convert Problem json: parse error at"},
      {"parameters", R"({"batch_no":")" + secret,
       [&](SysConfigData& c, const std::string& p) { sealed(c, p, c.CvSettings.AppParams); },
       "GlCvAppParamsSettingData Json convert Problem json: parse error at"},
      {"sub-terminal map", R"({"prg2":{"auth_pass":")" + secret + "\\q\"}}",
       [](SysConfigData& c, const std::string& p) { c.CvSettings.Other = p; },
       "GlCvOtherSettingData Json convert Problem json: parse error at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::data::ResetConfigStateForTest();
    support::LogCapture log;
    if (!c.place) {
      std::string enc;
      ASSERT_FALSE(app::crypto::ConfigEncrypt(c.plain, enc));
      WriteFile(File(), enc);
      app::data::LoadConfigs();
    } else {
      // A fresh copy for each case, so one case's broken field cannot cause the log line expected
      // from another.
      SysConfigData cfg = base;
      c.place(cfg, c.plain);
      app::data::SetConfigNoSave(cfg);
      app::data::PrepareCvSetting();
    }
    // Checked together with the next line: an empty log would also be free of the secret, so the
    // error must have been reported first.
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find(secret), std::string::npos) << log.Text();
  }
}

TEST_F(ConfigFixture, RandomIndexesAreDrawnOnceBelow255) {
  // Scripted numbers make the drawn text predictable: 12, 0 and 254 must come out as "12,0,254",
  // with both ends of the range included.
  auto rnd = std::make_shared<platform::ScriptedRandomSource>();
  auto previous = platform::SetRandomSource(rnd);
  rnd->PushUniform({12, 0, 254});
  SysConfigData c;
  app::data::GetRandomIndexes(c);
  EXPECT_EQ(c.AppSettings.Indexes, "12,0,254");
  // Fresh numbers are ready, but the record already has its indexes and they must not change. Data
  // sealed under the settings would otherwise no longer open.
  rnd->PushUniform({1, 2, 3});
  app::data::GetRandomIndexes(c);
  EXPECT_EQ(c.AppSettings.Indexes, "12,0,254");
  // The source is process-wide. It is put back here so that the loop below, and later tests, draw
  // from the real generator.
  platform::SetRandomSource(previous);

  // The real generator never draws 255.
  for (int i = 0; i < 200; ++i) {
    // A new record each time, because one that already has indexes would not be drawn for again.
    SysConfigData d;
    app::data::GetRandomIndexes(d);
    // The start value -1 lies outside the allowed range, so a number that was not read could not
    // pass as a drawn one.
    int a = -1, b = -1, e = -1;
    ASSERT_EQ(std::sscanf(d.AppSettings.Indexes.c_str(), "%d,%d,%d", &a, &b, &e), 3);
    for (int v : {a, b, e}) ASSERT_TRUE(v >= 0 && v <= 254) << d.AppSettings.Indexes;
  }
}

TEST_F(ConfigFixture, TraceNumberIsStoredBackAndWraps) {
  int64_t trace = -1;
  // The second member is the trace counter: 5 becomes 6, and the first member keeps its 1.
  app::data::SetGlCvAppParamsSettingData({1, 5});
  ASSERT_FALSE(app::data::AdvanceTraceNo(trace));
  EXPECT_EQ(trace, 6);
  // After a restart the counter goes on from the stored value.
  app::data::ResetConfigStateForTest();
  // Loading brings back only the stored record. PrepareCvSetting then decodes the counter from it,
  // so both calls are needed, in this order.
  app::data::LoadConfigs();
  app::data::PrepareCvSetting();
  EXPECT_EQ(app::data::GlCvAppParamsSettingData(), (app::data::SystemParams{1, 6}));
  ASSERT_FALSE(app::data::AdvanceTraceNo(trace));
  EXPECT_EQ(trace, 7);

  // The step from 99998 would give 99999, which wraps to 0, so 99998 is the highest number handed
  // out. The next call goes on with 1.
  app::data::SetGlCvAppParamsSettingData({0, 99998});
  ASSERT_FALSE(app::data::AdvanceTraceNo(trace));
  EXPECT_EQ(trace, 0);
  ASSERT_FALSE(app::data::AdvanceTraceNo(trace));
  EXPECT_EQ(trace, 1);
}

// Reads the record straight from disk without going through LoadConfigs, so the state in memory,
// and an open stage, stay as they are while the file is inspected.
SysConfigData FileRecord(const std::string& path) {
  SysConfigData c;
  from_json(nlohmann::ordered_json::parse(app::crypto::ConfigDecrypt(ReadFile(path))), c);
  return c;
}

// What a registration changes while its stage is open (its own thread's changes) stays out of
// the file whoever saves meanwhile; the other threads' changes are saved at once.
TEST_F(ConfigFixture, AStageKeepsItsThreadsChangesOutOfTheFileUntilItsCommit) {
  app::data::ChangeConfigNoSave([](SysConfigData& c) { c.AppLang = "mn"; });
  ASSERT_FALSE(app::data::SaveConfigs());
  // Runs a step on a thread of its own and waits for it. A stage tells changes apart by thread,
  // and joining at once keeps the order of steps fixed.
  auto other = [](const std::function<void()>& f) { std::thread(f).join(); };
  {
    app::data::ConfigStage stage(true);
    ASSERT_TRUE(stage.Open());
    app::data::ChangeConfigNoSave([](SysConfigData& c) {
      c.CvSettings.Data = "sealed-registration";
      c.AppSettings.TerminalID = "13152021";
      c.AppSettings.Indexes = "1,2,3";
    });
    // The group form changes the record and the decoded settings in one step. It reports success
    // although the staged values are held back from the file.
    ASSERT_FALSE(app::data::UpdateConfigGroup([](SysConfigData& c, app::data::CvSettingState& cv) {
      c.TokenSettings.TokenData = "sealed-token";
      cv.CvSettingData.AuthUser = "user";
    }));
    EXPECT_TRUE(app::data::ReadConfig().IsInitialised());  // in memory it counts at once
    other([] {
      EXPECT_FALSE(app::data::UpdateConfig([](SysConfigData& c) { c.AppLang = "en"; }));
      EXPECT_FALSE(app::data::ConfigStage().Open());  // one stage at a time
      // The own token can only be one granted for the registration's credentials: it waits for
      // the commit whoever stores it.
      EXPECT_FALSE(app::data::UpdateConfigGroup([](SysConfigData& c, app::data::CvSettingState&) {
        c.TokenSettings.TokenData = "sealed-token-of-another-request";
      }));
    });
    // In memory the last writer wins whichever thread it was. Only what goes to the file is
    // filtered.
    EXPECT_EQ(app::data::ReadConfig().TokenSettings.TokenData, "sealed-token-of-another-request");
    // The other thread's language is there, while the registration, terminal number, indexes and
    // both tokens are still held back.
    const SysConfigData file = FileRecord(File());
    EXPECT_EQ(file.AppLang, "en");
    EXPECT_FALSE(file.IsInitialised());
    EXPECT_EQ(file.AppSettings.TerminalID, "");
    EXPECT_EQ(file.AppSettings.Indexes, "");
    EXPECT_EQ(file.TokenSettings.TokenData, "");
    // A save of the stage's own thread writes no more.
    ASSERT_FALSE(app::data::SaveConfigs());
    EXPECT_FALSE(FileRecord(File()).IsInitialised());
    // Must come before the closing brace, since a stage destroyed without a commit takes its
    // changes back.
    ASSERT_FALSE(stage.Commit());
  }
  const SysConfigData file = FileRecord(File());
  // After the commit nothing is held back any more, so file and memory hold the same record.
  EXPECT_EQ(file, app::data::ReadConfig());
  EXPECT_EQ(file.CvSettings.Data, "sealed-registration");
  EXPECT_EQ(file.TokenSettings.TokenData, "sealed-token-of-another-request");  // the later one
  EXPECT_EQ(file.AppLang, "en");
  EXPECT_EQ(app::data::GlCvSettingData().AuthUser, "user");
}

// A stage that ends without its commit takes back only its own thread's changes: settings
// saved by others meanwhile stay, in memory and in the file, even those the stage changed too.
TEST_F(ConfigFixture, AStageWithoutCommitTakesBackOnlyItsOwnChanges) {
  // The endings share one setup and differ only in what happens to the stage just before it goes
  // out of scope.
  struct Ending {
    const char* name;
    std::function<void(app::data::ConfigStage&)> end;
  };
  const Ending endings[] = {
      {"dropped", [](app::data::ConfigStage&) {}},
      {"commit fails",
       [this](app::data::ConfigStage& stage) {
         // The folder does not exist, so the commit cannot write. The name is put back afterwards
         // because the checks below read the original file.
         app::data::SetGlConfigFileName(dir_ + "/missing-folder/cvnConf.json");
         EXPECT_TRUE(stage.Commit());
         app::data::SetGlConfigFileName(File());
       }},
      {"reset meanwhile",
       [this](app::data::ConfigStage& stage) {
         ASSERT_FALSE(app::data::ResetConfigs());
         // The registration goes on storing what it obtains: none of it reaches the file.
         ASSERT_FALSE(
             app::data::UpdateConfigGroup([](SysConfigData& c, app::data::CvSettingState&) {
               c.CvSettings.Data = "sealed-registration-after-reset";
               c.TokenSettings.TokenData = "sealed-token-after-reset";
             }));
         const SysConfigData file = FileRecord(File());
         EXPECT_FALSE(file.IsInitialised());
         EXPECT_EQ(file.TokenSettings.TokenData, "");
         // The reset ended what the stage stood for, so the commit is refused with an error of its
         // own instead of writing a registration over the reset file.
         const auto err = stage.Commit();
         ASSERT_TRUE(err);
         EXPECT_EQ(err->Message, "CONF Stage Error");
       }},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    app::data::ResetConfigStateForTest();
    app::data::SetGlConfigFileName(File());
    app::data::ChangeConfigNoSave([](SysConfigData& c) { c.AppLang = "mn"; });
    ASSERT_FALSE(app::data::SaveConfigs());
    {
      app::data::ConfigStage stage;
      // DispenserPortNumber is changed here and again by the other thread below. Taking the stage
      // back must not bring back the value from before both changes.
      app::data::ChangeConfigNoSave([](SysConfigData& c) {
        c.CvSettings.Data = "sealed-registration";
        c.AppSettings.DispenserPortNumber = "/dev/ttyREG";
      });
      app::data::InitTrcRespJSON reg;
      reg.AuthUser = "user";
      // The decoded registration lives outside the record but belongs to the stage as well:
      // AuthUser is empty again once the stage is dropped or its commit fails.
      app::data::SetGlCvSettingData(reg);
      // Saved from another thread while the stage is open, so these four values reach the file at
      // once and must survive the stage's end.
      std::thread([] {
        EXPECT_FALSE(app::data::UpdateConfig([](SysConfigData& c) {
          c.AppLang = "en";
          c.NetMode = "3G";
          c.PackageSize = 4096;
          c.AppSettings.DispenserPortNumber = "/dev/ttyKIOSK";
        }));
      }).join();
      // In memory the later change wins, as without a stage.
      EXPECT_EQ(app::data::ReadConfig().AppSettings.DispenserPortNumber, "/dev/ttyKIOSK");
      e.end(stage);
    }
    const SysConfigData now = app::data::ReadConfig();
    EXPECT_FALSE(now.IsInitialised());
    // After a reset the decoded registration stays in memory, while the record itself is no longer
    // initialised. In the other endings both are taken back.
    EXPECT_EQ(app::data::GlCvSettingData().AuthUser, std::string(e.name) == "reset meanwhile"
                                                         ? "user"  // kept until restart
                                                         : "");
    if (std::string(e.name) == "reset meanwhile") {
      EXPECT_EQ(now.AppLang, "en");  // a reset keeps only the language
      continue;
    }
    EXPECT_EQ(now.AppLang, "en");
    EXPECT_EQ(now.NetMode, "3G");
    EXPECT_EQ(now.PackageSize, 4096);
    EXPECT_EQ(now.AppSettings.DispenserPortNumber, "/dev/ttyKIOSK");
    // File and memory must agree in the end, or a restart would change the settings in use.
    EXPECT_EQ(FileRecord(File()), now);
  }
}

// A reset that must stay undoable keeps the file it erases beside it and logs where.
TEST_F(ConfigFixture, ResetKeepingTheFileSetsTheOldFileAside) {
  app::data::SetConfigNoSave(FullRecord());
  ASSERT_FALSE(app::data::SaveConfigs());
  // The bytes are kept as sealed, so the copy can be compared exactly and could be put back as the
  // configuration file.
  const std::string old = ReadFile(File());
  support::LogCapture log;
  ASSERT_FALSE(app::data::ResetConfigsKeepingFile());
  EXPECT_FALSE(app::data::ReadConfig().IsInitialised());
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    if (e.path().filename().string().rfind("cvnConf.json.reset-", 0) == 0)
      aside.push_back(e.path().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), old);
  // The log must give the full path of the copy, since its name has a part that is not known
  // beforehand.
  EXPECT_NE(log.Text().find("set aside as " + aside[0]), std::string::npos);
  // The copy holds the same data as the original, so it too must be open to its owner alone.
  EXPECT_EQ((std::filesystem::status(aside[0]).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Writers change many fields at once and save while readers open the file: the file always
// decrypts to a whole record, never a mix of two.
TEST_F(ConfigFixture, ConcurrentUpdatesAlwaysLeaveAWholeRecord) {
  constexpr int kWriters = 4, kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> checked{0};
  // A writer puts the same id into five fields spread over the record. If any of them differs, the
  // file mixes two updates.
  auto consistent = [](const nlohmann::ordered_json& j) {
    const std::string id = j["app_settings"].value("terminal_id", "");
    return j["app_settings"].value("merchant_id", "") == id &&
           j["app_settings"].value("model", "") == id && j.value("bank_mb_code", "") == id &&
           j["serial"].value("baud_rate", "") == id;
  };
  std::thread reader([&] {
    while (!done) {
      std::string text = ReadFile(File());
      // Until the first save there is no file to read, so an empty text means "not yet" and is not
      // counted as checked.
      if (text.empty()) continue;
      const auto j = nlohmann::ordered_json::parse(app::crypto::ConfigDecrypt(text));
      EXPECT_TRUE(consistent(j)) << j.dump();
      ++checked;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int r = 0; r < kRounds; ++r) {
        // Ids never repeat, because rounds stay below 1000: writer 2 in round 5 uses 2005. A mix
        // of two updates therefore always shows.
        const std::string id = std::to_string(w * 1000 + r);
        EXPECT_FALSE(app::data::UpdateConfig([&](SysConfigData& c) {
          c.AppSettings.TerminalID = id;
          c.AppSettings.MerchantID = id;
          c.AppSettings.Model = id;
          c.BankMbCode = id;
          c.SerialProfile.BaudRate = id;
        }));
        // Another writer may have changed the record since, so the fields are compared with each
        // other and not with this writer's own id.
        const auto snap = app::data::ReadConfig();
        EXPECT_EQ(snap.AppSettings.TerminalID, snap.BankMbCode);
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after all writers are joined, so the reader keeps checking through the last save.
  done = true;
  reader.join();
  const auto j = nlohmann::ordered_json::parse(app::crypto::ConfigDecrypt(ReadFile(File())));
  EXPECT_TRUE(consistent(j));
  // With the writers finished, the file must hold the newest record. A slower, older save landing
  // last would leave an earlier id here.
  EXPECT_EQ(j["app_settings"]["terminal_id"], app::data::ReadConfig().AppSettings.TerminalID);
  // Guards against a reader that never saw a file, which would make the checks inside its loop
  // pass without having run.
  EXPECT_GT(checked.load(), 0);
}

}  // namespace
