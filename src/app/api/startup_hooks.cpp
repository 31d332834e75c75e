#include "app/api/startup_hooks.hpp"

#include "app/operation/registration.hpp"
#include "cvnlib/log.hpp"

namespace app::api {

void CronJobsStart() { cvnlib::LOGDebug("CronJobsStart: no scheduled jobs yet"); }

void PrepareDevices() { operation::PrepareDevices(); }

}  // namespace app::api
