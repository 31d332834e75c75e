// The tokenless host helpers against simulated hosts: the choice of base address, the request
// client's status table, the repeat of PostData, the result report and the sale completion.
#include "app/util/host_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/random.hpp"
#include "sim/host_sim_fixture.hpp"

namespace {

using app::util::JsonOut;
using nlohmann::ordered_json;
using sim::HostReply;
using ::testing::HasSubstr;

constexpr std::chrono::milliseconds kTimeout{5000};

// The helpers send no token; paths of these tests are token-free.
sim::HostSim::Options TokenFree() {
  sim::HostSim::Options o;
  o.require_bearer = false;
  return o;
}

// Three simulated hosts: the env's own is the main one, `alt1_` and `alt2_` serve as the
// alternative addresses. They have separate CAs, so the client needs one bundle holding all three.
class HostHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    for (auto* alt : {&alt1_, &alt2_}) ASSERT_TRUE(alt->Start());
    // Trust all three hosts' CAs.
    const std::string bundle = env_.dir() + "/bundle.pem";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the settings point to it.
    std::ofstream(bundle) << host().pki().ca_cert << alt1_.pki().ca_cert << alt2_.pki().ca_cert;
    // Changing a copy of the current settings keeps the other values the env may have put there.
    auto s = app::util::GetHostClientSettings();
    s.ca_file = bundle;
    app::util::SetHostClientSettings(s);
  }
  sim::HostSim& host() { return env_.host(); }

  // Destroyed first: the env drops the pools, so the other hosts stop at once.
  sim::HostSim alt1_{TokenFree()}, alt2_{TokenFree()};
  sim::HostTestEnv env_{TokenFree()};
};

// ServerChange pings the main host and moves on to the alternatives in order while the answer is
// 503. A main host that cannot be reached ends the search at once with "005", even with both
// alternatives up.
TEST_F(HostHelpersTest, ServerChangeMatrix) {
  struct Case {
    const char* name;
    int mainPing;  // 0: main host unreachable
    int alt1Ping;
    int alt2Ping;
    bool withAlternatives;
    int chosen;  // 0 main, 1, 2; -1 error "005"
  };
  const Case cases[] = {
      {"main up", 200, 200, 200, true, 0},
      {"main 503, backend1 up", 503, 200, 200, true, 1},
      {"main and backend1 503, backend2 up", 503, 503, 200, true, 2},
      {"all 503", 503, 503, 503, true, -1},
      {"main 503, no alternatives yet", 503, 200, 200, false, -1},
      {"main unreachable", 0, 200, 200, true, -1},
  };
  // Starting and stopping a host yields an address that was really bound but has no listener now,
  // so connecting to it fails.
  sim::HostSim closed;
  ASSERT_TRUE(closed.Start());
  const std::string closedHost = closed.host();
  closed.Stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run server and the alternatives are global and outlive a row, so every row sets both
    // again.
    app::util::SetGlRunServer("https", c.mainPing == 0 ? closedHost : host().host());
    // For the unreachable row the main address is `closedHost`, so the 200 set here is not what
    // ServerChange sees.
    host().SetReply("/ping", HostReply::Status(c.mainPing == 0 ? 200 : c.mainPing));
    alt1_.SetReply("/ping", HostReply::Status(c.alt1Ping));
    alt2_.SetReply("/ping", HostReply::Status(c.alt2Ping));
    if (c.withAlternatives)
      app::util::SetGlPubIsojsonBackends(alt1_.base_url(), alt2_.base_url());
    else
      app::util::SetGlPubIsojsonBackends("", "");
    // The counts below are per row; without this, pings and posts of earlier rows would be
    // included.
    for (auto* h : {&host(), &alt1_, &alt2_}) h->ClearRequests();

    std::string base;
    cvnlib::Err err = app::util::ServerChange(base);
    if (c.chosen < 0) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code, "005");
      EXPECT_THAT(err->Message, HasSubstr("Connection Error"));
      if (c.mainPing == 0) {
        EXPECT_EQ(alt1_.Count("/ping"), 0u);  // no other address tried
      }
      // Among the failing rows just "all 503" meets this condition; its message must also quote
      // the status that was received.
      if (c.mainPing == 503 && c.withAlternatives) {
        EXPECT_THAT(err->Message, HasSubstr("503 Service Unavailable"));
      }
      // A request made meanwhile fails with the client's own code.
      cvnlib::Err send =
          app::util::SendRemoteData("/v1/x", "POST", nullptr, nullptr, JsonOut(), kTimeout);
      ASSERT_TRUE(send);
      // No host sent a 500 here, so this code alone does not tell a missing address from a real
      // server error.
      EXPECT_EQ(send->Code, "HTTP_500");
      EXPECT_THAT(send->Message, HasSubstr("500 Server Problem"));
    } else {
      ASSERT_FALSE(err) << err->Error();
      // The index matches `chosen` in the table: 0 is the main host, 1 and 2 the alternatives.
      sim::HostSim* chosen[] = {&host(), &alt1_, &alt2_};
      EXPECT_EQ(base, c.chosen == 0 ? "https://" + host().host() : chosen[c.chosen]->base_url());
      // The request itself goes to the address that answered.
      const ordered_json body = {{"k", "v"}};
      ASSERT_FALSE(app::util::PostData("/v1/where", &body, JsonOut(), kTimeout));
      // `base` is never passed to PostData, so this count shows that the request client arrives at
      // the same address by itself.
      EXPECT_EQ(chosen[c.chosen]->Count("/v1/where"), 1u);
      auto ping = chosen[c.chosen]->Last("/ping");
      ASSERT_TRUE(ping);
      EXPECT_FALSE(ping->HasHeader("APPNAME"));  // the ping carries no headers of its own
    }
  }
}

