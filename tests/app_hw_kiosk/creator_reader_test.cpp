// The Creator card reader driver: frames and reply checks as data, then against the simulated
// reader on a pty (answer byte, NAK and resend, ENQ, silence, negative replies, the wait for a
// card, tracks, chip activation and APDUs, clearing the reader), and the log kept free of card
// data.
#include "app/hw/creator_reader.hpp"

#include <gtest/gtest.h>

#include "app/data/config.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/devices/kiosk_tables.hpp"
#include "app/hw/driver_table.hpp"
#include "app/hw/sankyo_reader.hpp"
#include "sim/reader_sims.hpp"
#include "sim/serial_ports.hpp"
#include "support/log_capture.hpp"

namespace app::hw {
namespace {

using cvnlib::Bytes;
using std::chrono::milliseconds;
using Kind = sim::ReaderEvent::Kind;

// Copies as many bytes as the view holds. Literals passed here must not contain a zero byte,
// because the view would end there.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The same number opens both tracks below, so the log test can search for this one value to catch
// either of them.
constexpr const char* kPan = "4761739001010119";
constexpr const char* kTrack1 = "B4761739001010119^CARD/TEST^25122011143800000000";
constexpr const char* kTrack2 = "4761739001010119=25122011143804400000";
// SELECT of the payment system environment and its answer (the file name "1PAY.SYS.DDF01").
constexpr const char* kSelectPse = "00A404000E315041592E5359532E4444463031 00";
// The blank before 9000 sets the status word apart from the data. The lengths must agree if the
// bytes are edited: 6F has 1A, 26 bytes, made of the 84 field with 2 + 14 and the A5 field with 2
// + 8.
constexpr const char* kPseAnswer = "6F1A840E315041592E5359532E4444463031A5088801015F2D02656E 9000";

// The responder is shared, so a test can keep its own pointer and ask afterwards which commands
// the chip saw. The fields not set here, such as the ATR, keep the simulator's defaults.
sim::SimCard TestCard(std::shared_ptr<sim::ApduResponder> chip = nullptr) {
  sim::SimCard c;
  c.track1 = kTrack1;
  c.track2 = kTrack2;
  c.chip = std::move(chip);
  return c;
}

sim::CreatorReaderState St(char position, std::optional<sim::SimCard> card = std::nullopt,
                           char front = 'N') {
  // The position becomes the first of the three status characters the reader reports: 'J' is
  // answered as "JNN". A state without a card stands for an empty reader.
  sim::CreatorReaderState s;
  s.position = position;
  s.front = front;
  s.card = std::move(card);
  return s;
}

// Short waits for the pty tests; the line's own values run where a test says so.
CreatorReaderTimings FastTimings() {
  // The delay before a resend is not shortened here, so it keeps the driver's own value.
  CreatorReaderTimings t;
  t.read_timeout = milliseconds(60);
  t.answer_wait = milliseconds(500);
  t.reply_limit = milliseconds(1000);
  t.status_poll = milliseconds(40);
  return t;
}

TEST(CreatorReaderFrameTest, StatusCommandGoldenBytes) {
  // The length 00 02 counts the two text characters alone. The check byte is the XOR of everything
  // before it: 02^02 = 00, ^31 = 31, ^30 = 01, ^03 = 02.
  EXPECT_EQ(BuildCreatorReaderFrame(B("10")), (Bytes{0x02, 0x00, 0x02, 0x31, 0x30, 0x03, 0x02}));
  EXPECT_EQ(CreatorGetBCC(Bytes{0x02, 0x00, 0x02, 0x31, 0x30, 0x03}), 0x02);
}

TEST(CreatorReaderFrameTest, NegativeCheck) {
  // Taken from the driver's own table, so a reworded entry does not break this test.
  const std::string voltage(*LookupText(glCreatorReaderErrors, 0x05));
  // The letter N counts at offset 3 alone: the last row has N further on, in its status
  // characters, and is accepted. The error byte at offset 5 is looked up by raw value, so 0x05
  // finds its text while the character '5', which is 0x35, finds none. A reply that ends before
  // the error byte is still negative, just without a text.
  struct Case {
    Bytes reply;
    std::string message;  // "" accepted
  } cases[] = {
      {{0x02, 0x00, 0x05}, "INIT Too Short Response"},
      {{0x02, 0x00, 0x05, 'N', 'x', 0x05, 0x03, 0x00}, "INIT Negative response " + voltage},
      {{0x02, 0x00, 0x05, 'N', 'x', 0x03, 0x03, 0x00}, "INIT Negative response"},
      {{0x02, 0x00, 0x05, 'N', 'x', '5', 0x03, 0x00}, "INIT Negative response"},
      {{0x02, 0x00, 0x05, 'N', 'x'}, "INIT Negative response"},  // no error byte
      {{0x02, 0x00, 0x05, '1', '0', 'J', 'N', 'N', 0x03, 0x00}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cvnlib::Format("% X", c.reply));
    cvnlib::Err e = CreatorIsNormalResponse(c.reply);
    if (c.message.empty()) {
      EXPECT_FALSE(e);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Message, c.message);
    }
  }
}

TEST(CreatorReaderFrameTest, TrackSegments) {
  // Separators of 1F cut the answer into segments. The first is a lead character, and the segments
  // after it belong to track 1 and track 2, each opening with its own status character.
  const Bytes both = [] {
    Bytes b = {'Y', 0x1F, 'Y'};
    const std::string t1 = "TRACKONE", t2 = "TRACKTWO";
    b.insert(b.end(), t1.begin(), t1.end());
    b.push_back(0x1F);
    b.push_back('Y');
    b.insert(b.end(), t2.begin(), t2.end());
    return b;
  }();
  // A segment that is there but does not start with 'Y' is a failure, also when it is completely
  // empty. A segment that is not there at all is no error and yields empty data, so callers have
  // to expect an empty track.
  struct Case {
    const char* name;
    Bytes part;
    char track;
    std::string data;
    bool fails;
  } cases[] = {
      {"track 1", both, '1', "TRACKONE", false},
      {"track 2", both, '2', "TRACKTWO", false},
      {"track 2 failed", {'Y', 0x1F, 'Y', 'A', 0x1F, 'N'}, '2', "", true},
      {"status byte missing", {'Y', 0x1F, 'Y', 'A', 0x1F}, '2', "", true},
      {"no track 2 segment", {'Y', 0x1F, 'Y', 'A'}, '2', "", false},
      {"no segment at all", {'N'}, '1', "", false},
      {"empty", {}, '2', "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data;
    cvnlib::Err e = GetTrackData(c.track, c.part, data);
    EXPECT_EQ(std::string(data.begin(), data.end()), c.data);
    ASSERT_EQ(e.has_value(), c.fails);
    if (e) {
      // This code differs from DEVICE, so a badly read card can be told from a reader that does
      // not work.
      EXPECT_EQ(e->Code, "Card");
      EXPECT_EQ(e->Message, "Card Гэмтэлтэй карт эсвэл картаа буруу харуулсан байна.");
    }
  }
}

TEST(CreatorReaderFrameTest, CommandApdu) {
  const Bytes header = {0x00, 0xA4, 0x04, 0x00};
  const Bytes seven = {1, 2, 3, 4, 5, 6, 7};
  struct Case {
    Bytes data;
    uint8_t le;
    Bytes apdu;
  } cases[] = {
      {seven, 0, {0x00, 0xA4, 0x04, 0x00, 0x07, 1, 2, 3, 4, 5, 6, 7, 0x00}},
      {{}, 0, header},
      {{}, 0x10, {0x00, 0xA4, 0x04, 0x00, 0x10}},
  };
  for (const Case& c : cases) {
    Bytes apdu;
    // With data, the length byte comes first and Le follows even when it is zero: seven bytes give
    // 07, the data and 00. Without data, a zero Le is left out and the header stands alone, while
    // 0x10 is added as a fifth byte.
    ASSERT_FALSE(BuildCommandApdu(header, c.data, c.le, apdu));
    EXPECT_EQ(apdu, c.apdu);
  }
  Bytes apdu;
  // The length field is one byte wide, so 256 data bytes cannot be expressed and must be refused
  // rather than wrapped to zero.
  EXPECT_TRUE(BuildCommandApdu(header, Bytes(256, 0), 0, apdu));

  ApduResponse r;
  // The bytes 0 and 4 give the length of what follows; the last two of those are the status words
  // and the rest is data.
  ASSERT_FALSE(SplitCreatorApduReply(Bytes{'Y', 0, 4, 0x6F, 0x1A, 0x90, 0x00}, r));
  EXPECT_EQ(r.SW1, 0x90);
  EXPECT_EQ(r.SW2, 0x00);
  EXPECT_EQ(r.Data, (Bytes{0x6F, 0x1A}));
  // Announces two bytes but brings one. The 4 at the end of the message is the size of the whole
  // reply.
  cvnlib::Err e = SplitCreatorApduReply(Bytes{'Y', 0, 2, 0x90}, r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "DEVICE");
  EXPECT_EQ(e->Message, "DEVICE Creator Reply Too Short [71] 4");
  e = SplitCreatorApduReply(Bytes{'E'}, r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "APDU Creator ADPU Command failed");
}

TEST(CreatorReaderFrameTest, DriverTableRows) {
  for (const char* type : {"Creator", "IM500"}) {
    auto r = MakeDriver<CardReaderBase>(type, "");
    EXPECT_NE(dynamic_cast<CreatorReader*>(r.get()), nullptr) << type;
  }
  for (const char* type : {"", "Sankyo"}) {
    auto r = MakeDriver<CardReaderBase>(type, "");
    EXPECT_NE(dynamic_cast<Sankyo*>(r.get()), nullptr) << type;
  }
  // Names are matched with their case, and an unknown one gives null instead of the default
  // reader, which just the empty name selects.
  EXPECT_EQ(MakeDriver<CardReaderBase>("creator", ""), nullptr);
}

// The line settings the driver asks for (a pty takes no parity, so they are checked here).
TEST(CreatorReaderFrameTest, OpensNineSixHundredEightNOne) {
  ResetKioskStateForTest();
  data::ResetConfigStateForTest();
  std::vector<platform::SerialSettings> asked;
  // Takes the place of the real port opening while this object lives, and answers with a port in
  // memory, so the name "mem0" need not exist.
  sim::ScopedSerialOpener opener([&](const std::string&, const platform::SerialSettings& s) {
    asked.push_back(s);
    return platform::SerialOpenResult{std::make_unique<sim::MemorySerialPort>(), {}, {}};
  });
  CreatorReader r("mem0");
  ASSERT_FALSE(r.ConnectCardReader());
  // One opening and no second try with other settings.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].baud, 9600);
  EXPECT_EQ(asked[0].data_bits, 8);
  EXPECT_EQ(asked[0].parity, platform::Parity::None);
  EXPECT_EQ(asked[0].stop_bits, 1);
  EXPECT_TRUE(r.IsConnected);
}

class CreatorReaderTest : public ::testing::Test {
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
  void Start(sim::CreatorReaderState state) {
    // The old simulator is closed before the new one opens. A driver connected earlier still holds
    // the old line, so tests call Start first and Connected afterwards.
    sim_.reset();
    std::string error;
    sim_ = sim::CreatorReaderSim::Open(std::move(state), &error);
    ASSERT_TRUE(sim_) << error;
    // Written anew for each simulator, because the driver looks up the port here when it is given
    // no name.
    data::SysConfigData c;
    c.AppSettings.ReaderPortNumber = sim_->port_path();
    c.AppSettings.ReaderType = "Creator";
    data::SetConfigNoSave(c);
  }
  std::unique_ptr<CreatorReader> Connected(CreatorReaderTimings t = FastTimings()) {
    auto r = std::make_unique<CreatorReader>("", t);
    cvnlib::Err e = r->ConnectCardReader();
    EXPECT_FALSE(e) << e->Message;
    return r;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const Bytes& t : sim_->Texts()) out.emplace_back(t.begin(), t.end());
    return out;
  }
  // The driver's last ACK may still be on its way.
  std::vector<sim::ReaderEvent> EventsAfterAck() {
    // Looks up to 200 times, 5 ms apart, for an ACK as the last event. After about a second it
    // returns what there is, and the caller's count check then reports the failure.
    for (int i = 0; i < 200; ++i) {
      auto ev = sim_->Events();
      if (!ev.empty() && ev.back().kind == Kind::Ack) return ev;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return sim_->Events();
  }

  std::unique_ptr<sim::CreatorReaderSim> sim_;
};

TEST_F(CreatorReaderTest, StatusExchangeIsFrameEnqAck) {
  Start(St('J', TestCard()));
  auto r = Connected();
  Bytes status;
  ASSERT_FALSE(r->GetStatus(status));
  // The echoed command "10" has been cut off, so three characters are left.
  EXPECT_EQ(status, B("JNN"));
  const auto ev = EventsAfterAck();
  // The driver sends its frame, asks for the answer with ENQ once the reader has accepted the
  // frame, and confirms the reply with ACK.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].kind, Kind::Frame);
  EXPECT_EQ(ev[0].text, B("10"));
  EXPECT_EQ(ev[1].kind, Kind::Enq);
  EXPECT_EQ(ev[2].kind, Kind::Ack);
  EXPECT_EQ(GlCardReaderStatus().DeviceStatus.Status0.empty(), false);
}

// The line's own values: 350 ms before the resend, ENQ straight after it.
TEST_F(CreatorReaderTest, NakResendsOnceAfterThreeHundredFiftyMsThenEnq) {
  sim_->AddFault({sim::CreatorFaultKind::Nak, "10"});
  auto r = Connected(CreatorReaderTimings{});
  Bytes status;
  ASSERT_FALSE(r->GetStatus(status));
  EXPECT_EQ(status, B("NNN"));
  const auto ev = EventsAfterAck();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].kind, Kind::Frame);
  EXPECT_EQ(ev[1].kind, Kind::Frame);
  EXPECT_EQ(ev[1].text, B("10"));
  EXPECT_GE(ev[1].at - ev[0].at, milliseconds(350));
  EXPECT_EQ(ev[2].kind, Kind::Enq);
  // The delay belongs before the resend alone. A second delay of 350 ms before the ENQ would go
  // past this bound.
  EXPECT_LT(ev[2].at - ev[1].at, milliseconds(150));
  EXPECT_EQ(ev[3].kind, Kind::Ack);
}

