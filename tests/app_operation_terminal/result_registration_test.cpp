// Result registration and sale completion against the simulated host, as the host records
// them: the registration under the host's transaction id, the exception report without one,
// and the completion of card and wallet sales.
#include "app/backend/result_registration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace optest {
namespace {

using app::backend::CvnLineComplete;
using app::backend::CvnLineRegister;
using Err = cvnlib::Err;
using nlohmann::ordered_json;

using ResultRegistration = OperationTest;

// An approved card sale as the terminal would report it. Tests that need a failure change the
// status and message and leave these elements alone, so they can tell which part of the result a
// reported field came from.
BaseStringResponseJSON SaleResult() {
  BaseStringResponseJSON r;
  r.StatusCode = "ok";
  r.Ret = {{"response_code", "000"},
           {"response_msg", "Approved"},
           {"terminal_date", "2026-12-21 10:00:00"},
           {"trace_no", "000042"},
           {"entry_mode", "CHIP"}};
  return r;
}

// A filled HostID in the current record sends the result to /v1/register. The card and wallet
// cases differ only in IsTrevo, which must reach the host even when it is empty.
TEST_F(ResultRegistration, WithAHostIdTheResultIsRegistered) {
  struct Case {
    const char* name;
    const char* isTrevo;
  };
  for (const Case& c : {Case{"card", ""}, Case{"wallet", "TREVO"}}) {
    SCOPED_TRACE(c.name);
    app::data::GlCurrentProc().Update([&](app::data::CurrentProc& p) {
      p.HostID = "H-900";
      p.IsTrevo = c.isTrevo;
    });
    BaseStringResponseJSON result = SaleResult();
    ASSERT_FALSE(CvnLineRegister(result, app::data::GlCurrentProc().Snapshot()));
    // Last gives the newest call, so the second pass looks at the wallet's registration and not
    // the card's.
    const auto call = host().Last("/v1/register");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->bearer, kToken);
    // The opened member is the body's content after the host has opened it, so a failure to open
    // is ruled out before its fields are read.
    EXPECT_TRUE(call->open_error.empty()) << call->open_error;
    EXPECT_EQ(call->opened["_id"], "H-900");
    EXPECT_EQ(call->opened["merchant_name"], "Test merchant");
    EXPECT_EQ(call->opened["is_trevo"], c.isTrevo);
    EXPECT_EQ(call->opened["response_code"], "000");
    EXPECT_EQ(call->opened["trace_no"], "000042");
    // The caller's map holds the added members too.
    EXPECT_EQ(result.Ret.at("_id"), "H-900");
    EXPECT_EQ(result.Ret.at("is_trevo"), c.isTrevo);
    // The count covers the whole test so far, so neither case may have reported an exception as
    // well.
    EXPECT_EQ(host().Count("/v1/api/notify/exception"), 0u);
  }
}