// The main host answers 503, so the search reaches the first alternative, which is plain http.
TEST_F(HostHelpersTest, PlainHttpFailoverAddressesAreRefused) {
  host().SetReply("/ping", HostReply::Status(503));
  app::util::SetGlPubIsojsonBackends("http://" + alt1_.host(), alt2_.base_url());
  std::string base;
  cvnlib::Err err = app::util::ServerChange(base);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "005");
  // The second address is https and up, yet it gets no ping: a refused address ends the search
  // instead of being skipped.
  EXPECT_EQ(alt2_.Count("/ping"), 0u);
  EXPECT_TRUE(env_.LogContains("doErr "));
}

// One PUT per status. An empty `code` marks a row that must succeed; the others check the code and
// a part of the message, where the 405 text names the method used.
TEST_F(HostHelpersTest, SendRemoteDataStatusTable) {
  struct Case {
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {200, "", ""},
      {201, "", ""},
      {400, "HTTP_400", "400 Bad Request !!!"},
      {401, "HTTP_401", "401 Authorization !!!"},
      {403, "HTTP_403", "403 Access Denied"},
      {405, "HTTP_405", "405 Wrong Method PUT Not allowed"},
      {500, "HTTP_500", "500 Server Problem"},
      {502, "HTTP_502", "502 Techinical Problem"},
      {504, "HTTP_504", "504 Server Timeout"},
      // Not in the table: errors too.
      {404, "HTTP_404", "HTTP Status 404"},
      {503, "HTTP_503", "HTTP Status 503"},
      {302, "HTTP_302", "HTTP Status 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    host().Push("/v1/t", HostReply::Json({{"status_code", "ok"}, {"seen", 1}}, c.status));
    ordered_json out = {{"untouched", true}};
    const ordered_json body = {{"x", 1}};
    cvnlib::Err err =
        app::util::SendRemoteData("/v1/t", "PUT", &body, nullptr, JsonOut::Into(out), kTimeout);
    if (*c.code == '\0') {
      ASSERT_FALSE(err) << err->Error();
      // 200 and 201 both succeed, but the body is decoded into `out` just for 200. A caller that
      // gets 201 sees no error and no data.
      EXPECT_EQ(out.contains("seen"), c.status == 200);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code, c.code);
      EXPECT_THAT(err->Message, HasSubstr(c.message));
    }
  }
  // The header checks look at the last request, the one answered with 302.
  auto r = host().Last("/v1/t");
  EXPECT_EQ(r->method, "PUT");
  EXPECT_FALSE(r->HasHeader("Authorization"));
  EXPECT_EQ(r->Header("APPNAME"), "CvnProlin");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
}

