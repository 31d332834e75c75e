// A registered bridge with a valid token against the simulated host, a simulated terminal on a
// pty as its port, the application folders in a fresh temporary folder, the progress messages
// recorded, and test zips made on demand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/operation/terminal_update.hpp"
#include "app/util/app_dirs.hpp"
#include "app/util/progress.hpp"
#include "platform/folders.hpp"
#include "sim/terminal_bridge_fixture.hpp"
#include "sim/terminal_scripts_ops.hpp"
#include "sim/terminal_scripts_update.hpp"
#include "support/temp_dir.hpp"
#include "zips.hpp"

namespace updatetest {

using namespace std::chrono_literals;

inline constexpr const char* kToken = "tok-update";

class UpdateTest : public sim::TerminalBridgeTest {
 protected:
  UpdateTest() : TerminalBridgeTest({}, kToken, "ref-update") {}

  void SetUp() override {
    TerminalBridgeTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = support::TempDir("update-test");
    // All three application folders (global, system, cache) below the test's own folder: one
    // left unset would be made in the machine's or the user's own folder.
    for (const char* var : {"APPDATA", "PROGRAMDATA", "LOCALAPPDATA"}) {
      const char* old = std::getenv(var);
      previous_folders_.emplace_back(var, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(var, (root_ + "/" + var).c_str(), 1);
    }
    std::string error;
    ASSERT_TRUE(app::util::setDirectories(&error)) << error;
    previous_sink_ = app::util::SetProgressSink([this](const std::string& m) {
      std::lock_guard<std::mutex> lk(mu_);
      progress_.push_back(m);
    });
    previous_limits_ = app::operation::GetUpdateLimits();
  }

  void TearDown() override {
    app::operation::SetUpdateLimits(previous_limits_);
    app::util::SetProgressSink(previous_sink_);
    TerminalBridgeTest::TearDown();
    for (const auto& [var, value] : previous_folders_) {
      if (value) {
        setenv(var.c_str(), value->c_str(), 1);
      } else {
        unsetenv(var.c_str());
      }
    }
    previous_folders_.clear();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A zip in the test's folder.
  std::string Zip(const std::string& name, const std::vector<Entry>& entries) {
    const std::string path = root_ + "/" + name;
    std::string error;
    EXPECT_TRUE(MakeZip(path, entries, &error)) << error;
    return path;
  }

  // The percents of the progress messages, in order.
  std::vector<int> Percents() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<int> out;
    for (const auto& m : progress_) out.push_back(nlohmann::json::parse(m).value("percent", -1));
    return out;
  }

  // Plays the script, runs `fn` with the port open, waits for the script and reports what the
  // terminal missed. The fake clock moves once the terminal has gone quiet, so a wait of the
  // bridge for something that never comes ends.
  template <class Fn>
  cvnlib::Err Run(sim::Script script, Fn fn) {
    first_frame_ = terminal().frames().size();
    terminal().Play(std::move(script));
    EXPECT_FALSE(app::serial::OpenSerialPort(terminal().port_path(), "TEST"));
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      int idle = 0;
      while (!finished) {
        std::this_thread::sleep_for(5ms);
        idle = terminal().done() ? idle + 1 : 0;
        if (idle > 100) env_.clock().Advance(1s);
      }
    });
    cvnlib::Err err = fn();
    finished = true;
    watchdog.join();
    app::serial::CloseSerialPort("TEST");
    EXPECT_TRUE(terminal().Wait(10s));
    for (const auto& f : terminal().failures()) ADD_FAILURE() << "terminal: " << f;
    return err;
  }

  // The frames of the last Run.
  std::vector<sim::Received> Frames() {
    std::vector<sim::Received> all = terminal().frames();
    all.erase(all.begin(),
              all.begin() + static_cast<std::ptrdiff_t>(std::min(first_frame_, all.size())));
    return all;
  }
  std::vector<uint8_t> Commands() { return sim::update::Commands(Frames()); }

  std::string root_;

 private:
  size_t first_frame_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> previous_folders_;
  std::mutex mu_;
  std::vector<std::string> progress_;
  app::util::ProgressSink previous_sink_;
  app::operation::UpdateLimits previous_limits_;
};

}  // namespace updatetest
