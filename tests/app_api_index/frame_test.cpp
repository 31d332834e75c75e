// The frame of POST /: decoding, the operation lock, the reference check, the calling program
// and the dispatch, over HTTP.
#include <future>

#include "fixture.hpp"

namespace indextest {
namespace {

// Sends requests over HTTP and checks both the reply and what each request leaves behind in
// process-wide state: the operation lock, the GlCurrentProc record and the log. The cases follow a
// request inwards: a body that cannot be decoded gets 400 before it is logged, a bad cv_ref_no is
// answered with 003, an unknown service name with E098, and a second request during a sale with
// S005. Refusals after decoding still have HTTP status 200, so those tests read the JSON. The
// record survives from one request to the next, so several tests plant or capture a value first.
TEST_F(IndexTest, BodyThatIsNoEnvelopeIs400AndTouchesNothing) {
  for (const std::string body : {"", "{bad", "[1]", R"({"service_name": 5})",
                                 R"({"service_name": "getInfo", "service_params": [1]})"}) {
    SCOPED_TRACE(body);
    // Cleared for each body, so the missing RequestJSON line below is proved for this body and not
    // blurred by an earlier one.
    env_.ClearLog();
    auto r = PostRaw(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(r.body.empty());
    EXPECT_FALSE(app::data::IsOperationLocked());
    EXPECT_FALSE(env_.LogContains("RequestJSON")) << LogText();
  }
}

TEST_F(IndexTest, BodyNestedTooDeepIs400AndTheServiceGoesOn) {
  // 30,000 levels inside a valid envelope, as a web page on the till's computer could send.
  std::string deep;
  for (int i = 0; i < 30000; ++i) deep += "[";
  for (int i = 0; i < 30000; ++i) deep += "]";
  // The first body hides the depth in an extra member "x" beside a well-formed reference, the
  // second is nothing but brackets. Both must fail on depth alone.
  for (const std::string& body :
       {R"({"service_name":"getInfo","service_params":{"cv_ref_no":"CV1","x":)" + deep + "}}",
        deep}) {
    auto r = PostRaw(body);
    EXPECT_EQ(r.status, 400);
    // The message tells the depth limit apart from an ordinary syntax error, which also gives 400.
    EXPECT_NE(r.body.find("nesting deeper than 64 levels"), std::string::npos) << r.body;
    EXPECT_FALSE(app::data::IsOperationLocked());
    EXPECT_FALSE(env_.LogContains("RequestJSON"));
  }
  // Still serving.
  auto r = PostRaw("{}");
  // "{}" decodes, so 200 only shows that the server is alive; the failed reference is reported
  // inside the JSON.
  EXPECT_EQ(r.status, 200);
}

TEST_F(IndexTest, EmptyEnvelopeFailsTheReferenceAndFreesTheLock) {
  // Plants a name so that the empty ServiceName checked below proves this request overwrote the
  // record, even though it was refused.
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.ServiceName = "before"; });
  auto r = PostRaw("{}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["status"], false);
  EXPECT_EQ(r.json["response"]["Exception"]["ErrorCode"], "003") << r.body;
  EXPECT_EQ(r.json["response"]["Exception"]["ErrorMessage"],
            "Invalid Data 'cv_ref_no' талбар хоосон байна.");
  EXPECT_FALSE(app::data::IsOperationLocked());
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().ServiceName, "");
  // The next request proceeds.
  auto next = Post("getInfo", {{"cv_ref_no", kCvRefNo}});
  EXPECT_EQ(next.json["status"], true) << next.body;
  EXPECT_EQ(next.json["response"]["terminal_id"], sim::kTestTerminalId);
}

TEST_F(IndexTest, ReferenceIsCheckedBeforeTheServiceName) {
  struct Case {
    std::string service;
    ordered_json params;
    std::string code;  // ErrorCode of a refusal, or the response_code
  };
  // The first two rows prove the order: the same unknown service gives 003 without a reference and
  // E098 with a good one. "dosaletransaction" shows that names match by exact case. The getInfo
  // rows fix the limits of cv_ref_no: 18 digits pass, 19 fail, and so do a JSON number and a text
  // with a space.
  const std::vector<Case> cases = {
      {"noSuchService", nullptr, "003"},
      {"noSuchService", {{"cv_ref_no", kCvRefNo}}, "E098"},
      {"dosaletransaction", {{"cv_ref_no", kCvRefNo}}, "E098"},
      {"cancelOperation", {{"cv_ref_no", kCvRefNo}}, ""},
      {"getInfo", {{"cv_ref_no", std::string(18, '7')}}, ""},
      {"getInfo", {{"cv_ref_no", std::string(19, '7')}}, "003"},
      {"getInfo", {{"cv_ref_no", 1234}}, "003"},
      {"getInfo", {{"cv_ref_no", "12 34"}}, "003"},
  };
  // Captured before the loop, because the record may hold an operation from earlier; the test
  // compares with this value instead of expecting an empty one.
  const std::string before = app::data::GlCurrentProc().Snapshot().Operation;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.params.dump());
    auto r = Post(c.service, c.params);
    ASSERT_EQ(r.status, 200);
    // An empty code means success. E098 arrives as response_code, while 003 sits in an Exception
    // object, so the two refusals are read from different places.
    if (c.code.empty()) {
      EXPECT_EQ(r.json["status"], true) << r.body;
    } else if (c.code == "E098") {
      EXPECT_EQ(r.json["status"], false);
      EXPECT_EQ(r.json["response"]["response_code"], "E098") << r.body;
      EXPECT_EQ(r.json["response"]["response_msg"], c.service + " service олдсонгүй");
    } else {
      EXPECT_EQ(r.json["response"]["Exception"]["ErrorCode"], c.code) << r.body;
    }
    // The service name is recorded even when the request is refused or the service does not exist.
    EXPECT_EQ(app::data::GlCurrentProc().Snapshot().ServiceName, c.service);
    EXPECT_FALSE(app::data::IsOperationLocked());
  }
  // No service of these starts the record.
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().Operation, before);
  EXPECT_TRUE(env_.LogContains("Error-Response *** : "));
}

