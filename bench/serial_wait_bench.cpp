// What waiting on a silent terminal costs: a framed read with a 10 s budget on a pty whose
// terminal says nothing. The wait sleeps in poll(), so the CPU share should be near zero;
// "cpu_percent" is the process's CPU time over the wall time of the wait.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "app/data/config.hpp"
#include "app/serial/serial_link.hpp"
#include "cvnlib/log.hpp"
#include "sim/terminal_sim.hpp"

static void BM_SilentTerminalWait(benchmark::State& state) {
  cvnlib::SetLogOutput([](std::string_view) {});
  auto terminal = sim::TerminalSim::Open();
  if (!terminal) {
    state.SkipWithError("no pty");
    return;
  }
  app::data::SysConfigData c;
  c.AppSettings.PortNumber = terminal->port_path();
  app::data::SetConfigNoSave(c);
  if (app::serial::OpenSerialPort("", "BENCH")) {
    state.SkipWithError("cannot open the pty");
    return;
  }
  const auto budgetSeconds = std::chrono::seconds(state.range(0));
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const std::clock_t c0 = std::clock();
    const auto w0 = std::chrono::steady_clock::now();
    cvnlib::Bytes buf;
    app::serial::Duration budget = budgetSeconds;
    benchmark::DoNotOptimize(app::serial::ReadToEOF("BENCH", buf, budget, false));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  }
  state.counters["cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
  state.counters["cpu_ms"] = 1000.0 * cpu / static_cast<double>(state.iterations());
  app::serial::CloseSerialPort("BENCH");
  cvnlib::SetLogOutput({});
}
BENCHMARK(BM_SilentTerminalWait)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
