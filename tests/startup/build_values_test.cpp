// Build values, the update address by run mode, and the JSON form of the commands' output.
#include <gtest/gtest.h>

#include "app/api/startup.hpp"

namespace app::api {
namespace {

// Checks three pure text results: the build values after CompleteBuildValues, the update address
// derived from the run mode, and the JSON text printed for a record. Only an empty run mode
// triggers replacement, and then all three values change together, so a version never appears
// beside a default run mode. A run mode that is set leaves the rest untouched, even when they are
// empty.
TEST(BuildValuesTest, AnEmptyRunModeReplacesAllThreeValues) {
  struct Case {
    BuildValues given, expected;
  };
  const Case cases[] = {
      {{"", "", ""}, {"1.0.4.60", "DEV", "2099-01-01 No Setup"}},
      // The run mode alone decides: a version or date without it is replaced too.
      {{"1.0.4.153", "", "2024-11-18T11:33:56"}, {"1.0.4.60", "DEV", "2099-01-01 No Setup"}},
      {{"1.0.4.153", "PROD", "2024-11-18T11:33:56"}, {"1.0.4.153", "PROD", "2024-11-18T11:33:56"}},
      {{"", "STAGE", ""}, {"", "STAGE", ""}},
  };
  for (const auto& c : cases) {
    const BuildValues b = CompleteBuildValues(c.given);
    EXPECT_EQ(b.version, c.expected.version);
    EXPECT_EQ(b.run_mode, c.expected.run_mode);
    EXPECT_EQ(b.build_date, c.expected.build_date);
  }
}

TEST(BuildValuesTest, TheUpdateAddressFollowsTheRunMode) {
  // The update host is process-wide, so it is saved here and put back on the last line. The checks
  // between are EXPECTs, which do not leave the test early, so a mismatch cannot skip the restore.
  const std::string host = GlUpdateServerHost();
  SetGlUpdateServerHost("up.example.test");
  EXPECT_EQ(UpdateBaseAddress("PROD"), "https://up.example.test/up/linvarro");
  EXPECT_EQ(UpdateBaseAddress("STAGE"), "https://up.example.test/up/linvarro_stage");
  EXPECT_EQ(UpdateBaseAddress("DEV"), "https://up.example.test/up/linvarro_dev");

  const LinvarAppVersion v = BuildAppVersion({"1.0.4.153", "PROD", "2024-11-18T11:33:56"});
  // The whole text is compared, so key order, the four-space indent and the final newline are all
  // part of the expected form.
  EXPECT_EQ(IndentedJSON(ToJSON(v)),
            "{\n"
            "    \"build_date\": \"2024-11-18T11:33:56\",\n"
            "    \"os_type\": \"windows\",\n"
            "    \"version\": \"1.0.4.153\",\n"
            "    \"path\": \"https://up.example.test/up/linvarro/linvarro.exe\",\n"
            "    \"path_linux\": \"https://up.example.test/up/linvarro/linvarro\",\n"
            "    \"path_linux_arm\": \"https://up.example.test/up/linvarro/linvarro_arm\",\n"
            "    \"path_mac_arm\": \"https://up.example.test/up/linvarro/linvarro_mac_arm64\"\n"
            "}\n");
  SetGlUpdateServerHost(host);
}

TEST(BuildValuesTest, IndentedJSONEscapesLikeTheOriginalOutput) {
  // ordered_json keeps insertion order, which is why "b" is expected before "a"; plain json would
  // sort the keys.
  nlohmann::ordered_json j;
  j["b"] = "<a href=\"x\">&</a>";
  j["a"] = "line\xe2\x80\xa8sep";
  j["bad"] = std::string("\xff", 1);  // not UTF-8: replaced, never a throw
  j["empty"] = nlohmann::ordered_json::object();
  EXPECT_EQ(IndentedJSON(j),
            "{\n"
            "    \"b\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\n"
            "    \"a\": \"line\\u2028sep\",\n"
            "    \"bad\": \"\xef\xbf\xbd\",\n"
            "    \"empty\": {}\n"
            "}\n");
}

}  // namespace
}  // namespace app::api
