// The chip read through the Creator reader's driver, over a pseudo-terminal to the simulated
// Creator reader holding the simulated chip card: SDA and DDA pass.
#include <gtest/gtest.h>

#include <chrono>

#include "app/data/config.hpp"
#include "app/hw/creator_reader.hpp"
#include "emv_fixture.hpp"
#include "sim/reader_sims.hpp"

namespace app::hw::emv::testing {
namespace {

using std::chrono::milliseconds;

// Runs one whole chip read with a pseudo-terminal between the driver and the card. The card goes
// into the simulated reader, the settings name that reader's port, and the driver connects and
// waits for the card before it moves into GlCurrent's slot. EmvCardInsertProc then reads through
// that slot, and the results are checked in the transaction and in the log.
TEST_F(EmvReadTest, ReadsThroughTheSimulatedCreatorReader) {
  data::ResetConfigStateForTest();
  sim::TestCard card = Card();
  sim::SimCard inserted;
  inserted.track2 = "4761739001010010=25122010000012345678";
  inserted.chip = std::make_shared<sim::ChipCardResponder>(card.File());
  sim::CreatorReaderState state;
  state.position = 'J';
  state.card = inserted;
  std::string error;
  auto device = sim::CreatorReaderSim::Open(std::move(state), &error);
  ASSERT_TRUE(device) << error;
  data::SysConfigData c;
  c.AppSettings.ReaderPortNumber = device->port_path();
  c.AppSettings.ReaderType = "Creator";
  data::SetConfigNoSave(c);

  CreatorReaderTimings t;
  t.read_timeout = milliseconds(60);
  t.answer_wait = milliseconds(500);
  t.reply_limit = milliseconds(1000);
  t.status_poll = milliseconds(40);
  auto reader = std::make_unique<CreatorReader>("", t);
  ASSERT_FALSE(reader->ConnectCardReader());
  std::string status;
  ASSERT_FALSE(reader->WaitInsertCard(milliseconds(2000), status));
  ASSERT_TRUE(reader->IsCardInserted());
  // The slot takes ownership here, so the local pointer is null from this point on.
  GlCurrent().CardReader().Replace(std::move(reader));

  support::LogCapture log;
  auto err = EmvCardInsertProc();
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(TvrByte1(), 0x00);
  EXPECT_NE(log.Text().find("SDA OK"), std::string::npos);
  EXPECT_NE(log.Text().find("DDA OK"), std::string::npos);
  EXPECT_EQ(GlCurrent().Txn().PAN, "4761739001010010");
  EXPECT_EQ(GlCurrent().Txn().AppName, "VISA CREDIT");
  // The number that must reach the transaction must not appear in the log in full.
  EXPECT_EQ(log.Text().find("4761739001010010"), std::string::npos);

  // The driver goes before the device, so it does not outlive the other end of its port.
  GlCurrent().CardReader().Replace(nullptr);
  device.reset();
  data::ResetConfigStateForTest();
}

}  // namespace
}  // namespace app::hw::emv::testing
