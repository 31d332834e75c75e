// The wallet order check inside a sale dialogue, on a fake clock: status frames per poll with
// their acknowledgements, confirm, cancel on refusal, undeliverable frames and time-out; the
// order cancel and enquiry; the create request built from the terminal's frame.
#include "app/ecr/wallet_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cvnlib/frame.hpp"
#include "dialogue_fixture.hpp"

namespace dialoguetest {
namespace {

using nlohmann::ordered_json;
using sim::Reply;
using sim::dialogue::SaleWithWalletOrder;
using sim::dialogue::WalletOrder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint8_t kSale = 0x01;
constexpr uint8_t kWallet = 0x94;
// DB2A has a fixed length of 15: the terminal's merchant id comes blank-padded on the left, and
// the host gets it as the frame gave it.
constexpr const char* kPaddedMerchant = "          M0001";

// Looks at a wallet order from both ends: the frames written to the terminal and the requests that
// reached the host. Host counts add up until ClearRequests, so tests that loop over cases clear
// them at the start of each pass.
class WalletTest : public DialogueTest {
 protected:
  // The frames of command 0x94 the bridge wrote, in order.
  std::vector<cvnlib::DataElementList> WalletFrames() const {
    // Frames are picked by command byte alone, so the result holds the status frames and also the
    // dialogue's final answer, which is why the expected sizes are one more than the number of
    // status frames.
    std::vector<cvnlib::DataElementList> out;
    for (const auto& f : Frames())
      if (f.list.EcrCommand == kWallet) out.push_back(f.list);
    return out;
  }
  size_t Cancels() { return host().Count(app::ecr::kPathWalletCancel); }
  size_t Confirms() { return host().Count(app::ecr::kPathWalletConfirm); }
  // Each poll moves the clock on by `step`, so the 65 s run takes a few polls.
  void PollsTake(std::chrono::seconds step) {
    // The hook stays set for later dialogues of the same test, so a loop needs to set it only
    // once.
    wallet().OnPoll([this, step] { env_.clock().Advance(step); });
  }
};

// The full successful path: create, three polls, one status frame per poll, confirm, final answer,
// and then the sale's own reply.
TEST_F(WalletTest, FinishedAtTheThirdPollIsConfirmed) {
  wallet().SetStatuses({"pending", "pending", "finished"});
  const auto start = env_.clock().SteadyNow();
  cvnlib::DataElementList reply;
  // The reply list has one entry for each status frame. The final answer is not in it: three
  // entries here go with four wallet frames.
  ASSERT_FALSE(RunMulti(
      SaleWithWalletOrder(WalletOrder("EWCHECK", "281"), {Reply::Ack, Reply::Ack, Reply::Ack}),
      kSale, reply));
  // The clock is a fake one and no poll hook is set, so the three seconds are the waits before the
  // three polls.
  EXPECT_EQ(env_.clock().SteadyNow() - start, 3s) << "one poll a second";

  // The order as created from the frame.
  ASSERT_EQ(host().Count(app::ecr::kPathWalletCreate), 1u);
  const ordered_json create = host().Last(app::ecr::kPathWalletCreate)->opened;
  EXPECT_EQ(create["amount"], "150000");
  EXPECT_EQ(create["cv_ref_no"], "CV-W1");
  EXPECT_EQ(create["merchant_id"], kPaddedMerchant);
  EXPECT_EQ(create["ttl"], 60);
  EXPECT_EQ(create["trace_no"], "000123");
  EXPECT_EQ(create["desc"], "Linvar");
  EXPECT_EQ(create["operation"], "sale");
  // A sale creates a new payment, so there is no earlier payment id to pass on; the void case of
  // the create request test shows when the member appears.
  EXPECT_FALSE(create.contains("payment_id"));
  EXPECT_FALSE(create.contains("rrn"));
  EXPECT_EQ(create["pos_app_version"], "281");

  const auto frames = WalletFrames();
  ASSERT_EQ(frames.size(), 4u) << "three status frames and the answer";
  EXPECT_EQ(frames[0].GetValueByFormat("DD09"), "pending");
  // A pending order has no result yet, so the code tag is absent and not merely empty; Find tells
  // the two apart.
  EXPECT_EQ(frames[0].Find("DB27"), nullptr);
  const auto& last = frames[2];
  EXPECT_EQ(last.GetValueByFormat("DD09"), "finished");
  EXPECT_EQ(last.GetValueByFormat("DB27"), "000");
  EXPECT_EQ(last.GetValueByFormat("D603"), "Paid");
  EXPECT_EQ(last.GetValueByFormat("DD13"), "123456789012");
  EXPECT_EQ(last.GetValueByFormat("DD15"), "A1B2C3");
  EXPECT_EQ(last.GetValueByFormat("DD07"), sim::kWalletPaymentId);
  EXPECT_EQ(last.GetValueByFormat("DD06"), sim::kWalletPaymentRequestId);
  EXPECT_EQ(last.GetValueByFormat("BB01"), "3") << "extra_head, extra_line and a line feed";

  // The polls and the confirm carry the order's ids; no cancel.
  const auto polls = host().Requests(app::ecr::kPathWalletCheck);
  ASSERT_EQ(polls.size(), 3u);
  // Comparing ordered_json objects takes the order of members into account, so this fixes their
  // sequence as well as their values.
  EXPECT_EQ(polls[0].opened, ordered_json({{"payment_id", sim::kWalletPaymentId},
                                           {"payment_request_id", sim::kWalletPaymentRequestId},
                                           {"merchant_id", kPaddedMerchant}}));
  ASSERT_EQ(Confirms(), 1u);
  const auto confirm = *host().Last(app::ecr::kPathWalletConfirm);
  // The opened body is null for a plain call, so the members are read from json below. The confirm
  // after an enquiry differs: its opened body is filled.
  EXPECT_TRUE(confirm.opened.is_null()) << "the check's confirm is a plain call";
  EXPECT_EQ(confirm.bearer, kToken);
  EXPECT_EQ(confirm.json["payment_id"], sim::kWalletPaymentId);
  EXPECT_EQ(Cancels(), 0u);

  // The dialogue's answer: the last status plus the mandatory tags; then the sale's reply.
  EXPECT_EQ(frames[3].GetValueByFormat("DD09"), "finished");
  EXPECT_EQ(frames[3].GetValueByFormat("DB81"), kCvRefNo);
  EXPECT_EQ(reply.GetValueByFormat("DB27"), "000");
  EXPECT_TRUE(env_.LogContains("EWCheck End (Success)"));
}

// A finished reply that leaves members out still gives the terminal each finished tag, empty.
TEST_F(WalletTest, FinishedWithoutMessageSendsEmptyTags) {
  wallet().SetStatuses({"finished"});
  // Only the response code is left in the host's finished reply, so every tag in the loop below
  // lacks a source value.
  wallet().SetFinishedFields({{"resp_code", "000"}});
  cvnlib::DataElementList reply;
  ASSERT_FALSE(
      RunMulti(SaleWithWalletOrder(WalletOrder("EWCHECK", "281"), {Reply::Ack}), kSale, reply));
  const auto frames = WalletFrames();
  ASSERT_GE(frames.size(), 1u);
  const auto& finished = frames[0];
  EXPECT_EQ(finished.GetValueByFormat("DD09"), "finished");
  EXPECT_EQ(finished.GetValueByFormat("DB27"), "000");
  for (const char* tag : {"D603", "DD0C", "DD0D", "DD10", "DD13", "DD15"}) {
    SCOPED_TRACE(tag);
    // Presence is asserted apart from the value, because the rule is that the tag is sent even
    // when it has nothing to carry.
    ASSERT_NE(finished.Find(tag), nullptr);
    EXPECT_EQ(finished.GetValueByFormat(tag), "");
  }
}

// A refusal cancels for 276 and 281 alike, unlike the time-out and the undeliverable frame, where
// the terminal's version decides.
TEST_F(WalletTest, RefusedStatusFrameCancelsWhateverTheVersion) {
  for (const char* version : {"276", "281"}) {
    SCOPED_TRACE(version);
    host().ClearRequests();
    // The last status in the list repeats for later polls, so this one entry serves both the
    // acknowledged and the refused frame.
    wallet().SetStatuses({"pending"});
    cvnlib::DataElementList reply;
    ASSERT_FALSE(
        RunMulti(SaleWithWalletOrder(WalletOrder("EWCHECK", version), {Reply::Ack, Reply::Nak}),
                 kSale, reply));
    // One acknowledged status frame, one refused, and the dialogue's answer; polling stops at the
    // refusal.
    EXPECT_EQ(WalletFrames().size(), 3u);
    EXPECT_EQ(Cancels(), 1u);
    EXPECT_EQ(Confirms(), 0u);
    const auto cancel = *host().Last(app::ecr::kPathWalletCancel);
    EXPECT_EQ(cancel.opened["payment_id"], sim::kWalletPaymentId);
    EXPECT_TRUE(env_.LogContains("EWCheck End (Pos NACK Received)"));
  }
}

// Versions are compared as versions: "1000" is newer than "277".
TEST_F(WalletTest, TimeOutCancelsOnlyForOlderTerminals) {
  struct Case {
    const char* version;
    size_t cancels;
  };
  // The limit lies between 276, which cancels, and 277, which does not. Compared as text, "1000"
  // would sort before "277" because '1' is less than '2', and would wrongly count as older.
  const Case cases[] = {{"276", 1}, {"277", 0}, {"1000", 0}};
  // With 20 s per poll, the fourth one starts at 61 s and ends at 81 s, past the 65 s limit, so
  // there is no fifth.
  PollsTake(20s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    host().ClearRequests();
    wallet().SetStatuses({"pending"});
    // Polls at 1, 21, 41 and 61 s; the time-out frame after 65 s.
    cvnlib::DataElementList reply;
    ASSERT_FALSE(RunMulti(
        SaleWithWalletOrder(WalletOrder("EWCHECK", c.version), std::vector<Reply>(5, Reply::Ack)),
        kSale, reply));
    const auto frames = WalletFrames();
    // Four status frames, the time-out frame at index 4, and the dialogue's answer. The five
    // acknowledgements above cover all but the answer.
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(host().Count(app::ecr::kPathWalletCheck), 4u);
    const auto& timeout = frames[4];
    EXPECT_EQ(timeout.GetValueByFormat("DB27"), "003");
    EXPECT_EQ(timeout.GetValueByFormat("D603"), "check timeout");
    EXPECT_EQ(timeout.Find("DD09"), nullptr);
    EXPECT_EQ(Cancels(), c.cancels);
    EXPECT_EQ(Confirms(), 0u);
  }
}

// A failed poll that a later poll overtakes leaves no failure behind: the paid order reaches
// the terminal with "000" only.
TEST_F(WalletTest, PollErrorThenFinished) {
  // The "error" entry makes the host fail that poll with HTTP 500. The terminal is told with code
  // 005, and polling goes on.
  wallet().SetStatuses({"error", "finished"});
  cvnlib::DataElementList reply;
  ASSERT_FALSE(RunMulti(
      SaleWithWalletOrder(WalletOrder("EWCHECK", "281"), {Reply::Ack, Reply::Ack}), kSale, reply));
  const auto frames = WalletFrames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].GetValueByFormat("DB27"), "005");
  EXPECT_THAT(frames[0].GetValueByFormat("D603"), HasSubstr("HTTP_500"));
  EXPECT_EQ(frames[0].Find("DD09"), nullptr);
  // ValuesOf gives every occurrence of the tag, so a 005 left over from the failed poll would show
  // up here beside the "000".
  EXPECT_THAT(ValuesOf(frames[1], "DB27"), ElementsAre("000"));
  EXPECT_THAT(ValuesOf(frames[2], "DB27"), ElementsAre("000")) << "no 009 in the answer";
  EXPECT_EQ(Confirms(), 1u);
  EXPECT_EQ(Cancels(), 0u);
}

