// The service record: Start serves the web application, Stop lets requests finish, a taken
// port is fatal, and the run mode decides the log level.
#include "app/api/service.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "app/api/startup.hpp"
#include "app/util/host_http.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "support/taken_port.hpp"

namespace app::api {
namespace {

using namespace std::chrono_literals;

// A plain HTTP GET on the loopback; returns the whole reply.
std::string Get(uint16_t port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection gives an empty string, which fails the callers' search for the expected
  // text.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  // Connection: close makes the server close after its reply. The read loop below relies on that,
  // since it ends only when the connection does.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string reply;
  char buf[1024];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

// Builds the platform::Service that Start and Stop expect as their argument. It is given the
// pointer to the service, so the CVNService must be declared before its Wrapper. svc is null when
// the configuration is refused.
class Wrapper {
 public:
  explicit Wrapper(CVNService* s) {
    std::string why;
    svc = platform::Service::New(s, MakeServiceConfig(), &why);
  }
  std::unique_ptr<platform::Service> svc;
};

// Collects the log in memory and replaces the process clock with one that moves only when told to.
// The log output, the clock, the build values, the log level and the debug switches are
// process-wide, so TearDown sets them back for the next test.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines can arrive from the server's threads while a test reads them, hence the lock. The
    // function captures this fixture, so it must be taken out again before the fixture goes.
    previous_output_ = cvnlib::SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.append(line);
    });
    clock_ = std::make_shared<platform::FakeClock>();
    previous_clock_ = platform::SetClock(clock_);
  }
  void TearDown() override {
    cvnlib::SetLogOutput(previous_output_);
    platform::SetClock(previous_clock_);
    SetGlBuildValues({});
    cvnlib::SetGlLogLevel("info");
    app::util::SetHostDebugSwitches(true, true);
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  std::mutex mu_;
  std::string log_;
  cvnlib::LogOutput previous_output_;
  std::shared_ptr<platform::FakeClock> clock_;
  std::shared_ptr<platform::Clock> previous_clock_;
};

TEST_F(ServiceTest, StartServesAndStopLetsTheRequestInProgressFinish) {
  SetGlBuildValues(CompleteBuildValues({}));
  CVNService s("127.0.0.1", 0);
  // Signals that the handler is inside /slow. A promise can be set only once, so /slow may be
  // requested only once in this test.
  std::promise<void> entered;
  std::atomic<bool> release{false};
  s.App = [&](Context& c) {
    if (c.Path() == "/slow") {
      entered.set_value();
      while (!release) std::this_thread::sleep_for(5ms);
    }
    c.String(200, "hello " + std::string(c.Path()));
  };
  std::atomic<int> cron_runs{0};
  s.SetCronStart([&] { ++cron_runs; });
  Wrapper w(&s);
  ASSERT_TRUE(w.svc);

  ASSERT_EQ(s.Start(*w.svc), std::nullopt);
  const uint16_t port = s.WaitListening(10s);
  ASSERT_NE(port, 0);
  EXPECT_NE(Get(port, "/a").find("hello /a"), std::string::npos);
  EXPECT_TRUE(s.Start(*w.svc));  // one server at a time

  auto slow = std::async(std::launch::async, [&] { return Get(port, "/slow"); });
  // Stop must not begin before the request is in the handler, otherwise there might be nothing in
  // progress for it to wait for.
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { return s.Stop(*w.svc); });
  // Gives Stop real time to return too early; the next check then needs it to be still waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);  // waits for /slow
  release = true;
  EXPECT_NE(slow.get().find("hello /slow"), std::string::npos);
  EXPECT_EQ(stopped.get(), std::nullopt);
  s.WaitStopped();

  const std::string log = Log();
  EXPECT_NE(log.find("Running in terminal."), std::string::npos) << log;
  EXPECT_NE(log.find("***** Run Linvarro >>>>> DEV \n"), std::string::npos);
  EXPECT_NE(log.find("cvnlib.GlLogLevel : info [DEV]"), std::string::npos);
  // The text is checked only up to the architecture, which depends on the machine.
  EXPECT_NE(log.find("Starting 1.0.4.60 OS: linux Listen: 127.0.0.1:0 Architecture: "),
            std::string::npos);
  EXPECT_NE(log.find("CvnConn stopping!"), std::string::npos);
  EXPECT_NE(log.find("CvnConn stopped"), std::string::npos);
  // The scheduler starts 120 s after the service, on the process clock.
  for (int i = 0; i < 1000 && clock_->TimedWaiters() == 0; ++i) std::this_thread::sleep_for(5ms);
  // The loop above waits until a thread sleeps on the fake clock. Moving the clock earlier would
  // let the 120 s count from a later moment, and 119 + 1 would not reach the end.
  clock_->Advance(119s);
  // A short real pause lets a thread that woke too soon raise the counter before it is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cron_runs, 0) << "started before 120 s";
  clock_->Advance(1s);
  for (int i = 0; i < 200 && cron_runs == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cron_runs, 1);
}

