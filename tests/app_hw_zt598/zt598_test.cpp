// The ZT598 PIN pad driver: its frames and reply checks, then the whole driver against the
// simulated pad on a pseudo-terminal: link faults, set-up in both firmware orders, key loads,
// PIN entry and the PIN block, encryption in the pad, and what the trace may show.
#include "app/hw/zt598.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>
#include <thread>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/hw/driver_table.hpp"
#include "platform/clock.hpp"
#include "sim/zt598_sim.hpp"
#include "support/log_capture.hpp"

namespace {

using app::hw::ZTPED;
using cvnlib::Bytes;
namespace zt = app::hw::zt598;
using Fault = sim::Zt598Sim::Fault;

Bytes Hex(std::string_view h) {
  Bytes b;
  EXPECT_TRUE(app::crypto::HexDecode(h, b)) << h;
  return b;
}

std::string HexOf(const Bytes& b) { return app::crypto::HexEncodeUpper(b); }

std::string Message(const cvnlib::Err& e) { return e ? e->Code + " " + e->Message : "none"; }

// Single DES by hand through the triple-DES cipher with K|K|K, for an independent retail MAC.
Bytes DesBlock(const Bytes& key8, const Bytes& block, bool encrypt) {
  Bytes k3;
  for (int i = 0; i < 3; ++i) k3.insert(k3.end(), key8.begin(), key8.end());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(16);
  int n = 0, m = 0;
  EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, k3.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// ISO 9797-1 algorithm 3 with zero padding, first 4 bytes; a 24-byte key ends under K3.
Bytes RetailMac4(Bytes data, const Bytes& key) {
  const Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.begin() + 16);
  const Bytes k3 = key.size() >= 24 ? Bytes(key.begin() + 16, key.begin() + 24) : k1;
  while (data.size() % 8) data.push_back(0);
  Bytes h(8, 0);
  for (size_t i = 0; i < data.size(); i += 8) {
    Bytes x(8);
    for (size_t j = 0; j < 8; ++j) x[j] = h[j] ^ data[i + j];
    h = DesBlock(k1, x, true);
  }
  h = DesBlock(k3, DesBlock(k2, h, false), true);
  return Bytes(h.begin(), h.begin() + 4);
}

Bytes TestSecret(const char* name) { return Hex(app::crypto::TestSecretValue(name)); }

Bytes KeyOfEntries(size_t entry) {
  const auto keys = app::crypto::GlKeys();
  Bytes k = *keys->Component(entry);
  k.insert(k.end(), keys->Component(entry + 1)->begin(), keys->Component(entry + 1)->begin() + 8);
  return k;
}

// The host's form of a clear 16-byte key: enciphered under the transport key.
Bytes HostForm(const Bytes& clear16) {
  Bytes out;
  EXPECT_FALSE(app::crypto::TripleDesEncrypt(app::crypto::GlKeys()->TransportKey, clear16, out));
  return out;
}

Bytes K1K2K1(const Bytes& k16) {
  Bytes k = k16;
  k.insert(k.end(), k16.begin(), k16.begin() + 8);
  return k;
}

// --- frames and reply checks, without a pad ---

TEST(Zt598Frame, GoldenBytesAndSequence) {
  EXPECT_EQ(HexOf(zt::PrepData(1, Bytes{0x16})), "02000101001603519D");
  const std::string at255 = HexOf(zt::PrepData(255, Bytes{0x16}));
  EXPECT_EQ(at255.substr(at255.size() - 4), "7849");
  EXPECT_EQ(zt::ZTCRCCalc(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xBB3D);

  (void)app::crypto::UseKeyMaterial(app::crypto::TestKeyMaterial());
  auto pad = sim::Zt598Sim::Start({}, nullptr);
  ASSERT_TRUE(pad);
  ZTPED ped(pad->port());
  ASSERT_FALSE(ped.ConnectPedDevice());
  EXPECT_EQ(ped.GetTRNB(), 1);
  for (int i = 2; i < 255; ++i) (void)ped.GetTRNB();
  EXPECT_EQ(ped.GetTRNB(), 255);
  EXPECT_EQ(ped.GetTRNB(), 1);  // never 0
}

struct ReplyCase {
  const char* name;
  std::string hex;  // the reply frame
  const char* error;
};

TEST(Zt598Frame, ReplyChecks) {
  // Replies to command 16 sent with sequence 5; the next command would carry 6.
  auto frame = [](uint8_t seq, const Bytes& data) { return HexOf(zt::PrepData(seq, data)); };
  std::string good = frame(5, Bytes{0x00, 0x01});
  std::string badCrc = good;
  badCrc.back() = badCrc.back() == '0' ? '1' : '0';
  const ReplyCase cases[] = {
      {"echoed sequence", good, "none"},
      {"another sequence", frame(9, Bytes{0x00}), "none"},
      {"next sequence", frame(6, Bytes{0x00}), "DEVICE DEVICE Seq Problem Error"},
      {"bad STX", "7F" + good.substr(2), "DEVICE DEVICE Protocol Error"},
      {"bad second byte", "0201" + good.substr(4), "DEVICE DEVICE Protocol Error"},
      {"no ETX", good.substr(0, 14) + "04" + good.substr(16), "DEVICE DEVICE Protocol Error"},
      {"empty data", frame(5, Bytes{}), "DEVICE DEVICE Protocol Error"},
      {"nothing", "", "DEVICE DEVICE Protocol Error"},
      {"cut after LEN", good.substr(0, 10), "DEVICE DEVICE Protocol Error"},
      {"damaged check", badCrc, "none"},
      {"unlisted result", frame(5, Bytes{0x99}), "DEVICE DEVICE ZTPED PB Command GET_INFO : 99 "},
      {"listed result", frame(5, Bytes{0x04}),
       "DEVICE DEVICE ZTPED PB Command Key with specified ID doesn’t exist"},
  };
  support::LogCapture log;
  for (const auto& c : cases) {
    auto r = zt::ParseResp(Hex(c.hex), 6, "16", "GET_INFO");
    EXPECT_EQ(Message(r.err), c.error) << c.name;
  }
  EXPECT_NE(log.Text().find("reply check bytes do not match (command 16"), std::string::npos);
}

TEST(Zt598Frame, ShortRepliesMarkTheFieldsTheyEndIn) {
  // Command 28's reply cut inside the key check value: the exchange still succeeds.
  auto r = zt::ParseResp(zt::PrepData(1, Bytes{0x00, 0x00, 0xA0, 0x11}), 2, "28", "x");
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.fields.size(), 3u);
  EXPECT_EQ(r.fields[0].Value, "00");
  EXPECT_EQ(r.fields[1].Value, "00A0");
  EXPECT_TRUE(r.fields[2].HasError);
  EXPECT_EQ(r.fields[2].Value, "");
  EXPECT_EQ(r.fields[2].RawData, Bytes{0x11});
  // A result code other than 0 comes back with the fields, its code readable in place 0.
  auto empty = zt::ParseResp(zt::PrepData(1, Bytes{0x04}), 2, "28", "x");
  ASSERT_TRUE(empty.err);
  ASSERT_FALSE(empty.fields.empty());
  EXPECT_EQ(empty.fields[0].Value, "04");
}

// --- the driver against the simulated pad ---

class Zt598Test : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)app::crypto::UseKeyMaterial(app::crypto::TestKeyMaterial());
    app::hw::ResetKioskStateForTest();
    Start({});
  }
  void TearDown() override {
    if (ped_) (void)ped_->Disconnect();
    app::hw::ResetKioskStateForTest();
    platform::SetClock(nullptr);
    zt::SetPedDebug(false);
  }
  void Start(sim::Zt598Sim::Options options) {
    if (ped_) (void)ped_->Disconnect();
    ped_.reset();
    pad_ = sim::Zt598Sim::Start(std::move(options), nullptr);
    ASSERT_TRUE(pad_);
    ped_ = std::make_unique<ZTPED>(pad_->port());
    // Replies end after a shorter silence than a real pad needs; LinkFaults keeps the real one.
    ped_->SetReadTimeout(std::chrono::milliseconds(25));
    ASSERT_FALSE(ped_->ConnectPedDevice());
  }
  void SetUp598() {
    ASSERT_FALSE(ped_->InitialSetupPinPad());
    pad_->ClearCommands();
  }

  std::unique_ptr<sim::Zt598Sim> pad_;
  std::unique_ptr<ZTPED> ped_;
};

