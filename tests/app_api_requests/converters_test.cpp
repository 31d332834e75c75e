// The reply converters: results and errors to the reply envelope, the short-check merge, the
// prepaid-card message mapper and the amount rounding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/api/responses.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/msg_map.hpp"
#include "app/ecr/health_check.hpp"
#include "platform/clock.hpp"

namespace app::api {
namespace {

using nlohmann::json;

// Hands made-up results and errors straight to the converters, with no server, and checks the
// reply and what else they change: the record passed in, the stored config or the current
// operation. Most tests go through baseRespToOperationResp, which treats an "ok" result, a "ng"
// result and one without status differently. Config and current operation are process globals, so
// the fixture resets both around a test and keeps the config file in a temporary folder. The
// message mapper and the rounding work on the reply alone and need no fixture.
class ConvertersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/linvarro-conv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data::ResetConfigStateForTest();
    // Named after the reset, so that anything a converter saves lands in this test's folder.
    data::SetGlConfigFileName(dir_ + "/cvnConf.json");
    data::PrepareMsgMapFor("mn");
    data::GlCurrentProc().Reset();
  }
  void TearDown() override {
    data::ResetConfigStateForTest();
    data::GlCurrentProc().Reset();
    std::filesystem::remove_all(dir_);
  }

  static data::BaseStringResponseJSON Result(std::string status,
                                             std::map<std::string, std::string> ret) {
    data::BaseStringResponseJSON r;
    r.StatusCode = std::move(status);
    r.Ret = std::move(ret);
    return r;
  }

  std::string dir_;
};

TEST_F(ConvertersTest, ApprovedResult) {
  data::SysConfigData cfg;
  // With no bank code configured, an approved reply falls back to "05", checked below.
  cfg.BankMbCode = "";
  data::SetConfigNoSave(cfg);
  ecr::SetGlFlagsFooternote("Thank you");
  auto result = Result("ok", {{"response_code", "000"},
                              {"cv_ref_no", "20240101"},
                              {"pan", "4000123412341234"},
                              {"model", "Q80"},
                              {"version", "560"}});
  data::BaseOperationRespJSON reply;
  baseRespToOperationResp(result, reply);
  EXPECT_TRUE(reply.Status);
  EXPECT_EQ(reply.Response["bank_mb_code"], "05");
  // The first 6 and the last 4 digits stay: 4000123412341234 becomes 400012, six X and 1234.
  EXPECT_EQ(reply.Response["pan"], "400012XXXXXX1234");
  // Makes sure the map has a text for this code; otherwise the next check could pass by comparing
  // two empty strings.
  ASSERT_FALSE(data::MsgMapText("000").empty());
  EXPECT_EQ(reply.Response["response_msg"], data::MsgMapText("000"));
  // The result is changed as well: the host registration sends it after the conversion.
  EXPECT_EQ(result.Ret["pan"], "400012XXXXXX1234");
  EXPECT_EQ(result.Ret["bank_mb_code"], "05");
  EXPECT_EQ(result.Ret["footernote"], "Thank you");
  // The footernote is a global that the fixture does not reset, so the test clears it itself.
  ecr::SetGlFlagsFooternote("");
  // An approval also writes to the config: the reference, the model, and the result's "version" as
  // the terminal application's version.
  const data::SysConfigData after = data::ReadConfig();
  EXPECT_EQ(after.TransactionSettings.CvRefNo, "20240101");
  EXPECT_EQ(after.AppSettings.Model, "Q80");
  EXPECT_EQ(after.AppSettings.TermAppVersion, "560");
}

