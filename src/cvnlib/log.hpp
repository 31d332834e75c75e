// The four logging calls of the whole program, their settings, and the card-number mask.
// Lines read "INFO [terminal/reader file:line] message" behind a local date and time;
// the process-wide log writes each line whole, whichever threads log at once.
#pragma once

#include <functional>
#include <map>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "cvnlib/format.hpp"

namespace cvnlib {

// Settings, safe to read and write from any thread.
std::string GlLogLevel();
void SetGlLogLevel(std::string level);
std::string GlLibRunMode();
void SetGlLibRunMode(std::string mode);
std::string GlModuleName();
void SetGlModuleName(std::string name);

// The optional per-request context of a log call.
struct TermInfoResult {
  std::map<std::string, std::string> ret;  // "Terminal-Id", "Reader-Id"
  bool has_ret = false;
  long long wallet_user_id = 0;
  std::string wallet_pk;
};

// A format text together with the place in the code that logs it.
struct LogFormat {
  std::string_view text;
  std::source_location where;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  LogFormat(const S& s, std::source_location w = std::source_location::current())
      : text(s), where(w) {}
};

enum class LogLevel { Info, Warn, Error, Debug };

bool LogEnabled(LogLevel level);
void LogArgs(LogLevel level, const TermInfoResult* ctx, const LogFormat& format,
             std::span<const Arg> args);

template <class... A>
void LOGInfo(LogFormat f, const A&... a) {
  if (!LogEnabled(LogLevel::Info)) return;
  const Arg list[] = {Arg(a)..., Arg()};
  LogArgs(LogLevel::Info, nullptr, f, std::span<const Arg>(list, sizeof...(A)));
}
template <class... A>
void LOGWarn(LogFormat f, const A&... a) {
  if (!LogEnabled(LogLevel::Warn)) return;
  const Arg list[] = {Arg(a)..., Arg()};
  LogArgs(LogLevel::Warn, nullptr, f, std::span<const Arg>(list, sizeof...(A)));
}
template <class... A>
void LOGError(LogFormat f, const A&... a) {
  const Arg list[] = {Arg(a)..., Arg()};
  LogArgs(LogLevel::Error, nullptr, f, std::span<const Arg>(list, sizeof...(A)));
}
template <class... A>
void LOGDebug(LogFormat f, const A&... a) {
  if (!LogEnabled(LogLevel::Debug)) return;
  const Arg list[] = {Arg(a)..., Arg()};
  LogArgs(LogLevel::Debug, nullptr, f, std::span<const Arg>(list, sizeof...(A)));
}

// "%s/%s:%d" of the caller's last folder, file and line; the folder is left out when it is
// empty or names the module.
std::string GetFileAndLine(const std::source_location& where = std::source_location::current());

// The card-number mask: first 6, "X" for the middle, last 4 (see the .cpp for short texts).
std::string MaskPan(std::string_view pan);

// --- the process-wide log ---
// Writes one whole line (date and time in front, newline at the end unless already there)
// to the current output. The default output is standard error.
void WriteLogLine(std::string_view message);
// The output takes each finished line (with its newline) and must write it whole. It is
// called under the log's own lock, one line at a time, so it must not log itself.
using LogOutput = std::function<void(std::string_view line)>;
// Replaces the output; an empty function restores standard error. Returns the previous one.
LogOutput SetLogOutput(LogOutput output);

}  // namespace cvnlib
