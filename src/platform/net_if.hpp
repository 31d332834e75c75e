// The machine's network interfaces, as the bridge needs them: name, up flag and hardware
// address, in the order the system lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<uint8_t> hardware_addr;  // empty when the interface has none
};

// Lists the interfaces; nullopt when the system refuses to list them.
std::optional<std::vector<NetInterface>> ListNetInterfaces();

}  // namespace platform
