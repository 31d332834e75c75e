// The progress channel end to end: web pages connected to GET /ws of a served application,
// the hub's broadcast, the per-client queue, the read limit, the origin check, ping and pong
// on the fake clock, and the server's stop.
#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/api/ws/progress_ws.hpp"
#include "app/lib/ws_hub.hpp"
#include "app/util/progress.hpp"
#include "app_api_web/web_client.hpp"
#include "platform/clock.hpp"
#include "ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using wstest::WsClient;

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n;
}

class ProgressChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<platform::FakeClock>();
    previous_clock_ = platform::SetClock(clock_);
    previous_sink_ = app::api::ConnectProgressToHub();
    served_ = std::make_unique<webtest::ServedApp>();
  }
  void TearDown() override {
    served_.reset();
    app::util::SetProgressSink(previous_sink_);
    platform::SetClock(previous_clock_);
  }

  uint16_t port() const { return served_->port(); }
  app::lib::Hub& hub() { return app::lib::GlHub(); }

  // A client that is upgraded and registered with the hub.
  std::unique_ptr<WsClient> Connect(WsClient::Options options = {}) {
    const size_t before = hub().Clients();
    auto c = std::make_unique<WsClient>(port(), options);
    EXPECT_TRUE(c->ok()) << c->error();
    EXPECT_TRUE(webtest::WaitFor([&] { return hub().Clients() == before + 1; }));
    return c;
  }
  std::unique_ptr<WsClient> ConnectReading() {
    auto c = Connect();
    c->StartReading();
    return c;
  }

  // The next `n` JSON objects (a message may carry several, one per line).
  static std::vector<std::string> Lines(WsClient& c, size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      std::optional<std::string> m = c.Next();
      if (!m) break;
      size_t start = 0;
      for (;;) {
        size_t lf = m->find('\n', start);
        out.push_back(m->substr(start, lf - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
      }
    }
    return out;
  }

  // Parks the server's writers in a write that cannot end while `stuck` does not read: more
  // than the loopback's buffers can hold. Returns when every writer has taken it.
  void FillPipe() {
    hub().Broadcast(std::string(16 * 1024 * 1024, 'x'));
    ASSERT_TRUE(webtest::WaitFor([&] { return hub().Waiting() == 0; }));
  }

  std::shared_ptr<platform::FakeClock> clock_;
  std::shared_ptr<platform::Clock> previous_clock_;
  std::unique_ptr<webtest::ServedApp> served_;
  app::util::ProgressSink previous_sink_;
};

TEST_F(ProgressChannel, EveryPageReceivesEveryProgressStep) {
  auto a = ConnectReading();
  auto b = ConnectReading();
  app::util::ProgressJSON progress;
  for (int64_t step : {10, 50, 0, -5, 40}) progress.SendAndAddPercent(step);
  // Nothing caps the sum.
  app::util::ProgressJSON more;
  more.SendAndAddPercent(70);
  more.SendAndAddPercent(70);
  const std::vector<std::string> want = {R"({"percent":10})", R"({"percent":60})",
                                         R"({"percent":100})", R"({"percent":70})",
                                         R"({"percent":140})"};
  EXPECT_EQ(Lines(*a, want.size()), want);
  EXPECT_EQ(Lines(*b, want.size()), want);
  // The steps of 0 and -5 sent nothing: the next message is the next broadcast.
  hub().Broadcast("end");
  EXPECT_EQ(a->Next(), "end");
  EXPECT_EQ(b->Next(), "end");
}

TEST_F(ProgressChannel, WithoutPagesTheHubDropsTheMessage) {
  ASSERT_EQ(hub().Clients(), 0u);
  app::util::ProgressJSON progress;
  progress.SendAndAddPercent(10);
  auto a = ConnectReading();
  hub().Broadcast("later");
  EXPECT_EQ(a->Next(), "later");  // a late page sees only later messages
}