TEST_F(ConvertersTest, DeclinedAndConfiguredBankCodeAndOwnMessage) {
  data::SysConfigData cfg;
  cfg.BankMbCode = "11";
  cfg.TransactionSettings.CvRefNo = "OLD";
  data::SetConfigNoSave(cfg);
  auto result = Result(
      "ok", {{"response_code", "051"}, {"response_msg", "Declined by host"}, {"cv_ref_no", "NEW"}});
  data::BaseOperationRespJSON reply;
  baseRespToOperationResp(result, reply);
  EXPECT_TRUE(reply.Status);  // a decline is no failed request
  // A bank code is configured here and still left out, because only an approved reply carries it.
  EXPECT_FALSE(reply.Response.contains("bank_mb_code"));
  // A message the result brings along wins over the text of the message map.
  EXPECT_EQ(reply.Response["response_msg"], "Declined by host");
  EXPECT_EQ(data::ReadConfig().TransactionSettings.CvRefNo, "OLD");  // only approvals

  // The same config with an approval: the configured 11 is used in place of the fallback.
  auto approved = Result("ok", {{"response_code", "000"}});
  baseRespToOperationResp(approved, reply);
  EXPECT_EQ(reply.Response["bank_mb_code"], "11");
}

TEST_F(ConvertersTest, RefusedResultDropsHostMembers) {
  // The two codes differ on purpose, to show which of them picks the message text.
  auto result = Result("ng", {{"response_code", "100"},
                              {"resp_code", "000"},
                              {"resp_msg", "x"},
                              {"pan", "4000123412341234"},
                              {"ebarimt", "e"},
                              {"ebarimt_phone", "9"},
                              {"rrn", "123"}});
  data::BaseOperationRespJSON reply;
  baseRespToOperationResp(result, reply);
  EXPECT_FALSE(reply.Status);
  EXPECT_EQ(reply.Response["response_msg"], data::MsgMapText("000"));  // by resp_code
  for (const char* gone : {"resp_code", "resp_msg", "pan", "ebarimt", "ebarimt_phone"}) {
    EXPECT_FALSE(reply.Response.contains(gone)) << gone;
  }
  // Only the listed members are dropped from a refused result; others such as rrn pass through.
  EXPECT_EQ(reply.Response["rrn"], "123");

  // With no resp_code in the result, the text is looked up by response_code.
  auto by_response_code = Result("ng", {{"response_code", "000"}});
  baseRespToOperationResp(by_response_code, reply);
  EXPECT_EQ(reply.Response["response_msg"], data::MsgMapText("000"));
}

TEST_F(ConvertersTest, ResultWithoutStatusIsAnException) {
  data::SysConfigData cfg;
  cfg.AppSettings.TerminalID = "T1";
  data::SetConfigNoSave(cfg);
  data::BaseStringResponseJSON result;
  result.Msg.Code = "E1";
  result.Msg.Body = "broken";
  data::BaseOperationRespJSON reply;
  baseRespToOperationResp(result, reply);
  EXPECT_FALSE(reply.Status);
  // TerminalId stays empty although the config holds T1: this path does not fill it in, unlike
  // ErrorToResponse. Comparing the dumped text fixes the order of the members too.
  EXPECT_EQ(
      data::ToJSON(reply).dump(),
      R"({"status":false,"response":{"Exception":{"ErrorCode":"E1","ErrorMessage":"broken","TerminalId":""}}})");
}

TEST_F(ConvertersTest, StoredTerminalValuesKeptWhenTheResultHasNone) {
  data::SysConfigData cfg;
  cfg.AppSettings.Model = "Q80";
  cfg.AppSettings.TermAppName = "app";
  cfg.AppSettings.TermAppVersion = "560";
  cfg.AppSettings.PosFirmWare = "fw";
  data::SetConfigNoSave(cfg);
  // Two results that must leave the stored values alone: one without terminal data, and one whose
  // model is NO_DEVICE, so that its term_app_name "qr" must not replace "app".
  for (auto ret :
       {std::map<std::string, std::string>{{"response_code", "000"}},
        std::map<std::string, std::string>{{"model", "NO_DEVICE"}, {"term_app_name", "qr"}}}) {
    auto result = Result("ok", ret);
    data::BaseOperationRespJSON reply;
    baseRespToOperationResp(result, reply);
    const auto a = data::ReadConfig().AppSettings;
    EXPECT_EQ(a.Model, "Q80");
    EXPECT_EQ(a.TermAppName, "app");
    EXPECT_EQ(a.TermAppVersion, "560");
    EXPECT_EQ(a.PosFirmWare, "fw");
  }
  // Each value counts by itself: the new model is stored, and the version the result lacks keeps
  // its old 560.
  auto partial = Result("ok", {{"model", "S900"}});
  data::BaseOperationRespJSON reply;
  baseRespToOperationResp(partial, reply);
  EXPECT_EQ(data::ReadConfig().AppSettings.Model, "S900");
  EXPECT_EQ(data::ReadConfig().AppSettings.TermAppVersion, "560");
}

