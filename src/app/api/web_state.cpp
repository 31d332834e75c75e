#include "app/api/web_state.hpp"

#include <mutex>

#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/ecr/health_check.hpp"
#include "app/util/app_dirs.hpp"

namespace app::api {

namespace {
std::mutex g_mu;
std::string g_mac;
}  // namespace

std::string WebRunMode() { return data::GlRunMode(); }
std::string WebVersion() { return data::GlVersion(); }
std::string WebBuildDate() { return data::GlBuildDate(); }

std::string WebInitMode() { return data::ReadConfig().MspSettings.InitMode; }
std::string WebProviderType() { return data::ReadConfig().MspSettings.ProviderType; }
std::string WebLastCvRefNo() { return data::ReadConfig().TransactionSettings.CvRefNo; }
bool WebIsRegistered() { return data::ReadConfig().IsInitialised(); }
WebAppDirs WebAppFolders() {
  return WebAppDirs{util::GlAppDirGlobal(), util::GlAppDirLocal(), util::GlAppDirSystem(),
                    util::GlAppDirCache()};
}
std::string WebFooterNote() { return ecr::GlFlagsFooternote(); }
// Nothing in the bridge sets the update-available flag true.
bool WebUpdateAvailable() { return false; }

void SetWebMacAddress(std::string mac) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_mac = std::move(mac);
}

std::string GlMacAddress() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_mac;
}

}  // namespace app::api
