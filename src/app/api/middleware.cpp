/*
 * Gives replies their request id and cross-origin headers, ends OPTIONS requests before a handler
 * runs, and takes the cross-origin headers off again for a 404.
 */
#include "app/api/middleware.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "cvnlib/log.hpp"

namespace app::api {

std::string NewRequestId() {
  // Kept per thread because one Boost generator must not be shared between threads without a lock.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

void ApplyRequestId(Context& c) {
  std::string id = c.Header(kHeaderRequestId);
  if (id.empty()) id = NewRequestId();
  c.SetHeader(kHeaderRequestId, id);
}

bool ApplyCors(Context& c) {
  c.SetHeader("Access-Control-Allow-Origin", kCorsAllowOrigin);
  c.SetHeader("Access-Control-Allow-Methods", kCorsAllowMethods);
  c.SetHeader("Access-Control-Allow-Headers", kCorsAllowHeaders);
  // The headers are already set here, so the pre-flight answer carries them too.
  if (c.Method() != "OPTIONS") return false;
  c.NoContent(200);
  return true;
}

void NotFoundHandler(Context& c) {
  cvnlib::LOGError("Not Found %s %s", std::string(c.Method()), std::string(c.RequestURI()));
  HttpResponse& res = c.Response();
  for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                           "Access-Control-Allow-Headers", "Content-Type"}) {
    res.erase(name);
  }
  c.NoContent(404);
}

}  // namespace app::api
