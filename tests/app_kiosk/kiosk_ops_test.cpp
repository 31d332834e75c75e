// The kiosk hardware operations: the clean-up, the dispenser commands against the simulated
// dispenser on a pty, the card read, the sale confirmation and the key download against the
// simulated host.
#include "app/hw/creator_dispenser.hpp"
#include "app/util/health.hpp"
#include "kioskops_fixture.hpp"
#include "sim/host_sim_iso.hpp"
#include "sim/kiosk_sims.hpp"

namespace kioskops {
namespace {

using namespace app::hw;
using app::data::HwBaseResult;

// The failure given to the fakes. Where a test expects the code "DEVICE" after scripting it, the
// operation has passed this error on unchanged.
const cvnlib::BaseErrorType kFail = cvnlib::NewErrByCode("DEVICE", "device says no");

// --- CancelAll ---

TEST_F(KioskOpsTest, CancelAllEndsEveryDeviceAndResetsTheTransaction) {
  struct Case {
    std::string name;
    std::string ped_type;
    // The first two are the reader's state before the call. The third matters only when no card is
    // inserted: true then means that CheckCard reports a card, which needs the special reader
    // built further down.
    bool inserted, connected, inside;
    std::string failing;              // reader operation that fails
    // An empty list means that the reader must not be touched at all.
    std::vector<std::string> reader;  // the reader's calls
    bool pad_disconnected;
    std::string error;  // code of the result
  };
  // An inserted card is ejected without a check. Otherwise CheckCard decides: the answer false
  // leads to an eject, while true or a failed check goes straight to the disconnect. A closed
  // reader is connected first, and a failure there stops nothing. Of the scripted failures only
  // that of the eject reaches the result.
  const std::vector<Case> cases = {
      {"card in the reader", "", true, true, true, "", {"CardEject", "Disconnect"}, true, ""},
      {"eject fails",
       "",
       true,
       true,
       true,
       "CardEject",
       {"CardEject", "Disconnect"},
       true,
       "DEVICE"},
      {"card still in the channel",
       "",
       false,
       true,
       false,
       "",
       {"CheckCard", "CardEject", "Disconnect"},
       true,
       ""},
      {"check answers true", "", false, true, true, "", {"CheckCard", "Disconnect"}, true, ""},
      {"reader closed",
       "",
       false,
       false,
       true,
       "",
       {"ConnectCardReader", "CheckCard", "Disconnect"},
       true,
       ""},
      {"connect fails, steps go on",
       "",
       false,
       false,
       false,
       "ConnectCardReader",
       {"ConnectCardReader", "CheckCard", "CardEject", "Disconnect"},
       true,
       ""},
      {"check fails", "", false, true, false, "CheckCard", {"CheckCard", "Disconnect"}, true, ""},
      {"IM300", kPedTypeIM300, true, true, true, "", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetKioskStateForTest();
    Settings([&](app::data::AppSettingsSection& s) { s.PEDType = c.ped_type; });
    // The slot owns the reader. The returned pointer serves to prepare it and to read its calls,
    // and it is valid only until the slot is filled again or reset.
    auto* reader = Put<CardReaderBase>(std::make_unique<CardReader>());
    reader->inserted = c.inserted;
    reader->connected = c.connected;
    reader->insert_status.clear();
    if (!c.failing.empty()) reader->fail[c.failing] = kFail;
    auto* pad = Put<PedDeviceBase>(std::make_unique<sim::FakePed>());
    // The pad starts connected, so its flag after the clean-up shows whether it was disconnected.
    // With the IM300 type it has to stay as it was.
    pad->connected = true;
    GlCurrent().UpdateTxn([](KioskTransaction& t) {
      t.PAN = "4000123412341234";
      t.CvRefNo = "CV1";
      t.TraceNo = 5;
    });
    // "inside" true without an inserted card: the reader says a card sits at the gate.
    if (!c.inserted && c.inside) {
      // The reset drops the reader and the pad put in above, so both are built again with their
      // flags and the scripted failure, and the two pointers are set to the new objects.
      ResetKioskStateForTest();
      struct AtGate : CardReader {
        cvnlib::Err CheckCard(bool& inside) override {
          // The base call comes first, so the call is still recorded and a scripted failure still
          // comes back. Only the answer is then overruled.
          cvnlib::Err e = FakeReader::CheckCard(inside);
          inside = true;
          return e;
        }
      };
      reader = Put<CardReaderBase>(std::make_unique<AtGate>());
      reader->connected = c.connected;
      if (!c.failing.empty()) reader->fail[c.failing] = kFail;
      pad = Put<PedDeviceBase>(std::make_unique<sim::FakePed>());
      pad->connected = true;
    }
    cvnlib::Err e = CancelAll();
    // A null error is compared as the empty text, which is how the table writes success.
    EXPECT_EQ(e ? e->Code : "", c.error);
    EXPECT_EQ(reader->Calls(), c.reader);
    EXPECT_EQ(pad->connected, !c.pad_disconnected);
    EXPECT_EQ(GlCurrent().Txn().PAN, "");
    EXPECT_EQ(GlCurrent().Txn().CvRefNo, "");
  }
}

// An empty slot is no failure: there is nothing to end, whichever pad type is configured.
TEST_F(KioskOpsTest, CancelAllWithEmptySlotsSucceeds) {
  EXPECT_FALSE(CancelAll());
  Settings([](app::data::AppSettingsSection& s) { s.PEDType = kPedTypeIM300; });
  EXPECT_FALSE(CancelAll());
}

// --- the dispenser against the simulated dispenser ---

class DispenserOpsTest : public KioskOpsTest {
 protected:
  void Open(sim::DispenserState st, std::string type) {
    std::string error;
    // The simulator is opened first, because the path of its port is known only then and the
    // settings have to carry it before the driver connects.
    sim_ = sim::DispenserSim::Open(std::move(st), &error);
    ASSERT_TRUE(sim_) << error;
    Settings([&](app::data::AppSettingsSection& s) {
      s.DispenserType = type;
      s.DispenserPortNumber = sim_->port_path();
    });
    // Short waits keep the failing cases quick. The resend after 120 ms lies well inside the 600
    // ms allowed for an answer.
    CreatorDispenserTimings t;
    t.read_timeout = std::chrono::milliseconds(100);
    t.answer_wait = std::chrono::milliseconds(600);
    t.nak_resend = std::chrono::milliseconds(120);
    Put<CardDispenserBase>(std::make_unique<CreatorDispenser>("", t));
  }
  // The driver is dropped before the simulator at the other end of its line, so it does not
  // outlive the port it talks to.
  void TearDown() override {
    ResetKioskStateForTest();
    sim_.reset();
  }
  // Asks the driver in the slot, so a dispenser has to be there. It is used after successes and
  // failures alike, because each command must leave the port closed.
  bool Disconnected() { return !GlCurrent().Dispenser()->IsDispenserConnect(); }
  std::unique_ptr<sim::DispenserSim> sim_;
};

// Has the dispenser refuse the command "Q0" the given number of times and then answer normally.
// With 2 the first two cards count as unread and the third can be read.
sim::DispenserFault ChipSilent(int times) {
  sim::DispenserFault f(sim::DispenserFaultKind::Negative, "Q0", "61");
  f.times = times;
  return f;
}

TEST_F(DispenserOpsTest, UnreadCardsGoToTheBinAndTheThirdNumberIsAnswered) {
  sim::DispenserState st;
  // The first two cards are spent on the refusals. The number answered has to be that of the
  // third, which is matched by its 19 digits without the trailing f.
  st.sims = {"89976099887766554401", "89976099887766554402", "8997609988776655443f"};
  Open(st, "Creator 591");
  sim_->AddFault(ChipSilent(2));
  HwBaseResult r;
  ASSERT_FALSE(DispenserGetSimNoCommand(r)) << LogText();
  EXPECT_TRUE(r.Status);
  // Each unread card is moved out of the way before the next one is tried, so two refusals put two
  // cards in the bin.
  EXPECT_EQ(sim_->State().bin, 2);
  EXPECT_EQ(r.Ret["response_code"], "000");
  EXPECT_EQ(r.Ret["response_msg"], "Амжилттай");
  EXPECT_FALSE(r.Ret["sim_no"].get<std::string>().empty());
  EXPECT_NE(r.Ret["full_simno"].get<std::string>().find("8997609988776655443"), std::string::npos)
      << r.Ret["full_simno"];
  EXPECT_TRUE(Disconnected());
  // No initialisation for the 591.
  for (const auto& f : sim_->Frames()) EXPECT_NE(f.text.substr(0, 2), "C0") << f.text;
}

TEST_F(DispenserOpsTest, SimNumberFailures) {
  struct Case {
    std::string name;
    sim::DispenserState st;
    std::vector<sim::DispenserFault> faults;
    std::string code;
    int bin;
  };
  // One card is in position and no other can follow it. It cannot be read, and the command ends
  // with u001 while the bin count stays 0, so this card is not moved to the bin.
  sim::DispenserState empty;
  empty.stacker = 0;
  empty.position = '2';
  empty.current = "89976099887766554401";
  // A refusal of the command "21", which makes the operation report u002 before any card is
  // binned.
  sim::DispenserFault carry(sim::DispenserFaultKind::Negative, "21", "A0");
  // Three refusals are the limit: all three cards go to the bin and u003 comes back, although the
  // simulated dispenser would answer a fourth attempt.
  const std::vector<Case> cases = {
      {"three unread cards", {}, {ChipSilent(3)}, "u003", 3},
      {"stacker empty", empty, {ChipSilent(1)}, "u001", 0},
      {"no card at the IC position", {}, {carry}, "u002", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.st, "Creator 591");
    // The faults are queued before the command runs, since the whole exchange happens inside that
    // one call.
    for (const auto& f : c.faults) sim_->AddFault(f);
    HwBaseResult r;
    cvnlib::Err e = DispenserGetSimNoCommand(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, c.code) << e->Error();
    EXPECT_FALSE(r.Status);
    EXPECT_EQ(sim_->State().bin, c.bin);
    // A failure has to close the port as well, or the dispenser would be left connected for the
    // next command.
    EXPECT_TRUE(Disconnected());
    // The driver of this case goes before the next Open replaces the simulator behind it.
    ResetKioskStateForTest();
  }
}

TEST_F(DispenserOpsTest, Creator571IsInitialisedFirst) {
  sim::DispenserState st;
  st.sims = {"8997609988776655443f"};
  Open(st, kDispenserCreator571);
  HwBaseResult r;
  ASSERT_FALSE(DispenserGetSimNoCommand(r)) << LogText();
  const auto frames = sim_->Frames();
  ASSERT_FALSE(frames.empty());
  // The frame that starts with C0 must be the very first. The 591 test above checks the opposite,
  // that no frame starts with it.
  EXPECT_EQ(frames.front().text.substr(0, 2), "C0");
  EXPECT_TRUE(Disconnected());
}

TEST_F(DispenserOpsTest, CardOutAndCardToBin) {
  sim::DispenserState st;
  // A card already stands in position, so the command can hand it out without a number being read
  // first.
  st.position = '2';
  st.current = "8997609988776655443f";
  Open(st, "Creator 591");
  HwBaseResult out;
  ASSERT_FALSE(DispenserGetSimCardCommand(out)) << LogText();
  EXPECT_TRUE(out.Status);
  EXPECT_EQ(sim_->State().handed_out, 1);
  EXPECT_TRUE(Disconnected());
  // The dispenser refuses: u005 with its failure.
  sim_->AddFault(sim::DispenserFault(sim::DispenserFaultKind::Negative, "", "02"));
  HwBaseResult none;
  cvnlib::Err e = DispenserGetSimCardCommand(none);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "u005");
  EXPECT_TRUE(Disconnected());

  // The first card has been handed out, so another is set in position. The refusal scripted above
  // is used up by then, and the bin command goes through.
  sim_->Update([](sim::DispenserState& s) {
    s.position = '2';
    s.current = "89976099887766554402";
  });
  HwBaseResult bin;
  ASSERT_FALSE(DispenserCardToBinCommand(bin));
  EXPECT_TRUE(bin.Status);
  EXPECT_EQ(bin.Ret["response_code"], "000");
  EXPECT_EQ(sim_->State().bin, 1);
  EXPECT_TRUE(Disconnected());
}

// The clean-up closes a dispenser left connected, also on a kiosk whose PIN pad is an IM300,
// where the reader is left alone.
TEST_F(DispenserOpsTest, CancelAllDisconnectsAConnectedDispenser) {
  Open(sim::DispenserState{}, "Creator 591");
  for (const std::string ped : {"", kPedTypeIM300}) {
    SCOPED_TRACE(ped);
    Settings([&](app::data::AppSettingsSection& s) { s.PEDType = ped; });
    // The dispenser is connected by hand, because the commands close it themselves and would leave
    // nothing for the clean-up to do.
    ASSERT_FALSE(GlCurrent().Dispenser()->ConnectCardDispenser());
    ASSERT_FALSE(Disconnected());
    // A new reader for each turn starts with an empty list of calls, so the second turn does not
    // see those of the first.
    auto* reader = Put<CardReaderBase>(std::make_unique<CardReader>());
    reader->connected = true;
    GlCurrent().UpdateTxn([](KioskTransaction& t) { t.CvRefNo = "CV2"; });
    EXPECT_FALSE(CancelAll());
    EXPECT_TRUE(Disconnected());
    EXPECT_EQ(GlCurrent().Txn().CvRefNo, "");
    if (ped == kPedTypeIM300) {
      EXPECT_TRUE(reader->Calls().empty());
    } else {
      // The reader is open and holds no card, so the check is followed by an eject before the
      // disconnect.
      EXPECT_EQ(reader->Calls(),
                (std::vector<std::string>{"CheckCard", "CardEject", "Disconnect"}));
    }
  }
}

TEST_F(KioskOpsTest, DispenserCommandsWithoutADispenserFail) {
  HwBaseResult r;
  // The three commands share one signature, so a loop over their addresses puts the same demand on
  // each: an empty slot gives an error with a code and is not dereferenced.
  for (auto* op :
       {&DispenserGetSimNoCommand, &DispenserGetSimCardCommand, &DispenserCardToBinCommand}) {
    cvnlib::Err e = (*op)(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "DEVICE");
  }
}

// --- the card read ---

class CardReadTest : public KioskOpsTest {
 protected:
  void SetUp() override {
    KioskOpsTest::SetUp();
    reader_ = Put<CardReaderBase>(std::make_unique<CardReader>());
    // The expiry here is 2512, while track 2 below says 9912. The difference shows which track a
    // value was taken from.
    reader_->track1 = "B4000123456789012^DOE/JOHN^2512201";
    // After the separator come the expiry as year and month, 9912, and the service code, 101. Its
    // first digit 1 marks a card to be read by its stripe, where a 2 would send the read to the
    // chip.
    reader_->track2 = "4000123456789012=99121010000000";
    Put<PedDeviceBase>(std::make_unique<sim::FakePed>());
  }
  // All the reads go through the same entry point with the same type, so a test varies only the
  // parameters and the state of the reader.
  cvnlib::Err Read(nlohmann::ordered_json params, HwBaseResult& r) {
    return TestCreator("creator", params, {}, r);
  }
  // The host's reply is set and then fetched at once, because the read compares with the last
  // stored health reply and does not ask the host itself.
  void Limits(nlohmann::ordered_json info) {
    env_.host().SetHealthInfo(std::move(info));
    ASSERT_FALSE(app::util::GetHealthCheck());
  }
  // Owned by the slot. It has to be set again whenever a test puts in a new reader, or it would
  // point to a destroyed one.
  CardReader* reader_ = nullptr;
};

TEST_F(CardReadTest, ASwipedCardIsRead) {
  HwBaseResult r;
  ASSERT_FALSE(Read({{"amount", "150.5"}, {"cv_ref_no", "CV77"}}, r)) << LogText();
  EXPECT_TRUE(r.Status);
  EXPECT_EQ(r.Ret["response_code"], "000");
  EXPECT_EQ(r.Ret["response_msg"], "Карт амжилттай уншлаа");
  const KioskTransaction t = GlCurrent().Txn();
  EXPECT_EQ(t.PAN, "4000123456789012");
  // Taken from track 2, since track 1 carries 2512.
  EXPECT_EQ(t.ExpiryDate, "9912");
  // The separator is stored as the letter d and not as the equals sign that the reader delivered.
  EXPECT_EQ(t.Track2, "4000123456789012d99121010000000");
  EXPECT_EQ(t.CardHolderName, "DOE/JOHN");
  EXPECT_FALSE(t.IsChip);
  EXPECT_EQ(t.Amount, "150.50");
  EXPECT_EQ(t.CvRefNo, "CV77");
  EXPECT_EQ(reader_->waited, std::chrono::seconds(20));
  // No eject and no disconnect at the end of the list: closing the reader and giving the card back
  // are left to a later step such as CancelAll.
  EXPECT_EQ(reader_->Calls(),
            (std::vector<std::string>{"ConnectCardReader", "InitReaderDevice", "AcceptMag",
                                      "WaitInsertCard", "ReadTrack1", "ReadTrack2"}));
  // The reader stays connected with the card; no track reaches the log.
  EXPECT_TRUE(reader_->connected);
  EXPECT_FALSE(LogHas("4000123456789012")) << LogText();
  EXPECT_FALSE(LogHas("DOE/JOHN"));
}

TEST_F(CardReadTest, LimitsOfTheLastHealthReply) {
  struct Case {
    std::string amount;
    nlohmann::ordered_json info;
    std::string code;
  };
  // The lower limit itself is refused and the upper one is allowed: 100 fails against a minimum of
  // 100 while 100.01 passes, and 5000 passes against a maximum of 5000 while 5000.01 fails.
  // Equality must be exact for decimals too, hence 0.29 against 0.29.
  const std::vector<Case> cases = {
      {"100", {{"one_time_min_limit", "100"}}, "E025"},
      {"100.01", {{"one_time_min_limit", "100"}}, ""},
      {"5000", {{"one_time_max_limit", "5000"}}, ""},
      {"5000.01", {{"one_time_max_limit", "5000.00"}}, "E026"},
      {"0.29", {{"one_time_min_limit", "0.29"}}, "E025"},
      {"1", {{"one_time_max_limit", "lots"}}, "E026"},  // no number counts as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount + " " + c.info.dump());
    // Each case must see only its own limit and not one stored by the case before.
    app::util::ResetHealthDataForTest();
    Limits(c.info);
    // A successful read leaves the reader connected, and the next read would then be refused as a
    // conflict before its limit had any effect.
    reader_->connected = false;
    HwBaseResult r;
    cvnlib::Err e = Read({{"amount", c.amount}, {"cv_ref_no", "CV1"}}, r);
    EXPECT_EQ(e ? e->Code : "", c.code) << (e ? e->Error() : "");
    if (e) {
      EXPECT_NE(e->Message.find("Orvik системийн 7000-1234 утсанд хандна уу."), std::string::npos)
          << e->Message;
    }
  }
}

// Without a stored reply the limits are skipped and not taken as 0, which would refuse this
// amount.
TEST_F(CardReadTest, NoHealthReplyMeansNoLimit) {
  app::util::ResetHealthDataForTest();
  HwBaseResult r;
  EXPECT_FALSE(Read({{"amount", "99999999"}, {"cv_ref_no", "CV1"}}, r));
}

// The connected flag works as the mark of a reader in use. The read is refused before it makes a
// single reader call, so the session already open is not disturbed.
TEST_F(CardReadTest, AConnectedReaderIsAConflict) {
  reader_->connected = true;
  HwBaseResult r;
  cvnlib::Err e = Read({{"amount", "10"}, {"cv_ref_no", "CV1"}}, r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "E065");
  EXPECT_TRUE(reader_->Calls().empty());
}

TEST_F(CardReadTest, ReadFailures) {
  struct Case {
    std::string name;
    std::function<void(CardReader&)> setup;
    std::string code;
  };
  // Track 2 is the one that counts: unreadable it ends the read, and its expiry and number are
  // judged, as with an expiry in 2001 or a number of only 12 digits. Track 1 supplies just the
  // holder's name, so a failure there or a missing name is accepted.
  const std::vector<Case> cases = {
      {"no card", [](CardReader& r) { r.insert_status.clear(); }, "367"},
      {"track 2 unreadable", [](CardReader& r) { r.fail["ReadTrack2"] = kFail; }, "341"},
      {"track 1 unreadable only", [](CardReader& r) { r.fail["ReadTrack1"] = kFail; }, ""},
      {"track 1 without a name", [](CardReader& r) { r.track1 = "B4000123456789012"; }, ""},
      {"expired", [](CardReader& r) { r.track2 = "4000123456789012=20011010000000"; }, "342"},
      {"short number", [](CardReader& r) { r.track2 = "400012345678=99121010000000"; }, "344"},
      {"connect", [](CardReader& r) { r.fail["ConnectCardReader"] = kFail; }, "DEVICE"},
      {"wait", [](CardReader& r) { r.fail["WaitInsertCard"] = kFail; }, "DEVICE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case is not connected and has no failure left from the case before.
    reader_ = Put<CardReaderBase>(std::make_unique<CardReader>());
    reader_->track1 = "B4000123456789012^DOE/JOHN^2512201";
    reader_->track2 = "4000123456789012=99121010000000";
    // Applied last, so each case changes one thing in a card that is otherwise good.
    c.setup(*reader_);
    HwBaseResult r;
    cvnlib::Err e = Read({{"amount", "10"}, {"cv_ref_no", "CV1"}}, r);
    EXPECT_EQ(e ? e->Code : "", c.code) << (e ? e->Error() : "");
    // Status must agree with the returned error in each case, so a caller may go by either.
    EXPECT_EQ(r.Status, !e);
  }
  // The last case fails while waiting for the card, so no name read in an earlier case may be left
  // in the transaction.
  EXPECT_EQ(GlCurrent().Txn().CardHolderName, "");
}

TEST_F(CardReadTest, AChipServiceCodeTakesTheChipPath) {
  // The service code is now 201. The 2 at its front says that the card has a chip, and this digit
  // alone turns the read away from the stripe.
  reader_->track2 = "4000123456789012=99122010000000";
  HwBaseResult r;
  cvnlib::Err e = Read({{"amount", "10"}, {"cv_ref_no", "CV1"}}, r);
  // The fake reader's chip does not answer: the chip read's failure comes back.
  ASSERT_TRUE(e);
  // The flag is set although the chip read failed, so it tells which path was chosen and not that
  // the path succeeded.
  EXPECT_TRUE(GlCurrent().Txn().IsChip);
  const auto calls = reader_->Calls();
  // Only the presence of the call is checked, so the test does not depend on which steps surround
  // it.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "IccActivate"), calls.end());
  EXPECT_FALSE(r.Status);
}

TEST_F(CardReadTest, EveryReadHasAFreshTraceEvenWithoutTheProgram) {
  HwBaseResult r;
  ASSERT_FALSE(Read({{"amount", "10"}, {"cv_ref_no", "CV1"}}, r));
  const int64_t first = GlCurrent().Txn().TraceNo;
  // The first read left the reader connected. Without this line the second one would end as a
  // conflict.
  reader_->connected = false;
  env_.clock().Advance(std::chrono::minutes(3));
  HwBaseResult r2;
  // "XYZ" is not a configured program, and the read succeeds all the same: a missing program does
  // not stop a card from being read.
  ASSERT_FALSE(Read({{"amount", "10"}, {"cv_ref_no", "CV2"}, {"prg_name", "XYZ"}}, r2));
  // Exactly one step per read. This holds as long as the first number is not the last one before
  // the counter wraps to 0.
  EXPECT_EQ(GlCurrent().Txn().TraceNo, first + 1);
  EXPECT_EQ(GlCurrent().Txn().StartTime, platform::GetClock().WallNow());
  EXPECT_EQ(GlCurrent().Txn().PrgName, "XYZ");
}

// The amount travels in minor units of 64 bits: the largest that fit are read, one cent more
// is refused before the reader or the transaction is touched (no limit applies without a
// health reply, so nothing else stops it).
TEST_F(CardReadTest, AmountsWhoseMinorUnitsDoNotFit64BitsAreRefused) {
  struct Case {
    std::string amount;
    bool fits;
    int64_t minor;
  };
  // The highest amount is INT64_MAX hundredths. A third decimal is cut, so .079 still fits, and
  // .08 is one too many. The negative .08 would be INT64_MIN but is refused too, which keeps the
  // range symmetrical. The last entry has no decimal point and exceeds 64 bits even before it is
  // turned into hundredths.
  const std::vector<Case> cases = {
      {"92233720368547758.07", true, INT64_MAX},  {"-92233720368547758.07", true, -INT64_MAX},
      {"92233720368547758.079", true, INT64_MAX}, {"92233720368547758.08", false, 0},
      {"-92233720368547758.08", false, 0},        {"99999999999999999999999999", false, 0},
      {"92233720368547758070", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    // Everything is built anew, because the refused cases must find a reader without calls and a
    // transaction that nobody has changed.
    ResetKioskStateForTest();
    reader_ = Put<CardReaderBase>(std::make_unique<CardReader>());
    reader_->track1 = "B4000123456789012^DOE/JOHN^2512201";
    reader_->track2 = "4000123456789012=99121010000000";
    Put<PedDeviceBase>(std::make_unique<sim::FakePed>());
    // A mark for the refused cases: if it is still 7 afterwards, no new transaction was opened.
    GlCurrent().UpdateTxn([](KioskTransaction& t) { t.TraceNo = 7; });
    HwBaseResult r;
    cvnlib::Err e = Read({{"amount", c.amount}, {"cv_ref_no", "CV9"}}, r);
    const KioskTransaction t = GlCurrent().Txn();
    if (c.fits) {
      ASSERT_FALSE(e) << e->Message;
      EXPECT_EQ(t.AmountMinor, c.minor);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "E055");
    EXPECT_EQ(e->Message, "E055 amount талбарын утга хэт их байна!!!");
    EXPECT_TRUE(reader_->Calls().empty());
    EXPECT_EQ(t.TraceNo, 7);
    EXPECT_EQ(t.AmountMinor, 0);
    EXPECT_FALSE(r.Status);
  }
}

// A missing amount gives the same code as one that is too large, and it too is found before the
// reader is touched.
TEST_F(CardReadTest, BadParamsAreRefused) {
  HwBaseResult r;
  cvnlib::Err e = Read({{"cv_ref_no", "CV1"}}, r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "E055");
  EXPECT_TRUE(reader_->Calls().empty());
}

// --- the sale confirmation ---

TEST_F(KioskOpsTest, ConfirmSaleCompletedAtTheHost) {
  // Set to "error" first, so that "normal" afterwards can only come from the confirmation.
  UpdateCardReaderStatus([](CardReaderStatus& s) { s.Status = "error"; });
  app::data::OperationSaleCompleteReqJSON req;
  req.CvRefNo = "CV55";
  req.TraceNo = "000123";
  req.Ddtd = "BILL-9";
  // Replies are queued for a path before the call that is to receive them, so each confirmation
  // below has its own reply pushed first.
  env_.host().Push(
      "/v1/complete",
      sim::HostReply::Json(
          {{"status_code", "ok"},
           {"ret", {{"response_code", "000"}, {"response_msg", "Transaction Complete"}}},
           {"msg", nlohmann::ordered_json::object()}}));
  HwBaseResult r;
  ASSERT_FALSE(ConfirmSaleCompleted(req, r)) << LogText();
  EXPECT_TRUE(r.Status);
  EXPECT_EQ(r.Ret["response_code"], "000");
  EXPECT_EQ(GlCardReaderStatus().Status, "normal");
  // The request is checked as the host received it. The trace number travels as text, so its
  // leading zeros must survive.
  auto sent = env_.host().Last("/v1/complete");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->json["cv_ref_no"], "CV55");
  EXPECT_EQ(sent->json["trace_no"], "000123");
  EXPECT_EQ(sent->json["ddtd"], "BILL-9");

  env_.host().Push("/v1/complete",
                   sim::HostReply::Json({{"status_code", "ng"},
                                         {"ret", {{"response_code", "E1"}}},
                                         {"msg", nlohmann::ordered_json::object()}}));
  HwBaseResult ng;
  // A refusal by the host is not an error of the call. The function returns none, and the refusal
  // shows only in Status and the response code, so a caller has to look at both.
  ASSERT_FALSE(ConfirmSaleCompleted(req, ng));
  EXPECT_FALSE(ng.Status);
  EXPECT_EQ(ng.Ret["response_code"], "E1");
  // A member the host left out is an empty text, never null.
  EXPECT_EQ(ng.Ret["response_msg"], "");
}

// The host seals its answer as it does for the enveloped calls; a refusal may carry only its
// message.
TEST_F(KioskOpsTest, ConfirmSaleCompletedOpensASealedAnswerAndNeverAnswersNull) {
  app::data::OperationSaleCompleteReqJSON req;
  req.CvRefNo = "CV56";
  req.TraceNo = "000124";
  req.Ddtd = "BILL-10";
  env_.host().Push(
      "/v1/complete",
      sim::HostReply::Sealed({{"response_code", "000"}, {"response_msg", "Transaction Complete"}}));
  HwBaseResult ok;
  // A sealed answer must give the same result as the plain one in the test above, so a caller
  // cannot tell which form the host used.
  ASSERT_FALSE(ConfirmSaleCompleted(req, ok)) << LogText();
  EXPECT_TRUE(ok.Status);
  EXPECT_EQ(ok.Ret["response_code"], "000");
  EXPECT_EQ(ok.Ret["response_msg"], "Transaction Complete");

  // Here the refusal has only a code and a text in its message part. They are answered under the
  // same two names as a normal reply: the code as response_code and the body as response_msg.
  env_.host().Push("/v1/complete", sim::HostReply::Ng({{"code", "E77"}, {"body", "Not found"}}));
  HwBaseResult ng;
  ASSERT_FALSE(ConfirmSaleCompleted(req, ng));
  EXPECT_FALSE(ng.Status);
  EXPECT_EQ(ng.Ret["response_code"], "E77");
  EXPECT_EQ(ng.Ret["response_msg"], "Not found");

  env_.host().Push("/v1/complete",
                   sim::HostReply::Json({{"status_code", "ok"},
                                         {"ret", nlohmann::ordered_json::object()},
                                         {"msg", nlohmann::ordered_json::object()}}));
  HwBaseResult bare;
  ASSERT_FALSE(ConfirmSaleCompleted(req, bare));
  // Status follows the host's "ok" even when the reply has no content. The two members are still
  // there as empty texts, so a reader of Ret need not test for null.
  EXPECT_TRUE(bare.Status);
  EXPECT_EQ(bare.Ret["response_code"], "");
  EXPECT_EQ(bare.Ret["response_msg"], "");

  // A sealed answer that does not open is a failed completion, not an empty success.
  env_.host().Push("/v1/complete",
                   sim::HostReply::Json({{"status_code", "ok"},
                                         {"ret", {{"iso_data_1", "garbage"}}},
                                         {"msg", nlohmann::ordered_json::object()}}));
  HwBaseResult broken;
  // A true value stands for an error here. The outer "ok" of the host does not count once the
  // sealed part cannot be opened.
  EXPECT_TRUE(ConfirmSaleCompleted(req, broken));
  EXPECT_FALSE(broken.Status);
}

// --- the key download ---

class SyncKeyTest : public KioskOpsTest {
 protected:
  void SetUp() override {
    KioskOpsTest::SetUp();
    routes_ = sim::AddIsoRoutes(env_.host());
    PrepareProtocol60();
    auto pad = std::make_unique<sim::FakePed>();
    // Taken before the pad moves into its slot. The journal is shared, so it stays readable even
    // after the slot has been emptied.
    journal_ = pad->journal();
    pad_ = Put<PedDeviceBase>(std::move(pad));
  }
  std::vector<std::string> PadCalls() {
    // The calls are copied under the journal's mutex, like any other access to the list.
    std::lock_guard lock(journal_->mu);
    return journal_->calls;
  }
  std::shared_ptr<sim::IsoHostRoutes> routes_;
  std::shared_ptr<sim::FakePed::Journal> journal_;
  // Owned by the slot and valid only while the pad is in it.
  sim::FakePed* pad_ = nullptr;
};

TEST_F(SyncKeyTest, KeysOfTheDefaultProgramAndEachAcquirer) {
  // One acquirer beside the default program makes two downloads, the default program's first.
  SetGlAcquirerSettings({{"ACQ2", {{"terminal_ID", "ACQT0002"}, {"merchant_ID", "ACQM2"}}}});
  SetGlKioskSettings({{"network_encryption_key", sim::kTestHostKey}});
  // The simulated host looks up a key by terminal, so the acquirer's terminal has to be known to
  // it as well.
  env_.host().SetHostKey("ACQT0002", sim::kTestHostKey);
  HwBaseResult r;
  ASSERT_FALSE(SyncKey(r)) << LogText();
  // Status stays false although the download succeeded. The outcome is read from the returned
  // error and the response code further down.
  EXPECT_FALSE(r.Status);
  const auto x = routes_->Exchanges();
  ASSERT_EQ(x.size(), 2u);
  ASSERT_TRUE(x[0].request) << x[0].error;
  const OstraISO& q = *x[0].request;
  EXPECT_EQ(x[0].mti, "0800");
  EXPECT_EQ(x[0].path, "/v1/download_key");
  EXPECT_EQ(q.Proccode->Value, "920000");
  ASSERT_TRUE(q.STAN);
  EXPECT_EQ(q.STAN->Value.size(), 6u);
  ASSERT_TRUE(x[1].request);
  // Each download takes the next trace number. The six digits are compared as numbers, so that
  // leading zeros do not matter.
  EXPECT_EQ(std::stoi(x[1].request->STAN->Value), std::stoi(q.STAN->Value) + 1);
  // The test clock stands still, so the time formed here after the call is the one that the
  // messages carried.
  const platform::LocalTime lt = platform::ToLocal(platform::GetClock().WallNow());
  EXPECT_EQ(q.F12->Value, cvnlib::Format("%02d%02d%02d", lt.hour, lt.minute, lt.second));
  EXPECT_EQ(q.F13->Value, cvnlib::Format("%02d%02d", lt.month, lt.day));
  EXPECT_EQ(q.Termname->Value, sim::kTestTerminalId);
  EXPECT_EQ(x[1].request->Termname->Value, "ACQT0002");
  EXPECT_EQ(GlCurrent().Txn().CvRefNo, "002");
  // Four keys, the host's working and network keys twice; the pad ends disconnected.
  const auto keys = pad_->LoadedKeys();
  ASSERT_EQ(keys.size(), 4u);
  for (const auto& k : keys) EXPECT_EQ(k.size(), 16u);
  // The host gives both terminals the same keys, so the first key of the second pair must equal
  // that of the first.
  EXPECT_EQ(keys[0], keys[2]);
  const auto calls = PadCalls();
  ASSERT_FALSE(calls.empty());
  // A query whose name starts with "Get" may come before the connection. In that case the second
  // call is the one that has to connect.
  EXPECT_EQ(calls.front().substr(0, 3) == "Get" ? calls[1] : calls[0], "ConnectPedDevice");
  EXPECT_EQ(calls.back(), "Disconnect");
  EXPECT_FALSE(pad_->connected);
  EXPECT_EQ(r.Ret["response_code"], "000") << nlohmann::json(r.Ret).dump();
  // The result for an acquirer is kept apart from the main one, under "prg_" and the acquirer's
  // name.
  ASSERT_TRUE(r.Ret.count("prg_ACQ2"));
  EXPECT_TRUE(LogHas("ACQ TID: ACQT0002"));
}

TEST_F(SyncKeyTest, AHealthCodeOtherThan000SendsNothing) {
  // The health check comes before the download, and its code decides whether the download takes
  // place.
  env_.host().Push("/v1/health_check",
                   sim::HostReply::Json(
                       {{"status_code", "ok"},
                        {"ret", {{"response_code", "H07"}, {"response_msg", "Terminal blocked"}}},
                        {"msg", nlohmann::ordered_json::object()}}));
  HwBaseResult r;
  // A blocked terminal is no error of the call: the host's code and text are passed on in Ret, and
  // nothing is returned as a failure.
  ASSERT_FALSE(SyncKey(r));
  EXPECT_EQ(r.Ret["response_code"], "H07");
  EXPECT_EQ(r.Ret["response_msg"], "Terminal blocked");
  EXPECT_TRUE(routes_->Exchanges().empty());
  // The serial number is the only thing the pad may have been asked for, so it was neither
  // connected nor given a key. The loop also passes if there was no call at all.
  for (const auto& c : PadCalls()) EXPECT_EQ(c, "GetProductSN");
}

TEST_F(SyncKeyTest, StageSkipsThePadInitialisation) {
  for (const char* mode : {"STAGE", "DEV"}) {
    SCOPED_TRACE(mode);
    app::data::SetGlBuildInfo("1.0.4.60", mode, "2099-01-01 No Setup");
    {
      // Both modes use the same pad. The calls of the first turn would otherwise still be in the
      // list when the second one is judged.
      std::lock_guard lock(journal_->mu);
      journal_->calls.clear();
    }
    HwBaseResult r;
    ASSERT_FALSE(SyncKey(r)) << LogText();
    const auto calls = PadCalls();
    const bool init = std::find(calls.begin(), calls.end(), "InitPedDevice") != calls.end();
    // Both modes download successfully, and the initialisation is the one difference looked at:
    // absent for STAGE and present for DEV.
    EXPECT_EQ(init, std::string(mode) != "STAGE");
  }
  app::data::SetGlBuildInfo("1.0.4.60", "DEV", "2099-01-01 No Setup");
}

// Field 48 is of fixed length on the wire: a short one cannot arrive, a missing one can.
TEST_F(SyncKeyTest, AMissingKeyFieldLoadsNothing) {
  for (sim::IsoFault f : {sim::IsoFault::NoKeyField}) {
    // Scripted for the first download, so the failure falls on the default program, before any key
    // has reached the pad.
    routes_->Script("/v1/download_key", {f});
    HwBaseResult r;
    cvnlib::Err e = SyncKey(r);
    ASSERT_TRUE(e) << LogText();
    EXPECT_EQ(e->Code, "KeyLoad");
    // The message tells how many bytes arrived. The space before the 0 keeps a length such as 10
    // from matching.
    EXPECT_NE(e->Message.find(" 0 bytes"), std::string::npos) << e->Message;
    // The missing field is found before loading starts, so the pad takes nothing from this
    // download and is still disconnected.
    EXPECT_TRUE(pad_->LoadedKeys().empty());
    EXPECT_FALSE(pad_->connected);
  }
}

TEST_F(SyncKeyTest, PadFailuresAndAnEmptySlot) {
  // One pad goes through several failures. The later steps assign the whole map, so the earlier
  // failure is gone and a single operation fails at a time.
  pad_->fail["ConnectPedDevice"] = kFail;
  HwBaseResult r;
  cvnlib::Err e = SyncKey(r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, kFail.Message);
  // The pad is connected before the host is asked, so keys are not fetched for a pad that cannot
  // take them.
  EXPECT_TRUE(routes_->Exchanges().empty());

  pad_->fail = {{"InitPedDevice", kFail}};
  e = SyncKey(r);
  ASSERT_TRUE(e);
  EXPECT_TRUE(LogHas("Device MutualCheck")) << LogText();
  // From here on the pad was open when the failure came, so the error path has to close it.
  EXPECT_FALSE(pad_->connected);

  pad_->fail = {{"LoadWK", kFail}};
  e = SyncKey(r);
  ASSERT_TRUE(e);
  EXPECT_FALSE(pad_->connected);

  // The slot owned the pad, which is destroyed here, so this step comes last and the pointer to it
  // is not used again.
  GlCurrent().PedDevice().Replace(nullptr);
  e = SyncKey(r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "DEVICE");
}

}  // namespace
}  // namespace kioskops
