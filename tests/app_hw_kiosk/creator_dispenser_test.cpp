// The Creator dispenser driver against the simulated dispenser on a pty: frames, the answer
// byte and its resend, reply checks, the ICCID read and the dispenser operations.
#include "app/hw/creator_dispenser.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/data/config.hpp"
#include "app/devices/kiosk_context.hpp"
#include "sim/kiosk_sims.hpp"

namespace app::hw {
namespace {

using cvnlib::Bytes;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// The length comes from the view, and a literal becomes a view that ends at its first zero byte,
// so text with zeros inside needs a string built with an explicit length.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Short waits for the pty tests; the Part's own values run in PartTimings below.
CreatorDispenserTimings FastTimings() {
  // Starts from the driver's defaults, so a field not set here keeps its normal value. Tests
  // compare measured times with these fields, such as 600 ms for a missing answer byte and 120 ms
  // before a resend.
  CreatorDispenserTimings t;
  t.read_timeout = milliseconds(100);
  t.answer_wait = milliseconds(600);
  t.nak_resend = milliseconds(120);
  return t;
}

// The driver takes its port from the global configuration and reports through a global status
// record, so both are reset around every test, and each test gets a simulator of its own.
class CreatorDispenserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetKioskStateForTest();
    data::ResetConfigStateForTest();
    std::string error;
    sim_ = sim::DispenserSim::Open(sim::DispenserState{}, &error);
    // A fatal check, because SetType reads the port path through sim_ and must not run on a null
    // pointer.
    ASSERT_TRUE(sim_) << error;
    SetType("");
  }
  void TearDown() override {
    sim_.reset();
    ResetKioskStateForTest();
    data::ResetConfigStateForTest();
  }
  void SetType(const std::string& type) {
    // Replaces the whole configuration with one holding just the port and the type, so settings
    // made earlier in a test are lost.
    data::SysConfigData c;
    c.AppSettings.DispenserPortNumber = sim_->port_path();
    c.AppSettings.DispenserType = type;
    data::SetConfigNoSave(c);
  }
  std::unique_ptr<CreatorDispenser> Connected(CreatorDispenserTimings t = FastTimings()) {
    // The empty port name makes the connect fall back to the configured port, which is the
    // simulator's.
    auto d = std::make_unique<CreatorDispenser>("", t);
    cvnlib::Err e = d->ConnectCardDispenser();
    // The streamed text is evaluated on failure alone, so e is not dereferenced when it holds no
    // error. A fatal check would not compile in a function that returns a value.
    EXPECT_FALSE(e) << e->Message;
    return d;
  }
  // The driver's last ACK may still be on its way to the fake.
  int Acks(int expected) {
    // Polls until the count is reached or two seconds have passed, then returns whatever was
    // counted, so a missing ACK shows up as a wrong number in the caller's check instead of a
    // hang.
    const auto end = SteadyClock::now() + milliseconds(2000);
    while (sim_->AcksReceived() < expected && SteadyClock::now() < end) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    return sim_->AcksReceived();
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    // The list covers everything since the simulator was opened, also across several connections.
    // A test with more than one step has to skip the entries of the earlier ones.
    for (const sim::DispenserFrame& f : sim_->Frames()) out.push_back(f.text);
    return out;
  }

  std::unique_ptr<sim::DispenserSim> sim_;
};

// The two bytes 00 03 give the length of the text "C11"; the closing 03 and the check byte are not
// counted in it.
TEST(CreatorDispenserFrameTest, StatusRequestGoldenBytes) {
  EXPECT_EQ(BuildCreatorDispenserFrame(B("C11")),
            (Bytes{0xF2, 0x00, 0x00, 0x03, 0x43, 0x31, 0x31, 0x03, 0xB1}));
  // The check byte is the XOR of all bytes before it, the leading F2 and the closing 03 included:
  // F2^03 = F1, ^43 = B2, ^31 = 83, ^31 = B2, ^03 = B1.
  EXPECT_EQ(CreatorDispenserGetBCC(Bytes{0xF2, 0x00, 0x00, 0x03, 0x43, 0x31, 0x31, 0x03}), 0xB1);
}

