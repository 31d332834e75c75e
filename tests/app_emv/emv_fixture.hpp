// The chip-read fixture: a simulated card behind an in-process reader in GlCurrent's reader
// slot, the built-in applications and CA keys, a pinned unpredictable number and the kiosk's
// amount, trace number and start time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/devices/kiosk_context.hpp"
#include "app/emv/emv_ca_keys.hpp"
#include "app/emv/emv_reader.hpp"
#include "app/emv/emv_txn.hpp"
#include "emv_test_util.hpp"
#include "platform/random.hpp"
#include "sim/chip_card.hpp"
#include "sim/chip_card_pki.hpp"
#include "support/log_capture.hpp"

namespace app::hw::emv::testing {

inline const Bytes kUnpredictable = {0x01, 0x23, 0x45, 0x67};

class EmvReadTest : public ::testing::Test {
 public:
  void SetUp() override {
    ResetKioskStateForTest();
    InitLiveApps();
    random_ = std::make_shared<platform::ScriptedRandomSource>();
    random_->PushSecure(kUnpredictable);
    previous_random_ = platform::SetRandomSource(random_);
    StartEMVTransactionReset();
    GlCurrent().UpdateTxn([](KioskTransaction& k) {
      k.AmountMinor = 1234;
      k.TraceNo = 42;
      k.StartTime = std::chrono::system_clock::now();
    });
  }
  void TearDown() override {
    platform::SetRandomSource(previous_random_);
    ResetKioskStateForTest();
    SetGlCAPublicKeys(nullptr);
  }

  // Puts a reader with the card in GlCurrent and returns it (the slot owns it).
  sim::SimChipReader* Insert(std::shared_ptr<sim::ApduResponder> card) {
    auto reader = std::make_unique<sim::SimChipReader>(std::move(card));
    sim::SimChipReader* raw = reader.get();
    GlCurrent().CardReader().Replace(std::move(reader));
    return raw;
  }
  sim::SimChipReader* Insert(sim::ChipCardFile file) {
    return Insert(std::make_shared<sim::ChipCardResponder>(std::move(file)));
  }
  // A test card whose CA key is registered.
  sim::TestCard Card(sim::TestCardSpec spec = {}) {
    sim::TestCard c = sim::MakeTestCard(spec);
    EXPECT_FALSE(EMVAddPublicKey(spec.ca_index, c.ca_key));
    return c;
  }

  static EmvTransaction Txn() { return GlCurrentEmvTxnSnapshot(); }
  static uint8_t TvrByte1() { return static_cast<uint8_t>(Txn().TVR >> 32); }
  // The journaled commands of one instruction.
  static std::vector<sim::Apdu> Commands(const sim::SimChipReader* r, uint8_t ins) {
    std::vector<sim::Apdu> out;
    for (const auto& a : r->Journal()) {
      if (a.header.size() > 1 && a.header[1] == ins) out.push_back(a);
    }
    return out;
  }

  std::shared_ptr<platform::ScriptedRandomSource> random_;
  std::shared_ptr<platform::RandomSource> previous_random_;
};

}  // namespace app::hw::emv::testing
