// The kiosk-sim scripts: the examples parse, and bad states and faults are refused by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/kiosk_sims.hpp"

namespace sim {
namespace {

using nlohmann::json;

// The whole directory is read, so a new example is covered without a change here.
// LINVARRO_SOURCE_DIR has to point at the source tree.
TEST(KioskSimScriptsTest, ExamplesParse) {
  const char* src = std::getenv("LINVARRO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::filesystem::path dir = std::filesystem::path(src) / "tools/kiosk-sim/scripts";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, broken JSON gives a discarded value that is no object, so the next line
    // fails with the file's path in the trace instead of throwing.
    json j = json::parse(text.str(), nullptr, false);
    ASSERT_TRUE(j.is_object());
    std::string error;
    if (j.contains("dispenser")) {
      DispenserState st;
      EXPECT_TRUE(ParseDispenserState(j["dispenser"], st, error)) << error;
      // The faults go through a parser of their own, one by one; a script without "faults" yields
      // an empty array and passes.
      for (const json& f : j["dispenser"].value("faults", json::array())) {
        DispenserFault fault;
        EXPECT_TRUE(ParseDispenserFault(f, fault, error)) << error;
      }
    }
    if (j.contains("ups")) {
      UpsState st;
      EXPECT_TRUE(ParseUpsState(j["ups"], st, error)) << error;
      for (const json& f : j["ups"].value("faults", json::array())) {
        UpsFault fault;
        EXPECT_TRUE(ParseUpsFault(f, fault, error)) << error;
      }
    }
    ++files;
  }
  // An empty directory would pass the loop without a single check, so a minimum is required.
  EXPECT_GE(files, 2);
}

TEST(KioskSimScriptsTest, BadInputIsRefused) {
  struct Case {
    const char* what;  // "state", "fault", "ups", "ups-fault"
    const char* text;
    const char* error;
  };
  // The rows range from a wrong shape, [1], over bad values to a known kind lacking its required
  // field: "negative" without "code".
  const Case cases[] = {
      {"state", R"({"position": "3"})", "\"position\" is \"0\", \"1\" or \"2\""},
      {"state", R"({"stacker": "many"})", "bad value of \"stacker\""},
      {"state", R"([1])", "the dispenser state is no object"},
      {"fault", R"({"kind": "explode"})", "unknown fault kind \"explode\""},
      {"fault", R"({"kind": "negative"})", "a negative reply needs a two-character \"code\""},
      {"fault", R"({"kind": "garbage", "hex": "0G"})", "\"hex\" is no hex text"},
      {"ups", R"({"bits": 5})", "bad value of \"bits\""},
      {"ups-fault", R"({"kind": "melt"})", "unknown fault kind \"melt\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json j = json::parse(c.text);
    std::string error;
    // Starting from true means that only a parser returning false can satisfy the check below.
    bool ok = true;
    const std::string what = c.what;
    if (what == "state") {
      DispenserState s;
      ok = ParseDispenserState(j, s, error);
    } else if (what == "fault") {
      DispenserFault f;
      ok = ParseDispenserFault(j, f, error);
    } else if (what == "ups") {
      UpsState s;
      ok = ParseUpsState(j, s, error);
    } else {
      // Whatever is not one of the three names above ends here, so a new kind of row needs its own
      // branch.
      UpsFault f;
      ok = ParseUpsFault(j, f, error);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace sim
