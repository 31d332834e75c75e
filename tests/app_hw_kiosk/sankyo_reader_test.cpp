// The Sankyo card reader driver: frames, check values and reply meanings as data, then against
// the simulated reader on a pty (NAK, LEN 0, the status polls, accept, eject, tracks, chip), and
// the log kept free of card data.
#include "app/hw/sankyo_reader.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/data/config.hpp"
#include "app/devices/kiosk_context.hpp"
#include "sim/reader_sims.hpp"
#include "sim/serial_ports.hpp"
#include "support/log_capture.hpp"

namespace app::hw {
namespace {

using cvnlib::Bytes;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Both helpers copy by range and not up to a terminator, so 0x00 bytes inside a frame survive the
// conversion.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Both tracks below contain this number, so a log line with either track in clear would also
// contain it. The chip test searches the log for it.
constexpr const char* kPan = "4761739001010119";
constexpr const char* kTrack2 = "4761739001010119=25122011143804400000";
constexpr const char* kTrack1 = "B4761739001010119^CARD/TEST^25122011143800000000";

// Short waits for the pty tests; the line's own values run where a test says so.
SankyoTimings FastTimings() {
  // Only the waits set here are shortened; a field left out keeps the default that SankyoTimings{}
  // gives.
  SankyoTimings t;
  t.read_timeout = milliseconds(50);
  t.answer_wait = milliseconds(500);
  t.poll_interval = milliseconds(30);
  t.second_limit = milliseconds(600);
  t.check_limit = milliseconds(600);
  return t;
}

// A frame is F2, the text length in two bytes with the high byte first, the text, then a two-byte
// check value. "C10" has three bytes, so it becomes F2, 00 03, 43 31 30 and the check value C5 2A.
TEST(SankyoFrameTest, GoldenFramesAndCheckValues) {
  EXPECT_EQ(BuildSankyoFrame(B("C10")), (Bytes{0xF2, 0x00, 0x03, 0x43, 0x31, 0x30, 0xC5, 0x2A}));
  EXPECT_EQ(BuildSankyoFrame(B("C30")), (Bytes{0xF2, 0x00, 0x03, 0x43, 0x33, 0x30, 0xA3, 0x48}));

  const Bytes p1000 = {0xF2, 0x00, 0x05, 0x50, 0x31, 0x30, 0x30, 0x30, 0x38, 0x26};
  Bytes changed = p1000;
  changed.back() ^= 0x01;
  // Without its last byte the frame still holds the five text bytes that its length 00 05
  // announces, so the check value is what fails. The DataSize message is for less text than
  // announced, as with length 9 and two bytes, or for a frame too short to hold a length.
  Bytes cut = p1000;
  cut.pop_back();
  struct Case {
    const char* name;
    Bytes frame;
    std::string text;     // the reply text when accepted
    std::string message;  // the failure otherwise
  } cases[] = {
      {"P1000", p1000, "P1000", ""},
      {"last byte changed", changed, "", "Device Device Protocol Check Fail CRCC"},
      {"cut by its last byte", cut, "", "Device Device Protocol Check Fail CRCC"},
      {"fewer text bytes than LEN",
       {0xF2, 0x00, 0x09, 0x50, 0x31},
       "",
       "Device Sankyo Device Protocol Check Fail DataSize"},
      {"two bytes", {0xF2, 0x00}, "", "Device Sankyo Device Protocol Check Fail DataSize"},
      {"nothing", {}, "", "Device Sankyo Device Protocol Check Fail DataSize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes text;
    cvnlib::Err e = ParseSankyoResult(c.frame, text);
    if (c.message.empty()) {
      ASSERT_FALSE(e) << e->Message;
      EXPECT_EQ(S(text), c.text);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Message, c.message);
      // A refused frame hands out no text, not even the part that could be read.
      EXPECT_TRUE(text.empty());
    }
  }
}

TEST(SankyoFrameTest, ReplyMeaningsAndData) {
  // The error code is the fourth and fifth character: "N1010" carries 10 and "N:014" carries 14. A
  // code missing from the table, as in "N1099", is shown with the reply itself. A positive reply
  // has an empty meaning, and one too short to hold a code comes back behind "Resp ".
  struct Meaning {
    const char* reply;
    std::string meaning;
  } meanings[] = {
      {"N1010", "Card jam"},
      {"N:014", "Irregular card length (SHORT)"},
      {"N1099", "RespCode N1099 99"},
      {"N10B0", "Not received Initialize command."},
      {"P1000", ""},
      {"P10", "Resp P10"},
      {"", "Resp "},
  };
  for (const Meaning& m : meanings) EXPECT_EQ(GetSankyoNResult(B(m.reply)), m.meaning) << m.reply;

  // The data starts after a five-character head, so "P6200;4761=2512?" gives ";4761=2512?". A
  // positive reply that is only a head comes back whole, as does the one-character "X", so a
  // non-empty result does not prove that data was sent. A negative reply gives nothing.
  struct Data {
    const char* reply;
    std::string data;
  } data[] = {
      {"P6200;4761=2512?", ";4761=2512?"}, {"P6200", "P6200"}, {"N6224", ""}, {"X", "X"}, {"", ""}};
  for (const Data& d : data) EXPECT_EQ(S(GetRespData(B(d.reply))), d.data) << d.reply;

  ApduResponse r;
  Bytes reply = B("PI300");
  // The last two bytes are the status words and what lies between them and the head is the data:
  // 70 0A is kept, 90 goes to SW1.
  reply.insert(reply.end(), {0x70, 0x0A, 0x90, 0x00});
  ASSERT_FALSE(SplitSankyoApduReply(reply, r));
  EXPECT_EQ(r.Data, (Bytes{0x70, 0x0A}));
  EXPECT_EQ(r.SW1, 0x90);
  // Here "90" is two characters, which are taken as the two status bytes. That is the shortest
  // reply accepted, and it has to empty the data left in r by the call before.
  cvnlib::Err e = SplitSankyoApduReply(B("PI30090"), r);
  EXPECT_FALSE(e);
  EXPECT_TRUE(r.Data.empty());
  // A single byte after the head cannot hold both status bytes, so the reply is refused.
  e = SplitSankyoApduReply(B("PI309"), r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "DEVICE Sankyo Reply Too Short [CI3] 5");
  e = SplitSankyoApduReply(B("NI365"), r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "APDU Sankyo ADPU Command failed");
}

// A pty takes no parity: the even parity the reader needs is checked on the request.
TEST(SankyoFrameTest, OpensThirtyEightFourHundredEightEOne) {
  // A reader built with an empty port name takes the port from the configuration, as the pty tests
  // rely on. A port left there by another test would let the unset reader below connect.
  data::ResetConfigStateForTest();
  std::vector<platform::SerialSettings> asked;
  // While opener is in scope it stands in for opening a real port: it records the settings asked
  // for and hands back a port in memory.
  sim::ScopedSerialOpener opener([&](const std::string&, const platform::SerialSettings& s) {
    asked.push_back(s);
    return platform::SerialOpenResult{std::make_unique<sim::MemorySerialPort>(), {}, {}};
  });
  Sankyo r("mem0");
  ASSERT_FALSE(r.ConnectCardReader());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].baud, 38400);
  EXPECT_EQ(asked[0].data_bits, 8);
  EXPECT_EQ(asked[0].parity, platform::Parity::Even);
  EXPECT_EQ(asked[0].stop_bits, 1);

