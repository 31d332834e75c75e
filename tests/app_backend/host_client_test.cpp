// The host client against a simulated host on loopback HTTPS: status table, transport
// failures, reply decoding, standard headers, redirects and the sealed envelope.
#include "app/backend/host_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/backend/access_token.hpp"
#include "app/crypto/envelope.hpp"
#include "sim/host_sim_fixture.hpp"

namespace {

using app::backend::Form;
using app::backend::GetCorvaneHTTPBackend;
using app::backend::GetCorvaneHTTPResponse;
using app::backend::GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption;
using app::util::JsonOut;
using nlohmann::ordered_json;
using sim::HostReply;
using sim::kTestTerminalId;
using sim::kTestTerminalSn;
using ::testing::HasSubstr;

constexpr std::chrono::milliseconds kCallTimeout{5000};

// Without this option the host would want a token on each request, and the tests that post with an
// empty token could not get their reply.
sim::HostSim::Options Open() {
  sim::HostSim::Options o;
  o.require_bearer = false;
  return o;
}

class HostClientTest : public ::testing::Test {
 protected:
  // The options go in through the constructor because the environment builds its host from them.
  // The bridge is not registered here; a test that needs a registration calls Register itself.
  HostClientTest() : env_(Open()) {}
  void SetUp() override { ASSERT_TRUE(env_.ok()) << env_.error(); }
  sim::HostSim& host() { return env_.host(); }

  // A null out passes an empty JsonOut, so the reply is not decoded into anything. An empty token
  // sends no Authorization header.
  cvnlib::Err Post(const std::string& path, ordered_json* out = nullptr,
                   std::string_view token = "") {
    const ordered_json body = {{"q", 1}};
    return GetCorvaneHTTPBackend(&body, nullptr, path, kCallTimeout, token,
                                 out ? JsonOut::Into(*out) : JsonOut());
  }

