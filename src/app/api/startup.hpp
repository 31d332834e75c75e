// The process's start-up: options, build values, the commands ping, debian, version and
// pos_update, then folders, log, keys, configuration, kiosk devices, the web application and
// the service. `main` only calls Main, so tests can drive every step.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/options.hpp"
#include "app/operation/self_update.hpp"

namespace app::api {

// The build's values as CMake hands them to main.cpp; empty in a build that set none.
struct BuildValues {
  std::string version;
  std::string run_mode;
  std::string build_date;
};

// Fallbacks when the build left the run mode empty (all three values are replaced).
inline constexpr const char* kDevRunMode = "DEV";
inline constexpr const char* kDevBuildDate = "2099-01-01 No Setup";
BuildValues CompleteBuildValues(BuildValues build);

// The build values in force (set by Main, read-only afterwards).
BuildValues GlBuildValues();
// Sets them (Main does; tests may).
void SetGlBuildValues(BuildValues build);

// The challenge of the web page's maintenance PIN (1 to 49) and the minute of the hourly
// log upload (0 to 59), drawn once at start.
int GlRandPin();
// Draws a new challenge number (1 to 49) and returns it.
int RedrawRandPin();
int GlLogSyncMinute();

// The reader types the web page offers: start-up appends "IM500".
std::vector<std::string> GlReaderTypeChoices();

// The update server's host (a setting) and the update base address of a run mode:
// "https://<host>/up/linvarro", "_stage" or "_dev" appended in those run modes.
std::string GlUpdateServerHost();
void SetGlUpdateServerHost(std::string host);
std::string UpdateBaseAddress(std::string_view run_mode);

// The record of the `version` command (the update server's manifest has the same form).
using LinvarAppVersion = app::operation::LinvarAppVersion;
using app::operation::ToJSON;
LinvarAppVersion BuildAppVersion(const BuildValues& build);

// The package control text of the `debian` command, without its final line break.
std::string VersionBuildDebian();

// A value as JSON indented by four spaces, '<', '>' and '&' escaped, with a final line break.
std::string IndentedJSON(const nlohmann::ordered_json& value);

// Runs the command named by the `cmd` option, else by the first positional argument: returns
// the process's exit code when the word is ping, debian, version or pos_update; none for any
// other word (left to the service control).
std::optional<int> VersionBuild(const Options& options, std::string_view program);

// Hands a service-control word to the prepared service wrapper ("uninstall" also clears the
// configuration): 0 when the action succeeded, 1 when it failed.
int ControlService(const std::string& word);

// Start-up until the service runs. Returns the exit code when the process is to end (a
// command, a parse error, a control word, a failed start); otherwise it never returns.
int Main(const std::vector<std::string>& argv, const BuildValues& build);

}  // namespace app::api
