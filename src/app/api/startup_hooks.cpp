#include "app/api/startup_hooks.hpp"

#include "app/operation/registration.hpp"
#include "cvnlib/log.hpp"

namespace app::api {

void CronJobsStart() { cvnlib::LOGDebug("CronJobsStart: no scheduled jobs yet"); }

void PrepareDevices() { operation::PrepareDevices(); }

cvnlib::Err UpdateCheck(std::string_view label) {
  cvnlib::LOGDebug("UpdateCheck %s: no self-update yet", label);
  return std::nullopt;
}

cvnlib::Err OfflineUpdateTransfer(std::string_view label, const std::string& zip_path,
                                  const std::string& zip_name, int64_t chunk_size,
                                  nlohmann::json* ret) {
  (void)ret;
  return cvnlib::NewErrByCode("005", "%s offline update of %s (%s, %d) is not built yet", label,
                              zip_path, zip_name, chunk_size);
}

}  // namespace app::api
