// What waiting on a silent EPP during PIN entry costs: RP is answered, then no key comes for
// the whole 25 s of the entry (the fake clock is not used: this is real time). The byte reads
// sleep in poll(), so the CPU share should be near zero; "cpu_percent" is CPU over wall time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "app/crypto/keys.hpp"
#include "app/hw/epp_ped.hpp"
#include "cvnlib/log.hpp"
#include "sim/epp_sim.hpp"

static void BM_SilentEppPinWait(benchmark::State& state) {
  cvnlib::SetLogOutput([](std::string_view) {});
  (void)app::crypto::UseKeyMaterial(app::crypto::TestKeyMaterial());
  auto pad = sim::EppSim::Start(nullptr);
  if (!pad) {
    state.SkipWithError("no pty");
    return;
  }
  app::hw::EppPED ped(pad->port());
  if (ped.ConnectPedDevice()) {
    state.SkipWithError("cannot open the pty");
    return;
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const std::clock_t c0 = std::clock();
    const auto w0 = std::chrono::steady_clock::now();
    cvnlib::Bytes block;
    benchmark::DoNotOptimize(ped.GetPinBlock("4111111111111111", block));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  }
  state.counters["cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
  (void)ped.Disconnect();
  cvnlib::SetLogOutput({});
}
BENCHMARK(BM_SilentEppPinWait)->Iterations(1)->Unit(benchmark::kMillisecond);
