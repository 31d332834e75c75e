// The `ping` command against the simulated terminal on a pseudo-terminal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/terminal_sim.hpp"
#include "subprocess.hpp"

namespace startup_test {
namespace {

// Runs the built program's ping command as a child process against a simulated terminal and checks
// its exit code, standard output and standard error. Each test first plays the terminal's script,
// then runs the program on the terminal's port path, and waits for the script to end before
// looking at the results.
class PingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    terminal_ = sim::TerminalSim::Open(&why);
    ASSERT_TRUE(terminal_) << why;
  }
  TempDir dir_;
  std::unique_ptr<sim::TerminalSim> terminal_;
};

TEST_F(PingTest, TheTerminalsReplyIsPrintedAsAnOkRecord) {
  // The script acknowledges the request, sends a reply with code 000 and then waits for the
  // program to acknowledge that reply.
  terminal_->Play({{sim::Expect(0x70, sim::Reply::Ack),
                    sim::SendFrame(sim::Frame(2, std::nullopt, {{"DB27", "000"}, {"DBA4", "PING"}}),
                                   sim::Await::Ack)}});
  const RunResult r = RunBinary({"-portnum", terminal_->port_path(), "ping"}, dir_.path());
  ASSERT_TRUE(terminal_->Wait());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(terminal_->failures().empty()) << terminal_->failures().front();

  // Parsing throws on anything but one JSON value, so standard output must carry the record alone.
  const auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["status_code"], "ok");
  EXPECT_EQ(j["ret"]["response_code"], "000");
  EXPECT_EQ(j["ret"]["ping"], "PING");
  EXPECT_EQ(j["msg"], nlohmann::ordered_json::object());

  // The request was the PING command with its "PING" element.
  const auto frames = terminal_->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].list.EcrCommand, 0x70);
  EXPECT_EQ(frames[0].list.GetValueByFormat("DBA4"), "PING");
}

TEST_F(PingTest, ARefusedRequestIsAnNgRecordWithCodeZero) {
  terminal_->Play({{sim::Expect(0x70, sim::Reply::Nak)}});
  const RunResult r = RunBinary({"-portnum", terminal_->port_path(), "ping"}, dir_.path());
  ASSERT_TRUE(terminal_->Wait());
  // A refused request still exits with 0; the caller learns of the refusal from status_code in the
  // record.
  EXPECT_EQ(r.code, 0) << r.err;
  const auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["status_code"], "ng");
  EXPECT_FALSE(j.contains("ret"));
  EXPECT_FALSE(j["msg"]["code"].get<std::string>().empty());
  EXPECT_FALSE(j["msg"]["body"].get<std::string>().empty());
  // The diagnostic goes to standard error, which keeps the JSON on standard output parseable.
  EXPECT_NE(r.err.find("PingTransaction SendCmdToTerminal Error : "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace startup_test
