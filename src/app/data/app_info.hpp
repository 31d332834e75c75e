// The program's build values as the lower layers need them (the version in host headers and
// tag DB2C, the run mode in folder set-up, the build date in the user agent). Start-up sets
// them once; reading is safe from any thread.
#pragma once

#include <string>

namespace app::data {

std::string GlVersion();
std::string GlRunMode();
std::string GlBuildDate();
void SetGlBuildInfo(std::string version, std::string runMode, std::string buildDate);

}  // namespace app::data
