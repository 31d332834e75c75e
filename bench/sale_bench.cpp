// What a sale costs inside the bridge: POST / doSaleTransaction over loopback to the web
// application, with a simulated terminal on a pty and a simulated host on loopback HTTPS that
// both answer at once.
//
// sale_overhead: "bridge_ms_median" / "bridge_ms_p99" are the bridge's own time per sale: the
// wall time of the request's handling on the bridge's connection thread (from the request read
// to the reply built) minus the time the peers spent answering, as the peers measure it (the
// host from a request read to its reply written, the terminal all but its waits for the
// bridge's bytes); "cpu_ms" is the CPU that thread spent per sale (the peers run on threads of
// their own). "wall_ms_median" is the handling's wall time with the peers' time left in;
// "request_ms_median" / "request_ms_p99" are the till's whole request as its HTTP client times
// it (connection reuse, request and reply over loopback included) less the peers' time.
// sale_growth: the same sale with N extra elements in the terminal's reply; "us_per_element" is
// the bridge's own time that the N elements add (against sales without them, played in turn),
// divided by N (from a thousand elements on); the fitted complexity shows the same.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/api/app.hpp"
#include "app/api/http_server.hpp"
#include "app/backend/access_token.hpp"
#include "app/data/config.hpp"
#include "app/data/msg_map.hpp"
#include "app/serial/serial_link.hpp"
#include "app/util/host_http.hpp"
#include "app/util/log_file.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/tag_table.hpp"
#include "platform/clock.hpp"
#include "sim/host_sim_fixture.hpp"
#include "sim/host_sim_forwarding.hpp"
#include "sim/host_sim_register.hpp"
#include "sim/terminal_scripts_ops.hpp"
#include "sim/terminal_sim.hpp"
#include "sim/thread_cpu.hpp"

namespace {

using nlohmann::ordered_json;

size_t CollectBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// The registered bridge served on a loopback port, as a cash register reaches it.
class SaleBench {
 public:
  SaleBench() {
    if (!env_.ok()) {
      error_ = env_.error();
      return;
    }
    // Real time, as in production; the fixture's fake clock is for tests.
    platform::SetClock(nullptr);
    cvnlib::LoadTagDefs();
    app::data::PrepareMsgMapFor("en");
    env_.Register();
    terminal_ = sim::TerminalSim::Open(&error_);
    if (!terminal_) return;
    app::backend::TokenDataJSON t;
    t.AccessToken = "tok-expired";
    t.RefreshToken = "ref-expired";
    t.ExpiresIn = app::backend::LocalDateTimeIn(-std::chrono::hours(1));
    std::string stored;
    (void)app::backend::EncryptTokenData(t, stored);
    app::data::ChangeConfigNoSave([&](app::data::SysConfigData& c) {
      c.TokenSettings.TokenData = stored;
      c.AppSettings.PortNumber = terminal_->port_path();
      c.AppSettings.MerchantName = "Test merchant";
    });
    env_.host().SetHealthInfo({{"one_time_max_limit", "1000000"}});
    sim::AddForwardingRoutes(env_.host());
    sim::AddResultRoutes(env_.host());
    // The log goes to a file as in a service run (not to the fixture's memory).
    app::util::LoggerSettings ls;
    ls.Filename = env_.dir() + "/cvnlv.log";
    ls.MaxSize = 100;
    writer_ =
        std::make_shared<app::util::LogWriter>(std::make_shared<app::util::Logger>(ls), false);
    cvnlib::SetLogOutput([w = writer_](std::string_view line) { (void)w->Write(line); });

    app_ = app::api::NewApp({.listen = "127.0.0.1:0"});
    app::util::SetGlRunServer("https", env_.host().host());
    // As a production service runs: no request and reply dumps, the info level, the PROD mode
    // (a DEV build also dumps every frame at the debug level).
    app::util::SetHostDebugSwitches(false, false);
    cvnlib::SetGlLogLevel("info");
    cvnlib::SetGlLibRunMode("PROD");
    auto inner = app_->Handler();
    server_ = std::make_unique<app::api::HttpServer>([this, inner](app::api::Context& c) {
      const auto w0 = std::chrono::steady_clock::now();
      const double c0 = sim::ThreadCpuSeconds();
      inner(c);
      last_cpu_ = sim::ThreadCpuSeconds() - c0;
      last_wall_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    });
    if (cvnlib::Err err = server_->Listen("127.0.0.1", 0)) {
      error_ = err->Error();
      return;
    }
    serve_ = std::thread([this] { (void)server_->Serve(); });
    curl_ = curl_easy_init();
    ok_ = curl_ != nullptr;
  }

