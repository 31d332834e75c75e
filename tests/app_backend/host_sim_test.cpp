// The simulated host's own rules, as other tests rely on them: routes added from other files,
// bearer tokens checked, strict header checks, sealing that the bridge can open.
#include "sim/host_sim.hpp"

#include <gtest/gtest.h>

#include "app/backend/host_client.hpp"
#include "app/crypto/envelope.hpp"
#include "sim/host_sim_fixture.hpp"

namespace {

using nlohmann::ordered_json;
using sim::HostReply;
using sim::HostRequest;

// A route registered the way a host_sim_<topic>.cpp file does it.
const bool kExtensionRegistered = sim::RegisterHostSimRoutes("test-echo", [](sim::HostSim& h) {
  // The handler echoes the request method, so the caller can tell both that this route answered
  // and how the request was sent.
  h.Route("/v1/test_echo", [](const HostRequest& r, sim::HostSim&) {
    return HostReply::Json({{"status_code", "ok"}, {"ret", {{"method", r.method}}}});
  });
});

// Registration happens while the namespace constant is initialised, before a test can build its
// environment, so the host started here already has the route.
TEST(HostSim, RegisteredRoutesAreServedByEveryHost) {
  ASSERT_TRUE(kExtensionRegistered);
  sim::HostTestEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  env.host().AcceptToken("t");
  ordered_json out;
  ASSERT_FALSE(app::backend::GetCorvaneHTTPResponse(nullptr, nullptr, "/v1/test_echo", "t",
                                                    app::util::JsonOut::Into(out)));
  // With both leading arguments null the bridge sends a GET, which the echo confirms.
  EXPECT_EQ(out["ret"]["method"], "GET");
  // A scripted reply still comes first.
  env.host().Push("/v1/test_echo", HostReply::Status(404));
  // The scripted status travels back as the error code: 404 becomes HTTP_404, although the
  // registered handler would have answered ok.
  cvnlib::Err err = app::backend::GetCorvaneHTTPResponse(nullptr, nullptr, "/v1/test_echo", "t",
                                                         app::util::JsonOut());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_404");
}

TEST(HostSim, BearerTokensAreChecked) {
  sim::HostTestEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  env.host().AcceptToken("good");
  struct Case {
    const char* path;
    const char* token;
    const char* code;  // "" for success
  };
  // The health check takes a request with no token but still refuses a wrong one, so a token is
  // optional there yet checked when sent. A sale needs an accepted token, and an empty one counts
  // as missing.
  const Case cases[] = {
      {"/v1/sale", "", "HTTP_401"}, {"/v1/sale", "forged", "HTTP_401"},
      {"/v1/sale", "good", ""},     {"/ping", "", ""},
      {"/v1/health_check", "", ""}, {"/v1/health_check", "forged", "HTTP_401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.token);
    cvnlib::Err err = app::backend::GetCorvaneHTTPResponse(nullptr, nullptr, c.path, c.token,
                                                           app::util::JsonOut());
    // The error is dereferenced only when it is set, so a missing error fails the expectation
    // instead of crashing the test.
    if (*c.code == '\0')
      EXPECT_FALSE(err) << err->Error();
    else
      EXPECT_TRUE(err && err->Code == c.code);
  }
}

TEST(HostSim, StrictHeadersRefuseARequestWithoutTheBridgesHeaders) {
  sim::HostSim::Options o;
  o.strict_headers = true;
  // With the bearer check off, a refusal can only come from the headers, not from the missing
  // token.
  o.require_bearer = false;
  sim::HostTestEnv env(o);
  ASSERT_TRUE(env.ok()) << env.error();
  app::util::CurlTransport plain;
  app::util::HttpRequest req;
  req.method = "POST";
  req.url = env.host().base_url() + "/v1/x";
  req.timeout = std::chrono::seconds(5);
  app::util::HttpReply reply;
  std::string error;
  // Send succeeds because a reply arrived; the refusal itself shows only in the reply's status.
  ASSERT_TRUE(plain.Send(req, &reply, &error)) << error;
  EXPECT_EQ(reply.status, 400);
  // A refused request is still recorded, together with what was wrong with its headers.
  EXPECT_FALSE(env.host().Last("/v1/x")->header_problems.empty());
  // The bridge's own request passes.
  EXPECT_FALSE(
      app::backend::GetCorvaneHTTPResponse(nullptr, nullptr, "/v1/x", "", app::util::JsonOut()));
}

TEST(HostSim, SealAndOpenMatchTheBridgesEnvelope) {
  sim::HostTestEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  // The Cyrillic text checks that UTF-8 survives sealing, and the number that its type does.
  const ordered_json value = {{"a", "б"}, {"n", 12}};
  std::string envelope;
  ASSERT_TRUE(env.host().Seal(value, sim::kTestHostKey, &envelope));
  ordered_json opened;
  ASSERT_FALSE(app::crypto::DecryptIsoJSONv3(envelope, sim::kTestHostKey, opened));
  EXPECT_EQ(opened, value);
  std::string mine;
  ASSERT_FALSE(app::crypto::EncryptIsoJSONv3(value, sim::kTestHostKey, mine));
  ordered_json back;
  ASSERT_TRUE(env.host().Open(mine, sim::kTestHostKey, &back));
  EXPECT_EQ(back, value);
  // A wrong key has to be reported as a failure, not returned as some other value.
  EXPECT_FALSE(env.host().Open(mine, "FFEEDDCCBBAA99887766554433221100", &back));
}

}  // namespace
