// The scheduler in local time (zones east and west of UTC, across daylight-saving changes) on
// the fake clock, and the bridge's seven jobs run by it against the simulated host and
// terminal.
#include "app/events/cron.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/data/config.hpp"
#include "app/data/device_info.hpp"
#include "app/data/operation_lock.hpp"
#include "app/events/cron_jobs.hpp"
#include "app/events/jobs.hpp"
#include "app/serial/serial_link.hpp"
#include "platform/clock.hpp"
#include "sim/terminal_bridge_fixture.hpp"
#include "sim/terminal_scripts_ops.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using WallTime = platform::Clock::WallTime;
using app::events::CronSpec;
using app::events::Scheduler;

constexpr const char* kEast = "Asia/Ulaanbaatar";  // UTC+8, no daylight saving
constexpr const char* kWest = "America/New_York";  // UTC-5, daylight saving UTC-4

// The time is built from UTC fields without the process's zone, so expected values do not lean on
// the conversion under test.
WallTime Utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return WallTime(sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours(h) +
                  std::chrono::minutes(mi) + std::chrono::seconds(s));
}

// gmtime_r keeps the text in UTC whatever Zone is in force. Times are compared as this text, to
// the whole second.
std::string Text(WallTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// The process's time zone for the life of the object.
class Zone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer from getenv.
  // Changing the environment is not thread-safe, so a Zone should be made before the threads that
  // read local time start, and end after them.
  explicit Zone(const char* name) {
    if (const char* tz = std::getenv("TZ")) previous_ = tz;
    setenv("TZ", name, 1);
    tzset();
  }
  ~Zone() {
    // An unset TZ is restored by unsetting it, as an empty TZ would not mean the system's default
    // zone. The tzset call makes the C library take up the change.
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

template <class P>
bool WaitFor(P pred) {
  // This polls in real time, for at least ten seconds before giving up, because a fake clock does
  // not move by itself. The last look after the loop catches a condition that came true during the
  // final sleep.
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// The weekday is passed in, not computed, with 0 for Sunday. A row must therefore give the one
// that belongs to its date.
platform::LocalTime At(int y, int mo, int d, int h, int mi, int weekday) {
  return platform::LocalTime{y, mo, d, h, mi, 0, 0, weekday, 0, ""};
}

TEST(CronSpec, RefusedExpressions) {
  // The rows cover a wrong number of fields, values just outside each range, steps of 0 and 61,
  // signs and letters, and lists or ranges with a part left out. Weekday 8 is refused although 7
  // is accepted as a second name for Sunday.
  for (const char* spec :
       {"",           "* * * *",     "* * * * * *", "60 * * * *", "* 24 * * *",  "* * 0 * *",
        "* * 32 * *", "* * * 0 *",   "* * * 13 *",  "* * * * 8",  "*/0 * * * *", "*/61 * * * *",
        "a * * * *",  "1-x * * * *", "5-1 * * * *", ",1 * * * *", "1, * * * *",  "1,,2 * * * *",
        "-1 * * * *", "+1 * * * *",  "1- * * * *",  "*/ * * * *", "%d * * * *"}) {
    EXPECT_FALSE(CronSpec::Parse(spec)) << '"' << spec << '"';
  }
  // Surrounding blanks are allowed, as the last accepted expression below shows, so it is the
  // length that gets this one refused.
  EXPECT_FALSE(CronSpec::Parse(std::string(300, ' ') + "* * * * *")) << "over-long text";
  for (const char* spec :
       {"00 03 * * *", "05 07 * * *", "15 03 * * *", "7 * * * *", "55 */1 * * *", "30 2 * * *",
        "0 12 * * 0", "0 12 * * 7", " 1,2,3-5,*/20  0-23/6\t1 1-12 1-5 "}) {
    EXPECT_TRUE(CronSpec::Parse(spec)) << '"' << spec << '"';
  }
}

TEST(CronSpec, MatchesLocalFields) {
  struct Case {
    const char* spec;
    platform::LocalTime t;
    bool match;
  } cases[] = {
      // 2026-06-07 is a Sunday, 2026-06-08 a Monday.
      {"00 03 * * *", At(2026, 6, 8, 3, 0, 1), true},
      {"00 03 * * *", At(2026, 6, 8, 3, 1, 1), false},
      {"00 03 * * *", At(2026, 6, 8, 15, 0, 1), false},
      {"05 07 * * *", At(2026, 6, 8, 7, 5, 1), true},
      {"15 03 * * *", At(2026, 6, 8, 3, 15, 1), true},
      {"7 * * * *", At(2026, 6, 8, 0, 7, 1), true},
      {"7 * * * *", At(2026, 6, 8, 23, 7, 1), true},
      {"7 * * * *", At(2026, 6, 8, 23, 8, 1), false},
      {"55 */1 * * *", At(2026, 6, 8, 0, 55, 1), true},
      {"55 */1 * * *", At(2026, 6, 8, 13, 55, 1), true},
      {"55 */1 * * *", At(2026, 6, 8, 13, 54, 1), false},
      {"30 2 * * *", At(2026, 6, 8, 2, 30, 1), true},
      {"30 2 * * *", At(2026, 6, 8, 14, 30, 1), false},
      {"0 * * * *", At(2026, 6, 8, 5, 0, 1), true},
      {"59 * * * *", At(2026, 6, 8, 5, 59, 1), true},
      {"*/1 * * * *", At(2026, 6, 8, 5, 37, 1), true},
      {"*/15 * * * *", At(2026, 6, 8, 5, 45, 1), true},
      {"*/15 * * * *", At(2026, 6, 8, 5, 46, 1), false},
      {"10/20 * * * *", At(2026, 6, 8, 5, 50, 1), true},
      {"10/20 * * * *", At(2026, 6, 8, 5, 0, 1), false},
      {"0 12 * * 0", At(2026, 6, 7, 12, 0, 0), true},
      {"0 12 * * 7", At(2026, 6, 7, 12, 0, 0), true},
      {"0 12 * * 7", At(2026, 6, 8, 12, 0, 1), false},
      {"0 12 * * 1-5", At(2026, 6, 8, 12, 0, 1), true},
      // Both day fields restricted: either one is enough.
      {"0 12 13 * 0", At(2026, 6, 7, 12, 0, 0), true},
      {"0 12 13 * 0", At(2026, 6, 13, 12, 0, 6), true},
      {"0 12 13 * 0", At(2026, 6, 12, 12, 0, 5), false},
      {"0 12 13 * *", At(2026, 6, 12, 12, 0, 5), false},
      {"59 23 31 12 *", At(2026, 12, 31, 23, 59, 4), true},
  };
  for (const auto& c : cases) {
    std::optional<CronSpec> s = CronSpec::Parse(c.spec);
    ASSERT_TRUE(s) << c.spec;
    EXPECT_EQ(s->Matches(c.t), c.match)
        << c.spec << " at " << c.t.month << "-" << c.t.day << " " << c.t.hour << ":" << c.t.minute;
  }
}

// The next due minute of each job, in two zones and across both daylight-saving changes of
// the western one (2026-03-08 02:00 EST becomes 03:00 EDT; 2026-11-01 02:00 EDT becomes 01:00
// EST).
TEST(CronSchedule, NextDueInLocalTime) {
  // The due time lies strictly after `after`: from 00:55 exactly, the job of minute 55 is next due
  // at 01:55. The UTC result follows the offset of the due day, not of the start. In New York,
  // 07:05 asked for on 7 March falls on the 8th, after the change, and is 11:05 UTC; with the
  // winter offset it would be 12:05.
  struct Case {
    const char* zone;
    const char* spec;
    WallTime after;
    std::optional<WallTime> due;
  } cases[] = {
      {kEast, "00 03 * * *", Utc(2026, 6, 1, 0, 0), Utc(2026, 6, 1, 19, 0)},
      {kEast, "05 07 * * *", Utc(2026, 6, 1, 0, 0), Utc(2026, 6, 1, 23, 5)},
      {kEast, "15 03 * * *", Utc(2026, 6, 1, 19, 14, 59), Utc(2026, 6, 1, 19, 15)},
      {kEast, "7 * * * *", Utc(2026, 6, 1, 0, 10), Utc(2026, 6, 1, 1, 7)},
      {kEast, "55 */1 * * *", Utc(2026, 6, 1, 0, 0), Utc(2026, 6, 1, 0, 55)},
      {kEast, "55 */1 * * *", Utc(2026, 6, 1, 0, 55), Utc(2026, 6, 1, 1, 55)},
      {kEast, "30 2 * * *", Utc(2026, 6, 1, 0, 0), Utc(2026, 6, 1, 18, 30)},
      {kEast, "0 12 * * 0", Utc(2026, 6, 1, 0, 0), Utc(2026, 6, 7, 4, 0)},
      {kEast, "0 12 * * 7", Utc(2026, 6, 1, 0, 0), Utc(2026, 6, 7, 4, 0)},
      {kEast, "0 0 * * *", Utc(2026, 6, 1, 15, 59, 30), Utc(2026, 6, 1, 16, 0)},
      {kEast, "*/1 * * * *", Utc(2026, 6, 1, 15, 59, 30), Utc(2026, 6, 1, 16, 0)},
      {kEast, "0 0 29 2 *", Utc(2026, 6, 1, 0, 0), std::nullopt},  // not within the horizon
      {kWest, "00 03 * * *", Utc(2026, 6, 1, 0, 0), Utc(2026, 6, 1, 7, 0)},
      {kWest, "00 03 * * *", Utc(2026, 12, 1, 0, 0), Utc(2026, 12, 1, 8, 0)},
      // Spring: 02:30 does not exist on 2026-03-08, so the next is a day later, in EDT.
      {kWest, "30 2 * * *", Utc(2026, 3, 8, 5, 0), Utc(2026, 3, 9, 6, 30)},
      {kWest, "00 03 * * *", Utc(2026, 3, 8, 5, 0), Utc(2026, 3, 8, 7, 0)},
      {kWest, "55 */1 * * *", Utc(2026, 3, 8, 6, 56), Utc(2026, 3, 8, 7, 55)},  // 01:56 -> 03:55
      {kWest, "05 07 * * *", Utc(2026, 3, 7, 17, 0), Utc(2026, 3, 8, 11, 5)},
      // Autumn: 01:07 comes twice (EDT, then EST); 03:15 is in EST.
      {kWest, "7 * * * *", Utc(2026, 11, 1, 4, 30), Utc(2026, 11, 1, 5, 7)},
      {kWest, "7 * * * *", Utc(2026, 11, 1, 5, 30), Utc(2026, 11, 1, 6, 7)},
      {kWest, "15 03 * * *", Utc(2026, 11, 1, 4, 0), Utc(2026, 11, 1, 8, 15)},
  };
  for (const auto& c : cases) {
    // Zone is declared before the Scheduler, so it is destroyed after it, and each row puts the
    // old zone back before the next one sets its own.
    Zone zone(c.zone);
    Scheduler s;
    ASSERT_TRUE(s.AddFunc(c.spec, "job", [] {})) << c.spec;
    // The horizon of eight days is longer than a week, so the Sunday jobs are found from any
    // start. 29 February is far outside it and gives no value.
    std::optional<WallTime> due = s.NextDue(c.after, std::chrono::minutes(8 * 24 * 60));
    ASSERT_EQ(due.has_value(), c.due.has_value()) << c.zone << " " << c.spec;
    if (due) {
      EXPECT_EQ(Text(*due), Text(*c.due)) << c.zone << " " << c.spec << " after " << Text(c.after);
    }
  }
}

// A scheduler on a fake clock that starts at a given time.
class SchedulerOnClock : public ::testing::Test {
 protected:
  // The order matters: the zone and the fake clock are in place before the Scheduler exists, so it
  // cannot pick up the real time or another zone.
  void StartAt(const char* zone, WallTime start) {
    zone_.emplace(zone);
    clock_ = std::make_shared<platform::FakeClock>(start);
    previous_ = platform::SetClock(clock_);
    scheduler_ = std::make_unique<Scheduler>();
  }
  void TearDown() override {
    // Stop comes first because it waits for running jobs; after it nothing reads the clock or the
    // zone that are put back next. The null checks serve a test that ended before StartAt.
    if (scheduler_) scheduler_->Stop();
    scheduler_.reset();
    if (clock_) platform::SetClock(previous_);
    zone_.reset();
  }
  // Moves time on and lets the scheduler handle the minutes it reaches.
  void Advance(std::chrono::nanoseconds d) {
    // Tests read their counters right after this call, so they depend on Idle turning true only
    // once the runs for the new time are done. The clock jumps in one step, and due minutes inside
    // the jump are passed over.
    clock_->Advance(d);
    ASSERT_TRUE(WaitFor([&] { return scheduler_->Idle(); }));
  }
  void Start() {
    // Waiting here lets the loop take note of its start time before the test moves the clock.
    // Without it, the first Advance could happen earlier, and the due minute would be taken for
    // the minute of the start.
    scheduler_->Start();
    ASSERT_TRUE(WaitFor([&] { return scheduler_->Idle(); }));
  }

  std::optional<Zone> zone_;
  std::shared_ptr<platform::FakeClock> clock_;
  std::shared_ptr<platform::Clock> previous_;
  std::unique_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerOnClock, AJobRunsOnceAtEachDueMinuteAndMissedOnesAreNotCaughtUp) {
  StartAt(kEast, Utc(2026, 6, 1, 2, 54, 30));  // 10:54:30 local
  std::atomic<int> runs{0};
  scheduler_->AddFunc("55 */1 * * *", "count", [&] { ++runs; });
  Start();
  Advance(29s);
  EXPECT_EQ(runs, 0);
  Advance(1s);  // 10:55:00
  EXPECT_EQ(runs, 1);
  Advance(59s);
  EXPECT_EQ(runs, 1) << "once per minute";
  Advance(59min);  // 11:54:59
  EXPECT_EQ(runs, 1);
  Advance(1s);
  EXPECT_EQ(runs, 2);
  // Three hours at once (a suspended PC): one run, not three.
  Advance(3h);
  EXPECT_EQ(runs, 3);
}

TEST_F(SchedulerOnClock, TheMinuteOfTheStartIsNotRun) {
  StartAt(kEast, Utc(2026, 6, 1, 2, 55, 10));  // 10:55:10 local
  std::atomic<int> runs{0};
  scheduler_->AddFunc("55 */1 * * *", "count", [&] { ++runs; });
  Start();
  Advance(30s);
  EXPECT_EQ(runs, 0);
  // This lands on 11:55:40. The job still runs, so a due minute counts even when the clock arrives
  // well after its first second.
  Advance(1h);
  EXPECT_EQ(runs, 1);
}

TEST_F(SchedulerOnClock, ARunStillGoingMakesTheNextOneSkipped) {
  StartAt(kEast, Utc(2026, 6, 1, 2, 54, 0));
  support::LogCapture log;
  std::atomic<int> started{0};
  std::promise<void> release;
  // A shared future can be waited on by more than one run. The first run hangs on it until the
  // release; the run an hour later finds it ready and passes straight through.
  std::shared_future<void> released = release.get_future().share();
  scheduler_->AddFunc("55 */1 * * *", "slow", [&] {
    ++started;
    released.wait();
  });
  Start();
  // The clock is moved directly, since the fixture's Advance would wait for a scheduler that
  // cannot become idle while the job is held.
  clock_->Advance(1min);
  ASSERT_TRUE(WaitFor([&] { return started == 1; }));
  clock_->Advance(1h);  // due again while the first run goes on
  // The log line proves that the second due minute has been handled. Releasing the job before that
  // could let the first run end in time for the second to start, and nothing would be skipped.
  ASSERT_TRUE(WaitFor([&] {
    return log.Text().find("cron: slow is still running, this run is skipped") != std::string::npos;
  }));
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return scheduler_->Idle(); }));
  // The skipped run is dropped, not queued: the count stays at 1 after the first run has ended.
  EXPECT_EQ(started, 1);
  Advance(1h);
  EXPECT_EQ(started, 2);
}

