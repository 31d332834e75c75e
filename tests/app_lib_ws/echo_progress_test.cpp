// A real operation moves the page's progress bar: the echo test started over HTTP (GET
// /ajax/echo) against the simulated terminal and host sends its steps to a connected page.
#include <gtest/gtest.h>

#include "app/api/ws/progress_ws.hpp"
#include "app/data/config.hpp"
#include "app/lib/ws_hub.hpp"
#include "app/util/host_http.hpp"
#include "app_api_web/web_client.hpp"
#include "sim/terminal_bridge_fixture.hpp"
#include "sim/terminal_scripts_ops.hpp"
#include "ws_client.hpp"

namespace {

using namespace std::chrono_literals;

class EchoProgress : public sim::TerminalBridgeTest {
 protected:
  EchoProgress() : TerminalBridgeTest({}, "ws-token", "ws-refresh") {}
  void SetUp() override {
    TerminalBridgeTest::SetUp();
    if (HasFatalFailure()) return;
    previous_sink_ = app::api::ConnectProgressToHub();
    served_ = std::make_unique<webtest::ServedApp>();
    // The application picks the host of its run mode; the simulated one stays.
    app::util::SetGlRunServer("https", host().host());
  }
  void TearDown() override {
    served_.reset();
    app::util::SetProgressSink(previous_sink_);
    TerminalBridgeTest::TearDown();
  }

  std::unique_ptr<webtest::ServedApp> served_;
  app::util::ProgressSink previous_sink_;
};

TEST_F(EchoProgress, TheEchoTestStartedOverHttpReachesThePage) {
  // The bridge relays host traffic: the echo finds the terminal on its port first.
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.NetMode = ""; });
  wstest::WsClient page(served_->port());
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_TRUE(webtest::WaitFor([] { return app::lib::GlHub().Clients() == 1; }));
  page.StartReading();
  terminal().Play(sim::ops::PingThenEcho(sim::kTestTerminalSn));
  webtest::Reply r = webtest::Send(served_->port(), "GET", "/ajax/echo");
  EXPECT_TRUE(terminal().Wait(20s));
  EXPECT_NE(r.body.find("\"status_code\":\"ok\""), std::string::npos) << r.body;
  std::vector<std::string> lines;
  while (lines.size() < 3) {
    std::optional<std::string> m = page.Next();
    if (!m) break;
    for (size_t start = 0;;) {
      const size_t lf = m->find('\n', start);
      lines.push_back(m->substr(start, lf - start));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"percent":10})", R"({"percent":60})",
                                             R"({"percent":100})"}));
}

}  // namespace
