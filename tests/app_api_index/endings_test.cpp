// The service endings over HTTP: the declined sale, the card-name match, the wallet, void,
// prepaid-card and completion endings, and what the log may show of a request.
#include "fixture.hpp"

namespace indextest {
namespace {

// Sums both paths, so a count of one passes whichever of the two the bridge used. The simulated
// host counts from the start of the test, so a later check in the same test includes the earlier
// runs.
size_t Registrations(sim::HostSim& h) {
  return h.Count("/v1/register") + h.Count("/v1/api/notify/exception");
}

// The script makes the terminal send its own host request during the sale before it replies "000",
// so the relay is exercised as well as the ending. The expected footer is the text the fixture put
// into the host's health info as flags_footernote.
TEST_F(IndexTest, ApprovedSaleCarriesFooterAndMerchant) {
  auto r = Run(sim::ops::WithHostRequest(0x01, "SALE", sim::ops::ReplyElements("000")),
               "doSaleTransaction", Sale());
  EXPECT_EQ(r.json["response"]["footer_text"], kFooter) << r.body;
  EXPECT_EQ(r.json["response"]["merchant_id"], "M0001");
  EXPECT_TRUE(env_.LogContains("*** [doSaleTransaction]-ResponseJSON : "));
}

// A decline is still a finished exchange: the host gets its registration and the caller gets the
// code, but not the fields of an approved receipt.
TEST_F(IndexTest, DeclinedSaleIsRegisteredAndAnsweredWithoutFooter) {
  auto r = Run(sim::ops::WithHostRequest(0x01, "SALE", sim::ops::ReplyElements("051")),
               "doSaleTransaction", Sale());
  ASSERT_EQ(r.status, 200);
  // The outer status stays true for "051"; only response_code tells the caller that the sale was
  // declined.
  EXPECT_EQ(r.json["status"], true) << r.body;
  const auto& resp = r.json["response"];
  EXPECT_EQ(resp.value("response_code", ""), "051");
  EXPECT_FALSE(resp.contains("footer_text"));
  EXPECT_FALSE(resp.contains("merchant_id"));
  EXPECT_FALSE(resp.contains("dosale_timesince"));
  // This must be an ASSERT, because the next check dereferences the last registration and there
  // would be none to read at a count of zero.
  ASSERT_EQ(host().Count("/v1/register"), 1u);
  // The elapsed time goes to the host but is absent from the caller's answer, so it has to be
  // removed after the registration is built, or from a copy.
  EXPECT_TRUE(host().Last("/v1/register")->opened.contains("dosale_timesince"));
  EXPECT_TRUE(env_.LogContains("[Operation: doSaleTransaction]-[cv_ref_no: "));
  EXPECT_TRUE(env_.LogContains("Transaction Failed Response: {Status:true"));
}

// Uses Post and not Run, since no terminal script should be started. The stored token has run out,
// so even a token renewal would show up in the host count and break the zero.
TEST_F(IndexTest, SaleValidationRefusalStartsNothing) {
  auto r = Post("doSaleTransaction", {{"cv_ref_no", kCvRefNo}, {"amount", "0"}});
  EXPECT_EQ(r.json["response"]["Exception"]["ErrorCode"], "003") << r.body;
  EXPECT_TRUE(env_.LogContains("cleanErrToReponse : "));
  EXPECT_EQ(host().Requests().size(), 0u);
  EXPECT_EQ(terminal().frames().size(), 0u);
}

// A bin matches when the card number begins with it, and list order decides, not length: for
// 4111223344556677 the list "4", "41" gives "A", although "41" is the longer match. An empty bin
// matches every card number. The last case shares only the first 15 digits and is 17 long, one
// more than the card, so it must be no match and must not be read past the card's end.
TEST_F(IndexTest, InsertCardNamesTheCardByTheFirstMatchingBin) {
  struct Case {
    ordered_json bins;
    bool loyal;
    std::string name;
  };
  const std::vector<Case> cases = {
      {ordered_json::array({{{"bin", "4"}, {"key", "A"}}, {{"bin", "41"}, {"key", "B"}}}), true,
       "A"},
      {nullptr, false, ""},
      {ordered_json::array({{{"bin", "5"}, {"key", "M"}}}), false, ""},
      {ordered_json::array({{{"bin", ""}, {"key", "ANY"}}}), true, "ANY"},
      {ordered_json::array({{{"bin", std::string(kPan).substr(0, 15) + "80"}, {"key", "LONG"}}}),
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bins.dump());
    ordered_json params = Sale();
    // A null list leaves the parameter out altogether, which is a different request from one with
    // an empty array.
    if (!c.bins.is_null()) params["bin_list"] = c.bins;
    auto r = Run(sim::ops::OneReply(0x74, sim::ops::ReplyElements("000", {{"DD10", kPan}})),
                 "insertCardGs", params);
    const auto& resp = r.json["response"];
    // The default is the opposite of the expected value, so a missing is_loyalty fails in both
    // directions. A missing card_name, by contrast, counts as the empty name.
    EXPECT_EQ(resp.value("is_loyalty", !c.loyal), c.loyal) << r.body;
    EXPECT_EQ(resp.value("card_name", ""), c.name);
    EXPECT_EQ(resp.value("pan", ""), kMaskedPan);
    // The request names insertCardGs, yet the record holds "insertCard": both services run under
    // one operation name.
    EXPECT_EQ(app::data::GlCurrentProc().Snapshot().Operation, "insertCard");
  }
  EXPECT_EQ(Registrations(host()), 0u);
}

// The same empty bin that matches any card in the test above must not match here, because the
// reply has no DD10 and so there is no number to compare.
TEST_F(IndexTest, InsertCardWithoutCardNumberIsNoLoyaltyCard) {
  ordered_json params = Sale();
  params["bin_list"] = ordered_json::array({{{"bin", ""}, {"key", "ANY"}}});
  auto r = Run(sim::ops::OneReply(0x74, sim::ops::ReplyElements("000")), "insertCard", params);
  EXPECT_EQ(r.json["response"].value("is_loyalty", true), false) << r.body;
  EXPECT_FALSE(r.json["response"].contains("card_name"));
  EXPECT_TRUE(env_.LogContains("*** PAN NOT FOUND ***"));
}

// The terminal's "000" is not the end of a wallet sale: the bridge takes the payment request id
// from DD06, asks the host about it, and registers the sale once. The id must come out the same in
// the answer and in the current-operation record.
TEST_F(IndexTest, WalletSaleIsCheckedAtTheHostAndRegistered) {
  wallet().SetStatuses({"finished"});
  auto r = Run(sim::ops::OneReply(
                   0x52, sim::ops::ReplyElements("000", {{"DD06", sim::kWalletPaymentRequestId},
                                                         {"DD13", "123456789012"}})),
               "trevoMpmSale", Sale());
  EXPECT_EQ(r.json["status"], true) << r.body;
  EXPECT_EQ(r.json["response"].value("response_code", ""), "000");
  EXPECT_EQ(r.json["response"].value("payment_request_id", ""), sim::kWalletPaymentRequestId);
  // At least one, not exactly one, so the test does not depend on how often the status is asked
  // for.
  EXPECT_GE(host().Count("/v1/api/short_check"), 1u);
  EXPECT_EQ(Registrations(host()), 1u);
  const auto proc = app::data::GlCurrentProc().Snapshot();
  EXPECT_EQ(proc.IsTrevo, "TREVO");
  EXPECT_EQ(proc.TrevoType, "MPM");
  EXPECT_EQ(proc.TrevoPRID, sim::kWalletPaymentRequestId);
  EXPECT_TRUE(env_.LogContains("[trevoMpmSale]Response TREVO : "));
}

TEST_F(IndexTest, WalletSaleWithACardNumberShowsItOnlyMasked) {
  // The terminal names the customer's card; the merge with the host's check writes the
  // internal result to a debug line (and the fixture reads every line for the number).
  wallet().SetStatuses({"finished"});
  auto r = Run(sim::ops::OneReply(
                   0x52, sim::ops::ReplyElements("000", {{"DD06", sim::kWalletPaymentRequestId},
                                                         {"DD10", kPan},
                                                         {"DD13", "123456789012"}})),
               "trevoMpmSale", Sale());
  EXPECT_EQ(r.json["status"], true) << r.body;
  EXPECT_TRUE(env_.LogContains("responseData "));
  // The masked form must be present: it shows that a line with the card was really written, so the
  // fixture's search for the whole number has something to test.
  EXPECT_TRUE(env_.LogContains(kMaskedPan));
  EXPECT_TRUE(env_.LogContains("postData : "));
}

// Code "441" takes its own path: it gets this fixed text although the fixture loads the English
// messages, and it skips both the registration and the failure line that a declined sale writes.
TEST_F(IndexTest, WalletSaleReadTwiceIsNamedAndNotRegistered) {
  auto r = Run(sim::ops::OneReply(0x52, sim::ops::ReplyElements("441")), "trevoMpmSale", Sale());
  EXPECT_EQ(r.json["response"].value("response_code", ""), "441") << r.body;
  EXPECT_EQ(r.json["response"].value("response_msg", ""), "QR Давхар уншуулсан");
  EXPECT_EQ(Registrations(host()), 0u);
  EXPECT_FALSE(env_.LogContains("Transaction Failed Response"));
}

TEST_F(IndexTest, CustomerCodeWalletSaleNeverLogsTheCode) {
  ordered_json params = {{"cv_ref_no", kCvRefNo},
                         {"amount", "12.50"},
                         {"payment_token", kPaymentToken},
                         {"prg_name", ""}};
  auto r = Run(sim::ops::OneReply(0x56, sim::ops::ReplyElements("000")), "trevoCpmSale", params);
  EXPECT_EQ(r.json["status"], true) << r.body;
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().TrevoType, "CPM");
  // The fixture repeats this search at teardown, which also covers lines written after this point.
  for (const auto& line : env_.Log())
    EXPECT_EQ(line.find(kPaymentToken), std::string::npos) << line;
}

// Four endings run against one bridge, so the registration count carries over: the approved void
// brings it to 1, and it must stay 1 through "W24" and "055". Moving the approved void to a later
// place would change the expected numbers. Unlike a declined sale, a declined void is not
// registered.
TEST_F(IndexTest, VoidEndings) {
  auto ok = Run(sim::ops::OneReply(0x06, sim::ops::ReplyElements("000")), "voidTransaction",
                {{"cv_ref_no", kCvRefNo}, {"trace_no", "000042"}});
  EXPECT_EQ(ok.json["response"].value("response_code", ""), "000") << ok.body;
  EXPECT_EQ(Registrations(host()), 1u);
  EXPECT_TRUE(env_.LogContains("*** [voidTransaction]-Response *** : "));

  auto w24 = Run(sim::ops::OneReply(0x54, sim::ops::ReplyElements("W24")), "trevoMpmVoid",
                 {{"cv_ref_no", kCvRefNo}, {"trace_no", "000042"}});
  EXPECT_EQ(w24.json["response"].value("response_msg", ""), "Card Does Not Exist") << w24.body;
  EXPECT_EQ(Registrations(host()), 1u);

  auto declined = Run(sim::ops::OneReply(0x06, sim::ops::ReplyElements("055")), "voidTransaction",
                      {{"cv_ref_no", kCvRefNo}, {"trace_no", "000042"}});
  EXPECT_EQ(declined.json["response"].value("response_code", ""), "055");
  EXPECT_EQ(Registrations(host()), 1u);
  EXPECT_TRUE(env_.LogContains("[Operation: voidTransaction]-[cv_ref_no: "));

  // Without trace_no the request is refused in validation, so no terminal script is needed.
  auto refused = Post("voidTransaction", {{"cv_ref_no", kCvRefNo}});
  EXPECT_EQ(refused.json["response"]["Exception"]["ErrorCode"], "003") << refused.body;
}

// The balance reply's DB05 is kept in the current-operation record, the first charge sends it and
// empties the field, and the second charge goes out without the tag. The order of the three calls
// is the test.
TEST_F(IndexTest, PrepaidCardNumberIsKeptForOneCharge) {
  auto balance =
      Run(sim::ops::OneReply(0x76, sim::ops::ReplyElements("000", {{"DB05", kQuondaCard}})),
          "quondaBalance", {{"cv_ref_no", kCvRefNo}});
  EXPECT_EQ(balance.json["response"].value("quonda_cardnumber", ""), kQuondaCard) << balance.body;
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().QuondaCardNumber, kQuondaCard);

