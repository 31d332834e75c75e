// The kiosk context: sale parameters, acquirer loading and key index, status setters, the slot
// locks and the fixed tables.
#include "app/devices/kiosk_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/data/config.hpp"
#include "app/devices/kiosk_tables.hpp"
#include "app/hw/creator_dispenser.hpp"
#include "app/hw/driver_table.hpp"
#include "app/hw/wek_ups.hpp"
#include "sim/kiosk_fake_ped.hpp"

namespace app::hw {
namespace {

using ojson = nlohmann::ordered_json;

// The kiosk state and the stored configuration are process-wide, so both are cleared on either
// side of a test. Clearing in TearDown as well keeps a device or acquirer entry set here from
// reaching tests that run without this fixture.
class KioskContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetKioskStateForTest();
    data::ResetConfigStateForTest();
  }
  void TearDown() override {
    ResetKioskStateForTest();
    data::ResetConfigStateForTest();
  }
};

// One call of CheckSaleRequestParams. When error is set, the amount, value and prg columns are not
// compared, so failing rows just fill them with "" and 0.
struct SaleCase {
  const char* name;
  const char* params;  // JSON of service_params
  const char* error;   // the failure's text after "E055 ", or nullptr
  const char* amount;  // expected amount text on success
  double value;        // expected amount
  const char* prg;     // expected program
};

// The rows also fix which failure wins. With neither field present, as in [1,2], the missing
// amount is reported; but a 17-byte reference is reported ahead of an amount that is present and
// empty. The length limit counts bytes: 16 pass, 17 fail.
TEST_F(KioskContextTest, CheckSaleRequestParamsTable) {
  const std::string kEmpty = "amount талбар хоосон байна!!!";
  const std::string kRefEmpty = "cv_ref_no талбар хоосон байна!!!";
  const std::string kLong = "cv_ref_no талбар хэт урт байна байна!!!";
  // The conversion is stricter than strtod: "NaN", "Inf", "1e5" and " 5", which strtod would take,
  // all end in this message. So do a JSON null and an object, which count as unconvertible and not
  // as empty.
  const std::string kConv =
      "amount талбарыг хөрвүүлэж чадахгүй байна 1234.56 бүтэцээр илгээнэ үү!!!";
  // A missing prg_name becomes "DEF", while one sent as "" stays empty; AcqLoad treats the two
  // alike. A JSON number is turned into plain decimal text first, so the number 1e6 is accepted as
  // "1000000" although the text "1e5" is refused.
  const SaleCase cases[] = {
      {"text amount, default program", R"({"amount":"1000.50","cv_ref_no":"R1"})", nullptr,
       "1000.50", 1000.5, "DEF"},
      {"number amount", R"({"amount":12.5,"cv_ref_no":"R1","prg_name":"P1"})", nullptr, "12.5",
       12.5, "P1"},
      {"whole float amount without exponent", R"({"amount":1e6,"cv_ref_no":"R1"})", nullptr,
       "1000000", 1e6, "DEF"},
      {"integer amount", R"({"amount":700,"cv_ref_no":"R1","prg_name":""})", nullptr, "700", 700,
       ""},
      {"16-byte reference", R"({"amount":"1","cv_ref_no":"0123456789ABCDEF"})", nullptr, "1", 1,
       "DEF"},
      {"no amount", R"({"cv_ref_no":"R1"})", kEmpty.c_str(), "", 0, ""},
      {"no reference", R"({"amount":"1"})", kRefEmpty.c_str(), "", 0, ""},
      {"empty reference", R"({"amount":"1","cv_ref_no":""})", kRefEmpty.c_str(), "", 0, ""},
      {"17-byte reference with empty amount", R"({"amount":"","cv_ref_no":"0123456789ABCDEFG"})",
       kLong.c_str(), "", 0, ""},
      {"empty amount", R"({"amount":"","cv_ref_no":"R1"})", kEmpty.c_str(), "", 0, ""},
      {"comma", R"({"amount":"12,5","cv_ref_no":"R1"})", kConv.c_str(), "", 0, ""},
      {"NaN", R"({"amount":"NaN","cv_ref_no":"R1"})", kConv.c_str(), "", 0, ""},
      {"Inf", R"({"amount":"Inf","cv_ref_no":"R1"})", kConv.c_str(), "", 0, ""},
      {"exponent text", R"({"amount":"1e5","cv_ref_no":"R1"})", kConv.c_str(), "", 0, ""},
      {"blank around", R"({"amount":" 5","cv_ref_no":"R1"})", kConv.c_str(), "", 0, ""},
      {"null amount", R"({"amount":null,"cv_ref_no":"R1"})", kConv.c_str(), "", 0, ""},
      {"object amount", R"({"amount":{},"cv_ref_no":"R1"})", kConv.c_str(), "", 0, ""},
      {"reference not text", R"({"amount":"1","cv_ref_no":5})",
       "cv_ref_no талбар текст байх ёстой!!!", "", 0, ""},
      {"program not text", R"({"amount":"1","cv_ref_no":"R1","prg_name":1})",
       "prg_name талбар текст байх ёстой!!!", "", 0, ""},
      {"params not an object", R"([1,2])", kEmpty.c_str(), "", 0, ""},
  };
  for (const SaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh result for each row, so that the zero amount checked after a failure cannot be
    // hidden or faked by the row before.
    SaleRequestParams out;
    cvnlib::Err err = CheckSaleRequestParams("sale", ojson::parse(c.params), {}, out);
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code, "E055");
      EXPECT_EQ(err->Message, std::string("E055 ") + c.error);
      EXPECT_EQ(err->Level, "");
      // The rows with amount "1" and a bad reference or program give this check its weight: their
      // amount could be converted, yet it must not reach the caller along with a failure.
      EXPECT_EQ(out.Amount, 0);
      continue;
    }
    ASSERT_FALSE(err) << err->Message;
    EXPECT_EQ(out.AmountText, c.amount);
    EXPECT_DOUBLE_EQ(out.Amount, c.value);
    // The reference has to come through unchanged, so it is compared with the text read again from
    // the row's own JSON.
    EXPECT_EQ(out.CvRefNo, ojson::parse(c.params)["cv_ref_no"].get<std::string>());
    EXPECT_EQ(out.PrgName, c.prg);
  }
}