TEST_F(Zt598Test, ConnectRules) {
  EXPECT_EQ(Message(ped_->ConnectPedDevice()), "DEVICE DEVICE Aleardy Connected");
  EXPECT_TRUE(ped_->IsPedConnect());
  ASSERT_FALSE(ped_->Disconnect());
  EXPECT_FALSE(ped_->IsPedConnect());
  // Disconnected, the driver takes ped_port_number, which is empty here.
  EXPECT_EQ(Message(ped_->ConnectPedDevice()), "INIT INIT Need Initialize");
  auto made = app::hw::MakeDriver<app::hw::PedDeviceBase>("ZT598", pad_->port());
  ASSERT_TRUE(made);
  ASSERT_FALSE(made->ConnectPedDevice());
  std::string sn;
  ASSERT_FALSE(made->GetProductSN(sn));
  EXPECT_EQ(sn, "ZT000421");
  EXPECT_EQ(Message(ZTPED("/dev/no-such-pad").ConnectPedDevice())
                .rfind("DEVICE DEVICE ZTPED Serial port Open Error: ", 0),
            0u);
}

TEST_F(Zt598Test, LinkFaults) {
  ped_->SetReadTimeout(zt::kReadTimeout);
  struct Case {
    Fault fault;
    const char* error;
  };
  const Case cases[] = {
      {Fault::BadStx, "DEVICE DEVICE Protocol Error"},
      {Fault::BadSecond, "DEVICE DEVICE Protocol Error"},
      {Fault::BadEtx, "DEVICE DEVICE Protocol Error"},
      {Fault::EmptyData, "DEVICE DEVICE Protocol Error"},
      {Fault::NextSeq, "DEVICE DEVICE Seq Problem Error"},
      {Fault::BadCrc, "none"},
  };
  for (const auto& c : cases) {
    pad_->InjectFault(0x15, c.fault);
    EXPECT_EQ(Message(ped_->ZTBeepOn()), c.error) << static_cast<int>(c.fault);
  }
  pad_->FailNext(0x16, 0x99);
  std::string sn;
  EXPECT_EQ(Message(ped_->GetProductSN(sn)), "DEVICE DEVICE ZTPED PB Command GET_INFO : 99 ");

  // Chunks 100 ms apart make one reply; a gap of 200 ms ends it early.
  pad_->SplitReplies({3, 3}, std::chrono::milliseconds(100));
  EXPECT_FALSE(ped_->ZTBeepOff());
  pad_->SplitReplies({3}, std::chrono::milliseconds(200));
  EXPECT_EQ(Message(ped_->ZTBeepOff()), "DEVICE DEVICE Protocol Error");
  pad_->SplitReplies({}, std::chrono::milliseconds(0));

  // A pad that hangs up before a byte: end of stream, an empty reply.
  pad_->InjectFault(0x15, Fault::HangUp);
  EXPECT_EQ(Message(ped_->ZTBeepOn()), "DEVICE DEVICE Protocol Error");
}

