// The serial EPP PIN pad against the simulated EPP on a pseudo-terminal (frames, the mutual
// check, replies, key loads, PIN entry, encryption), the software PIN pad's known answers and
// its TEST PIN warning, and what all three pads answer to a key that is too short.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/hw/driver_table.hpp"
#include "app/hw/epp_ped.hpp"
#include "app/hw/zt598.hpp"
#include "app/hw/zt598_link.hpp"
#include "platform/clock.hpp"
#include "sim/epp_sim.hpp"
#include "sim/zt598_sim.hpp"
#include "support/log_capture.hpp"

namespace {

using app::hw::DummyPED;
using app::hw::EppPED;
using cvnlib::Bytes;
using Fault = sim::EppSim::Fault;

Bytes Hex(std::string_view h) {
  Bytes b;
  EXPECT_TRUE(app::crypto::HexDecode(h, b)) << h;
  return b;
}
std::string HexOf(const Bytes& b) { return app::crypto::HexEncodeUpper(b); }
std::string Message(const cvnlib::Err& e) { return e ? e->Code + " " + e->Message : "none"; }

Bytes HostForm(const Bytes& clear) {
  Bytes out;
  EXPECT_FALSE(app::crypto::TripleDesEncrypt(app::crypto::GlKeys()->TransportKey, clear, out));
  return out;
}

TEST(EppFrame, GoldenFrames) {
  EXPECT_EQ(HexOf(app::hw::epp::BuildCommandData("GK", {})), "1B474B0001160D0A");
  EXPECT_EQ(HexOf(app::hw::epp::BuildCommandData("RA", Bytes{0x31, 0x10})),
            "1B524100033110"
            "2A0D0A");
}

class EppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)app::crypto::UseKeyMaterial(app::crypto::TestKeyMaterial());
    app::hw::ResetKioskStateForTest();
    pad_ = sim::EppSim::Start(nullptr);
    ASSERT_TRUE(pad_);
    ped_ = std::make_unique<EppPED>(pad_->port());
    ped_->SetReadTimeout(std::chrono::milliseconds(25));
    ASSERT_FALSE(ped_->ConnectPedDevice());
  }
  void TearDown() override {
    (void)ped_->Disconnect();
    app::hw::ResetKioskStateForTest();
    platform::SetClock(nullptr);
    app::hw::zt598::SetPedDebug(false);
  }
  std::unique_ptr<sim::EppSim> pad_;
  std::unique_ptr<EppPED> ped_;
};

TEST_F(EppTest, MutualCheck) {
  for (size_t size : {16u, 32u}) {
    pad_->SetChallengeSize(size);
    EXPECT_FALSE(ped_->InitPedDevice()) << size;
  }
  for (const char* answer : {"OK", "ok!"}) {
    pad_->SetBcAnswer(answer);
    EXPECT_EQ(Message(ped_->MutualCheck()), "DEVICE DEVICE PED Auth Fail Mutual check Fail ")
        << answer;
  }
  pad_->SetBcAnswer("ok");
  pad_->FailNext("BC", 0x36);
  EXPECT_EQ(Message(ped_->MutualCheck()),
            "DEVICE DEVICE PED PB Command Error  \n\tCMD: [27 66 67 0 9]\n\tCMDLen: 16\n\tError "
            "Resp 36");
}