// The terminal never acknowledges the status frame. The order check ends there, and whether it
// also cancels depends on the version, as with the time-out.
TEST_F(WalletTest, UndeliverableStatusFrameCancelsOnlyForOlderTerminals) {
  const std::pair<const char*, size_t> cases[] = {{"276", 1}, {"1000", 0}};
  for (const auto& c : cases) {
    // Plain names: a lambda below captures the version (clang refuses a captured binding).
    const char* version = c.first;
    const size_t cancels = c.second;
    SCOPED_TRACE(version);
    host().ClearRequests();
    wallet().SetStatuses({"pending"});
    cvnlib::DataElementList reply;
    cvnlib::Err err;
    // The clock must move while the dialogue runs, or the wait for the missing acknowledgement
    // would not end. The result is carried out through err because an ASSERT inside the lambda
    // would return from the lambda only.
    WithMovingClock([&] {
      err = RunMulti(SaleWithWalletOrder(WalletOrder("EWCHECK", version), {Reply::None}), kSale,
                     reply);
    });
    ASSERT_FALSE(err);
    // The undelivered status frame and the dialogue's answer: no further status is sent after the
    // failed one.
    EXPECT_EQ(WalletFrames().size(), 2u);
    EXPECT_EQ(Cancels(), cancels);
    EXPECT_TRUE(env_.LogContains("EWCheck End (Pos Read Status Failed)"));
  }
}