// The change to winter time repeats an hour: a job of every hour runs in both passes (as cron
// does), a job of a fixed hour in the first only.
TEST_F(SchedulerOnClock, ARepeatedHourRunsTheJobsOfEveryHourTwice) {
  StartAt(kWest, Utc(2026, 11, 1, 5, 50));  // 01:50 EDT
  std::atomic<int> hourly{0}, fixed{0};
  // Both expressions match the local time 01:55 in either pass. What sets them apart is the hour
  // field, a star with a step against a fixed 1, so matching the local fields is not enough to
  // decide a run.
  scheduler_->AddFunc("55 */1 * * *", "hourly", [&] { ++hourly; });
  scheduler_->AddFunc("55 1 * * *", "fixed", [&] { ++fixed; });
  Start();
  Advance(5min);  // 01:55 EDT
  EXPECT_EQ(hourly, 1);
  EXPECT_EQ(fixed, 1);
  Advance(1h);  // 01:55 EST, the same local minute again
  EXPECT_EQ(hourly, 2);
  EXPECT_EQ(fixed, 1);
  Advance(1h);  // 02:55 EST
  EXPECT_EQ(hourly, 3);
  EXPECT_EQ(fixed, 1);
}

// 2026-10-25 in Berlin: 03:00 CEST (01:00 UTC) becomes 02:00 CET. The bridge's hourly jobs
// ("7 * * * *" like the log upload, "55 */1 * * *" like the ping) run in each hour, the
// repeated one twice, and the 02:30 token sync once.
TEST_F(SchedulerOnClock, TheAutumnChangeInBerlinLeavesNoHourWithoutTheHourlyJobs) {
  StartAt("Europe/Berlin", Utc(2026, 10, 24, 23, 0));  // 01:00 CEST
  std::vector<std::string> runs;
  std::mutex mu;
  auto record = [&](const char* name) {
    // The name is captured by value because it is a parameter of the outer lambda and is gone once
    // that returns. The list, the mutex and the fixture are captured by reference. The mutex is
    // needed as jobs can run on other threads than the test's.
    return [&, name] {
      std::lock_guard lock(mu);
      runs.push_back(std::string(name) + " " + Text(clock_->WallNow()));
    };
  };
  scheduler_->AddFunc("7 * * * *", "upload", record("upload"));
  scheduler_->AddFunc("55 */1 * * *", "ping", record("ping"));
  scheduler_->AddFunc("30 2 * * *", "sync", record("sync"));
  Start();
  // Steps of one minute make the clock stop at every due minute; a longer step could jump over
  // one, and missed minutes are not made up. The 360 steps cover the six hours from 23:00 to 05:00
  // UTC.
  for (int i = 0; i < 6 * 60; ++i) Advance(1min);  // to 05:00 UTC, 06:00 CET
  ASSERT_TRUE(WaitFor([&] { return scheduler_->Running() == 0; }));
  std::lock_guard lock(mu);
  // Comparing the whole list checks the order and the absence of extra runs too. A second sync
  // would show at 01:30 UTC, which is 02:30 CET.
  EXPECT_EQ(runs, (std::vector<std::string>{
                      "upload 2026-10-24 23:07:00 UTC",  // 01:07 CEST
                      "ping 2026-10-24 23:55:00 UTC",    // 01:55 CEST
                      "upload 2026-10-25 00:07:00 UTC",  // 02:07 CEST
                      "sync 2026-10-25 00:30:00 UTC",    // 02:30 CEST
                      "ping 2026-10-25 00:55:00 UTC",    // 02:55 CEST
                      "upload 2026-10-25 01:07:00 UTC",  // 02:07 CET
                      "ping 2026-10-25 01:55:00 UTC",    // 02:55 CET
                      "upload 2026-10-25 02:07:00 UTC",  // 03:07 CET
                      "ping 2026-10-25 02:55:00 UTC",    // 03:55 CET
                      "upload 2026-10-25 03:07:00 UTC",  // 04:07 CET
                      "ping 2026-10-25 03:55:00 UTC",    // 04:55 CET
                      "upload 2026-10-25 04:07:00 UTC",  // 05:07 CET
                      "ping 2026-10-25 04:55:00 UTC",    // 05:55 CET
                  }));
}

