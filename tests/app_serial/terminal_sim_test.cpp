// The simulated terminal itself: its frames, its script text and what it records when the
// bridge does not behave as the script expects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cvnlib/frame.hpp"
#include "link_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using app::serial::Duration;
using linktest::LinkTest;

TEST(TerminalFrames, VersionOneIsTheBridgesOwnLayout) {
  sim::FrameSpec f = sim::Frame(1, 0x01);
  // In the Hex form the twelve digits become six value bytes. LEN is then 3 header bytes + 2 of
  // tag + 1 of length + 6 of value = 12, the 0x0C below. The last byte, 0x3F, is the XOR of
  // everything between SOH and itself.
  f.elements.push_back({"DB04", "000000056789", sim::ElementSpec::Form::Hex});
  EXPECT_EQ(sim::EncodeTerminalFrame(f),
            (cvnlib::Bytes{0x01, 0x00, 0x0C, 0x01, 0x01, 0x01, 0xDB, 0x04, 0x06, 0x00, 0x00, 0x00,
                           0x05, 0x67, 0x89, 0x3F}));
}

// The same content as above, but LEN is 13 because it also counts one of the two closing bytes.
// The frame has 13 + 4 = 17 bytes, with the check at index 13 + 2 = 15 and the trailer at 16.
TEST(TerminalFrames, VersionTwoHasItsCheckAtLenPlus2AndOneMoreByte) {
  sim::FrameSpec f = sim::Frame(2, 0x01);
  f.elements.push_back({"DB04", "000000056789", sim::ElementSpec::Form::Hex});
  const cvnlib::Bytes b = sim::EncodeTerminalFrame(f);
  const cvnlib::Bytes head = {0x01, 0x00, 0x0D, 0x02, 0x01, 0x01, 0xDB, 0x04,
                              0x06, 0x00, 0x00, 0x00, 0x05, 0x67, 0x89};
  ASSERT_EQ(b.size(), head.size() + 2);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
  // The check covers the length field up to the last value byte; SOH is skipped by subspan(1).
  // Here it comes to 0x3D.
  EXPECT_EQ(b[15], cvnlib::XorCheck(std::span<const uint8_t>(head).subspan(1)));
  // The trailer a frame gets when the script names none. The script test below sets another one.
  EXPECT_EQ(b[16], 0x03);
  cvnlib::DataElementList list;
  ASSERT_FALSE(cvnlib::CvnFullEcrParse(nullptr, b, list));
  ASSERT_EQ(list.Elements.size(), 1u);
  EXPECT_EQ(list.Elements[0].Tag, "DB04");

  // The same frame with a spoilt check must be refused, which shows that the parser reads the
  // check at this position and not in the last byte.
  f.bad_check = true;
  EXPECT_TRUE(cvnlib::CvnFullEcrParse(nullptr, sim::EncodeTerminalFrame(f), list));
}

TEST(TerminalScript, EveryStepKindReadsFromJson) {
  // Between them the steps use every key the test checks, with values unlike the defaults where
  // possible, so a key that was ignored would show. The expected fields follow in step order.
  const char* text = R"({"loop": true, "steps": [
    {"expect": "01", "reply": "nak", "delay_ms": 20, "timeout_ms": 3000, "times": 2},
    {"expect": "any", "reply": "byte", "byte": "55", "big": true},
    {"send": {"ver": 2, "class": "01", "cmd": "same", "bad_check": true, "trailer": "00",
              "elements": [["DB27", "000"], ["DB04", {"hex": "00 01"}], ["D001", {"text": ""}]]},
     "await": "ack", "await_ms": 700, "split": [3, 5], "gap_ms": 10},
    {"send_hex": "55 aa", "await": "any"},
    {"delay_ms": 250},
    {"close": true}
  ]})";
  sim::Script s;
  std::string error;
  ASSERT_TRUE(sim::ParseScript(text, s, error)) << error;
  EXPECT_TRUE(s.loop);
  ASSERT_EQ(s.steps.size(), 6u);
  const sim::Step& e = s.steps[0];
  EXPECT_EQ(e.kind, sim::Step::Kind::Expect);
  EXPECT_EQ(e.command, std::optional<uint8_t>(0x01));
  EXPECT_EQ(e.reply, sim::Reply::Nak);
  EXPECT_EQ(e.reply_delay, 20ms);
  EXPECT_EQ(e.timeout, 3000ms);
  EXPECT_EQ(e.times, 2);
  // No value stands for "any": the step accepts a frame whatever its command.
  EXPECT_EQ(s.steps[1].command, std::nullopt);
  EXPECT_EQ(s.steps[1].reply_byte, 0x55);
  EXPECT_TRUE(s.steps[1].big);
  const sim::Step& f = s.steps[2];
  EXPECT_EQ(f.kind, sim::Step::Kind::SendFrame);
  EXPECT_EQ(f.frame.version, 2);
  // "same" is also stored as no value, since the command is not known until a request has come in.
  // The dialogue test below shows it filled in when the frame is sent.
  EXPECT_EQ(f.frame.command, std::nullopt);
  EXPECT_TRUE(f.frame.bad_check);
  EXPECT_EQ(f.frame.trailer, 0x00);
  ASSERT_EQ(f.frame.elements.size(), 3u);
  EXPECT_EQ(f.frame.elements[1].form, sim::ElementSpec::Form::Hex);
  // The space between the hex digits is dropped while parsing, so the stored value holds digits
  // alone.
  EXPECT_EQ(f.frame.elements[1].value, "0001");
  // An empty text still makes an element; it is kept in the list and not left out.
  EXPECT_EQ(f.frame.elements[2].form, sim::ElementSpec::Form::Text);
  EXPECT_EQ(f.await, sim::Await::Ack);
  EXPECT_EQ(f.await_timeout, 700ms);
  EXPECT_EQ(f.split, (std::vector<size_t>{3, 5}));
  EXPECT_EQ(s.steps[3].bytes, (cvnlib::Bytes{0x55, 0xAA}));
  EXPECT_EQ(s.steps[3].await, sim::Await::Any);
  EXPECT_EQ(s.steps[4].delay, 250ms);
  EXPECT_EQ(s.steps[5].kind, sim::Step::Kind::Close);

  // A bare list of steps is a script too.
  ASSERT_TRUE(sim::ParseScript(R"([{"expect": "17"}])", s, error)) << error;
  // The script object still held loop = true and six steps from above. False and one step show
  // that a parse replaces the old content instead of adding to it.
  EXPECT_FALSE(s.loop);
  EXPECT_EQ(s.steps.size(), 1u);
}

