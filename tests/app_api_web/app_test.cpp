// The application: GET / with its view data, the processing host by run mode, the MAC
// address choice, and the timers and checks of StartBackgroundWork.
#include <gtest/gtest.h>

#include <atomic>

#include "app/api/home_view.hpp"
#include "app/api/web_state.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/util/host_http.hpp"
#include "platform/clock.hpp"
#include "web_client.hpp"

namespace {

using namespace webtest;
using namespace std::chrono_literals;

// Runs the application through a served page, the view data and NewApp, and compares pages, global
// settings, log text and hook calls. Config, build info, log level and hooks are process-wide, so
// the fixture resets the config and sets the level and build info before a test, then clears the
// hooks and restores the level after it. Background work is observed through hooks that only
// count. The mode test replaces the process clock before it creates the application, which lets it
// step through the timers without waiting.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_prev_level_ = cvnlib::GlLogLevel();
    cvnlib::SetGlLogLevel("info");
    app::data::ResetConfigStateForTest();
    app::data::SetGlBuildInfo("1.0.4.60", "DEV", "2099-01-01 No Setup");
  }
  void TearDown() override {
    // InstallHooks stores lambdas that refer to a counter local to the test body, which is gone by
    // now, so they must not stay installed.
    app::api::SetAppHooks({});
    app::data::ResetConfigStateForTest();
    cvnlib::SetGlLogLevel(data_prev_level_);
  }
  std::string data_prev_level_;
};

