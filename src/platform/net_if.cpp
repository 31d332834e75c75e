// Linux: getifaddrs gives one entry per address; the AF_PACKET entries carry the hardware
// address, and every interface has exactly one of them, in the kernel's interface order.
#include "platform/net_if.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

namespace platform {

std::optional<std::vector<NetInterface>> ListNetInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetInterface> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    NetInterface ni;
    ni.name = it->ifa_name ? it->ifa_name : "";
    ni.up = (it->ifa_flags & IFF_UP) != 0;
    ni.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    size_t n = ll->sll_halen;
    if (n > sizeof(ll->sll_addr)) n = sizeof(ll->sll_addr);
    ni.hardware_addr.assign(ll->sll_addr, ll->sll_addr + n);
    out.push_back(std::move(ni));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace platform