TEST(TerminalScript, ABadScriptSaysWhichStepAndWhy) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each error text is only the part to be found in the message. Steps are counted from 1: the
  // second case has a good first step, so its fault is reported at step 2.
  const Case cases[] = {
      {R"([{"expect": "1"}])", "step 1: a byte must be two hex digits"},
      {R"([{"delay_ms": 1}, {"expect": "01", "reply": "maybe"}])", "step 2: reply must be"},
      {R"([{"expect": "01", "reply": "byte"}])", "step 1: reply byte needs"},
      {R"([{"send_hex": "0G"}])", "step 1: not hex"},
      {R"([{"send_hex": "012"}])", "step 1: odd number of hex digits"},
      {R"([{"send": {"elements": [["DB27"]]}}])", "step 1: an element is"},
      {R"([{"send": {}, "await": "maybe"}])", "step 1: await must be"},
      {R"([{"delay_ms": -5}])", "step 1: delay_ms must be"},
      {R"([{"bogus": 1}])", "step 1: a step holds"},
      {R"({"loop": true})", "the script has no \"steps\""},
      {"not json", "parse error"},
  };
  for (const Case& c : cases) {
    sim::Script s;
    std::string error;
    EXPECT_FALSE(sim::ParseScript(c.text, s, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
  }
}

// A dialogue against a script from text: the terminal answers the bridge's request with
// another byte after a delay, then sends a reply with the request's command and takes the
// bridge's ACK; everything it received is recorded in order.
TEST_F(LinkTest, AScriptFromTextPlaysADialogue) {
  sim::Script s;
  std::string error;
  // The first step answers with 0x55 in place of an ACK, after 30 ms. The second leaves its
  // command to the request and then waits for the bridge's acknowledgement.
  ASSERT_TRUE(sim::ParseScript(R"([
      {"expect": "17", "reply": "byte", "byte": "55", "delay_ms": 30},
      {"send": {"ver": 2, "cmd": "same", "elements": [["DB27", "000"]]}, "await": "ack"}
    ])",
                               s, error))
      << error;
  ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
  terminal->Play(s);
  cvnlib::DataElementList req;
  req.EcrVersion = 2;
  req.EcrClass = 0x01;
  req.EcrCommand = 0x17;
  const cvnlib::Bytes frame = req.GetECRRawBytes();
  size_t written = 0;
  ASSERT_FALSE(app::serial::WriteDataToSerial("TEST", frame, written));
  // 0x55 is neither ACK nor NAK. The wait still succeeds, and the flag, which starts as true, must
  // come back false.
  bool acked = true;
  ASSERT_FALSE(app::serial::ReadStatus("TEST", acked));
  EXPECT_FALSE(acked);
  cvnlib::Bytes buf;
  Duration budget = 3s;
  ASSERT_FALSE(app::serial::ReadToEOF("TEST", buf, budget, false));
  cvnlib::DataElementList reply;
  ASSERT_FALSE(cvnlib::CvnFullEcrParse(nullptr, buf, reply));
  // The script gave no number, so 0x17 can only have come from the request received in the step
  // before.
  EXPECT_EQ(reply.EcrCommand, 0x17);
  EXPECT_EQ(reply.GetValueByFormat("DB27"), "000");
  // The second step is over once this ACK arrives, so it has to be written before Wait.
  app::serial::WriteACK();
  ASSERT_TRUE(terminal->Wait(5s));
  EXPECT_TRUE(terminal->failures().empty()) << terminal->failures().front();
  const auto got = terminal->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, sim::Received::Kind::Frame);
  EXPECT_EQ(got[0].bytes, frame);
  EXPECT_EQ(got[0].list.EcrCommand, 0x17);
  // Recorded steps count from 0, while the failure texts count from 1: "step 1" in a message is
  // step 0 here.
  EXPECT_EQ(got[0].step, 0);
  EXPECT_EQ(got[1].kind, sim::Received::Kind::Ack);
  EXPECT_EQ(got[1].step, 1);
}

