/*
 * Gives the web side one place to get process-wide values, each function passing the call on to
 * the module that owns the value. Nothing is stored here, and each configuration getter makes its
 * own ReadConfig call, so values from two getters are not one snapshot.
 */
#include "app/api/web_state.hpp"

#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/mac_address.hpp"
#include "app/ecr/health_check.hpp"
#include "app/util/app_dirs.hpp"

namespace app::api {

std::string WebRunMode() { return data::GlRunMode(); }
std::string WebVersion() { return data::GlVersion(); }
std::string WebBuildDate() { return data::GlBuildDate(); }

std::string WebInitMode() { return data::ReadConfig().MspSettings.InitMode; }
std::string WebProviderType() { return data::ReadConfig().MspSettings.ProviderType; }
std::string WebLastCvRefNo() { return data::ReadConfig().TransactionSettings.CvRefNo; }
bool WebIsRegistered() { return data::ReadConfig().IsInitialised(); }
WebAppDirs WebAppFolders() {
  // The order must match the members of WebAppDirs: all four are strings, so a swapped pair would
  // still compile.
  return WebAppDirs{util::GlAppDirGlobal(), util::GlAppDirLocal(), util::GlAppDirSystem(),
                    util::GlAppDirCache()};
}
std::string WebFooterNote() { return ecr::GlFlagsFooternote(); }
// Nothing in the bridge sets the update-available flag true.
bool WebUpdateAvailable() { return false; }

void SetWebMacAddress(std::string mac) { data::SetGlMacAddress(std::move(mac)); }

std::string GlMacAddress() { return data::GlMacAddress(); }

}  // namespace app::api