TEST(CreatorDispenserFrameTest, ReplyCheckTable) {
  ResetKioskStateForTest();
  struct Case {
    const char* name;
    Bytes reply;
    const char* message;  // nullptr: accepted
  };
  auto frame = [](std::string_view text) { return sim::DispenserSim::ReplyFrame(text); };
  // In a reply the letter P or N sits at offset 4, the echoed command at 5 and 6, and the status
  // bytes or error code start at 7. So nine bytes are too few for a positive reply with its three
  // status bytes, and eight leave a negative one with half a code. A code without a text gives the
  // bracket alone, with no trailing space.
  const Case cases[] = {
      {"positive", frame("P11220"), nullptr},
      {"four bytes", Bytes{0xF2, 0x00, 0x00, 0x03}, "INIT Too Short Response"},
      {"positive without status bytes", Bytes{0xF2, 0, 0, 3, 'P', '1', '1', '2', 0x03},
       "INIT Too Short Response"},
      {"negative without its code", Bytes{0xF2, 0, 0, 4, 'N', '1', '1', 'A'},
       "INIT Too Short Response"},
      {"empty stacker", frame("N21A0"),
       "DEVICE Creator Dispenser Negative Response [A0] Empty-Stacker"},
      {"not reset", frame("N11B0"), "DEVICE Creator Dispenser Negative Response [B0] Not Reset"},
      {"code with empty text", frame("N1111"), "DEVICE Creator Dispenser Negative Response [11]"},
      {"code not in the table", frame("N11ZZ"), "DEVICE Creator Dispenser Negative Response [ZZ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvnlib::Err e = CreatorDispenserIsNormalResponse(c.reply);
    if (!c.message) {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e);
    // The message starts with its code and a space. Cutting Code.size() + 1 characters, five for
    // INIT, turns "INIT Too Short Response" into the "Too Short Response" expected in the record.
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(GlCardDispenserStatus().Status, "error");
    // The record holds the same text, without the code.
    EXPECT_EQ(GlCardDispenserStatus().Msg, e->Message.substr(e->Code.size() + 1));
  }
}

TEST(ExtractICCIDTest, Table) {
  struct Case {
    std::string hex;
    const char* first;  // nullptr: fails short
    const char* sim;
    const char* full;
  };
  // The input is the reply as hex: "323230" is the three status bytes "220" and "9000" the card's
  // status word, and both are cut off. The digits between are swapped in pairs, so "9879" becomes
  // "8997". Of the result, the first nine characters form the first part, the tenth belongs to
  // neither part, and the SIM number starts at the eleventh.
  const Case cases[] = {
      {"323230"
       "987906998877665544f3"
       "9000",
       "899760998", "776655443f", "8997609988776655443f"},
      // Ten characters are the least: the first nine and an empty SIM number.
      {"323230"
       "9879069988"
       "9000",
       "899760998", "", "8997609988"},
      {"323230"
       "98790699"
       "9000",
       nullptr, nullptr, nullptr},
      {"3232309000", nullptr, nullptr, nullptr},
      {"32", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
      // An odd count keeps its last character in place.
      {"323230"
       "98790699887"
       "9000",
       "899760998", "7", "89976099887"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string first, sim, full;
    cvnlib::Err e = ExtractICCID(c.hex, first, sim, full);
    // Inputs shorter than the ten characters to be cut away, the empty one included, must end in
    // the same error as a number that is too short.
    if (!c.first) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Code, "SIM CARD");
      EXPECT_EQ(e->Message, "SIM CARD Data wrong ICC number short");
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(sim, c.sim);
    EXPECT_EQ(full, c.full);
  }
}

TEST_F(CreatorDispenserTest, StatusRequestOnTheLine) {
  auto d = Connected();
  Bytes reply;
  ASSERT_FALSE(d->CardDispenserStatusRequest('1', reply));
  // The reply handed out starts at offset 7 of the frame and leaves out the closing 03 and the
  // check byte. Its first three characters, 0, 2 and 0, are the status bytes that the texts below
  // come from.
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "02000000000");
  // One frame in total also shows that connecting sends nothing by itself.
  ASSERT_EQ(sim_->Frames().size(), 1u);
  EXPECT_EQ(sim_->Frames()[0].frame, (Bytes{0xF2, 0x00, 0x00, 0x03, 0x43, 0x31, 0x31, 0x03, 0xB1}));
  EXPECT_EQ(Acks(1), 1);
  // The status bytes went into the dispenser record.
  CardDispenserStatus st = GlCardDispenserStatus();
  EXPECT_EQ(st.Status, "normal");
  EXPECT_EQ(st.DeviceStatus.Status0, "No Card in CRT-571");
  EXPECT_EQ(st.DeviceStatus.Status1, "Enough Cards in card box");
  EXPECT_EQ(st.DeviceStatus.Status2, "Error card bin not full");
}

TEST_F(CreatorDispenserTest, NakThenOneResendAndTheReplyReadAtOnce) {
  // A fault is tied to the command characters after the leading C, so "11" hits the frame "C11".
  // It can be set before the connect because the connect sends no command.
  sim_->AddFault({sim::DispenserFaultKind::Nak, "11"});
  auto d = Connected();
  Bytes status;
  ASSERT_FALSE(d->GetStatus(status));
  EXPECT_EQ(status.size(), 11u);
  std::vector<sim::DispenserFrame> frames = sim_->Frames();
  // Exactly two: the refused frame and its single resend, which must be the same bytes again.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].frame, frames[1].frame);
  EXPECT_GE(frames[1].at - frames[0].at, FastTimings().nak_resend);
  EXPECT_EQ(Acks(1), 1);
}

TEST_F(CreatorDispenserTest, NoAnswerByte) {
  sim_->AddFault({sim::DispenserFaultKind::NoAnswer, "11"});
  auto d = Connected();
  Bytes reply;
  const auto start = SteadyClock::now();
  // Goes to the link layer directly, to see the status text it writes before a command method puts
  // its own text over it.
  cvnlib::Err e = d->SendCreatorDispenserCmd(B("11"), {}, milliseconds(100), reply);
  ASSERT_TRUE(e);
  // The time spent without an answer byte is ruled by answer_wait, here 600 ms, and not by the 100
  // ms limit passed with the command.
  EXPECT_GE(SteadyClock::now() - start, FastTimings().answer_wait);
  EXPECT_EQ(e->Message, "DEVICE Creator dispenser Not Answer");
  EXPECT_EQ(GlCardDispenserStatus().Msg, "Creator dispenser No Acknowledge");
  // The command layer adds its own text to the record.
  sim_->AddFault({sim::DispenserFaultKind::NoAnswer, "11"});
  ASSERT_TRUE(d->CardDispenserStatusRequest('1', reply));
  EXPECT_EQ(GlCardDispenserStatus().Msg,
            "Status Request Command ERROR: DEVICE:() DEVICE Creator dispenser Not Answer");
}

TEST_F(CreatorDispenserTest, NegativeRepliesOnTheLine) {
  struct Case {
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"A0", "DEVICE Creator Dispenser Negative Response [A0] Empty-Stacker"},
      {"B0", "DEVICE Creator Dispenser Negative Response [B0] Not Reset"},
      {"42", "DEVICE Creator Dispenser Negative Response [42]"},
  };
  // One connection serves all rows, so a refused command must leave the line usable for the next
  // one.
  auto d = Connected();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    sim_->AddFault({sim::DispenserFaultKind::Negative, "21", c.code});
    Bytes reply;
    cvnlib::Err e = d->CardDispenserCarryCard('1', reply);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "DEVICE");
    EXPECT_EQ(e->Message, c.message);
    // rfind with position 0 looks at the start alone, so this is a prefix check; the rest of the
    // text is the error already compared above.
    EXPECT_EQ(GlCardDispenserStatus().Msg.rfind("Carry Card Command ERROR: ", 0), 0u);
  }
  // Every negative reply was acknowledged like any other.
  EXPECT_EQ(Acks(3), 3);
}