// No HostID is set here, so the same function reports to the exception address instead.
TEST_F(ResultRegistration, WithoutAHostIdTheExceptionIsReported) {
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.Amount = "1500.00"; });
  BaseStringResponseJSON result = SaleResult();
  // The status is "ng" while response_code stays "000". The report must therefore take resp_code
  // from the terminal's elements and its exception text from Msg.Body.
  result.StatusCode = "ng";
  result.Msg.Body = "Terminal time-out";
  result.Msg.Code = "S001";
  ASSERT_FALSE(CvnLineRegister(result, app::data::GlCurrentProc().Snapshot()));
  EXPECT_EQ(host().Count("/v1/register"), 0u);
  const auto call = host().Last("/v1/api/notify/exception");
  ASSERT_TRUE(call);
  const ordered_json& j = call->opened;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // An ordered_json object keeps the order of insertion, so this fixes the order of the members as
  // well as their names.
  EXPECT_THAT(keys, ::testing::ElementsAre("operation", "amount", "date", "time", "entry_mode",
                                           "entry_mode_text", "terminal_id", "merchant_id",
                                           "merchant_name", "trace_no", "cv_ref_no", "resp_code",
                                           "resp_msg", "exception", "return_data"));
  EXPECT_EQ(j["operation"], "SALE");
  EXPECT_EQ(j["amount"], "1500.00");
  // Both date and time carry the whole terminal_date value; it is not split into two parts.
  EXPECT_EQ(j["date"], "2026-12-21 10:00:00");
  EXPECT_EQ(j["time"], "2026-12-21 10:00:00");
  EXPECT_EQ(j["entry_mode"], "");
  EXPECT_EQ(j["entry_mode_text"], "CHIP");
  EXPECT_EQ(j["terminal_id"], sim::kTestTerminalId);
  EXPECT_EQ(j["merchant_id"], "M0001");
  EXPECT_EQ(j["merchant_name"], "");
  EXPECT_EQ(j["cv_ref_no"], kCvRefNo);
  EXPECT_EQ(j["resp_code"], "000");
  EXPECT_EQ(j["exception"], "Terminal time-out");
  // The complete result travels nested in return_data, next to the fields picked out of it.
  EXPECT_EQ(j["return_data"]["status_code"], "ng");
  EXPECT_EQ(j["return_data"]["ret"]["trace_no"], "000042");
  EXPECT_EQ(j["return_data"]["msg"]["code"], "S001");
  // Unlike a registration, the exception report adds no "_id" to the caller's result.
  EXPECT_EQ(result.Ret.count("_id"), 0u);
}

// A registration names the operation its request started: once another request has started
// an operation of its own, the shared record is not read, and the caller's own record goes to
// the host instead; while the record is still its own, what the operation learnt counts.
TEST_F(ResultRegistration, TheRegistrationReadsItsOwnOperationRecord) {
  auto& proc = app::data::GlCurrentProc();
  // The returned record is the sale's own copy. Later changes to the shared record don't reach it,
  // which is why the amount is set on both below.
  app::data::CurrentProc sale = proc.ProcessingStart(kCvRefNo, "", "doSaleTransaction", "POS1");
  proc.SetCurrProcAmount("1000.00");
  sale.Amount = "1000.00";
  // Set only in the shared record; the copy in sale has no host id. Seeing "H-SALE" at the host
  // therefore proves that the shared record was read.
  proc.Update([](app::data::CurrentProc& p) { p.HostID = "H-SALE"; });
  BaseStringResponseJSON mine = SaleResult();
  ASSERT_FALSE(CvnLineRegister(mine, sale));
  EXPECT_EQ(host().Last("/v1/register")->opened["_id"], "H-SALE");

  // A kiosk step takes the record over before the sale registers again.
  proc.ProcessingStart("KIOSK1", "", "insertCard", "KIOSK");
  proc.SetCurrProcAmount("10");
  proc.Update([](app::data::CurrentProc& p) { p.HostID = "H-KIOSK"; });
  // A fresh result, because the first registration added its own "_id" to the map of the other
  // one.
  BaseStringResponseJSON result = SaleResult();
  ASSERT_FALSE(CvnLineRegister(result, sale));
  const auto call = host().Last("/v1/api/notify/exception");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->opened["operation"], "doSaleTransaction");
  EXPECT_EQ(call->opened["cv_ref_no"], kCvRefNo);
  EXPECT_EQ(call->opened["amount"], "1000.00");
  // The one call counted is the sale's first registration. A second would have filed the sale
  // under "H-KIOSK".
  EXPECT_EQ(host().Count("/v1/register"), 1u) << "the kiosk's host id is not the sale's";
}

// With an empty Ret and no message, the report must still carry these members as empty strings.
TEST_F(ResultRegistration, MissingResultMembersAreEmptyTexts) {
  BaseStringResponseJSON result;
  result.StatusCode = "ng";
  ASSERT_FALSE(CvnLineRegister(result, app::data::GlCurrentProc().Snapshot()));
  // Copied, not referenced, because the call object returned by Last is gone at the end of this
  // statement.
  const ordered_json j = host().Last("/v1/api/notify/exception")->opened;
  for (const char* k :
       {"date", "time", "entry_mode_text", "trace_no", "resp_code", "resp_msg", "exception"}) {
    EXPECT_EQ(j[k], "") << k;
  }
}