TEST_F(Zt598Test, SilenceTimesOutOnTheClock) {
  auto clock = std::make_shared<platform::FakeClock>();
  platform::SetClock(clock);
  pad_->InjectFault(0x11, Fault::Silence);
  auto result = std::async(std::launch::async, [&] {
    Bytes codes;
    return ped_->ReadKeyBuffer(codes);
  });
  while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    clock->Advance(std::chrono::milliseconds(500));
  support::LogCapture log;
  EXPECT_EQ(Message(result.get()), "DEVICE DEVICE TIMEOUT ZTPED command Timeout");
}

TEST_F(Zt598Test, SetUpInBothOrdersThenTheKeyCheck) {
  struct Case {
    const char* hw;
    bool h16;
  };
  for (const Case c : {Case{"ZT598-V2.10", false}, Case{"ZT598H16-V1", true}}) {
    SCOPED_TRACE(c.hw);
    Start({c.hw, "ZT000421"});
    ASSERT_FALSE(ped_->InitialSetupPinPad());
    EXPECT_EQ(ped_->IsH16(), c.h16);
    const auto codes = pad_->CommandCodes();
    auto first = [&](uint8_t code) {
      return std::find(codes.begin(), codes.end(), code) - codes.begin();
    };
    // H16 changes passwords 904 and 905 before any key; the others change all five last.
    if (c.h16) {
      EXPECT_LT(first(0x20), first(0x22));
    } else {
      EXPECT_GT(first(0x20), first(0x14));
      EXPECT_GT(first(0x20), first(0x23));
    }
    EXPECT_EQ(codes.front(), 0x15);  // reset first
    EXPECT_EQ(codes.back(), 0x19);   // installation authentication removed last
    EXPECT_TRUE(pad_->InstallAuthRemoved());
    for (uint16_t s = 901; s <= 905; ++s)
      EXPECT_EQ(pad_->Password(s),
                app::crypto::TestSecretValue(app::crypto::ZtPasswordSecretName(s - 900)));
    EXPECT_EQ(pad_->SlotKey(888), KeyOfEntries(zt::kKbpkEntry));
    EXPECT_EQ(pad_->SlotKey(0), KeyOfEntries(zt::kUakEntry));
    EXPECT_FALSE(ped_->InitPedDevice()) << "key check after set-up";
    EXPECT_EQ(pad_->EntryMode(), '0');
  }
  // Another key in slot 0: the pad must be set up again (H16 firmware does not look).
  Start({});
  ASSERT_FALSE(ped_->InitialSetupPinPad());
  pad_->SetSlotKey(0, Bytes(24, 0x33));
  EXPECT_EQ(Message(ped_->InitPedDevice()), "PED PED ZTPED Required INIT operation");
}

