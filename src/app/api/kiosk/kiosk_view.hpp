// The self-service kiosk's API, POST /kiosk/v1: one request per step of a kiosk sale or device
// action, by service name, always answered with HTTP status 200. It takes no operation lock:
// the terminal steps hold the serial link for their dialogues, the device steps the device's
// slot in the kiosk context.
#pragma once

#include "app/api/http_server.hpp"
#include "app/api/routes.hpp"

namespace app::api::kiosk {

void KioskViewV1(Context& c);

// Binds POST /kiosk/v1 to KioskViewV1.
void AddKioskRoutes(Router& router);

}  // namespace app::api::kiosk
