// Multi-step and single-step dialogues against the simulated terminal and host: replies in
// parts, the terminal's host requests and ECR frames forwarded sealed, failed forwards handed
// to the terminal, PIN buffer and card removal, refusals, NAKs and bad frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ecr/host_forward.hpp"
#include "dialogue_fixture.hpp"

namespace dialoguetest {
namespace {

using app::ecr::MultiStepOperation;
using app::ecr::SingleStepOperation;
using nlohmann::ordered_json;
using sim::Await;
using sim::Frame;
using sim::HostReply;
using sim::Reply;
using sim::dialogue::HostRequest;
using sim::dialogue::ReplyFrame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Request puts one of these in the outgoing frame, and the script's Expect step and final reply
// use the same byte.
constexpr uint8_t kSale = 0x01;
constexpr uint8_t kSettlement = 0x0A;

// --- the terminal's host request ---

TEST_F(DialogueTest, SaleWithOneHostRequestIsForwardedAndAnswered) {
  struct Case {
    const char* name;
    ordered_json hostReply;
    bool clock;  // E000-E006 expected in the answer
  };
  // The host sends its message as hex text in DB98. The terminal must get the decoded bytes in
  // DB99, which is why the check below compares with the letters of ISO-REPLY.
  const std::string db98 = sim::HexOf("ISO-REPLY");
  // The middle case has a year but no set_time, which shows that set_time, not the presence of
  // date fields, decides whether the clock is sent.
  const Case cases[] = {
      {"no clock",
       {{"DB98", db98}, {"_id", "H-77"}, {"resp_code", "000"}, {"resp_msg", "OK"}},
       false},
      {"year without set_time",
       {{"DB98", db98}, {"_id", "H-77"}, {"resp_code", "000"}, {"year", "2026"}},
       false},
      {"set_time",
       {{"DB98", db98},
        {"_id", "H-77"},
        {"resp_code", "000"},
        {"set_time", "1"},
        {"year", "2026"},
        {"month", "12"},
        {"day", "21"},
        {"hour", "10"},
        {"minut", "30"},
        {"second", "05"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request list would otherwise carry over from the previous case and break the count of
    // one below.
    host().ClearRequests();
    host().Push("/v1/sale", HostReply::Sealed(c.hostReply));
    cvnlib::DataElementList reply;
    ASSERT_FALSE(RunMulti(sim::dialogue::SaleWithHostRequest(), kSale, reply));

    // One sealed call with the frame's values and this bridge's merchant.
    ASSERT_EQ(host().Count("/v1/sale"), 1u);
    const auto call = *host().Last("/v1/sale");
    EXPECT_EQ(call.bearer, kToken);
    // An empty open_error means that the host could open the sealed body; the fields read from
    // opened below depend on that.
    EXPECT_TRUE(call.open_error.empty()) << call.open_error;
    EXPECT_EQ(call.opened["operation"], "SALE");
    EXPECT_EQ(call.opened["merchant_id"], "M0001");
    EXPECT_EQ(call.opened["merchant_name"], "Test merchant");
    EXPECT_EQ(call.opened["sale_type"], "NORMAL");
    EXPECT_EQ(call.opened["reader_id"], "RDR-0001");

    // The answer: the host message in DB99, the mandatory tags, DB27, the clock only with
    // set_time.
    const auto frames = Frames();
    // Frame 0 is the sale request itself and frame 1 the answer to the terminal's host request.
    // The terminal's final reply travels the other way, so it is not counted.
    ASSERT_EQ(frames.size(), 2u);
    const auto& answer = frames[1].list;
    EXPECT_EQ(answer.EcrCommand, 0x06);
    EXPECT_EQ(frames[1].bytes[3], 2) << "answers carry the request's version";
    EXPECT_THAT(RawsOf(answer, "DB99"),
                ElementsAre(cvnlib::Bytes{'I', 'S', 'O', '-', 'R', 'E', 'P', 'L', 'Y'}));
    EXPECT_EQ(answer.GetValueByFormat("DB81"), kCvRefNo);
    EXPECT_EQ(answer.GetValueByFormat("DB27"), "000");
    // Comparing presence with c.clock checks both directions: the elements are there with set_time
    // and absent without it.
    EXPECT_EQ(answer.Find("E000") != nullptr, c.clock);
    EXPECT_EQ(answer.Find("E001") != nullptr, c.clock);
    if (c.clock) {
      // The seconds keep their leading zero, as the host sent them.
      EXPECT_EQ(answer.GetValueByFormat("E006"), "05");
    }

    // The final frame is the reply; the host's id and the terminal's facts are kept.
    EXPECT_EQ(reply.GetValueByFormat("DB27"), "000");
    EXPECT_EQ(reply.GetValueByFormat("D603"), "Approved");
    const auto proc = app::data::GlCurrentProc().Snapshot();
    EXPECT_EQ(proc.HostID, "H-77");
    EXPECT_EQ(proc.Model, "Q80");
    EXPECT_EQ(proc.PosFirmware, "FW-9.1");
    EXPECT_EQ(proc.TermAppName, "CVNAPP");
    EXPECT_EQ(proc.TermAppVersion, "281");
    EXPECT_EQ(proc.ReaderID, "RDR-0001");
    EXPECT_FALSE(app::serial::SerialPortIsOpen()) << "the dialogue closes the port it opened";
  }
}

TEST_F(DialogueTest, TerminalFactsWithControlBytesAreNotKeptNorSent) {
  // A known earlier value makes the refusal visible: when the frame's D602 is turned down, this
  // Model has to survive.
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.Model = "Q80"; });
  sim::FrameSpec request = HostRequest("SALE");
  // Three of the facts get line breaks and the others stay as the script has them. The facts are
  // judged one by one, so the application version is still stored although its neighbours are
  // refused.
  for (auto& e : request.elements) {
    if (e.tag == "D602") e.value = "Q80\r\nX-Injected: yes";
    if (e.tag == "D609") e.value = "FW\n";
    if (e.tag == "DBA6") e.value = "RDR\r\n\r\n";
  }
  host().Push("/v1/sale", HostReply::Sealed({{"DB98", sim::HexOf("OK")}, {"resp_code", "000"}}));
  cvnlib::DataElementList reply;
  ASSERT_FALSE(RunMulti(
      sim::dialogue::ServedDialogue(kSale, {request},
                                    ReplyFrame(kSale, "", {{"DB27", "000"}, {"D603", "Approved"}})),
      kSale, reply));
  const auto call = host().Last("/v1/sale");
  ASSERT_TRUE(call);
  // A line break inside a header value would start a new header, so an unfiltered D602 would show
  // up at the host as a header named X-Injected.
  for (const auto& [name, value] : call->headers)
    EXPECT_EQ(name.find("Injected"), std::string::npos) << name;
  const auto proc = app::data::GlCurrentProc().Snapshot();
  EXPECT_EQ(proc.Model, "Q80");
  EXPECT_EQ(proc.PosFirmware.find('\n'), std::string::npos);
  EXPECT_EQ(proc.ReaderID.find('\r'), std::string::npos);
  EXPECT_EQ(proc.TermAppVersion, "281");  // the clean facts are kept
  EXPECT_TRUE(env_.LogContains("Terminal D602 with control characters is not kept"));
}

TEST_F(DialogueTest, FailedForwardGoesToTheTerminalAndTheDialogueGoesOn) {
  std::string body;
  for (int i = 0; i < 40; ++i) body += "Ж";  // 80 bytes: a cut at 50 must keep whole letters
  struct Case {
    const char* name;
    HostReply reply;
    const char* code;
    std::string message;
  };
  // DB27 tells the terminal which kind of failure it was: HTT for an HTTP status, or the host's
  // own code when the host answered with one. The long host text is cut to 50 bytes, which is 25
  // two-byte letters.
  const Case cases[] = {
      {"HTTP 500", HostReply::Status(500), "HTT", "Server Error Status: 500"},
      {"host message", HostReply::Ng({{"code", "A51"}, {"body", body}}), "A51",
       std::string(body, 0, 50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host().Push("/v1/sale", c.reply);
    cvnlib::DataElementList reply;
    // A failed forward is not an error of the dialogue. It becomes an answer to the terminal, and
    // MultiStepOperation returns success once the final frame has come.
    ASSERT_FALSE(RunMulti(sim::dialogue::SaleWithHostRequest(), kSale, reply));
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    const auto& answer = frames[1].list;
    EXPECT_EQ(answer.GetValueByFormat("DB27"), c.code);
    EXPECT_THAT(answer.GetValueByFormat("D603"), HasSubstr(c.message));
    // The limit counts bytes, not letters, so the raw size is checked and not the displayed text.
    EXPECT_LE(answer.Find("D603")->Raw.size(), 50u);
    EXPECT_EQ(answer.GetValueByFormat("DB81"), kCvRefNo);
    // Without a host message there must be no DB99 at all, not even an empty one.
    EXPECT_EQ(answer.Find("DB99"), nullptr);
    EXPECT_EQ(reply.GetValueByFormat("DB27"), "000") << "the terminal's reply still arrives";
  }
}

TEST_F(DialogueTest, UnknownOperationIsRefusedWithoutAHostCall) {
  cvnlib::DataElementList reply;
  // The terminal waits for an answer to its request, so the refusal is sent as a normal answer
  // frame with 003 while the host is left alone. The dialogue then runs on to its final frame.
  ASSERT_FALSE(RunMulti(sim::dialogue::SaleWithHostRequest("BALANCE"), kSale, reply));
  EXPECT_TRUE(host().Requests().empty());
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].list.GetValueByFormat("DB27"), "003");
  EXPECT_EQ(frames[1].list.GetValueByFormat("D603"), "Invalid Data Bad Operation");
  EXPECT_TRUE(env_.LogContains("Bad Operation [BALANCE]"));
}

TEST_F(DialogueTest, EveryOperationGoesToItsPath) {
  // Several operations share a path: TXNPROCESS goes where SALE goes, and PREAUTH_DIRECT_COMP
  // where PRE_COMPLETE goes.
  const std::pair<const char*, const char*> rows[] = {
      {"ECHO", "/v1/echo_test"},
      {"SKEY", "/v1/download_key"},
      {"SALE", "/v1/sale"},
      {"TXNPROCESS", "/v1/sale"},
      {"VOID", "/v1/void"},
      {"REFUND", "/v1/refund"},
      {"CASHBACK", "/v1/cashback"},
      {"SETTLEMENT", "/v1/settlement"},
      {"PREAUTH", "/v1/preauth"},
      {"PRE_COMPLETE", "/v1/preauth_completion"},
      {"PREAUTH_DIRECT_COMP", "/v1/preauth_completion"},
      {"REVERSAL", "/v1/reversal"},
      {"PRE_CANCEL", "/v1/preauth_cancel"},
  };
  for (const auto& [operation, path] : rows) {
    SCOPED_TRACE(operation);
    host().ClearRequests();
    cvnlib::DataElementList frame;
    frame.EcrCommand = 0x06;
    frame.AddStringElement("DBA7", operation);
    app::ecr::ISOJSONResp resp;
    // The label stays "SALE" for every row, so the path can only come from the operation in DBA7.
    // The call is made directly, without a terminal script, because only the routing is of
    // interest.
    ASSERT_FALSE(app::ecr::SendISOToCorvane("SALE", frame, resp));
    ASSERT_EQ(host().Requests().size(), 1u);
    EXPECT_EQ(host().Requests()[0].path, path);
    EXPECT_EQ(resp.RespCode, "000");
    EXPECT_FALSE(resp.ID.empty());
  }
}

// With a program name set, the forward takes merchant, key and token from that program's own
// settings instead of the main registration.
TEST_F(DialogueTest, SubTerminalProgramForwardsItsOwnMerchant) {
  app::data::InitTrcRespJSON sub;
  sub.TerminalID = sim::kTestTerminalId;
  sub.MerchantID = "SUB-M9";
  // The simulated host opens bodies with this key, so the sub-terminal must seal with the same one
  // for opened to be filled.
  sub.NetEncKey = sim::kTestHostKey;
  app::backend::TokenDataJSON t;
  t.AccessToken = kToken;
  // The expiry lies an hour ahead so that the stored token counts as valid and is used as it is.
  // The host insists on a bearer token, hence the same kToken.
  t.ExpiresIn = app::backend::LocalDateTimeIn(std::chrono::hours(1));
  ASSERT_FALSE(app::backend::EncryptTokenData(t, sub.TokenData));
  app::data::SetGlCvOtherSettingData({{"FUEL", sub}});
  // PrgName must match the key "FUEL" in the map above; that is how the entry is found.
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.PrgName = "FUEL"; });
  cvnlib::DataElementList frame;
  frame.AddStringElement("DBA7", "SALE");
  // The frame names a merchant as well, and the check below shows that the sub-terminal's own one
  // goes out instead.
  frame.AddStringElement("DB2A", "FROM-FRAME");
  app::ecr::ISOJSONResp resp;
  cvnlib::Err err = app::ecr::SendISOToCorvane("SALE", frame, resp);
  ASSERT_FALSE(err) << err->Error();
  const auto call = *host().Last("/v1/sale");
  EXPECT_EQ(call.opened["merchant_id"], "SUB-M9");
  // NORMAL is the sale type put in by the fixture's SetUp; the program name is appended to it in
  // brackets.
  EXPECT_EQ(call.opened["sale_type"], "NORMAL(FUEL)");
}

// The flag is read once: a failed host call that clears the internet flag mid-dialogue must
// not turn the terminal's next host request into its final reply.
TEST_F(DialogueTest, ConnectionFlagHoldsForTheWholeDialogue) {
  app::data::GlDeviceInfo().SetTerminal3g(true);
  app::data::GlDeviceInfo().SetLinvarHasSync(true);
  app::data::GlDeviceInfo().SetLinvarInternetStatus(true);
  // The test needs to start from "1". If these settings did not give it, the later change to "0"
  // would prove nothing.
  ASSERT_EQ(app::data::GlDeviceInfo().GetConnectionFlag(), "1");
  bool first = true;
  // The first call fails and clears the internet flag on the way, the second succeeds. The handler
  // holds a reference to the local variable, so it may not be called after this test returns.
  host().Route("/v1/sale", [&first](const sim::HostRequest&, sim::HostSim&) {
    if (first) {
      first = false;
      app::data::GlDeviceInfo().SetLinvarInternetStatus(false);  // as a failed call does
      return HostReply::Status(503);
    }
    return HostReply::Sealed({{"resp_code", "000"}});
  });
  cvnlib::DataElementList reply;
  ASSERT_FALSE(
      RunMulti(sim::dialogue::ServedDialogue(kSale, {HostRequest("SALE"), HostRequest("SALE")},
                                             ReplyFrame(kSale, "", {{"DB27", "000"}})),
               kSale, reply));
  // This confirms that the flag did change under the running dialogue, so the expectations below
  // test the case they are meant for.
  ASSERT_EQ(app::data::GlDeviceInfo().GetConnectionFlag(), "0");
  EXPECT_EQ(host().Count("/v1/sale"), 2u);
  // The sale request and two answers. Had the flag been read again, the second host request would
  // have ended the dialogue after two frames, with its DBA7 left in the reply.
  EXPECT_EQ(Frames().size(), 3u);
  EXPECT_THAT(ValuesOf(reply, "DB27"), ElementsAre("000"));
  EXPECT_EQ(reply.Find("DBA7"), nullptr);
}

// The dialogue's time-out bounds the waiting for terminal frames, not the host calls made
// between them.
TEST_F(DialogueTest, TimeOutIsABudgetForTerminalFramesOnly) {
  {
    SCOPED_TRACE("a long host call");
    host().Route("/v1/sale", [this](const sim::HostRequest&, sim::HostSim&) {
      // The host handler moves the fake clock 30 seconds ahead, far past the 2-second time-out
      // passed below. The dialogue must still succeed, because that time was spent on the host
      // call.
      env_.clock().Advance(30s);
      return HostReply::Sealed({{"resp_code", "000"}});
    });
    Play(sim::dialogue::SaleWithHostRequest());
    cvnlib::DataElementList reply;
    // Called directly because RunMulti has a fixed time-out of 120 seconds, under which a
    // 30-second jump would show nothing.
    cvnlib::Err err = MultiStepOperation("SALE", Request(kSale), reply, 2s);
    ASSERT_TRUE(terminal().Wait(10s));
    EXPECT_FALSE(err) << err->Error();
    EXPECT_EQ(reply.GetValueByFormat("DB27"), "000");
  }
  {
    SCOPED_TRACE("no final frame");
    sim::Script s;
    // The terminal acknowledges the request and then stays silent, so the wait for its next frame
    // is what runs out.
    s.steps = {sim::Expect(kSale, Reply::Ack)};
    Play(s);
    cvnlib::DataElementList reply;
    cvnlib::Err err;
    // With a fake clock the 5 seconds pass only if something moves it while the dialogue waits.
    WithMovingClock([&] { err = MultiStepOperation("SALE", Request(kSale), reply, 5s); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "S001");
    EXPECT_TRUE(env_.LogContains("[SALE] Data Read Problem"));
    EXPECT_FALSE(app::serial::SerialPortIsOpen());
  }
}

// There is no fixture here, so the test loads the tag table and clears the current operation
// itself; an operation left by another test would otherwise end up in the mandatory tags.
TEST(PrepareISOAppData, HostReplyToAnswer) {
  cvnlib::LoadTagDefs();
  app::data::GlCurrentProc().Reset();
  std::string cyrillic;
  for (int i = 0; i < 30; ++i) cyrillic += "Ө";  // 60 bytes
  struct Case {
    const char* name;
    app::ecr::ISOJSONResp resp;
    std::vector<size_t> pieces;  // DB99 sizes
    std::string code;            // DB27
    std::string message;         // D603, "" for none
  };
  app::ecr::ISOJSONResp big;
  // 600 hex digits decode to 300 bytes, which are split into DB99 elements of at most 250: one of
  // 250 and one of 50.
  big.DB98 = std::string(600, 'B');
  big.RespCode = "000";
  app::ecr::ISOJSONResp odd;
  // Three digits make one whole byte, A1, and the lone B is dropped.
  odd.DB98 = "A1B";
  odd.RespMsg = cyrillic;
  app::ecr::ISOJSONResp badDigit;
  // Decoding stops at ZZ, so A1 and B2 are kept and the 00 after the fault is lost.
  badDigit.DB98 = "A1B2ZZ00";
  badDigit.RespCode = "05";
  const Case cases[] = {
      {"600 hex digits", big, {250, 50}, "000", ""},
      {"odd length, long message", odd, {1}, "", std::string(cyrillic, 0, 50)},
      {"bad digit", badDigit, {2}, "05", ""},
      {"no host message", {}, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvnlib::DataElementList answer;
    app::ecr::PrepareISOAppData("SALE", answer, c.resp);
    std::vector<size_t> sizes;
    // The sizes are compared in order, which checks both how many pieces there are and that the
    // short one comes last.
    for (const auto& raw : RawsOf(answer, "DB99")) sizes.push_back(raw.size());
    EXPECT_EQ(sizes, c.pieces);
    ASSERT_NE(answer.Find("DB27"), nullptr) << "DB27 is sent even when empty";
    EXPECT_EQ(answer.GetValueByFormat("DB27"), c.code);
    EXPECT_EQ(answer.GetValueByFormat("D603"), c.message);
    EXPECT_NE(answer.Find("D90F"), nullptr) << "the mandatory tags";
  }
}

// --- replies in parts ---

TEST_F(DialogueTest, ReplyPartsAreCollected) {
  struct Case {
    const char* name;
    std::vector<sim::FrameSpec> frames;
    std::vector<std::string> codes;  // DB27 of the reply, in order
  };
  // A part is kept until a closing frame ends the reply. When kept parts exist, the closing
  // frame's elements are dropped: 001 and 002 stay, 009 goes. A REVERSAL frame is discarded and
  // makes the next final frame count as content, so 001, REVERSAL with 002 and a final 009 give
  // 001 and 009. A final frame with no parts before it is itself the reply.
  const Case cases[] = {
      {"parts then closing frame",
       {ReplyFrame(kSettlement, "PART1", {{"DB27", "001"}}),
        ReplyFrame(kSettlement, "PART2", {{"DB27", "002"}}),
        ReplyFrame(kSettlement, "", {{"DB27", "009"}})},
       {"001", "002"}},
      {"empty D001 closes",
       {ReplyFrame(kSettlement, "PART1", {{"DB27", "001"}}),
        Frame(1, kSettlement, {{"D001", ""}, {"DB27", "009"}})},
       {"001"}},
      {"withdrawn part then final",
       {ReplyFrame(kSettlement, "PART1", {{"DB27", "001"}}),
        ReplyFrame(kSettlement, "REVERSAL", {{"DB27", "002"}}),
        ReplyFrame(kSettlement, "", {{"DB27", "009"}})},
       {"001", "009"}},
      {"single final frame", {ReplyFrame(kSettlement, "", {{"DB27", "000"}})}, {"000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvnlib::DataElementList reply;
    ASSERT_FALSE(RunMulti(sim::dialogue::ReplyInFrames(kSettlement, c.frames), kSettlement, reply,
                          "SETTLEMENT"));
    EXPECT_EQ(ValuesOf(reply, "DB27"), c.codes);
    EXPECT_EQ(Frames().size(), 1u) << "parts are acknowledged, not answered";
  }
}

// The request goes out as 0x75 but the terminal closes with a frame of command 0x01. The dialogue
// must accept that as the final reply although the command differs from the one it sent.
TEST_F(DialogueTest, CardFirstPinStepEndsWithASaleFrame) {
  cvnlib::DataElementList reply;
  ASSERT_FALSE(RunMulti(
      sim::dialogue::ReplyInFrames(0x75, {ReplyFrame(kSale, "", {{"DB27", "000"}})}), 0x75, reply));
  EXPECT_THAT(ValuesOf(reply, "DB27"), ElementsAre("000"));
}

// --- the connection flag ---

TEST_F(DialogueTest, DirectTerminalEndsOnAnyOtherFrameExceptDuringRegistration) {
  // In this mode the connection flag is "0", and a frame that would otherwise be a request to
  // forward is taken as the end of the dialogue.
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.NetMode = "3G"; });
  ASSERT_EQ(app::data::GlDeviceInfo().GetConnectionFlag(), "0");
  {
    SCOPED_TRACE("SALE");
    cvnlib::DataElementList reply;
    ASSERT_FALSE(
        RunMulti(sim::dialogue::ReplyInFrames(kSale, {HostRequest("SALE")}), kSale, reply));
    // The element DBA7 belongs to the terminal's host request, so finding it in the reply shows
    // that this very frame was handed to the caller.
    EXPECT_EQ(reply.GetValueByFormat("DBA7"), "SALE") << "the frame became the reply";
    EXPECT_EQ(host().Count("/v1/sale"), 0u);
  }
  {
    SCOPED_TRACE("INIT");
    // Both the stored operation and the label passed to RunMulti are INIT here. The network mode
    // is unchanged, so the exception for registration alone makes the same kind of frame go to the
    // host again.
    app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.Operation = "INIT"; });
    cvnlib::DataElementList reply;
    ASSERT_FALSE(RunMulti(sim::dialogue::SaleWithHostRequest(), kSale, reply, "INIT"));
    // One call in total: the SALE block above made none, so the list did not need clearing.
    EXPECT_EQ(host().Count("/v1/sale"), 1u);
    EXPECT_EQ(reply.GetValueByFormat("DB27"), "000");
    EXPECT_EQ(reply.Find("DBA7"), nullptr);
  }
}

// --- other sub-requests ---

TEST_F(DialogueTest, PinBufferAndCardRemovalAreKeptAndAnswered) {
  cvnlib::DataElementList reply;
  // The terminal sends the PIN data, then the card removal, then its final frame. The first two
  // are handled by the bridge itself, which stores them in the current operation and answers each
  // one.
  ASSERT_FALSE(
      RunMulti(sim::dialogue::ServedDialogue(
                   kSale,
                   {Frame(1, 0x68, {{"E007", "16"}, {"E008", "0123456789ABCDEF"}, {"E009", "8"}}),
                    Frame(1, 0x69, {})},
                   ReplyFrame(kSale, "", {{"DB27", "000"}})),
               kSale, reply));
  std::string buffer, length;
  int64_t size = 0;
  app::data::GlCurrentProc().GetPinBuffer(buffer, size, length);
  EXPECT_EQ(buffer, "0123456789ABCDEF");
  // The E007 text "16" is stored as a number, while the E009 text "8" stays text.
  EXPECT_EQ(size, 16);
  EXPECT_EQ(length, "8");
  EXPECT_TRUE(app::data::GlCurrentProc().GetRemoveCardBuffer());
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 3u);
  // Frame 0 is the sale request, so the two answers are at 1 and 2. Each repeats the command of
  // the request it answers.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(frames[i].list.GetValueByFormat("DB81"), kCvRefNo);
    EXPECT_EQ(frames[i].list.GetValueByFormat("DB29"), sim::kTestTerminalId);
    EXPECT_EQ(frames[i].list.Find("E008"), nullptr) << "the PIN buffer is not echoed";
  }
  EXPECT_EQ(frames[1].list.EcrCommand, 0x68);
  EXPECT_EQ(frames[2].list.EcrCommand, 0x69);
  EXPECT_EQ(host().Requests().size(), 0u);
}

