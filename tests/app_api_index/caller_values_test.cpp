// Caller values that reach the host's headers (the reference number, the calling program's
// name, a sub-terminal program name) on every route that takes them: a value that breaks its
// rule is answered with the route's "003" before the terminal or the host hears of it, and one
// that got into the current-operation record anyway cannot make the token renewal fail and
// so erase the registration.
#include "app/api/requests.hpp"
#include "app/backend/access_token.hpp"
#include "fixture.hpp"

namespace indextest {
namespace {

const std::string k9000Digits(9000, '7');

// The error code of a refusal, in whichever form the route answers.
std::string RefusalCode(const HttpReply& r) {
  if (!r.json.is_object()) return "<no JSON>";
  if (r.json.contains("response") && r.json["response"].is_object()) {
    const auto& resp = r.json["response"];
    if (resp.contains("Exception")) return resp["Exception"].value("ErrorCode", "");
    return resp.value("ErrorCode", "");
  }
  if (r.json.contains("msg") && r.json["msg"].is_object()) return r.json["msg"].value("code", "");
  return "<no code>";
}

class CallerValuesTest : public IndexTest {
 protected:
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body,
                 const Headers& headers) {
    return SendTo(server_->Port(), method, path, body, headers);
  }
};

TEST_F(CallerValuesTest, HostileValuesAreRefusedWithTheRouteCodeBeforeAnyHostCall) {
  struct Case {
    const char* name;
    std::string method, path, body;
    Headers headers;
    // The HTTP server itself refuses a header with a control byte, before any route runs.
    long status = 200;
  };
  const auto kiosk = [](const std::string& service, const ordered_json& params) {
    return Envelope(service, params);
  };
  const ordered_json cancel = {{"cv_ref_no", kCvRefNo}, {"prg_name", ""}};
  const Headers longName = {{"msp_program_name", std::string(9000, 'P')}};
  const std::vector<Case> cases = {
      // POST /: the caller's program name by either header, also from any web page.
      {"index, 9000-byte msp_program_name", "POST", "/", Envelope("doSaleTransaction", Sale()),
       longName},
      {"index, 9000-byte Msp-Program-Name",
       "POST",
       "/",
       Envelope("doSaleTransaction", Sale()),
       {{"Msp-Program-Name", std::string(9000, 'P')}}},
      {"index, program name from a web page as text/plain",
       "POST",
       "/",
       Envelope("doSaleTransaction", Sale()),
       {{"msp_program_name", std::string(9000, 'P')},
        {"Origin", "http://evil.example"},
        {"Content-Type", "text/plain"}}},
      {"index, 65-byte program name",
       "POST",
       "/",
       Envelope("doSaleTransaction", Sale()),
       {{"msp_program_name", std::string(65, 'P')}}},
      {"index, control byte in the program name",
       "POST",
       "/",
       Envelope("doSaleTransaction", Sale()),
       {{"msp_program_name", "Till\x01One"}},
       400},
      {"index, C1 control in the program name",
       "POST",
       "/",
       Envelope("doSaleTransaction", Sale()),
       {{"msp_program_name", "Till\xC2\x85One"}}},
      {"index, program name that is no UTF-8",
       "POST",
       "/",
       Envelope("doSaleTransaction", Sale()),
       {{"msp_program_name", "Till\xC3"}}},
      {"index, 9000-byte prg_name",
       "POST",
       "/",
       Envelope("doSaleTransaction",
                {{"cv_ref_no", kCvRefNo}, {"amount", "10.00"}, {"prg_name", k9000Digits}}),
       {}},
      // POST /kiosk/v1: the validators that only asked for a reference, and the header.
      {"kiosk cancelTxn, 9000 digits",
       "POST",
       "/kiosk/v1",
       kiosk("cancelTxn", {{"cv_ref_no", k9000Digits}, {"prg_name", ""}}),
       {}},
      {"kiosk cancelTxn, CR LF",
       "POST",
       "/kiosk/v1",
       kiosk("cancelTxn", {{"cv_ref_no", "CV1\r\nX-Evil: 1"}, {"prg_name", ""}}),
       {}},
      {"kiosk cancelTxn, tab",
       "POST",
       "/kiosk/v1",
       kiosk("cancelTxn", {{"cv_ref_no", "CV\t1"}, {"prg_name", ""}}),
       {}},
      {"kiosk cancelTxn, empty",
       "POST",
       "/kiosk/v1",
       kiosk("cancelTxn", {{"cv_ref_no", ""}, {"prg_name", ""}}),
       {}},
      {"kiosk cancelTxn, 9000-byte prg_name",
       "POST",
       "/kiosk/v1",
       kiosk("cancelTxn", {{"cv_ref_no", kCvRefNo}, {"prg_name", k9000Digits}}),
       {}},
      {"kiosk cancelTxn, 9000-byte program name", "POST", "/kiosk/v1", kiosk("cancelTxn", cancel),
       longName},
      {"kiosk trevoInquiry, 9000 digits",
       "POST",
       "/kiosk/v1",
       kiosk("trevoInquiry", {{"cv_ref_no", k9000Digits}, {"payment_request_id", "PR1"}}),
       {}},
      {"kiosk trevoInquiry, control byte",
       "POST",
       "/kiosk/v1",
       kiosk("trevoInquiry", {{"cv_ref_no", "CV\x01"}, {"payment_request_id", "PR1"}}),
       {}},
      {"kiosk confirmSaleCompleted, 9000 digits",
       "POST",
       "/kiosk/v1",
       kiosk("confirmSaleCompleted",
             {{"cv_ref_no", k9000Digits}, {"trace_no", "1"}, {"ddtd", "D1"}}),
       {}},
      // The set-up page's terminal handlers.
      {"echo, 9000-byte program name", "GET", "/ajax/echo", "", longName},
      {"key download, 9000-byte program name", "GET", "/ajax/skey", "", longName},
      {"version, 9000-byte program name", "POST", "/ajax/version", "{}", longName},
      {"init-trc, 9000-byte program_name",
       "POST",
       "/ajax/init-trc",
       "{}",
       {{"program_name", std::string(9000, 'P')}}},
      {"init-trc-other, 9000-byte prg_name",
       "POST",
       "/ajax/init-trc-other",
       ordered_json{{"prg_name", k9000Digits},
                    {"trc", "T"},
                    {"terminal_id", "T2"},
                    {"email", "e@example.com"},
                    {"password", "p"}}
           .dump(),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t hostBefore = host().Requests().size();
    const size_t framesBefore = terminal().frames().size();
    const HttpReply r = Call(c.method, c.path, c.body, c.headers);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(RefusalCode(r), "003") << r.body;
    }
    EXPECT_EQ(host().Requests().size(), hostBefore);
    EXPECT_EQ(terminal().frames().size(), framesBefore);
    EXPECT_TRUE(app::data::ReadConfig().IsInitialised());
    EXPECT_FALSE(app::data::IsOperationLocked());
  }
}

TEST_F(CallerValuesTest, ProgramNamesWithinTheRuleStillPass) {
  // 64 bytes of text, blanks and Cyrillic letters included, is a name; no header is no name.
  for (const Headers& headers :
       {Headers{{"msp_program_name", std::string(64, 'P')}},
        Headers{{"msp_program_name", "Till One ~!@#$%^&*()"}},
        Headers{{"msp_program_name", "\xD0\x9A\xD0\xB0\xD1\x81\xD1\x81 1"}}, Headers{}}) {
    auto r = Run(
        sim::ops::WithHostRequest(0x01, "SALE", sim::ops::ReplyElements("000", {{"DD10", kPan}})),
        "doSaleTransaction", Sale(), headers);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["response"]["response_code"], "000") << r.body;
    const auto sale = host().Last("/v1/sale");
    ASSERT_TRUE(sale);
    const std::string name = headers.empty() ? "-" : headers.front().second;
    EXPECT_EQ(sale->Header("Program-Name"), name + " [NORMAL]");
    EXPECT_EQ(sale->Header("Cv-Ref-No"), kCvRefNo);
  }
}

