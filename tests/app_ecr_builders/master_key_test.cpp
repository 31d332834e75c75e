// The master-key load: registry values COM_1..COM_3 opened under key-table entries 200..202.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/crypto/ciphers.hpp"
#include "app/ecr/builders_maintenance.hpp"
#include "fixture.hpp"

namespace app::ecr {
namespace {

using cvnlib::Bytes;
using testing::FromHex;

// The starting state is a good one: a key table made from the test key material and three registry
// values that open under it. The failure tests then spoil one thing and call PrepareMKAppData, so
// the error they see has a single cause.
class MasterKey : public testing::BuilderTest {
 public:
  void SetUp() override {
    BuilderTest::SetUp();
    // This comes before the loop because Seal takes its keys from the table loaded here.
    ASSERT_FALSE(crypto::UseKeyMaterial(crypto::TestKeyMaterial()));
    for (int i = 0; i < 3; ++i) {
      // A component is 32 hex digits, 16 bytes: for i = 1 the text is A1 followed by 11 22 up to
      // EE. The first byte differs per component, so the happy path would notice two of them
      // swapped.
      hex_[i] = cvnlib::Format("%02X", 0xA0 + i) + "11223344556677889900AABBCCDDEE";
      Put(i, Seal(i, hex_[i]));
    }
  }

  // The registry form of a text under entry 200 + i.
  std::string Seal(int i, std::string_view text) {
    // The entry must exist in the current table, because the component is dereferenced at once.
    // Call this before a test replaces the table.
    return crypto::Base64Encode(crypto::DLLEncrypt(text, *crypto::GlKeys()->Component(200 + i)));
  }
  // A failed ASSERT leaves only this helper, and the calling test carries on.
  void Put(int i, const std::string& value) {
    std::string err;
    ASSERT_TRUE(registry_->WriteString("SOFTWARE\\CORVANE_MK", kMasterKeyValues[i], value, &err));
  }

  std::string hex_[3];
};

TEST_F(MasterKey, HappyPathSendsTheThreeClearComponents) {
  cvnlib::SetGlLibRunMode("DEV");  // debug lines on: none may show a value
  testing::LogCapture log;
  cvnlib::DataElementList m;
  ASSERT_FALSE(PrepareMKAppData(m));
  EXPECT_EQ(m.EcrVersion, 1);
  EXPECT_EQ(m.EcrCommand, 0x88);
  ASSERT_EQ(m.Elements.size(), 3u);
  const char* tags[] = {"DBA1", "DBA2", "DBA3"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.Elements[i].Tag, tags[i]);
    EXPECT_EQ(m.Elements[i].Raw, FromHex(hex_[i]));
    EXPECT_EQ(m.Elements[i].Length, 16);
  }
  // The dump that the dialogue writes masks the components too.
  m.ShowTags("MK");
  // Finding the dump's heading proves that the capture holds the debug output; without it the
  // searches below would pass on an empty log.
  EXPECT_NE(log.text().find("MK Show Result START"), std::string::npos) << log.text();
  for (int i = 0; i < 3; ++i) {
    // The search skips the first four digits, so it finds the remaining 28 even where a line shows
    // the start of a component differently.
    EXPECT_EQ(log.text().find(hex_[i].substr(4)), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(Seal(i, hex_[i])), std::string::npos);
  }
  cvnlib::SetGlLibRunMode("");
}

TEST_F(MasterKey, MissingOrDamagedValueGives007AndNoMessage) {
  struct Case {
    const char* name;
    int index;
    std::function<std::string(MasterKey&)> value;  // "" removes the value
    const char* message;
  } cases[] = {
      {"COM_2 missing", 1, [](MasterKey&) { return std::string(); },
       "Not Found Registry Key hooson baina."},
      {"COM_3 of one character", 2, [](MasterKey&) { return std::string("Q"); },
       "Not Found Registry Key COM_3 buruu baina."},
      {"COM_3 not Base64", 2, [](MasterKey&) { return std::string("!!!!"); },
       "Not Found Registry Key COM_3 buruu baina."},
      // 12 bytes: no whole cipher blocks.
      {"COM_1 of 12 bytes", 0, [](MasterKey&) { return crypto::Base64Encode(Bytes(12, 0x41)); },
       "Not Found Registry Key COM_1 buruu baina."},
      // Opens under the wrong entry: garbage, not 16 bytes of hex.
      {"COM_2 sealed for entry 200", 1,
       [](MasterKey& t) { return t.Seal(0, "B111223344556677889900AABBCCDDEE"); },
       "Not Found Registry Key COM_2 buruu baina."},
      // Opens, but is short.
      {"COM_3 of 8 hex digits", 2, [](MasterKey& t) { return t.Seal(2, "A1B2C3D4"); },
       "Not Found Registry Key COM_3 buruu baina."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp and the previous case leave values behind. Deleting the key first makes the "missing"
    // case really missing.
    registry_->DeleteKey("SOFTWARE\\CORVANE_MK");
    const std::string value = c.value(*this);
    for (int i = 0; i < 3; ++i) {
      // The other two values are written back intact, so the message must come from the value at
      // c.index.
      if (i != c.index) Put(i, Seal(i, hex_[i]));
    }
    if (!value.empty()) Put(c.index, value);
    cvnlib::DataElementList m;
    m.EcrCommand = 0x99;  // must come back empty
    m.AddStringElement("DB81", "x");
    const auto err = PrepareMKAppData(m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "007");
    EXPECT_EQ(err->Message, c.message);
    EXPECT_TRUE(m.Elements.empty());
    EXPECT_EQ(m.EcrCommand, 0);
  }
}

TEST_F(MasterKey, NoKeyTableGives007) {
  // The registry values from SetUp stay good here, so the empty key table alone causes the 007.
  crypto::SetGlKeys(std::make_shared<crypto::KeySet>());
  cvnlib::DataElementList m;
  const auto err = PrepareMKAppData(m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "007");
  EXPECT_TRUE(m.Elements.empty());
}

}  // namespace
}  // namespace app::ecr