  sim::HostTestEnv env_;
};

TEST_F(HostClientTest, StatusTable) {
  struct Case {
    int status;
    const char* code;  // "" for success
    const char* message;
  };
  // The first three succeed and the listed failures have their own texts. 501 and 505 show that
  // the server error text is tied to single codes and not to the whole 5xx range, and 300 and 304
  // must come back as errors too.
  const Case cases[] = {
      {200, "", ""},
      {201, "", ""},
      {204, "", ""},
      {400, "HTTP_400", "400 Bad Request !!!"},
      {401, "HTTP_401", "401 Authorization !!!"},
      {403, "HTTP_403", "403 Access Denied"},
      {404, "HTTP_404", "404 Not Found"},
      {405, "HTTP_405", "405 Wrong Method Not allowed"},
      {500, "HTTP_500", "Server Error Status: 500"},
      {502, "HTTP_502", "Server Error Status: 502"},
      {503, "HTTP_503", "Server Error Status: 503"},
      {504, "HTTP_504", "Server Error Status: 504"},
      // Not listed: failures all the same, never a silent success.
      {402, "HTTP_402", "HTTP Status 402"},
      {418, "HTTP_418", "HTTP Status 418"},
      {501, "HTTP_501", "HTTP Status 501"},
      {505, "HTTP_505", "HTTP Status 505"},
      {304, "HTTP_304", "HTTP Status 304"},
      {300, "HTTP_300", "HTTP Status 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Every reply that has a body says ok in it, including the failures, so a client that judged
    // by the body instead of the status would fail here.
    HostReply reply = HostReply::Json({{"status_code", "ok"}, {"seen", true}}, c.status);
    // HTTP allows no body with 204 and 304.
    if (c.status == 204 || c.status == 304) reply.body.clear();
    host().Push("/v1/status", reply);
    // The value starts with known content, so a write into it shows, even one made before an error
    // is returned.
    ordered_json out = {{"untouched", true}};
    cvnlib::Err err = Post("/v1/status", &out);
    if (*c.code == '\0') {
      EXPECT_FALSE(err) << err->Error();
      // Only 200 is decoded. 201 has the same body as 200, and yet the caller's value must stay as
      // it was.
      if (c.status == 200)
        EXPECT_EQ(out["seen"], true);
      else
        EXPECT_EQ(out, ordered_json({{"untouched", true}}));  // other 2xx: nothing decoded
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code, c.code);
      EXPECT_THAT(err->Message, HasSubstr(c.message));
      EXPECT_EQ(out, ordered_json({{"untouched", true}}));
    }
  }
  // Each case must have used up its own reply; one left over would shift the replies of the cases
  // after it.
  EXPECT_EQ(host().Pending("/v1/status"), 0u);
  EXPECT_TRUE(env_.LogContains("HTTP Resp Status Code Err: 400"));
}

// A failure below HTTP has the bare code 503. A 503 status sent by the host is HTTP_503, as in the
// table above, and callers can tell the two apart by that prefix.
TEST_F(HostClientTest, NoReplyGives503AndClearsTheInternetFlag) {
  // A second host whose CA the client does not trust, and a port nobody listens on.
  sim::HostSim stranger(Open());
  ASSERT_TRUE(stranger.Start());
  sim::HostSim closed(Open());
  ASSERT_TRUE(closed.Start());
  // The address is read while the host still runs, and stopping it then leaves a port that refuses
  // connections.
  const std::string closedHost = closed.host();
  closed.Stop();

  struct Case {
    const char* name;
    std::string host;
    const char* detail;
  };
  const Case cases[] = {
      {"refused", closedHost, "HTTP Err: "},
      {"untrusted certificate", stranger.host(), "HTTP Err: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to true before each case, so that the false checked below must come from this call and
    // not from the case before.
    app::data::GlDeviceInfo().SetLinvarInternetStatus(true);
    // Both cases keep the client as it is and change only the server it is pointed to.
    app::util::SetGlRunServer("https", c.host);
    cvnlib::Err err = Post("/v1/anything");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "503");
    EXPECT_THAT(err->Message, HasSubstr(c.detail));
    EXPECT_FALSE(app::data::GlDeviceInfo().GetLinvarInternetStatus());
  }
  EXPECT_EQ(stranger.Count("/v1/anything"), 0u);  // the handshake failed before any request
}

TEST_F(HostClientTest, TimeoutBeforeTheReplyIs503) {
  HostReply slow = HostReply::Json({{"status_code", "ok"}});
  // The reply would come after 1500 ms, while the call below allows 300 ms, so the client gives up
  // long before the host answers.
  slow.delay = std::chrono::milliseconds(1500);
  host().Push("/v1/slow", slow);
  app::data::GlDeviceInfo().SetLinvarInternetStatus(true);
  const ordered_json body = {{"q", 1}};
  cvnlib::Err err = GetCorvaneHTTPBackend(&body, nullptr, "/v1/slow",
                                          std::chrono::milliseconds(300), "", JsonOut());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "503");
  // A timeout counts as having no connection, just like a refused one.
  EXPECT_FALSE(app::data::GlDeviceInfo().GetLinvarInternetStatus());
}

TEST_F(HostClientTest, ReplyBodies) {
  struct Case {
    const char* name;
    HostReply reply;
    const char* code;  // "" for success
    const char* message;
    ordered_json decoded;
  };
  HostReply trailing = HostReply::Json({{"status_code", "ok"}, {"n", 7}});
  // Text after the first complete JSON value is ignored, so this reply still decodes to the two
  // members before it.
  trailing.trailing = "\n<html>proxy footer</html>";
  // The padding makes the body long enough for the connection to break in the middle of it. The
  // status has arrived by then, so the error is 009 for an unreadable reply and not 503 for no
  // reply.
  HostReply dropped = HostReply::Json({{"status_code", "ok"}, {"pad", std::string(4000, 'x')}});
  dropped.drop = true;
  const Case cases[] = {
      {"empty body", HostReply::Text("", 200), "009", "*** decErr Err: ", nullptr},
      {"not JSON", HostReply::Text("<html>busy</html>", 200), "009", "*** decErr Err: ", nullptr},
      {"JSON then text", trailing, "", "", {{"status_code", "ok"}, {"n", 7}}},
      {"dropped mid-body", dropped, "009", "Интернэт сүлжээний алдаа", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host().Push("/v1/body", c.reply);
    // A fresh value for each case, so that nothing decoded earlier can pass for the result of this
    // one.
    ordered_json out;
    cvnlib::Err err = Post("/v1/body", &out);
    if (*c.code == '\0') {
      ASSERT_FALSE(err) << err->Error();
      EXPECT_EQ(out, c.decoded);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code, c.code);
      EXPECT_THAT(err->Message, HasSubstr(c.message));
    }
  }
}