TEST_F(CallerValuesTest, AHostileValueInTheRecordNeverMakesTheTokenRenewalResetTheRegistration) {
  // Values no route lets through, put into the record directly: the stored token has run out,
  // so the next host call is the token renewal, and a host refuses a header line of 9000 bytes
  // with 400, which twice for the bridge's own terminal erases the registration.
  app::data::GlCurrentProc().ProcessingStart(k9000Digits, "", "SALE",
                                             std::string(9000, 'P') + "\r\nX-Injected: 1");
  std::string token;
  cvnlib::Err err = app::backend::GetAccessToken(false, token);
  EXPECT_TRUE(app::data::ReadConfig().IsInitialised());
  ASSERT_FALSE(err) << err->Error();
  EXPECT_FALSE(token.empty());
  const auto requests = host().Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& req : requests) {
    SCOPED_TRACE(req.path);
    EXPECT_FALSE(req.HasHeader("X-Injected"));
    EXPECT_EQ(req.Header("Cv-Ref-No"), k9000Digits.substr(0, app::api::kCvRefNoMaxBytes));
    const std::string name = req.Header("Program-Name");
    EXPECT_EQ(name, std::string(64, 'P') + " [NORMAL]");
    for (const auto& [k, v] : req.headers) EXPECT_LE(v.size(), 512u) << k;
  }
}

}  // namespace
}  // namespace indextest
