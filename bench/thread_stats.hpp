// One thread's CPU time and voluntary context switches (its wake-ups from a sleep), read for any
// thread of this process by its id, so a benchmark can tell the driver's thread from a
// simulator's.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

struct ThreadSample {
  double cpu_seconds = 0;
  long long wakeups = 0;
};

inline pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The ids of the process's threads now.
inline std::vector<pid_t> TaskIds() {
  std::vector<pid_t> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.push_back(std::stoi(e->d_name));
    }
    ::closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The threads in `after` that were not in `before`.
inline std::vector<pid_t> NewTasks(const std::vector<pid_t>& before,
                                   const std::vector<pid_t>& after) {
  std::vector<pid_t> out;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(out));
  return out;
}

inline ThreadSample SampleThread(pid_t tid) {
  ThreadSample s;
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  // The thread's own CPU clock (nanoseconds: the per-thread clock id the kernel derives from a
  // thread id); /proc's stat counts in clock ticks, too coarse for a sleeping thread.
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec ts{};
  if (clock_gettime(clock, &ts) == 0) {
    s.cpu_seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  } else {
    std::ifstream stat(dir + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      double ticks = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
      }
      s.cpu_seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      s.wakeups = std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return s;
}

// The sum over several threads.
inline ThreadSample SampleThreads(const std::vector<pid_t>& tids) {
  ThreadSample sum;
  for (pid_t t : tids) {
    const ThreadSample s = SampleThread(t);
    sum.cpu_seconds += s.cpu_seconds;
    sum.wakeups += s.wakeups;
  }
  return sum;
}

// The counters of a wait of `wall` seconds: the process's CPU share, and the driver's thread
// and the simulator's threads apart (CPU share, wake-ups a second).
inline void ReportThreads(benchmark::State& state, double wall, double processCpu,
                          const ThreadSample& driver, const ThreadSample& pad) {
  auto share = [&](double cpu) { return wall > 0 ? 100.0 * cpu / wall : 0; };
  auto perSecond = [&](long long n) { return wall > 0 ? static_cast<double>(n) / wall : 0; };
  state.counters["cpu_percent"] = share(processCpu);
  state.counters["driver_cpu_percent"] = share(driver.cpu_seconds);
  state.counters["driver_wakeups_per_s"] = perSecond(driver.wakeups);
  state.counters["pad_cpu_percent"] = share(pad.cpu_seconds);
  state.counters["pad_wakeups_per_s"] = perSecond(pad.wakeups);
}

}  // namespace bench
