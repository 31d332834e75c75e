// The control words on a systemd unit, with systemctl recorded instead of run.
#include "platform/service_manager.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/api/service.hpp"
#include "app/api/startup.hpp"
#include "app/crypto/keys.hpp"
#include "app/data/config.hpp"
#include "app/operation/host_only.hpp"
#include "app/operation/terminal_update.hpp"
#include "platform/process_runner.hpp"
#include "subprocess.hpp"

namespace {

using platform::ProcessResult;
using platform::RecordingProcessRunner;

// Drives platform::Service through its control words and checks the unit file it writes, the
// systemctl commands it issues and the errors it returns. The fixture puts a recording runner in
// place of the process-wide one and points the unit directory at a temporary folder, so no real
// service is touched. An empty ServiceError means success and a filled one carries the message.
// This program does nothing, because the tests manage the unit and do not run the service.
class NullProgram : public platform::ServiceProgram {
 public:
  platform::ServiceError Start(platform::Service&) override { return std::nullopt; }
  platform::ServiceError Stop(platform::Service&) override { return std::nullopt; }
};

// A file that cannot be opened gives an empty string, so a missing unit shows up as a failed text
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<RecordingProcessRunner>();
    // The runner is process-wide; the earlier one is kept so that TearDown can put it back for the
    // tests that follow.
    previous_ = platform::SetProcessRunner(runner_);
    platform::ServiceConfig cfg = app::api::MakeServiceConfig();
    cfg.UnitDir = dir_.path();
    cfg.Executable = "/opt/corvane/linvarro";
    std::string why;
    service_ = platform::Service::New(&program_, cfg, &why);
    ASSERT_TRUE(service_) << why;
  }
  // Runs even when SetUp stopped at its ASSERT, so the recording runner does not leak into other
  // tests.
  void TearDown() override { platform::SetProcessRunner(previous_); }

  startup_test::TempDir dir_;
  NullProgram program_;
  std::shared_ptr<RecordingProcessRunner> runner_;
  std::shared_ptr<platform::ProcessRunner> previous_;
  // Declared last and so destroyed first, while program_, whose address it was given, still
  // exists.
  std::unique_ptr<platform::Service> service_;
};

TEST_F(ServiceManagerTest, InstallWritesTheUnitAndEnablesIt) {
  ASSERT_EQ(service_->Control("install"), std::nullopt);
  const std::string unit = dir_.path() + "/linvarro.service";
  // The whole unit is compared, so the order of its lines counts too. The working directory is the
  // executable's folder, and the dash in EnvironmentFile=- tells systemd to carry on when that
  // file does not exist.
  EXPECT_EQ(ReadFile(unit),
            "[Unit]\n"
            "Description=Corvane Linvarro\n"
            "# Corvane Linvarro bridge service (cross platform)\n"
            "ConditionFileIsExecutable=/opt/corvane/linvarro\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/corvane/linvarro\"\n"
            "WorkingDirectory=/opt/corvane\n"
            "EnvironmentFile=-/etc/linvarro/linvarro.env\n"
            "Restart=on-failure\n"
            "RestartSec=10\n"
            "LimitNOFILE=8192\n"
            "TimeoutStopSec=1200\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  // A stop must let the longest operations (the QR sale's wait, a terminal update's download
  // and more) answer first.
  EXPECT_GT(app::api::kServiceStopTimeout, app::operation::kCpmSaleLimit);
  EXPECT_GT(app::api::kServiceStopTimeout, app::operation::UpdateLimits{}.download_total);
  // The reload comes first so that systemd knows the new unit before it is asked to enable it.
  EXPECT_EQ(runner_->Commands(), (std::vector<std::string>{"systemctl daemon-reload",
                                                           "systemctl enable linvarro.service"}));

  // A second install refuses and leaves the unit alone.
  runner_->Clear();
  // The unit file from the first install is still there, and that alone makes the second one fail
  // before any command is run.
  const auto again = service_->Control("install");
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("already exists"), std::string::npos);
  EXPECT_TRUE(runner_->Commands().empty());
}

