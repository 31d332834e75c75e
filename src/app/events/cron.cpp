/*
 * Turns five-field cron expressions into bitsets and runs the jobs whose bits match the current
 * local minute, each run on a thread of its own. Scheduler::Loop drives it: it wakes, hands the
 * minute to RunDue unless that minute was handled before, then waits for the minute NextDue finds.
 * RunDue starts the work through a TaskGroup, which keeps the threads and joins them. The
 * scheduler's mu_ guards the jobs, flags and handled minutes; where the group's mutex is needed
 * too, the scheduler's is taken first.
 */
#include "app/events/cron.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"

namespace app::events {

namespace {

constexpr size_t kMaxSpecLength = 256;
// Local minutes remembered as handled: a clock set back by up to this much repeats none.
constexpr size_t kRememberedMinutes = 180;
// How far the loop looks for the next due minute; with none due it wakes after this long.
constexpr std::chrono::minutes kHorizon{8 * 24 * 60};

// The pieces are views into `text`, so they are valid only as long as it is. A run of separators
// counts as one, so no piece is empty and blanks at either end are ignored.
std::vector<std::string_view> Split(std::string_view text, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = text.find_first_not_of(seps, i);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(seps, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

// Sets the bits of one field ("*", "*/n", "a", "a-b", "a-b/n", "a/n", lists); false when the
// field is refused.
template <size_t N>
bool ParseField(std::string_view field, int lo, int hi, std::bitset<N>& bits) {
  // A comma at either end is refused here, a doubled one inside the field by the empty-part test
  // in the loop.
  if (field.empty() || field.front() == ',' || field.back() == ',') return false;
  size_t start = 0;
  while (start <= field.size()) {
    size_t comma = field.find(',', start);
    if (comma == std::string_view::npos) comma = field.size();
    std::string_view part = field.substr(start, comma - start);
    start = comma + 1;
    if (part.empty()) return false;
    int step = 1;
    bool stepped = false;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      auto s = cvnlib::ParseWhole<int>(part.substr(slash + 1));
      if (!s || *s < 1 || *s > hi) return false;
      step = *s;
      stepped = true;
      part = part.substr(0, slash);
    }
    int from, to;
    if (part == "*") {
      from = lo;
      to = hi;
    } else if (size_t dash = part.find('-'); dash != std::string_view::npos) {
      auto a = cvnlib::ParseWhole<int>(part.substr(0, dash));
      auto b = cvnlib::ParseWhole<int>(part.substr(dash + 1));
      if (!a || !b) return false;
      from = *a;
      to = *b;
    } else {
      auto a = cvnlib::ParseWhole<int>(part);
      if (!a) return false;
      from = *a;
      // A lone number with a step runs to the field's end: "5/20" in the minutes gives 5, 25 and
      // 45, while plain "5" gives just 5.
      to = stepped ? hi : *a;
    }
    // Tested before any bit of this part is set, so each index fits the bitset. Ranges do not wrap
    // round: "22-2" in the hours is refused.
    if (from < lo || to > hi || from > to) return false;
    for (int v = from; v <= to; v += step) bits.set(static_cast<size_t>(v));
    if (comma == field.size()) break;
  }
  return true;
}

// Packs the local date and time into one number, unique per minute because each factor exceeds the
// field added after it (13 for months up to 12, 32 for days up to 31). 2024-03-10 02:30 gives
// 1212609750. Keys are for comparing only: their difference across a month's end is not a count of
// minutes.
int64_t MinuteKey(const platform::LocalTime& t) {
  return ((((static_cast<int64_t>(t.year) * 13 + t.month) * 32 + t.day) * 24 + t.hour) * 60) +
         t.minute;
}

}  // namespace

// --- CronSpec ---

std::optional<CronSpec> CronSpec::Parse(std::string_view text) {
  if (text.size() > kMaxSpecLength) return std::nullopt;
  const std::vector<std::string_view> f = Split(text, " \t");
  if (f.size() != 5) return std::nullopt;
  CronSpec s;
  std::bitset<8> weekdays;  // 0-7
  if (!ParseField(f[0], 0, 59, s.minutes_) || !ParseField(f[1], 0, 23, s.hours_) ||
      !ParseField(f[2], 1, 31, s.days_) || !ParseField(f[3], 1, 12, s.months_) ||
      !ParseField(f[4], 0, 7, weekdays)) {
    return std::nullopt;
  }
  // Only 0 to 6 are copied and 7 is folded into 0, so "5-7" becomes Friday, Saturday and Sunday.
  for (size_t d = 0; d < 7; ++d) s.weekdays_[d] = weekdays[d];
  if (weekdays[7]) s.weekdays_.set(0);  // 7 is Sunday too
  s.any_day_ = f[2].front() == '*';
  s.any_weekday_ = f[4].front() == '*';
  return s;
}

bool CronSpec::Matches(const platform::LocalTime& t) const {
  // The bitset operator [] does not check its index, so values outside the calendar ranges are
  // turned away first.
  if (t.minute < 0 || t.minute > 59 || t.hour < 0 || t.hour > 23 || t.day < 1 || t.day > 31 ||
      t.month < 1 || t.month > 12 || t.weekday < 0 || t.weekday > 6) {
    return false;
  }
  if (!minutes_[t.minute] || !hours_[t.hour] || !months_[t.month]) return false;
  const bool day = days_[t.day], weekday = weekdays_[t.weekday];
  // "0 0 13 * 5" is due on each 13th and on each Friday. With "0 0 13 * *" all weekday bits are
  // set, so requiring both leaves the decision to the day of month.
  if (any_day_ || any_weekday_) return day && weekday;
  return day || weekday;
}

// --- TaskGroup ---

TaskGroup::~TaskGroup() { StopAndWait(); }

bool TaskGroup::Run(std::function<void()> fn) { return After(std::chrono::nanoseconds(0), fn); }

bool TaskGroup::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  // Taken before the lock, so time spent waiting for mu_ does not lengthen the delay.
  const auto deadline = platform::GetClock().SteadyNow() +
                        std::chrono::duration_cast<platform::Clock::SteadyTime::duration>(delay);
  std::lock_guard lock(mu_);
  // Finished threads are joined whenever a new task is asked for, which keeps them from piling up
  // in a group that is never stopped.
  ReapLocked();
  if (stopping_) return false;
  // Shared by the thread and its list entry, so either may go first without leaving the other a
  // dangling flag.
  auto done = std::make_shared<bool>(false);
  try {
    // The thread starts while mu_ is held. It can't mark itself done before its entry is in
    // tasks_, because that needs the same mutex.
    std::thread t([this, done, deadline, delayed = delay.count() > 0, fn = std::move(fn)] {
      bool go = true;
      if (delayed) {
        // This lock ends with the block, so `fn` runs without mu_ and may itself use the group.
        std::unique_lock wait(mu_);
        platform::WaitUntil(cv_, wait, deadline, [this] { return stopping_; });
        // A stop cancels only the delays that have not run out.
        go = platform::GetClock().SteadyNow() >= deadline;
      }
      if (go) {
        try {
          fn();
        } catch (const std::exception& e) {
          cvnlib::LOGError("task failed %s", std::string(e.what()));
        }
      }
      {
        std::lock_guard end(mu_);
        *done = true;
      }
      cv_.notify_all();
    });
    tasks_.push_back(Task{std::move(t), done});
  } catch (const std::system_error& e) {
    // The std::thread constructor throws system_error when the system can't start a thread.
    cvnlib::LOGError("task not started %s", std::string(e.what()));
    return false;
  }
  return true;
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      // Joining under mu_ can't deadlock: the flag is set under mu_, so a task seen as done no
      // longer needs it.
      it->thread.join();  // it has nothing left to do but end
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::StopAndWait() {
  std::list<Task> tasks;
  {
    // The entries are moved out so that the joins below happen without mu_. Each task takes mu_ to
    // leave its delay or to mark its end, and would block for ever if it were held here.
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  cv_.notify_all();
  for (Task& t : tasks) {
    // A thread can't join itself; std::thread::join would throw.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();  // a task stopping its own group ends right after
    } else if (t.thread.joinable()) {
      t.thread.join();
    }
  }
  // Cleared only after the joins. Earlier, a delayed task could wake, find the flag down and go on
  // waiting.
  std::lock_guard lock(mu_);
  stopping_ = false;
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Task& t : tasks_) n += *t.done ? 0 : 1;
  return n;
}

// --- Scheduler ---

Scheduler::~Scheduler() { Stop(); }

bool Scheduler::AddFunc(std::string_view spec, std::string name, std::function<void()> job) {
  std::optional<CronSpec> parsed = CronSpec::Parse(spec);
  if (!parsed) {
    cvnlib::LOGDebug("cron: expression \"%s\" of %s refused", std::string(spec), name);
    return false;
  }
  std::lock_guard lock(mu_);
  // The flag is shared with the run, so the run can clear it even if jobs_ has moved its elements
  // since.
  jobs_.push_back(Job{*parsed, std::move(name), std::move(job), std::make_shared<bool>(false)});
  cv_.notify_all();
  return true;
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  // The minute the scheduler starts in is not run: the first runs are at later due times.
  const platform::LocalTime now = platform::ToLocal(platform::GetClock().WallNow());
  done_minutes_.push_back(DoneMinute{MinuteKey(now), now.utc_offset_sec});
  // Loop first takes mu_, so it begins after Start has let go of it.
  loop_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  {
    // Set under mu_, so the loop can't miss it between testing the flag and going to sleep. It
    // stays set and started_ too, so a stopped scheduler can't be started again.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The loop ends first so that no new run can start while the runs are waited for. mu_ is free by
  // now, as both the loop and the runs need it to finish.
  if (loop_.joinable()) loop_.join();
  runs_.StopAndWait();
}

std::optional<platform::Clock::WallTime> Scheduler::NextDue(platform::Clock::WallTime after,
                                                            std::chrono::minutes horizon) const {
  using std::chrono::minutes;
  // Begins at the next full minute: after 10:07:30 or 10:07:00 the first candidate is 10:08. Each
  // candidate is converted to local time separately, so an offset change on the way is taken into
  // account.
  auto t = std::chrono::floor<minutes>(after) + minutes(1);
  for (int64_t i = 0; i < horizon.count(); ++i, t += minutes(1)) {
    const platform::LocalTime local = platform::ToLocal(t);
    for (const Job& j : jobs_) {
      if (j.spec.Matches(local)) return t;
    }
  }
  return std::nullopt;
}

void Scheduler::RunDue(const platform::LocalTime& t, bool repeated) {
  // Under mu_.
  for (Job& j : jobs_) {
    if (!j.spec.Matches(t)) continue;
    if (repeated && !j.spec.EveryHour()) continue;  // a fixed hour has had its run
    if (*j.running) {
      cvnlib::LOGDebug("cron: %s is still running, this run is skipped", j.name);
      continue;
    }
    *j.running = true;
    std::shared_ptr<bool> running = j.running;
    // The flag is already set, so the next due minute sees this run even if its thread is slow to
    // start. When no thread can be made it is cleared again, or the job would be skipped from then
    // on.
    if (!runs_.Run([this, fn = j.fn, running] {
          fn();
          std::lock_guard lock(mu_);
          *running = false;
        })) {
      *running = false;
    }
  }
}

void Scheduler::Loop() {
  platform::Clock& clock = platform::GetClock();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Due times are wall times but the wait is on the steady clock, so both are read together and
    // the difference is carried over. At 10:07:20 with 10:08 due, the deadline is the steady
    // reading plus 40 s.
    const auto wall = clock.WallNow();
    const auto steady = clock.SteadyNow();
    const platform::LocalTime local = platform::ToLocal(wall);
    const int64_t key = MinuteKey(local);
    bool seen = false, again = false;  // this minute in this offset; in another one
    // If 02:30 was handled at offset 7200 and comes again at 3600, `again` is set and `seen` is
    // not, so RunDue is called with `repeated` true.
    for (const DoneMinute& d : done_minutes_) {
      if (d.minute != key) continue;
      (d.utc_offset_sec == local.utc_offset_sec ? seen : again) = true;
    }
    if (!seen) {
      done_minutes_.push_back(DoneMinute{key, local.utc_offset_sec});
      if (done_minutes_.size() > kRememberedMinutes) done_minutes_.pop_front();
      RunDue(local, again);
    }
    const std::optional<platform::Clock::WallTime> next = NextDue(wall, kHorizon);
    const auto wait = next ? *next - wall : platform::Clock::WallTime::duration(kHorizon);
    const auto deadline =
        steady + std::chrono::duration_cast<platform::Clock::SteadyTime::duration>(wait);
    parked_ = true;
    parked_until_ = deadline;
    platform::WaitUntil(cv_, lock, deadline, [this] { return stopping_; });
    parked_ = false;
  }
}

bool Scheduler::Idle() const {
  // A deadline already reached counts as busy even before the loop has woken, since a run may be
  // about to start.
  const auto now = platform::GetClock().SteadyNow();
  std::lock_guard lock(mu_);
  return parked_ && now < parked_until_ && runs_.Running() == 0;
}

}  // namespace app::events
