/*
 * Keeps three build strings behind one mutex: the setter replaces them together, and each getter
 * returns a copy made under the lock, so callers hold no reference into the shared strings.
 */
#include "app/data/app_info.hpp"

#include <mutex>

namespace app::data {
namespace {
std::mutex g_mu;
std::string g_version, g_run_mode, g_build_date;
}  // namespace

std::string GlVersion() {
  std::lock_guard lock(g_mu);
  return g_version;
}
std::string GlRunMode() {
  std::lock_guard lock(g_mu);
  return g_run_mode;
}
std::string GlBuildDate() {
  std::lock_guard lock(g_mu);
  return g_build_date;
}
void SetGlBuildInfo(std::string version, std::string runMode, std::string buildDate) {
  std::lock_guard lock(g_mu);
  g_version = std::move(version);
  g_run_mode = std::move(runMode);
  g_build_date = std::move(buildDate);
}

}  // namespace app::data