TEST_F(HostHelpersTest, SendRemoteDataBodiesAndFailures) {
  // A form goes only with POST.
  const std::map<std::string, std::string> form = {{"b", "2"}, {"a", "1 1"}};
  ASSERT_FALSE(app::util::SendRemoteData("/v1/f", "POST", nullptr, &form, JsonOut(), kTimeout));
  // The map sorts its keys, so `a` comes before `b` whatever the order given, and the space in "1
  // 1" is encoded as a plus.
  EXPECT_EQ(host().Last("/v1/f")->body, "a=1+1&b=2");
  ASSERT_FALSE(app::util::SendRemoteData("/v1/f", "GET", nullptr, &form, JsonOut(), kTimeout));
  EXPECT_EQ(host().Last("/v1/f")->body, "");

  HostReply trailing = HostReply::Json({{"n", 1}});
  trailing.trailing = " and more";
  // Three replies queued for the three calls below: valid JSON with text after it, text that is
  // not JSON, and a good reply that comes too late.
  host().Push("/v1/d", trailing);
  host().Push("/v1/d", HostReply::Text("oops", 200));
  HostReply slow = HostReply::Json({{"n", 1}});
  slow.delay = std::chrono::milliseconds(1500);
  host().Push("/v1/d", slow);
  ordered_json out;
  // Decoding stops after the first JSON value, so " and more" is no error.
  ASSERT_FALSE(app::util::PostData("/v1/d", nullptr, JsonOut::Into(out), kTimeout));
  EXPECT_EQ(out["n"], 1);
  cvnlib::Err err = app::util::PostData("/v1/d", nullptr, JsonOut::Into(out), kTimeout);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP");
  EXPECT_THAT(err->Message, HasSubstr("JSON_DECODE"));
  // The reply is held for 1500 ms against a limit of 300 ms. The timeout has the same code "HTTP"
  // as the decode error above, so the code does not separate the two.
  err = app::util::PostData("/v1/d", nullptr, JsonOut::Into(out), std::chrono::milliseconds(300));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP");
}

// The text is balanced, valid JSON with 30000 levels, so its depth is the sole reason to refuse
// it.
TEST_F(HostHelpersTest, ReplyNestedTooDeepIsADecodeError) {
  std::string deep;
  for (int i = 0; i < 30000; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 30000; ++i) deep += "}";
  host().Push("/v1/deep", HostReply::Text(deep, 200));
  ordered_json out;
  cvnlib::Err err = app::util::PostData("/v1/deep", nullptr, JsonOut::Into(out), kTimeout);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP");
  EXPECT_THAT(err->Message, HasSubstr("JSON_DECODE"));
  EXPECT_THAT(err->Message, HasSubstr("nesting deeper than 64 levels"));
  // Deep text after the first value is ignored with the rest of it.
  HostReply trailing = HostReply::Json({{"n", 2}});
  trailing.trailing = deep;
  host().Push("/v1/deep", trailing);
  ASSERT_FALSE(app::util::PostData("/v1/deep", nullptr, JsonOut::Into(out), kTimeout));
  EXPECT_EQ(out["n"], 2);
}

// Each case has its own path, which keeps scripts and counts apart.
TEST_F(HostHelpersTest, PostDataRepeatsOnceAfter401Or403) {
  host().Script("/v1/p", {HostReply::Status(401), HostReply::Json({{"second", true}})});
  ordered_json out;
  ASSERT_FALSE(app::util::PostData("/v1/p", nullptr, JsonOut::Into(out), kTimeout));
  EXPECT_EQ(out["second"], true);
  EXPECT_EQ(host().Count("/v1/p"), 2u);
  // The logged line ends with the code of the first failure, the one that caused the repeat.
  EXPECT_TRUE(env_.LogContains("**** Call RefreshToken PsotData **** :HTTP_401"));

  // The 200 in third place must stay unused: after the second 403 PostData gives up and returns
  // that error.
  host().Script("/v1/q", {HostReply::Status(403), HostReply::Status(403), HostReply::Status(200)});
  cvnlib::Err err = app::util::PostData("/v1/q", nullptr, JsonOut(), kTimeout);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_403");
  EXPECT_EQ(host().Count("/v1/q"), 2u);

  // A 400 is not repeated, so the 200 behind it is never fetched.
  host().Script("/v1/r", {HostReply::Status(400), HostReply::Status(200)});
  err = app::util::PostData("/v1/r", nullptr, JsonOut(), kTimeout);
  ASSERT_TRUE(err);
  EXPECT_EQ(host().Count("/v1/r"), 1u);
}

