// What waiting on a silent ZT598 costs: one exchange whose reply never comes, for the whole of
// a 10 s budget (the key-buffer read of PIN entry waits the same way). The driver waits for the
// first byte in one poll, so its thread should be near zero CPU with about one wake-up.
// "driver_*" count the thread that runs the driver (this one), "pad_*" the simulated pad's
// threads, "cpu_percent" the whole process; shares are CPU time over wall time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "app/crypto/keys.hpp"
#include "app/hw/zt598.hpp"
#include "cvnlib/log.hpp"
#include "sim/zt598_sim.hpp"
#include "thread_stats.hpp"

static void BM_SilentZt598Wait(benchmark::State& state) {
  cvnlib::SetLogOutput([](std::string_view) {});
  (void)app::crypto::UseKeyMaterial(app::crypto::TestKeyMaterial());
  const std::vector<pid_t> before = bench::TaskIds();
  auto pad = sim::Zt598Sim::Start({}, nullptr);
  const std::vector<pid_t> padThreads = bench::NewTasks(before, bench::TaskIds());
  const pid_t driver = bench::ThisThreadId();
  if (!pad) {
    state.SkipWithError("no pty");
    return;
  }
  app::hw::ZTPED ped(pad->port());
  if (ped.ConnectPedDevice()) {
    state.SkipWithError("cannot open the pty");
    return;
  }
  const auto budget = std::chrono::seconds(state.range(0));
  double cpu = 0, wall = 0;
  bench::ThreadSample driverUse, padUse;
  for (auto _ : state) {
    pad->InjectFault(0x24, sim::Zt598Sim::Fault::Silence);
    const bench::ThreadSample d0 = bench::SampleThread(driver);
    const bench::ThreadSample p0 = bench::SampleThreads(padThreads);
    const std::clock_t c0 = std::clock();
    const auto w0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ped.GetStrCmdResult(
        "2408", "BENCH", std::chrono::duration_cast<std::chrono::milliseconds>(budget)));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    const bench::ThreadSample d1 = bench::SampleThread(driver);
    const bench::ThreadSample p1 = bench::SampleThreads(padThreads);
    driverUse.cpu_seconds += d1.cpu_seconds - d0.cpu_seconds;
    driverUse.wakeups += d1.wakeups - d0.wakeups;
    padUse.cpu_seconds += p1.cpu_seconds - p0.cpu_seconds;
    padUse.wakeups += p1.wakeups - p0.wakeups;
  }
  bench::ReportThreads(state, wall, cpu, driverUse, padUse);
  (void)ped.Disconnect();
  cvnlib::SetLogOutput({});
}
BENCHMARK(BM_SilentZt598Wait)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
