// The built service stopped by signals while a sale waits for the terminal: the first SIGTERM
// lets the sale end and answers it before the process exits 0; a second one ends the process
// at once with code 1, without waiting for the sale.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "sim/host_sim.hpp"
#include "sim/host_sim_fixture.hpp"
#include "sim/host_sim_forwarding.hpp"
#include "sim/host_sim_register.hpp"
#include "sim/terminal_scripts_ops.hpp"
#include "sim/terminal_sim.hpp"
#include "subprocess.hpp"
#include "support/taken_port.hpp"

namespace startup_test {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kCmdSale = 0x01;
constexpr uint8_t kCmdPosStatus = 0x17;

// POST / of a sale, as a till sends it, on a fresh connection; retried while the service does
// not listen yet. Returns everything the service wrote before it closed the connection.
std::string PostSale(uint16_t port) {
  const std::string body = R"({"service_name":"doSaleTransaction","service_params":)"
                           R"({"cv_ref_no":"CV20261221","amount":"1500.00","prg_name":""}})";
  const std::string request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = -1;
  for (int i = 0; i < 2000; ++i) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    close(fd);
    fd = -1;
    std::this_thread::sleep_for(10ms);
  }
  if (fd < 0) return "(no connection)";
  (void)!write(fd, request.data(), request.size());
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

class StopSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(std::filesystem::exists(BinaryPath())) << BinaryPath();
    std::string why;
    ASSERT_TRUE(host_.Start(&why)) << why;
    host_.AddAccount(sim::kTestAuthUser, sim::kTestAuthPass);
    host_.SetHostKey(sim::kTestTerminalId, sim::kTestHostKey);
    host_.SetHealthInfo({{"one_time_max_limit", "1000000"}});
    sim::AddForwardingRoutes(host_);
    sim::AddResultRoutes(host_);
    terminal_ = sim::TerminalSim::Open(&why);
    ASSERT_TRUE(terminal_) << why;
    // A registered bridge with the simulated terminal as its port.
    const RunResult prepared =
        RunBinary({"--port", terminal_->port_path(), "--out", config()}, dir_.path(), {},
                  BuiltPath("tools/prepare-config/prepare-config"));
    ASSERT_EQ(prepared.code, 0) << prepared.all();
  }
  void TearDown() override {
    if (terminal_) terminal_->Stop();
    host_.Stop();
  }

  std::string config() const { return dir_.path() + "/cvnConf.json"; }

  // Starts the service and a till's sale; returns once the terminal holds the sale. The
  // terminal answers the status check at start, then takes the sale and keeps its answer far
  // longer than a test runs (SaleAnswer is that answer).
  void StartHeldSale() {
    sim::Script script = sim::ops::OneReply(kCmdPosStatus, sim::ops::ReplyElements("000"));
    sim::Script sale = sim::ops::OneReply(kCmdSale, sim::ops::ReplyElements("000"));
    answer_.steps = {sale.steps.back()};
    sale.steps.insert(sale.steps.end() - 1, sim::Delay(600s));
    for (auto& step : sale.steps) script.steps.push_back(std::move(step));
    terminal_->Play(std::move(script));

    uint16_t port = 0;
    {
      const support::TakenPort free;
      ASSERT_TRUE(free.ok());
      port = free.port();
    }
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"-config", config(), "-log", dir_.path() + "/log", "-address",
                                 "127.0.0.1", "-port", std::to_string(port)},
        dir_.path(),
        std::map<std::string, std::string>{{"LINVARRO_HOST_CA_FILE", host_.ca_file()},
                                           {"LINVARRO_STAGING_HOST", host_.host()},
                                           {"LINVARRO_PRODUCTION_HOST", host_.host()}});
    ASSERT_TRUE(child_->started());
    sale_ = std::async(std::launch::async, [port] { return PostSale(port); });
    bool held = false;
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         !held && std::chrono::steady_clock::now() < end;) {
      for (const auto& f : terminal_->frames()) held = held || f.list.EcrCommand == kCmdSale;
      if (!held) child_->Pump(10ms);
    }
    if (!held) {
      for (const auto& f : terminal_->failures()) ADD_FAILURE() << "terminal: " << f;
    }
    ASSERT_TRUE(held) << child_->all();
  }

  // The sale's answer, sent the moment a test plays it.
  sim::Script SaleAnswer() const { return answer_; }

  TempDir dir_;
  sim::HostSim host_;
  std::unique_ptr<sim::TerminalSim> terminal_;
  sim::Script answer_;
  // Before the child, so that the child (and with it the till's connection) ends first when a
  // test stops early.
  std::future<std::string> sale_;
  std::unique_ptr<Child> child_;
};

TEST_F(StopSignalTest, AFirstSigtermLetsTheSaleEndAndAnswerItThenTheProcessExitsZero) {
  ASSERT_NO_FATAL_FAILURE(StartHeldSale());
  ASSERT_EQ(kill(child_->pid(), SIGTERM), 0);
  ASSERT_TRUE(child_->WaitForOutput("CLOSE SIGNAL: terminated", 20s)) << child_->all();
  // The terminal answers only once the signal is in.
  terminal_->Play(SaleAnswer());
  EXPECT_EQ(child_->Wait(30s), 0) << child_->all();
  EXPECT_TRUE(terminal_->Wait(5s));
  ASSERT_EQ(sale_.wait_for(20s), std::future_status::ready);
  const std::string reply = sale_.get();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  const auto body = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_TRUE(body.is_object()) << reply;
  EXPECT_EQ(body["response"]["response_code"], "000") << reply;
  EXPECT_EQ(child_->all().find("CLOSE SIGNAL again"), std::string::npos);
}

TEST_F(StopSignalTest, ASecondSigtermEndsTheProcessAtOnceWithCodeOne) {
  ASSERT_NO_FATAL_FAILURE(StartHeldSale());
  // The first signal lets the sale go on; the second one does not wait for it.
  ASSERT_EQ(kill(child_->pid(), SIGTERM), 0);
  ASSERT_TRUE(child_->WaitForOutput("CLOSE SIGNAL: terminated", 20s)) << child_->all();
  ASSERT_EQ(kill(child_->pid(), SIGTERM), 0);
  EXPECT_EQ(child_->Wait(20s), 1) << child_->all();
  EXPECT_NE(
      child_->all().find("CLOSE SIGNAL again: terminated, the running request is not answered"),
      std::string::npos)
      << child_->all();
  // The terminal is still holding its answer: the process did not wait for the sale, and the
  // till's connection ends without a reply.
  EXPECT_FALSE(terminal_->done());
  ASSERT_EQ(sale_.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(sale_.get(), "");
}

}  // namespace
}  // namespace startup_test
