// The HTTP server under load from outside: the cap on open connections, the time limits of a
// request's head, the body limit, and accepting again after connections could not be set up.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "web_client.hpp"

namespace {

using namespace webtest;
using namespace std::chrono_literals;

// A server of its own with the given limits, answering "ok" to everything.
class LimitedServer {
 public:
  explicit LimitedServer(app::api::HttpServerLimits limits)
      : server_([](app::api::Context& c) { c.String(200, "ok"); }, limits) {
    cvnlib::Err err = server_.Listen("127.0.0.1", 0);
    if (err) ADD_FAILURE() << err->Error();
    serve_ = std::thread([this] {
      cvnlib::Err e = server_.Serve();
      if (e) ADD_FAILURE() << e->Error();
    });
  }
  ~LimitedServer() {
    server_.Shutdown();
    serve_.join();
  }
  uint16_t port() const { return server_.Port(); }
  app::api::HttpServer& server() { return server_; }

 private:
  app::api::HttpServer server_;
  std::thread serve_;
};

// A raw client socket whose reads give up after a few seconds, so a server that stopped
// answering fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    timeval tv{};
    tv.tv_sec = 5;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Write(const std::string& text) { boost::asio::write(socket_, boost::asio::buffer(text)); }
  // Everything until the peer closes (or the read gives up).
  std::string ReadAll() {
    std::string got;
    char buf[4096];
    for (;;) {
      beast::error_code ec;
      const size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec) {
        gave_up_ = ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
        break;
      }
    }
    return got;
  }
  // Whether the last ReadAll ended by the time limit rather than by the peer.
  bool GaveUp() const { return gave_up_; }

 private:
  boost::asio::io_context ioc_;
  tcp::socket socket_;
  bool gave_up_ = false;
};

const std::string kGet = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

TEST(HttpServerLimits, ConnectionsBeyondTheCapAre503AndClosed) {
  app::api::HttpServerLimits limits;
  limits.max_connections = 4;
  LimitedServer s(limits);
  LogCapture log;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (size_t i = 0; i < limits.max_connections; ++i)
    idle.push_back(std::make_unique<RawClient>(s.port()));
  ASSERT_TRUE(WaitFor([&] { return s.server().OpenConnections() == limits.max_connections; }));

  for (int i = 0; i < 3; ++i) {
    RawClient extra(s.port());
    extra.Write(kGet);
    const std::string got = extra.ReadAll();
    EXPECT_FALSE(extra.GaveUp());
    EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
  }
  EXPECT_EQ(s.server().OpenConnections(), limits.max_connections);
  // One line for the whole run of refusals.
  const std::string text = log.text();
  const std::string line = "HTTP connections at the limit (4)";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;

  // An idle connection that goes makes room again.
  idle.pop_back();
  ASSERT_TRUE(WaitFor([&] { return s.server().OpenConnections() < limits.max_connections; }));
  RawClient next(s.port());
  next.Write(kGet);
  const std::string got = next.ReadAll();
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
}

// The head of a request must come whole within its limit once its first byte came; the wait
// for that first byte on a keep-alive connection is not counted.
TEST(HttpServerLimits, HeadTimeLimitStartsAtTheFirstByte) {
  app::api::HttpServerLimits limits;
  limits.head_timeout = 100ms;
  limits.body_timeout = 100ms;
  LimitedServer s(limits);
  struct Case {
    const char* name;
    std::string first, rest;
    bool answered;
  } cases[] = {
      {"head never ends", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n", "", false},
      {"body never ends", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc",
       "", false},
      {"idle before the request", "", kGet, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port());
    if (!c.first.empty()) client.Write(c.first);
    std::this_thread::sleep_for(300ms);  // past the head and body limits
    if (!c.rest.empty()) client.Write(c.rest);
    const std::string got = client.ReadAll();
    EXPECT_FALSE(client.GaveUp());
    if (c.answered)
      EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    else
      EXPECT_EQ(got, "");  // closed without an answer
  }
}

TEST(HttpServerLimits, BodiesOverOneMegabyteAre413) {
  LimitedServer s(app::api::HttpServerLimits{});
  struct Case {
    size_t size;
    const char* status;
  } cases[] = {{1024 * 1024, "HTTP/1.1 200"}, {1024 * 1024 + 1, "HTTP/1.1 413"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    RawClient client(s.port());
    // The limit is seen from the head: the body need not be sent.
    std::string head =
        "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(c.size) + "\r\n\r\n";
    client.Write(head);
    if (c.size <= 1024 * 1024) client.Write(std::string(c.size, 'a'));
    const std::string got = client.ReadAll();
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << got.substr(0, 200);
  }
}

// Out of descriptors, a connection cannot be set up (its context needs descriptors of its own);
// the server waits, tries again, and answers once they are back, with one line for the run.
TEST(HttpServerLimits, AcceptingGoesOnWhileConnectionsCannotBeSetUp) {
  app::api::HttpServerLimits limits;
  limits.accept_retry = 1ms;
  limits.accept_retry_longest = 4ms;
  LimitedServer s(limits);
  LogCapture log;
  // The connection made at start waits for the first client; the faults hit the ones after.
  s.server().InjectConnectionFaultsForTest(20);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RawClient client(s.port());
    client.Write(kGet);
    const std::string got = client.ReadAll();
    EXPECT_FALSE(client.GaveUp());
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  }
  const std::string text = log.text();
  const size_t first = text.find("HTTP accept error");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("Too many open files", first), std::string::npos) << text;
  EXPECT_EQ(text.find("HTTP accept error", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("HTTP accepting again after 20 failed accepts"), std::string::npos) << text;
}

}  // namespace