TEST_F(SchedulerOnClock, AMinuteThatDoesNotExistIsNotRun) {
  StartAt(kWest, Utc(2026, 3, 8, 6, 0));  // 01:00 EST, an hour before the change
  std::atomic<int> runs{0};
  scheduler_->AddFunc("30 2 * * *", "count", [&] { ++runs; });
  Start();
  // The four steps land on 01:30 EST and then on 03:00, 03:30 and 04:00 EDT. Local time goes from
  // 01:59 to 03:00, so 02:30 never comes up and the job is not moved to a nearby minute.
  for (int i = 0; i < 4; ++i) Advance(30min);  // through 03:00 EDT to 04:00 EDT
  EXPECT_EQ(runs, 0);
  Advance(22h + 30min);  // 02:30 EDT the next day
  EXPECT_EQ(runs, 1);
}

TEST_F(SchedulerOnClock, StopEndsTheLoopAndWaitsForRuns) {
  StartAt(kEast, Utc(2026, 6, 1, 2, 54, 59));
  std::atomic<bool> ended{false};
  scheduler_->AddFunc("55 */1 * * *", "slow", [&] {
    // The sleep is in real time, so Stop is likely to be called while the job is still going.
    std::this_thread::sleep_for(50ms);
    ended = true;
  });
  Start();
  clock_->Advance(1s);
  // A run that has already ended is accepted as well, as this poll could miss the short time in
  // which Running is 1.
  ASSERT_TRUE(WaitFor([&] { return scheduler_->Running() == 1 || ended; }));
  // `ended` is read straight after Stop with no further waiting, so the test holds only if Stop
  // itself waits for the job.
  scheduler_->Stop();
  EXPECT_TRUE(ended);
  EXPECT_EQ(clock_->TimedWaiters(), 0u) << "no wait is left on the clock";
}