// 1e21 needs 22 digits, more than a 64-bit integer holds, and 1e-7 needs seven decimals, one more
// than a default "%f" prints. So neither an integer cast nor plain printf formatting would give
// these texts. A JSON string comes back without the quotes that dump() would add.
TEST(JsonValueTextTest, ShortestDecimalWithoutExponent) {
  const std::pair<ojson, const char*> cases[] = {
      {ojson(12.5), "12.5"}, {ojson(1000000.0), "1000000"},
      {ojson(0.1), "0.1"},   {ojson(1e21), "1000000000000000000000"},
      {ojson(-3), "-3"},     {ojson("x y"), "x y"},
      {ojson(true), "true"}, {ojson(1e-7), "0.0000001"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(JsonValueText(v), text) << v.dump();
}

// The key index is stored as text and has to fit a uint16_t: 65535 is the largest accepted and
// 70000 is out of range. "-1" counts as bad syntax, not as out of range, because no sign is
// accepted. "DEF" gets no special treatment here, unlike in AcqLoad: without an entry it fails
// like any other name.
TEST_F(KioskContextTest, GetOtherAcqIndexTable) {
  struct Case {
    const char* prg;
    const char* key_idx;  // nullptr: the entry has no key
    bool has_entry;
    const char* error;  // whole message, or nullptr
    uint16_t index;
  };
  const Case cases[] = {
      {"P1", "7", true, nullptr, 7},
      {"P1", "65535", true, nullptr, 65535},
      {"P1", "70000", true, "KeyLoad Key Load Problem parsing \"70000\": value out of range", 0},
      {"P1", "-1", true, "KeyLoad Key Load Problem parsing \"-1\": invalid syntax", 0},
      {"P1", "", true, "KeyLoad Key Load Problem parsing \"\": invalid syntax", 0},
      {"P1", nullptr, true, "KeyLoad Key Load key Not found", 0},
      {"P2", "3", false, "KeyLoad Key Load key Not found", 0},
      {"DEF", "3", false, "KeyLoad Key Load key Not found", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prg) + " " + (c.key_idx ? c.key_idx : "(none)"));
    AcquirerSettings acq;
    if (c.has_entry) {
      acq["P1"]["terminal_ID"] = "T1";
      if (c.key_idx) acq["P1"]["key_idx"] = c.key_idx;
    }
    // The row without a key comes right after rows that had one for the same program. Its "Not
    // found" therefore also depends on the new settings replacing the old ones; a merge would
    // leave the earlier "" in place and give "invalid syntax".
    SetGlAcquirerSettings(acq);
    GlCurrent().UpdateTxn([&](KioskTransaction& t) { t.PrgName = c.prg; });
    uint16_t index = 0;
    cvnlib::Err err = GlCurrent().GetOtherAcqIndex(index);
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code, "KeyLoad");
      EXPECT_EQ(err->Message, c.error);
    } else {
      ASSERT_FALSE(err) << err->Message;
      EXPECT_EQ(index, c.index);
    }
  }
}