TEST_F(ConvertersTest, Sp30ResultGetsMerchantAndCleanReference) {
  data::SysConfigData cfg;
  cfg.AppSettings.MerchantName = "Shop";
  data::SetConfigNoSave(cfg);
  // The length 7 (two zero bytes, REF1, one zero byte) has to be given, since a string built from
  // the literal alone would end at the first zero byte and be empty.
  auto result = Result(
      "ok",
      {{"model", "sp30"}, {"response_code", "000"}, {"cv_ref_no", std::string("\0\0REF1\0", 7)}});
  data::BaseOperationRespJSON reply;
  baseRespToOperationResp(result, reply);
  // The result has no merchant name; for this model it is taken from the config.
  EXPECT_EQ(reply.Response["merchant_name"], "Shop");
  EXPECT_EQ(reply.Response["cv_ref_no"], "REF1");
  // The reference is stored without its zero bytes, just as it stands in the reply.
  EXPECT_EQ(data::ReadConfig().TransactionSettings.CvRefNo, "REF1");
}

TEST_F(ConvertersTest, ErrorToResponse) {
  data::SysConfigData cfg;
  cfg.AppSettings.TerminalID = "CONF";
  data::SetConfigNoSave(cfg);
  cvnlib::BaseErrorType err = cvnlib::NewErrByCode("003", "'cv_ref_no' талбар хоосон байна.");
  data::BaseOperationRespJSON reply = ErrorToResponse(err);
  EXPECT_FALSE(reply.Status);
  EXPECT_EQ(reply.Response["Exception"]["ErrorCode"], "003");
  // The text belonging to code 003 comes first, then the text passed in.
  EXPECT_EQ(reply.Response["Exception"]["ErrorMessage"],
            "Invalid Data 'cv_ref_no' талбар хоосон байна.");
  // The current operation has no terminal id yet, so the configured one is used. Once one is set
  // there, it takes precedence, as the second half shows.
  EXPECT_EQ(reply.Response["Exception"]["TerminalId"], "CONF");

  data::GlCurrentProc().Update([](data::CurrentProc& p) { p.TerminalID = "CUR"; });
  reply = ErrorToResponse(err);
  EXPECT_EQ(reply.Response["Exception"]["TerminalId"], "CUR");
}

TEST_F(ConvertersTest, ErrorToHwResponseKeepsWhatTheResultHeld) {
  data::SetGlBuildInfo("1.0.4.60", "DEV", "2099-01-01 No Setup");
  auto clock = std::make_shared<platform::FakeClock>();
  auto prev = platform::SetClock(clock);
  data::HwBaseResult r;
  r.Ret["card"] = "in";
  data::HwBaseResult& out = errorToHwResponse(r, cvnlib::NewErrByCode("DEVICE", "jam %d", 3));
  // The clock is needed only for the time stamp in the call above, so the earlier one is put back
  // before the checks.
  platform::SetClock(prev);
  // The function changes the result it is given and returns a reference to that same object, so
  // what a device step had already stored, such as "card", is still there.
  EXPECT_EQ(&out, &r);
  EXPECT_FALSE(r.Status);
  EXPECT_EQ(r.Ret["card"], "in");
  EXPECT_EQ(r.Ret["BuildDate"], "2099-01-01 No Setup");
  EXPECT_EQ(r.Ret["response_code"], "DEVICE");
  EXPECT_EQ(r.Ret["response_msg"], "DEVICE jam 3");
  std::string t = r.Ret["localtime"].get<std::string>();
  // 20 is the length of a time stamp in whole seconds ending in Z, such as 2024-01-01T00:00:00Z;
  // fractions or an offset only make it longer.
  EXPECT_EQ(t.size() >= 20, true) << t;
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  // UTC ends in Z, while an offset such as +08:00 has its colon third from the end, so the check
  // holds in either kind of time zone.
  EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 3] == ':') << t;
  // The msg member is left out of the JSON altogether when no message was set.
  EXPECT_EQ(data::ToJSON(r).dump().find("\"msg\""), std::string::npos);
}

