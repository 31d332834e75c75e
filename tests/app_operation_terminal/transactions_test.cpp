// Terminal operations from end to end against the simulated terminal and host: request in,
// frames on the wire, result out. Sales, voids, settlement in parts, the QR wallet with its
// order, the kiosk split steps, validation and the food-coupon rule.
#include "app/operation/transactions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/ecr/wallet_check.hpp"
#include "app/operation/card_first.hpp"
#include "app/operation/kiosk_split.hpp"
#include "app/operation/wallet_terminal.hpp"
#include "fixture.hpp"

namespace optest {
namespace {

namespace op = app::operation;
using Err = cvnlib::Err;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

// The command byte opens a request, and in a plain dialogue the terminal's reply carries the same
// byte. Commands that a single test needs are written there as literals, such as 0x30 or 0x74.
constexpr uint8_t kSale = 0x01;
constexpr uint8_t kVoid = 0x06;
constexpr uint8_t kSettlement = 0x10;
constexpr uint8_t kMpmQr = 0x51;
constexpr uint8_t kInsertPin = 0x65;
constexpr uint8_t kInsertCard = 0x64;

using Transactions = OperationTest;

// Runs the same approved sale twice, differing only in D840. Without the tag has_tb_loyalty must
// still be present, as "0"; with D840 = "1" it becomes "1".
TEST_F(Transactions, ApprovedSaleForwardsTheTerminalsHostRequest) {
  struct Case {
    const char* name;
    sim::ops::Elements extra;
    const char* hasTbLoyalty;
  };
  const Case cases[] = {{"no D840", {}, "0"}, {"D840 given", {{"D840", "1"}}, "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are per sale. Without clearing, the second case would see 2 calls to
    // /v1/sale and fail although nothing is wrong.
    host().ClearRequests();
    BaseStringResponseJSON result;
    Err err = Run(sim::ops::WithHostRequest(kSale, "SALE", sim::ops::ReplyElements("000", c.extra)),
                  [&] { return op::SaleTransaction(Sale(), result); });
    ASSERT_FALSE(err) << err->Error();
    EXPECT_EQ(host().Count("/v1/sale"), 1u) << "the 0x06 request went to /v1/sale";
    EXPECT_EQ(host().Count("/v1/health_check"), 1u) << "the host's settings were asked first";
    EXPECT_EQ(result.StatusCode, "ok");
    EXPECT_EQ(result.Ret.at("response_code"), "000");
    EXPECT_EQ(result.Ret.at("response_msg"), "Approved") << "the terminal's text, none of ours";
    EXPECT_EQ(result.Ret.at("has_tb_loyalty"), c.hasTbLoyalty);
    // An ordinary operation drops the version tag from its result. The bonus card read further
    // down is the contrast: there the tag is kept.
    EXPECT_EQ(result.Ret.count("version"), 0u);
    // On the wire: the sale request with amount and reference, then the host's answer.
    const auto frames = Frames();
    // Must stop the test here, because the size is unsigned: with fewer than two frames, size() -
    // 2 would wrap round to a huge index.
    ASSERT_GE(frames.size(), 2u);
    // Counted from the end, so frames sent before the sale do not shift it: the second to last is
    // the sale request, the last is the host's answer passed on under 0x06.
    const auto& request = frames[frames.size() - 2].list;
    EXPECT_EQ(request.EcrCommand, kSale);
    EXPECT_EQ(request.GetValueByFormat("DB04"), "1500");
    EXPECT_EQ(request.GetValueByFormat("DB81"), kCvRefNo);
    EXPECT_EQ(frames.back().list.EcrCommand, 0x06);
    EXPECT_EQ(frames.back().list.GetValueByFormat("DB27"), "000");
    EXPECT_EQ(app::data::GlCurrentProc().Snapshot().HostID.empty(), false);
  }
}

// A decline is a finished dialogue, not a failure: the operation returns no error, StatusCode is
// "ok", and the caller learns of the refusal only from response_code, here "116". The lambdas give
// three operations with different parameters one shape, so that one loop can check them.
TEST_F(Transactions, DeclinedIsNoError) {
  struct Case {
    const char* name;
    std::function<Err(BaseStringResponseJSON&)> run;
    uint8_t command;
  };
  const Case cases[] = {
      {"sale", [](BaseStringResponseJSON& r) { return op::SaleTransaction(Sale(), r); }, kSale},
      {"void",
       [](BaseStringResponseJSON& r) {
         return op::VoidTransaction("42", kCvRefNo, "", "", "", "", r);
       },
       kVoid},
      {"pre-authorisation",
       [](BaseStringResponseJSON& r) { return op::PreAuthTransaction(Sale(), r); }, 0x30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseStringResponseJSON result;
    // No D603 either: a declined reply gets no text of ours.
    Err err = Run(sim::ops::OneReply(c.command, {{"DB27", "116"}, {"DB0B", "000042"}}),
                  [&] { return c.run(result); });
    ASSERT_FALSE(err) << err->Error();
    EXPECT_EQ(result.StatusCode, "ok");
    EXPECT_EQ(result.Ret.at("response_code"), "116");
    EXPECT_EQ(result.Ret.count("response_msg"), 0u);
  }
}

// For a void the bridge's own message table wins over the text in the terminal's reply, in either
// language. A sale with a host request behaves the other way round and keeps the terminal's
// "Approved".
TEST_F(Transactions, ApprovedVoidCarriesTheTablesText) {
  for (const char* lang : {"en", "mn"}) {
    SCOPED_TRACE(lang);
    app::data::PrepareMsgMapFor(lang);
    BaseStringResponseJSON result;
    Err err = Run(sim::ops::OneReply(kVoid, sim::ops::ReplyElements()),
                  [&] { return op::VoidTransaction("42", kCvRefNo, "QR", "1", "R", "P", result); });
    ASSERT_FALSE(err) << err->Error();
    // Looked up after the language switch, so the expected text follows the language of this pass.
    // The next check rules out that the terminal's own text slipped through.
    EXPECT_EQ(result.Ret.at("response_msg"), app::data::MsgMapText("VOID-000"));
    EXPECT_NE(result.Ret.at("response_msg"), "Approved");
    // The trace number is padded with zeros to six digits: "42" goes out as "000042".
    EXPECT_EQ(Frames().back().list.GetValueByFormat("DB0B"), "000042") << "trace_no as DB0B";
  }
}

// The reply carries DB27 twice, first "116" and then "000". If the last value or any match
// counted, the void would look approved and get the VOID-000 text; the missing response_msg shows
// that only the first one is used.
TEST_F(Transactions, OnlyTheFirstResponseCodeDecidesTheMessage) {
  BaseStringResponseJSON result;
  Err err = Run(sim::ops::OneReply(kVoid, {{"DB27", "116"}, {"DB27", "000"}}),
                [&] { return op::VoidTransaction("42", kCvRefNo, "", "", "", "", result); });
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(result.Ret.count("response_msg"), 0u);
}

TEST_F(Transactions, SettlementReplyInParts) {
  Start("doSettlement");
  BaseStringResponseJSON result;
  // The reply comes as two parts and a closing frame. The parts are merged: code and message come
  // from the first, debug from the second. The closing frame carries different values on purpose,
  // so that merging it by mistake would show as "999" or "closing frame".
  Err err =
      Run(sim::ops::ReplyInParts(
              kSettlement, {{{"DB27", "000"}, {"D603", "part one"}}, {{"DBDE", "batch totals"}}},
              {{"DB27", "999"}, {"D603", "closing frame"}}),
          [&] { return op::SettlementTransaction(kCvRefNo, "ALL", result); });
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(result.Ret.at("response_code"), "000") << "the closing frame is not added";
  EXPECT_EQ(result.Ret.at("response_msg"), "part one");
  EXPECT_EQ(result.Ret.at("debug"), "batch totals");
  EXPECT_EQ(result.Ret.count("sub_cmd"), 0u) << "D001 is internal";
  const auto frames = Frames();
  EXPECT_EQ(frames[0].list.GetValueByFormat("D82C"), "ALL");
}

TEST_F(Transactions, MpmQrSaleWithTheTerminalsWalletOrder) {
  // One status for each check: the first check finds the order pending, the second finds it
  // finished. That matches the 2 given to WithWalletOrder and the two wallet checks counted below;
  // change them together.
  wallet().SetStatuses({"pending", "finished"});
  BaseStringResponseJSON result;
  Err err = Run(sim::ops::WithWalletOrder(kMpmQr, 2, sim::ops::ReplyElements()),
                [&] { return op::TrevoMpmSaleQrTransaction(Sale(), result); });
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(host().Count(app::ecr::kPathWalletCreate), 1u);
  EXPECT_EQ(host().Count(app::ecr::kPathWalletCheck), 2u);
  EXPECT_EQ(host().Count(app::ecr::kPathWalletConfirm), 1u) << "the host finished the order";
  EXPECT_EQ(host().Count(app::ecr::kPathWalletCancel), 0u);
  // The terminal's last status frame carried the finished order.
  std::vector<cvnlib::DataElementList> wallet;
  for (const auto& f : Frames())
    if (f.list.EcrCommand == 0x94) wallet.push_back(f.list);
  // Guards the index below. Entry 0 is the first status frame, entry 1 the second, which reports
  // the order as finished, and entry 2 the answer of the whole operation.
  ASSERT_EQ(wallet.size(), 3u);  // two status frames and the answer of the order
  EXPECT_EQ(wallet[1].GetValueByFormat("DD09"), "finished");
  EXPECT_EQ(wallet[1].GetValueByFormat("DD13"), "123456789012");
  EXPECT_EQ(result.StatusCode, "ok");
  EXPECT_EQ(result.Ret.at("response_code"), "000");
  EXPECT_EQ(result.Ret.at("response_msg"), app::data::MsgMapText("MPM-QR-000"));
}

// The QR sales check the registration data's terminal id, the card sales the configuration's.
TEST_F(Transactions, QrSalesCheckTheRegisteredTerminalId) {
  // Changes the configuration's id alone and leaves the registered one as it was. The card sale is
  // then refused with 002 before any dialogue, so it needs no script, while the QR sale with the
  // same request goes through.
  app::data::ChangeConfigNoSave(
      [](app::data::SysConfigData& c) { c.AppSettings.TerminalID = "131001019"; });
  BaseStringResponseJSON result;
  Err err = op::SaleTransaction(Sale(), result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "002");
  err = Run(sim::ops::OneReply(kMpmQr, sim::ops::ReplyElements()),
            [&] { return op::TrevoMpmSaleQrTransaction(Sale(), result); });
  EXPECT_FALSE(err) << err->Error();
}

// Tries each of the 7 bad values on each of the 6 operations, 42 calls in all, and expects 002
// from every one. An operation that takes the same request but skips the check would fail here
// under its own trace.
TEST_F(Transactions, SaleValuesAreCheckedAgainstTheTagTable) {
  struct Case {
    const char* name;
    std::function<void(OperationSaleReqJSON&)> change;
  };
  // The decimal point is not counted as a digit: "12345678901.00" has 11 digits before it and 2
  // after, which makes 13.
  const Case cases[] = {
      {"comma in amount", [](OperationSaleReqJSON& r) { r.Amount = "1,500.00"; }},
      {"negative amount", [](OperationSaleReqJSON& r) { r.Amount = "-5"; }},
      {"amount of 13 digits", [](OperationSaleReqJSON& r) { r.Amount = "12345678901.00"; }},
      {"hyphen in cv_ref_no", [](OperationSaleReqJSON& r) { r.CvRefNo = "CV-1"; }},
      {"underscore in cv_ref_no", [](OperationSaleReqJSON& r) { r.CvRefNo = "CV_1"; }},
      {"bill type of two", [](OperationSaleReqJSON& r) { r.VatpsBillType = "12"; }},
      {"masked pan", [](OperationSaleReqJSON& r) { r.Pan = "949612XXXXXX1234"; }},
  };
  const std::function<Err(const OperationSaleReqJSON&, BaseStringResponseJSON&)> ops[] = {
      op::SaleTransaction,    op::InsertCardTxn,       op::InsertPinTxn,
      op::PreAuthTransaction, op::ThreeStepInsertCard, op::TrevoMpmSaleQrTransaction};
  for (const Case& c : cases) {
    for (size_t i = 0; i < std::size(ops); ++i) {
      SCOPED_TRACE(cvnlib::Format("%s, operation %d", c.name, i));
      // A fresh request for each call keeps the other fields valid, so the 002 can only come from
      // the one field that the case changed.
      OperationSaleReqJSON req = Sale();
      c.change(req);
      BaseStringResponseJSON result;
      Err err = ops[i](req, result);
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code, "002");
    }
  }
  // Checked once after all the calls: a single request to the terminal or the host from any of
  // them would show up here. An accepted sale asks for the host's settings once, so a count of 0
  // shows that the values are checked before that.
  EXPECT_TRUE(Frames().empty());
  EXPECT_EQ(host().Count("/v1/health_check"), 0u) << "refused before the request is built";
}

TEST_F(Transactions, CompletionsCheckTheirRrn) {
  const std::function<Err(const OperationSaleReqJSON&, BaseStringResponseJSON&)> completions[] = {
      op::PreAuthCompTransaction, op::PreAuthDirectCompTransaction};
  // The two values fail for different reasons: the first has 13 digits and is too long, the second
  // has 12 characters but one of them is a hyphen.
  for (const char* rrn : {"1234567890123", "12345-789012"}) {
    for (const auto& run : completions) {
      SCOPED_TRACE(rrn);
      OperationSaleReqJSON req = Sale();
      req.Rrn = rrn;
      BaseStringResponseJSON result;
      Err err = run(req, result);
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code, "002");
    }
  }
  // The reservation and the cancel do not look at it.
  OperationSaleReqJSON req = Sale();
  req.Rrn = "1234567890123";
  BaseStringResponseJSON result;
  Err err = Run(sim::ops::OneReply(0x30, sim::ops::ReplyElements()),
                [&] { return op::PreAuthTransaction(req, result); });
  EXPECT_FALSE(err);
}

// The sale is refused only when three things meet: the check says yes in any letter case, there is
// additional data with at least one key, and its foodtalon is missing or null. An empty string
// counts as a coupon that was given, so {"foodtalon": ""} passes while {"foodtalon": null} does
// not.
TEST_F(Transactions, FoodCouponRule) {
  struct Case {
    const char* name;
    const char* check;
    ordered_json additional;
    bool refused;
  };
  const Case cases[] = {
      {"yes without additional data", "yes", nullptr, false},
      {"yes with empty additional data", "yes", ordered_json::object(), false},
      {"YES and other keys", "YES", {{"bonus", 1}}, true},
      {"Yes and a null coupon", "Yes", {{"foodtalon", nullptr}}, true},
      {"yes and an empty coupon", "yes", {{"foodtalon", ""}}, false},
      {"no check and other keys", "", {{"bonus", 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("doSaleTransaction");
    OperationSaleReqJSON req = Sale();
    req.CheckFoodtalon = c.check;
    req.AdditionalData = c.additional;
    BaseStringResponseJSON result;
    Err err;
    if (c.refused) {
      // Called without a script, because the refusal comes before anything is sent to the
      // terminal.
      err = op::SaleTransaction(req, result);
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code, "033");
      EXPECT_EQ(err->Message, "033 FoodTalon хоосон байна.");
      EXPECT_EQ(err->Level, "");
    } else {
      err = Run(sim::ops::OneReply(kSale, sim::ops::ReplyElements()),
                [&] { return op::SaleTransaction(req, result); });
      EXPECT_FALSE(err) << err->Error();
    }
  }
}

// The card-first sale: the card step ignores the coupon rule; the PIN step applies it.
TEST_F(Transactions, CardFirstSaleAndTheCouponRule) {
  // The same request goes to both steps. Its additional data has a key but no coupon, so the rule
  // would refuse it, yet the card step accepts it and leaves both the loyalty data and the coupon
  // check out of the current record. The PIN step then refuses it with 033.
  OperationSaleReqJSON req = Sale();
  req.CheckFoodtalon = "yes";
  req.AdditionalData = {{"bonus", 1}};
  req.LoyaltyData = {{"card", "L1"}};
  BaseStringResponseJSON result;
  Err err = Run(sim::ops::OneReply(0x74, sim::ops::ReplyElements()),
                [&] { return op::InsertCardTxn(req, result); });
  ASSERT_FALSE(err) << err->Error();
  const auto proc = app::data::GlCurrentProc().Snapshot();
  EXPECT_TRUE(proc.LoyaltyData.is_null()) << "the card step keeps no loyalty data";
  EXPECT_EQ(proc.CheckFoodTalon, "");
  err = op::InsertPinTxn(req, result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "033");
}

// The PIN step ends when the terminal answers with the sale's command.
TEST_F(Transactions, PinStepEndsOnTheSaleReply) {
  OperationSaleReqJSON req = Sale();
  req.LoyaltyData = {{"card", "L1"}};
  BaseStringResponseJSON result;
  Err err = Run(sim::ops::OneReply(0x75, sim::ops::ReplyElements()),
                [&] { return op::InsertPinTxn(req, result); });
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(Frames().front().list.GetValueByFormat("D835"), "yes") << "loyalty marker";
  EXPECT_EQ(result.Ret.at("response_msg"), app::data::MsgMapText("SALE-000"));
  // A 0x01 frame closes the 0x75 dialogue too.
  sim::Script s;
  s.steps.push_back(sim::Expect(0x75, sim::Reply::Ack));
  s.steps.push_back(
      sim::SendFrame(sim::Frame(1, kSale, sim::ops::ReplyElements()), sim::Await::Ack));
  err = Run(s, [&] { return op::InsertPinTxn(req, result); });
  EXPECT_FALSE(err);
}

TEST_F(Transactions, FailedSaleDialogueLeavesTheResultAsItWas) {
  TerminalDirect();
  BaseStringResponseJSON result;
  // Filled beforehand so that a clearing or a partial merge can be seen. Comparing the whole map
  // shows that the refused dialogue neither removed the old key nor added a new one.
  result.Ret = {{"kept", "yes"}};
  sim::Script s;
  s.steps.push_back(sim::Expect(kSale, sim::Reply::Nak));
  Err err = Run(s, [&] { return op::SaleTransaction(Sale(), result); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "E006");
  EXPECT_EQ(result.Ret, (std::map<std::string, std::string>{{"kept", "yes"}}));
  EXPECT_EQ(result.StatusCode, "");
}

TEST_F(Transactions, BonusCardReadClosesThePortTheCallerOpened) {
  Start("readBonusCard");
  // The caller opens the port, but the operation closes it. Code that runs after a bonus card read
  // must not count on the port still being open.
  ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
  BaseStringResponseJSON result;
  Err err = Run(sim::ops::OneReply(0x85, sim::ops::ReplyElements()),
                [&] { return op::ReadBonusCardTransaction(kCvRefNo, "B1", result); });
  ASSERT_FALSE(err) << err->Error();
  EXPECT_FALSE(app::serial::SerialPortIsOpen());
  EXPECT_EQ(result.Ret.at("version"), sim::ops::kReplyVersion) << "all tags, internal ones too";
}

TEST_F(Transactions, TerminalInfoNeedsNoTerminal) {
  // The port name leads to no device, so any attempt to talk to the terminal would fail. Success
  // shows that the values come from what the bridge already holds, and the exact map allows these
  // three keys and no others.
  app::data::ChangeConfigNoSave(
      [](app::data::SysConfigData& c) { c.AppSettings.PortNumber = "/dev/null-no-terminal"; });
  BaseStringResponseJSON result;
  ASSERT_FALSE(op::GetTerminalInfo(result));
  EXPECT_EQ(result.StatusCode, "ok");
  EXPECT_EQ(result.Ret, (std::map<std::string, std::string>{{"terminal_id", sim::kTestTerminalId},
                                                            {"terminal_sn", sim::kTestTerminalSn},
                                                            {"merchant_id", "M0001"}}));
}

TEST_F(Transactions, FeedbackGoesToTheHostWithoutAToken) {
  app::data::BaseResponseJSON result;
  ASSERT_FALSE(op::FeedbackTransaction("99119911", "Сайн", result));
  const auto call = host().Last(op::kPathFeedback);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->bearer, "");
  EXPECT_EQ(call->json, (ordered_json{{"phone_num", "99119911"}, {"notes", "Сайн"}}));
  EXPECT_EQ(result.StatusCode, "ok");
  EXPECT_EQ(result.Ret.at("saved"), true);
  // The queued reply is used up by the next call to this path. The host's status then becomes the
  // error code, 500 giving "HTTP_500".
  host().Push(op::kPathFeedback, sim::HostReply::Status(500));
  Err err = op::FeedbackTransaction("1", "2", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_500");
}

// --- the kiosk split card transaction ---

TEST_F(Transactions, SplitStepsRecordThePinBufferAndTheCardRemoval) {
  Start("insertCard");
  BaseStringResponseJSON result;
  Err err = Run(sim::ops::OneReply(kInsertCard, sim::ops::ReplyElements()),
                [&] { return op::ThreeStepInsertCard(Sale(), result); });
  ASSERT_FALSE(err) << err->Error();
  // The PIN step runs on the record as the card step left it.
  err = Run(sim::ops::WithPinBufferAndCardRemoval(kInsertPin, sim::ops::ReplyElements()),
            [&] { return op::ThreeStepInsertPin(Sale(), result); });
  ASSERT_FALSE(err) << err->Error();
  std::string buffer, length;
  int64_t size = 0;
  // The card step ran first and the PIN step filled these fields of the shared current record
  // while its own dialogue was still going on. The size is a number, but the length stays the text
  // "08" with its leading zero.
  app::data::GlCurrentProc().GetPinBuffer(buffer, size, length);
  EXPECT_EQ(buffer, sim::ops::kPinBuffer);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(length, "08");
  EXPECT_TRUE(app::data::GlCurrentProc().GetRemoveCardBuffer());
  // Both requests of the terminal were answered with the mandatory tags.
  for (const auto& f : Frames()) {
    if (f.list.EcrCommand == 0x68 || f.list.EcrCommand == 0x69) {
      EXPECT_EQ(f.list.GetValueByFormat("DB81"), kCvRefNo);
    }
  }
  EXPECT_EQ(result.Ret.at("response_code"), "000");
}

TEST_F(Transactions, SplitStepMergesIntoTheHostChecksResult) {
  struct Case {
    const char* name;
    bool direct;
    sim::ops::Elements reply;
    std::map<std::string, std::string> ret;
  };
  // When relayed, the host check has already put response_code "000" into the result, and the
  // step's reply is merged over it: a reply without DB27 keeps "000", one with "055" replaces it.
  // In direct mode there is no earlier result, so only the reply's own values appear.
  const Case cases[] = {
      {"relayed, reply without DB27",
       false,
       {{"DBDE", "step"}},
       {{"response_code", "000"}, {"debug", "step"}}},
      {"relayed, reply with DB27", false, {{"DB27", "055"}}, {{"response_code", "055"}}},
      {"direct", true, {{"DBDE", "step"}}, {{"debug", "step"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing in this loop switches back to relayed mode, so the direct case has to stay last in
    // the table.
    if (c.direct) TerminalDirect();
    BaseStringResponseJSON result;
    Err err = Run(sim::ops::OneReply(0x66, c.reply),
                  [&] { return op::TreeStepProcessTransaction(Sale(), result); });
    ASSERT_FALSE(err) << err->Error();
    EXPECT_EQ(result.StatusCode, "ok");
    EXPECT_EQ(result.Ret, c.ret);
  }
}

TEST_F(Transactions, SplitCancelValidatesTheCurrentIds) {
  // The cancel takes no terminal id from its caller and uses the one in the current record. The
  // reference passed below is a valid one, so the 002 comes from this id, and nothing is sent.
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.TerminalID = "123456789"; });
  BaseStringResponseJSON result;
  Err err = op::TreeStepCancelTxn(kCvRefNo, "", result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "002");
  EXPECT_TRUE(Frames().empty());
}

// A kiosk step started while a sale holds the terminal waits for the sale's dialogue to end:
// the terminal sees the whole sale, then the whole step.
TEST_F(Transactions, KioskStepWaitsForTheRunningSale) {
  TerminalDirect();
  sim::Script s;
  s.steps.push_back(sim::Expect(kSale, sim::Reply::Ack));
  s.steps.push_back(sim::Delay(std::chrono::milliseconds(300)));  // the kiosk step comes now
  // No wait for the sale's last ACK: the kiosk step opens the port right after the sale closed
  // it, and the opening drops a byte the terminal has not read yet.
  s.steps.push_back(
      sim::SendFrame(sim::Frame(1, kSale, sim::ops::ReplyElements()), sim::Await::None));
  s.steps.push_back(sim::Expect(kInsertCard, sim::Reply::Ack));
  s.steps.push_back(
      sim::SendFrame(sim::Frame(1, kInsertCard, sim::ops::ReplyElements()), sim::Await::Ack));
  terminal().Play(s);

  // Run is not used here because two operations share one script. Each thread writes its own
  // result and error, and these are read only after both joins.
  BaseStringResponseJSON saleResult, stepResult;
  Err saleErr, stepErr;
  std::thread sale([&] { saleErr = op::SaleTransaction(Sale(), saleResult); });
  // Start the kiosk step once the sale's request is on the wire.
  for (int i = 0; i < 500 && Frames().empty(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(Frames().empty());
  std::thread kiosk([&] { stepErr = op::ThreeStepInsertCard(Sale(), stepResult); });
  sale.join();
  kiosk.join();
  EXPECT_TRUE(terminal().Wait(10s));
  for (const auto& f : terminal().failures()) ADD_FAILURE() << "terminal: " << f;
  EXPECT_FALSE(saleErr);
  EXPECT_FALSE(stepErr);
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].list.EcrCommand, kSale);
  EXPECT_EQ(frames[1].list.EcrCommand, kInsertCard);
  // Steps count from 0: the sale's request is 0, the delay 1, the sale's reply 2, so the kiosk
  // request is met at 3. A lower number would mean that it had cut into the sale.
  EXPECT_EQ(frames[1].step, 3) << "the step's request came only after the sale had ended";
  EXPECT_EQ(saleResult.Ret.at("response_code"), "000");
  EXPECT_EQ(stepResult.Ret.at("response_code"), "000");
}

}  // namespace
}  // namespace optest

namespace optest {
namespace {

// Two sales in a row on the same record. The first stores loyalty and additional data; the second
// brings an empty object and a null, and both must wipe what was stored, or the first customer's
// card would be carried into the next sale.
TEST_F(Transactions, EmptyLoyaltyDataClearsTheCurrentOperations) {
  OperationSaleReqJSON req = Sale();
  req.LoyaltyData = {{"card", "L1"}};
  req.AdditionalData = {{"foodtalon", "F1"}};
  BaseStringResponseJSON result;
  ASSERT_FALSE(Run(sim::ops::OneReply(kSale, sim::ops::ReplyElements()),
                   [&] { return op::SaleTransaction(req, result); }));
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().LoyaltyData, (nlohmann::json{{"card", "L1"}}));
  EXPECT_EQ(Frames().front().list.GetValueByFormat("D835"), "yes");
  req.LoyaltyData = ordered_json::object();
  req.AdditionalData = nullptr;
  ASSERT_FALSE(Run(sim::ops::OneReply(kSale, sim::ops::ReplyElements()),
                   [&] { return op::SaleTransaction(req, result); }));
  const auto proc = app::data::GlCurrentProc().Snapshot();
  EXPECT_TRUE(proc.LoyaltyData.is_null());
  EXPECT_TRUE(proc.AdditionalData.is_null());
  // Without loyalty data the marker tag is left out of the request altogether; it is not sent with
  // another value.
  EXPECT_EQ(Frames().back().list.Find("D835"), nullptr);
}

TEST_F(Transactions, QrSaleIgnoresTheCouponRule) {
  OperationSaleReqJSON req = Sale();
  // With this check and this additional data a card sale is refused with 033. The QR sale goes
  // through and does not even note the check in the current record.
  req.CheckFoodtalon = "yes";
  req.AdditionalData = {{"bonus", 1}};
  BaseStringResponseJSON result;
  Err err = Run(sim::ops::OneReply(kMpmQr, sim::ops::ReplyElements()),
                [&] { return op::TrevoMpmSaleQrTransaction(req, result); });
  EXPECT_FALSE(err);
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().CheckFoodTalon, "");
}

// The terminal takes the step's request and never finishes: after 30 s on the clock the step
// fails, and its status is not set.
TEST_F(Transactions, SplitStepTimesOutAfterThirtySeconds) {
  TerminalDirect();
  sim::Script s;
  // The script ends after the acknowledgement, so the step is left waiting for a reply that does
  // not come and only its time limit can end it.
  s.steps.push_back(sim::Expect(kInsertCard, sim::Reply::Ack));
  terminal().Play(s);
  BaseStringResponseJSON result;
  Err err;
  // Time is taken from the test's clock, which WithMovingClock moves on while the step waits. The
  // 30 seconds are therefore counted on that clock and need not pass in real time.
  const auto start = env_.clock().SteadyNow();
  WithMovingClock([&] { err = op::ThreeStepInsertCard(Sale(), result); });
  const auto waited = env_.clock().SteadyNow() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "S001");
  EXPECT_GE(waited, 30s);
  EXPECT_LT(waited, 80s) << "the step's limit is 30 s, not a sale's";
  EXPECT_EQ(result.StatusCode, "");
  EXPECT_TRUE(terminal().Wait(10s));
}

}  // namespace
}  // namespace optest