// For the default program the data comes from three places: terminal and merchant from the
// application settings, the network key from the registration data, and the reader id from the
// serial number of the PIN pad in the slot.
TEST_F(KioskContextTest, AcqLoadDefaultProgramTakesSettingsAndPedSerial) {
  data::SysConfigData config;
  config.AppSettings.TerminalID = "13100101";
  config.AppSettings.MerchantID = "M77";
  config.AppSettings.MerchantName = "Shop";
  data::SetConfigNoSave(config);
  data::InitTrcRespJSON reg;
  reg.NetEncKey = "00112233445566778899AABBCCDDEEFF";
  data::SetGlCvSettingData(reg);
  auto ped = std::make_unique<sim::FakePed>();
  // Replace takes ownership of the pad, so this plain pointer is kept to change the pad's answers
  // later. It stays valid only as long as the slot holds this pad, which is until TearDown.
  sim::FakePed* fake = ped.get();
  GlCurrent().PedDevice().Replace(std::move(ped));

  for (const char* prg : {"", "DEF"}) {
    SCOPED_TRACE(prg);
    GlCurrent().UpdateTxn([&](KioskTransaction& t) {
      // Starting from an empty transaction keeps the second pass from succeeding on values the
      // first one left behind.
      t = KioskTransaction{};
      t.PrgName = prg;
    });
    ASSERT_FALSE(GlCurrent().AcqLoad());
    KioskTransaction t = GlCurrent().Txn();
    EXPECT_EQ(t.TerminalID, "13100101");
    EXPECT_EQ(t.MerchantID, "M77");
    EXPECT_EQ(t.MerchantName, "Shop");
    EXPECT_EQ(t.NetworkKey, "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(t.ReaderID, "FAKEPED01");
  }

  // The serial number is kept even when the pad reports a failure with it.
  fake->product_sn = "PARTIAL";
  // The error text is built with its code in front, which is why "DEVICE PED read failed" is
  // expected below.
  fake->product_sn_err = cvnlib::NewErrByCode("DEVICE", "PED read failed");
  cvnlib::Err err = GlCurrent().AcqLoad();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "DEVICE PED read failed");
  EXPECT_EQ(GlCurrent().Txn().ReaderID, "PARTIAL");
}

