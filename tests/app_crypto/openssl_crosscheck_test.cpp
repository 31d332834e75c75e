// The configuration cipher and the host envelope against an independent implementation made
// of the openssl command line (openssl_crosscheck.sh), both ways.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "app/crypto/envelope.hpp"
#include "app/data/config.hpp"
#include "platform/random.hpp"
#include "support/files.hpp"
#include "support/test_keys.hpp"

namespace {

// The C++ calls and the script are given this same text. With a different key on one side, neither
// direction of the envelope test could open what the other sealed.
constexpr const char* kHostKey = "8899AABBCCDDEEFF00112233445566778899";

using support::ReadFile;
using support::WriteFile;

// Gives each test a fresh folder that holds the key file, the configuration file and the script's
// output. The member keys_ is constructed before SetUp runs and destroyed after TearDown, so it
// outlives every configuration call made here.
class OpensslCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of dir_,
    // and dir_ holds the real folder name afterwards.
    dir_ = (std::filesystem::temp_directory_path() / "xcheck-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    material_ = dir_ + "/keys.json";
    // The script is a separate process and cannot see keys in memory, so the material is handed
    // over as text in a file.
    WriteFile(material_, app::crypto::KeyMaterialToText(app::crypto::TestKeyMaterial()));
    const char* src = std::getenv("LINVARRO_SOURCE_DIR");
    // The environment variable wins, and the compiled-in path serves when it is unset.
    script_ = std::string(src ? src : LINVARRO_TEST_SOURCE_DIR_FALLBACK) +
              "/tests/app_crypto/openssl_crosscheck.sh";
    app::data::ResetConfigStateForTest();
    app::data::SetGlConfigFileName(dir_ + "/cvnConf.json");
  }
  void TearDown() override {
    app::data::ResetConfigStateForTest();
    std::filesystem::remove_all(dir_);
  }

  // Runs the script; its standard output, or a failure.
  std::string Script(const std::string& args) {
    const std::string out = dir_ + "/script.out";
    // Quotes keep a path with spaces in one piece. Errors go to a file of their own, because
    // callers compare the standard output exactly.
    const std::string cmd =
        "bash '" + script_ + "' " + args + " > '" + out + "' 2> '" + dir_ + "/script.err'";
    const int rc = std::system(cmd.c_str());
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function
    // returning a string.
    EXPECT_EQ(rc, 0) << cmd << "\n" << ReadFile(dir_ + "/script.err");
    return ReadFile(out);
  }

  support::TestKeys keys_;
  std::string dir_, material_, script_;
};

TEST_F(OpensslCrossCheck, ConfigurationFileBothWays) {
  // A file we save opens with the script.
  ASSERT_FALSE(app::data::UpdateConfig([](app::data::SysConfigData& c) {
    c.AppSettings.TerminalID = "13152021";
    c.AppSettings.MerchantName = "Дэлгүүр ХХК";
    c.AppLang = "en";
    c.PackageSize = 4096;
  }));
  const std::string plain =
      Script("config-decrypt '" + material_ + "' '" + app::data::GlConfigFileName() + "'");
  // The whole text is compared, so key order and spacing count as well as values.
  EXPECT_EQ(plain, app::data::ConfigToText(app::data::ReadConfig()));

  // A file sealed by the script loads.
  const std::string text =
      "{\n \"app_settings\": {\n  \"terminal_id\": \"T-77\"\n },\n \"app_lang\": \"en\",\n"
      " \"net_mode\": \"3G\"\n}";
  WriteFile(dir_ + "/plain.json", text);
  const std::string sealed = Script("config-encrypt '" + material_ + "' '" + dir_ + "/plain.json'");
  ASSERT_FALSE(sealed.empty());
  WriteFile(app::data::GlConfigFileName(), sealed);
  // Memory still holds the record saved above. Dropping it means the values checked below can only
  // come from the sealed file.
  app::data::ResetConfigStateForTest();
  app::data::LoadConfigs();
  const auto c = app::data::ReadConfig();
  EXPECT_EQ(c.AppSettings.TerminalID, "T-77");
  EXPECT_EQ(c.AppLang, "en");
  EXPECT_EQ(c.NetMode, "3G");
  EXPECT_EQ(ReadFile(app::data::GlConfigFileName()), sealed);  // loading does not rewrite
}

TEST_F(OpensslCrossCheck, HostEnvelopeBothWays) {
  // An ordered object keeps the keys as inserted, so dump() gives one predictable text to compare
  // with the script's output.
  const nlohmann::ordered_json value = {{"cv_ref_no", "A1"}, {"amount", "1000.00"}, {"n", 7}};
  std::string env;
  ASSERT_FALSE(app::crypto::EncryptIsoJSONv3(value, kHostKey, env));
  WriteFile(dir_ + "/env.txt", env);
  EXPECT_EQ(Script("envelope-open '" + material_ + "' " + kHostKey + " '" + dir_ + "/env.txt'"),
            value.dump());

  WriteFile(dir_ + "/body.json", "{\"status_code\":\"ok\",\"ret\":{\"iso_data_1\":\"0810\"}}");
  const std::string sealed = Script("envelope-seal '" + material_ + "' " + kHostKey +
                                    " 10 0 255 '" + dir_ + "/body.json'");
  ASSERT_GE(sealed.size(), 6u);
  // The arguments 10, 0 and 255 lead the envelope as two upper-case hex digits each: 0A, 00, FF.
  EXPECT_EQ(sealed.substr(0, 6), "0A00FF");
  nlohmann::ordered_json out;
  ASSERT_FALSE(app::crypto::DecryptIsoJSONv3(sealed, kHostKey, out));
  EXPECT_EQ(out["ret"]["iso_data_1"], "0810");
}

}  // namespace
