// The process set up for dialogues: a registered bridge with a valid access token talking to a
// simulated host (forwarding and wallet routes), a simulated terminal on a pty as its serial
// port, the response-message table in English, an operation in progress and a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/backend/access_token.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "app/data/msg_map.hpp"
#include "app/ecr/dialogue.hpp"
#include "app/serial/serial_link.hpp"
#include "cvnlib/tag_table.hpp"
#include "sim/host_sim_forwarding.hpp"
#include "sim/terminal_bridge_fixture.hpp"
#include "sim/terminal_scripts_dialogue.hpp"
#include "sim/terminal_sim.hpp"

namespace dialoguetest {

using namespace std::chrono_literals;

inline constexpr const char* kToken = "tok-dialogue";
inline constexpr const char* kCvRefNo = "CV-1";
inline constexpr auto kDialogueTimeout = std::chrono::seconds(120);

inline sim::HostSim::Options HostOptions() {
  sim::HostSim::Options o;
  o.require_bearer = true;
  return o;
}

// A request of the cash register's side: version 2, class 0x01.
inline cvnlib::DataElementList Request(uint8_t command) {
  cvnlib::DataElementList m;
  m.EcrVersion = 2;
  m.EcrClass = 0x01;
  m.EcrCommand = command;
  (void)m.AddBcdFromString("DD01", "15.00");
  app::data::GlCurrentProc().MergeMandatoryTags(m);
  return m;
}

// Values of every element with the tag, in order.
inline std::vector<std::string> ValuesOf(const cvnlib::DataElementList& m, std::string_view tag) {
  std::vector<std::string> out;
  for (const auto& e : m.Elements)
    if (e.Tag == tag) out.push_back(e.DisplayValue());
  return out;
}

inline std::vector<cvnlib::Bytes> RawsOf(const cvnlib::DataElementList& m, std::string_view tag) {
  std::vector<cvnlib::Bytes> out;
  for (const auto& e : m.Elements)
    if (e.Tag == tag) out.push_back(e.Raw);
  return out;
}

class DialogueTest : public sim::TerminalBridgeTest {
 protected:
  DialogueTest() : TerminalBridgeTest(HostOptions(), kToken, "ref-dialogue") {}

  void SetUp() override {
    TerminalBridgeTest::SetUp();
    if (HasFatalFailure()) return;
    app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) {
      p.CvRefNo = kCvRefNo;
      p.TerminalID = sim::kTestTerminalId;
      p.MerchantID = "M0001";
      p.Operation = "SALE";
      p.FullEcrMode = "1";
      p.SaleType = "NORMAL";
    });
    sim::AddForwardingRoutes(host());
    wallet_ = std::make_unique<sim::WalletHost>(host());
  }

  // Runs a multi-step dialogue against the script and checks the terminal saw what it
  // expected.
  cvnlib::Err RunMulti(sim::Script script, uint8_t command, cvnlib::DataElementList& reply,
                       const char* label = "SALE") {
    Play(std::move(script));
    cvnlib::Err err =
        app::ecr::MultiStepOperation(label, Request(command), reply, kDialogueTimeout);
    EXPECT_TRUE(terminal().Wait(10s));
    for (const auto& f : terminal().failures()) ADD_FAILURE() << "terminal: " << f;
    return err;
  }

  // Plays a script; Frames() then counts from here.
  void Play(sim::Script script) {
    first_frame_ = terminal_->frames().size();
    terminal_->Play(std::move(script));
  }

  // The frames the bridge wrote to the terminal since the last Play.
  std::vector<sim::Received> Frames() const {
    auto all = terminal_->frames();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first_frame_, all.size())),
            all.end()};
  }

  size_t first_frame_ = 0;
};

}  // namespace dialoguetest
