// The terminal-sim tool's scripts of the operation families parse, and the settlement one
// plays through a real settlement.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/operation/transactions.hpp"
#include "fixture.hpp"

namespace optest {
namespace {

// The path starts from the source directory, so the working directory does not matter. A file that
// cannot be opened gives an empty string and no error, which leaves the check to the caller.
std::string ReadScript(const std::string& name) {
  std::ifstream in(std::string(LINVARRO_SOURCE_DIR) + "/tools/terminal-sim/scripts/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ToolScripts, OperationScriptsParse) {
  for (const char* name : {"sale-host-request.json", "settlement-parts.json",
                           "kiosk-pin-buffer.json", "ping-serial.json"}) {
    SCOPED_TRACE(name);
    const std::string text = ReadScript(name);
    // This catches an unreadable script before the parser reports it as a syntax error. ASSERT
    // ends the whole test, so the names after it are then not tried.
    ASSERT_FALSE(text.empty());
    sim::Script script;
    std::string error;
    EXPECT_TRUE(sim::ParseScript(text, script, error)) << error;
    EXPECT_FALSE(script.steps.empty());
  }
}

using ToolScriptRun = OperationTest;

TEST_F(ToolScriptRun, SettlementScriptPlaysThrough) {
  sim::Script script;
  std::string error;
  ASSERT_TRUE(sim::ParseScript(ReadScript("settlement-parts.json"), script, error)) << error;
  Start("doSettlement");
  BaseStringResponseJSON result;
  cvnlib::Err err =
      Run(script, [&] { return app::operation::SettlementTransaction(kCvRefNo, "ALL", result); });
  ASSERT_FALSE(err) << err->Error();
  // Both texts have to come out of settlement-parts.json, so a change to its replies must be
  // matched here.
  EXPECT_EQ(result.Ret.at("response_msg"), "part one");
  EXPECT_EQ(result.Ret.at("debug"), "batch totals");
}

}  // namespace
}  // namespace optest