// An order is cancelled once, even when the time-out and a refused frame both ask for it.
TEST_F(WalletTest, TimeOutAndRefusalCancelOnce) {
  // A single 70 s poll already exceeds the 65 s limit. Its pending frame is acknowledged and the
  // time-out frame that follows is refused, so for version 276 both reasons to cancel apply to one
  // order.
  PollsTake(70s);
  wallet().SetStatuses({"pending"});
  cvnlib::DataElementList reply;
  ASSERT_FALSE(RunMulti(
      SaleWithWalletOrder(WalletOrder("EWCHECK", "276"), {Reply::Ack, Reply::Nak}), kSale, reply));
  EXPECT_EQ(WalletFrames().size(), 3u);
  EXPECT_EQ(Cancels(), 1u);
}

TEST_F(WalletTest, CreateFailureTellsTheTerminalTwice) {
  host().Push(app::ecr::kPathWalletCreate,
              sim::HostReply::Ng({{"code", "Q12"}, {"body", "order refused"}}));
  cvnlib::DataElementList reply;
  // Reply::None fits the message frame, which expects no acknowledgement; hence the dialogue runs
  // without the moving clock that the undeliverable frame needs.
  sim::Script s = SaleWithWalletOrder(WalletOrder("EWCHECK", "281"), {Reply::None});
  ASSERT_FALSE(RunMulti(s, kSale, reply));
  const auto frames = WalletFrames();
  ASSERT_EQ(frames.size(), 2u);
  // The message frame, written without waiting for an acknowledgement.
  EXPECT_EQ(frames[0].GetValueByFormat("DB27"), "005");
  EXPECT_THAT(frames[0].GetValueByFormat("D603"), HasSubstr("order refused"));
  EXPECT_EQ(frames[0].GetValueByFormat("DB81"), kCvRefNo);
  // The dialogue's answer with the host's code.
  EXPECT_EQ(frames[1].GetValueByFormat("DB27"), "Q12");
  EXPECT_EQ(frames[1].GetValueByFormat("D603"), "order refused");
  // Without a created order there is nothing to poll.
  EXPECT_EQ(host().Count(app::ecr::kPathWalletCheck), 0u);
}