TEST_F(IndexTest, SecondRequestDuringASaleIsRefusedNamingTheSale) {
  sim::Script slow;
  // The terminal acknowledges the sale at once but answers only after 1.5 s. The lock is held
  // during that gap, and the second request has to arrive within it.
  slow.steps.push_back(sim::Expect(0x01, sim::Reply::Ack));
  slow.steps.push_back(sim::Delay(sim::Ms(1500)));
  slow.steps.push_back(sim::SendFrame(sim::Frame(1, 0x01, sim::ops::ReplyElements("000"))));
  terminal().Play(slow);
  auto first = std::async(std::launch::async, [&] { return Post("doSaleTransaction", Sale()); });
  // Waits at most 500 x 5 ms = 2.5 s for the sale's thread to take the lock. Without this wait the
  // second request could win the lock itself.
  for (int i = 0; i < 500 && !app::data::IsOperationLocked(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(app::data::IsOperationLocked());

  auto second = Post("getInfo", {{"cv_ref_no", kCvRefNo}});
  ASSERT_EQ(second.status, 200);
  // The whole reply is compared, so an extra member fails too. A lock refusal has its own shape,
  // status_code and msg, in place of status and response.
  EXPECT_EQ(second.json, ordered_json::parse(R"({"status_code":"ng","msg":{
      "body":"S005 Locked Operation [doSaleTransaction]","code":"S005"}})"))
      << second.body;
  // The refused request must neither take over the lock nor release it.
  EXPECT_EQ(app::data::OperationLockOwner(), "doSaleTransaction");

  auto r = first.get();
  EXPECT_TRUE(terminal().Wait(10s));
  EXPECT_EQ(r.json["status"], true) << r.body;
  EXPECT_EQ(r.json["response"]["response_code"], "000");
  EXPECT_FALSE(app::data::IsOperationLocked());
}

TEST_F(IndexTest, CallingProgramHeaderPrecedence) {
  struct Case {
    Headers headers;
    std::string program;
  };
  // The rows run in this order on one shared record: the last one, without a header, must clear
  // the "ANYCASE" left by the row before it.
  const std::vector<Case> cases = {
      {{{"msp_program_name", "FIRST"}, {"Msp-Program-Name", "SECOND"}}, "FIRST"},
      {{{"Msp-Program-Name", "SECOND"}}, "SECOND"},
      {{{"MSP_PROGRAM_NAME", "ANYCASE"}}, "ANYCASE"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = Run(sim::ops::OneReply(0x57, sim::ops::ReplyElements("000")), "vykPing",
                 {{"cv_ref_no", kCvRefNo}}, c.headers);
    EXPECT_EQ(r.json["status"], true) << r.body;
    EXPECT_EQ(app::data::GlCurrentProc().Snapshot().ProgramName, c.program);
    // The program name must also reach the terminal, as element DB2F of the 0x57 request.
    EXPECT_EQ(SentValue(0x57, "DB2F"), c.program);
  }
}

}  // namespace
}  // namespace indextest