TEST_F(ConvertersTest, ShortCheckMerge) {
  auto sale = Result("ok", {{"amount", "10.00"},
                            {"model", "Q80"},
                            {"payment_request_id", "PR1"},
                            {"batch_no", "7"},
                            {"pan", "gone"}});
  std::map<std::string, std::string> check = {{"tb_status", "000"}, {"tb_usable_lp", "5"},
                                              {"tb_total_lp", "9"}, {"tb_card_id", "x"},
                                              {"user_id", "u"},     {"approval_code", "A1"},
                                              {"resp_code", "000"}, {"resp_msg", "ok"},
                                              {"_id", "H1"},        {"rrn", "R1"}};
  // Source and target are the same object, so a merge that overwrote the target before reading the
  // sale's values would lose the amount and the model.
  shortcheckBaseResponse(check, sale, sale);  // the caller passes the sale's own record
  EXPECT_EQ(sale.StatusCode, "ok");
  // The check's members are renamed on the way: approval_code to auth_code, resp_code to
  // response_code and resp_msg to response_msg. The old names must then be gone.
  EXPECT_EQ(sale.Ret["auth_code"], "A1");
  EXPECT_EQ(sale.Ret["response_code"], "000");
  EXPECT_EQ(sale.Ret["response_msg"], "ok");
  EXPECT_EQ(sale.Ret["amount"], "10.00");
  EXPECT_EQ(sale.Ret["payment_request_id"], "PR1");
  EXPECT_EQ(sale.Ret["time"], "");  // missing in the sale: empty
  EXPECT_EQ(sale.Ret["tb_usable_lp"], "5");
  EXPECT_EQ(sale.Ret["tb_status"], "000");
  EXPECT_EQ(sale.Ret["rrn"], "R1");
  for (const char* gone :
       {"tb_card_id", "user_id", "approval_code", "resp_code", "resp_msg", "_id", "pan"}) {
    EXPECT_EQ(sale.Ret.count(gone), 0u) << gone;
  }
  // The check's _id is kept out of the reply and becomes the host id of the current operation.
  EXPECT_EQ(data::GlCurrentProc().Snapshot().HostID, "H1");

  // The point balances are taken over only when tb_status is 000; with 051 they are dropped
  // together with the status.
  auto sale2 = Result("ok", {{"amount", "1"}});
  shortcheckBaseResponse({{"tb_status", "051"}, {"tb_usable_lp", "5"}, {"tb_total_lp", "9"}}, sale2,
                         sale2);
  EXPECT_EQ(sale2.Ret.count("tb_usable_lp"), 0u);
  EXPECT_EQ(sale2.Ret.count("tb_status"), 0u);

  // A failed short check merges an empty map: the sale's values stay.
  auto sale3 = Result("ok", {{"amount", "3"}, {"model", "Q80"}});
  shortcheckBaseResponse({}, sale3, sale3);
  EXPECT_EQ(sale3.Ret["amount"], "3");
  EXPECT_EQ(sale3.Ret["model"], "Q80");
  // Reading a std::map with [] creates a missing entry as an empty string, so this holds whether
  // the merge left the code empty or out.
  EXPECT_EQ(sale3.Ret["response_code"], "");
}

