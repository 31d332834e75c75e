// The machine's MAC address as the bridge reports it to the host (GlMacAddress): found once by
// the web application at start and read by the operations that tell the host who registered.
#pragma once

#include <string>

namespace app::data {

void SetGlMacAddress(std::string mac);
// "00:1a:2b:3c:4d:5e", or empty when no interface has a hardware address (or none was set).
std::string GlMacAddress();

}  // namespace app::data