  ~SaleBench() {
    if (curl_) curl_easy_cleanup(curl_);
    if (server_) server_->Shutdown();
    if (serve_.joinable()) serve_.join();
    app::serial::CloseSerialPort("BENCH");
    if (terminal_) terminal_->Stop();
    cvnlib::SetLogOutput({});
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // One sale; false (with the reply in `error_`) when it was not approved.
  bool Sale(sim::ops::Elements extra) {
    terminal_->Play(
        sim::ops::WithHostRequest(0x01, "SALE", sim::ops::ReplyElements("000", std::move(extra))));
    const std::string body =
        ordered_json{{"service_name", "doSaleTransaction"},
                     {"service_params",
                      {{"cv_ref_no", "CV20261221"}, {"amount", "1500.00"}, {"prg_name", ""}}}}
            .dump();
    std::string reply;
    const auto peers0 = env_.host().BusyTime() + terminal_->BusyTime();
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
    const CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    double total = 0;
    curl_easy_getinfo(curl_, CURLINFO_TOTAL_TIME, &total);
    last_request_ = total;
    (void)terminal_->Wait(std::chrono::seconds(10));
    last_peers_ =
        std::chrono::duration<double>(env_.host().BusyTime() + terminal_->BusyTime() - peers0)
            .count();
    if (rc != CURLE_OK || reply.find("\"response_code\":\"000\"") == std::string::npos) {
      error_ = "the sale failed: " + reply.substr(0, 300);
      return false;
    }
    return true;
  }

  double last_wall() const { return last_wall_; }
  // The handling's wall time less the peers' answering time.
  double last_bridge() const { return std::max(0.0, last_wall_ - last_peers_); }
  // The till's whole request (curl's total time, the HTTP exchange included) less the same.
  double last_request() const { return std::max(0.0, last_request_ - last_peers_); }
  double last_cpu() const { return last_cpu_; }

 private:
  sim::HostTestEnv env_;
  std::unique_ptr<sim::TerminalSim> terminal_;
  std::shared_ptr<app::util::LogWriter> writer_;
  std::shared_ptr<app::api::App> app_;
  std::unique_ptr<app::api::HttpServer> server_;
  std::thread serve_;
  CURL* curl_ = nullptr;
  bool ok_ = false;
  std::string error_;
  double last_wall_ = 0;
  double last_cpu_ = 0;
  double last_peers_ = 0;
  double last_request_ = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void BM_SaleOverhead(benchmark::State& state) {
  SaleBench bench;
  if (!bench.ok()) {
    state.SkipWithError(bench.error().c_str());
    return;
  }
  // The first sale fetches the token and opens the host connections.
  if (!bench.Sale({})) {
    state.SkipWithError(bench.error().c_str());
    return;
  }
  std::vector<double> own, wall, cpu, request;
  for (auto _ : state) {
    if (!bench.Sale({})) {
      state.SkipWithError(bench.error().c_str());
      return;
    }
    own.push_back(bench.last_bridge());
    wall.push_back(bench.last_wall());
    cpu.push_back(bench.last_cpu());
    request.push_back(bench.last_request());
  }
  state.counters["bridge_ms_median"] = 1000 * Percentile(own, 0.5);
  state.counters["bridge_ms_p99"] = 1000 * Percentile(own, 0.99);
  state.counters["wall_ms_median"] = 1000 * Percentile(wall, 0.5);
  state.counters["request_ms_median"] = 1000 * Percentile(request, 0.5);
  state.counters["request_ms_p99"] = 1000 * Percentile(request, 0.99);
  state.counters["cpu_ms"] = 1000 * Percentile(cpu, 0.5);
}
BENCHMARK(BM_SaleOverhead)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaleGrowth(benchmark::State& state) {
  SaleBench bench;
  if (!bench.ok()) {
    state.SkipWithError(bench.error().c_str());
    return;
  }
  if (!bench.Sale({})) {
    state.SkipWithError(bench.error().c_str());
    return;
  }
  const auto n = static_cast<size_t>(state.range(0));
  sim::ops::Elements extra;
  extra.reserve(n);
  // Tags the reply does not name: kept as the terminal's own elements.
  for (size_t i = 0; i < n; ++i) extra.emplace_back(cvnlib::Format("E%03X", i % 0xFFF), "1");
  std::vector<double> own, base;
  for (auto _ : state) {
    if (!bench.Sale(extra)) {
      state.SkipWithError(bench.error().c_str());
      return;
    }
    own.push_back(bench.last_bridge());
    state.SetIterationTime(bench.last_bridge());
    state.PauseTiming();
    const bool ok = bench.Sale({});
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError(bench.error().c_str());
      return;
    }
    base.push_back(bench.last_bridge());
  }
  state.counters["bridge_ms_median"] = 1000 * Percentile(own, 0.5);
  // Below a thousand elements what they add is within the sales' own spread.
  if (n >= 1000) {
    state.counters["us_per_element"] =
        1e6 * (Percentile(own, 0.5) - Percentile(base, 0.5)) / static_cast<double>(n);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SaleGrowth)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