  const ordered_json charge = {{"cv_ref_no", kCvRefNo}, {"amount", "100.00"}};
  auto first =
      Run(sim::ops::OneReply(0x77, sim::ops::ReplyElements("000")), "quondaCharge", charge);
  EXPECT_EQ(first.json["status"], true) << first.body;
  EXPECT_EQ(SentValue(0x77, "DB05"), kQuondaCard);
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().QuondaCardNumber, "");

  auto second =
      Run(sim::ops::OneReply(0x77, sim::ops::ReplyElements("000")), "quondaCharge", charge);
  EXPECT_EQ(second.json["status"], true);
  EXPECT_FALSE(Sent(0x77, "DB05"));
  // Sent also returns false when there is no frame at all, so the count of 2 is what proves that
  // the second charge reached the terminal.
  EXPECT_EQ(FramesOf(0x77), 2u);
}

// The card is put into the record directly, without a balance call. The amount "abc" must be
// refused before the number is taken out, so that a corrected charge can still use it.
TEST_F(IndexTest, RefusedPrepaidChargeKeepsTheCard) {
  app::data::GlCurrentProc().Update(
      [](app::data::CurrentProc& p) { p.QuondaCardNumber = kQuondaCard; });
  auto bad = Post("quondaCharge", {{"cv_ref_no", kCvRefNo}, {"amount", "abc"}});
  EXPECT_EQ(bad.json["response"]["Exception"]["ErrorCode"], "003") << bad.body;
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().QuondaCardNumber, kQuondaCard);
  EXPECT_EQ(terminal().frames().size(), 0u);
}