  Sankyo unset("");
  cvnlib::Err e = unset.ConnectCardReader();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "INIT Need Initialize");
  EXPECT_FALSE(unset.Disconnect());  // never connected: no failure
  // The byte put in beforehand shows that GetStatus empties its output even when the reader was
  // never connected.
  Bytes status = {1};
  EXPECT_FALSE(unset.GetStatus(status));
  EXPECT_TRUE(status.empty());
}

// Each test talks to a simulated reader over a pty whose path is handed to the driver through the
// configuration, not through the constructor.
class SankyoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetKioskStateForTest();
    data::ResetConfigStateForTest();
    Start({});
  }
  void TearDown() override {
    sim_.reset();
    ResetKioskStateForTest();
    data::ResetConfigStateForTest();
  }
  // May be called again within a test to begin with another state. It opens a new port and stores
  // its path, so a driver connected earlier is still tied to the old one: call Connected() after
  // Start().
  void Start(sim::SankyoReaderState state) {
    sim_.reset();
    std::string error;
    sim_ = sim::SankyoReaderSim::Open(std::move(state), &error);
    ASSERT_TRUE(sim_) << error;
    data::SysConfigData c;
    c.AppSettings.ReaderPortNumber = sim_->port_path();
    data::SetConfigNoSave(c);
  }
  std::unique_ptr<Sankyo> Connected(SankyoTimings t = FastTimings()) {
    // The empty name makes the driver use the port that Start has put into the configuration.
    auto r = std::make_unique<Sankyo>("", t);
    cvnlib::Err e = r->ConnectCardReader();
    EXPECT_FALSE(e) << e->Message;
    return r;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const Bytes& t : sim_->Texts()) out.push_back(S(t));
    return out;
  }
  // The position goes into the state as it is: 0 makes the reader answer a status request with
  // "P1000" and 2 with "P1002". The card's tracks are attached in either case.
  static sim::SankyoReaderState WithCard(int where) {
    sim::SankyoReaderState s;
    s.card = where;
    sim::SimCard c;
    c.track1 = kTrack1;
    c.track2 = kTrack2;
    s.data = c;
    return s;
  }

  std::unique_ptr<sim::SankyoReaderSim> sim_;
};