// A program other than "" and "DEF" is looked up by name in the acquirer settings. The missing
// entry is tried first, while the reset has left those settings without it.
TEST_F(KioskContextTest, AcqLoadOtherPrograms) {
  GlCurrent().UpdateTxn([](KioskTransaction& t) {
    t.PrgName = "LOYAL";
    t.TerminalID = "before";
  });
  // Missing program: CONFIG, nothing changed.
  cvnlib::Err err = GlCurrent().AcqLoad();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "CONFIG");
  EXPECT_EQ(err->Message, "CONFIG Prg Name Not Found LOYAL");
  EXPECT_EQ(GlCurrent().Txn().TerminalID, "before");

  // Present: its texts (empty for a missing key), the kiosk settings' network key; no PIN pad
  // set up leaves the reader id empty without failing.
  SetGlAcquirerSettings({{"LOYAL", {{"terminal_ID", "T9"}, {"merchant_name", "Loyal shop"}}}});
  SetGlKioskSettings({{"network_encryption_key", "NK"}});
  // The old value makes the empty reader id below meaningful: AcqLoad has to overwrite the field
  // even when there is no pad to ask. In the same way TerminalID still holds "before" until "T9"
  // replaces it.
  GlCurrent().UpdateTxn([](KioskTransaction& t) { t.ReaderID = "old"; });
  ASSERT_FALSE(GlCurrent().AcqLoad());
  KioskTransaction t = GlCurrent().Txn();
  EXPECT_EQ(t.TerminalID, "T9");
  EXPECT_EQ(t.MerchantID, "");
  EXPECT_EQ(t.MerchantName, "Loyal shop");
  EXPECT_EQ(t.NetworkKey, "NK");
  EXPECT_EQ(t.ReaderID, "");
}

// Comparing whole dumps fixes the order of the keys as well as their values. It also shows how the
// two shapes differ: the dispenser's status has "cards", the reader's has not.
TEST_F(KioskContextTest, StatusSettersAndJson) {
  EXPECT_EQ(ToJSON(GlCardDispenserStatus()).dump(),
            R"({"status":"","msg":"","exception":"","cards":"","device_status":)"
            R"({"st0":"","st1":"","st2":""}})");
  SetCardReaderStatusError("Creator Port read x");
  EXPECT_EQ(GlCardReaderStatus().Status, "error");
  EXPECT_EQ(GlCardReaderStatus().Msg, "Creator Port read x");
  // Going back to normal has to clear the message too, or the old error text would stand next to
  // the status "normal".
  SetCardReaderStatusNormal();
  EXPECT_EQ(GlCardReaderStatus().Status, "normal");
  EXPECT_EQ(GlCardReaderStatus().Msg, "");
  SetCardDispenserStatusError("Too Short Response");
  EXPECT_EQ(ToJSON(GlCardDispenserStatus())["msg"], "Too Short Response");
  SetCardDispenserStatusNormal();
  EXPECT_EQ(GlCardDispenserStatus().Status, "normal");
  EXPECT_EQ(ToJSON(GlCardReaderStatus()).dump(),
            R"({"status":"normal","msg":"","exception":"","device_status":)"
            R"({"st0":"","st1":"","st2":""}})");
}