TEST_F(Zt598Test, SetUpStopsOnlyAtItsFirstSteps) {
  pad_->FailNext(0x15, 0x73);  // the reset
  EXPECT_EQ(Message(ped_->InitialSetupPinPad()),
            "DEVICE DEVICE ZTPED PB Command HARDWARE ERROR OR INTER ERROR");
  // The KCV length (15 "8" 03) refused: set-up ends there, nothing after it is sent.
  pad_->ClearCommands();
  pad_->FailNextMatching(Bytes{0x15, 0x38, 0x03}, 0x16);
  {
    support::LogCapture log;
    EXPECT_EQ(Message(ped_->InitialSetupPinPad()),
              "DEVICE DEVICE ZTPED PB Command Invalid Mode or Entry Mode specified");
    EXPECT_NE(log.Text().find("ZTPED KCVL Error "), std::string::npos);
  }
  EXPECT_EQ(pad_->CommandCodes(), (std::vector<uint8_t>{0x15, 0x15}));
  EXPECT_FALSE(pad_->InstallAuthRemoved());
  pad_->ClearCommands();
  pad_->FailNext(0x22, 0x75);  // the first key load: passed over
  EXPECT_FALSE(ped_->InitialSetupPinPad());
  EXPECT_EQ(pad_->CommandCodes().back(), 0x19);
}

// H16 firmware: the check reads the pad's information once and never slot 0, whatever it holds.
TEST_F(Zt598Test, KeyCheckOnH16FirmwareDoesNotReadSlotZero) {
  Start({"ZT598H16-V1", "ZT000421"});
  pad_->SetSlotKey(0, Bytes(24, 0x33));  // not the driver's UAK
  EXPECT_FALSE(ped_->InitPedDevice());
  EXPECT_TRUE(ped_->IsH16());
  EXPECT_EQ(pad_->CommandCodes(), (std::vector<uint8_t>{0x16}));
  pad_->ClearCommands();
  EXPECT_FALSE(ped_->InitPedDevice());
  EXPECT_TRUE(pad_->CommandCodes().empty());  // the serial number is known
  // Other firmware with the same slot 0 reads it and asks for set-up.
  Start({});
  pad_->SetSlotKey(0, Bytes(24, 0x33));
  EXPECT_EQ(Message(ped_->InitPedDevice()), "PED PED ZTPED Required INIT operation");
  EXPECT_EQ(pad_->CommandCodes(), (std::vector<uint8_t>{0x16, 0x28}));
}