TEST_F(ResultRegistration, HostErrorIsLoggedAndReturned) {
  // Prepares the reply to the next exception report; with no HostID set, that is where the result
  // goes.
  host().Push("/v1/api/notify/exception", sim::HostReply::Status(502));
  BaseStringResponseJSON result = SaleResult();
  Err err = CvnLineRegister(result, app::data::GlCurrentProc().Snapshot());
  ASSERT_TRUE(err);
  // For a plain HTTP failure the code is built from the status, so 502 gives "HTTP_502".
  EXPECT_EQ(err->Code, "HTTP_502");
  EXPECT_TRUE(env_.LogContains("CvnLineRegister-ECR httpErr : HTTP_502"));
}

// Sends one completion for a card sale and one for a wallet sale, and compares the whole body the
// host opened.
TEST_F(ResultRegistration, CompletionOfCardAndWalletSales) {
  struct Case {
    const char* name;
    bool wallet;
    ordered_json ebarimt;
  };
  const Case cases[] = {
      {"card without receipt data", false, nullptr},
      {"wallet with receipt data", true, {{"billId", "B-1"}, {"lottery", "AB 123"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::data::GlCurrentProc().Update([&](app::data::CurrentProc& p) {
      // Starts from another reference so that the later check shows the completion wrote its own
      // into the shared record. The wallet fields are filled in both cases, which leaves IsTrevo
      // alone to decide whether they are sent.
      p.CvRefNo = "OLD";
      p.IsTrevo = c.wallet ? "TREVO" : "";
      p.TrevoPRID = "PRQ-7";
      p.TrevoRRN = "RRN-7";
      p.TrevoType = "MPM";
    });
    app::data::OperationSaleCompleteReqJSON req;
    req.CvRefNo = "CV-DONE";
    req.TraceNo = "42";
    req.Ddtd = "DDTD-1";
    req.EbarimtData = c.ebarimt;
    BaseStringResponseJSON result;
    ASSERT_FALSE(CvnLineComplete(req, result));
    EXPECT_EQ(app::data::GlCurrentProc().Snapshot().CvRefNo, "CV-DONE");
    const auto call = host().Last("/v1/complete");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->json["cv_ref_no"], "CV-DONE") << "the envelope carries the reference";
    // Compared as a whole, so an extra member fails too, as does a different order. For the card
    // case ebarimt_data must be present as null, and for the wallet the four payment members
    // follow at the end.
    ordered_json expected = {{"cv_ref_no", "CV-DONE"},
                             {"trace_no", "42"},
                             {"ddtd", "DDTD-1"},
                             {"ebarimt_data", c.ebarimt}};
    if (c.wallet) {
      expected["is_trevo"] = "TREVO";
      expected["payment_request_id"] = "PRQ-7";
      expected["rrn"] = "RRN-7";
      expected["trevo_payment_type"] = "MPM";
    }
    EXPECT_EQ(call->opened, expected);
    EXPECT_EQ(result.StatusCode, "ok");
    EXPECT_EQ(result.Ret.at("response_msg"), sim::kCompleteResponseMsg);
  }
}

TEST_F(ResultRegistration, FailedCompletionLeavesTheStatus) {
  // Here the host answers, but with a refusal; the error then carries the host's own code, C12,
  // and not one built from an HTTP status.
  host().Push("/v1/complete", sim::HostReply::Ng({{"code", "C12"}, {"body", "unknown sale"}}));
  app::data::OperationSaleCompleteReqJSON req;
  req.CvRefNo = "CV-X";
  req.TraceNo = "1";
  BaseStringResponseJSON result;
  // Set beforehand so that a completion which wrongly wrote "ok" after the refusal would be
  // noticed below.
  result.StatusCode = "ng";
  Err err = CvnLineComplete(req, result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "C12");
  EXPECT_EQ(result.StatusCode, "ng");
  EXPECT_TRUE(env_.LogContains("CvnLineComplete-ECR httpErr"));
}

}  // namespace
}  // namespace optest