TEST_F(HostClientTest, ReplyOfTheWrongShapeForTheRecordIs009) {
  // The body is valid JSON, but status_code is a number where the record wants a string. The
  // failed conversion must come back as an error and not escape as an exception.
  host().Push("/v1/shape", HostReply::Json({{"status_code", 5}}));
  app::data::BaseStringResponseJSON out;
  const ordered_json body = ordered_json::object();
  cvnlib::Err err =
      GetCorvaneHTTPBackend(&body, nullptr, "/v1/shape", kCallTimeout, "", JsonOut::Into(out));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "009");
  // An empty body without an out value is fine: nothing is read into anything.
  host().Push("/v1/shape", HostReply::Text("", 200));
  EXPECT_FALSE(GetCorvaneHTTPBackend(&body, nullptr, "/v1/shape", kCallTimeout, "", JsonOut()));
}

TEST_F(HostClientTest, HeadersOfARegisteredBridgeDuringAnOperation) {
  // After registration the configuration has its own model, reader and version. The values set
  // below for the running operation must win over them.
  env_.Register();
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) {
    p.CvRefNo = "REF-77";
    p.TerminalID = "13100101";
    p.ReaderID = "RD-9";
    p.Model = "Q80S";
    p.TermAppVersion = "3.0.1";
    p.TermAppName = "OPAPP";
    p.PosFirmware = "FW-12";
    p.ProgramName = "Kassa";
    p.PrgName = "SUB1";
  });
  // The sub-terminal program is only named in Program-Name here (no sealed call).
  host().AcceptToken("tok-1");
  // The path has no leading slash, and the request still arrives under /v1/api/loyalty_card.
  ASSERT_FALSE(Post("v1/api/loyalty_card", nullptr, "tok-1"));
  auto r = host().Last("/v1/api/loyalty_card");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Version"), "3.0.1");  // the terminal application's, not prolin_version
  EXPECT_EQ(r->Header("Cv-Ref-No"), "REF-77");
  EXPECT_EQ(r->Header("Pos-Firmware"), "FW-12");
  EXPECT_EQ(r->Header("Model"), "Q80S");
  // Several values go out under two header names; both must be sent and carry the same text.
  EXPECT_EQ(r->Header("TERMAPPNAME"), "OPAPP");
  EXPECT_EQ(r->Header("Term-App-Name"), "OPAPP");
  EXPECT_EQ(r->Header("Terminal-Id"), "13100101");
  EXPECT_EQ(r->Header("READERID"), "RD-9");
  EXPECT_EQ(r->Header("Program-Name"), "Kassa [NORMAL] Prg: SUB1");
  EXPECT_EQ(r->Header("AppVersion"), "560");
  EXPECT_EQ(r->Header("APPNAME"), "CvnProlin");
  EXPECT_EQ(r->Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r->Header("Backend-Address"), "https://" + host().host());
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->Header("build"), "2099-01-01 No Setup");
  EXPECT_THAT(r->Header("User-Agent"),
              HasSubstr("Corvane linvarro/1.0.4.60 (windows; 386; Build: 2099-01-01 No Setup;"));
  EXPECT_THAT(r->Header("User-Agent"), HasSubstr("Terminal-Id: 13100101; Serial-No: SN-5501)"));
  EXPECT_THAT(r->Header("CVNVERSION"), HasSubstr("Corvane linvarro/"));
  const std::string stamp = r->Header("TERMINALDATETIME");
  // Nineteen characters is the length of a date and time such as 2026-12-01 10:20:30. The exact
  // time is not compared, only that both headers have the same one.
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(r->Header("Terminal-Date-Time"), stamp);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(r->header_problems.empty()) << r->header_problems.front();
  EXPECT_TRUE(r->HasHeader("Accept") == false);
  EXPECT_FALSE(r->HasHeader("Accept-Encoding"));  // no compressed replies asked for
}

