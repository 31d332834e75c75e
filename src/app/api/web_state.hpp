// The process-wide values the web side reads and writes, in one place: build values, the
// configuration members the home page and the timers look at, and the MAC address the web
// application publishes.
#pragma once

#include <string>

namespace app::api {

std::string WebRunMode();
std::string WebVersion();
std::string WebBuildDate();

// Configuration members.
std::string WebInitMode();      // msp_settings InitMode
std::string WebProviderType();  // msp_settings provider_type
std::string WebLastCvRefNo();   // txn_settings cv_ref_no
bool WebIsRegistered();         // cv_settings data not empty

// The application folders.
struct WebAppDirs {
  std::string global, local, system, cache;
};
WebAppDirs WebAppFolders();

// Published by the web application (the processing host by run mode is the host clients'
// GlScheme and GlRunServer).
void SetWebMacAddress(std::string mac);
std::string GlMacAddress();

// The host's footer note (flags_footernote of its health reply); empty until one came.
std::string WebFooterNote();

// The self-update's flag shown on the page as `up`; nothing sets it true yet.
bool WebUpdateAvailable();

}  // namespace app::api