TEST_F(DialogueTest, EcrFrameIsForwardedAndTheHostFrameAnswersIt) {
  // The additional data of the current operation must travel with the forwarded frame, so it is
  // set before the dialogue starts.
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) {
    p.AdditionalData = {{"bill", "B-7"}};
  });
  // The terminal sends this as version 2, while the expected frame built below has version 1: the
  // bridge rebuilds the frame for the host and does not pass the bytes through.
  const sim::FrameSpec ecr = Frame(2, 0x92, {{"DD02", "QRDATA"}, {"DB27", "000"}});
  cvnlib::DataElementList reply;
  ASSERT_FALSE(RunMulti(
      sim::dialogue::ServedDialogue(kSale, {ecr}, ReplyFrame(kSale, "", {{"DB27", "000"}})), kSale,
      reply));
  ASSERT_EQ(host().Count("/v1/ecr"), 1u);
  const auto call = *host().Last("/v1/ecr");
  // The terminal's frame goes as version 1, in upper-case hex.
  cvnlib::DataElementList sent;
  sent.EcrVersion = 1;
  sent.EcrClass = 0x01;
  sent.EcrCommand = 0x92;
  // The elements are added in the same order as in the terminal's frame, because the comparison is
  // on the complete encoded bytes.
  sent.AddStringElement("DD02", "QRDATA");
  sent.AddStringElement("DB27", "000");
  EXPECT_EQ(call.opened["ecr_data"], cvnlib::Format("%X", sent.GetECRRawBytes()));
  EXPECT_EQ(call.opened["additional_data"], ordered_json({{"bill", "B-7"}}));
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].list.EcrCommand, 0x92);
  EXPECT_THAT(ValuesOf(frames[1].list, "D603"), ElementsAre("Approved"));
  EXPECT_EQ(frames[1].list.Find("DB81"), nullptr) << "the host frame's elements only";
  // The host's id is kept for this route too, not only for the ISO forwards.
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().HostID, "E-1");
}

