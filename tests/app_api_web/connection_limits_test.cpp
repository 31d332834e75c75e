// The HTTP server under load from outside: the cap on open connections, the time limits of a
// request's head, the body limit, and accepting again after connections could not be set up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  // Everything up to and with `end`, or what came until the peer closed or ten seconds went by.
  std::string ReadThrough(const std::string& end) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string got;
    while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char c;
      if (::recv(socket_.native_handle(), &c, 1, 0) != 1) break;
      got.push_back(c);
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

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n - 1;  // the listing's own
}

// A connection costs the server one descriptor, its socket, and the server closes it as soon
// as the connection ends (not when a later one is accepted).
TEST(HttpServerLimits, AConnectionCostsItsSocketOnlyUntilItEnds) {
  LimitedServer s(app::api::HttpServerLimits{});
  {
    // A first connection that comes and goes: the server has set up all it keeps.
    RawClient first(s.port());
    first.Write(kGet);
    ASSERT_EQ(first.ReadAll().rfind("HTTP/1.1 200", 0), 0u);
  }
  ASSERT_TRUE(WaitFor([&] { return s.server().OpenConnections() == 0; }));
  const size_t before = OpenDescriptors();
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    clients.push_back(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return s.server().OpenConnections() == clients.size(); }));
  EXPECT_EQ(OpenDescriptors(), before + 2 * clients.size());  // the clients' and the server's
  for (int fd : clients) close(fd);
  EXPECT_TRUE(WaitFor([&] { return s.server().OpenConnections() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == before; }))
      << OpenDescriptors() << " open, " << before << " before";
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

// A client that sends "Expect: 100-continue" holds its body back until the server asks for it
// (curl and .NET do so for larger bodies): the interim answer comes before any byte of the
// body is sent, then the body is read and answered. A body over the limit is refused from
// the head; an HTTP/1.0 client gets no interim answer.
TEST(HttpServerLimits, ExpectContinueIsAnsweredBeforeTheBody) {
  LimitedServer s(app::api::HttpServerLimits{});
  struct Case {
    const char* name;
    const char* version;
    const char* expect;
    size_t size;
    std::string first;  // the first answer, before the body is sent
    std::string reply;  // the start of the final answer
  } cases[] = {
      {"HTTP/1.1", "HTTP/1.1", "100-continue", 2000, "HTTP/1.1 100 Continue\r\n\r\n",
       "HTTP/1.1 200"},
      {"letter case", "HTTP/1.1", "100-Continue", 10, "HTTP/1.1 100 Continue\r\n\r\n",
       "HTTP/1.1 200"},
      {"over the limit", "HTTP/1.1", "100-continue", 1024 * 1024 + 1, "HTTP/1.1 413", ""},
      {"HTTP/1.0", "HTTP/1.0", "100-continue", 2000, "", "HTTP/1.0 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port());
    client.Write(std::string("POST /x ") + c.version +
                 "\r\nHost: 127.0.0.1\r\nConnection: close\r\nExpect: " + c.expect +
                 "\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n");
    if (!c.first.empty()) {
      // Waits for it (a few seconds at most): the body goes only once it has come.
      const std::string first = client.ReadThrough(c.first.back() == '\n' ? "\r\n\r\n" : " 413");
      EXPECT_EQ(first, c.first);
      if (c.reply.empty()) continue;
    }
    client.Write(std::string(c.size, 'a'));
    const std::string got = client.ReadAll();
    EXPECT_FALSE(client.GaveUp());
    EXPECT_EQ(got.rfind(c.reply, 0), 0u) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
  }
}

// The same with a real curl, when the machine has one: its verbose output shows the interim
// answer, and the reply comes.
TEST(HttpServerLimits, CurlWithExpectContinueGetsTheInterimAnswer) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl here";
  LimitedServer s(app::api::HttpServerLimits{});
  char name[] = "/tmp/linvarro-expect-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string body(2000, 'b');
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  // A wait for the interim answer far longer than a test runs, so a server that never sends
  // it is seen in curl's output rather than in a time.
  const std::string command =
      "curl -sS -v --expect100-timeout 30 -H 'Expect: 100-continue' "
      "--data-binary @" +
      std::string(name) + " http://127.0.0.1:" + std::to_string(s.port()) + "/x 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
  }
  unlink(name);
  EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "ok") << out;
}

// RFC 9112: an HTTP/1.1 request without a Host header, and any request with two, is 400;
// an HTTP/1.0 request may leave it out.
TEST(HttpServerLimits, HostHeaderIsRequiredFromHttp11) {
  LimitedServer s(app::api::HttpServerLimits{});
  struct Case {
    std::string request;
    const char* reply;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
      {"GET /x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
      {"GET /x HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
      {"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(s.port());
    client.Write(c.request);
    const std::string got = client.ReadAll();
    EXPECT_FALSE(client.GaveUp());
    EXPECT_EQ(got.rfind(c.reply, 0), 0u) << got;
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
