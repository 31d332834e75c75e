// The system logger's datagrams and failures, and signals delivered as queues and to the
// service's stop wait.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>

#include "app/api/service.hpp"
#include "platform/service_manager.hpp"
#include "platform/signals.hpp"
#include "platform/syslog.hpp"
#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;

// Plays the receiving end of the system log: a datagram socket bound in a temporary folder, read
// back by Receive. Bind overwrites fd_ without closing it, so a test that binds again closes the
// old socket first.
class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override { Bind(dir_.path() + "/log.sock"); }
  void Bind(const std::string& path) {
    path_ = path;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Without this limit a datagram that never comes would hang the test; with it recv fails after
    // 2 seconds and Receive returns an empty string.
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  std::string Receive() {
    char buf[2048];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  startup_test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// The number in angle brackets is facility times 8 plus severity: 27 is 3 * 8 + 3 (daemon, error),
// 28 has severity 4 (warning) and 30 severity 6 (info).
TEST_F(SyslogTest, EachLevelIsOneDatagramWithItsPriority) {
  auto errors = std::make_shared<platform::ErrorQueue>(5);
  platform::SyslogLogger log("linvarro", errors, path_);
  const std::string pid = std::to_string(getpid());
  log.Error("bind failed\n");
  EXPECT_EQ(Receive(), "<27>linvarro[" + pid + "]: bind failed");
  log.Warning("slow");
  EXPECT_EQ(Receive(), "<28>linvarro[" + pid + "]: slow");
  log.Info("100% started %s");  // texts are data, never a format
  EXPECT_EQ(Receive(), "<30>linvarro[" + pid + "]: 100% started %s");
  // Holds when the text taken is the empty one just offered, that is, when no logging call above
  // left a report ahead of it.
  EXPECT_FALSE(errors->Offer("") && errors->Take() != "");
}

TEST_F(SyslogTest, AMissingSocketIsReportedToTheErrorQueueAndRetried) {
  auto errors = std::make_shared<platform::ErrorQueue>(2);
  const std::string later = dir_.path() + "/later.sock";
  platform::SyslogLogger log("linvarro", errors, later);
  log.Info("lost");
  const std::string e = errors->Take();
  EXPECT_NE(e.find("syslog connect " + later), std::string::npos) << e;
  // A full queue drops further reports rather than stalling the logger.
  log.Info("lost");
  log.Info("lost");
  // Nobody takes from the queue of two any more, so a third failed line finds no room for its
  // report; the call has to return all the same.
  log.Info("lost");

  // Once the receiver is there, the next line gets through.
  close(fd_);
  // The same logger object is used on purpose: it has to connect anew by itself after its earlier
  // failures.
  Bind(later);
  log.Info("found");
  EXPECT_EQ(Receive(), "<30>linvarro[" + std::to_string(getpid()) + "]: found");
}

TEST(SignalsTest, ASubscribedQueueReceivesTheSignalAndDropsWhenFull) {
  auto q = std::make_shared<platform::SignalQueue>(1);
  auto other = std::make_shared<platform::SignalQueue>(2);
  platform::Notify(q, {SIGUSR1});
  platform::Notify(other, {SIGUSR1, SIGUSR2});
  raise(SIGUSR1);
  EXPECT_EQ(q->WaitFor(5s), SIGUSR1);
  EXPECT_EQ(other->WaitFor(5s), SIGUSR1);

  platform::StopNotify(q);
  raise(SIGUSR2);
  // This is the signal q had asked for, so its empty wait below shows that StopNotify took effect,
  // while other still gets both in the order raised.
  raise(SIGUSR1);
  EXPECT_EQ(other->WaitFor(5s), SIGUSR2);
  EXPECT_EQ(other->WaitFor(5s), SIGUSR1);
  EXPECT_EQ(q->WaitFor(50ms), std::nullopt);

  // With room for one, the first offer is kept and the second refused rather than replacing it, so
  // Wait returns 1.
  EXPECT_TRUE(q->Offer(1));
  EXPECT_FALSE(q->Offer(2));
  EXPECT_EQ(q->Wait(), 1);
  EXPECT_EQ(platform::SignalName(SIGINT), "interrupt");
  EXPECT_EQ(platform::SignalName(SIGTERM), "terminated");
}

// Gets a SIGTERM while it starts, and returns only once the signal was handed to every queue
// subscribed at the time.
class SignalledWhileStarting : public platform::ServiceProgram {
 public:
  platform::ServiceError Start(platform::Service&) override {
    auto probe = std::make_shared<platform::SignalQueue>(1);
    // Subscribed before the kill, because an uncaught SIGTERM would end the whole test process.
    platform::Notify(probe, {SIGTERM});
    kill(getpid(), SIGTERM);
    const std::optional<int> got = probe->WaitFor(10s);
    platform::StopNotify(probe);
    return got ? std::nullopt : platform::ServiceError("the signal did not come");
  }
  platform::ServiceError Stop(platform::Service&) override {
    stopped = true;
    return std::nullopt;
  }
  std::atomic<bool> stopped{false};
};

TEST(SignalsTest, ASignalWhileTheServiceStartsStopsItOnceItRuns) {
  SignalledWhileStarting program;
  std::string why;
  auto service = platform::Service::New(&program, app::api::MakeServiceConfig(), &why);
  ASSERT_TRUE(service) << why;
  // Run gets its own thread so that the wait can be bounded. Both get and the future's destructor
  // block until Run returns, hence the RequestStop on a timeout.
  auto run = std::async(std::launch::async, [&] { return service->Run(); });
  const bool ended = run.wait_for(10s) == std::future_status::ready;
  if (!ended) service->RequestStop();  // the signal was lost: end the run all the same
  EXPECT_TRUE(ended);
  EXPECT_EQ(run.get(), std::nullopt);
  EXPECT_TRUE(program.stopped);
}

}  // namespace