// The seven jobs against the simulated host and terminal, local time in the eastern zone.
class CronJobs : public sim::TerminalBridgeTest {
 protected:
  CronJobs() : TerminalBridgeTest({}, "cron-token", "cron-refresh") {}
  void SetUp() override {
    // The zone is set before the base fixture starts anything that might read local time. TearDown
    // mirrors this and restores it last.
    zone_.emplace(kEast);
    TerminalBridgeTest::SetUp();
    if (HasFatalFailure()) return;
    // Several tests call SetUp again for each row on the same object, so the counter has to be
    // reset here and not only at construction.
    token_syncs_ = 0;
    app::events::SetPosTokenSync([this] {
      ++token_syncs_;
      return cvnlib::Err();
    });
  }
  void TearDown() override {
    // The scheduler is stopped before the job timers, because a cron run can start a timer, as the
    // token sync does. Only when both are quiet are the hooks cleared; they refer to the fixture
    // or to locals of a test.
    if (scheduler_) scheduler_->Stop();
    scheduler_.reset();
    app::events::StopJobTimers();
    app::events::SetPosTokenSync(nullptr);
    app::events::SetUpdateCheck(nullptr);
    app::events::SetTerminalUpdateOperation(nullptr);
    app::data::UnlockOperation();
    TerminalBridgeTest::TearDown();
    zone_.reset();
  }