TEST_F(DialogueTest, HostMessagesTooLongForAFrameAreNotSentCut) {
  struct Case {
    const char* name;
    const char* path;
    sim::FrameSpec request;
    HostReply reply;
  };
  // 70000 bytes: more than a normal frame's 16-bit length holds.
  const std::string huge(140000, 'A');
  const Case cases[] = {
      {"DB98", "/v1/sale", HostRequest("SALE"),
       HostReply::Sealed({{"DB98", huge}, {"resp_code", "000"}})},
      {"ecr_data", "/v1/ecr", Frame(1, 0x92, {{"DB27", "000"}}),
       HostReply::Sealed({{"ecr_data", huge}, {"_id", "E-9"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases look for the same log text, so a line left from the first would let the second
    // pass wrongly.
    env_.ClearLog();
    host().Push(c.path, c.reply);
    cvnlib::DataElementList reply;
    ASSERT_FALSE(RunMulti(
        sim::dialogue::ServedDialogue(kSale, {c.request}, ReplyFrame(kSale, "", {{"DB27", "000"}})),
        kSale, reply));
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    // The terminal gets an error code in place of the message. A message cut to fit could be taken
    // for a complete one, so neither some DB99 pieces nor a shortened frame may go out.
    EXPECT_EQ(frames[1].list.GetValueByFormat("DB27"), "009");
    EXPECT_EQ(frames[1].list.Find("DB99"), nullptr);
    // An answer of a few short elements stays well below 400 bytes; anything larger would mean
    // that part of the host message was sent.
    EXPECT_LT(frames[1].bytes.size(), 400u);
    EXPECT_TRUE(env_.LogContains("too long for a terminal frame")) << c.name;
  }
}

TEST_F(DialogueTest, RefusalsInASubRequestEndTheDialogue) {
  const std::pair<const char*, const char*> rows[] = {
      {"D09", "D09 Not support Command"},
      {"D10", "D10 Init Type Error"},
      {"D03", "D03 Терминал тохирохгүй байна"},
  };
  for (const auto& [code, message] : rows) {
    SCOPED_TRACE(code);
    cvnlib::DataElementList reply;
    // The frame is a complete host request that would be forwarded if it did not carry the refusal
    // code. DB27 is therefore looked at before the operation, and the dialogue ends with an error
    // instead of an answer.
    cvnlib::Err err = RunMulti(
        sim::dialogue::ReplyInFrames(kSale, {HostRequest("SALE", {{"DB27", code}})}), kSale, reply);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, code);
    EXPECT_EQ(err->Message, message);
    EXPECT_EQ(host().Requests().size(), 0u);
  }
}

// --- acknowledgements ---

TEST_F(DialogueTest, NakOfTheRequestOrAnAnswerIsE006) {
  struct Case {
    const char* name;
    sim::Script script;
  };
  // Here the request is acknowledged and the host request forwarded; the NAK comes only on the
  // bridge's answer. The other script refuses the very first frame. Both must end in the same
  // error.
  sim::Script answerNak;
  answerNak.steps = {sim::Expect(kSale, Reply::Ack),
                     sim::SendFrame(HostRequest("SALE"), Await::Ack),
                     sim::Expect(0x06, Reply::Nak)};
  sim::Script requestNak;
  requestNak.steps = {sim::Expect(kSale, Reply::Nak)};
  const Case cases[] = {{"request", requestNak}, {"answer", answerNak}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvnlib::DataElementList reply;
    cvnlib::Err err = RunMulti(c.script, kSale, reply);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "E006");
    EXPECT_EQ(err->Message, app::data::MsgMapText("E006"));
    // The comparison above would also hold if the message table had no entry and both texts were
    // empty.
    EXPECT_FALSE(err->Message.empty());
    // The port opened by the dialogue is closed on the error path as well, so the next operation
    // can open it again.
    EXPECT_FALSE(app::serial::SerialPortIsOpen());
  }
}

TEST_F(DialogueTest, BadFrameGetsNak) {
  sim::FrameSpec bad = ReplyFrame(kSale, "", {{"DB27", "000"}});
  // The content is a good final reply and only the check value is spoiled, so any element found in
  // reply would have come from a frame that was refused.
  bad.bad_check = true;
  sim::Script s;
  // The script sends nothing after the NAK. The dialogue ends with 348 and no second copy of the
  // frame is needed for it to return.
  s.steps = {sim::Expect(kSale, Reply::Ack), sim::SendFrame(bad, Await::Nak)};
  cvnlib::DataElementList reply;
  cvnlib::Err err = RunMulti(s, kSale, reply);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "348");
  EXPECT_TRUE(reply.Elements.empty());
}

// --- single step, ECHO and the port ---

TEST_F(DialogueTest, EchoStoresTheTerminalVersionSavedOnlyByTheMultiStepDialogue) {
  const std::string file = app::data::GlConfigFileName();
  sim::Script s;
  // D701 carries the terminal's version. The second step is replaced later with another number, so
  // that the two blocks cannot be confused.
  s.steps = {sim::Expect(0x03, Reply::Ack),
             sim::SendFrame(ReplyFrame(0x03, "", {{"DB27", "000"}, {"D701", "290"}}))};
  {
    SCOPED_TRACE("single step");
    Play(s);
    cvnlib::DataElementList reply;
    ASSERT_FALSE(SingleStepOperation("ECHO", Request(0x03), reply, 10s));
    ASSERT_TRUE(terminal().Wait(10s));
    EXPECT_EQ(reply.EcrCommand, 0x03);
    EXPECT_EQ(app::data::ReadConfig().AppSettings.ProlinVersion, "290");
    // The single exchange changes the settings in memory only. This block has to run first,
    // because the multi-step one creates the file.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  {
    SCOPED_TRACE("multi step");
    s.steps[1] = sim::SendFrame(ReplyFrame(0x03, "", {{"DB27", "000"}, {"D701", "291"}}));
    cvnlib::DataElementList reply;
    ASSERT_FALSE(RunMulti(s, 0x03, reply, "ECHO"));
    EXPECT_EQ(app::data::ReadConfig().AppSettings.ProlinVersion, "291");
    EXPECT_TRUE(std::filesystem::exists(file));
  }
}

TEST_F(DialogueTest, SingleStepRefusalsAndAnOpenPortLeftOpen) {
  // The port is opened before the loop, so the exchanges find it open and must leave it so. A
  // dialogue that opens the port itself closes it again, as the other tests check.
  ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
  const std::pair<const char*, const char*> rows[] = {
      {"D09", "D09 Not support Command"}, {"D03", "D03 Терминал тохирохгүй байна"}, {"D10", ""}};
  for (const auto& [code, message] : rows) {
    SCOPED_TRACE(code);
    sim::Script s;
    s.steps = {sim::Expect(0x17, Reply::Ack),
               sim::SendFrame(ReplyFrame(0x17, "", {{"DB27", code}}))};
    Play(s);
    cvnlib::DataElementList reply;
    cvnlib::Err err = SingleStepOperation("STATUS", Request(0x17), reply, 10s);
    ASSERT_TRUE(terminal().Wait(10s));
    if (*message == '\0') {
      EXPECT_FALSE(err) << "the single exchange does not check D10";
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code, code);
      EXPECT_EQ(err->Message, message);
    }
    EXPECT_TRUE(app::serial::SerialPortIsOpen()) << "a port the caller opened stays open";
  }
}

TEST_F(DialogueTest, PortThatCannotBeOpenedIsS001) {
  // The change is made in memory only and replaces the simulated terminal's port with a path that
  // does not exist.
  app::data::ChangeConfigNoSave(
      [](app::data::SysConfigData& c) { c.AppSettings.PortNumber = "/nonexistent/tty-linvarro"; });
  cvnlib::DataElementList reply;
  // RunMulti would also wait for the terminal to finish a script, but with no port nothing ever
  // reaches it, so the operation is called directly.
  cvnlib::Err err = MultiStepOperation("SALE", Request(kSale), reply, 10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "S001");
  EXPECT_TRUE(env_.LogContains("[SALE] OpenSerialPort Error"));
}

}  // namespace
}  // namespace dialoguetest