// Carriage return and line feed end a header line in HTTP, so a value that kept them could add
// headers or even start a second request. They are expected to be dropped, with the rest of the
// value joined together.
TEST_F(HostClientTest, ControlBytesInTerminalValuesAddNoHeader) {
  env_.Register();
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) {
    // A zero byte inside the literal would end the string there, so it is appended as a single
    // character.
    c.AppSettings.ProlinVersion = std::string("5.1\r\nX-Injected-Too: yes") + '\0';
  });
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) {
    p.CvRefNo = "REF-78";
    p.TerminalID = "13100101";
    p.Model = "Q80\r\nX-Injected: yes";
    p.TermAppVersion = "3.0\n\n";
    p.PosFirmware = "FW\r\n\r\nGET / HTTP/1.1";
    // The length is given because the literal has a zero byte in it: R, D, zero, -, 9 and the
    // delete character make six. Dropping the two control bytes leaves RD-9.
    p.ReaderID = std::string("RD\0-9\x7f", 6);
  });
  host().AcceptToken("tok-2");
  ASSERT_FALSE(Post("v1/api/loyalty_card", nullptr, "tok-2"));
  auto r = host().Last("/v1/api/loyalty_card");
  ASSERT_TRUE(r);
  // Looks at the names and not the values, as the harmless remains of the text may well stand
  // inside a value.
  for (const auto& [name, value] : r->headers) {
    EXPECT_EQ(name.find("Injected"), std::string::npos) << name;
    EXPECT_EQ(name.find("GET"), std::string::npos) << name;
  }
  // The value was "Q80", a line break and "X-Injected: yes". What would have been a header of its
  // own is now the tail of this one.
  EXPECT_EQ(r->Header("Model"), "Q80X-Injected: yes");
  EXPECT_EQ(r->Header("Version"), "3.0");
  EXPECT_EQ(r->Header("Pos-Firmware"), "FWGET / HTTP/1.1");
  EXPECT_EQ(r->Header("Reader-Id"), "RD-9");
  EXPECT_EQ(r->Header("AppVersion"), "5.1X-Injected-Too: yes");
  EXPECT_EQ(r->Header("Authorization"), "Bearer tok-2");
  // The firmware text contains a complete request line for "/", and the host must not have seen it
  // as a request.
  EXPECT_EQ(host().Count("/"), 0u);
}

// With no operation running, version, model and reader come from the registration. Program-Name
// has a dash in place of the name, and headers for values that only an operation has are left out
// instead of being sent empty.
TEST_F(HostClientTest, HeadersOfARegisteredBridgeOutsideAnOperation) {
  env_.Register();
  ASSERT_FALSE(Post("/v1/h"));
  auto r = host().Last("/v1/h");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Version"), "2.1.7");  // the configuration's version
  EXPECT_EQ(r->Header("Model"), "Q80");
  EXPECT_EQ(r->Header("Reader-Id"), kTestTerminalSn);
  EXPECT_EQ(r->Header("Program-Name"), "- [NORMAL]");
  EXPECT_FALSE(r->HasHeader("Cv-Ref-No"));
  EXPECT_FALSE(r->HasHeader("Pos-Firmware"));
  EXPECT_FALSE(r->HasHeader("Authorization"));  // an empty token sends none
  EXPECT_TRUE(r->HasHeader("TERMINALDATETIME"));
}

// Without a registration the model has a fixed placeholder, while the headers that identify the
// terminal are left out. The time headers go with them, although a registered bridge sends those
// even outside an operation.
TEST_F(HostClientTest, HeadersOfAnUnregisteredBridge) {
  ASSERT_FALSE(Post("/v1/u"));
  auto r = host().Last("/v1/u");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Model"), "NotDefined");
  EXPECT_EQ(r->Header("Version"), "");  // prolin_version, not configured
  for (const char* h : {"TERMINALDATETIME", "Terminal-Date-Time", "TERMINALID", "Terminal-Id",
                        "READERID", "Reader-Id", "TERMAPPNAME", "Cv-Ref-No"})
    EXPECT_FALSE(r->HasHeader(h)) << h;
}

