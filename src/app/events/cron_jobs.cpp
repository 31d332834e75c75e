/*
 * Holds the process's single Scheduler behind g_mu, fills it with the bridge's jobs and starts or
 * stops it. CronJobsStart builds and starts it before storing it, and CronJobsStop takes it out
 * again.
 */
#include "app/events/cron_jobs.hpp"

#include <memory>
#include <mutex>

#include "app/events/cron.hpp"
#include "app/events/jobs.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"

namespace app::events {

namespace {

std::mutex g_mu;
std::unique_ptr<Scheduler> g_scheduler;

}  // namespace

void CronJobsStart(int log_sync_minute) {
  std::lock_guard lock(g_mu);
  if (g_scheduler) {
    cvnlib::LOGDebug("CronJobsStart: the scheduler runs already");
    return;
  }
  cvnlib::LOGInfo("***** Cron Job Started *****");
  auto s = std::make_unique<Scheduler>();
  // Added before Start, so the loop's first search for a due minute covers them all.
  AddCronJobs(*s, log_sync_minute);
  s->Start();
  g_scheduler = std::move(s);
}

void AddCronJobs(Scheduler& s, int log_sync_minute) {
  // A refused cron expression leaves its job out; none of these is refused.
  s.AddFunc("00 03 * * *", "LinvarUpdateCheckFromCronJob", LinvarUpdateCheckFromCronJob);
  s.AddFunc("05 07 * * *", "LinvarUpdateCheckFromCronJob", LinvarUpdateCheckFromCronJob);
  s.AddFunc("15 03 * * *", "OrvikUpdateCheckFromCronJob", OrvikUpdateCheckFromCronJob);
  // Minute 17, for example, gives "17 * * * *".
  s.AddFunc(cvnlib::Format("%d * * * *", log_sync_minute), "LinvarSyncLogs", LinvarSyncLogs);
  s.AddFunc("55 */1 * * *", "PosStatusFromCronJob", PosStatusFromCronJob);
  s.AddFunc("55 */1 * * *", "LinvarNetworkStatus", LinvarNetworkStatus);
  s.AddFunc("30 2 * * *", "LinvarTokenSync", LinvarTokenSync);
}

void CronJobsStop() {
  std::unique_ptr<Scheduler> s;
  {
    std::lock_guard lock(g_mu);
    // Taken out under g_mu but stopped outside it, so the wait for runs does not hold the mutex.
    s = std::move(g_scheduler);
  }
  if (s) s->Stop();
  // Comes last, because a token-sync run can add a timer until the scheduler has stopped.
  StopJobTimers();
}

}  // namespace app::events