TEST_F(ProgressChannel, PageTextGoesToEveryPageOnOneLine) {
  auto a = ConnectReading();
  auto b = ConnectReading();
  a->Send("  first\nsecond \n\t");
  EXPECT_EQ(a->Next(), "first second");
  EXPECT_EQ(b->Next(), "first second");
}

TEST(CleanClientText, LineFeedsBecomeBlanksAndEndsAreTrimmed) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"hello", "hello"},
      {"a\nb", "a b"},
      {"\n\na\n\n", "a"},
      {" \t\r\v\f", ""},
      {"", ""},
      {"x\r\ny", "x\r y"},                    // only line feeds change inside
      {"\xC2\xA0 wide\xE3\x80\x80", "wide"},  // no-break space, ideographic space
      {"\xE2\x80\x83mid\xE2\x80\x83space\xE2\x80\x83", "mid\xE2\x80\x83space"},
      {"\xFF bad \xFF", "\xFF bad \xFF"},  // a broken byte is no space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::lib::CleanClientText(c.in), c.out) << c.in;
  }
}

TEST_F(ProgressChannel, MessagesWaitingForABusyWriterShareOneFrame) {
  auto a = Connect({.origin = "", .receive_buffer = 4096});
  FillPipe();
  for (const char* m : {"m1", "m2", "m3"}) hub().Broadcast(m);
  EXPECT_EQ(hub().Waiting(), 3u);
  a->StartReading();
  std::optional<std::string> big = a->Next(20s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 16u * 1024 * 1024);
  EXPECT_EQ(a->Next(), "m1\nm2\nm3");
}

TEST_F(ProgressChannel, AFullQueueDropsThatPageOnly) {
  auto slow = Connect({.origin = "", .receive_buffer = 4096});
  auto fast = ConnectReading();
  FillPipe();
  // The slow page's writer has its deadline once its first bytes are in that page's socket.
  ASSERT_TRUE(webtest::WaitFor([&] { return slow->Unread() > 0; }));
  std::optional<std::string> big = fast->Next(20s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 16u * 1024 * 1024);
  // Every write's deadline runs from its start: the big one's from now, the later ones' from
  // here on. The fast page has its messages when the server's write may not have seen its end
  // yet, so the step that ends the slow page's write must reach no deadline of the fast page's.
  clock_->Advance(app::lib::kWriteWait - 1s);
  // One message at a time, each taken by the fast page's writer before the next: only the
  // slow page's queue grows.
  auto broadcast = [&](const std::string& m, size_t slow_waiting) {
    hub().Broadcast(m);
    return webtest::WaitFor([&] { return hub().Waiting() == slow_waiting; });
  };
  for (size_t i = 0; i < app::lib::kSendQueueSize; ++i) {
    ASSERT_TRUE(broadcast("m" + std::to_string(i), i + 1)) << i;
  }
  EXPECT_EQ(hub().Clients(), 2u) << "256 waiting messages fit";
  ASSERT_TRUE(broadcast("one too many", 0));
  EXPECT_EQ(hub().Clients(), 1u);
  hub().Broadcast("after");
  std::vector<std::string> lines = Lines(*fast, app::lib::kSendQueueSize + 2);
  ASSERT_EQ(lines.size(), app::lib::kSendQueueSize + 2);
  EXPECT_EQ(lines.front(), "m0");
  EXPECT_EQ(lines[app::lib::kSendQueueSize], "one too many");
  EXPECT_EQ(lines.back(), "after");
  // The dropped page's writer is still stuck in its write; its deadline closes the connection.
  EXPECT_FALSE(slow->Closed());
  clock_->Advance(1s);
  slow->StartReading();
  EXPECT_TRUE(slow->WaitClosed(20s));
  hub().Broadcast("still here");
  EXPECT_EQ(fast->Next(), "still here");
}

