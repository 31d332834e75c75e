// Timed waits on the process clock: a fake clock's Advance ends the waits whose deadline it
// reaches, never one before its deadline, and never misses a waiter that is about to sleep.
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

class FakeClockWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<platform::FakeClock>();
    previous_ = platform::SetClock(clock_);
  }
  void TearDown() override { platform::SetClock(previous_); }

  // Waits (really, briefly) until `n` threads are in a timed wait.
  void AwaitWaiters(size_t n) {
    for (int i = 0; i < 5000 && clock_->TimedWaiters() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(clock_->TimedWaiters(), n);
  }

  std::shared_ptr<platform::FakeClock> clock_;
  std::shared_ptr<platform::Clock> previous_;
};

TEST_F(FakeClockWaits, TheDeadlineEndsTheWaitOnlyWhenReached) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  const auto deadline = clock_->SteadyNow() + 10s;
  auto result = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return platform::WaitUntil(cv, lock, deadline, [&] { return done; });
  });
  AwaitWaiters(1);
  clock_->Advance(9s);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "ended a second early";
  clock_->Advance(1s);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(clock_->TimedWaiters(), 0u);
}

TEST_F(FakeClockWaits, ANotifiedConditionEndsTheWaitBeforeItsDeadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  auto result = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return platform::WaitUntil(cv, lock, clock_->SteadyNow() + 1h, [&] { return done; });
  });
  AwaitWaiters(1);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  EXPECT_TRUE(result.get());
}

TEST_F(FakeClockWaits, NoAdvanceIsMissedByAThreadAboutToSleep) {
  // Each round the waiter looks at the clock and sleeps while the test moves it at once; a
  // missed wake-up would leave the waiter asleep for good.
  for (int round = 0; round < 2000; ++round) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::atomic<bool> started{false};
    std::thread waiter([&] {
      std::unique_lock lock(mu);
      const auto deadline = clock_->SteadyNow() + 1ms;
      started = true;
      while (clock_->WaitUntil(cv, lock, deadline)) {
      }
    });
    while (!started) std::this_thread::yield();
    clock_->Advance(1ms);
    waiter.join();
  }
}

TEST_F(FakeClockWaits, SleeperEndsAtItsTimeOrWhenCancelled) {
  platform::Sleeper sleeper;
  auto slept = std::async(std::launch::async, [&] { return sleeper.SleepFor(120s); });
  AwaitWaiters(1);
  clock_->Advance(120s);
  EXPECT_TRUE(slept.get());

  auto cut = std::async(std::launch::async, [&] { return sleeper.SleepFor(120s); });
  AwaitWaiters(1);
  sleeper.Cancel();
  EXPECT_FALSE(cut.get());
  EXPECT_FALSE(sleeper.SleepFor(1s)) << "a cancelled sleeper sleeps no more";
}

TEST(SystemClockWaits, ADeadlineInThePastEndsAtOnce) {
  platform::SystemClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(clock.WaitUntil(cv, lock, clock.SteadyNow() - 1s));
}

}  // namespace