// A token is passed in on purpose: this path drops it. With neither a JSON body nor a form the
// request becomes a GET.
TEST_F(HostClientTest, CheckVersionCarriesNoAuthorization) {
  ASSERT_FALSE(
      GetCorvaneHTTPResponse(nullptr, nullptr, "/v1/api/check_version", "tok-9", JsonOut()));
  auto r = host().Last("/v1/api/check_version");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_FALSE(r->HasHeader("Authorization"));
  EXPECT_EQ(r->body, "");
}

TEST_F(HostClientTest, FormPostHasItsKeysInAscendingOrder) {
  // The keys are given out of order, and the values need encoding: a space, an ampersand and a
  // letter outside ASCII.
  const Form form = {{"zeta", "last"}, {"alpha", "a b&c"}, {"mid", "é"}};
  ASSERT_FALSE(GetCorvaneHTTPBackend(nullptr, &form, "/v1/form", kCallTimeout, "", JsonOut()));
  auto r = host().Last("/v1/form");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->Header("Content-Type"), "application/x-www-form-urlencoded");
  // The space becomes a plus sign, & becomes %26 so that it does not split the pair, and é is sent
  // as its two UTF-8 bytes C3 A9.
  EXPECT_EQ(r->body, "alpha=a+b%26c&mid=%C3%A9&zeta=last");
  EXPECT_EQ(r->form.at("alpha"), "a b&c");
}

TEST_F(HostClientTest, DefaultTimeouts) {
  EXPECT_EQ(app::backend::DefaultTimeout("/v1/access_token"), std::chrono::seconds(5));
  EXPECT_EQ(app::backend::DefaultTimeout("/ping"), std::chrono::seconds(5));
  // The short timeout goes by the exact path: one more slash and the call gets the 90 seconds of
  // ordinary calls.
  EXPECT_EQ(app::backend::DefaultTimeout("/ping/"), std::chrono::seconds(90));
  EXPECT_EQ(app::backend::DefaultTimeout("/v1/sale"), std::chrono::seconds(90));
}

// This changes settings that the whole process shares, so they are saved first and put back at the
// end. The checks in between are EXPECT, which lets the test go on to that last line after a
// failure.
TEST(HostClientSettings, HostNamesFollowTheRunModeAndTheEnvironment) {
  const auto saved = app::util::GetHostClientSettings();
  app::util::SetHostClientSettings({});
  EXPECT_EQ(app::util::HostNameForRunMode("PROD"), "api.linvarro.corvane.mn");
  // Only PROD leads to the production host; any other mode tried here, even an empty one, gets the
  // staging host.
  for (const char* mode : {"STAGE", "DEV", ""})
    EXPECT_EQ(app::util::HostNameForRunMode(mode), "stage-api.linvarro.corvane.mn") << mode;
  ::setenv(app::util::kEnvStagingHost, "127.0.0.1:4443", 1);
  ::setenv(app::util::kEnvClientId, "id-from-env", 1);
  // The variables count at the moment of loading. They are removed straight afterwards, so the
  // checks below see what was loaded and not the environment.
  app::util::LoadHostClientSettingsFromEnv();
  ::unsetenv(app::util::kEnvStagingHost);
  ::unsetenv(app::util::kEnvClientId);
  EXPECT_EQ(app::util::HostNameForRunMode("DEV"), "127.0.0.1:4443");
  // Overriding the staging host must leave the production name alone.
  EXPECT_EQ(app::util::HostNameForRunMode("PROD"), "api.linvarro.corvane.mn");
  EXPECT_EQ(app::util::GetHostClientSettings().client_id, "id-from-env");
  app::util::SetHostClientSettings(saved);
}