TEST(QuondaMapper, Table) {
  struct Case {
    json response;
    json expected_msg;
  };
  // An empty message is filled from the code, or with the code itself when it has no text, as for
  // 123. A message that is already there is kept.
  const std::vector<Case> cases = {
      {{{"response_code", "007"}, {"response_msg", ""}}, "quonda card read error"},
      {{{"response_code", "009"}, {"response_msg", ""}}, "quonda response status code not found"},
      {{{"response_code", "123"}, {"response_msg", ""}}, "123"},
      {{{"response_code", "007"}, {"response_msg", "kept"}}, "kept"},
  };
  for (const auto& c : cases) {
    data::BaseOperationRespJSON reply;
    reply.Response = c.response;
    quondaResponseMsgMapper(reply);
    EXPECT_EQ(reply.Response["response_msg"], c.expected_msg) << c.response.dump();
  }
  // The mapper fills an empty response_msg but does not add one that is missing.
  data::BaseOperationRespJSON absent;
  absent.Response = {{"response_code", "007"}};
  quondaResponseMsgMapper(absent);
  EXPECT_FALSE(absent.Response.contains("response_msg"));
}

TEST(AmountRound, Table) {
  struct Case {
    const char* mode;
    const char* amount;
    const char* rounded;
  };
  // The signs show the direction. "up" goes towards plus infinity (-100.40 to -100.00), "down"
  // towards minus infinity (-100.01 to -101.00), and "half" takes a tie away from zero (-100.50 to
  // -101.00).
  const std::vector<Case> cases = {
      {"up", "100.40", "101.00"},   {"up", "100", "100.00"},        {"up", "-100.40", "-100.00"},
      {"half", "100.50", "101.00"}, {"half", "-100.50", "-101.00"}, {"half", "100.49", "100.00"},
      {"down", "100.99", "100.00"}, {"down", "-100.01", "-101.00"}, {"down", "7", "7.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.amount);
    data::BaseOperationRespJSON reply;
    reply.Response = {{"amount", c.amount}};
    amountRoundResp(reply, c.mode);
    EXPECT_EQ(reply.Response["amount"], c.rounded);
    EXPECT_EQ(reply.Response["orig_amount"], c.amount);
  }
  // Zero is not reformatted: "0" stays "0", where "100" became "100.00". The original amount is
  // still recorded.
  data::BaseOperationRespJSON zero;
  zero.Response = {{"amount", "0"}};
  amountRoundResp(zero, "up");
  EXPECT_EQ(zero.Response["amount"], "0");
  EXPECT_EQ(zero.Response["orig_amount"], "0");

  // The mode is matched by case, so "Up" is no known mode and the reply stays untouched, without
  // even an orig_amount.
  data::BaseOperationRespJSON other;
  other.Response = {{"amount", "1.5"}};
  amountRoundResp(other, "Up");
  EXPECT_EQ(other.Response, (json{{"amount", "1.5"}}));

  // The loyalty amounts are rounded along with the total: 3.3 to 3.00, 6.5 to 7.00 and 10.2 to
  // 10.00, so 3.00 + 7.00 still makes the rounded amount. tb_no_txn_amount is not in the input and
  // comes out as 0.00.
  data::BaseOperationRespJSON loyalty;
  loyalty.Response = {{"amount", "10.2"},
                      {"has_tb_loyalty", "1"},
                      {"tb_usable_lp", "3.3"},
                      {"tb_yes_txn_amount", "6.5"}};
  amountRoundResp(loyalty, "half");
  EXPECT_EQ(loyalty.Response["tb_usable_lp"], "3.00");
  EXPECT_EQ(loyalty.Response["orig_tb_usable_lp"], "3.3");
  EXPECT_EQ(loyalty.Response["tb_yes_txn_amount"], "7.00");
  EXPECT_EQ(loyalty.Response["tb_no_txn_amount"], "0.00");
  EXPECT_EQ(loyalty.Response["amount"], "10.00");
  EXPECT_EQ(loyalty.Response["orig_amount"], "10.2");
}

}  // namespace
}  // namespace app::api