TEST_F(ProgressChannel, ReadLimit) {
  struct Case {
    size_t size;
    bool echoed;
  } cases[] = {{512, true}, {513, false}};
  for (const auto& c : cases) {
    auto a = ConnectReading();
    auto b = ConnectReading();
    a->Send(std::string(c.size, 'q'));
    if (c.echoed) {
      EXPECT_EQ(b->Next(), std::string(c.size, 'q'));
      EXPECT_FALSE(a->Closed());
    } else {
      EXPECT_TRUE(a->WaitClosed()) << c.size << " bytes end the sender's connection";
      EXPECT_TRUE(webtest::WaitFor([&] { return hub().Clients() == 1; }));
      hub().Broadcast("others stay");
      EXPECT_EQ(b->Next(), "others stay");
    }
    a.reset();
    b.reset();
    ASSERT_TRUE(webtest::WaitFor([&] { return hub().Clients() == 0; }));
  }
}

// Pages take text frames only, and a browser fails its whole connection on one frame that is
// not UTF-8: what a page sends that is not valid text closes that page with the RFC's code,
// and no other page receives anything of it.
TEST_F(ProgressChannel, AMessageThatIsNoValidTextClosesItsSenderOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    bool binary;
    unsigned close_code;
  } cases[] = {
      {"binary", std::string("\xFE\xFF\x00", 3), true, 1003},
      {"binary that would be valid text", "percent", true, 1003},
      {"text that is not UTF-8", std::string("\xFE\xFF\x00", 3), false, 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = ConnectReading();
    auto other = ConnectReading();
    sender->Send(c.bytes, c.binary);
    ASSERT_TRUE(sender->WaitClosed());
    EXPECT_EQ(sender->CloseCode(), c.close_code);
    EXPECT_TRUE(webtest::WaitFor([&] { return hub().Clients() == 1; }));
    hub().Broadcast("after");
    EXPECT_EQ(other->Next(), "after");  // nothing of the sender's message came first
    EXPECT_FALSE(other->Closed());
    sender.reset();
    other.reset();
    ASSERT_TRUE(webtest::WaitFor([&] { return hub().Clients() == 0; }));
  }
}

// Whatever the bridge itself broadcasts goes out as valid UTF-8: bytes that are not are sent
// as U+FFFD, and the page stays connected.
TEST_F(ProgressChannel, BroadcastsAreValidUTF8) {
  const std::string kBad = "\xEF\xBF\xBD";
  struct Case {
    std::string sent, received;
  } cases[] = {
      {"\xD0\xA1\xD0\xB0\xD0\xB9\xD0\xBD \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xD0\xA1\xD0\xB0\xD0\xB9\xD0\xBD \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("\xFE\xFF\x00", 3), kBad + kBad + std::string(1, '\0')},
      {"a\xC0\x80z", "a" + kBad + kBad + "z"},          // overlong NUL
      {"\xED\xA0\x80", kBad + kBad + kBad},             // a surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"cut \xE2\x82", "cut " + kBad + kBad},           // cut off at the end
      {kBad, kBad},
  };
  auto page = ConnectReading();
  for (const auto& c : cases) {
    hub().Broadcast(c.sent);
    EXPECT_EQ(page->Next(), c.received);
  }
  EXPECT_FALSE(page->Closed());
}

// Pages answer pings and stay: without a cap of their own they could take every connection
// and leave the till none. One page beyond theirs is answered 503 before the upgrade; the
// till's requests still find room, and a page that goes makes room for another.
TEST_F(ProgressChannel, PagesHaveACapOfTheirOwnInsideTheConnections) {
  constexpr size_t kPages = 32;
  EXPECT_EQ(served_->server->TakeOverCap(), kPages);
  std::vector<std::unique_ptr<WsClient>> pages;
  for (size_t i = 0; i < kPages; ++i) pages.push_back(ConnectReading());
  {
    WsClient extra(port());
    EXPECT_EQ(extra.status(), 503u);
    EXPECT_FALSE(extra.ok());
  }
  EXPECT_EQ(hub().Clients(), kPages);
  EXPECT_EQ(webtest::Send(port(), "GET", "/").status, 200u);
  pages.pop_back();
  EXPECT_TRUE(webtest::WaitFor([&] { return WsClient(port()).status() == 101; }));
  hub().Broadcast("still served");
  EXPECT_EQ(pages.front()->Next(), "still served");
}

TEST_F(ProgressChannel, ForeignOriginIsRefused) {
  const std::string self = "127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string origin;
    unsigned status;
  } cases[] = {
      {"", 101},
      {"http://" + self, 101},
      {"HTTP://" + self + "/page", 101},
      {"http://evil.example", 403},
      {"http://127.0.0.1", 403},  // another port is another origin
      {"null", 403},
  };
  for (const auto& c : cases) {
    WsClient client(port(), {.origin = c.origin, .receive_buffer = 0});
    EXPECT_EQ(client.status(), c.status) << c.origin;
    EXPECT_EQ(client.ok(), c.status == 101) << c.origin;
  }
  EXPECT_TRUE(webtest::WaitFor([&] { return hub().Clients() == 0; }));
}

