// The built service as a person runs it: commands, option errors, console run, signals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "subprocess.hpp"
#include "support/taken_port.hpp"

namespace startup_test {
namespace {

using std::chrono::seconds;

// Gives each test a temp folder of its own, which also serves as the working directory of the
// program, so configuration left by one test can't affect another.
class BinaryTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing binary shows up as one
  // clear message with its path.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(std::filesystem::exists(BinaryPath())) << BinaryPath();
  }
  // Every run keeps its configuration and logs in the temp folder.
  std::vector<std::string> With(std::vector<std::string> args) {
    // The shared options go first because option parsing ends at the first command word; put after
    // `args`, they could be taken for positional arguments.
    std::vector<std::string> a{"-config", dir_.path() + "/cvnConf.json", "-log",
                               dir_.path() + "/log"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  TempDir dir_;
};

// Runs the command as a plain word, as a separate option value and joined with "=". In the third
// case the option wins over the word "install" that follows.
TEST_F(BinaryTest, VersionPrintsTheManifestOfTheDevBuildInOrder) {
  // The test build sets no build values, so the DEV fallbacks and the "_dev" address apply.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"-cmd", "version"}, {"--cmd=version", "install"}}) {
    SCOPED_TRACE(args.back());
    const RunResult r = RunBinary(args, dir_.path());
    ASSERT_EQ(r.code, 0) << r.err;
    // ordered_json keeps the keys as printed; the plain json type would sort them and the order
    // check below would mean nothing.
    const auto j = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"build_date", "os_type", "version", "path",
                                              "path_linux", "path_linux_arm", "path_mac_arm"}));
    EXPECT_EQ(j["build_date"], "2099-01-01 No Setup");
    EXPECT_EQ(j["version"], "1.0.4.60");
    // A fixed part of the manifest, not the host: this test runs on a POSIX system.
    EXPECT_EQ(j["os_type"], "windows");
    const std::string path = j["path"];
    EXPECT_NE(path.find("/up/linvarro_dev/linvarro.exe"), std::string::npos) << path;
    // rfind from position 0 matches at the start alone, so this checks the prefix.
    EXPECT_EQ(path.rfind("https://", 0), 0u) << path;
    // Indented by four spaces, one key a line, with a final line break.
    EXPECT_EQ(r.out.substr(0, 19), "{\n    \"build_date\":");
    EXPECT_EQ(r.out.back(), '\n');
  }
}

TEST_F(BinaryTest, DebianPrintsTheControlTextWithItsPlaceholders) {
  const RunResult r = RunBinary({"debian"}, dir_.path());
  ASSERT_EQ(r.code, 0) << r.err;
  // The output holds a backslash and an "n" followed by a real line break, and the %s are left
  // unfilled. The test pins this text as it is, so filling in the values would break it.
  EXPECT_EQ(r.out.rfind("Package: %s\\n\n\tVersion: %s\\n\n\tSection: base\\n\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\tPriority: optional\\n\n\tArchitecture: all\\n\n\tMaintainer: "),
            std::string::npos);
  EXPECT_NE(r.out.find("\\n\n\tDescription: Corvane Bridge Service.\n"), std::string::npos);
}

TEST_F(BinaryTest, OptionErrorsExitTwoWithTheUsageText) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Covers an unknown option, text that is no number, a missing value, and a 20-digit number too
  // large for 64 bits, which has to be reported as out of range and not as a parse error.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-update_split_size", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -update_split_size: value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = RunBinary(c.args, dir_.path());
    EXPECT_EQ(r.code, 2);
    // The message must be directly followed by the usage text, with nothing between them.
    EXPECT_NE(r.err.find(c.message + "\nUsage of "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  -port int\n    \tBind Port Number (default 27028)\n"),
              std::string::npos);
  }
  // Asking for help is no error: the usage text is the same kind of output on standard error, but
  // the exit code is 0.
  const RunResult help = RunBinary({"-h"}, dir_.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.err.find("Usage of "), std::string::npos);
}

TEST_F(BinaryTest, PingWithoutPortExitsOne) {
  // An option after the command word is a positional argument, so the port is missing here.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ping"}, {"-cmd", "ping"}, {"ping", "-portnum", "/dev/ttyUSB0"}}) {
    SCOPED_TRACE(args.back());
    const RunResult r = RunBinary(args, dir_.path());
    EXPECT_EQ(r.code, 1);
    // Compared whole, so standard output may hold nothing but this line; the usage text belongs on
    // standard error.
    EXPECT_EQ(r.out, "Port Number Required -portnum []\n");
    EXPECT_NE(r.err.find("Usage of "), std::string::npos);
  }
}

