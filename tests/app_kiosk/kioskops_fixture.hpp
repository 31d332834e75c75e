// The kiosk operations' test fixture: a registered bridge against the simulated host, the
// kiosk context emptied, and in-memory devices whose journals outlive the slot.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/data/config.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/kiosk/device_setup.hpp"
#include "app/kiosk/kiosk_ops.hpp"
#include "sim/host_sim_fixture.hpp"
#include "sim/kiosk_fake_ped.hpp"
#include "sim/kiosk_fake_reader.hpp"

namespace kioskops {

using cvnlib::Bytes;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A reader holding a card: the wait reports it, the tracks read as set.
class CardReader : public sim::FakeReader {
 public:
  std::string insert_status = "card";
  std::string track1, track2;
  cvnlib::Err WaitInsertCard(std::chrono::milliseconds limit, std::string& s) override {
    waited = limit;
    cvnlib::Err e = FakeReader::WaitInsertCard(limit, s);
    s = insert_status;
    return e;
  }
  cvnlib::Err ReadTrack1(Bytes& t) override {
    cvnlib::Err e = FakeReader::ReadTrack1(t);
    t = B(track1);
    return e;
  }
  cvnlib::Err ReadTrack2(Bytes& t) override {
    cvnlib::Err e = FakeReader::ReadTrack2(t);
    t = B(track2);
    return e;
  }
  std::chrono::milliseconds waited{0};
};

class KioskOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    env_.Register();
    app::hw::ResetKioskStateForTest();
    app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) {
      c.MspSettings.InitMode = "KIOSK";
      c.AppSettings.SupportPhone = "7000-1234";
    });
  }
  void TearDown() override { app::hw::ResetKioskStateForTest(); }

  void Settings(const std::function<void(app::data::AppSettingsSection&)>& change) {
    app::data::ChangeConfigNoSave([&](app::data::SysConfigData& c) { change(c.AppSettings); });
  }
  // Puts a device into its slot and keeps a pointer to it (the slot owns it).
  template <class Base, class T>
  T* Put(std::unique_ptr<T> d) {
    T* p = d.get();
    if constexpr (std::is_same_v<Base, app::hw::CardReaderBase>) {
      app::hw::GlCurrent().CardReader().Replace(std::move(d));
    } else if constexpr (std::is_same_v<Base, app::hw::PedDeviceBase>) {
      app::hw::GlCurrent().PedDevice().Replace(std::move(d));
    } else if constexpr (std::is_same_v<Base, app::hw::CardDispenserBase>) {
      app::hw::GlCurrent().Dispenser().Replace(std::move(d));
    } else {
      app::hw::GlCurrent().UPS().Replace(std::move(d));
    }
    return p;
  }
  bool LogHas(std::string_view text) { return env_.LogContains(text); }
  std::string LogText() {
    std::string out;
    for (const auto& l : env_.Log()) out += l + "\n";
    return out;
  }

  sim::HostTestEnv env_;
};

}  // namespace kioskops