// The line's own three seconds of silence.
TEST_F(CreatorReaderTest, SilenceIsNotAnswerWithNoAcknowledgeStatus) {
  // The fault names the complete command text: "E002" is the read of track 2 and "E001" that of
  // track 1.
  sim_->AddFault({sim::CreatorFaultKind::NoAnswer, "E002"});
  auto r = Connected(CreatorReaderTimings{});
  const auto t0 = std::chrono::steady_clock::now();
  Bytes track;
  cvnlib::Err e = r->ReadTrack2(track);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(3000));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "DEVICE Creator Reader Not Answer");
  // The track read records the failure over the link's own status text.
  EXPECT_EQ(GlCardReaderStatus().Status, "error");
  EXPECT_EQ(GlCardReaderStatus().Msg, e->Error());

  // The status command leaves the link's text: a silent reader reads as "no card".
  sim_->AddFault({sim::CreatorFaultKind::NoAnswer, "10"});
  Bytes status;
  // No error is returned although the reader was silent. The status is then a single 'N' instead
  // of three characters, and the status record is the place where the difference can be seen.
  EXPECT_FALSE(r->GetStatus(status));
  EXPECT_EQ(status, B("N"));
  EXPECT_EQ(GlCardReaderStatus().Msg, "Creator Reader No Acknowledge");
}

