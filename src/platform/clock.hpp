// Time for the whole program: steady time for time-outs, wall time for stamps, and sleeping.
// Every time-out, poll loop and timer asks the process-wide clock, so tests can swap in a
// fake one that runs a two-minute wait in microseconds.
#pragma once

#include <chrono>
#include <memory>

namespace platform {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyTime SteadyNow() = 0;
  virtual WallTime WallNow() = 0;
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;
};

// The real clock.
class SystemClock : public Clock {
 public:
  SteadyTime SteadyNow() override;
  WallTime WallNow() override;
  void SleepFor(std::chrono::nanoseconds d) override;
};

// A clock that only moves when told to, or when someone sleeps on it. Safe for concurrent use.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1798000000)));
  SteadyTime SteadyNow() override;
  WallTime WallNow() override;
  void SleepFor(std::chrono::nanoseconds d) override;  // advances at once, no real wait
  void Advance(std::chrono::nanoseconds d);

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

}  // namespace platform
