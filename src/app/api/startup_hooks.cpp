/*
 * Forwards two start-up calls to their modules, handing the job scheduler the minute from
 * GlLogSyncMinute.
 */
#include "app/api/startup_hooks.hpp"

#include "app/api/startup.hpp"
#include "app/events/cron_jobs.hpp"
#include "app/kiosk/device_setup.hpp"
#include "cvnlib/log.hpp"

namespace app::api {

void CronJobsStart() { events::CronJobsStart(GlLogSyncMinute()); }

void PrepareDevices() { hw::PrepareDevices(); }

}  // namespace app::api