TEST_F(CreatorReaderTest, NegativeRepliesNameTheErrorByte) {
  const std::string voltage(*LookupText(glCreatorReaderErrors, 0x05));
  struct Case {
    uint8_t byte;
    std::string message;
  } cases[] = {{0x05, "INIT Negative response " + voltage},
               {0x03, "INIT Negative response"},
               {'5', "INIT Negative response"}};
  // The connection is kept over all rows, so a refused eject must not disturb the next command.
  auto r = Connected();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    sim_->AddFault({sim::CreatorFaultKind::ErrorByte, "20", c.byte});
    Bytes reply;
    cvnlib::Err e = r->CardEject(reply);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(GlCardReaderStatus().Msg, e->Error());
  }
}

TEST_F(CreatorReaderTest, ReplyShorterThanTheEchoIsADeviceFailure) {
  sim::CreatorFault f{sim::CreatorFaultKind::Raw, "E001"};
  // Frame adds the length and a proper check byte, so the reply is well formed and fails for its
  // missing characters alone.
  f.bytes = sim::CreatorReaderSim::Frame(B("E0"));
  sim_->AddFault(f);
  auto r = Connected();
  Bytes track;
  cvnlib::Err e = r->ReadTrack1(track);
  ASSERT_TRUE(e);
  // The 7 counts the whole frame: start byte, two length bytes, "E0", 03 and the check byte.
  EXPECT_EQ(e->Message, "DEVICE Creator Reply Too Short [E001] 7");
}