// Triple DES in ECB by OpenSSL directly, for an answer computed apart from the driver's ciphers.
Bytes Ede3(const Bytes& key, const Bytes& data, bool encrypt) {
  Bytes k = key;
  if (k.size() == 8) k.insert(k.end(), key.begin(), key.end());
  if (k.size() == 16) k.insert(k.end(), key.begin(), key.begin() + 8);
  if (k.size() == 16) k.insert(k.end(), key.begin(), key.begin() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 8);
  int n = 0, m = 0;
  EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, k.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST_F(EppTest, MutualCheckKnownAnswer) {
  // Challenge 00 11 22 ... FF: the derived key is its even-position bytes, 00 22 44 66 88 AA CC EE.
  const Bytes challenge = Hex("00112233445566778899AABBCCDDEEFF");
  const Bytes random = Hex("0102030405060708");
  pad_->SetFixedChallenge(challenge, random);
  ASSERT_FALSE(ped_->MutualCheck());
  const Bytes derived =
      Hex("00224466"
          "88AACCEE");
  EXPECT_EQ(pad_->LastBcData(), Ede3(derived, random, true));
  // The pad sent the challenge under the mutual-check key; the check deciphered it.
  const Bytes mutual = Hex(app::crypto::TestSecretValue(app::crypto::kSecretEppMutualCheckKey));
  EXPECT_EQ(Ede3(mutual, Ede3(mutual, challenge, true), false), challenge);
}

TEST_F(EppTest, Replies) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"listed code", [&] { pad_->FailNext("EW", 0x0E); },
       "DEVICE DEVICE PED PB Command Error  \n\tCMD: [27 69 87 0 1]\n\tCMDLen: 8\n\tError Resp 0E"},
      {"unlisted code", [&] { pad_->FailNext("EW", 0x77); },
       "DEVICE DEVICE PED PB Command Error  \n\tCMD: [27 69 87 0 1]\n\tCMDLen: 8\n\tError Resp 77"},
      {"garbage", [&] { pad_->InjectFault("EW", Fault::Garbage); },
       "DEVICE DEVICE PED Protocol Problem"},
      {"E without code", [&] { pad_->InjectFault("EW", Fault::ErrorNoCode); },
       "DEVICE DEVICE PED Protocol Problem"},
      {"split within the silence",
       [&] {
         pad_->SplitReplies({2, 1}, std::chrono::milliseconds(10));
       },
       "none"},
  };
  support::LogCapture log;
  for (const auto& c : cases) {
    c.arrange();
    Bytes status;
    EXPECT_EQ(Message(ped_->GetEppStatus(status)), c.error) << c.name;
    pad_->SplitReplies({}, std::chrono::milliseconds(0));
  }
  EXPECT_NE(log.Text().find("PED Fail Result [0E] : Key does not exist"), std::string::npos);
  EXPECT_NE(log.Text().find("PED Fail Result Not registered [77]"), std::string::npos);

  // A serial number that cannot be read is empty, without an error.
  pad_->FailNext("RS", 0x08);
  std::string sn = "x";
  EXPECT_FALSE(ped_->GetProductSN(sn));
  EXPECT_EQ(sn, "");
  ASSERT_FALSE(ped_->GetProductSN(sn));
  EXPECT_EQ(sn, "SE8089-0042");
}

