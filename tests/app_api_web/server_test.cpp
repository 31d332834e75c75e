// The HTTP server and the application's middleware against a real loopback connection:
// routing, CORS pre-flight, 404s, request ids, static files, concurrency and a graceful stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "app/api/middleware.hpp"
#include "web_client.hpp"

namespace {

using namespace webtest;
using namespace std::chrono_literals;

// Sends real requests over loopback TCP to the served application and checks status, headers and
// bodies, then drives bare HttpServer objects for listening, shutdown and malformed input. The
// fixture builds a new application for each of its tests and adds small routes whose replies show
// what the handler saw. A counter in the POST /probe handler tells a handler that ran from an
// answer made without it. The static file test compares replies with files read from the source
// tree, found through LINVARRO_SOURCE_DIR or else the current folder.
std::string SourceFile(const std::string& rel) {
  const char* dir = std::getenv("LINVARRO_SOURCE_DIR");
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string rather than an error, so callers have to check for that.
  std::ifstream in(std::string(dir ? dir : ".") + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = std::make_unique<ServedApp>();
    auto& r = served_->app->Routes();
    r.POST("/probe", [this](app::api::Context& c) {
      ++calls_;
      c.String(200, "probe " + c.Body());
    });
    r.GET("/get-x", [](app::api::Context& c) { c.String(200, "x"); });
    r.POST("/fwd", [](app::api::Context& c) { c.String(200, "fwd"); });
    r.GET("/ws", [](app::api::Context& c) { c.String(200, "ws"); });
    // Both spellings are looked up and joined, so the reply shows which header each name found.
    r.GET("/program", [](app::api::Context& c) {
      c.String(200, c.Header("msp_program_name") + "|" + c.Header("Msp-Program-Name"));
    });
    // The order of the five values is what the tests compare: two form fields, q from the query, q
    // asked for as a form value, and a name that is never sent.
    r.POST("/form", [](app::api::Context& c) {
      c.String(200, c.FormValue("port_num") + "|" + c.FormValue("x") + "|" + c.QueryParam("q") +
                        "|" + c.FormValue("q") + "|" + c.FormValue("none"));
    });
    r.GET("/throw", [](app::api::Context&) -> void { throw std::runtime_error("boom"); });
  }
  uint16_t port() const { return served_->port(); }

  std::unique_ptr<ServedApp> served_;
  // Atomic because handlers can run in parallel on the server's side while the test thread reads
  // the count.
  std::atomic<int> calls_{0};
};

TEST_F(ServerTest, PreflightOnEveryRouteSkipsTheHandler) {
  for (const char* path : {"/probe", "/", "/get-x", "/css/style.css"}) {
    SCOPED_TRACE(path);
    Reply r = Send(port(), "OPTIONS", path);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("content-length"), "0");
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.Header("access-control-allow-methods"), "GET, POST, PUT, DELETE, PATCH, OPTIONS");
    EXPECT_EQ(r.Header("access-control-allow-headers"),
              "Origin, Content-Type, Accept, X-Requested-With, Content-Length, Accept-Encoding, "
              "X-CSRF-Token, Authorization, Access-Control-Allow-Origin, msp_program_name, "
              "Msp-Program-Name");
    EXPECT_TRUE(r.Has("x-request-id"));
  }
  EXPECT_EQ(calls_, 0);
  // A count of zero would also hold if the route could not be reached, so a real POST shows that
  // the counter works.
  Reply r = Send(port(), "POST", "/probe", {}, "body");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "probe body");
  EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(calls_, 1);
}

