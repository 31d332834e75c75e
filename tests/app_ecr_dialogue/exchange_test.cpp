// The single exchange's own failures and formats: a write the port refuses or cuts short, and
// the big-format entry points with and without the acknowledgement wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dialogue_fixture.hpp"
#include "sim/serial_ports.hpp"

namespace dialoguetest {
namespace {

using sim::Reply;

// Both cases make the port fail from its first write. With an error set, the error's text ends the
// message under code 011; with a default PortError the write just comes back short, and the
// exchange reports 008 with no port text.
TEST_F(DialogueTest, WritesThePortRefusesOrCutsShort) {
  struct Case {
    const char* name;
    platform::PortError err;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"refused", platform::PortError::Failed("Input/output error"), "011",
       "Serial Port Error Serial Write Error Input/output error"},
      {"short", {}, "008", "Config Error Terminal Write Problem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The opener lives for one pass of the loop. Its lambda holds c by reference, which stays
    // valid because c outlives the opener.
    sim::ScopedSerialOpener opener([&c](const std::string& name, const platform::SerialSettings&) {
      platform::SerialOpenResult r;
      auto port = std::make_unique<sim::MemorySerialPort>(name);
      port->FailWritesFrom(0, c.err, 3);
      r.port = std::move(port);
      return r;
    });
    cvnlib::DataElementList reply;
    cvnlib::Err err = app::ecr::SingleStepOperation("STATUS", Request(0x17), reply, 1s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, c.code);
    EXPECT_EQ(err->Message, c.message);
    // A failed write must not leave the port open behind the caller.
    EXPECT_FALSE(app::serial::SerialPortIsOpen());
  }
}

TEST_F(DialogueTest, BigFormatEntryPoints) {
  // The three blocks below share this one open port; an Err that tests false means success.
  ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
  cvnlib::DataElementList block = Request(0x72);
  {
    SCOPED_TRACE("acknowledged");
    sim::Step expect = sim::Expect(0x72, Reply::Ack);
    expect.big = true;
    Play(sim::Script{{expect}});
    EXPECT_FALSE(app::ecr::SendRecvToTerminalBigNoData("UPDATE", block, 30s));
    // The terminal has to finish its script before its failures and the recorded frames are read.
    ASSERT_TRUE(terminal().Wait(10s));
    EXPECT_TRUE(terminal().failures().empty());
    ASSERT_EQ(Frames().size(), 1u);
    EXPECT_TRUE(Frames()[0].big);
  }
  {
    SCOPED_TRACE("refused");
    sim::Step expect = sim::Expect(0x72, Reply::Nak);
    expect.big = true;
    Play(sim::Script{{expect}});
    cvnlib::Err err = app::ecr::SendRecvToTerminalBigNoData("UPDATE", block, 30s);
    ASSERT_TRUE(terminal().Wait(10s));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "E006");
  }
  {
    SCOPED_TRACE("not awaited");
    // The terminal stays silent here, so the call must succeed without any answer to its frame.
    sim::Step expect = sim::Expect(0x73, Reply::None);
    expect.big = true;
    Play(sim::Script{{expect}});
    EXPECT_FALSE(app::ecr::SendRecvToTerminalBigNoAsk("UPDATE", Request(0x73), 60s));
    ASSERT_TRUE(terminal().Wait(10s));
    EXPECT_TRUE(terminal().failures().empty());
  }
}

}  // namespace
}  // namespace dialoguetest