TEST_F(AppTest, HomePageShowsTheViewDataEscaped) {
  app::data::SysConfigData cfg;
  cfg.TransactionSettings.CvRefNo = "REF<1>";
  cfg.MspSettings.ProviderType = "bank";
  app::data::SetConfigNoSave(cfg);
  ServedApp served;
  const std::string host = "evil\"><script>alert(1)</script>";
  Reply r = Send(served.port(), "GET", "/", {{"Host", host}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=UTF-8");
  EXPECT_EQ(r.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(r.body.find("evil&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(
      r.body.find("ws://evil\\u0022\\u003E\\u003Cscript\\u003Ealert(1)\\u003C/script\\u003E/ws"),
      std::string::npos);
  EXPECT_NE(r.body.find("REF&lt;1&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("1.0.4.60 ( Mode : DEV )"), std::string::npos);
  EXPECT_NE(
      r.body.find("<option value=\"IM300\">IM300</option><option value=\"dummy\">dummy</option>"),
      std::string::npos);
  EXPECT_NE(r.body.find("Creator 591"), std::string::npos);
  // The build is set to DEV by SetUp, and that mode uses the staging host.
  EXPECT_NE(r.body.find(app::util::GetHostClientSettings().staging_host), std::string::npos);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
}

TEST_F(AppTest, ViewData) {
  app::data::SysConfigData cfg;
  cfg.CvSettings.Data = "sealed";
  cfg.TransactionSettings.CvRefNo = "R9";
  app::data::SetConfigNoSave(cfg);
  app::api::HttpRequest req;
  req.set(app::api::http::field::host, "127.0.0.1:27028");
  // Built straight from a request, so the view data is checked without a server or a rendered
  // page.
  app::api::Context c(req, "");
  nlohmann::json d = app::api::HomeViewData(c);
  EXPECT_EQ(d["VERSION"], "1.0.4.60");
  EXPECT_EQ(d["BUILD_DATE"], "2099-01-01 No Setup");
  EXPECT_EQ(d["RUN_MODE"], "( Mode : DEV )");
  EXPECT_EQ(d["runmode"], "DEV");
  EXPECT_EQ(d["LASTTXNNO"], "R9");
  EXPECT_EQ(d["can_init"], false);
  EXPECT_TRUE(d["pin"].is_number_integer());
  EXPECT_EQ(d["up"], false);
  EXPECT_EQ(d["remote_version"], "");
  EXPECT_EQ(d["listen_address"], "127.0.0.1:27028");
  EXPECT_EQ(d["pedTypeChoices"], (nlohmann::json{"IM300", "dummy"}));
  EXPECT_EQ(d["dispenserTypeChoices"], (nlohmann::json{"--", "Creator 571", "Creator 591"}));
  EXPECT_EQ(d["upsTypeChoices"], (nlohmann::json{"--", "WEK"}));
  EXPECT_TRUE(d["readerTypeChoices"].is_array());
  // Only the presence of these keys is checked, not their values.
  for (const char* k : {"GlAppDirGlobal", "GlAppDirLocal", "GlAppDirSystem", "GlAppDirCache",
                        "runserver", "provider_type"}) {
    EXPECT_TRUE(d.contains(k)) << k;
  }
}

TEST_F(AppTest, ProcessingHostByRunMode) {
  struct Case {
    const char* mode;
    std::string host;
    bool dev_line;
  };
  const auto settings = app::util::GetHostClientSettings();
  // If both hosts were equal, the table below could not tell which one was chosen.
  ASSERT_NE(settings.production_host, settings.staging_host);
  // Only PROD selects the production host. An unknown mode such as OTHER behaves like DEV, with
  // the staging host and the development line, while STAGE uses the same host without that line.
  for (const Case& c :
       {Case{"PROD", settings.production_host, false}, Case{"STAGE", settings.staging_host, false},
        Case{"DEV", settings.staging_host, true}, Case{"OTHER", settings.staging_host, true}}) {
    SCOPED_TRACE(c.mode);
    app::data::SetGlBuildInfo("1", c.mode, "d");
    LogCapture log;
    auto app = app::api::NewApp({.listen = "127.0.0.1:27028"});
    EXPECT_EQ(app::util::GlScheme(), "https");
    EXPECT_EQ(app::util::GlRunServer(), c.host);
    // Compares two booleans, so the line must appear for the development rows and must be absent
    // for the others.
    EXPECT_EQ(log.text().find("----------------------- Development Mode") != std::string::npos,
              c.dev_line);
    EXPECT_NE(log.text().find(std::string("---------------=== ") + c.mode), std::string::npos);
    EXPECT_EQ(app->Reverse("HomeView"), "http://127.0.0.1:27028/");
    EXPECT_EQ(app->Reverse("nothing"), "");
  }
}

TEST(MacAddr, FirstUpInterfaceWithAnAddress) {
  using platform::NetInterface;
  const std::vector<uint8_t> zero(6, 0);
  const std::vector<uint8_t> mac1 = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  const std::vector<uint8_t> mac2 = {0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03};
  struct Case {
    const char* name;
    std::vector<NetInterface> list;
    const char* want;
  };
  // The two flags are up and loopback. An interface is skipped if it is down, or if its address is
  // empty or all zero; the first one left wins, so "a" is taken before "b". The result is in lower
  // case whatever the machine: 0xAA gives "aa".
  const std::vector<Case> cases = {
      {"only loopback", {{"lo", true, true, zero}}, ""},
      {"none", {}, ""},
      {"down first",
       {{"eth0", false, false, mac2}, {"eth1", true, false, mac1}},
       "00:1a:2b:3c:4d:5e"},
      {"in order",
       {{"lo", true, true, zero}, {"a", true, false, mac2}, {"b", true, false, mac1}},
       "aa:bb:cc:01:02:03"},
      {"no address", {{"tun0", true, false, {}}, {"zero", true, false, zero}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::api::MacAddrOf(c.list), c.want) << c.name;
  }
  // On any machine the address is empty or six lower-case pairs.
  std::string mac = app::api::GetMacAddr();
  // Six pairs of two digits and five colons make 17 characters.
  EXPECT_TRUE(mac.empty() || mac.size() == 17) << mac;
}

struct HookCounts {
  // Atomic because the timers can call the hooks on another thread while the test polls the
  // counts.
  std::atomic<int> network{0}, token{0}, status{0}, update{0};
};

// The hooks keep a reference to n, so n must outlive the application whose timers call them.
void InstallHooks(HookCounts& n) {
  app::api::AppHooks hooks;
  hooks.network_status = [&n] { ++n.network; };
  hooks.token_sync = [&n] { ++n.token; };
  hooks.pos_status_check = [&n] { ++n.status; };
  hooks.terminal_update = [&n] {
    ++n.update;
    return nlohmann::json{{"status_code", "ok"},
                          {"ret", {{"response_code", "000"}}},
                          {"msg", nlohmann::json::object()}};
  };
  app::api::SetAppHooks(hooks);
}

TEST_F(AppTest, BackgroundWorkByModeAndRegistration) {
  struct Case {
    const char* name;
    const char* run_mode;
    const char* init_mode;
    bool registered;
    bool update;
  };
  // The update timer needs all three conditions: PROD or STAGE, the NORMAL init mode and a
  // registered terminal. Each of the last three rows breaks one of them.
  for (const Case& c :
       {Case{"prod normal registered", "PROD", "NORMAL", true, true},
        Case{"stage normal registered", "STAGE", "NORMAL", true, true},
        Case{"dev", "DEV", "NORMAL", true, false}, Case{"kiosk", "PROD", "KIOSK", true, false},
        Case{"unregistered", "PROD", "NORMAL", false, false}}) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<platform::FakeClock>();
    auto prev = platform::SetClock(clock);
    app::data::SetGlBuildInfo("1", c.run_mode, "d");
    app::data::SysConfigData cfg;
    cfg.MspSettings.InitMode = c.init_mode;
    if (c.registered) cfg.CvSettings.Data = "sealed";
    app::data::SetConfigNoSave(cfg);
    HookCounts n;
    InstallHooks(n);
    LogCapture log;
    {
      auto app = app::api::NewApp({.listen = "127.0.0.1:0"});
      app->StartBackgroundWork();
      // The status check and the token sync ran on this task, before it returned.
      EXPECT_EQ(n.status, 1);
      EXPECT_EQ(n.token, 1);
      // The timers wait on the process clock: the update after 10 s, the host ping after 60 s.
      const size_t timers = c.update ? 2 : 1;
      // The clock may be moved only once the timers are waiting on it. A timer that started after
      // Advance(10s) would count its delay from the later time, and the checks below would fail.
      ASSERT_TRUE(WaitFor([&] { return clock->TimedWaiters() >= timers; }));
      clock->Advance(10s);
      if (c.update) {
        ASSERT_TRUE(WaitFor([&] { return n.update == 1; }));
      }
      EXPECT_EQ(n.network, 0) << "the host ping waits 60 s";
      // 10 s + 50 s reaches the 60 s of the host ping.
      clock->Advance(50s);
      ASSERT_TRUE(WaitFor([&] { return n.network == 1; }));
    }  // the application's end waits for its timers
    // Done after the block above has destroyed the application, so no timer is still using the
    // fake clock.
    platform::SetClock(prev);
    // Counted again after the end: the update ran once at most, and in the rows without it not at
    // all.
    EXPECT_EQ(n.update, c.update ? 1 : 0);
    EXPECT_EQ(n.network, 1);
    if (c.update) {
      EXPECT_NE(log.text().find("Auto Update Update check Start"), std::string::npos);
      EXPECT_NE(log.text().find("ERROR ["), std::string::npos);
      EXPECT_NE(log.text().find("\"status_code\":\"ok\""), std::string::npos) << log.text();
    }
  }
}

TEST_F(AppTest, PendingTimersDieWithTheApplication) {
  HookCounts n;
  InstallHooks(n);
  auto start = std::chrono::steady_clock::now();
  {
    auto app = app::api::NewApp({.listen = "127.0.0.1:0"});
    app->StartBackgroundWork();  // real clock: the 60 s timer is pending
  }
  // Destroying the application must cancel the pending timer, not sit out its 60 s. The 5 s bound
  // leaves room for a slow machine and is still far below that delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(n.network, 0);
}

}  // namespace
