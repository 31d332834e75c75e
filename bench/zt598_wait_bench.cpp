// What waiting on a silent ZT598 costs: one exchange whose reply never comes, for the whole of
// a 10 s budget (the key-buffer read of PIN entry waits the same way). The reads sleep in
// poll(), so the CPU share should be near zero; "cpu_percent" is CPU time over wall time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "app/crypto/keys.hpp"
#include "app/hw/zt598.hpp"
#include "cvnlib/log.hpp"
#include "sim/zt598_sim.hpp"

static void BM_SilentZt598Wait(benchmark::State& state) {
  cvnlib::SetLogOutput([](std::string_view) {});
  (void)app::crypto::UseKeyMaterial(app::crypto::TestKeyMaterial());
  auto pad = sim::Zt598Sim::Start({}, nullptr);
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
  for (auto _ : state) {
    pad->InjectFault(0x24, sim::Zt598Sim::Fault::Silence);
    const std::clock_t c0 = std::clock();
    const auto w0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ped.GetStrCmdResult(
        "2408", "BENCH", std::chrono::duration_cast<std::chrono::milliseconds>(budget)));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  }
  state.counters["cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
  (void)ped.Disconnect();
  cvnlib::SetLogOutput({});
}
BENCHMARK(BM_SilentZt598Wait)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
