// Time for the whole program: steady time for time-outs, wall time for stamps, and sleeping.
// Every time-out, poll loop and timer asks the process-wide clock, so tests can swap in a
// fake one that runs a two-minute wait in microseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace platform {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyTime SteadyNow() = 0;
  virtual WallTime WallNow() = 0;
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;
  // Blocks on `cv` (with `lock` held, as std::condition_variable_any::wait) until it is
  // notified or this clock's steady time reaches `deadline`. Returns false once the deadline
  // has passed. Wakes spuriously like any condition wait: callers re-check their condition.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         SteadyTime deadline) = 0;
  // The longest a wait outside this clock (a poll on a device) may last before its caller
  // looks at this clock again: a real clock needs no slices, a fake one moves meanwhile.
  virtual std::chrono::nanoseconds PollSlice() const { return std::chrono::nanoseconds::max(); }
};

// The real clock.
class SystemClock : public Clock {
 public:
  SteadyTime SteadyNow() override;
  WallTime WallNow() override;
  void SleepFor(std::chrono::nanoseconds d) override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime deadline) override;
};

// A clock that only moves when told to, or when someone sleeps on it. Safe for concurrent use.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1798000000)));
  SteadyTime SteadyNow() override;
  WallTime WallNow() override;
  void SleepFor(std::chrono::nanoseconds d) override;  // advances at once, no real wait
  // Moves time on and wakes every timed wait on this clock.
  void Advance(std::chrono::nanoseconds d);
  // A timed wait ends when Advance reaches its deadline (or its condition is notified).
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime deadline) override;
  // Threads blocked in WaitUntil now, so a test can move time once a timer is armed.
  size_t TimedWaiters() const;
  std::chrono::nanoseconds PollSlice() const override { return std::chrono::milliseconds(100); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide clock (a SystemClock unless a test set another).
Clock& GetClock();
// Replaces the process-wide clock; nullptr restores the real one. Returns the previous one.
std::shared_ptr<Clock> SetClock(std::shared_ptr<Clock> clock);

// Local time of a wall time as broken-down fields (thread-safe).
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
  int weekday;          // 0 = Sunday
  long utc_offset_sec;  // east of UTC
  const char* zone;     // abbreviation, static storage
};
LocalTime ToLocal(Clock::WallTime t);

// Waits on the process clock until `done()` holds (true) or `deadline` has passed with
// `done()` still false (false). `lock` guards what `done` reads; notify `cv` after changing it.
template <class Pred>
bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
               Clock::SteadyTime deadline, Pred done) {
  Clock& clock = GetClock();
  while (!done()) {
    if (!clock.WaitUntil(cv, lock, deadline)) return done();
  }
  return true;
}

// A one-shot sleep on the process clock that another thread can cut short; for timers that
// must end when their owner goes. Safe for concurrent use.
class Sleeper {
 public:
  // Sleeps until `d` has passed on the process clock (true) or Cancel was called (false).
  bool SleepFor(std::chrono::nanoseconds d);
  bool SleepUntil(Clock::SteadyTime deadline);
  // Ends every sleep now and every later one at once.
  void Cancel();
  bool Cancelled() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool cancelled_ = false;
};

}  // namespace platform