  // The fake clock moved on to the next local h:m:s, and the scheduler with the seven jobs
  // (the log upload at minute 7) started there.
  void StartAt(int h, int m, int s) {
    // The clock is moved before the scheduler is made, so jumping over hours runs no job.
    MoveTo(h, m, s);
    scheduler_ = std::make_unique<Scheduler>();
    app::events::AddCronJobs(*scheduler_, 7);
    scheduler_->Start();
    ASSERT_TRUE(WaitFor([&] { return scheduler_->Idle(); }));
  }
  void MoveTo(int h, int m, int s) {
    const platform::LocalTime now = platform::ToLocal(env_.clock().WallNow());
    const long have = (now.hour * 60L + now.minute) * 60 + now.second;
    long want = (h * 60L + m) * 60 + s;
    // A time already reached today, or equal to now, means tomorrow. From 10:00:00 (36000 s) to
    // 02:29:30 (8970 s), a day is added and the clock moves 95370 - 36000 = 59370 s, or 16 h 29
    // min 30 s. A day of 24 hours is right here because the eastern zone has no daylight saving.
    if (want <= have) want += 24 * 3600;
    env_.clock().Advance(std::chrono::seconds(want - have));
  }
  // Moves time on one due minute at a time for `d`, letting every run end.
  void Advance(std::chrono::seconds d) {
    const WallTime end = env_.clock().WallNow() + d;
    for (;;) {
      const WallTime now = env_.clock().WallNow();
      std::optional<WallTime> next = scheduler_->NextDue(now, std::chrono::minutes(24 * 60));
      // The scheduler does not make up missed minutes, so one large jump would lose runs. Each
      // step goes to the next due minute or to the end, whichever is first; a job due exactly at
      // the end runs in the last step. With nothing due within a day, the step goes straight to
      // the end.
      const WallTime to = next && *next < end ? *next : end;
      env_.clock().Advance(to - now);
      ASSERT_TRUE(WaitFor([&] { return scheduler_->Idle(); }));
      if (to == end) return;
    }
  }
  size_t Count(std::string_view text) {
    size_t n = 0;
    // A line counts once however often the text occurs in it.
    for (const auto& l : env_.Log()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  size_t StatusFrames() {
    size_t n = 0;
    for (const auto& f : terminal().frames()) n += f.list.EcrCommand == 0x17 ? 1 : 0;
    return n;
  }
  void Unregister() {
    app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.CvSettings.Data.clear(); });
  }
  void SetConfig(std::function<void(app::data::SysConfigData&)> change) {
    app::data::ChangeConfigNoSave(change);
  }

