#include "app/api/startup_hooks.hpp"

#include "app/api/startup.hpp"
#include "app/events/cron_jobs.hpp"
#include "app/operation/registration.hpp"
#include "cvnlib/log.hpp"

namespace app::api {

void CronJobsStart() { events::CronJobsStart(GlLogSyncMinute()); }

void PrepareDevices() { operation::PrepareDevices(); }

}  // namespace app::api
