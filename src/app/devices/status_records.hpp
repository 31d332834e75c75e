// The reader's and the dispenser's status records in the kiosk context, set from the status
// bytes their drivers read.
#pragma once

#include "app/devices/device_interfaces.hpp"

namespace app::hw {

// The reader's three status letters into glCardReaderStatus (fewer than three: "error").
void StatusArrayToGlobal(const Bytes& status);
// The dispenser's st0, st1, st2 into glCardDispenserStatus (fewer than three: "error").
void DispenserStatusArrayToGlobal(const Bytes& status);

}  // namespace app::hw