// EWCANCEL and EWENQUERY write their own answer; the dialogue sends none after it.
TEST_F(WalletTest, CancelAndEnquiryWriteTheirOwnAnswer) {
  struct Case {
    const char* step;
    std::vector<std::string> statuses;
    const char* path;
    std::vector<std::string> codes;
    size_t confirms;
  };
  // A pending enquiry is no failure but has no result either, so its frame carries no DB27 at all.
  // Only an enquiry that finds the order finished confirms it.
  const Case cases[] = {
      {"EWCANCEL", {}, app::ecr::kPathWalletCancel, {"000"}, 0},
      {"EWENQUERY", {"finished"}, app::ecr::kPathWalletCheck, {"000"}, 1},
      {"EWENQUERY", {"pending"}, app::ecr::kPathWalletCheck, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    host().ClearRequests();
    wallet().SetStatuses(c.statuses);
    cvnlib::DataElementList reply;
    sim::Script s;
    // The script is written out by hand because it expects just one wallet frame between the order
    // and the sale's reply.
    s.steps = {sim::Expect(kSale, Reply::Ack),
               sim::SendFrame(WalletOrder(c.step, "281", {{"DD06", "PRQ-9"}})),
               sim::Expect(kWallet, Reply::Ack),
               sim::SendFrame(sim::dialogue::ReplyFrame(kSale, "", {{"DB27", "000"}}))};
    ASSERT_FALSE(RunMulti(s, kSale, reply));
    const auto frames = WalletFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(ValuesOf(frames[0], "DB27"), c.codes);
    EXPECT_EQ(host().Count(c.path), 1u);
    // The frame names the order by its request id alone; the missing payment id goes to the host
    // as an empty string, not left out.
    EXPECT_EQ(host().Last(c.path)->opened, ordered_json({{"payment_id", ""},
                                                         {"payment_request_id", "PRQ-9"},
                                                         {"merchant_id", kPaddedMerchant}}));
    EXPECT_EQ(host().Count(app::ecr::kPathWalletCreate), 0u);
    EXPECT_EQ(Confirms(), c.confirms);
    if (c.confirms) {
      EXPECT_FALSE(host().Last(app::ecr::kPathWalletConfirm)->opened.is_null());
    }
    EXPECT_EQ(reply.GetValueByFormat("DB27"), "000");
  }
}

// Calls the cancel directly, outside a sale dialogue, so the test plays the script and opens the
// port itself.
TEST_F(WalletTest, FailedCancelReportsBothCodes) {
  host().Push(app::ecr::kPathWalletCancel, sim::HostReply::Status(404));
  cvnlib::DataElementList frame;
  frame.EcrClass = 0x01;
  frame.EcrCommand = kWallet;
  frame.AddStringElement("DB2A", "M0001");
  frame.AddStringElement("DD06", "PRQ-9");
  sim::Script s;
  s.steps = {sim::Expect(kWallet, Reply::Ack)};
  Play(s);
  ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
  cvnlib::DataElementList answer;
  cvnlib::Err err = app::ecr::EWCheckCancel(frame, answer);
  ASSERT_TRUE(terminal().Wait(10s));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "009");
  // The host failure adds 005 first and the cancel's own 009 follows; the returned error carries
  // only the latter.
  EXPECT_THAT(ValuesOf(answer, "DB27"), ElementsAre("005", "009"));
  EXPECT_THAT(answer.GetValueByFormat("D603"), HasSubstr("HTTP_404"));
}