// The address fails before a connection is tried, so the code is 008 and not the 503 of a host
// that does not answer.
TEST_F(HostClientTest, MalformedAddressIs008WithNothingSent) {
  app::util::SetGlRunServer("https", "bad host name");
  cvnlib::Err err = Post("/v1/x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "008");
  EXPECT_TRUE(env_.LogContains("NewRequest Error fullURL : https://bad host name/v1/x"));
}

TEST_F(HostClientTest, RedirectsAreFollowedOnlyOverHttpsAndKeepTheTokenHome) {
  // Same host: followed, the final reply decides.
  host().Push("/v1/old", HostReply::Redirect("/v1/new", 307));
  host().Push("/v1/new", HostReply::Json({{"status_code", "ok"}, {"moved", 1}}));
  host().AcceptToken("tok-home");
  ordered_json out;
  ASSERT_FALSE(Post("/v1/old", &out, "tok-home"));
  EXPECT_EQ(out["moved"], 1);
  EXPECT_EQ(host().Last("/v1/new")->Header("Authorization"), "Bearer tok-home");

  // Another host (trusted through a bundle of both CAs): followed, but without the token.
  sim::HostSim other(Open());
  ASSERT_TRUE(other.Start());
  const std::string bundle = env_.dir() + "/bundle.pem";
  // The client takes a single CA file, so both certificates are written one after the other. The
  // stream is a temporary and closes at the end of this statement, before the client can read the
  // file.
  std::ofstream(bundle) << host().pki().ca_cert << other.pki().ca_cert;
  auto settings = app::util::GetHostClientSettings();
  settings.ca_file = bundle;
  app::util::SetHostClientSettings(settings);
  host().Push("/v1/away", HostReply::Redirect(other.base_url() + "/v1/there", 307));
  ASSERT_FALSE(Post("/v1/away", &out, "tok-home"));
  auto there = other.Last("/v1/there");
  ASSERT_TRUE(there);
  // The token belongs to the first host, and sending it along would hand it to whoever the
  // redirect names.
  EXPECT_FALSE(there->HasHeader("Authorization"));

  // Plain http: refused, no reply.
  host().Push("/v1/plain", HostReply::Redirect("http://127.0.0.1:1/v1/x", 302));
  cvnlib::Err err = Post("/v1/plain", &out, "tok-home");
  ASSERT_TRUE(err);
  // The redirect itself was received, but the call ends with the same code as if no host had
  // answered.
  EXPECT_EQ(err->Code, "503");
}

TEST_F(HostClientTest, NoProxyWhateverTheEnvironmentSays) {
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("all_proxy", "http://127.0.0.1:1", 1);
  // A new transport has no open connections, so the call below must connect while the proxy
  // variables are set. They point to port 1, and a client that obeyed them would fail.
  app::util::SetGlHTTPTransport(std::make_shared<app::util::CurlTransport>());
  cvnlib::Err err = Post("/v1/direct");
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("all_proxy");
  EXPECT_FALSE(err) << err->Error();
  // The request must have reached the host itself.
  EXPECT_EQ(host().Count("/v1/direct"), 1u);
}

TEST_F(HostClientTest, ConnectionsAreReused) {
  // A pool of its own, so that the idle count at the end covers just the connections of this test.
  auto pool = std::make_shared<app::util::CurlTransport>();
  app::util::SetGlHTTPTransport(pool);
  std::vector<std::thread> workers;
  // Several threads add to it at once. A plain int would be a data race.
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (Post("/v1/many")) ++failures;
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures, 0);
  // Six threads with five calls each make 30 requests.
  EXPECT_EQ(host().Count("/v1/many"), 30u);
  // At least one connection must have been handed back for reuse, and no more than ten may stay
  // open.
  EXPECT_GE(pool->IdleCount(), 1u);
  EXPECT_LE(pool->IdleCount(), 10u);
}

