// The fixture of the configuration and global-state tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/data/config.hpp"
#include "app/data/device_info.hpp"
#include "support/test_keys.hpp"

namespace data_test {

// A configuration group of its own for each test: test keys, a file in a fresh temporary
// folder, empty records and flags.
class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / "cfgtest-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    app::data::ResetConfigStateForTest();
    app::data::GlDeviceInfo().Reset();
    app::data::SetGlConfigFileName(File());
  }
  void TearDown() override {
    app::data::ResetConfigStateForTest();
    app::data::GlDeviceInfo().Reset();
    std::filesystem::remove_all(dir_);
  }
  std::string File() const { return dir_ + "/cvnConf.json"; }

  support::TestKeys keys_;
  std::string dir_;
};

}  // namespace data_test