TEST_F(EppTest, SilenceAndHangUp) {
  auto clock = std::make_shared<platform::FakeClock>();
  platform::SetClock(clock);
  pad_->InjectFault("EW", Fault::Silence);
  auto r = std::async(std::launch::async, [&] {
    Bytes status;
    return ped_->GetEppStatus(status);
  });
  while (r.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    clock->Advance(std::chrono::milliseconds(300));
  EXPECT_EQ(Message(r.get()), "DEVICE DEVICE TIMEOUT PED command Timeout");
  platform::SetClock(nullptr);
  pad_->InjectFault("EW", Fault::HangUp);
  Bytes status;
  EXPECT_EQ(Message(ped_->GetEppStatus(status)).rfind("DEVICE DEVICE PED Read Error ", 0), 0u);
}

TEST_F(EppTest, KeyLoads) {
  const Bytes wk = Hex("0123456789ABCDEFFEDCBA9876543210");
  const Bytes nk = Hex("00112233445566778899AABBCCDDEEFF");
  ASSERT_FALSE(ped_->LoadWK(HostForm(wk)));
  ASSERT_FALSE(ped_->LoadNK(HostForm(nk)));
  EXPECT_EQ(pad_->SlotKey(16), wk);  // as given, deciphered
  EXPECT_EQ(pad_->SlotType(16), 2u);
  Bytes nk24 = nk;
  nk24.insert(nk24.end(), nk.begin(), nk.begin() + 8);
  EXPECT_EQ(pad_->SlotKey(17), nk24);  // always 24 bytes
  EXPECT_EQ(pad_->SlotType(17), 1u);
  EXPECT_FALSE(ped_->CheckWK());
  EXPECT_FALSE(ped_->CheckNK());

  app::hw::SetGlAcquirerSettings({{"XYZ", {{"key_idx", "3"}}}});
  app::hw::GlCurrent().UpdateTxn([](app::hw::KioskTransaction& t) { t.PrgName = "XYZ"; });
  ASSERT_FALSE(ped_->LoadWK(HostForm(wk)));
  ASSERT_FALSE(ped_->LoadNK(HostForm(nk)));
  EXPECT_TRUE(pad_->SlotKey(43));
  EXPECT_TRUE(pad_->SlotKey(23));
  const auto cmds = pad_->Commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[cmds.size() - 2].cmd, "LK");
  EXPECT_EQ(cmds[cmds.size() - 2].length, 8u + 16u);
  EXPECT_EQ(cmds[cmds.size() - 2].shown, "(24 bytes)");

  // A failed lookup sends nothing.
  app::hw::GlCurrent().UpdateTxn([](app::hw::KioskTransaction& t) { t.PrgName = "NOIDX"; });
  const size_t before = pad_->Commands().size();
  EXPECT_TRUE(ped_->LoadWK(HostForm(wk)));
  EXPECT_EQ(pad_->Commands().size(), before);
}

TEST_F(EppTest, LoadKeyFrameCarriesSlotAndType) {
  // The LK data of a working key for slot 43: 00 2B FF FF 00 00 00 02, then the key.
  app::hw::SetGlAcquirerSettings({{"XYZ", {{"key_idx", "3"}}}});
  app::hw::GlCurrent().UpdateTxn([](app::hw::KioskTransaction& t) { t.PrgName = "XYZ"; });
  app::hw::zt598::SetPedDebug(true);
  ASSERT_FALSE(ped_->LoadWK(HostForm(Hex("0123456789ABCDEFFEDCBA9876543210"))));
  EXPECT_EQ(pad_->SlotKey(43), Hex("0123456789ABCDEFFEDCBA9876543210"));
  const Bytes head = Hex("002BFFFF00000002");
  const Bytes frame = app::hw::epp::BuildCommandData("LK", Bytes(head));
  EXPECT_EQ(HexOf(Bytes(frame.begin(), frame.begin() + 13)), "1B4C4B0009002BFFFF00000002");
}