TEST_F(HostClientTest, DebugLinesMaskSecrets) {
  // The secrets sit in four places: a top-level member, a nested one, the reply and the bearer
  // token. Masking that looks only at the top level of a body would let the nested key through.
  const ordered_json body = {{"auth_pass", "hunter2-secret"},
                             {"nested", {{"network_encryption_key", "ABCDEF0123456789"}}}};
  host().Push("/v1/reg", HostReply::Json({{"status_code", "ok"},
                                          {"ret", {{"access_token", "tok-in-reply-123"}}}}));
  host().AcceptToken("tok-secret-456");
  ordered_json out;
  ASSERT_FALSE(GetCorvaneHTTPBackend(&body, nullptr, "/v1/reg", kCallTimeout, "tok-secret-456",
                                     JsonOut::Into(out)));
  for (const std::string& line : env_.Log()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("hunter2-secret")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("ABCDEF0123456789")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("tok-secret-456")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("tok-in-reply-123")));
  }
  // These lines prove that header, request and reply were logged at all; with no debug output the
  // checks above would pass without testing anything.
  EXPECT_TRUE(env_.LogContains("Authorization:[Bearer ****]"));
  EXPECT_TRUE(env_.LogContains("POSTDataJSON"));
  EXPECT_TRUE(env_.LogContains("(RESP): "));
}

// --- the sealed call ---

class SealedCallTest : public HostClientTest {
 protected:
  void SetUp() override {
    HostClientTest::SetUp();
    // Must come before the token is sealed below, because sealing uses a key from the
    // configuration that registration fills in.
    env_.Register();
    // A stored token far from its expiry, so the call needs no grant.
    app::backend::TokenDataJSON t;
    t.AccessToken = "tok-sealed";
    t.RefreshToken = "ref-sealed";
    t.ExpiresIn = app::backend::LocalDateTimeIn(std::chrono::hours(1));
    std::string stored;
    ASSERT_FALSE(app::backend::EncryptTokenData(t, stored));
    app::data::ChangeConfigNoSave(
        [&](app::data::SysConfigData& c) { c.TokenSettings.TokenData = stored; });
    // The token was made up here and not issued by the host, so the host has to be told to accept
    // it.
    host().AcceptToken("tok-sealed");
    app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.CvRefNo = "CV-1"; });
  }

  // No token is passed, as the call finds it in the stored settings. Unlike in Post, out must not
  // be null, because it is dereferenced.
  cvnlib::Err Sealed(const std::string& path, ordered_json* out) {
    const ordered_json body = {{"amount", "1500.00"}, {"bill", "B-7"}};
    return GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption(&body, nullptr, path, kCallTimeout,
                                                               JsonOut::Into(*out));
  }
};

TEST_F(SealedCallTest, EnvelopeRoundTrip) {
  host().Push("/v1/api/create", HostReply::Sealed({{"order_status", "created"}, {"id", 42}}));
  ordered_json out;
  ASSERT_FALSE(Sealed("/v1/api/create", &out));
  // The caller gets the opened content alone, without status_code or the envelope around it.
  EXPECT_EQ(out, ordered_json({{"order_status", "created"}, {"id", 42}}));
  auto r = host().Last("/v1/api/create");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bearer, "tok-sealed");
  EXPECT_EQ(r->json["cv_ref_no"], "CV-1");
  EXPECT_EQ(r->json["terminal_id"], kTestTerminalId);
  EXPECT_FALSE(r->json.contains("iso_data"));
  EXPECT_TRUE(r->open_error.empty()) << r->open_error;
  // The host opened the envelope with its own copy of the key and must find exactly the body that
  // Sealed built.
  EXPECT_EQ(r->opened, ordered_json({{"amount", "1500.00"}, {"bill", "B-7"}}));
  const std::string sd = r->json["service_data"];
  // Base64 comes in groups of four, so the six digits in front leave a remainder of two: 6 + 64 =
  // 70, and 70 % 4 = 2.
  EXPECT_EQ(sd.size() % 4, 2u);  // six hex digits, then Base64
}