TEST_F(SankyoTest, NakFailsWithNothingResent) {
  sim_->AddFault({sim::SankyoFaultKind::Nak, "C51"});
  auto r = Connected();
  cvnlib::Err e = r->SendCmdShort("C51");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "Device Sankyo NAK Not Acknowledge");
  // Leaves time for a repeated command to arrive; without the pause, a late resend would escape
  // the check below.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"C51"}));
}

TEST_F(SankyoTest, ZeroLengthReplyTimesOut) {
  sim_->AddFault({sim::SankyoFaultKind::ZeroLen, "C51"});
  auto r = Connected();
  const auto t0 = SteadyClock::now();
  cvnlib::Err e = r->SendCmdShort("C51");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "DEVICE Sankyo Command Timeout");
  // A reply of length zero must not count as an answer or cut the wait short: the failure may come
  // only after more time than a single answer_wait of 500 ms.
  EXPECT_GE(SteadyClock::now() - t0, milliseconds(900));

  sim_->AddFault({sim::SankyoFaultKind::BadCrc, "C50"});
  e = r->SendCmdShort("C50");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "Device Device Protocol Check Fail CRCC");
  // The same connection still has to work after the timeout and the bad check value, so neither
  // may leave anything behind that spoils the next exchange.
  ASSERT_FALSE(r->InitReaderDevice());
}

TEST_F(SankyoTest, WaitInsertCardByStatus) {
  struct Case {
    const char* name;
    std::deque<std::string> replies;
    int card;
    std::string status;
    std::string message;  // "" no failure
    bool inserted;
  } cases[] = {
      {"no card", {}, 0, "P1000", "TIMEOUT Карт оруулах хугацаа хэтэрсэн", false},
      {"inside", {}, 2, "P1002", "", true},
      {"two cards",
       {"P1000", "N1018"},
       0,
       "N1018",
       "340 Карт буруу харуулсан байна. Картаа аваад дахин оруулна уу.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SankyoReaderState s = WithCard(c.card);
    // Scripted replies are used up first, one per status request; after that the simulator answers
    // from the card's position. In the last row "P1000" keeps the wait going and "N1018" ends it
    // with code 340.
    s.replies["C10"] = c.replies;
    Start(s);
    auto r = Connected();
    std::string status;
    cvnlib::Err e = r->WaitInsertCard(milliseconds(400), status);
    // The last status is handed out on failure too, so the caller can see what ended the wait.
    EXPECT_EQ(status, c.status);
    if (c.message.empty()) {
      EXPECT_FALSE(e) << e->Message;
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Message, c.message);
    }
    // The driver's own flag is set only when the wait ends with the card inside; a timeout or a
    // refusal leaves it false.
    EXPECT_EQ(r->IsCardInserted(), c.inserted);
  }
}