TEST_F(EppTest, PinEntry) {
  const Bytes wk = Hex("0123456789ABCDEFFEDCBA9876543210");
  ASSERT_FALSE(ped_->LoadWK(HostForm(wk)));
  pad_->QueueKeypad("1234E");
  Bytes block, clear;
  ASSERT_FALSE(ped_->GetPinBlock("4111111111111111", block));
  ASSERT_FALSE(app::crypto::TripleDesDecrypt(wk, block, clear));
  EXPECT_EQ(HexOf(clear), "041225EEEEEEEEEE");
  EXPECT_EQ(ped_->GetPassBuffer(), "****");

  // A backspace empties the whole buffer.
  pad_->QueueKeypad("99B5860A");
  ASSERT_FALSE(ped_->GetPinBlock("4111111111111111", block));
  EXPECT_EQ(ped_->GetPassBuffer(), "****");
  ASSERT_FALSE(app::crypto::TripleDesDecrypt(wk, block, clear));
  EXPECT_EQ(HexOf(clear), "045871EEEEEEEEEE");

  // Known answers of five and six digits: ISO 9564 format 0 under the working key, computed
  // apart with openssl (des-ede, ECB).
  struct KnownAnswer {
    const char* keys;
    const char* pan;
    const char* block;
  };
  const KnownAnswer known[] = {
      {"12345E", "4111111111111111", "4E71BB7E330ABD01"},   // 0512254EEEEEEEEE
      {"123456A", "4111111111111111", "AE5F5FAADA187925"},  // 06122547EEEEEEEE
      {"12345E", "5413330089600010", "4696D5C2C2ECF53E"},   // 0512076FF769FFFE
      {"123456E", "5413330089600010", "5BBFB036C8A9EC93"},  // 06120766F769FFFE
  };
  for (const KnownAnswer& k : known) {
    SCOPED_TRACE(std::string(k.keys) + " " + k.pan);
    pad_->QueueKeypad(k.keys);
    ASSERT_FALSE(ped_->GetPinBlock(k.pan, block));
    EXPECT_EQ(HexOf(block), k.block);
  }

  // ESC: the pause and CK still come before the cancel.
  pad_->QueueKeypad("12X");
  EXPECT_EQ(Message(ped_->GetPinBlock("4111111111111111", block)),
            "CANCEL CANCEL Хэрэглэгч цуцалсан");
  auto names = pad_->CommandNames();
  EXPECT_EQ(names.back(), "CK");
  EXPECT_TRUE(ped_->GetPinBlock("41111111111", block));  // too short: nothing sent
  EXPECT_EQ(pad_->CommandNames().size(), names.size());
}

// A pad that sends key after key without an end key is cut off, not read for its whole time.
TEST_F(EppTest, PinEntryOfEndlessKeysIsRefused) {
  pad_->QueueKeypad(std::string(5000, '1') + "E");
  Bytes block;
  EXPECT_EQ(Message(ped_->GetPinBlock("4111111111111111", block)),
            "DEVICE DEVICE ReadErr. Too many keys");
  EXPECT_TRUE(block.empty());
}

