// Captures the process-wide log in a test, debug lines included.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "cvnlib/log.hpp"

namespace support {

// Captures the process-wide log for the life of the object.
class LogCapture {
 public:
  // Debug lines are written too (run mode "DEV", level "info") while it lives.
  LogCapture() {
    level_ = cvnlib::GlLogLevel();
    mode_ = cvnlib::GlLibRunMode();
    cvnlib::SetGlLogLevel("info");
    cvnlib::SetGlLibRunMode("DEV");
    previous_ = cvnlib::SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() {
    cvnlib::SetLogOutput(previous_);
    cvnlib::SetGlLogLevel(level_);
    cvnlib::SetGlLibRunMode(mode_);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Forgets what was captured so far.
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::string level_, mode_;
  cvnlib::LogOutput previous_;
};

}  // namespace support