// The line's own second; a card at the entry is looked at again, then taken as inside.
TEST_F(SankyoTest, CardAtTheEntryIsLookedAtAgainAfterASecond) {
  sim::SankyoReaderState s = WithCard(2);
  // The first poll gets this scripted "P1001"; the second finds the script used up and gets
  // "P1002" from the card at position 2.
  s.replies["C10"] = {"P1001"};
  Start(s);
  auto r = Connected(SankyoTimings{});
  std::string status;
  ASSERT_FALSE(r->WaitInsertCard(milliseconds(20000), status));
  EXPECT_EQ(status, "P1002");
  EXPECT_TRUE(r->IsCardInserted());
  const auto ev = sim_->Events();
  std::vector<SteadyClock::time_point> polls;
  for (const auto& e : ev) {
    if (e.kind == sim::ReaderEvent::Kind::Frame) polls.push_back(e.at);
  }
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_GE(polls[1] - polls[0], milliseconds(1300));  // the second plus a poll's 300 ms
}

TEST_F(SankyoTest, AcceptRefusals) {
  struct Case {
    // Codes 14 and 18 become 340, which asks the customer to insert the card again. Another code,
    // such as 10, stays a DEVICE failure with the reply and its meaning in the text.
    const char* reply;
    std::string code;
    std::string message;
  } cases[] = {
      {"N:014", "340", "340 Картаа аваад дахин оруулна уу."},
      {"N:018", "340", "340 Картаа аваад дахин оруулна уу."},
      {"N:010", "DEVICE", "DEVICE Sankyo Command Negative Result N:010 -> Card jam"},
  };
  auto r = Connected();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    sim_->Update([&](sim::SankyoReaderState& s) { s.replies["C:01"] = {c.reply}; });
    cvnlib::Err e = r->AcceptMag();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
  }
  // The scripted refusals are used up by now, so the same connection accepts again without a new
  // initialisation.
  EXPECT_FALSE(r->AcceptMag());
  EXPECT_FALSE(r->AcceptChip());
  // AcceptMag sends "C:01" and AcceptChip "C:00", so the last text shows that the two calls differ
  // on the line.
  EXPECT_EQ(Texts().back(), "C:00");
}

// The line's own three seconds of "P1000".
TEST_F(SankyoTest, CheckCardWithNoCardFailsAfterThreeSeconds) {
  auto r = Connected(SankyoTimings{});
  const auto t0 = SteadyClock::now();
  // Starts as true, so the false expected below has to come from CheckCard itself.
  bool inside = true;
  cvnlib::Err e = r->CheckCard(inside);
  EXPECT_GE(SteadyClock::now() - t0, milliseconds(3000));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "DEVICE Sankyo TIMEOUT Command Wait Timeout");
  EXPECT_FALSE(inside);
  // While it waits, the driver may only ask for the status; an accept or eject sent here would
  // move a card nobody asked for.
  for (const std::string& t : Texts()) EXPECT_EQ(t, "C10");
}

TEST_F(SankyoTest, CheckCardHandsBackACardLeftFromBefore) {
  for (int where : {1, 2}) {
    SCOPED_TRACE(where);
    Start(WithCard(where));
    auto r = Connected();
    // The flag is false although a card is in the reader, because this driver object has not seen
    // it yet. CheckCard has to find it by asking the reader.
    ASSERT_FALSE(r->IsCardInserted());
    bool inside = false;
    ASSERT_FALSE(r->CheckCard(inside));
    // True means that a card was found, not that it is still there: by now it has been ejected and
    // the simulator's position is 0.
    EXPECT_TRUE(inside);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"C10", "C30", "C50"}));
    EXPECT_EQ(sim_->State().card, 0);
  }
}

// A first reply other than P3000 gets exactly one more C30, and the second reply is final: in the
// last row P3002 is handed back without a failure. A caller that needs to know how the eject ended
// has to look at the reply. C50 follows in each row.
TEST_F(SankyoTest, EjectOnceOnP3000OtherwiseTwice) {
  struct Case {
    std::deque<std::string> replies;
    std::vector<std::string> texts;
    std::string reply;
  } cases[] = {
      {{}, {"C30", "C50"}, "P3000"},
      {{"P3001"}, {"C30", "C30", "C50"}, "P3000"},
      {{"P3001", "P3002"}, {"C30", "C30", "C50"}, "P3002"},
  };
  for (const Case& c : cases) {
    sim::SankyoReaderState s = WithCard(2);
    s.replies["C30"] = c.replies;
    Start(s);
    auto r = Connected();
    Bytes reply;
    ASSERT_FALSE(r->CardEject(reply));
    EXPECT_EQ(S(reply), c.reply);
    EXPECT_EQ(Texts(), c.texts);
  }
}