TEST_F(EppTest, PinEntryTimesOut) {
  auto clock = std::make_shared<platform::FakeClock>();
  platform::SetClock(clock);
  auto r = std::async(std::launch::async, [&] {
    Bytes block;
    return ped_->GetPinBlock("4111111111111111", block);
  });
  // Small steps: each exchange stays inside its own limit while the entry passes its 25 s.
  while (r.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    clock->Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(Message(r.get()), "TIMEOUT TIMEOUT Пин код оруулах хугацаа хэтэрсэн");
}

TEST_F(EppTest, EncryptionReconnectAndQuietLog) {
  support::LogCapture log;
  app::hw::zt598::SetPedDebug(true);
  const Bytes nk = Hex("00112233445566778899AABBCCDDEEFF");
  ASSERT_FALSE(ped_->LoadNK(HostForm(nk)));
  Bytes enc, dec;
  ASSERT_FALSE(ped_->EncryptByPED(Hex("0102030405060708"), enc));
  ASSERT_FALSE(ped_->DecryptByPED(enc, dec));
  EXPECT_EQ(HexOf(dec), "0102030405060708");
  // A connect while connected opens the port once more, without leaking the first.
  ASSERT_FALSE(ped_->ConnectPedDevice());
  ASSERT_FALSE(ped_->ConnectPedDevice());
  Bytes status;
  EXPECT_FALSE(ped_->GetEppStatus(status));
  const std::string text = log.Text();
  EXPECT_NE(text.find("PED >>> "), std::string::npos);
  for (const std::string& s : {HexOf(nk), HexOf(HostForm(nk)), HexOf(enc)})
    EXPECT_EQ(text.find(s.substr(0, 16)), std::string::npos);
}

// --- the software PIN pad ---

TEST(DummyPed, KnownAnswersAndStore) {
  (void)app::crypto::UseKeyMaterial(app::crypto::TestKeyMaterial());
  app::hw::ResetKioskStateForTest();
  auto made = app::hw::MakeDriver<app::hw::PedDeviceBase>("dummy", "COM9");
  ASSERT_TRUE(made);
  std::string sn;
  EXPECT_FALSE(made->GetProductSN(sn));
  EXPECT_EQ(sn, "DUMMY");
  Bytes out;
  // Before any key: the cipher's key error, not "Key Error".
  auto err = made->EncryptByPED(Bytes(5, 1), out);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message, "CRYPTO Key Error");

  const Bytes wk = Hex("0123456789ABCDEFFEDCBA9876543210");
  ASSERT_FALSE(made->LoadWK(HostForm(wk)));
  Bytes block;
  ASSERT_FALSE(made->GetPinBlock("4111111111111111", block));
  EXPECT_EQ(HexOf(block), "64CFF2EE231B2033");

  // A 24-byte key stores what its first 16 would.
  const Bytes nk = Hex("00112233445566778899AABBCCDDEEFF");
  Bytes longer = HostForm(nk);
  longer.insert(longer.end(), 8, 0x77);
  ASSERT_FALSE(made->LoadNK(longer));
  const std::string stored = app::hw::GlKioskSetting("ped_nk");
  ASSERT_FALSE(made->LoadNK(HostForm(nk)));
  EXPECT_EQ(app::hw::GlKioskSetting("ped_nk"), stored);
  EXPECT_EQ(stored, HexOf(nk) + HexOf(Bytes(nk.begin(), nk.begin() + 8)));
  ASSERT_FALSE(made->EncryptByPED(Hex("0102030405"), out));
  EXPECT_EQ(out.size(), 8u);
  Bytes known;
  ASSERT_FALSE(app::crypto::TripleDesEncrypt(nk, Hex("0102030405000000"), known));
  EXPECT_EQ(out, known);

  // Another program without a map: refused, nothing stored, the old key kept.
  app::hw::GlCurrent().UpdateTxn([](app::hw::KioskTransaction& t) { t.PrgName = "XYZ"; });
  EXPECT_EQ(Message(made->LoadNK(HostForm(Hex("FFEEDDCCBBAA99887766554433221100")))),
            "CONFIG CONFIG Prg Name Not Found XYZ");
  EXPECT_EQ(app::hw::GlKioskSetting("ped_nk"), stored);
  app::hw::SetGlAcquirerSettings({{"XYZ", {{"key_idx", "1"}}}});
  ASSERT_FALSE(made->LoadNK(HostForm(nk)));
  EXPECT_EQ(app::hw::GlAcquirerSettings()["XYZ"]["ped_nk"], stored);
  // A stored key that is no hex.
  app::hw::SetGlAcquirerSettings({{"XYZ", {{"ped_nk", "zz"}}}});
  EXPECT_EQ(Message(made->DecryptByPED(Bytes(8, 0), out)), "CRYPTO CRYPTO Key Error");
  app::hw::ResetKioskStateForTest();
}

