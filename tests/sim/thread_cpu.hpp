// The CPU time the calling thread has used: what the simulators count as their own work and
// the benchmarks as the bridge's.
#pragma once

#include <time.h>

#include <chrono>

namespace sim {

inline std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

inline double ThreadCpuSeconds() { return std::chrono::duration<double>(ThreadCpuTime()).count(); }

}  // namespace sim
