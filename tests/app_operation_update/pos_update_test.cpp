// The command line's offline update, run as the built service against a simulated terminal
// that plays the terminal-sim tool's update script: the zip goes out in blocks of the split
// size less one and the result record is printed.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/terminal_scripts_update.hpp"
#include "startup/subprocess.hpp"
#include "zips.hpp"

namespace updatetest {
namespace {

TEST(PosUpdate, TransfersTheZipInBlocksOfTheSplitSizeLessOne) {
  startup_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string error;
  auto terminal = sim::TerminalSim::Open(&error);
  ASSERT_TRUE(terminal) << error;
  const std::string zip = dir.path() + "/pkg-7.zip";
  const std::string content = Pattern(5000, 3);
  ASSERT_TRUE(MakeZip(zip, {File("cvnapp.bin", content)}, &error)) << error;
  // The terminal-sim tool's update script.
  const char* source = std::getenv("LINVARRO_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : ".") + "/tools/terminal-sim/scripts/update.json");
  std::stringstream text;
  text << in.rdbuf();
  sim::Script script;
  ASSERT_TRUE(sim::ParseScript(text.str(), script, error)) << error;
  terminal->Play(script);

  const auto r = startup_test::RunBinary({"-portnum", terminal->port_path(), "-offline_update_zip",
                                          zip, "-update_split_size", "2048", "pos_update"},
                                         dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(terminal->Wait(std::chrono::seconds(10)));
  for (const auto& f : terminal->failures()) ADD_FAILURE() << "terminal: " << f;
  const auto blocks = sim::update::Blocks(terminal->frames());
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].data.size(), 2047u);
  EXPECT_EQ(blocks[1].data.size(), 2047u);
  EXPECT_EQ(blocks[2].data.size(), 906u);
  EXPECT_TRUE(sim::update::Files(terminal->frames()).at("CVNAPP.BIN").data == content);
  const auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["status_code"], "ok");
  EXPECT_EQ(j["ret"]["response_code"], "000");
  EXPECT_EQ(j["ret"]["response_msg"], "Offline update Success");
  EXPECT_NE(r.err.find("COMM: Com port Open " + terminal->port_path() + " success"),
            std::string::npos);
}

}  // namespace
}  // namespace updatetest