TEST_F(CreatorDispenserTest, GarbageShortAndFloodingRepliesFailCleanly) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: taken as a positive reply
  };
  const Case cases[] = {
      {"two bytes", Bytes{0x01, 0x02}, "INIT Too Short Response"},
      {"frame without status bytes", Bytes{0xF2, 0x00, 0x00, 0x01, 'P', 0x03},
       "INIT Too Short Response"},
      // Long enough, no 'N': a positive reply, cut to its part from offset 7.
      {"noise", Bytes(600, 0x55), nullptr},
      {"a line that keeps sending", Bytes(6000, 0x55),
       "DEVICE Creator Dispenser Response Too Long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row keeps unread bytes of one garbage reply from being taken as
    // the answer in the next row.
    auto d = Connected();
    sim::DispenserFault f{sim::DispenserFaultKind::Garbage, "11"};
    f.bytes = c.bytes;
    sim_->AddFault(f);
    Bytes reply;
    cvnlib::Err e = d->CardDispenserStatusRequest('1', reply);
    if (c.error) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Message, c.error);
      // On failure the caller must not be left with part of a bad reply.
      EXPECT_TRUE(reply.empty());
    } else {
      ASSERT_FALSE(e) << e->Message;
      // Seven bytes in front and two at the end are dropped, so 600 bytes of noise give a reply of
      // 591.
      EXPECT_EQ(reply.size(), c.bytes.size() - 9);
    }
    ASSERT_FALSE(d->Disconnect());
  }
}