// --- the create request ---

TEST(WalletCreateRequest, FromTheFrame) {
  // There is no fixture in this plain TEST, so the tag definitions are loaded here before elements
  // are added by tag.
  cvnlib::LoadTagDefs();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> elements;
    ordered_json expected;  // members checked
    std::vector<std::string> absent;
  };
  // DD07 decides the operation: with it the request voids that payment, without it the request is
  // a sale. The last ttl is a 6 followed by the letter O; it gives 0 and not 6, so a partly
  // numeric text is not read up to its first bad character.
  const Case cases[] = {
      {"void of a payment",
       {{"DD07", "PAY-OLD"}, {"DD03", "Coffee"}},
       {{"operation", "void_selected"}, {"payment_id", "PAY-OLD"}, {"desc", "Coffee"}},
       {}},
      {"sale without description",
       {},
       {{"operation", "sale"}, {"desc", "Linvar"}, {"amount", "0"}, {"ttl", 0}},
       {"payment_id", "serial", "model"}},
      {"ttl that is no number", {{"DD16", "6O"}}, {{"ttl", 0}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvnlib::DataElementList frame;
    for (const auto& [tag, value] : c.elements) frame.AddStringElement(tag, value);
    const ordered_json j = app::ecr::BuildCacheRequest(frame);
    // Only the listed members are compared; others in the request do not fail the case.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(j[key], value) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(j.contains(key)) << key;
    // ordered_json keeps insertion order, so this holds the request id in first place even though
    // none of the frames supplies one.
    EXPECT_EQ(j.begin().key(), "payment_request_id");
  }
}

TEST_F(WalletTest, CreateReplyWithoutRequestIdLeavesItEmpty) {
  // The host's reply has a payment id but no request id. Creation still succeeds, and both the
  // check and the cancel data get an empty request id.
  wallet().SetCreateFields({{"paymentId", "PAY-2"}});
  cvnlib::DataElementList frame;
  frame.EcrCommand = kWallet;
  frame.AddStringElement("DB2A", "M0001");
  cvnlib::DataElementList answer;
  app::ecr::EWCheckRun run;
  ASSERT_FALSE(app::ecr::EWCheckWalletCacheCreate(frame, answer, run));
  EXPECT_EQ(run.Check.PaymentID, "PAY-2");
  EXPECT_EQ(run.Check.PaymentRequestID, "");
  EXPECT_EQ(run.CancelCheck.PaymentRequestID, "");
  // The five characters of "M0001" gain ten blanks on the left to fill the tag's length of 15.
  EXPECT_EQ(run.Check.MerchantID, kPaddedMerchant);
}

TEST(WalletMessageFrame, Layout) {
  cvnlib::LoadTagDefs();
  // The reference number comes from process-wide state, so it is reset before the test sets its
  // own and again at the end, to keep it out of other tests.
  app::data::GlCurrentProc().Reset();
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.CvRefNo = "CV-5"; });
  const cvnlib::Bytes raw = app::ecr::PrepareMessageAppData("005", "", 0x94);
  // SOH, LEN, version 2, class 1, command 0x94, DB81 "CV-5", DB27 "005", no D603, check byte.
  const cvnlib::Bytes expected_head = {0x01, 0x00, 0x10, 0x02, 0x01, 0x94};
  // LEN 0x0010 is 16: three header bytes, seven for DB81 (tag 2, length 1, text 4) and six for
  // DB27 (2 + 1 + 3). SOH, the two LEN bytes and the check byte bring the frame to 20.
  ASSERT_EQ(raw.size(), 20u);
  EXPECT_EQ(cvnlib::Bytes(raw.begin(), raw.begin() + 6), expected_head);
  cvnlib::DataElementList parsed;
  cvnlib::Bytes v1 = raw;
  v1[3] = 1;  // the reader takes the check byte last for version 1
  // Recomputed after the version byte changes, since that byte is covered. The span is 18 of the
  // 20 bytes: it leaves out SOH at the front and the check byte at the end.
  v1.back() = cvnlib::XorCheck(std::span<const uint8_t>(v1).subspan(1, v1.size() - 2));
  ASSERT_FALSE(cvnlib::CvnFullEcrParse(nullptr, v1, parsed));
  EXPECT_EQ(parsed.GetValueByFormat("DB81"), "CV-5");
  EXPECT_EQ(parsed.GetValueByFormat("DB27"), "005");
  EXPECT_EQ(parsed.Find("D603"), nullptr);
  app::data::GlCurrentProc().Reset();
}

}  // namespace
}  // namespace dialoguetest