TEST_F(ServiceTest, TheRunModeDecidesTheLogLevelAtStart) {
  struct Case {
    std::string run_mode;
    std::string expected_level;
    bool debug_switches;  // the host clients' request and reply dumps
  };
  for (const Case& c :
       {Case{"DEV", "debug", true}, Case{"PROD", "info", false}, Case{"STAGE", "info", false}}) {
    SCOPED_TRACE(c.run_mode);
    SetGlBuildValues({"1.0.4.153", c.run_mode, "2024-11-18T11:33:56"});
    // Starts from debug with both switches on, so the values expected for PROD and STAGE can only
    // come from Start. For DEV the level stays as it was: the test above starts DEV at info and
    // finds info in the log.
    cvnlib::SetGlLogLevel("debug");
    app::util::SetHostDebugSwitches(true, true);
    CVNService s("127.0.0.1", 0);
    s.SetCronStart([] {});
    Wrapper w(&s);
    ASSERT_EQ(s.Start(*w.svc), std::nullopt);
    // Checked before waiting for the port, so Start must have applied the level and the switches
    // by the time it returns.
    EXPECT_EQ(cvnlib::GlLogLevel(), c.expected_level);
    EXPECT_EQ(app::util::GlHTTPReqDebug(), c.debug_switches);
    EXPECT_EQ(app::util::GlBackendHTTPDebug(), c.debug_switches);
    ASSERT_NE(s.WaitListening(10s), 0);
    ASSERT_EQ(s.Stop(*w.svc), std::nullopt);
    s.WaitStopped();
  }
}

TEST_F(ServiceTest, APortAlreadyTakenIsFatal) {
  const support::TakenPort taken;
  ASSERT_TRUE(taken.ok());

  // The first port is held by another socket. The second is above 65535 and must be refused as it
  // is: cut to 16 bits it would become 70000 - 65536 = 4464, a valid port.
  for (int64_t port : {static_cast<int64_t>(taken.port()), int64_t{70000}}) {
    SCOPED_TRACE(port);
    CVNService s("127.0.0.1", port);
    std::promise<int> fatal;
    // Takes the place of ending the process, which would end the test run as well; it has to be
    // set before Start.
    s.SetFatalExit([&](int code) { fatal.set_value(code); });
    s.SetCronStart([] {});
    Wrapper w(&s);
    // Start itself reports no error, because a failure to listen comes later through the fatal
    // exit with code 1.
    ASSERT_EQ(s.Start(*w.svc), std::nullopt);
    auto f = fatal.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 1);
    s.WaitStopped();
    EXPECT_NE(Log().find("App stop error: "), std::string::npos);
  }
}

TEST_F(ServiceTest, TheErrorLoggerLogsWhatTheWrapperReports) {
  PrepareService("127.0.0.1", 0);
  auto errors = GlServiceErrors();
  ASSERT_TRUE(errors);
  errors->Offer("");  // an empty report is no error
  errors->Offer("syslog connect /dev/log: No such file or directory");
  // The report is logged by another thread, so the test looks again for up to 400 * 5 ms = 2 s.
  for (int i = 0; i < 400 && Log().find("Service error: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(Log().find("Service error: syslog connect /dev/log: No such file or directory\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("Service error: \n"), std::string::npos);
  EXPECT_EQ(GlCVNService()->GetBindAddress(), "127.0.0.1:0");
}

TEST_F(ServiceTest, BindAddressAndServiceConfig) {
  CVNService s("0.0.0.0", 27028);
  // The address is just the host and port joined by a colon, available without starting the
  // service.
  EXPECT_EQ(s.GetBindAddress(), "0.0.0.0:27028");
  const platform::ServiceConfig c = MakeServiceConfig();
  EXPECT_EQ(c.Name, "linvarro");
  EXPECT_EQ(c.DisplayName, "Corvane Linvarro");
  EXPECT_EQ(c.Description, "Corvane Linvarro bridge service (cross platform)");
}

}  // namespace
}  // namespace app::api