// The Part's own time-outs: a carry into the bin that is acknowledged and then never answered
// ends within its 1500 ms limit plus one 200 ms read.
TEST_F(CreatorDispenserTest, PartTimingsCarryAckedThenSilent) {
  // Puts a card in the reading position, so that there is one to carry into the bin.
  sim_->Update([](sim::DispenserState& s) { s.position = '2'; });
  auto d = Connected(CreatorDispenserTimings{});
  Bytes reply;
  // The reply limit is shorter than one read and the request still succeeds. The fault set next is
  // for "23", the carry into the bin.
  ASSERT_FALSE(d->CardDispenserStatusRequest('0', reply));  // 100 ms limit, 200 ms reads
  sim_->AddFault({sim::DispenserFaultKind::AckThenSilent, "23"});
  const auto start = SteadyClock::now();
  cvnlib::Err e = d->CardDispenserCarryCard('3', reply);
  const auto spent = SteadyClock::now() - start;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "DEVICE Creator Dispenser Command Timeout");
  // The lower bound shows that the carry uses its own long limit and not the 100 ms of a status
  // request.
  EXPECT_GE(spent, milliseconds(1500));
  EXPECT_LT(spent, milliseconds(1500 + 200 + 800));  // slack for a loaded machine
  EXPECT_EQ(GlCardDispenserStatus().Msg.rfind("Carry Card Command ERROR: ", 0), 0u);
}

TEST_F(CreatorDispenserTest, GetSimNoCarriesFirstOnlyForNamedTypes) {
  sim_->Update([](sim::DispenserState& s) { s.sims = {"8997609988776655443f"}; });
  struct Case {
    const char* type;
    std::vector<std::string> texts;
    const char* sim;
    const char* full;
  };
  // The explicit lengths keep the zero bytes, which would otherwise end the literal. The three
  // letters CQ3 and seven APDU bytes make 10; in the read below, CQ3 and five bytes make 8. The
  // pair selects file 2FE2, the ICCID, and reads ten bytes, which hold twenty digits.
  const std::string select = std::string("CQ3\xA0\xA4\x00\x00\x02\x2F\xE2", 10);
  const std::string read = std::string("CQ3\xA0\xB0\x00\x00\x0A", 8);
  const Case cases[] = {
      {"", {"C11"}, "", ""},
      {"Creator 591", {"C11", "C21", "CQ05", select, read}, "776655443f", "8997609988776655443f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SetType(c.type);
    auto d = Connected();
    DispenserStatusBytes st;
    std::string simNo, full;
    // Both rows share one simulator, so the frames of the first row are still listed when the
    // second one starts.
    size_t before = Texts().size();
    ASSERT_FALSE(d->DispenserGetSimNo(st, simNo, full));
    std::vector<std::string> texts = Texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + before, texts.end()), c.texts);
    EXPECT_EQ(simNo, c.sim);
    EXPECT_EQ(full, c.full);
    // Without a type no card is brought up and the position stays '0'; the named type carries one
    // first and reports '2'.
    EXPECT_EQ(st.st0, c.sim[0] ? '2' : '0');
    ASSERT_FALSE(d->Disconnect());
  }
}

TEST_F(CreatorDispenserTest, GetSimNoWithAnUnreadableCard) {
  sim_->Update([](sim::DispenserState& s) {
    s.position = '2';
    s.unreadable = true;
  });
  auto d = Connected();
  DispenserStatusBytes st;
  // Filled beforehand, so the checks below prove that a failed read empties both outputs.
  std::string simNo = "x", full = "y";
  cvnlib::Err e = d->DispenserGetSimNo(st, simNo, full);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message,
            "DEVICE Creator Dispenser Negative Response [61] Activiation of Card False");
  // The status bytes are handed out even though the read failed, so a caller can still see that a
  // card is in place.
  EXPECT_EQ(st, (DispenserStatusBytes{'2', '2', '0'}));
  EXPECT_EQ(simNo, "");
  EXPECT_EQ(full, "");
  EXPECT_EQ(GlCardDispenserStatus().Msg.rfind("CardDispenserCPUCardReset error ", 0), 0u);
}

