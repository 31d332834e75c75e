// The bridge's scheduled jobs: its own update check at 03:00 and 07:05, the terminal software
// update at 03:15, the log upload every hour at the minute drawn at start, the terminal status
// and the host ping every hour at minute 55, and the token sync at 02:30, all in local time.
#pragma once

namespace app::events {

class Scheduler;

// Adds the seven jobs in their order to `s` (the log upload at minute `log_sync_minute`).
void AddCronJobs(Scheduler& s, int log_sync_minute);

// Makes the process's scheduler, adds the seven jobs (the log upload at `log_sync_minute`,
// 0 to 59) and starts it. Once per process: a second call only says so at debug level.
void CronJobsStart(int log_sync_minute);
// Ends the scheduler and waits for its runs and the token-sync timers (tests, the end of the
// process). A later CronJobsStart starts afresh.
void CronJobsStop();

}  // namespace app::events
