// Shared pieces of the link tests: captured log lines, the configuration pointing at a port,
// frames of a chosen length and a fake clock that keeps moving while a real wait runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/data/config.hpp"
#include "app/serial/serial_link.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/tag_table.hpp"
#include "platform/clock.hpp"
#include "sim/serial_ports.hpp"
#include "sim/terminal_sim.hpp"

namespace linktest {

using namespace std::chrono_literals;

class LogCapture {
 public:
  LogCapture() {
    cvnlib::SetGlLogLevel("info");
    cvnlib::SetLogOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { cvnlib::SetLogOutput({}); }
  bool Has(std::string_view text) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline void ConfigurePort(const std::string& port, const std::string& lang = "") {
  app::data::SysConfigData c;
  c.AppSettings.PortNumber = port;
  c.AppLang = lang;
  app::data::SetConfigNoSave(c);
}

// A terminal frame (`version`, command 0x01) whose LEN field is `len`, filled with text
// elements.
inline sim::FrameSpec FrameWithLen(size_t len, uint8_t version = 1, uint8_t command = 0x01) {
  sim::FrameSpec f = sim::Frame(version, command);
  size_t tlv = len - (version <= 1 ? 3 : 4);
  auto add = [&](size_t value) {
    f.elements.push_back({"DF01", std::string(value, 'A'), sim::ElementSpec::Form::Text});
  };
  while (tlv > 261) {
    add(255);
    tlv -= 258;
  }
  if (tlv > 258) {
    add(tlv / 2 - 3);
    tlv -= tlv / 2;
  }
  if (tlv >= 3) add(tlv - 3);
  return f;
}

// Runs `fn` while another thread moves the fake clock on in steps, so a wait on a real port
// that looks at the clock between its slices ends in real milliseconds.
template <class Fn>
void WithMovingClock(platform::FakeClock& clock, Fn fn, std::chrono::milliseconds step = 250ms) {
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) {
      clock.Advance(step);
      std::this_thread::sleep_for(2ms);
    }
  });
  fn();
  done = true;
  mover.join();
}

// The link's state is process-wide: every test starts and ends with the port closed, the
// real clock and the real opener.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cvnlib::LoadTagDefs();
    app::data::ResetConfigStateForTest();
    std::string error;
    terminal = sim::TerminalSim::Open(&error);
    ASSERT_TRUE(terminal) << error;
    ConfigurePort(terminal->port_path());
  }
  void TearDown() override {
    app::serial::CloseSerialPort("TEST");
    if (terminal) terminal->Stop();
    platform::SetClock(nullptr);
    platform::SetSerialOpener({});
    app::data::ResetConfigStateForTest();
  }
  // Plays a script and waits for it to end.
  void PlayAndWait(sim::Script s) {
    terminal->Play(std::move(s));
    ASSERT_TRUE(terminal->Wait(5s));
    EXPECT_TRUE(terminal->failures().empty()) << terminal->failures().front();
  }

  LogCapture log;
  std::unique_ptr<sim::TerminalSim> terminal;
};

}  // namespace linktest