// The lock is reentrant, so a try from the owning thread would succeed and prove nothing. That is
// why the busy check runs in a second thread.
TEST_F(KioskContextTest, SlotLockIsExclusiveReentrantAndTryable) {
  GlCurrent().PedDevice().Replace(std::make_unique<sim::FakePed>());
  SlotGuard<PedDeviceBase> held = GlCurrent().PedDevice();
  {
    // The same thread may take it again (an operation calling AcqLoad).
    SlotGuard<PedDeviceBase> inner = GlCurrent().PedDevice();
    EXPECT_TRUE(inner);
  }
  std::atomic<bool> tried{false}, busy{false}, got{false};
  std::thread other([&] {
    // busy is written before tried, and the main thread reads busy only after it has seen tried.
    // The order of these two lines is what makes that read valid.
    busy = !GlCurrent().TryPedDevice().has_value();
    tried = true;
    SlotGuard<PedDeviceBase> g = GlCurrent().PedDevice();  // waits for the release below
    got = true;
  });
  while (!tried) std::this_thread::yield();
  EXPECT_TRUE(busy);
  // This does not depend on timing: while held owns the slot, the other thread cannot get past its
  // waiting call, however long it has been running.
  EXPECT_FALSE(got);
  // Other slots stay free meanwhile.
  EXPECT_TRUE(GlCurrent().TryUPS().has_value());
  { SlotGuard<PedDeviceBase> moved = std::move(held); }
  // Moving held into a guard whose scope ends at once has released the slot, so the thread can
  // finish. If the moved-from guard kept the lock, this join would hang.
  other.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(GlCurrent().TryPedDevice().has_value());
}

// A single guard is held throughout, and Replace works through it: get() and the bool test follow
// the new device at once, without taking the slot again.
TEST_F(KioskContextTest, ReplaceDisconnectsAConnectedDevice) {
  auto guard = GlCurrent().PedDevice();
  EXPECT_FALSE(guard);
  // An empty slot supplies its own error, so a caller that finds the guard false has a message to
  // return.
  EXPECT_EQ(guard.Missing().Message, "DEVICE No PIN pad device set up");
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected);
    auto pad = std::make_unique<sim::FakePed>();
    pad->connected = connected;
    // The journal is fetched before the pad is moved away, because it is read after
    // Replace(nullptr), when the pad itself must no longer be touched.
    auto journal = pad->journal();
    sim::FakePed* raw = pad.get();
    guard.Replace(std::move(pad));
    EXPECT_EQ(guard.get(), raw);
    guard.Replace(nullptr);
    EXPECT_FALSE(guard);
    std::lock_guard<std::mutex> lock(journal->mu);
    // For a pad that is not connected the journal must be empty, so it gets no call of any kind,
    // not just no Disconnect.
    EXPECT_EQ(journal->calls.size(), connected ? 1u : 0u);
    if (connected) {
      EXPECT_EQ(journal->calls[0], "Disconnect");
    }
  }
}

// Two results must be told apart: "11" is a known code whose text is empty and gives "", while the
// unknown "99" gives nullopt. A caller that treats "" as unknown would mix them up.
TEST(KioskTablesTest, RowsAndLookups) {
  EXPECT_EQ(LookupText(glCreatorDispenserErrors, "A0"), "Empty-Stacker");
  EXPECT_EQ(LookupText(glCreatorDispenserErrors, "B0"), "Not Reset");
  EXPECT_EQ(LookupText(glCreatorDispenserErrors, "11"), "");
  EXPECT_EQ(LookupText(glCreatorDispenserErrors, "99"), std::nullopt);
  int empty = 0;
  for (const TextRow& r : glCreatorDispenserErrors) empty += r.text.empty();
  // The rows without a text are counted, so that filling in or dropping one of them does not go
  // unnoticed.
  EXPECT_EQ(empty, 9);
  EXPECT_EQ(LookupText(glCreatorReaderErrors, uint8_t{0x03}), std::nullopt);
  EXPECT_TRUE(LookupText(glCreatorReaderErrors, uint8_t{0x07}).has_value());
  EXPECT_EQ(LookupText(glSankyoErrors, "05"), "Error");
  EXPECT_EQ(LookupText(glSankyoErrors, "B0"), "Not received Initialize command.");
  EXPECT_EQ(LookupText(glEppErrors, "0D"), "wrong password");
  // The trailing blank here and the double blank in the next text belong to the table's texts and
  // are compared as they stand.
  EXPECT_EQ(LookupText(glZT598Results, "18"), "Invalid Length or Offset+Length - out of range ");
  EXPECT_EQ(LookupText(glZT598Results, "71"), "ALGORITHM  UNSUPP");
  // The key code has to be looked up, since it does not follow from the character: '0' gives 13.
  EXPECT_EQ(LookupKeyCode('0'), 13);
  EXPECT_EQ(LookupKeyCode('.'), 12);
  EXPECT_EQ(LookupKeyCode('*'), std::nullopt);
  // Every table's keys are distinct.
  for (std::span<const TextRow> t :
       {std::span<const TextRow>(glCreatorDispenserErrors),
        std::span<const TextRow>(glSankyoErrors), std::span<const TextRow>(glEppErrors),
        std::span<const TextRow>(glZT598Results)}) {
    std::set<std::string_view> keys;
    // insert reports false for a key already in the set. A lookup hands back one text per key, so
    // a second row with the same key would be ambiguous.
    for (const TextRow& r : t) EXPECT_TRUE(keys.insert(r.key).second) << r.key;
  }
}

}  // namespace
}  // namespace app::hw