TEST_F(Zt598Test, HostKeysGoToTheirSlotsWithTheirFlags) {
  SetUp598();
  const Bytes wk = Hex("0123456789ABCDEFFEDCBA9876543210");
  const Bytes nk = Hex("00112233445566778899AABBCCDDEEFF");
  ASSERT_FALSE(ped_->LoadWK(HostForm(wk)));
  ASSERT_FALSE(ped_->LoadWK(HostForm(wk)));
  ASSERT_FALSE(ped_->LoadNK(HostForm(nk)));
  ASSERT_FALSE(ped_->LoadNK(HostForm(nk)));
  EXPECT_EQ(pad_->LoadFlags(),
            (std::vector<uint8_t>{0xA0, 0xA0, 0x20, 0xA0, 0x88, 0x88, 0x08, 0x88}));
  EXPECT_EQ(pad_->SlotKey(12), K1K2K1(wk));
  EXPECT_EQ(pad_->SlotKey(11), K1K2K1(nk));

  // 24 bytes count as their first 16.
  Bytes longer = HostForm(wk);
  longer.insert(longer.end(), 8, 0x99);
  ASSERT_FALSE(ped_->LoadWK(longer));
  EXPECT_EQ(pad_->SlotKey(12), K1K2K1(wk));

  // Another program's keys: 40 and 20 plus its key index.
  app::hw::SetGlAcquirerSettings({{"XYZ", {{"key_idx", "3"}}}});
  app::hw::GlCurrent().UpdateTxn([](app::hw::KioskTransaction& t) { t.PrgName = "XYZ"; });
  ASSERT_FALSE(ped_->LoadWK(HostForm(wk)));
  ASSERT_FALSE(ped_->LoadNK(HostForm(nk)));
  EXPECT_EQ(pad_->SlotKey(43), K1K2K1(wk));
  EXPECT_EQ(pad_->SlotKey(23), K1K2K1(nk));

  // A program without a key index: nothing is sent.
  app::hw::GlCurrent().UpdateTxn([](app::hw::KioskTransaction& t) { t.PrgName = "NOIDX"; });
  pad_->ClearCommands();
  Bytes out;
  EXPECT_EQ(Message(ped_->LoadWK(HostForm(wk))), "KeyLoad KeyLoad Key Load key Not found");
  EXPECT_TRUE(ped_->EncryptByPED(Bytes(8, 1), out));
  EXPECT_TRUE(ped_->GetPinBlock("4111111111111111", out));
  EXPECT_TRUE(pad_->CommandCodes().empty());
  // A key under 16 bytes is refused before any command.
  EXPECT_EQ(Message(ped_->LoadNK(Bytes(15, 1))), "PED PED Key too short 15");
  EXPECT_TRUE(pad_->CommandCodes().empty());
}

TEST_F(Zt598Test, AFailedAttributeReadStopsTheLoad) {
  SetUp598();
  pad_->FailNext(0x28, 0x73);
  EXPECT_TRUE(ped_->LoadWK(HostForm(Bytes(16, 0x42))));
  const auto codes = pad_->CommandCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x22), 0);
}