TEST_F(CreatorReaderTest, WaitEndsWhenACardStopsInside) {
  sim::CreatorReaderState later = St('N', TestCard());
  // The reader starts out empty and the card comes 150 ms later, so the wait has to poll; with a
  // card already inside, the first poll could end it.
  later.insert_after = milliseconds(150);
  Start(later);
  auto r = Connected();
  std::string status;
  ASSERT_FALSE(r->WaitInsertCard(milliseconds(3000), status));
  EXPECT_EQ(status, "Card stops inside the card reader");
  EXPECT_TRUE(r->IsCardInserted());
  const auto texts = Texts();
  // How many polls were needed depends on the timing, so the test fixes the two setup commands at
  // the start and the status request at the end, and not the count.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], ".3");
  EXPECT_EQ(texts[1], "/31");
  EXPECT_EQ(texts.back(), "10");
}

TEST_F(CreatorReaderTest, WaitTimesOut) {
  // In the first row the front character is 'J' while the position stays 'N', which must not pass
  // for a card inside. In the second the setup is answered and the status requests are not; since
  // such a request yields 'N' and no error, the wait ends with the ordinary time-out.
  struct Case {
    const char* name;
    sim::CreatorReaderState state;
    bool silent_after_setup;
  } cases[] = {
      {"no card comes", St('N', std::nullopt, 'J'), false},
      {"the reader falls silent", St('N'), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.state);
    if (c.silent_after_setup) {
      sim::CreatorFault f{sim::CreatorFaultKind::NoAnswer, "10"};
      // Set far above the number of polls that fit into the wait, so the reader stays silent to
      // the end.
      f.times = 1000;
      sim_->AddFault(f);
    }
    auto r = Connected();
    std::string status;
    cvnlib::Err e = r->WaitInsertCard(milliseconds(900), status);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "TIMEOUT");
    EXPECT_EQ(e->Message, "TIMEOUT Карт оруулах хугацаа хэтэрсэн");
    EXPECT_EQ(GlCardReaderStatus().Msg, e->Error());
    EXPECT_FALSE(r->IsCardInserted());
    EXPECT_TRUE(status.empty());
  }
}