TEST_F(ServerTest, UnmatchedRequestsAre404WithoutCors) {
  cvnlib::SetGlLogLevel("info");
  struct Case {
    const char* method;
    const char* target;
  };
  // Most cases miss a real route by one detail: the method, a trailing slash or the letter case.
  // OPTIONS on an unknown path shows that pre-flight answers need a route.
  for (const Case& c : {Case{"GET", "/fwd"}, Case{"POST", "/ws"}, Case{"GET", "/get-x/"},
                        Case{"GET", "/Get-x"}, Case{"POST", "/probe/"}, Case{"GET", "/nothing?a=1"},
                        Case{"OPTIONS", "/nothing"}, Case{"HEAD", "/"}, Case{"DELETE", "/probe"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    LogCapture log;
    Reply r = Send(port(), c.method, c.target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.Has("access-control-allow-origin"));
    EXPECT_FALSE(r.Has("access-control-allow-methods"));
    EXPECT_FALSE(r.Has("access-control-allow-headers"));
    EXPECT_TRUE(r.Has("x-request-id"));
    EXPECT_NE(log.text().find(std::string("ERROR [")), std::string::npos);
    // The logged target keeps its query, so one case looks for "Not Found GET /nothing?a=1".
    EXPECT_NE(log.text().find(std::string("Not Found ") + c.method + " " + c.target),
              std::string::npos)
        << log.text();
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, RequestIdEchoedOrMade) {
  Reply given = Send(port(), "GET", "/get-x", {{"X-Request-Id", "abc-123"}});
  EXPECT_EQ(given.Header("x-request-id"), "abc-123");
  Reply made = Send(port(), "GET", "/get-x");
  Reply again = Send(port(), "GET", "/get-x");
  // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(made.Header("x-request-id"), uuid)) << made.Header("x-request-id");
  EXPECT_NE(made.Header("x-request-id"), again.Header("x-request-id"));
  Reply missing = Send(port(), "GET", "/nowhere", {{"X-Request-Id", "r-404"}});
  EXPECT_EQ(missing.Header("x-request-id"), "r-404");
}

TEST_F(ServerTest, StaticFilesAreServedByteForByte) {
  struct Case {
    const char* target;
    const char* file;
    const char* mime;
  };
  for (const Case& c :
       {Case{"/img/favicon.png", "web/assets/img/favicon.png", "image/png"},
        Case{"/css/style.css", "web/assets/css/style.css", "text/css; charset=utf-8"},
        Case{"/css/style%2Ecss?v=2", "web/assets/css/style.css", "text/css; charset=utf-8"},
        Case{"/js/home.js", "web/assets/js/home.js", "text/javascript; charset=utf-8"}}) {
    SCOPED_TRACE(c.target);
    std::string want = SourceFile(c.file);
    // Without this, a wrong source folder would show up as a body mismatch instead of a missing
    // file.
    ASSERT_FALSE(want.empty());
    Reply r = Send(port(), "GET", c.target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.Header("content-type"), c.mime);
  }
  // No listings, nothing outside the sets, templates are not served.
  for (const char* target : {"/css/", "/css", "/img/", "/fonts/none.ttf", "/css/missing.css",
                             "/img/../templates/home.html", "/css/%2e%2e/js/home.js",
                             "/templates/home.html", "/css/bad%zz"}) {
    SCOPED_TRACE(target);
    // Decoded and resolved, /css/%2e%2e/js/home.js would name a file that is served under
    // /js/home.js, so the 404 shows that the dot segments are not followed.
    Reply r = Send(port(), "GET", target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ServerTest, HeaderNamesWithUnderscore) {
  Reply r = Send(port(), "GET", "/program",
                 {{"msp_program_name", "Till"}, {"Msp-Program-Name", "Other"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "Till|Other");
  r = Send(port(), "GET", "/program", {{"MSP-PROGRAM-NAME", "Upper"}});
  // Letter case is ignored but underscore and hyphen differ: MSP-PROGRAM-NAME answers only the
  // hyphenated lookup, and the first half stays empty.
  EXPECT_EQ(r.body, "|Upper");
}

TEST_F(ServerTest, FormAndQueryValues) {
  Reply r = Send(port(), "POST", "/form?q=%2Fquery&port_num=fromquery",
                 {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}},
                 "port_num=COM3&x=a+b%21");
  // The body's COM3 wins over the query's fromquery, a+b%21 decodes to "a b!", and q, absent from
  // the body, falls back to the query's decoded /query. The unknown name gives an empty string.
  EXPECT_EQ(r.body, "COM3|a b!|/query|/query|");
  // A body of another type is not read as a form.
  r = Send(port(), "POST", "/form?port_num=q", {{"Content-Type", "application/json"}},
           "port_num=COM3");
  EXPECT_EQ(r.body, "q||||");
}

TEST_F(ServerTest, KeepAliveAndAFailingHandler) {
  Connection conn(port());
  EXPECT_EQ(conn.Send("GET", "/get-x").body, "x");
  EXPECT_EQ(conn.Send("POST", "/probe", {}, "2").body, "probe 2");
  Reply failed = Send(port(), "GET", "/throw");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(Send(port(), "GET", "/get-x").status, 200u);  // the server goes on
}

TEST_F(ServerTest, HandlersRunSideBySide) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  served_->app->Routes().GET("/together", [&](app::api::Context& c) {
    std::unique_lock<std::mutex> lk(mu);
    ++inside;
    cv.notify_all();
    // Each waits until the other one is inside too: only parallel handlers get out.
    bool both = cv.wait_for(lk, 10s, [&] { return inside >= 2; });
    c.String(200, both ? "both" : "alone");
  });
  // The async policy forces a thread for each request. Deferred calls would run one after the
  // other inside get(), and the first handler would time out and reply "alone".
  auto a = std::async(std::launch::async, [&] { return Send(port(), "GET", "/together"); });
  auto b = std::async(std::launch::async, [&] { return Send(port(), "GET", "/together"); });
  EXPECT_EQ(a.get().body, "both");
  EXPECT_EQ(b.get().body, "both");
}

TEST_F(ServerTest, StopWaitsForTheRequestInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> release_f = release.get_future().share();
  served_->app->Routes().GET("/slow", [&](app::api::Context& c) {
    // A promise can be set only once, so /slow must be requested just once.
    entered.set_value();
    release_f.wait();
    c.String(200, "finished");
  });
  Connection idle(port());
  ASSERT_EQ(idle.Send("GET", "/get-x").status, 200u);  // an idle keep-alive connection

  auto slow = std::async(std::launch::async, [&] { return Send(port(), "GET", "/slow"); });
  // Stopping before the handler is entered could close the request's connection instead of waiting
  // for it.
  entered.get_future().wait();
  const uint16_t p = port();
  // Stop blocks until the slow handler returns, and this thread releases that handler further
  // down, so calling Stop here directly would deadlock.
  auto stopped = std::async(std::launch::async, [&] { served_->Stop(); });
  // The idle connection is closed at once; the slow request holds the stop.
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  stopped.get();
  Reply r = slow.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.Header("connection"), "close");
  // After the stop nothing listens on the old port, so connecting must throw.
  EXPECT_THROW(Connection refused(p), boost::system::system_error);
}

TEST(HttpServerTest, TakenPortAndShutdownBeforeServe) {
  app::api::HttpServer first([](app::api::Context& c) { c.String(200, "a"); });
  // An Err is false on success. Port 0 lets the system pick a free port, which Port() then
  // reports.
  ASSERT_FALSE(first.Listen("127.0.0.1", 0));
  app::api::HttpServer second([](app::api::Context& c) { c.String(200, "b"); });
  cvnlib::Err err = second.Listen("127.0.0.1", first.Port());
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message.find("listen tcp 127.0.0.1:"), std::string::npos) << err->Message;
  EXPECT_TRUE(second.Listen("not an address", 0));
  first.Shutdown();
  EXPECT_FALSE(first.Serve());  // returns at once after a shutdown
}

TEST(HttpServerTest, MalformedRequestIs400) {
  app::api::HttpServer server([](app::api::Context& c) { c.String(200, "a"); });
  ASSERT_FALSE(server.Listen("127.0.0.1", 0));
  // Serve blocks until Shutdown, so it needs its own thread, and Shutdown must come before the
  // join.
  std::thread t([&] { static_cast<void>(server.Serve()); });
  boost::asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.Port()));
  boost::asio::write(s, boost::asio::buffer(std::string("GET / HTTP/9\r\n\r\n")));
  std::string got;
  beast::error_code ec;
  char buf[512];
  for (;;) {
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    // The loop ends only when a read fails, normally at end of stream, so the server must also
    // close the connection after its 400.
    if (ec) break;
    got.append(buf, n);
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
  server.Shutdown();
  t.join();
}

}  // namespace
