// The ISO exchange with the simulated host and the simulated ZT598 behind the driver: the key
// download's field 48 loads the host's keys into the pad, and a sale is ciphered in the pad.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/crypto/keys.hpp"
#include "app/data/current_proc.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/hw/zt598.hpp"
#include "app/iso_host/iso_host.hpp"
#include "sim/host_sim_fixture.hpp"
#include "sim/host_sim_iso.hpp"
#include "sim/zt598_sim.hpp"

namespace app::hw {
namespace {

// A sixteen-byte key becomes the 24 bytes of triple DES by repeating its first eight, the form in
// which the simulator's slots are compared. k16 must hold at least eight bytes.
cvnlib::Bytes K1K2K1(const cvnlib::Bytes& k16) {
  cvnlib::Bytes k = k16;
  k.insert(k.end(), k16.begin(), k16.begin() + 8);
  return k;
}

class IsoZt598Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    // The pad's link waits on the real clock.
    platform::SetClock(nullptr);
    env_.Register();
    routes_ = sim::AddIsoRoutes(env_.host());
    ResetKioskStateForTest();
    PrepareProtocol60();
    GlCurrent().UpdateTxn([](KioskTransaction& t) {
      t.CvRefNo = "CV0002";
      t.TerminalID = sim::kTestTerminalId;
      t.MerchantID = "MERCHANT01";
      t.MerchantName = "Test merchant";
    });
    pad_ = sim::Zt598Sim::Start({}, nullptr);
    ASSERT_TRUE(pad_);
    auto ped = std::make_unique<ZTPED>(pad_->port());
    ped->SetReadTimeout(std::chrono::milliseconds(25));
    ASSERT_FALSE(ped->ConnectPedDevice());
    ASSERT_FALSE(ped->InitialSetupPinPad());
    GlCurrent().PedDevice().Replace(std::move(ped));
    // Connecting and setting up the pad sent commands of their own. They are dropped here so that
    // the check after the key download sees only what the download caused.
    pad_->ClearCommands();
  }
  void TearDown() override {
    ResetKioskStateForTest();  // disconnects the pad
  }

  // Serves as the key request as it stands; the sale changes the processing code and adds card
  // number and amount.
  static OstraISO Request() {
    OstraISO r;
    r.Proccode = iso::Numeric("920000");
    r.STAN = iso::Numeric("000124");
    r.F12 = iso::Numeric("103016");
    r.F13 = iso::Numeric("1221");
    r.Termname = iso::Alphanumeric("13100101");
    r.MerchandID = iso::Alphanumeric("MERCHANT01");
    return r;
  }

  sim::HostTestEnv env_;
  std::shared_ptr<sim::IsoHostRoutes> routes_;
  // Members are destroyed only after TearDown, so the driver disconnects while this simulator
  // still exists.
  std::unique_ptr<sim::Zt598Sim> pad_;
};

TEST_F(IsoZt598Test, KeyDownloadLoadsTheHostKeysAndASaleIsCipheredInThePad) {
  OstraISO req = Request(), reply;
  ASSERT_FALSE(
      SendAndRcvISO("0800", "SKEY", "CV0002", std::chrono::system_clock::now(), req, reply));
  EXPECT_TRUE(pad_->CommandCodes().empty());  // the key download never touches the pad
  ASSERT_TRUE(reply.F48);
  const iso::ByteString& f48 = reply.F48->Value;
  ASSERT_EQ(f48.size(), 34u);
  {
    // The handle ends with this block, before the sale uses the pad itself.
    auto pad = GlCurrent().PedDevice();
    // Bytes 0 and 1 are skipped; bytes 2 to 17 end up in slot 12, and bytes 18 to 33, loaded next,
    // in slot 11.
    ASSERT_FALSE(pad->LoadWK(cvnlib::Bytes(f48.begin() + 2, f48.begin() + 18)));
    ASSERT_FALSE(pad->LoadNK(cvnlib::Bytes(f48.begin() + 18, f48.end())));
  }
  EXPECT_EQ(pad_->SlotKey(12), K1K2K1(routes_->WorkingKey()));
  EXPECT_EQ(pad_->SlotKey(11), K1K2K1(routes_->NetworkKey()));

  data::GlCurrentProc().Update([](data::CurrentProc& p) { p.ServiceName = "doSaleTransaction"; });
  // Without this the commands of the two key loads would still be in the list that is counted
  // after the sale.
  pad_->ClearCommands();
  OstraISO sale = Request(), approved;
  sale.Proccode = iso::Numeric("000000");
  sale.PAN = iso::Llnumeric("4000123456789012");
  sale.Amount = iso::Numeric("15000");
  ASSERT_FALSE(
      SendAndRcvISO("0200", "SALE", "CV0002", std::chrono::system_clock::now(), sale, approved));
  int ciphers = 0;
  // Only code 0x46 is counted, so other commands the driver may send during the sale do not
  // matter.
  for (uint8_t code : pad_->CommandCodes()) ciphers += code == 0x46 ? 1 : 0;
  EXPECT_EQ(ciphers, 2);  // the request enciphered, the reply deciphered
  const sim::IsoExchange x = routes_->Exchanges().back();
  EXPECT_EQ(x.path, "/v1/sale");
  ASSERT_TRUE(x.error.empty()) << x.error;
  EXPECT_EQ(x.request->PAN->Value, "4000123456789012");
  EXPECT_EQ(x.body["start_cmd"], "doSaleTransaction");
  EXPECT_EQ(approved.Respcode->Value, "000");
  // The amount sent as 15000 comes back filled to twelve digits.
  EXPECT_EQ(approved.Amount->Value, "000000015000");
  EXPECT_EQ(approved.RRN->Value, "635412789654");
}

}  // namespace
}  // namespace app::hw