TEST_F(CreatorReaderTest, ReadsBothTracksAndRefusesAFailedOne) {
  sim::SimCard card = TestCard();
  Start(St('J', card));
  auto r = Connected();
  Bytes t1, t2;
  ASSERT_FALSE(r->ReadTrack1(t1));
  ASSERT_FALSE(r->ReadTrack2(t2));
  EXPECT_EQ(std::string(t1.begin(), t1.end()), kTrack1);
  EXPECT_EQ(std::string(t2.begin(), t2.end()), kTrack2);

  // Changes the running simulator. The card must be present, as it is reached through an optional.
  sim_->Update([](sim::CreatorReaderState& s) { s.card->track2_status = 'N'; });
  cvnlib::Err e = r->ReadTrack2(t2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "Card");
  // t2 still held the good track from the first read, so this shows that a failed read clears it.
  EXPECT_TRUE(t2.empty());
}

TEST_F(CreatorReaderTest, ChipActivationAndApdu) {
  auto chip = std::make_shared<sim::ScriptedResponder>(
      std::vector<sim::ScriptedResponder::Row>{{kSelectPse, kPseAnswer}});
  Start(St('J', TestCard(chip)));
  auto r = Connected();
  Bytes atr;
  ASSERT_FALSE(r->IccActivate(atr));
  EXPECT_EQ(atr, TestCard().atr);
  // "30" found the card away from the contacts: it was moved there first.
  const auto texts = Texts();
  // In order: the card type test, the position query, the move to the contacts and the cold reset.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "11");
  EXPECT_EQ(texts[1], "30");
  EXPECT_EQ(texts[2], "2/");
  EXPECT_EQ(texts[3], "70");

  const Bytes name = B("1PAY.SYS.DDF01");
  ApduResponse resp;
  ASSERT_FALSE(r->SendAPDU({0x00, 0xA4, 0x04, 0x00}, name, 0, resp));
  EXPECT_EQ(resp.SW1, 0x90);
  EXPECT_EQ(resp.SW2, 0x00);
  ASSERT_GE(resp.Data.size(), 2u);
  EXPECT_EQ(resp.Data[0], 0x6F);
  EXPECT_EQ(resp.Data[1], 0x1A);
  // Every scripted exchange took place, and no command differed from the script.
  EXPECT_TRUE(chip->UsedUp());
  EXPECT_TRUE(chip->Mismatches().empty());
  const Bytes sent = sim_->Texts().back();
  // The command "71" is followed by the APDU length 00 14, which is 20: four header bytes, the
  // length byte 0E, fourteen characters of the name and the closing Le.
  Bytes expected = {'7', '1', 0x00, 0x14, 0x00, 0xA4, 0x04, 0x00, 0x0E};
  expected.insert(expected.end(), name.begin(), name.end());
  expected.push_back(0x00);
  EXPECT_EQ(sent, expected);
}