TEST_F(SealedCallTest, SubTerminalUsesItsOwnKeyAndId) {
  app::data::InitTrcRespJSON sub;
  sub.TerminalID = "SUB-T-9";
  sub.NetEncKey = "FEDCBA98765432100123456789ABCDEF";
  sub.AuthUser = "sub-user";
  sub.AuthPass = "sub-pass";
  app::backend::TokenDataJSON t;
  t.AccessToken = "tok-sub";
  t.ExpiresIn = app::backend::LocalDateTimeIn(std::chrono::hours(1));
  // The refresh token stays empty, which does not matter here: with an hour to go the access token
  // is used as it is.
  ASSERT_FALSE(app::backend::EncryptTokenData(t, sub.TokenData));
  app::data::SetGlCvOtherSettingData({{"SUBPRG", sub}});
  // The host keeps keys by terminal id. Opening the request works only if the client sealed it
  // with this key and sent this id along.
  host().SetHostKey("SUB-T-9", sub.NetEncKey);
  host().AcceptToken("tok-sub");
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.PrgName = "SUBPRG"; });
  host().Push("/v1/api/create", HostReply::Sealed({{"sub", true}}));
  ordered_json out;
  ASSERT_FALSE(Sealed("/v1/api/create", &out));
  EXPECT_EQ(out["sub"], true);
  auto r = host().Last("/v1/api/create");
  EXPECT_EQ(r->json["terminal_id"], "SUB-T-9");
  EXPECT_EQ(r->bearer, "tok-sub");
  // Id and bearer show which entry was chosen; the opened content shows that the key came from the
  // same entry.
  EXPECT_EQ(r->opened["bill"], "B-7");
}

TEST_F(SealedCallTest, UnknownSubTerminalFailsBeforeAnythingIsSent) {
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.PrgName = "NOPE"; });
  ordered_json out;
  cvnlib::Err err = Sealed("/v1/api/create", &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "003");
  // The whole request list is empty, so not even a token grant was tried for the unknown program.
  EXPECT_TRUE(host().Requests().empty());
}

TEST_F(SealedCallTest, HostFailureMessages) {
  struct Case {
    const char* name;
    ordered_json msg;
    const char* code;
    const char* level;
    const char* module;
    const char* body;
  };
  // An empty message object gives the default code, level and module with an empty text. Members
  // that the host does send are passed on as they are.
  const Case cases[] = {
      {"empty msg", ordered_json::object(), "301", "8", "linvarro??", ""},
      {"host's own",
       {{"code", "A17"}, {"body", "Limit"}, {"module", "wallet"}, {"level", "1"}},
       "A17",
       "1",
       "wallet",
       "Limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host().Push("/v1/api/create", HostReply::Ng(c.msg));
    ordered_json out;
    cvnlib::Err err = Sealed("/v1/api/create", &out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, c.code);
    EXPECT_EQ(err->Level, c.level);
    EXPECT_EQ(err->Module, c.module);
    EXPECT_EQ(err->Message, c.body);
  }
}

TEST_F(SealedCallTest, FailuresOfTheEnvelope) {
  // A sealed reply that does not open.
  host().Push("/v1/api/create", HostReply::Json({{"status_code", "ok"},
                                                 {"ret", {{"iso_data_1", "0A0B0Cnotbase64"}}}}));
  ordered_json out;
  // The reply has status 200 and says ok, but after the six leading characters come nine more,
  // which cannot be complete Base64. The call must fail and not return an empty result.
  cvnlib::Err err = Sealed("/v1/api/create", &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "301");
  EXPECT_TRUE(env_.LogContains("DecryptIsoJSONv3 Error : "));

  // A transport-level failure reaches the caller unchanged.
  host().Push("/v1/api/create", HostReply::Status(403));
  err = Sealed("/v1/api/create", &out);
  ASSERT_TRUE(err);
  // The status error keeps its own code and is not turned into the 301 of a failed envelope.
  EXPECT_EQ(err->Code, "HTTP_403");
  EXPECT_TRUE(env_.LogContains("Backend Error: "));

  // No host key: nothing can be sealed, nothing is sent.
  auto reg = app::data::GlCvSettingData();
  // The rest of the registration stays, including the stored token, so the call gets as far as
  // sealing and fails there.
  reg.NetEncKey.clear();
  app::data::SetGlCvSettingData(reg);
  // Removes the two requests made above, so that the empty list at the end speaks for this last
  // call alone.
  host().ClearRequests();
  err = Sealed("/v1/api/create", &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "003");
  EXPECT_THAT(err->Message, HasSubstr("ISO encrypt Error : "));
  EXPECT_TRUE(host().Requests().empty());
}

}  // namespace
