// What the started service costs while nothing happens: the web application and its timers,
// the HTTP server and the service wrapper's stop wait, left alone for 60 s of real time.
// "wakeups_per_s" counts the voluntary context switches of every thread of the process but the
// benchmark's own over the window (threads that end within it included); "cpu_percent" is the
// process's CPU time over the window's wall time. (The silent terminal during a sale is
// measured by BM_SilentTerminalWait.)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/api/app.hpp"
#include "app/api/service.hpp"
#include "cvnlib/log.hpp"
#include "platform/service_manager.hpp"

namespace {

// The voluntary context switches of the process's threads, the calling one left out. The
// process's count keeps those of threads that ended meanwhile (a thread's own file in
// /proc/self/task goes with it).
long long OtherThreadsWakeups() {
  rusage all{}, self{};
  getrusage(RUSAGE_SELF, &all);
  getrusage(RUSAGE_THREAD, &self);
  return static_cast<long long>(all.ru_nvcsw) - static_cast<long long>(self.ru_nvcsw);
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_IdleWakeups(benchmark::State& state) {
  cvnlib::SetLogOutput([](std::string_view) {});
  auto app = app::api::NewApp({.listen = "127.0.0.1:0"});
  app::api::CVNService service("127.0.0.1", 0);
  service.App = app->Handler();
  service.SetCronStart([] {});
  std::string why;
  auto wrapper = platform::Service::New(&service, app::api::MakeServiceConfig(), &why);
  if (!wrapper) {
    state.SkipWithError(why.c_str());
    return;
  }
  app->StartBackgroundWork();
  std::thread run([&] { (void)wrapper->Run(); });
  if (service.WaitListening(std::chrono::seconds(10)) == 0) {
    wrapper->RequestStop();
    run.join();
    state.SkipWithError("the service does not listen");
    return;
  }
  const auto window = std::chrono::seconds(state.range(0));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up settles
  double wakeups = 0;
  double cpu = 0;
  for (auto _ : state) {
    const long long w0 = OtherThreadsWakeups();
    const double c0 = ProcessCpuSeconds();
    std::this_thread::sleep_for(window);
    wakeups += static_cast<double>(OtherThreadsWakeups() - w0);
    cpu += ProcessCpuSeconds() - c0;
  }
  const double seconds =
      static_cast<double>(window.count()) * static_cast<double>(state.iterations());
  state.counters["wakeups_per_s"] = wakeups / seconds;
  state.counters["cpu_percent"] = 100.0 * cpu / seconds;
  wrapper->RequestStop();
  run.join();
  cvnlib::SetLogOutput({});
}
BENCHMARK(BM_IdleWakeups)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