// The relaying case comes first because its zero counts hold only while nothing has reached the
// host, and TerminalDirect then changes the mode for the rest of the test.
TEST_F(IndexTest, CompletionEndings) {
  const ordered_json params = {{"cv_ref_no", kCvRefNo}, {"trace_no", "000042"}, {"ddtd", "D1"}};
  // Relaying: answered at once, nothing goes to the terminal or the host.
  auto relayed = Post("confirmSaleCompleted", params);
  EXPECT_EQ(relayed.json, ordered_json::parse(
                              R"({"status":true,"response":{"resp_code":"000",
                                  "resp_msg":"Transaction Complete"}})"))
      << relayed.body;
  EXPECT_EQ(host().Requests().size(), 0u);
  EXPECT_EQ(terminal().frames().size(), 0u);

  TerminalDirect();
  auto done = Post("confirmSaleCompleted", params);
  EXPECT_EQ(done.json["status"], true) << done.body;
  EXPECT_EQ(done.json["response"].value("response_msg", ""), sim::kCompleteResponseMsg);
  EXPECT_EQ(host().Count("/v1/complete"), 1u);

  // The queued 500 takes the place of the route's normal answer for the next completion, so the
  // same request that just succeeded now gives status false with an Exception.
  host().Push("/v1/complete", sim::HostReply::Status(500));
  auto failed = Post("confirmSaleCompleted", params);
  EXPECT_EQ(failed.json["status"], false) << failed.body;
  EXPECT_TRUE(failed.json["response"].contains("Exception"));
  EXPECT_TRUE(env_.LogContains("completeErr : "));
}

}  // namespace
}  // namespace indextest