TEST(SameOrigin, HostOfTheOriginAgainstHost) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:27028", "127.0.0.1:27028", true},
      {"https://Localhost:27028", "localhost:27028", true},
      {"http://127.0.0.1:27028/index?x=1", "127.0.0.1:27028", true},
      {"http://user@127.0.0.1:27028", "127.0.0.1:27028", true},
      {"http://127.0.0.1:27029", "127.0.0.1:27028", false},
      {"http://evil.example/127.0.0.1:27028", "127.0.0.1:27028", false},
      {"127.0.0.1:27028", "127.0.0.1:27028", false},
      {"://127.0.0.1:27028", "127.0.0.1:27028", false},
      {"http://", "", false},
      {"null", "127.0.0.1:27028", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::api::SameOrigin(c.origin, c.host), c.same) << c.origin << " " << c.host;
  }
}

TEST_F(ProgressChannel, PlainRequestIsNoUpgrade) {
  webtest::Reply r = webtest::Send(port(), "GET", "/ws");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(hub().Clients(), 0u);
}

TEST_F(ProgressChannel, APageThatAnswersNoPingIsGoneAfterSixtySeconds) {
  auto silent = Connect();
  auto answering = ConnectReading();
  // Both writers wait for their first ping on the clock.
  ASSERT_TRUE(webtest::WaitFor([&] { return clock_->TimedWaiters() >= 2; }));
  clock_->Advance(app::lib::kPingPeriod);
  ASSERT_TRUE(answering->WaitPings(1));
  // The pong went out before this text, so the server has it by the time the echo is back.
  answering->Send("pong sent");
  ASSERT_EQ(answering->Next(), "pong sent");
  clock_->Advance(app::lib::kPongWait - app::lib::kPingPeriod);
  silent->StartReading();
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_TRUE(webtest::WaitFor([&] { return hub().Clients() == 1; }));
  // The page that answered is still served after the sixty seconds.
  hub().Broadcast("alive");
  EXPECT_EQ(answering->Next(), "alive");
  EXPECT_FALSE(answering->Closed());
}

TEST_F(ProgressChannel, ServerStopEndsEveryPageAndItsTasks) {
  const size_t threads_before = ThreadCount();
  {
    auto reading = ConnectReading();
    auto stuck = Connect({.origin = "", .receive_buffer = 4096});
    FillPipe();
    hub().Broadcast("queued");
    served_->Stop();
    EXPECT_EQ(hub().Clients(), 0u);
    EXPECT_TRUE(reading->WaitClosed());
    stuck->StartReading();
    EXPECT_TRUE(stuck->WaitClosed(20s));
  }
  // The server's connection tasks and the clients' writers are all gone (the test's own
  // clients ended with their scope).
  EXPECT_TRUE(webtest::WaitFor([&] { return ThreadCount() <= threads_before; }))
      << ThreadCount() << " threads, " << threads_before << " before";
}

}  // namespace
