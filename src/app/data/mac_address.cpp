/*
 * Holds one process-wide string behind a mutex; readers get their own copy, which a later set
 * cannot change.
 */
#include "app/data/mac_address.hpp"

#include <mutex>

namespace app::data {

namespace {
std::mutex g_mu;
std::string g_mac;
}  // namespace

void SetGlMacAddress(std::string mac) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_mac = std::move(mac);
}

std::string GlMacAddress() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_mac;
}

}  // namespace app::data