TEST_F(BinaryTest, PingOfAPortThatCannotOpenPrintsAnNgRecord) {
  // A path inside the fresh temp folder, which nothing creates, so opening it fails on every
  // machine.
  const std::string missing = dir_.path() + "/no-such-port";
  const RunResult r = RunBinary({"-portnum", missing, "ping"}, dir_.path());
  // The failed ping is reported in the JSON record, not in the exit code, so callers must read
  // status_code.
  EXPECT_EQ(r.code, 0) << r.err;
  const auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["status_code"], "ng");
  EXPECT_FALSE(j.contains("ret"));
  EXPECT_FALSE(j["msg"]["code"].get<std::string>().empty());
}

TEST_F(BinaryTest, PosUpdateChecksItsOptions) {
  const std::string port = dir_.path() + "/no-such-port";
  const std::string zip = dir_.path() + "/pkg.zip";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string log;  // on standard error
  };
  // 2047 and 2048 sit on either side of the smallest accepted split size, and -5 shows that a
  // negative value is parsed and then refused by the same check.
  const Case cases[] = {
      {{"-portnum", port, "pos_update"}, 1, "Offline ZipFilePath Required -offline_update_zip []"},
      {{"-offline_update_zip", zip, "pos_update"}, 1, "Port Number Required -portnum []"},
      {{"-portnum", port, "-offline_update_zip", zip, "-update_split_size", "2047", "pos_update"},
       1,
       "Update Split Size Too Lowupdate_split_size [2047]"},
      {{"-portnum", port, "-offline_update_zip", zip, "-update_split_size=-5", "pos_update"},
       1,
       "Update Split Size Too Lowupdate_split_size [-5]"},
      // 2048 is enough: the command goes on to open the port (which fails here).
      {{"-portnum", port, "-offline_update_zip", zip, "-update_split_size", "2048", "pos_update"},
       0,
       "Pos Offline Update to PortNumber [" + port + "] ZipFile : " + zip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    const RunResult r = RunBinary(c.args, dir_.path());
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    // Usage text has to appear exactly when the options were refused: present with code 1, absent
    // with code 0.
    EXPECT_EQ(r.err.find("Usage of ") != std::string::npos, c.code == 1);
  }
}

TEST_F(BinaryTest, ConsoleRunEndsWithCodeZeroOnSigtermAndSigint) {
  struct Case {
    int signo;
    std::vector<std::string> args;
    std::string closing;
  };
  // Port 0 lets the system pick a free port, so runs side by side don't collide.
  const Case cases[] = {
      {SIGTERM, With({"-address", "127.0.0.1", "-port", "0"}), "CLOSE SIGNAL: terminated"},
      // "install" given as the cmd option is no command and no control word: the service
      // runs, with its configuration in the working directory.
      {SIGINT,
       {"-address", "127.0.0.1", "-port", "0", "-cmd", "install"},
       "CLOSE SIGNAL: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closing);
    // The first case leaves its configuration behind. Without removing it, the existence check
    // below would pass in the second case even if that run wrote none.
    std::filesystem::remove(dir_.path() + "/cvnConf.json");
    Child child(c.args, dir_.path());
    ASSERT_TRUE(child.started());
    // The signal must wait until the service reports that it is starting; sent too early, it could
    // end the process by default action, before the handler is in place.
    ASSERT_TRUE(child.WaitForOutput("Starting ", seconds(20))) << child.all();
    EXPECT_NE(child.all().find("Running in terminal."), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/cvnConf.json"));
    kill(child.pid(), c.signo);
    EXPECT_EQ(child.Wait(), 0) << child.all();
    EXPECT_NE(child.all().find(c.closing), std::string::npos) << child.all();
    // This phrase marks a run with a control word, as the frobnicate test expects; a console run
    // must not show it.
    EXPECT_EQ(child.all().find("with command"), std::string::npos);
  }
}

TEST_F(BinaryTest, APortAlreadyTakenExitsOne) {
  // Declared outside the block so the result outlives the taken port, which has to stay held for
  // the whole run and is released before the checks.
  RunResult r{};
  {
    const support::TakenPort taken;
    ASSERT_TRUE(taken.ok());
    const std::string port = std::to_string(taken.port());
    r = RunBinary(With({"-address", "127.0.0.1", "-port", port}), dir_.path());
  }
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.all().find("App stop error: "), std::string::npos) << r.all();
}

// An unknown word isn't rejected by option parsing: it is passed on as a control word and refused
// there, so the exit code is 1 and not the 2 of an option error.
TEST_F(BinaryTest, AControlWordThatFailsExitsOne) {
  const RunResult r = RunBinary(With({"frobnicate"}), dir_.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Operation frobnicate Fail, Unknown action frobnicate"), std::string::npos)
      << r.out;
  EXPECT_NE(r.all().find("with command frobnicate"), std::string::npos);
  // The service itself never started.
  EXPECT_EQ(r.all().find("Starting "), std::string::npos);
}

}  // namespace
}  // namespace startup_test