TEST_F(CreatorDispenserTest, GetSimNoCarryFailureCapturesTheCard) {
  SetType("Creator 571");
  sim_->AddFault({sim::DispenserFaultKind::Negative, "21", "43"});
  auto d = Connected();
  DispenserStatusBytes st;
  std::string simNo, full;
  cvnlib::Err e = d->DispenserGetSimNo(st, simNo, full);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message,
            "DEVICE Creator Dispenser Negative Response [43] Disable To Move Card To IC Card "
            "Position");
  EXPECT_EQ(st, (DispenserStatusBytes{'0', '2', '0'}));  // those of the status request
  // After the refused carry "C21" the driver sends "C23", which takes the card to the bin, and
  // still returns the error of the first carry.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"C11", "C21", "C23"}));
  EXPECT_EQ(GlCardDispenserStatus().Msg.rfind("CardDispenserCarryCard error ", 0), 0u);
}

TEST_F(CreatorDispenserTest, GetSimCardHandsOutAndBringsTheNextCard) {
  auto d = Connected();
  DispenserStatusBytes st;
  // With no card in position the hand-out is refused, yet the status bytes are filled in.
  cvnlib::Err e = d->DispenserGetSimCard(st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "DEVICE Карт гаргах боломжгүй байна");
  EXPECT_EQ(GlCardDispenserStatus().Msg, "*** Карт гаргах боломжгүй байна");
  EXPECT_EQ(st.st0, '0');

  sim_->Update([](sim::DispenserState& s) { s.position = '2'; });
  ASSERT_FALSE(d->DispenserGetSimCard(st));
  EXPECT_EQ(st, (DispenserStatusBytes{'2', '2', '0'}));
  EXPECT_EQ(sim_->State().handed_out, 1);
  EXPECT_EQ(sim_->State().position, '2');  // the next card is up
  EXPECT_EQ(sim_->State().stacker, 9);
}

TEST_F(CreatorDispenserTest, CardToBinAndInit) {
  sim_->Update([](sim::DispenserState& s) { s.position = '2'; });
  auto d = Connected();
  DispenserStatusBytes st;
  ASSERT_FALSE(d->DispenserCardToBin(st));
  EXPECT_EQ(sim_->State().bin, 1);
  EXPECT_EQ(sim_->State().position, '2');
  EXPECT_EQ(st, (DispenserStatusBytes{'2', '2', '0'}));  // the carry's reply
  // The order matters: status first, then the card into the bin, then the next card up, so a
  // successful call ends with a card ready again.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"C11", "C23", "C21"}));

  std::string status;
  ASSERT_FALSE(d->DispenserInit(status));
  EXPECT_EQ(status, "220");  // the reset kept the card, then carried it to the IC position
  std::vector<std::string> texts = Texts();
  // Skips the three frames of the bin call above; what remains is the reset, a status request and
  // the carry.
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 3, texts.end()),
            (std::vector<std::string>{"C03", "C11", "C21"}));
}

TEST_F(CreatorDispenserTest, ConnectAndDisconnect) {
  // A name given to the constructor wins over the configured port, which would have connected.
  CreatorDispenser d("/dev/nonexistent-kiosk-port", FastTimings());
  cvnlib::Err e = d.ConnectCardDispenser();
  ASSERT_TRUE(e);
  // Just the start is compared, since the system's own error text follows it.
  EXPECT_EQ(e->Message.rfind("DEVICE Creator Dispenser Serial Port open error ", 0), 0u);
  EXPECT_FALSE(d.IsDispenserConnect());
  // A command on a dispenser whose connect failed sends nothing and fails cleanly.
  Bytes status;
  e = d.GetStatus(status);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "INIT Need Initialize");
  EXPECT_EQ(GlCardDispenserStatus().Msg, "Status Information error INIT:() INIT Need Initialize");
  EXPECT_TRUE(status.empty());
  EXPECT_TRUE(sim_->Frames().empty());
  // Disconnect empties the port name: the next connect takes the configured one.
  ASSERT_FALSE(d.Disconnect());
  EXPECT_EQ(d.PortNum, "");
  ASSERT_FALSE(d.ConnectCardDispenser());
  EXPECT_EQ(d.PortNum, sim_->port_path());
  EXPECT_TRUE(d.IsDispenserConnect());
  ASSERT_FALSE(d.Disconnect());
  EXPECT_FALSE(d.IsDispenserConnect());

  // The last disconnect emptied the port name, so with an empty configuration too there is no port
  // left to open. The error equals that of an unconnected command; the status record tells the two
  // apart.
  data::SetConfigNoSave({});
  e = d.ConnectCardDispenser();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "INIT Need Initialize");
  EXPECT_EQ(GlCardDispenserStatus().Msg, "Creator dispenser Port Not configured");
}

}  // namespace
}  // namespace app::hw