TEST_F(Zt598Test, CommandMacsMatchAnIndependentComputation) {
  const Bytes key = Hex("00112233445566778899AABBCCDDEEFF0011223344556677");
  const uint8_t attr[2] = {0x00, 0xA0};
  Bytes cmd;
  ASSERT_FALSE(ped_->BuildLoadKeyCommand(12, attr, '0', key, cmd));
  ASSERT_EQ(cmd.size(), 39u);
  EXPECT_EQ(HexOf(Bytes(cmd.begin(), cmd.begin() + 11)), "220C003000A03031000000");
  EXPECT_EQ(Bytes(cmd.end() - 4, cmd.end()),
            RetailMac4(Bytes(cmd.begin(), cmd.end() - 4), KeyOfEntries(zt::kKbpkEntry)));
  ASSERT_FALSE(ped_->BuildLoadKeyCommand(888, attr, '0', key, cmd));
  EXPECT_EQ(
      Bytes(cmd.end() - 4, cmd.end()),
      RetailMac4(Bytes(cmd.begin(), cmd.end() - 4), TestSecret(app::crypto::kSecretZtFixedMacKey)));

  // Command 23: the key deciphered under the fixed authentication key, MAC under it for 888.
  ASSERT_FALSE(ped_->BuildKeyExchangeCmd(888, 888, key, cmd));
  ASSERT_EQ(cmd.size(), 43u);
  Bytes cipher;
  ASSERT_FALSE(
      app::crypto::TripleDesDecrypt(TestSecret(app::crypto::kSecretZtFixedAuthKey), key, cipher));
  EXPECT_EQ(Bytes(cmd.begin() + 15, cmd.begin() + 39), cipher);
  EXPECT_EQ(Bytes(cmd.end() - 4, cmd.end()),
            RetailMac4(Bytes(cmd.begin(), cmd.end() - 4),
                       TestSecret(app::crypto::kSecretZtFixedAuthKey)));
  // Known answer of the unwrap of a host key: K1 K2 K1 deciphered under the transport key.
  Bytes clear;
  ASSERT_FALSE(app::crypto::TripleDesDecrypt(
      app::crypto::GlKeys()->TransportKey,
      K1K2K1(HostForm(Hex("0123456789ABCDEFFEDCBA9876543210"))), clear));
  EXPECT_EQ(HexOf(clear), "0123456789ABCDEFFEDCBA98765432100123456789ABCDEF");
}

struct PinCase {
  const char* name;
  std::vector<std::string> keys;
  const char* error;  // "none" for a PIN block
  size_t digits;
};

