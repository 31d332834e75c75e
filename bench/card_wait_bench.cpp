// What the kiosk card read's 20 s wait for a card costs when no card comes: the Creator reader
// polls its status every 400 ms on a simulated reader. The reads sleep in poll(), so the CPU
// share should stay well under 1% of a core. "cpu_percent" is the waiting thread's CPU time over
// wall time; "process_cpu_percent" adds the simulated reader's own thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>

#include "app/data/config.hpp"
#include "app/hw/creator_reader.hpp"
#include "cvnlib/log.hpp"
#include "sim/reader_sims.hpp"
#include "sim/thread_cpu.hpp"

static void BM_CreatorCardWait(benchmark::State& state) {
  cvnlib::SetLogOutput([](std::string_view) {});
  auto reader = sim::CreatorReaderSim::Open({}, nullptr);
  if (!reader) {
    state.SkipWithError("no pty");
    return;
  }
  app::hw::CreatorReader r(reader->port_path());
  if (r.ConnectCardReader()) {
    state.SkipWithError("cannot open the pty");
    return;
  }
  const auto budget = std::chrono::seconds(state.range(0));
  double cpu = 0, threadCpu = 0, wall = 0;
  for (auto _ : state) {
    std::string status;
    const std::clock_t c0 = std::clock();
    const double t0 = sim::ThreadCpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        r.WaitInsertCard(std::chrono::duration_cast<std::chrono::milliseconds>(budget), status));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    threadCpu += sim::ThreadCpuSeconds() - t0;
  }
  state.counters["cpu_percent"] = wall > 0 ? 100.0 * threadCpu / wall : 0;
  state.counters["process_cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
  (void)r.Disconnect();
  cvnlib::SetLogOutput({});
}
BENCHMARK(BM_CreatorCardWait)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);
