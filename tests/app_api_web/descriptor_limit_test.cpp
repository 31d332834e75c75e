// The built service under a low descriptor limit: the connection cap leaves the descriptors
// the rest of the service needs, so connections beyond it are answered 503 at once, a sale on
// an open connection still reaches the terminal and the host, and the descriptors of the
// connections are given back when their clients go.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/host_sim.hpp"
#include "sim/host_sim_fixture.hpp"
#include "sim/host_sim_forwarding.hpp"
#include "sim/host_sim_register.hpp"
#include "sim/terminal_scripts_ops.hpp"
#include "sim/terminal_sim.hpp"
#include "startup/subprocess.hpp"
#include "support/taken_port.hpp"
#include "web_client.hpp"

namespace {

using namespace std::chrono_literals;
using startup_test::BinaryPath;
using startup_test::BuiltPath;

constexpr uint8_t kCmdSale = 0x01;
constexpr uint8_t kCmdPosStatus = 0x17;
constexpr rlim_t kDescriptorLimit = 300;

// The service as a child with a descriptor limit of its own (soft and hard, set before the
// program starts), its folders in `dir`, and its output in a file there.
class LimitedChild {
 public:
  LimitedChild(const std::vector<std::string>& args, const std::string& dir,
               const std::map<std::string, std::string>& extra_env)
      : output_(dir + "/output.txt") {
    std::vector<std::string> env_store = startup_test::ServiceEnvironment(dir, extra_env);
    std::vector<std::string> argv_store{BinaryPath()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const rlimit limit{kDescriptorLimit, kDescriptorLimit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out);
  }
  ~LimitedChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string Output() const {
    std::ifstream in(output_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits until the output matches `re`; the first group of the match, or nullopt.
  std::optional<std::string> WaitForOutput(const std::regex& re, std::chrono::seconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      std::smatch m;
      const std::string text = Output();
      if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
    return std::nullopt;
  }
  // Descriptors the child has open now.
  size_t Descriptors() const {
    size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str())) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
      closedir(d);
    }
    return n;
  }

 private:
  std::string output_;
  pid_t pid_ = -1;
};

// A client socket of the test's own; reads give up after a generous deadline rather than
// hang the test.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return connected_; }
  void Write(const std::string& text) { (void)!write(fd_, text.data(), text.size()); }
  // Everything until the peer closes; `closed` tells whether it did within the deadline.
  std::string ReadAll(bool* closed, std::chrono::seconds limit = 30s) {
    std::string got;
    *closed = false;
    for (const auto end = std::chrono::steady_clock::now() + limit;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        *closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string SaleRequest(const std::string& ref) {
  const std::string body = R"({"service_name":"doSaleTransaction","service_params":)"
                           R"({"cv_ref_no":")" +
                           ref + R"(","amount":"1500.00","prg_name":""}})";
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The response code of a sale's reply; empty when the reply is none.
std::string SaleResponseCode(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 200", 0) != 0) return "";
  const auto body = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
  if (!body.is_object() || !body["response"].is_object()) return "";
  return body["response"].value("response_code", "");
}

class DescriptorLimit : public ::testing::Test {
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
    const startup_test::RunResult prepared = startup_test::RunBinary(
        {"--port", terminal_->port_path(), "--out", dir_.path() + "/cvnConf.json"}, dir_.path(), {},
        BuiltPath("tools/prepare-config/prepare-config"));
    ASSERT_EQ(prepared.code, 0) << prepared.all();
  }
  void TearDown() override {
    if (terminal_) terminal_->Stop();
    host_.Stop();
  }

  startup_test::TempDir dir_;
  sim::HostSim host_;
  std::unique_ptr<sim::TerminalSim> terminal_;
};

TEST_F(DescriptorLimit, BeyondTheCapIs503AtOnceAndASaleStillWorks) {
  // The status check at start, then two sales.
  sim::Script script = sim::ops::OneReply(kCmdPosStatus, sim::ops::ReplyElements("000"));
  for (int i = 0; i < 2; ++i) {
    for (auto& step : sim::ops::OneReply(kCmdSale, sim::ops::ReplyElements("000")).steps)
      script.steps.push_back(std::move(step));
  }
  terminal_->Play(std::move(script));
  uint16_t port = 0;
  {
    const support::TakenPort free;
    ASSERT_TRUE(free.ok());
    port = free.port();
  }
  LimitedChild child({"-config", dir_.path() + "/cvnConf.json", "-log", dir_.path() + "/log",
                      "-address", "127.0.0.1", "-port", std::to_string(port)},
                     dir_.path(),
                     {{"LINVARRO_HOST_CA_FILE", host_.ca_file()},
                      {"LINVARRO_STAGING_HOST", host_.host()},
                      {"LINVARRO_PRODUCTION_HOST", host_.host()}});
  ASSERT_TRUE(child.started());
  // A first sale on a connection of its own, so that what the service keeps open after one
  // (the terminal's port, say) is in the idle count.
  std::string reply;
  bool closed = false;
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
    Client first(port);
    if (!first.connected()) continue;
    first.Write(SaleRequest("CV20261227A"));
    reply = first.ReadAll(&closed);
    break;
  }
  ASSERT_EQ(SaleResponseCode(reply), "000") << reply << child.Output();
  const std::optional<std::string> cap_text =
      child.WaitForOutput(std::regex("HTTP connections limited to ([0-9]+)"), 5s);
  EXPECT_TRUE(cap_text) << child.Output();
  // Without the line, the cap of a server that does not look at the limit.
  const size_t cap = cap_text ? std::stoul(*cap_text) : 256;
  // The reserve is kept whatever else is open at start.
  EXPECT_LE(cap, kDescriptorLimit - 64);
  EXPECT_GE(cap, 100u);

  size_t idle = 0;
  ASSERT_TRUE(webtest::WaitFor([&] {
    // Idle once the count holds still over a few looks.
    const size_t a = child.Descriptors();
    std::this_thread::sleep_for(50ms);
    idle = child.Descriptors();
    return a == idle;
  }));

  {
    // The cap's worth of idle connections, then twenty more: each of those is answered 503
    // and closed without a request (the service does not wait for one).
    std::vector<std::unique_ptr<Client>> held;
    for (size_t i = 0; i < cap; ++i) {
      held.push_back(std::make_unique<Client>(port));
      ASSERT_TRUE(held.back()->connected()) << i;
    }
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      Client extra(port);
      ASSERT_TRUE(extra.connected());
      const std::string got = extra.ReadAll(&closed, 10s);
      EXPECT_TRUE(closed);
      ASSERT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
    }
    // The service, full of connections, still has the descriptors a sale needs.
    held.front()->Write(SaleRequest("CV20261227B"));
    reply = held.front()->ReadAll(&closed);
    EXPECT_EQ(SaleResponseCode(reply), "000") << reply;
    EXPECT_TRUE(closed);
    EXPECT_GT(child.Descriptors(), idle + cap / 2);
  }
  // Every connection's descriptor is given back when its client goes.
  EXPECT_TRUE(webtest::WaitFor([&] { return child.Descriptors() <= idle; }))
      << child.Descriptors() << " open, " << idle << " when idle";
  const std::string out = child.Output();
  EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out;
  EXPECT_EQ(out.find("HTTP accept error"), std::string::npos) << out;
}

}  // namespace
