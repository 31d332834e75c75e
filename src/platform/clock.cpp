#include "platform/clock.hpp"

#include <algorithm>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

namespace platform {

Clock::SteadyTime SystemClock::SteadyNow() { return std::chrono::steady_clock::now(); }
Clock::WallTime SystemClock::WallNow() { return std::chrono::system_clock::now(); }
void SystemClock::SleepFor(std::chrono::nanoseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

bool SystemClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                            SteadyTime deadline) {
  cv.wait_until(lock, deadline);
  return std::chrono::steady_clock::now() < deadline;
}

struct FakeClock::State {
  std::mutex mu;
  std::chrono::nanoseconds elapsed{0};
  WallTime start;
  // The conditions of the timed waits in progress (one entry per waiting thread).
  std::list<std::condition_variable_any*> waiters;

  SteadyTime NowLocked() const {
    // Start well away from the epoch so "now minus a limit" never underflows.
    return SteadyTime(std::chrono::hours(1000)) +
           std::chrono::duration_cast<SteadyTime::duration>(elapsed);
  }
};

namespace {

// The caller's lock and the fake clock's own, released together by a condition wait: time
// cannot move between a waiter's look at the clock and its sleep, so no Advance is missed.
struct BothLocks {
  std::unique_lock<std::mutex>& outer;
  std::unique_lock<std::mutex>& inner;
  void lock() {
    outer.lock();
    inner.lock();
  }
  void unlock() {
    inner.unlock();
    outer.unlock();
  }
};

}  // namespace

FakeClock::FakeClock(WallTime start) : state_(std::make_shared<State>()) { state_->start = start; }

Clock::SteadyTime FakeClock::SteadyNow() {
  std::lock_guard lock(state_->mu);
  return state_->NowLocked();
}

Clock::WallTime FakeClock::WallNow() {
  std::lock_guard lock(state_->mu);
  return state_->start + std::chrono::duration_cast<WallTime::duration>(state_->elapsed);
}

void FakeClock::SleepFor(std::chrono::nanoseconds d) {
  Advance(d);
  std::this_thread::yield();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  std::lock_guard lock(state_->mu);
  state_->elapsed += d;
  for (std::condition_variable_any* cv : state_->waiters) cv->notify_all();
}

bool FakeClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          SteadyTime deadline) {
  // Lock order: the caller's lock, then the clock's (as any SteadyNow under the caller's lock).
  std::unique_lock inner(state_->mu);
  if (state_->NowLocked() >= deadline) return false;
  auto entry = state_->waiters.insert(state_->waiters.end(), &cv);
  BothLocks both{lock, inner};
  cv.wait(both);
  state_->waiters.erase(entry);
  return state_->NowLocked() < deadline;
}

size_t FakeClock::TimedWaiters() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

namespace {
std::mutex g_clock_mu;
std::shared_ptr<Clock>& ClockSlot() {
  static std::shared_ptr<Clock> slot = std::make_shared<SystemClock>();
  return slot;
}
}  // namespace

Clock& GetClock() {
  std::lock_guard lock(g_clock_mu);
  // The clock object is kept alive by the slot; tests swap it only between phases.
  return *ClockSlot();
}

std::shared_ptr<Clock> SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(g_clock_mu);
  auto previous = ClockSlot();
  ClockSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
  return previous;
}

bool Sleeper::SleepFor(std::chrono::nanoseconds d) {
  return SleepUntil(GetClock().SteadyNow() +
                    std::chrono::duration_cast<Clock::SteadyTime::duration>(d));
}

bool Sleeper::SleepUntil(Clock::SteadyTime deadline) {
  std::unique_lock lock(mu_);
  return !WaitUntil(cv_, lock, deadline, [this] { return cancelled_; });
}

void Sleeper::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool Sleeper::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

LocalTime ToLocal(Clock::WallTime t) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  if (ms < 0) ms += 1000;
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return LocalTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<int>(ms),
                   tm.tm_wday,
                   tm.tm_gmtoff,
                   tm.tm_zone ? tm.tm_zone : ""};
}

}  // namespace platform
