// The calls of start-up whose modules are not in the program yet. Each stands in for the
// named function of its module and says so at debug level; once the module is there the
// call site uses it directly and the stand-in goes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cvnlib/errors.hpp"

namespace app::api {

// The job scheduler's start (events::CronJobsStart with the log-upload minute of start).
void CronJobsStart();
// The kiosk devices' set-up (PrepareDevices).
void PrepareDevices();

}  // namespace app::api