  std::optional<Zone> zone_;
  std::unique_ptr<Scheduler> scheduler_;
  std::atomic<int> token_syncs_{0};
};

TEST_F(CronJobs, OnAnUnregisteredBridgeOnlyTheLogUploadLineIsWritten) {
  Unregister();
  std::atomic<int> updates{0}, terminal_updates{0};
  app::events::SetUpdateCheck([&](std::string_view) {
    ++updates;
    return app::operation::SelfUpdateResult{};
  });
  app::events::SetTerminalUpdateOperation(
      [&](std::string_view, bool, app::data::BaseResponseJSON&) {
        ++terminal_updates;
        return cvnlib::Err();
      });
  app::data::GlDeviceInfo().SetLinvarInternetStatus(false);
  // From 00:00:30, a full day takes in every daily job once and minute 7 of 24 hours, from 00:07
  // to 23:07.
  StartAt(0, 0, 30);
  // Requests and log lines from setting up are dropped, so the counts below belong to the
  // scheduled day alone.
  host().ClearRequests();
  env_.ClearLog();
  Advance(24h);
  EXPECT_EQ(Count("Start LinvarSyncLogs"), 24u) << "hourly at minute 7";
  for (const char* line :
       {"Cron Start LinvarNetworkStatus", "Start PosStatusFromCronJob",
        "Start LinvarUpdateCheckFromCronJob", "Start OrvikUpdateCheckFromCronJob"}) {
    EXPECT_EQ(Count(line), 0u) << line;
  }
  // The log upload writes its start line but sends nothing to the host on an unregistered bridge.
  // The other jobs checked above do not even write theirs.
  EXPECT_TRUE(host().Requests().empty());
  EXPECT_EQ(StatusFrames(), 0u);
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(terminal_updates, 0);
  EXPECT_EQ(token_syncs_, 0);
  EXPECT_FALSE(app::data::GlDeviceInfo().GetLinvarInternetStatus());
}

