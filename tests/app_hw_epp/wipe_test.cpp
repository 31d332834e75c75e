// What the PIN pad drivers leave in the heap: while a test thread is watched, every block it
// gives back through operator delete is searched for key, password, PIN and card-number bytes
// before it is freed. A copy of a secret that is dropped unwiped, or a buffer outgrown after a
// secret went into it, shows up here. The pads' simulators run on threads of their own and
// are not watched.
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/hw/epp_ped.hpp"
#include "app/hw/zt598.hpp"
#include "sim/epp_sim.hpp"
#include "sim/zt598_sim.hpp"

namespace {

constexpr size_t kMaxPatterns = 64;

struct Pattern {
  std::array<unsigned char, 24> bytes{};
  size_t size = 0;
};

// Written only while no thread is watched.
std::array<Pattern, kMaxPatterns> g_patterns;
size_t g_pattern_count = 0;
std::array<std::atomic<int>, kMaxPatterns> g_hits{};
thread_local bool t_watched = false;

void Scan(const void* p, size_t n) {
  if (!t_watched || p == nullptr) return;
  for (size_t i = 0; i < g_pattern_count; ++i) {
    const Pattern& pat = g_patterns[i];
    if (n >= pat.size && memmem(p, n, pat.bytes.data(), pat.size) != nullptr) ++g_hits[i];
  }
}

}  // namespace

// The replaceable allocation functions of this test program: plain malloc and free, with the
// search in between. The array and nothrow forms of the library call these. New blocks are
// zeroed, so that what an earlier owner left in reused memory is never taken for a leak.
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) Scan(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t n) noexcept {
  Scan(p, n);
  std::free(p);
}

namespace {

using app::hw::DummyPED;
using app::hw::EppPED;
using app::hw::PedDeviceBase;
using app::hw::ZTPED;
using cvnlib::Bytes;

Bytes Hex(std::string_view h) {
  Bytes b;
  EXPECT_TRUE(app::crypto::HexDecode(h, b)) << h;
  return b;
}

Bytes HostForm(const Bytes& clear) {
  Bytes out;
  EXPECT_FALSE(app::crypto::TripleDesEncrypt(app::crypto::GlKeys()->TransportKey, clear, out));
  return out;
}

class Watch {
 public:
  // The secrets to look for: at most 24 bytes of each, a name for each.
  void Add(std::string name, std::string_view bytes) {
    ASSERT_LT(g_pattern_count, kMaxPatterns);
    ASSERT_GE(bytes.size(), 6u) << name;
    Pattern& p = g_patterns[g_pattern_count];
    p.size = std::min(bytes.size(), p.bytes.size());
    std::memcpy(p.bytes.data(), bytes.data(), p.size);
    g_hits[g_pattern_count] = 0;
    names_[g_pattern_count++] = std::move(name);
  }
  void Add(std::string name, const Bytes& bytes) {
    Add(std::move(name), std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                          std::min<size_t>(bytes.size(), 24)));
  }
  ~Watch() { g_pattern_count = 0; }

  // Runs the steps watched, then names every secret found in a freed block.
  template <class F>
  std::string Run(F&& steps) {
    t_watched = true;
    steps();
    t_watched = false;
    std::string found;
    for (size_t i = 0; i < g_pattern_count; ++i)
      if (g_hits[i] > 0) found += names_[i] + " (" + std::to_string(g_hits[i].load()) + ") ";
    return found;
  }

 private:
  std::array<std::string, kMaxPatterns> names_;
};

// The digits of the card number that go into a PIN block: as text and packed two to a byte.
const std::string kPan = "5413330089600010";

void AddCardNumber(Watch& w) {
  w.Add("card digits", std::string_view("333008960001"));
  w.Add("card digits packed", Hex("333008960001"));
}

class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)app::crypto::UseKeyMaterial(app::crypto::TestKeyMaterial());
    app::hw::ResetKioskStateForTest();
  }
  void TearDown() override { app::hw::ResetKioskStateForTest(); }

  const Bytes wk_ = Hex("8C1F4E2A9B3D6075A1E2C3B4D5F60718");
  const Bytes nk_ = Hex("2B7E151628AED2A6ABF7158809CF4F3C");
};

