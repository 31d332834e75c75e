// What the idle scheduler and an idle websocket page cost: the scheduler with the bridge's
// seven cron expressions and a page connected to GET /ws with nothing to send, each for two
// seconds. Both sleep until their next due time, so the CPU share should be near zero;
// "cpu_percent" is the process's CPU time over the wall time.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <ctime>
#include <thread>

#include "app/api/app.hpp"
#include "app/api/http_server.hpp"
#include "app/events/cron.hpp"
#include "app/lib/ws_hub.hpp"
#include "cvnlib/log.hpp"

namespace {

constexpr auto kIdle = std::chrono::seconds(2);

template <class Fn>
void MeasureIdle(benchmark::State& state, Fn idle) {
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const std::clock_t c0 = std::clock();
    const auto w0 = std::chrono::steady_clock::now();
    idle();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  }
  state.counters["cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
  state.counters["cpu_ms"] = 1000.0 * cpu / static_cast<double>(state.iterations());
}

}  // namespace

static void BM_IdleScheduler(benchmark::State& state) {
  cvnlib::SetLogOutput([](std::string_view) {});
  app::events::Scheduler s;
  for (const char* spec : {"00 03 * * *", "05 07 * * *", "15 03 * * *", "7 * * * *", "55 */1 * * *",
                           "55 */1 * * *", "30 2 * * *"}) {
    s.AddFunc(spec, "job", [] {});
  }
  s.Start();
  MeasureIdle(state, [] { std::this_thread::sleep_for(kIdle); });
  s.Stop();
  cvnlib::SetLogOutput({});
}
BENCHMARK(BM_IdleScheduler)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_IdleWebsocketPage(benchmark::State& state) {
  namespace websocket = boost::beast::websocket;
  using tcp = boost::asio::ip::tcp;
  cvnlib::SetLogOutput([](std::string_view) {});
  auto app = app::api::NewApp({.listen = "127.0.0.1:0"});
  app::api::HttpServer server(app->Handler());
  if (server.Listen("127.0.0.1", 0)) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::thread serve([&] { (void)server.Serve(); });
  {
    boost::asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    boost::beast::error_code ec;
    ws.next_layer().connect(
        tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.Port()), ec);
    if (!ec) ws.handshake("127.0.0.1:" + std::to_string(server.Port()), "/ws", ec);
    if (ec) {
      state.SkipWithError("no upgrade");
    } else {
      while (app::lib::GlHub().Clients() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      MeasureIdle(state, [] { std::this_thread::sleep_for(kIdle); });
    }
    ws.next_layer().close(ec);
  }
  server.Shutdown();
  serve.join();
  cvnlib::SetLogOutput({});
}
BENCHMARK(BM_IdleWebsocketPage)->Iterations(1)->Unit(benchmark::kMillisecond);