TEST_F(ServiceManagerTest, UninstallDisablesAndRemovesTheUnit) {
  ASSERT_EQ(service_->Install(), std::nullopt);
  // Forgets the commands of the install, so that the list below holds those of the uninstall
  // alone.
  runner_->Clear();
  ASSERT_EQ(service_->Control("uninstall"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/linvarro.service"));
  // Disable comes while systemd still knows the unit; the reload afterwards makes it drop the
  // removed file.
  EXPECT_EQ(runner_->Commands(), (std::vector<std::string>{"systemctl disable linvarro.service",
                                                           "systemctl daemon-reload"}));
  // Not installed: a failure, and systemctl is not asked.
  runner_->Clear();
  EXPECT_TRUE(service_->Control("uninstall"));
  EXPECT_TRUE(runner_->Commands().empty());
}

TEST_F(ServiceManagerTest, StartStopRestartCallSystemctl) {
  for (const std::string word : {"start", "stop", "restart"}) {
    runner_->Clear();
    EXPECT_EQ(service_->Control(word), std::nullopt) << word;
    EXPECT_EQ(runner_->Commands(),
              std::vector<std::string>{"systemctl " + word + " linvarro.service"});
  }
}

TEST_F(ServiceManagerTest, FailuresOfSystemctlAreReported) {
  // Two kinds of failure are prepared: this one ran and ended with a non-zero code, while the one
  // below could not be run and carries only an error text.
  ProcessResult failed;
  failed.started = true;
  failed.exit_code = 5;
  failed.output = "Failed to start linvarro.service: Unit linvarro.service not found.\n";
  // Answers are matched by the beginning of the command: "systemctl start" also covers "systemctl
  // start linvarro.service".
  runner_->Answer("systemctl start", failed);
  ProcessResult missing;
  missing.error = "systemctl: No such file or directory";
  runner_->Answer("systemctl stop", missing);

  const auto start = service_->Control("start");
  ASSERT_TRUE(start);
  // The message joins the command, its exit code and its output, without the output's trailing
  // newline.
  EXPECT_EQ(*start,
            "systemctl start linvarro.service failed with exit code 5: Failed to start "
            "linvarro.service: Unit linvarro.service not found.");
  const auto stop = service_->Control("stop");
  ASSERT_TRUE(stop);
  EXPECT_NE(stop->find("No such file or directory"), std::string::npos);

  const auto unknown = service_->Control("reinstall");
  ASSERT_TRUE(unknown);
  // rfind with position 0 tests for a prefix, so the text after the unknown word is left open.
  EXPECT_EQ(unknown->rfind("Unknown action reinstall", 0), 0u);
}

TEST_F(ServiceManagerTest, PathsAreQuotedForSystemd) {
  platform::ServiceConfig cfg = app::api::MakeServiceConfig();
  cfg.UnitDir = dir_.path();
  // Holds each character that systemd would interpret: in ExecStart the space needs the
  // surrounding quotes, % becomes %%, the quote gets a backslash and $ becomes $$.
  // WorkingDirectory takes the rest of its line as the path, so it stays unquoted and only the %
  // is doubled.
  cfg.Executable = "/opt/my apps/100%/lin\"varro$HOME";
  std::string why;
  auto s = platform::Service::New(&program_, cfg, &why);
  ASSERT_TRUE(s);
  std::string text;
  ASSERT_EQ(s->UnitText(&text), std::nullopt);
  EXPECT_NE(text.find("ExecStart=\"/opt/my apps/100%%/lin\\\"varro$$HOME\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("WorkingDirectory=/opt/my apps/100%%\n"), std::string::npos) << text;

  // A newline would end the directive and start another one. New still accepts such a path;
  // Install is what refuses it, and it leaves no unit file behind.
  cfg.Executable = "/opt/bad\nExecStartPre=/bin/evil";
  s = platform::Service::New(&program_, cfg, &why);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Install());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/linvarro.service"));
}

TEST_F(ServiceManagerTest, NamesUnfitForAUnitAreRefused) {
  // The name becomes both a file name and a systemctl argument. New refuses it with a null pointer
  // and gives the reason in why.
  for (const std::string name : {"", "../etc/passwd", "a b", "x\n"}) {
    platform::ServiceConfig cfg = app::api::MakeServiceConfig();
    cfg.Name = name;
    std::string why;
    EXPECT_FALSE(platform::Service::New(&program_, cfg, &why)) << name;
    EXPECT_FALSE(why.empty());
  }
}

TEST_F(ServiceManagerTest, ControlWordsOfTheCommandLine) {
  app::crypto::PrepareKeys();
  // The configuration is process-wide, so it is reset here and again at the end. The file name is
  // then set to the temporary folder before anything is saved.
  app::data::ResetConfigStateForTest();
  app::data::SetGlConfigFileName(dir_.path() + "/cvnConf.json");
  app::data::SysConfigData cfg;
  cfg.AppSettings.TerminalID = "13370001";
  cfg.MspSettings.InitMode = "KIOSK";
  cfg.AppLang = "en";
  app::data::SetConfigNoSave(cfg);
  ASSERT_EQ(app::data::SaveConfigs(), std::nullopt);

  platform::ServiceConfig sc = app::api::MakeServiceConfig();
  sc.UnitDir = dir_.path();
  sc.Executable = "/opt/corvane/linvarro";
  // ControlService takes only the word, so the service it acts on has to be prepared beforehand.
  app::api::PrepareService("0.0.0.0", 27028, sc);

  EXPECT_EQ(app::api::ControlService("install"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/linvarro.service"));
  EXPECT_EQ(app::data::ReadConfig().AppSettings.TerminalID, "13370001");

  ProcessResult refused;
  refused.started = true;
  refused.exit_code = 1;
  runner_->Answer("systemctl restart", refused);
  // ControlService turns the outcome into an exit code: 0 for success, 1 when the action reports
  // an error.
  EXPECT_EQ(app::api::ControlService("restart"), 1);

  // Uninstall also clears the configuration (but the language), in memory and on disk.
  EXPECT_EQ(app::api::ControlService("uninstall"), 0);
  EXPECT_EQ(app::data::ReadConfig().AppSettings.TerminalID, "");
  EXPECT_EQ(app::data::ReadConfig().MspSettings.InitMode, "");
  EXPECT_EQ(app::data::ReadConfig().AppLang, "en");
  // Dropping the state in memory and loading again makes the next two checks read what uninstall
  // wrote to disk.
  app::data::ResetConfigStateForTest();
  app::data::LoadConfigs();
  EXPECT_EQ(app::data::ReadConfig().AppSettings.TerminalID, "");
  EXPECT_EQ(app::data::ReadConfig().AppLang, "en");

  // Even when the service was not installed (the action fails), the configuration is cleared.
  app::data::UpdateConfig([](app::data::SysConfigData& c) {
    // Gives the next uninstall something to clear; the unit file is already gone after the
    // previous one, so the action itself must fail.
    c.AppSettings.TerminalID = "X";
  }).reset();
  EXPECT_EQ(app::api::ControlService("uninstall"), 1);
  EXPECT_EQ(app::data::ReadConfig().AppSettings.TerminalID, "");
  app::data::ResetConfigStateForTest();
}

TEST(ProcessRunnerTest, RunsAProgramAndReportsItsExitAndOutput) {
  platform::SystemProcessRunner runner;
  // Output holds standard output and standard error together, in the order they were written.
  const ProcessResult ok = runner.Run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.exit_code, 3);
  EXPECT_EQ(ok.output, "out\nerr\n");
  // Arguments reach the program as they are, never through a shell.
  const ProcessResult echo = runner.Run({"echo", "$(id)", ";", "|"});
  EXPECT_EQ(echo.output, "$(id) ; |\n");
  // A program that cannot be started is told apart by started being false with a text in error;
  // its exit code has no meaning then.
  const ProcessResult missing = runner.Run({"/nonexistent/linvarro-tool"});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.error.empty());
}

}  // namespace