TEST_F(CreatorReaderTest, ChipActivationFailures) {
  // The type test refused: its failure inside the power-on text, and the reader status keeps
  // the first failure's text.
  Start(St('J', TestCard()));
  sim_->AddFault({sim::CreatorFaultKind::ErrorByte, "11", 0x02});
  auto r = Connected();
  Bytes atr;
  cvnlib::Err e = r->IccActivate(atr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "DEVICE");
  // Built through the same function as the driver's errors, so the expected text has the exact
  // layout of a nested error.
  const std::string first =
      cvnlib::NewErrByCode("INIT", "Negative response %s", *LookupText(glCreatorReaderErrors, 0x02))
          .Error();
  EXPECT_EQ(e->Message, "DEVICE Contact IC Card Power on Error: " + first);
  EXPECT_EQ(GlCardReaderStatus().Msg, first);

  // A card without a chip: the cold reset answers without 'Y'.
  sim::SimCard noChip = TestCard();
  noChip.has_chip = false;
  Start(St('K', noChip));
  // A new connection is needed, since Start opened another simulator on another port.
  r = Connected();
  e = r->IccActivate(atr);
  ASSERT_TRUE(e);
  // The text ends in a blank because the refused reset brings no further detail to put there.
  EXPECT_EQ(e->Message, "DEVICE CPUCardColdReset Error ");
  EXPECT_EQ(GlCardReaderStatus().Msg, "CPUCardColdReset Error");
  EXPECT_TRUE(atr.empty());
}

TEST_F(CreatorReaderTest, ApduWithSevenBytesAndLeZero) {
  auto chip = std::make_shared<sim::ScriptedResponder>(std::vector<sim::ScriptedResponder::Row>{
      {"00A4040007A0000000031010 00", "6F1A8407A0000000031010A50F500A5649534120435245444954 9000"},
      {"00C00000 00", "6A82"}});
  Start(St('K', TestCard(chip)));
  auto r = Connected();
  ApduResponse resp;
  const Bytes aid = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10};
  ASSERT_FALSE(r->SendAPDU({0x00, 0xA4, 0x04, 0x00}, aid, 0, resp));
  // The length is 00 0D, which is 13: four header bytes, the length byte, seven bytes of data and
  // Le.
  Bytes expected = {'7', '1', 0x00, 0x0D, 0x00, 0xA4, 0x04, 0x00, 0x07};
  expected.insert(expected.end(), aid.begin(), aid.end());
  expected.push_back(0x00);
  EXPECT_EQ(sim_->Texts().back(), expected);
  EXPECT_EQ(resp.Data.front(), 0x6F);
  // No data and Le 0: the header alone.
  ASSERT_FALSE(r->SendAPDU({0x00, 0xC0, 0x00, 0x00}, {}, 0, resp));
  EXPECT_EQ(sim_->Texts().back(), (Bytes{'7', '1', 0x00, 0x04, 0x00, 0xC0, 0x00, 0x00}));
  // A status word such as 6A82 is the chip's own answer and not a failure of the exchange, so
  // SendAPDU returns no error and callers must look at SW1 and SW2 themselves.
  EXPECT_EQ(resp.SW1, 0x6A);
  EXPECT_TRUE(resp.Data.empty());
  EXPECT_TRUE(chip->UsedUp());

  // No chip answer: the reader's 'E'.
  sim_->Update([](sim::CreatorReaderState& s) { s.position = 'N'; });
  cvnlib::Err e = r->SendAPDU({0x00, 0xB2, 0x01, 0x0C}, {}, 0, resp);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "APDU Creator ADPU Command failed");
  EXPECT_EQ(GlCardReaderStatus().Msg, "Creator ADPU Command failed");
}

