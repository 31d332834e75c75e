// Shared set-up of the builder tests: a configuration in memory, a started current operation,
// the test key table, an in-memory registry and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/crypto/keys.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "cvnlib/data_element.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/tag_table.hpp"
#include "platform/registry_store.hpp"

namespace app::ecr::testing {

using cvnlib::Bytes;

// Reads two digits at a time. An odd last digit is dropped, an empty text gives no bytes, and a
// pair that starts with a letter beyond F makes std::stoi throw.
inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds this, so the object must stay where it was created. Lines are appended
    // without a separator.
    previous_ = cvnlib::SetLogOutput([this](std::string_view line) { text_ += line; });
  }
  // Puts back the output found at construction, so nested captures must end in reverse order.
  ~LogCapture() { cvnlib::SetLogOutput(previous_); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  cvnlib::LogOutput previous_;
};

inline constexpr const char* kStartRef = "START-REF";
inline constexpr const char* kTerminalId = "T1";
inline constexpr const char* kMerchantId = "M1";

class BuilderTest : public ::testing::Test {
 protected:
  // The order matters: the global state is reset first, then configured in memory without saving,
  // and the operation is started last so that it sees this configuration.
  void SetUp() override {
    cvnlib::LoadTagDefs();
    data::SetGlBuildInfo("1.0.4.60", "DEV", "2099-01-01 No Setup");
    data::ResetConfigStateForTest();
    data::GlDeviceInfo().Reset();
    data::GlCurrentProc().Reset();
    registry_ = std::make_shared<platform::MemoryRegistryStore>();
    // The store is global; the previous one is kept so that TearDown can put it back.
    previous_registry_ = platform::SetRegistryStore(registry_);
    data::ChangeConfigNoSave([](data::SysConfigData& c) {
      c.AppSettings.TerminalID = kTerminalId;
      c.AppSettings.MerchantID = kMerchantId;
      c.MspSettings.InitMode = "NORMAL";
    });
    SetConnectionFlag("0");
  }
  void TearDown() override {
    platform::SetRegistryStore(previous_registry_);
    data::GlCurrentProc().Reset();
    data::GlDeviceInfo().Reset();
    data::ResetConfigStateForTest();
  }

  // "0": network mode "3G"; "1": the default rule (all flags false). Starts the operation.
  void SetConnectionFlag(const std::string& flag) {
    // The network mode has to be set before the operation starts. Calling this again in a test
    // starts a new operation with START-REF.
    data::ChangeConfigNoSave([&](data::SysConfigData& c) { c.NetMode = flag == "0" ? "3G" : ""; });
    data::GlCurrentProc().ProcessingStart(kStartRef, "", "SALE", "POS1");
  }

  std::shared_ptr<platform::MemoryRegistryStore> registry_;
  std::shared_ptr<platform::RegistryStore> previous_registry_;
};

}  // namespace app::ecr::testing