// The warning is written once per process, so each case runs in a process of its own.
TEST(DummyPedDeathTest, WarnsOfTheTestPinOnlyWhenItIsInUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* ownPin;  // none: the material leaves the PIN out and the TEST one is used
    bool warned;
    const char* block;  // card 4111111111111111, computed apart with openssl (des-ede, ECB)
  };
  const Case cases[] = {
      {"the TEST PIN", nullptr, true, "64CFF2EE231B2033"},  // 045871EEEEEEEEEE
      {"an own PIN", "1234", false, "2A3D408A1977DDE9"},    // 041225EEEEEEEEEE
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          app::crypto::KeyMaterial m = app::crypto::TestKeyMaterial();
          if (c.ownPin) {
            m.IsTestSet = false;
            m.Secrets[app::crypto::kSecretDummyPedTestPin] = c.ownPin;
          }
          (void)app::crypto::UseKeyMaterial(m);
          app::hw::ResetKioskStateForTest();
          DummyPED ped("COM9");
          support::LogCapture log;
          Bytes block;
          bool ok = !ped.LoadWK(HostForm(Hex("0123456789ABCDEFFEDCBA9876543210"))) &&
                    !ped.GetPinBlock("4111111111111111", block);
          ok = ok && HexOf(block) == c.block;
          const bool warned =
              log.Text().find("Software PIN pad: the TEST PIN is in use") != std::string::npos;
          if (!ok || warned != c.warned)
            std::cerr << c.name << ": block " << HexOf(block) << ", log:\n" << log.Text();
          std::_Exit(ok && warned == c.warned ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// --- all three pads ---

// A key under 16 bytes cannot be a double-length key: every pad refuses it with the same code,
// before anything reaches the device or the stored keys. The EPP's working key goes to the pad
// as long as it was given.
TEST(AllPads, AKeyUnderSixteenBytesIsRefusedAlike) {
  (void)app::crypto::UseKeyMaterial(app::crypto::TestKeyMaterial());
  app::hw::ResetKioskStateForTest();
  auto zt = sim::Zt598Sim::Start({}, nullptr);
  auto epp = sim::EppSim::Start(nullptr);
  ASSERT_TRUE(zt && epp);
  app::hw::ZTPED ztPed(zt->port());
  ztPed.SetReadTimeout(std::chrono::milliseconds(25));
  EppPED eppPed(epp->port());
  eppPed.SetReadTimeout(std::chrono::milliseconds(25));
  DummyPED dummy("COM9");
  ASSERT_FALSE(ztPed.ConnectPedDevice());
  ASSERT_FALSE(eppPed.ConnectPedDevice());
  ASSERT_FALSE(dummy.ConnectPedDevice());
  auto dummySent = [] {
    return app::hw::GlKioskSetting("ped_wk").size() + app::hw::GlKioskSetting("ped_nk").size();
  };
  struct Case {
    const char* pad;
    app::hw::PedDeviceBase* ped;
    std::function<size_t()> sent;  // commands the device received, or keys stored
    bool workingKey;
    size_t size;
    const char* error;
  };
  const Case cases[] = {
      {"ZT598", &ztPed, [&] { return zt->Commands().size(); }, true, 15,
       "PED PED Key too short 15"},
      {"ZT598", &ztPed, [&] { return zt->Commands().size(); }, false, 15,
       "PED PED Key too short 15"},
      {"ZT598", &ztPed, [&] { return zt->Commands().size(); }, false, 0, "PED PED Key too short 0"},
      {"EPP", &eppPed, [&] { return epp->Commands().size(); }, false, 15,
       "PED PED Key too short 15"},
      {"EPP", &eppPed, [&] { return epp->Commands().size(); }, false, 0, "PED PED Key too short 0"},
      {"software", &dummy, dummySent, true, 15, "PED PED Key too short 15"},
      {"software", &dummy, dummySent, false, 15, "PED PED Key too short 15"},
      {"software", &dummy, dummySent, true, 0, "PED PED Key too short 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pad) + (c.workingKey ? " working key " : " network key ") +
                 std::to_string(c.size));
    const size_t before = c.sent();
    const Bytes key(c.size, 0x5A);
    EXPECT_EQ(Message(c.workingKey ? c.ped->LoadWK(key) : c.ped->LoadNK(key)), c.error);
    EXPECT_EQ(c.sent(), before);
  }
  // The EPP's working key of 8 bytes is sent as it was given, deciphered.
  const Bytes single = Hex("0123456789ABCDEF");
  ASSERT_FALSE(eppPed.LoadWK(HostForm(single)));
  EXPECT_EQ(epp->SlotKey(16), single);
  (void)ztPed.Disconnect();
  (void)eppPed.Disconnect();
  app::hw::ResetKioskStateForTest();
}

}  // namespace