// The report has members in clear and a sealed part, which the simulated host opens into `opened`.
// The reference number comes from the current process, and so does `_id` when the id argument is
// empty.
TEST_F(HostHelpersTest, RegisterFeedbackBodyAsTheHostSeesIt) {
  env_.Register();
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) {
    p.CvRefNo = "CV-9";
    p.HostID = "HOST-TXN-5";
  });
  ASSERT_FALSE(app::util::RegisterFeedback("", {{"amount", "10.00"}, {"ok", true}}));
  auto r = host().Last("/v1/register");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json["cv_ref_no"], "CV-9");
  EXPECT_EQ(r->json["terminal_id"], sim::kTestTerminalId);
  // No start time is set in this test; it goes out as year 1 rather than being left out, while
  // `start_cmd` is left out.
  EXPECT_EQ(r->json["start_time"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(r->json.contains("start_cmd"));
  EXPECT_FALSE(r->HasHeader("Authorization"));
  EXPECT_TRUE(r->open_error.empty()) << r->open_error;
  // ordered_json compares members in order, so this also fixes `_id` in first place.
  EXPECT_EQ(r->opened, ordered_json({{"_id", "HOST-TXN-5"}, {"amount", "10.00"}, {"ok", true}}));

  // An id among the fields wins; with no id at all `_id` is the empty text.
  ASSERT_FALSE(app::util::RegisterFeedback("given", {{"_id", "field"}}));
  EXPECT_EQ(host().Last("/v1/register")->opened["_id"], "field");
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.HostID.clear(); });
  ASSERT_FALSE(app::util::RegisterFeedback("", {}));
  EXPECT_EQ(host().Last("/v1/register")->opened, ordered_json({{"_id", ""}}));

  // Without a host key nothing can be sealed.
  auto reg = app::data::GlCvSettingData();
  // `reg` is a copy, so the short key has no effect until it is set back.
  reg.NetEncKey = "12";
  app::data::SetGlCvSettingData(reg);
  cvnlib::Err err = app::util::RegisterFeedback("x", {});
  ASSERT_TRUE(err);
  // The code is "Encrypt" and not an HTTP one: the failure is in the sealing, not in the exchange
  // with the host.
  EXPECT_EQ(err->Code, "Encrypt");
}

// The same four members travel twice, in clear and inside the sealed part, and both copies must
// agree.
TEST_F(HostHelpersTest, CompleteTranasctionBodyAsTheHostSeesIt) {
  env_.Register();
  host().Push("/v1/complete", HostReply::Json({{"status_code", "ok"},
                                               {"ret", {{"lottery", "AB123"}, {"n", 2}}},
                                               {"msg", {{"body", ""}}}}));
  app::util::RemoteResponse reply;
  ASSERT_FALSE(app::util::CompleteTranasction("CV-3", "000123", "BILL-77", reply));
  EXPECT_EQ(reply.StatusCode, "ok");
  EXPECT_EQ(reply.Ret.at("lottery"), "AB123");
  auto r = host().Last("/v1/complete");
  ASSERT_TRUE(r);
  const ordered_json clear = {{"terminal_id", sim::kTestTerminalId},
                              {"cv_ref_no", "CV-3"},
                              {"trace_no", "000123"},
                              {"ddtd", "BILL-77"}};
  // Members are compared one by one because the body holds more than these four, the sealed part
  // among them.
  for (const auto& [k, v] : clear.items()) EXPECT_EQ(r->json[k], v) << k;
  ordered_json sealedCopy = clear;
  // The sealed copy also has an empty `service_data`, placed last; the comparison below depends on
  // that position.
  sealedCopy["service_data"] = "";
  EXPECT_EQ(r->opened, sealedCopy);

  host().Push("/v1/complete", HostReply::Status(500));
  cvnlib::Err err = app::util::CompleteTranasction("CV-3", "1", "B", reply);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_500");
  EXPECT_TRUE(env_.LogContains("Remote Connect Failed "));
}

// The key order of the input is kept, "b" before "a". A value that cannot be encoded gives back
// text as well, so a caller cannot count on the result being JSON.
TEST(HostUtilities, StructToJSONAndJsonMarshalAndPrint) {
  EXPECT_EQ(app::util::StructToJSON(ordered_json({{"b", 1}, {"a", "x"}})), R"({"b":1,"a":"x"})");
  // Text that is not UTF-8 cannot be encoded: the error's text takes its place.
  EXPECT_THAT(app::util::StructToJSON(ordered_json(std::string("\xff\xfe"))),
              HasSubstr("invalid UTF-8"));

  // Capture has to start before the print. The expected text has an indent of four spaces and one
  // line break at the end.
  testing::internal::CaptureStdout();
  app::util::JsonMarshalAndPrint(ordered_json({{"status", true}, {"ret", {{"a", 1}}}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\n    \"status\": true,\n    \"ret\": {\n        \"a\": 1\n    }\n}\n");
}

TEST(HostUtilities, GetRandom) {
  auto bytes = app::util::GetRandom(24);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 24u);
  auto scripted = std::make_shared<platform::ScriptedRandomSource>();
  // Makes the secure source fail, so that GetRandom has to answer with an empty result instead of
  // bytes.
  scripted->FailSecure(3, "entropy gone");
  auto old = platform::SetRandomSource(scripted);
  EXPECT_FALSE(app::util::GetRandom(8));
  // The source is shared by the whole process; left in place, the scripted one would also serve
  // the tests that run later.
  platform::SetRandomSource(old);
}

}  // namespace