TEST_F(SankyoTest, TracksOnlyWhileInserted) {
  Start(WithCard(2));
  auto r = Connected();
  Bytes track;
  // The card is inside from the start, but the driver goes by its own flag, which only a
  // successful WaitInsertCard sets here. The read is refused before anything goes out on the line.
  cvnlib::Err e = r->ReadTrack2(track);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "CARD Карт оруулаагүй байна");
  EXPECT_TRUE(Texts().empty());

  std::string status;
  ASSERT_FALSE(r->WaitInsertCard(milliseconds(1000), status));
  ASSERT_FALSE(r->ReadTrack1(track));
  EXPECT_EQ(S(track), kTrack1);
  ASSERT_FALSE(r->ReadTrack2(track));
  EXPECT_EQ(S(track), kTrack2);
}

TEST_F(SankyoTest, ChipActivationAndApdu) {
  auto chip = std::make_shared<sim::ScriptedResponder>(std::vector<sim::ScriptedResponder::Row>{
      {"00B2010C 00", "70125A0847617390010101195F24032512319000"}});
  sim::SankyoReaderState s = WithCard(2);
  s.data->chip = chip;
  Start(s);
  // Capturing begins before the connection is made, so the checks at the end cover the whole
  // exchange.
  support::LogCapture log;
  auto r = Connected();
  std::string status;
  ASSERT_FALSE(r->WaitInsertCard(milliseconds(1000), status));
  Bytes atr;
  ASSERT_FALSE(r->IccActivate(atr));
  // A reply with nothing after its head is handed out whole, matching what GetRespData does with
  // "P6200".
  EXPECT_EQ(S(atr), "PI000");
  ApduResponse resp;
  ASSERT_FALSE(r->SendAPDU({0x00, 0xB2, 0x01, 0x0C}, {}, 0, resp));
  EXPECT_EQ(sim_->Texts().back(), (Bytes{'C', 'I', '3', 0x00, 0xB2, 0x01, 0x0C}));
  EXPECT_EQ(resp.SW1, 0x90);
  EXPECT_EQ(resp.SW2, 0x00);
  // The scripted answer has 20 bytes; the last two are the status words, which leaves 18.
  ASSERT_EQ(resp.Data.size(), 18u);
  EXPECT_EQ(resp.Data[0], 0x70);
  // The scripted exchange was used, so the answer did come from the chip.
  EXPECT_TRUE(chip->UsedUp());
  // Read here so that track data has also passed through the driver before the log is searched.
  Bytes track;
  ASSERT_FALSE(r->ReadTrack2(track));

  // A card without a chip: the reader's negative answer.
  sim_->Update([](sim::SankyoReaderState& st) { st.data->has_chip = false; });
  cvnlib::Err e = r->SendAPDU({0x00, 0xB2, 0x01, 0x0C}, {}, 0, resp);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "APDU");
  // resp still held 0x90 from the successful call, so zero shows that a failure clears it.
  // Otherwise an old success could be taken for the new answer.
  EXPECT_EQ(resp.SW1, 0);

  const std::string text = log.Text();
  // Shows that the command was logged at all; on an empty log the searches below would pass
  // without proving anything.
  EXPECT_NE(text.find("Sankyo >>> CI3"), std::string::npos);
  EXPECT_EQ(text.find(kPan), std::string::npos) << text;
  // The number must not appear in hex either, with or without blanks. 5A 08 is the tag and length
  // that stand before it in the chip's answer.
  EXPECT_EQ(text.find("5A08476173"), std::string::npos);
  EXPECT_EQ(text.find("5A 08 47 61"), std::string::npos);
  // In track 2 this text follows the card number, so it would give away a track logged with only
  // the number masked.
  EXPECT_EQ(text.find("=2512"), std::string::npos);
}

}  // namespace
}  // namespace app::hw
