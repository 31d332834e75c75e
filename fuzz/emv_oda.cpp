// Fuzzes offline data authentication on any certificate bytes. The CA key here has exponent 1,
// so every block "decrypts" to itself and the input reaches every length and format check of
// the issuer certificate, the signed static data, the ICC certificate and the signed dynamic
// data. The input is TLV: its elements become the card's data; DF7F is the card's answer to
// INTERNAL AUTHENTICATE.
#include "app/emv/emv_oda.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "app/emv/emv_ca_keys.hpp"
#include "app/emv/emv_tlv.hpp"
#include "app/emv/emv_txn.hpp"
#include "cvnlib/log.hpp"

namespace {

using namespace app::hw::emv;

class FuzzReader : public app::hw::CardReaderBase {
 public:
  explicit FuzzReader(Bytes answer) : answer_(std::move(answer)) {}
  cvnlib::Err AcceptChip() override { return std::nullopt; }
  cvnlib::Err AcceptMag() override { return std::nullopt; }
  cvnlib::Err CardEject(Bytes&) override { return std::nullopt; }
  cvnlib::Err CardStatus(std::string&) override { return std::nullopt; }
  cvnlib::Err CheckCard(bool& inside) override {
    inside = true;
    return std::nullopt;
  }
  cvnlib::Err ConnectCardReader() override { return std::nullopt; }
  cvnlib::Err Disconnect() override { return std::nullopt; }
  cvnlib::Err GetStatus(Bytes&) override { return std::nullopt; }
  cvnlib::Err IccActivate(Bytes&) override { return std::nullopt; }
  cvnlib::Err IccDeActivate(Bytes&) override { return std::nullopt; }
  cvnlib::Err InitReaderDevice() override { return std::nullopt; }
  bool IsCardInserted() override { return true; }
  bool IsCardReaderConnect() override { return true; }
  cvnlib::Err ReadTrack1(Bytes&) override { return std::nullopt; }
  cvnlib::Err ReadTrack2(Bytes&) override { return std::nullopt; }
  cvnlib::Err SendAPDU(const Bytes&, const Bytes&, uint8_t, app::hw::ApduResponse& r) override {
    r.SW1 = 0x90;
    r.SW2 = 0x00;
    r.Data = answer_;
    return std::nullopt;
  }
  cvnlib::Err WaitInsertCard(std::chrono::milliseconds, std::string&) override {
    return std::nullopt;
  }

 private:
  Bytes answer_;
};

void RegisterIdentityKey() {
  EmvCAPK k;
  k.RID = {0xA0, 0x00, 0x00, 0x00, 0x03};
  k.KeyID = 0xF9;
  k.Modul.assign(128, 0xFF);
  k.ModulLen = 128;
  k.Exponent = {0x01};
  k.ExponentLen = 1;
  k.ExpDate = {0x49, 0x12, 0x31};
  k.CheckSum = CaKeyCheckSum(k, 0xF9);
  (void)EMVAddPublicKey(0xF9, k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    cvnlib::SetLogOutput([](std::string_view) {});
    cvnlib::SetGlLibRunMode("DEV");
    RegisterIdentityKey();
    return true;
  }();
  (void)ready;
  const TlvMap m = TlvParse(std::span<const uint8_t>(data, size));
  EmvTransaction t;
  t.CardData.Append("84", Bytes{0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10});
  t.CardData.Append("8F", Bytes{0xF9});
  for (const auto& e : m.entries()) {
    if (e.Constructed) continue;
    const std::string key = m.KeyOf(e);
    if (key == "DF7F") continue;
    t.CardData.Set(key, m.ValueOf(e));
  }
  t.SdaData = m.Get("DF7E");
  t.UnpredictableNumber = {0x01, 0x02, 0x03, 0x04};
  FuzzReader reader(m.Get("DF7F"));
  EmvSession s{t, &reader, 1234, 1, {}};
  cvnlib::Err err;
  const bool sda = AuthenticateSda(s, err);
  if (sda == err.has_value()) __builtin_trap();  // a failure always says why
  const bool dda = AuthenticateDda(s, err);
  if (dda == err.has_value()) __builtin_trap();
  return 0;
}