TEST_F(CronJobs, OnlyAQ80TerminalIsAskedWhileTheHostPingRunsAtMinute55) {
  struct Case {
    const char* model;
    size_t frames;
  } cases[] = {{"Q80", 1}, {"q80", 0}, {"S90", 0}};
  for (const auto& c : cases) {
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
    SetConfig([&](app::data::SysConfigData& cfg) { cfg.AppSettings.Model = c.model; });
    terminal().Play(sim::ops::OneReply(0x17, {{"DBC1", "1"}, {"DBC3", "1"}}));
    // One minute from here is 10:55, when the ping and the status check are both due. The flag is
    // cleared before that, so finding it true means the ping succeeded, whatever the model.
    StartAt(10, 54, 0);
    host().ClearRequests();
    app::data::GlDeviceInfo().SetLinvarInternetStatus(false);
    Advance(1min);
    EXPECT_EQ(StatusFrames(), c.frames) << c.model;
    EXPECT_EQ(host().Count("/ping"), 1u) << c.model;
    EXPECT_TRUE(app::data::GlDeviceInfo().GetLinvarInternetStatus()) << c.model;
    EXPECT_FALSE(app::data::IsOperationLocked());
    TearDown();
  }
}

TEST_F(CronJobs, TheTokenSyncAtHalfPastTwoChecksTheTerminalSoftware) {
  struct Case {
    const char* prolin;
    bool token_stored;
    int syncs;
  } cases[] = {{"553", false, 0}, {"554", false, 1}, {"abc", false, 0}, {"554", true, 0}};
  for (const auto& c : cases) {
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
    SetConfig([&](app::data::SysConfigData& cfg) {
      cfg.AppSettings.ProlinVersion = c.prolin;
      // Without a stored token the bridge needs one; the flag checked after the 02:30 run is
      // therefore the opposite of `token_stored`.
      if (!c.token_stored) cfg.TokenSettings.TokenData.clear();
    });
    StartAt(2, 29, 30);
    Advance(30s);
    EXPECT_EQ(token_syncs_, 0) << "the check waits 5 s";
    EXPECT_EQ(app::data::GlDeviceInfo().GetLinvarNeedAccessToken(), !c.token_stored);
    // The delayed check waits on a job timer and not on the scheduler, so the clock is moved
    // directly by that delay.
    env_.clock().Advance(app::events::kTokenSyncDelay);
    app::events::StopJobTimers();  // waits for the check that has just come due
    EXPECT_EQ(token_syncs_, c.syncs) << c.prolin << " token stored " << c.token_stored;
    TearDown();
  }
}