TEST_F(WipeTest, Zt598LeavesNoSecretInFreedMemory) {
  auto pad = sim::Zt598Sim::Start({}, nullptr);
  ASSERT_TRUE(pad);
  const auto keys = app::crypto::GlKeys();
  Watch w;
  for (int i = 1; i <= 5; ++i) {
    const std::string pwd = app::crypto::TestSecretValue(app::crypto::ZtPasswordSecretName(i));
    w.Add("password " + std::to_string(i), pwd);
    w.Add("password " + std::to_string(i) + " as key codes", ZTPED::StrToKeyCode(pwd));
  }
  w.Add("factory password", app::crypto::TestSecretValue(app::crypto::kSecretZtFactoryPassword));
  for (const char* name : {app::crypto::kSecretZtFixedMacKey, app::crypto::kSecretZtFixedAuthKey}) {
    const std::string hex = app::crypto::TestSecretValue(name);
    w.Add(std::string(name) + " text", hex);
    w.Add(name, Hex(hex));
  }
  for (size_t entry : {app::hw::zt598::kKbpkEntry, app::hw::zt598::kUakEntry})
    w.Add("key table entry " + std::to_string(entry), *keys->Component(entry));
  w.Add("working key", wk_);
  w.Add("working key text", app::crypto::HexEncodeUpper(wk_));
  w.Add("network key", nk_);
  w.Add("network key text", app::crypto::HexEncodeUpper(nk_));
  AddCardNumber(w);
  const Bytes wkHost = HostForm(wk_), nkHost = HostForm(nk_);
  Bytes block, enc, dec;
  pad->QueueKeypad({"12345E"});
  const std::string found = w.Run([&] {
    ZTPED ped(pad->port());
    ped.SetReadTimeout(std::chrono::milliseconds(25));
    ASSERT_FALSE(ped.ConnectPedDevice());
    ASSERT_FALSE(ped.InitialSetupPinPad());
    ASSERT_FALSE(ped.InitPedDevice());
    ASSERT_FALSE(ped.LoadWK(wkHost));
    ASSERT_FALSE(ped.LoadNK(nkHost));
    ASSERT_FALSE(ped.GetPinBlock(kPan, block));
    ASSERT_FALSE(ped.EncryptByPED(Hex("0102030405"), enc));
    ASSERT_FALSE(ped.DecryptByPED(enc, dec));
    ASSERT_FALSE(ped.Disconnect());
  });
  EXPECT_EQ(found, "");
  EXPECT_EQ(block.size(), 8u);
}

TEST_F(WipeTest, EppAndSoftwarePadLeaveNoSecretInFreedMemory) {
  auto pad = sim::EppSim::Start(nullptr);
  ASSERT_TRUE(pad);
  Watch w;
  const std::string mutual = app::crypto::TestSecretValue(app::crypto::kSecretEppMutualCheckKey);
  w.Add("mutual-check key text", mutual);
  w.Add("mutual-check key", Hex(mutual));
  w.Add("working key", wk_);
  w.Add("working key text", app::crypto::HexEncodeUpper(wk_));
  w.Add("network key", nk_);
  w.Add("network key text", app::crypto::HexEncodeUpper(nk_));
  AddCardNumber(w);
  // The software pad's PIN field of the TEST PIN, and the clear block it makes with the card.
  w.Add("PIN field", Hex("045860FFFFFFFFFF"));
  w.Add("clear PIN block", Hex("045853CFF769FFFE"));
  const Bytes wkHost = HostForm(wk_), nkHost = HostForm(nk_);
  Bytes eppBlock, softBlock, enc, dec;
  pad->QueueKeypad("12345E");
  const std::string found = w.Run([&] {
    EppPED epp(pad->port());
    epp.SetReadTimeout(std::chrono::milliseconds(25));
    ASSERT_FALSE(epp.ConnectPedDevice());
    ASSERT_FALSE(epp.InitPedDevice());
    ASSERT_FALSE(epp.LoadWK(wkHost));
    ASSERT_FALSE(epp.LoadNK(nkHost));
    ASSERT_FALSE(epp.GetPinBlock(kPan, eppBlock));
    ASSERT_FALSE(epp.EncryptByPED(Hex("0102030405060708"), enc));
    ASSERT_FALSE(epp.DecryptByPED(enc, dec));
    ASSERT_FALSE(epp.Disconnect());

    DummyPED soft("COM9");
    ASSERT_FALSE(soft.LoadWK(wkHost));
    ASSERT_FALSE(soft.LoadNK(nkHost));
    ASSERT_FALSE(soft.LoadNK(nkHost));  // replaces the stored key
    ASSERT_FALSE(soft.GetPinBlock(kPan, softBlock));
    ASSERT_FALSE(soft.EncryptByPED(Hex("0102030405"), enc));
    ASSERT_FALSE(soft.DecryptByPED(enc, dec));
  });
  EXPECT_EQ(found, "");
  EXPECT_EQ(eppBlock.size(), 8u);
  EXPECT_EQ(softBlock.size(), 8u);
}

}  // namespace
