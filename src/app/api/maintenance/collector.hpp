// The maintenance API for remote tooling, POST /fwd: the kiosk PIN pad's key synchronisation,
// a liveness test, the kiosk devices' status, the bridge's update and its version. It takes no
// operation lock and answers every request, a malformed one too, with HTTP 200 after a wait of
// one second.
//
//   app::api::maintenance::RegisterMaintenanceRoutes(app->Routes());
#pragma once

#include <chrono>

#include "app/api/http_server.hpp"
#include "app/api/routes.hpp"

namespace app::api::maintenance {

inline constexpr const char* kErrBadEnvelope = "E016";
inline constexpr const char* kTextBadEnvelope = "JSON хөрвүүлхэд алдаа гарлаа!.";
inline constexpr const char* kErrUnknownService = "E098";
inline constexpr const char* kTextUnknownService = " service олдсонгүй";
inline constexpr auto kCollectorWait = std::chrono::seconds(1);

void RegisterMaintenanceRoutes(Router& router);

// POST /fwd.
void CollectorViewV1(Context& c);

}  // namespace app::api::maintenance