TEST_F(CronJobs, TheTerminalUpdateAtQuarterPastThreeNeedsTheFreeLock) {
  struct Case {
    bool locked;
    int calls;
  } cases[] = {{false, 1}, {true, 0}};
  for (const auto& c : cases) {
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
    std::atomic<int> calls{0};
    std::string owner;
    bool port_open = false;
    app::events::SetTerminalUpdateOperation(
        [&](std::string_view label, bool with_token, app::data::BaseResponseJSON& result) {
          ++calls;
          // The owner and the port state are noted inside the call, since the job has released
          // both by the time Advance returns.
          owner = app::data::OperationLockOwner();
          port_open = app::serial::SerialPortIsOpen();
          EXPECT_EQ(label, "CronUpdateAPP");
          EXPECT_TRUE(with_token);
          EXPECT_TRUE(result.Ret.empty());
          result.StatusCode = "ok";
          result.Ret["response_code"] = "D06";
          return cvnlib::Err();
        });
    StartAt(3, 14, 0);
    // The lock is taken after the start and before 03:15, so it is the scheduled run that finds it
    // held.
    if (c.locked) {
      ASSERT_FALSE(app::data::LockOperation("SALE"));
    }
    Advance(1min);
    EXPECT_EQ(calls, c.calls) << "locked " << c.locked;
    if (c.calls) {
      EXPECT_EQ(owner, "CronUpdateAPP");
      EXPECT_TRUE(port_open);
      EXPECT_EQ(Count("Orvik Daily Check update Result "), 1u);
      EXPECT_FALSE(app::data::IsOperationLocked()) << "released after the run";
      EXPECT_FALSE(app::serial::SerialPortIsOpen());
    } else {
      EXPECT_EQ(app::data::OperationLockOwner(), "SALE") << "the holder keeps the lock";
    }
    app::data::UnlockOperation();
    TearDown();
  }
}

TEST_F(CronJobs, TheSelfUpdateChecksRunAtThreeAndFivePastSeven) {
  std::vector<std::string> labels;
  std::mutex mu;
  app::events::SetUpdateCheck([&](std::string_view label) {
    std::lock_guard lock(mu);
    labels.emplace_back(label);
    return app::operation::SelfUpdateResult{false, "up to date",
                                            cvnlib::NewErrByCode("009", "manifest unreachable")};
  });
  ASSERT_FALSE(app::data::LockOperation("SALE"));  // the checks do not look at the lock
  StartAt(2, 59, 0);
  // The five hours to 07:59 contain 03:00 and 07:05, each calling the hook once with the same
  // label.
  Advance(5h);
  app::data::UnlockOperation();
  std::lock_guard lock(mu);
  EXPECT_EQ(labels, (std::vector<std::string>{"FromCron", "FromCron"}));
  // This text is also part of the "Orvik Daily Check update Result " line written for a terminal
  // update. That job comes due at 03:15, inside this span, so the count of 2 also depends on the
  // held SALE lock keeping it from its operation.
  EXPECT_EQ(Count(" Daily Check update Result "), 2u);
  EXPECT_EQ(Count("Daily Update Check updated[false], reason[up to date] "), 2u);
}

TEST_F(CronJobs, APingWithoutAnswerLeavesTheInternetFlagFalseUntilOneSucceeds) {
  // The ping's own time-out is 5 s of real time: the host answers after 6.
  sim::HostReply late = sim::HostReply::Status(200);
  late.delay = 6s;
  host().SetReply("/ping", late);
  // The flag starts as true, so reading false below shows that the timed-out ping cleared it.
  app::data::GlDeviceInfo().SetLinvarInternetStatus(true);
  // Only the ping at minute 55: the status job leaves a terminal of another model alone.
  SetConfig([](app::data::SysConfigData& cfg) { cfg.AppSettings.Model = "S90"; });
  StartAt(10, 54, 0);
  Advance(1min);
  EXPECT_FALSE(app::data::GlDeviceInfo().GetLinvarInternetStatus());
  host().SetReply("/ping", sim::HostReply::Status(200));
  // This reaches 11:55, the next ping; the flag is not corrected in between, although the host
  // answers again.
  Advance(1h);
  EXPECT_TRUE(app::data::GlDeviceInfo().GetLinvarInternetStatus());
}

}  // namespace

namespace {

TEST_F(CronJobs, TheProcessSchedulerIsStartedOnce) {
  // This starts the process-wide scheduler, not the fixture's own `scheduler_`, which stays null
  // here. The fixture's TearDown would not stop it through that pointer, so the test ends it with
  // CronJobsStop.
  app::events::CronJobsStart(7);
  app::events::CronJobsStart(7);
  EXPECT_EQ(Count("***** Cron Job Started *****"), 1u);
  EXPECT_EQ(Count("CronJobsStart: the scheduler runs already"), 1u);
  app::events::CronJobsStop();
  // Stopped, it can be started afresh (a service started again).
  app::events::CronJobsStart(7);
  // The count covers the whole log, so 2 means one start before the stop and one after it.
  EXPECT_EQ(Count("***** Cron Job Started *****"), 2u);
  app::events::CronJobsStop();
  EXPECT_EQ(env_.clock().TimedWaiters(), 0u) << "nothing is left waiting on the clock";
}

}  // namespace