TEST_F(Zt598Test, PinEntry) {
  SetUp598();
  const Bytes wk = Hex("0123456789ABCDEFFEDCBA9876543210");
  ASSERT_FALSE(ped_->LoadWK(HostForm(wk)));
  const PinCase cases[] = {
      {"four and Enter", {"1234E"}, "none", 4},
      {"six alone", {"12", "3456"}, "none", 6},
      {"Enter after three ignored", {"123E", "4E"}, "none", 4},
      {"backspace on empty", {"B", "1B234", "5E"}, "none", 4},
      {"blank key ends", {"12345 "}, "none", 5},
      {"ESC mid-read", {"12X34"}, "CANCEL CANCEL Хэрэглэгч цуцалсан", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pad_->QueueKeypad(c.keys);
    Bytes block;
    EXPECT_EQ(Message(ped_->GetPinBlock("4111111111111111", block)), c.error);
    EXPECT_EQ(pad_->EntryMode(), '0');
    EXPECT_FALSE(pad_->BeepOn());
    if (std::string(c.error) == "none") {
      EXPECT_EQ(ped_->GetPassBuffer(), std::string(c.digits, '*'));
      ASSERT_EQ(block.size(), 8u);
    }
  }
  // PIN 1234 on card 4111111111111111: the format-0 block under the loaded key.
  pad_->QueueKeypad({"1234E"});
  Bytes block, clear;
  ASSERT_FALSE(ped_->GetPinBlock("4111111111111111", block));
  ASSERT_FALSE(app::crypto::TripleDesDecrypt(wk, block, clear));
  EXPECT_EQ(HexOf(clear), "041225EEEEEEEEEE");
  EXPECT_EQ(Message(ped_->GetPinBlock("411111111111", block)).rfind("PED PED Card number", 0), 0u);

  // Known answers of five and six digits: ISO 9564 format 0 under the working key, computed
  // apart with openssl (des-ede, ECB).
  struct KnownAnswer {
    const char* keys;
    const char* pan;
    const char* block;
  };
  const KnownAnswer known[] = {
      {"12345E", "4111111111111111", "4E71BB7E330ABD01"},  // 0512254EEEEEEEEE
      {"123456", "4111111111111111", "AE5F5FAADA187925"},  // 06122547EEEEEEEE
      {"12345E", "5413330089600010", "4696D5C2C2ECF53E"},  // 0512076FF769FFFE
      {"123456", "5413330089600010", "5BBFB036C8A9EC93"},  // 06120766F769FFFE
  };
  for (const KnownAnswer& k : known) {
    SCOPED_TRACE(std::string(k.keys) + " " + k.pan);
    pad_->QueueKeypad({k.keys});
    ASSERT_FALSE(ped_->GetPinBlock(k.pan, block));
    EXPECT_EQ(HexOf(block), k.block);
  }
}

TEST_F(Zt598Test, PinEntryTimesOutAfterThirtySeconds) {
  SetUp598();
  ASSERT_FALSE(ped_->LoadWK(HostForm(Bytes(16, 0x21))));
  auto clock = std::make_shared<platform::FakeClock>();
  platform::SetClock(clock);
  auto result = std::async(std::launch::async, [&] {
    Bytes block;
    return ped_->GetPinBlock("4111111111111111", block);
  });
  // Time moves in small steps, so each exchange stays well inside its own 2 s limit while the
  // entry passes its 30 s, however slowly the polls go.
  while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    clock->Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(Message(result.get()), "TIMEOUT TIMEOUT Пин оруулах хугацаа хэтэрлээ");
  EXPECT_EQ(pad_->EntryMode(), '0');
}

TEST_F(Zt598Test, EncryptionInThePad) {
  SetUp598();
  ASSERT_FALSE(ped_->LoadNK(HostForm(Hex("00112233445566778899AABBCCDDEEFF"))));
  pad_->ClearCommands();
  Bytes enc, dec;
  ASSERT_FALSE(ped_->EncryptByPED(Hex("0102030405"), enc));
  EXPECT_EQ(enc.size(), 8u);
  const auto cmds = pad_->Commands();
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.back().code, 0x46);
  EXPECT_EQ(cmds.back().length, 18u + 8u);  // 5 bytes padded to 8
  ASSERT_FALSE(ped_->DecryptByPED(enc, dec));
  EXPECT_EQ(HexOf(dec), "0102030405000000");
}

TEST_F(Zt598Test, TwoThreadsNeverInterleave) {
  auto work = [&] {
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(ped_->ZTBeepOn());
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  const auto cmds = pad_->Commands();
  ASSERT_EQ(cmds.size(), 12u);
  for (size_t i = 0; i < cmds.size(); ++i) EXPECT_EQ(cmds[i].seq, i + 1);  // in order, no damage
}

TEST_F(Zt598Test, TheTraceShowsNoSecret) {
  support::LogCapture log;
  zt::SetPedDebug(true);
  SetUp598();
  const Bytes wk = Hex("0123456789ABCDEFFEDCBA9876543210");
  ASSERT_FALSE(ped_->LoadWK(HostForm(wk)));
  pad_->QueueKeypad({"1234E"});
  Bytes block;
  ASSERT_FALSE(ped_->GetPinBlock("4111111111111111", block));
  const std::string text = log.Text();
  EXPECT_NE(text.find("ZTPED["), std::string::npos) << "the trace was on";
  for (const std::string& secret :
       {HexOf(wk), HexOf(HostForm(wk)), HexOf(block), HexOf(KeyOfEntries(zt::kKbpkEntry)),
        HexOf(KeyOfEntries(zt::kUakEntry)),
        app::crypto::TestSecretValue(app::crypto::kSecretZtFixedAuthKey),
        app::crypto::TestSecretValue(app::crypto::kSecretZtFixedMacKey),
        app::crypto::TestSecretValue(app::crypto::ZtPasswordSecretName(1)),
        app::crypto::TestSecretValue(app::crypto::kSecretZtFactoryPassword),
        std::string("111111111111"), std::string("4111111111111111")}) {
    EXPECT_EQ(text.find(secret.substr(0, 16)), std::string::npos) << secret.substr(0, 4);
  }
}

}  // namespace
