// The device set-up by configured type, the PIN pad's placeholder keys, and the opening and
// clearing of the kiosk transaction.
#include <filesystem>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/hw/driver_table.hpp"
#include "app/operation/registration.hpp"
#include "kioskops_fixture.hpp"

namespace kioskops {
namespace {

using namespace app::hw;

// Makers that record what the set-up asked for and hand out fakes for the known types.
struct Makers {
  // A maker adds its entry only when it returns a device, so an unrecognised type leaves no trace
  // here. The order of the entries is the order in which the set-up asked for its devices.
  std::vector<std::string> made;  // "slot:type:port"
  sim::FakePed::Journal* last_ped = nullptr;
  // Shared with the pad, so the calls can still be read here after the set-up has moved the pad
  // into its slot. It is null until a pad is made, and each new pad replaces it.
  std::shared_ptr<sim::FakePed::Journal> ped_journal;
  // Keyed by the name of the pad operation that is to fail. A pad gets its copy when it is made,
  // so this has to be filled before PrepareDevices runs.
  std::map<std::string, cvnlib::BaseErrorType> ped_fail;

  // The returned functions hold the address of this object, so it must outlive them. A second Get
  // gives makers that append to the same list, which lets one test run the set-up several times.
  DriverMakers Get() {
    DriverMakers m;
    m.reader = [this](std::string_view t, std::string p) -> std::unique_ptr<CardReaderBase> {
      // The empty type counts as known, and null is the answer for a type that is not served.
      // "Kiosk9" falls out here, before anything is recorded.
      if (t != "Creator" && t != "IM500" && t != "Sankyo" && t != "") return nullptr;
      made.push_back("reader:" + std::string(t) + ":" + p);
      return std::make_unique<sim::FakeReader>();
    };
    m.ped = [this](std::string_view t, std::string p) -> std::unique_ptr<PedDeviceBase> {
      if (t != "ZT598" && t != "dummy" && t != "" && t != "SE8089") return nullptr;
      made.push_back("ped:" + std::string(t) + ":" + p);
      auto pad = std::make_unique<sim::FakePed>();
      pad->fail = ped_fail;
      // Taken while the pad is still owned here, since the return gives the pad away.
      ped_journal = pad->journal();
      return pad;
    };
    m.dispenser = MakerOf<CardDispenserBase>("dispenser");
    m.ups = MakerOf<UPSBase>("ups");
    return m;
  }
  // The table's own drivers for the dispenser and UPS (they open nothing until connected).
  template <class Base>
  std::function<std::unique_ptr<Base>(std::string_view, std::string)> MakerOf(std::string name) {
    // The type is judged by MakeDriver itself, so these two slots follow the real table and not a
    // list kept in the test. The name is captured by value because the function is used after this
    // call has returned.
    return [this, name](std::string_view t, std::string p) {
      auto d = MakeDriver<Base>(t, p);
      if (d) made.push_back(name + ":" + std::string(t) + ":" + p);
      return d;
    };
  }
  std::vector<std::string> PedCalls() {
    // No pad was made. The empty list is the same answer as for a pad that received no call.
    if (!ped_journal) return {};
    // The list is copied under the journal's mutex, and the caller compares its copy without
    // holding the lock.
    std::lock_guard lock(ped_journal->mu);
    return ped_journal->calls;
  }
};

class DeviceSetupTest : public KioskOpsTest {
 protected:
  // The three ports differ, so a port handed to the wrong maker would show in the recorded
  // entries. No port is set for the reader, which is why its entry ends in a bare colon, as in
  // "reader:IM500:".
  void Types(std::string reader, std::string ped, std::string dispenser, std::string ups) {
    Settings([&](app::data::AppSettingsSection& s) {
      s.ReaderType = reader;
      s.PEDType = ped;
      s.DispenserType = dispenser;
      s.UPSType = ups;
      s.PEDPortNumber = "/dev/ttyPED";
      s.DispenserPortNumber = "/dev/ttyDSP";
      s.UPSPortNumber = "/dev/ttyUPS";
    });
  }
  // Tells whether the slot holds a device at all, not whether that device is connected. The UPS is
  // answered by the default branch, so each path returns a value.
  bool Has(DeviceSlot slot) {
    switch (slot) {
      case DeviceSlot::CardReader:
        return static_cast<bool>(GlCurrent().CardReader());
      case DeviceSlot::PedDevice:
        return static_cast<bool>(GlCurrent().PedDevice());
      case DeviceSlot::Dispenser:
        return static_cast<bool>(GlCurrent().Dispenser());
      default:
        return static_cast<bool>(GlCurrent().UPS());
    }
  }
};

// The table is asked directly, without a set-up run. Types match exactly: "WEK" finds a driver and
// "wek" does not, and "Creator" is a reader type but no dispenser type. The empty type selects a
// default driver for each of the four kinds.
TEST_F(DeviceSetupTest, TheTableServesTheConfiguredTypes) {
  struct Row {
    std::string type;
    std::string driver;  // "" when no driver serves it
  };
  for (const Row& r : std::vector<Row>{{"", "CreatorDispenser"},
                                       {"Creator 571", "CreatorDispenser"},
                                       {"Creator 591", "CreatorDispenser"},
                                       {"Creator", ""}}) {
    // A null row is turned into the empty text, so found and unserved types go through one
    // comparison.
    const auto* row = FindDriver<CardDispenserBase>(r.type);
    EXPECT_EQ(row ? std::string(row->name) : "", r.driver) << r.type;
  }
  for (const Row& r : std::vector<Row>{{"", "WekUps"}, {"WEK", "WekUps"}, {"wek", ""}}) {
    const auto* row = FindDriver<UPSBase>(r.type);
    EXPECT_EQ(row ? std::string(row->name) : "", r.driver) << r.type;
  }
  for (const Row& r : std::vector<Row>{{"", "Sankyo"},
                                       {"Sankyo", "Sankyo"},
                                       {"Creator", "CreatorReader"},
                                       {"IM500", "CreatorReader"},
                                       {"IM300", ""}}) {
    const auto* row = FindDriver<CardReaderBase>(r.type);
    EXPECT_EQ(row ? std::string(row->name) : "", r.driver) << r.type;
  }
  for (const Row& r : std::vector<Row>{{"", "EppPED"},
                                       {"SE8089", "EppPED"},
                                       {"ZT598", "ZTPED"},
                                       {"dummy", "DummyPED"},
                                       {kPedTypeIM300, ""}}) {
    const auto* row = FindDriver<PedDeviceBase>(r.type);
    EXPECT_EQ(row ? std::string(row->name) : "", r.driver) << r.type;
  }
}

TEST_F(DeviceSetupTest, TypesChooseDriversWithTheirPortsAndThePadGetsItsKeys) {
  Types("IM500", "ZT598", "Creator 591", "");
  // Both settings are given an entry first, because the checks for emptiness below would otherwise
  // pass without PrepareDevices clearing anything.
  SetGlAcquirerSettings({{"XYZ", {{"terminal_ID", "T1"}}}});
  SetGlKioskSettings({{"ped_nk", "x"}});
  Makers mk;
  // Only the set-up runs between the capture and its end, so the exact comparison further down
  // covers its whole console output and nothing else.
  testing::internal::CaptureStdout();
  PrepareDevices(mk.Get());
  const std::string out = testing::internal::GetCapturedStdout();
  // The empty UPS type is served as well: its entry has nothing between the two colons but still
  // carries the port.
  EXPECT_EQ(mk.made,
            (std::vector<std::string>{"reader:IM500:", "ped:ZT598:/dev/ttyPED",
                                      "dispenser:Creator 591:/dev/ttyDSP", "ups::/dev/ttyUPS"}));
  EXPECT_TRUE(GlAcquirerSettings().empty());
  EXPECT_TRUE(GlKioskSettings().empty());
  // The order is part of the check: the pad is connected before any other step, the network key
  // goes in before the working key, and the disconnect comes last.
  EXPECT_EQ(mk.PedCalls(),
            (std::vector<std::string>{"ConnectPedDevice", "InitialSetupPinPad", "InitPedDevice",
                                      "LoadNK", "LoadWK", "Disconnect"}));
  EXPECT_EQ(out,
            "\n---------------- Init Setup Start ---------------\n"
            "\n---------------- Init Setup Success ---------------\n"
            "\n---------------- Load Network Key Start ---------------\n"
            "\n---------------- Load Network Success ---------------\n"
            "\n---------------- Load Working Key Start ---------------\n"
            "\n---------------- Load Working Key success ---------------\n"
            "\n---------------- Disconnect success ---------------\n");
  // The random network key and the built-in initial working key; neither reaches the log.
  SlotGuard<PedDeviceBase> ped = GlCurrent().PedDevice();
  // The slot knows only the base type, so the fake is reached by a cast, and the assertion stops
  // the test before a null pointer is used.
  auto* pad = dynamic_cast<sim::FakePed*>(ped.get());
  ASSERT_NE(pad, nullptr);
  const auto keys = pad->LoadedKeys();
  ASSERT_EQ(keys.size(), 2u);
  // The random key cannot be predicted, so only its 24 bytes are counted. The working key is
  // known: its 32 hex digits decode to 16 bytes, which are compared in full.
  EXPECT_EQ(keys[0].size(), 24u);
  Bytes wk;
  ASSERT_TRUE(app::crypto::HexDecode("C4E19B07A53D862FF07B3C91D4A26E58", wk));
  EXPECT_EQ(keys[1], wk);
  EXPECT_TRUE(LogHas("initial working key is the built-in TEST value")) << LogText();
  // Searching for the first eight digits alone also catches a shortened form of the key in the
  // log.
  EXPECT_FALSE(LogHas("C4E19B07")) << LogText();
  EXPECT_FALSE(pad->connected);
}

// The same unknown types are used on an empty slot and on a filled one. The empty slot stays empty
// and the filled one keeps its reader, so a null from a maker must not clear the slot.
TEST_F(DeviceSetupTest, UnknownTypesKeepWhatTheSlotHeld) {
  // First run: nothing recognised, nothing made.
  Types("Kiosk9", "IM300", "Other", "APC");
  Makers mk;
  PrepareDevices(mk.Get());
  EXPECT_TRUE(mk.made.empty());
  for (DeviceSlot s :
       {DeviceSlot::CardReader, DeviceSlot::PedDevice, DeviceSlot::Dispenser, DeviceSlot::UPS}) {
    EXPECT_FALSE(Has(s)) << SlotName(s);
  }
  // A recognised reader, then an unknown type: the same object stays.
  Types("Creator", "IM300", "Other", "APC");
  PrepareDevices(mk.Get());
  // Only the address is remembered for the comparison at the end. The slot goes on owning the
  // reader.
  CardReaderBase* first = GlCurrent().CardReader().get();
  ASSERT_NE(first, nullptr);
  Types("Kiosk9", "IM300", "Other", "APC");
  PrepareDevices(mk.Get());
  EXPECT_EQ(GlCurrent().CardReader().get(), first);
}

TEST_F(DeviceSetupTest, IM300MakesNoPadAndRunsNoPadStep) {
  // The pad is put in before the set-up, so the test can see that it is neither replaced nor
  // called. Put passes the ownership to the slot, and the returned pointer is for looking only.
  auto* old = Put<PedDeviceBase>(std::make_unique<sim::FakePed>());
  Types("Creator", kPedTypeIM300, "", "");
  Makers mk;
  PrepareDevices(mk.Get());
  EXPECT_EQ(GlCurrent().PedDevice().get(), old);
  EXPECT_TRUE(old->Calls().empty());
  // Reader, dispenser and UPS: the two empty types are served by their default drivers, and the
  // pad adds no entry.
  EXPECT_EQ(mk.made.size(), 3u);
}

TEST_F(DeviceSetupTest, PadFailuresEndOnlyThePadSteps) {
  struct Case {
    const char* failing;
    std::vector<std::string> calls;
  };
  // A failed connect ends the steps at once, with no disconnect because nothing was opened. A
  // failure of either initialisation step is passed over and both keys are still loaded. A failed
  // key load skips what is left and goes straight to the disconnect.
  const std::vector<Case> cases = {
      {"ConnectPedDevice", {"ConnectPedDevice"}},
      {"InitialSetupPinPad",
       {"ConnectPedDevice", "InitialSetupPinPad", "InitPedDevice", "LoadNK", "LoadWK",
        "Disconnect"}},
      {"InitPedDevice",
       {"ConnectPedDevice", "InitialSetupPinPad", "InitPedDevice", "LoadNK", "LoadWK",
        "Disconnect"}},
      // A failed key load leaves the pad disconnected (its port free for the others).
      {"LoadNK",
       {"ConnectPedDevice", "InitialSetupPinPad", "InitPedDevice", "LoadNK", "Disconnect"}},
      {"LoadWK",
       {"ConnectPedDevice", "InitialSetupPinPad", "InitPedDevice", "LoadNK", "LoadWK",
        "Disconnect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // Without the reset, a device left by the case before could satisfy the checks for a filled
    // slot even if this run had made none.
    ResetKioskStateForTest();
    Types("Creator", "ZT598", "", "");
    Makers mk;
    mk.ped_fail = {{c.failing, cvnlib::NewErrByCode("DEVICE", "pad says no")}};
    PrepareDevices(mk.Get());
    EXPECT_EQ(mk.PedCalls(), c.calls);
    // The reader, dispenser and UPS are made before the pad steps.
    EXPECT_TRUE(Has(DeviceSlot::CardReader));
    EXPECT_TRUE(Has(DeviceSlot::Dispenser));
    EXPECT_TRUE(Has(DeviceSlot::UPS));
    // The failed pad is not thrown away: it stays in its slot, not connected.
    SlotGuard<PedDeviceBase> ped = GlCurrent().PedDevice();
    ASSERT_TRUE(ped);
    EXPECT_FALSE(ped->IsPedConnect());
  }
}

TEST_F(DeviceSetupTest, ASecondRunDisconnectsAConnectedReader) {
  Types("Creator", "IM300", "", "");
  auto old = std::make_unique<sim::FakeReader>();
  old->connected = true;
  sim::FakeReader* kept = old.get();
  // The old reader's journal is read through a second owner-less pointer before it goes.
  std::vector<std::string> seen;
  // The replaced reader is destroyed inside the set-up, so its calls can be kept only at that
  // moment. The body of a derived destructor runs while the base part still exists, so Calls()
  // still works there. The target pointer must be set before the reader is given to the slot.
  struct Watch : sim::FakeReader {
    std::vector<std::string>* out;
    ~Watch() override { *out = Calls(); }
  };
  auto watched = std::make_unique<Watch>();
  watched->connected = true;
  watched->out = &seen;
  Put<CardReaderBase>(std::move(watched));
  (void)kept;
  Makers mk;
  PrepareDevices(mk.Get());
  // An empty list would mean that the old reader was dropped without a disconnect, or that it was
  // not dropped at all.
  EXPECT_EQ(seen, std::vector<std::string>{"Disconnect"});
}

// The pad is the same in both runs and only the build mode changes: PROD brings the warning and
// DEV does not.
TEST_F(DeviceSetupTest, DummyPadInProductionWarns) {
  Types("Creator", "dummy", "", "");
  app::data::SetGlBuildInfo("1.0.4.60", "PROD", "2099-01-01 No Setup");
  Makers mk;
  PrepareDevices(mk.Get());
  EXPECT_TRUE(LogHas("fixed test PIN")) << LogText();
  // The warning of the first run would otherwise still be found after the second one.
  env_.ClearLog();
  app::data::SetGlBuildInfo("1.0.4.60", "DEV", "2099-01-01 No Setup");
  PrepareDevices(mk.Get());
  EXPECT_FALSE(LogHas("fixed test PIN"));
}

TEST_F(DeviceSetupTest, AWorkingKeyThatIsNoKeyEndsThePadSteps) {
  // Three ways of being no key: 8 digits where 32 are needed, 32 characters with a Z among them,
  // and 34 digits, which would make 17 bytes and not 16.
  for (const std::string bad :
       {"C4E19B07", "Z4E19B07A53D862FF07B3C91D4A26E58", "C4E19B07A53D862FF07B3C91D4A26E5800"}) {
    SCOPED_TRACE(bad);
    ResetKioskStateForTest();
    // A copy of the test set with one secret exchanged, so the rest of the key material stays
    // usable and only the working key can fail.
    app::crypto::KeyMaterial m = app::crypto::TestKeyMaterial();
    m.IsTestSet = false;
    m.Secrets[kSecretPedInitialWorkingKey] = bad;
    // The returned error is empty, so the set is accepted with the bad key in it. The key is
    // noticed only when the pad is about to be loaded.
    ASSERT_FALSE(app::crypto::UseKeyMaterial(m));
    Types("Creator", "ZT598", "", "");
    Makers mk;
    env_.ClearLog();
    PrepareDevices(mk.Get());
    // LoadWK is missing from the list: the pad is not asked to load a key that did not decode. The
    // network key is in by then, and the pad is still disconnected.
    EXPECT_EQ(mk.PedCalls(), (std::vector<std::string>{"ConnectPedDevice", "InitialSetupPinPad",
                                                       "InitPedDevice", "LoadNK", "Disconnect"}));
    EXPECT_TRUE(LogHas("LoadWK Load Err")) << LogText();
    EXPECT_FALSE(LogHas(bad)) << LogText();
  }
  // The key material stays in use after this test, so the test set has to be put back.
  ASSERT_FALSE(app::crypto::UseKeyMaterial(app::crypto::TestKeyMaterial()));
}

TEST_F(DeviceSetupTest, TheTerminalInitialisationsRunTheSetUp) {
  // All four types are unknown here, so this run, which takes no makers from the test, opens no
  // device. That it ran shows only in the cleared acquirer settings and the log line.
  Types("Kiosk9", kPedTypeIM300, "Other", "APC");
  SetGlAcquirerSettings({{"XYZ", {{"terminal_ID", "T1"}}}});
  InstallDeviceSetup();
  app::operation::PrepareDevices();
  EXPECT_TRUE(GlAcquirerSettings().empty());
  EXPECT_TRUE(LogHas("*** PrepareDevices")) << LogText();
  (void)app::operation::SetPrepareDevices(nullptr);
}

// --- the transaction ---

TEST_F(DeviceSetupTest, TraceCounterAdvancesAndIsSaved) {
  struct Case {
    int64_t before, after;
  };
  // The counter wraps after 99998: 99997 goes to 99998, and 99998 goes to 0, so 99999 is not given
  // out.
  for (const Case& c : std::vector<Case>{{0, 1}, {99997, 99998}, {99998, 0}}) {
    SCOPED_TRACE(c.before);
    auto p = app::data::GlCvAppParamsSettingData();
    p.TraceNo = c.before;
    app::data::SetGlCvAppParamsSettingData(p);
    // Removed first, so that finding the file afterwards proves this call saved it. Removing a
    // file that does not exist is no error.
    std::filesystem::remove(env_.dir() + "/cvnConf.json");
    EXPECT_FALSE(StartNewTransaction("1", "CV1", "DEF"));
    // The new number must stand in the transaction and in the stored parameters alike, or the next
    // start would count on from an old value.
    EXPECT_EQ(GlCurrent().Txn().TraceNo, c.after);
    EXPECT_EQ(app::data::GlCvAppParamsSettingData().TraceNo, c.after);
    EXPECT_TRUE(std::filesystem::exists(env_.dir() + "/cvnConf.json"));
  }
}

TEST_F(DeviceSetupTest, AmountsComeFromTheExactDecimal) {
  struct Case {
    std::string text;
    std::string fixed;
    int64_t minor;
  };
  // Digits after the second decimal are cut, not rounded: "12.349" gives "12.34" and 1234. "0.29"
  // is the case that binary floating point gets wrong: 0.29 * 100 is just under 29 as a double and
  // would be cut to 28.
  for (const Case& c : std::vector<Case>{{"12.3", "12.30", 1230},
                                         {"0.29", "0.29", 29},
                                         {"1000000", "1000000.00", 100000000},
                                         {"12.349", "12.34", 1234},
                                         {"0", "0.00", 0}}) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(StartNewTransaction(c.text, "CV7", ""));
    const KioskTransaction t = GlCurrent().Txn();
    EXPECT_EQ(t.Amount, c.fixed);
    EXPECT_EQ(t.AmountMinor, c.minor);
    EXPECT_EQ(t.AmountText, c.text);
    EXPECT_EQ(t.CvRefNo, "CV7");
    EXPECT_EQ(t.TerminalID, sim::kTestTerminalId);
  }
}

// Minor units come from the exact text only: one that has none of 64 bits opens nothing.
TEST_F(DeviceSetupTest, AnAmountWithoutMinorUnitsOf64BitsOpensNothing) {
  // Marks of an earlier transaction. They must survive each refused start, which shows that the
  // amount is judged before the counter moves or a field is written.
  GlCurrent().UpdateTxn([](KioskTransaction& t) {
    t.TraceNo = 41;
    t.CvRefNo = "OLD";
  });
  // The first text is 9223372036854775808 hundredths, one more than INT64_MAX. The second is far
  // beyond the range, and the third is no number.
  for (const std::string text : {"92233720368547758.08", "99999999999999999999999999", "x"}) {
    SCOPED_TRACE(text);
    cvnlib::Err e = StartNewTransaction(text, "CV8", "");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "E055");
    const KioskTransaction t = GlCurrent().Txn();
    EXPECT_EQ(t.TraceNo, 41);
    EXPECT_EQ(t.CvRefNo, "OLD");
    EXPECT_EQ(t.AmountMinor, 0);
  }
  // The lowest amount accepted is the exact negative of the highest one, so negating an accepted
  // amount cannot overflow.
  ASSERT_FALSE(StartNewTransaction("-92233720368547758.07", "CV8", ""));
  EXPECT_EQ(GlCurrent().Txn().AmountMinor, -INT64_MAX);
  EXPECT_EQ(GlCurrent().Txn().Amount, "-92233720368547758.07");
}

// This error differs from the E055 of a bad amount: there nothing is opened, while here the new
// transaction is in place when CONFIG comes back. A caller must not take an error to mean that the
// old transaction still stands.
TEST_F(DeviceSetupTest, AnUnknownProgramFailsButTheTransactionIsOpen) {
  // Card data of an earlier transaction, which the new one must not inherit although its start
  // reports an error.
  GlCurrent().UpdateTxn([](KioskTransaction& t) {
    t.TraceNo = 41;
    t.PAN = "4000123412341234";
    t.Track2 = "4000123412341234=2512201";
    t.IsChip = true;
  });
  // The clock is moved on so that the start time cannot match one taken earlier. It stands still
  // during the call, so the time read here can be compared exactly.
  env_.clock().Advance(std::chrono::hours(5));
  const auto now = platform::GetClock().WallNow();
  cvnlib::Err e = StartNewTransaction("5.5", "CV9", "XYZ");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "CONFIG");
  const KioskTransaction t = GlCurrent().Txn();
  EXPECT_EQ(t.PrgName, "XYZ");
  EXPECT_EQ(t.CvRefNo, "CV9");
  EXPECT_EQ(t.Amount, "5.50");
  EXPECT_NE(t.TraceNo, 41);
  EXPECT_EQ(t.StartTime, now);
  EXPECT_EQ(t.PAN, "");
  EXPECT_EQ(t.Track2, "");
  EXPECT_FALSE(t.IsChip);
}

TEST_F(DeviceSetupTest, ResetKeepsDevicesAcquirerTraceAndTime) {
  const auto when = platform::GetClock().WallNow();
  // The fields fall into two groups: those that belong to one sale and must be cleared, and the
  // terminal, reader, trace number and start time, which must survive.
  GlCurrent().UpdateTxn([&](KioskTransaction& t) {
    t.PrgName = "P";
    t.CvRefNo = "C";
    t.Amount = "1.00";
    t.AmountMinor = 100;
    t.Track1 = "B4000^NAME^";
    t.CardHolderName = "NAME";
    t.HostID = "h";
    t.AID = "A0";
    t.TerminalID = "T9";
    t.ReaderID = "R9";
    t.TraceNo = 12;
    t.StartTime = when;
  });
  TransactionReset();
  const KioskTransaction t = GlCurrent().Txn();
  // The joined text is empty only if each of the seven parts is empty.
  EXPECT_EQ(t.PrgName + t.CvRefNo + t.Amount + t.Track1 + t.CardHolderName + t.HostID + t.AID, "");
  EXPECT_EQ(t.AmountMinor, 0);
  EXPECT_EQ(t.TerminalID, "T9");
  EXPECT_EQ(t.ReaderID, "R9");
  EXPECT_EQ(t.TraceNo, 12);
  EXPECT_EQ(t.StartTime, when);
}

}  // namespace
}  // namespace kioskops