TEST_F(LinkTest, TheTerminalRecordsWhatTheScriptDidNotExpect) {
  ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
  cvnlib::DataElementList req;
  req.EcrVersion = 2;
  req.EcrClass = 0x01;
  req.EcrCommand = 0x02;
  size_t written = 0;

  // The request carries command 02, so the step gets a whole, readable frame that is merely the
  // wrong one.
  terminal->Play({{sim::Expect(0x01)}});
  ASSERT_FALSE(app::serial::WriteDataToSerial("TEST", req.GetECRRawBytes(), written));
  ASSERT_TRUE(terminal->Wait(5s));
  ASSERT_EQ(terminal->failures().size(), 1u);
  EXPECT_EQ(terminal->failures()[0], "step 1: expected command 01, got 02");

  terminal->Play({{sim::SendBytes({0x01, 0x00}, sim::Await::Ack)}});
  app::serial::WriteNACK();
  ASSERT_TRUE(terminal->Wait(5s));
  // Failures add up across scripts on the same terminal, so the earlier one is still at index 0.
  // The step number in the text starts again at 1 for the new script.
  ASSERT_EQ(terminal->failures().size(), 2u);
  EXPECT_EQ(terminal->failures()[1], "step 1: expected ACK, got NAK");
}

TEST_F(LinkTest, ALoopingScriptAnswersUntilStopped) {
  ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
  // The second member is the loop flag: the single step starts over after each frame instead of
  // ending the script.
  sim::Script s{{sim::Expect(std::nullopt, sim::Reply::Ack)}, true};
  terminal->Play(s);
  cvnlib::DataElementList req;
  req.EcrVersion = 2;
  req.EcrClass = 0x01;
  // Three different commands against a step without a command; each must get its own ACK before
  // the next is sent.
  for (uint8_t cmd : {0x01, 0x17, 0x75}) {
    req.EcrCommand = cmd;
    size_t written = 0;
    ASSERT_FALSE(app::serial::WriteDataToSerial("TEST", req.GetECRRawBytes(), written));
    bool acked = false;
    ASSERT_FALSE(app::serial::ReadStatus("TEST", acked));
    EXPECT_TRUE(acked);
  }
  // A looping script does not finish by itself, so waiting for its end would not work here. Stop
  // ends it, and the frames taken so far stay readable.
  EXPECT_FALSE(terminal->done());
  terminal->Stop();
  EXPECT_TRUE(terminal->done());
  EXPECT_EQ(terminal->frames().size(), 3u);
}

}  // namespace

namespace {

TEST(TerminalScript, TheShippedExampleScriptsRead) {
  const char* src = std::getenv("LINVARRO_SOURCE_DIR");  // set by ctest
  if (src == nullptr) GTEST_SKIP() << "LINVARRO_SOURCE_DIR is not set";
  const std::filesystem::path dir = std::filesystem::path(src) / "tools/terminal-sim/scripts";
  int n = 0;
  // The iterator throws if the folder does not exist, which fails the test instead of passing with
  // nothing read.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    sim::Script s;
    std::string error;
    EXPECT_TRUE(sim::ParseScript(text.str(), s, error)) << entry.path() << ": " << error;
    ++n;
  }
  // Guards against an empty folder, where the loop would check nothing and the test would pass.
  EXPECT_GE(n, 2);
}

// "auto" answers like the terminal does: ACK for a frame that parses, NAK for a bad check.
TEST_F(LinkTest, AnAutoReplyAcksGoodFramesAndNaksBadOnes) {
  ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
  sim::Step step = sim::Expect(std::nullopt, sim::Reply::Auto);
  // One step serves both frames, so the automatic answer is worked out anew for each and not once
  // for the step.
  step.times = 2;
  terminal->Play({{step}});
  cvnlib::DataElementList req;
  req.EcrVersion = 2;
  req.EcrClass = 0x01;
  req.EcrCommand = 0x17;
  cvnlib::Bytes good = req.GetECRRawBytes();
  cvnlib::Bytes bad = good;
  // One bit of the last byte changes and the length field stays right. The terminal still takes in
  // a whole frame and refuses it when parsing, instead of waiting for more bytes.
  bad.back() ^= 0x01;
  for (const auto& [frame, want] : {std::pair{good, true}, std::pair{bad, false}}) {
    size_t written = 0;
    ASSERT_FALSE(app::serial::WriteDataToSerial("TEST", frame, written));
    bool acked = !want;
    ASSERT_FALSE(app::serial::ReadStatus("TEST", acked));
    EXPECT_EQ(acked, want);
  }
  ASSERT_TRUE(terminal->Wait(5s));
  const auto frames = terminal->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].parse_error, "");
  // A refused frame is recorded along with the good one; the parse error is what tells them apart.
  EXPECT_NE(frames[1].parse_error, "");
}

}  // namespace