namespace app::hw {
namespace {

// The type text is matched exactly, case included: "WEK" finds a driver and "wek" gives a null
// pointer. The empty type is accepted as well and selects the default driver of that device kind.
TEST(DriverTableTest, TypesMatchExactly) {
  for (const char* type : {"", "Creator 571", "Creator 591"}) {
    SCOPED_TRACE(type);
    std::unique_ptr<CardDispenserBase> d = MakeDriver<CardDispenserBase>(type, "/dev/ttyS7");
    // dynamic_cast gives null both for a null driver and for one of another class, so the single
    // assertion after it covers an unknown type and a wrong driver.
    auto* creator = dynamic_cast<CreatorDispenser*>(d.get());
    ASSERT_NE(creator, nullptr);
    EXPECT_EQ(creator->PortNum, "/dev/ttyS7");
  }
  for (const char* type : {"", "WEK"}) {
    std::unique_ptr<UPSBase> u = MakeDriver<UPSBase>(type, "/dev/ttyS8");
    auto* wek = dynamic_cast<WekUps*>(u.get());
    ASSERT_NE(wek, nullptr);
    EXPECT_EQ(wek->PortNum, "/dev/ttyS8");
  }
  EXPECT_EQ(MakeDriver<CardDispenserBase>("creator 591", ""), nullptr);
  EXPECT_EQ(MakeDriver<CardDispenserBase>("Creator 580", ""), nullptr);
  EXPECT_EQ(MakeDriver<UPSBase>("wek", ""), nullptr);
  // The row's name, "WekUps", is separate from the type text "WEK" by which the row is found.
  EXPECT_EQ(FindDriver<UPSBase>("WEK")->name, "WekUps");
}

}  // namespace
}  // namespace app::hw

namespace app::hw {
namespace {

#ifndef NDEBUG
// Waiting for a lower slot while holding a higher one could deadlock against a thread that
// takes them in order: a debug build stops there.
TEST(SlotOrderDeathTest, LowerSlotAfterHigherOne) {
  // In this style the child process starts the test binary afresh instead of going on from a bare
  // fork, so it does not inherit locks held by other threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CurrentOperation ctx;
        auto ups = ctx.UPS();
        auto reader = ctx.CardReader();
      },
      "slot order");
  // Trying (not waiting) is always allowed, and so is the fixed order.
  CurrentOperation ctx;
  auto ups = ctx.UPS();
  EXPECT_TRUE(ctx.TryCardReader().has_value());
  // The order is kept per CurrentOperation: ctx still holds its UPS slot here, yet a new one may
  // begin at the card reader. Code that waits for several slots has to take them in the sequence
  // below: card reader, PIN pad, dispenser, UPS.
  CurrentOperation other;
  auto reader = other.CardReader();
  auto ped = other.PedDevice();
  auto dispenser = other.Dispenser();
  auto ups2 = other.UPS();
}
#endif

}  // namespace
}  // namespace app::hw
