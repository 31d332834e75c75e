/*
 * Turns log calls into finished lines for one process-wide output. LogArgs drops a call whose
 * level is silenced, formats the message, takes the terminal and reader from the context, adds the
 * calling place and hands the text to WriteLogLine, which puts the local time in front and writes
 * it. The settings and the output have separate locks, so reading a setting does not wait for a
 * slow output.
 */
#include "cvnlib/log.hpp"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "cvnlib/strings.hpp"
#include "platform/clock.hpp"

namespace cvnlib {

namespace {

struct Settings {
  std::shared_mutex mu;
  std::string log_level = "info";
  std::string run_mode;
  std::string module_name = "linvarro";
};

Settings& settings() {
  static Settings s;
  return s;
}

// The member pointer picks the setting, and the text is copied while the shared lock is held, so
// the caller keeps no reference that a later Write could change.
std::string Read(const std::string Settings::*field) {
  std::shared_lock lock(settings().mu);
  return settings().*field;
}

void Write(std::string Settings::*field, std::string value) {
  std::unique_lock lock(settings().mu);
  settings().*field = std::move(value);
}

struct Output {
  std::mutex mu;
  LogOutput fn;
};

// Built on first use, so code that logs during static initialization finds a constructed lock and
// output.
Output& output() {
  static Output o;
  return o;
}

void WriteToStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The compare is exact: "Minimal" or any other word leaves logging on.
bool Silenced(const std::string& level) { return level.empty() || level == "minimal"; }

}  // namespace

std::string GlLogLevel() { return Read(&Settings::log_level); }
void SetGlLogLevel(std::string level) { Write(&Settings::log_level, std::move(level)); }
std::string GlLibRunMode() { return Read(&Settings::run_mode); }
void SetGlLibRunMode(std::string mode) { Write(&Settings::run_mode, std::move(mode)); }
std::string GlModuleName() { return Read(&Settings::module_name); }
void SetGlModuleName(std::string name) { Write(&Settings::module_name, std::move(name)); }

bool LogEnabled(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return true;
    case LogLevel::Info:
    case LogLevel::Warn:
      return !Silenced(GlLogLevel());
    case LogLevel::Debug:
      return !Silenced(GlLogLevel()) && GlLibRunMode() == "DEV";
  }
  return false;
}

void LogArgs(LogLevel level, const TermInfoResult* ctx, const LogFormat& format,
             std::span<const Arg> args) {
  // The LOG templates test this before building their arguments; the test here covers direct calls
  // to LogArgs.
  if (!LogEnabled(level)) return;
  const std::string message = Sprintf(format.text, args);
  std::string terminal, reader;
  if (ctx) {
    if (ctx->has_ret) {
      if (auto it = ctx->ret.find("Terminal-Id"); it != ctx->ret.end()) terminal = it->second;
      if (auto it = ctx->ret.find("Reader-Id"); it != ctx->ret.end()) reader = it->second;
    }
    // The wallet pair stands in only when no terminal id was found, and it then replaces a
    // Reader-Id from `ret` too, so both parts come from one source.
    if (terminal.empty() && (ctx->wallet_user_id != 0 || !ctx->wallet_pk.empty())) {
      terminal = Format("%d", ctx->wallet_user_id);
      reader = ctx->wallet_pk;
    }
  }
  const char* form = "INFO [%s/%s %s] %s";
  switch (level) {
    case LogLevel::Info:
      break;
    case LogLevel::Warn:
      form = "WARN [%s/%s %s] %s";
      break;
    case LogLevel::Error:
      form = "ERROR [%s/%s %s] %s";
      break;
    case LogLevel::Debug:
      form = "DEBUG [%s/%s %s] %s";
      break;
  }
  WriteLogLine(Format(form, terminal, reader, GetFileAndLine(format.where), message));
}

std::string GetFileAndLine(const std::source_location& where) {
  std::string_view path = where.file_name();
  std::string_view file = path;
  std::string_view folder;
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    file = path.substr(slash + 1);
    std::string_view dir = path.substr(0, slash);
    const size_t prev = dir.rfind('/');
    // "/x/src/cvnlib/log.cpp" gives file "log.cpp" and folder "cvnlib"; a path without a slash
    // leaves the folder empty.
    folder = prev == std::string_view::npos ? dir : dir.substr(prev + 1);
  }
  const long line = static_cast<long>(where.line());
  if (folder.empty() || EqualFold(folder, GlModuleName())) {
    return Format("%s:%d", file, line);
  }
  return Format("%s/%s:%d", folder, file, line);
}

std::string MaskPan(std::string_view pan) {
  const size_t n = pan.size();
  if (n < 6) return std::string(pan);
  if (n == 12) return std::string(12, '*');
  std::string out(pan.substr(0, 6));
  if (n < 12) {
    out.append(n - 6, 'X');
    return out;
  }
  // At least 13 bytes get here, so the subtraction cannot wrap and the two shown ends do not
  // overlap: 16 digits give 6 shown, 6 "X" and 4 shown.
  out.append(n - 10, 'X');
  out.append(pan.substr(n - 4));
  return out;
}

void WriteLogLine(std::string_view message) {
  const platform::LocalTime t = platform::ToLocal(platform::GetClock().WallNow());
  std::string line = Format("%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                            t.minute, t.second);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  // The line is already complete, so the lock covers just the output call.
  std::lock_guard lock(output().mu);
  if (output().fn) {
    output().fn(line);
  } else {
    WriteToStderr(line);
  }
}

// Takes the lock WriteLogLine holds while calling the output, so once this returns no thread is
// still inside the previous one. Calling it from within an output would deadlock.
LogOutput SetLogOutput(LogOutput fn) {
  std::lock_guard lock(output().mu);
  LogOutput previous = std::move(output().fn);
  output().fn = std::move(fn);
  return previous;
}

}  // namespace cvnlib
