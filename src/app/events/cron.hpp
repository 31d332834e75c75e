// The job scheduler: five-field cron expressions (minute, hour, day of month, month, day of
// week) matched against the PC's local time, each due run on a task of its own.
//
//   Scheduler s;
//   s.AddFunc("55 */1 * * *", "LinvarNetworkStatus", LinvarNetworkStatus);
//   s.Start();   // runs until Stop (or the end of the process)
//
// A job is due once per matching local minute: a minute that a clock change skips is not
// caught up. When the change to winter time repeats an hour, a job whose hour field covers
// every hour ("*", "*/1") runs in both passes, as cron does, so an hourly job keeps its hour;
// a job with a fixed hour runs in the first pass only. A minute that comes again in the same
// UTC offset (the clock set back by hand) is not run again. A run still going when its job is
// due again makes that run skipped. All waits are on the process clock.
#pragma once

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace app::events {

// One parsed cron expression. Fields: a number, "*", "*/n", "a-b", "a-b/n", "a/n" (a to the
// field's end) and lists of these ("1,15,30-35"); day of week 0 to 7, 0 and 7 both Sunday.
// When both day fields are restricted, either one matching is enough (as cron does).
class CronSpec {
 public:
  // nullopt when the text is refused (wrong field count, a value out of range, a zero step,
  // anything else).
  static std::optional<CronSpec> Parse(std::string_view text);
  bool Matches(const platform::LocalTime& t) const;
  // Whether the hour field takes every hour of the day.
  bool EveryHour() const { return hours_.all(); }

 private:
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1-31
  std::bitset<13> months_;   // 1-12
  std::bitset<7> weekdays_;  // 0 = Sunday
  bool any_day_ = true;      // day of month is "*"
  bool any_weekday_ = true;  // day of week is "*"
};

// Tasks that end when their work ends, all waited for by StopAndWait.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();  // StopAndWait
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a task of its own, now, or once `delay` has passed on the process clock
  // (not at all when StopAndWait comes first). False when no task could be made.
  bool Run(std::function<void()> fn);
  bool After(std::chrono::nanoseconds delay, std::function<void()> fn);
  // Cancels the delays that have not run out, waits for every task; the group is usable again.
  void StopAndWait();
  size_t Running() const;  // tasks not yet finished

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;  // under mu_
  };
  void ReapLocked();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<Task> tasks_;
  bool stopping_ = false;
};

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();  // Stop
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; false (and the job is not scheduled) when the cron expression is refused.
  bool AddFunc(std::string_view spec, std::string name, std::function<void()> job);
  // Starts the loop on a task of its own (once; later calls do nothing).
  void Start();
  // Ends the loop and waits for the runs in progress.
  void Stop();

  // True while the loop waits for a due time still ahead and no run is going (for tests).
  bool Idle() const;
  // Runs in progress.
  size_t Running() const { return runs_.Running(); }

  // The wall time of the next minute at which some job is due, looking at most `horizon`
  // ahead; nullopt when none is due in that time.
  std::optional<platform::Clock::WallTime> NextDue(platform::Clock::WallTime after,
                                                   std::chrono::minutes horizon) const;

 private:
  struct Job {
    CronSpec spec;
    std::string name;
    std::function<void()> fn;
    std::shared_ptr<bool> running;  // under mu_
  };
  void Loop();
  // `repeated`: the local minute was handled before in another UTC offset.
  void RunDue(const platform::LocalTime& t, bool repeated);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Job> jobs_;
  bool started_ = false;
  bool stopping_ = false;
  bool parked_ = false;
  platform::Clock::SteadyTime parked_until_;
  std::thread loop_;
  TaskGroup runs_;
  // The local minutes already handled, with their UTC offset, newest last (a clock set back
  // repeats them, the change to winter time in another offset).
  struct DoneMinute {
    int64_t minute;
    long utc_offset_sec;
  };
  std::deque<DoneMinute> done_minutes_;
};

}  // namespace app::events