TEST_F(CreatorReaderTest, CheckCardClearsTheReaderByPosition) {
  // The first status request decides what follows. A card at 'J' is reported as inside and then
  // ejected with "20"; the other positions report no card, and 'F' needs no command at all.
  struct Case {
    char position;
    bool inside;
    std::vector<std::string> texts;
  } cases[] = {
      {'H', false, {"10", ".0", "2."}},
      {'J', true, {"10", "20"}},
      {'N', false, {"10", ".0"}},
      {'F', false, {"10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    Start(St(c.position, TestCard()));
    auto r = Connected();
    // Starts as the opposite of the expected value, so an output that is left unset fails the
    // check.
    bool inside = !c.inside;
    ASSERT_FALSE(r->CheckCard(inside));
    EXPECT_EQ(inside, c.inside);
    EXPECT_EQ(Texts(), c.texts);
  }
}

TEST_F(CreatorReaderTest, ConnectAndDisconnect) {
  // Closing a reader that was not connected is an error and not a silent success.
  CreatorReader never("", FastTimings());
  cvnlib::Err e = never.Disconnect();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "DEVICE Creator Not connected");
  EXPECT_FALSE(never.IsConnected);

  auto r = Connected();
  ASSERT_FALSE(r->InitReaderDevice());
  ASSERT_FALSE(r->Disconnect());
  EXPECT_FALSE(r->IsConnected);
  EXPECT_TRUE(r->PortNum.empty());
  // These are the commands of the initialisation and the disconnect together; the connect adds
  // none.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"10", "20", "/11", "/11"}));

  CreatorReader missing("/nonexistent/ttyCreator", FastTimings());
  e = missing.ConnectCardReader();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "DEVICE");
  EXPECT_TRUE(e->Message.starts_with("DEVICE Creator Serial Port open error "));
  EXPECT_FALSE(missing.IsConnected);
  // The status record keeps the reason without the leading code, so it must be the tail of the
  // returned message.
  EXPECT_TRUE(e->Message.ends_with(GlCardReaderStatus().Msg));
}

// Tracks, card number and chip answers never reach the log, in the debug run mode either,
// also when a reply times out.
TEST_F(CreatorReaderTest, LogHoldsNoCardData) {
  auto chip = std::make_shared<sim::ScriptedResponder>(
      std::vector<sim::ScriptedResponder::Row>{{kSelectPse, kPseAnswer}});
  Start(St('J', TestCard(chip)));
  // Starts before the connect, so everything the driver logs from its first step on is searched.
  support::LogCapture log;
  auto r = Connected();
  Bytes t1, t2, atr;
  ASSERT_FALSE(r->ReadTrack1(t1));
  ASSERT_FALSE(r->ReadTrack2(t2));
  ApduResponse resp;
  ASSERT_FALSE(r->SendAPDU({0x00, 0xA4, 0x04, 0x00}, B("1PAY.SYS.DDF01"), 0, resp));
  // A reply limit already run out when the track arrives: the time-out dump.
  r->timings.reply_limit = milliseconds(0);
  (void)r->ReadTrack2(t2);
  const std::string text = log.Text();
  // These two lines must be in the log, otherwise the searches below would pass on an empty
  // capture. The second comes from the reply that ran out of time.
  EXPECT_NE(text.find("Creator FullCommand"), std::string::npos);
  EXPECT_NE(text.find("rdBuffer : "), std::string::npos);
  EXPECT_EQ(text.find(kPan), std::string::npos) << text;
  // The same digits written as the hex of their characters, which is how a dump of the raw bytes
  // would show them.
  EXPECT_EQ(text.find(cvnlib::Format("%X", B(kPan))), std::string::npos);
  EXPECT_EQ(text.find("1PAY"), std::string::npos);
  // The file name occurs both in the command and in the chip's answer, so searching for it as
  // text, as joined hex and as spaced hex covers both directions.
  EXPECT_EQ(text.find("315041592E"), std::string::npos);
  EXPECT_EQ(text.find("31 50 41 59"), std::string::npos);
  EXPECT_EQ(text.find("CARD/TEST"), std::string::npos);
}

}  // namespace
}  // namespace app::hw
