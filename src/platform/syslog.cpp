/*
 * Turns log messages into either datagrams for a local socket or lines on standard error. The
 * level methods of the socket logger all go through Send, which connects on demand under a mutex
 * and keeps the descriptor for later calls. Between calls that descriptor is either -1 or a
 * connected socket, and any failed send puts it back to -1. The caller gets no error back: the
 * failure text goes to a bounded queue, which another thread can drain with Take.
 */
#include "platform/syslog.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/errno_text.hpp"

namespace platform {
namespace {

// Facility "daemon" and the severities of the syslog protocol.
constexpr int kFacilityDaemon = 3;
constexpr int kSeverityError = 3;
constexpr int kSeverityWarning = 4;
constexpr int kSeverityInfo = 6;

void WriteStderr(std::string_view level, std::string_view message) {
  std::string line;
  // The 3 covers the ": " separator and the final newline.
  line.reserve(level.size() + message.size() + 3);
  line.append(level).append(": ").append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool ErrorQueue::Offer(std::string error) {
  {
    std::lock_guard lock(mu_);
    // When the queue is full the newest error is lost and the older ones stay.
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(error));
  }
  cv_.notify_one();
  return true;
}

std::string ErrorQueue::Take() {
  std::unique_lock lock(mu_);
  // The predicate covers both an error offered before the wait began and a spurious wakeup.
  cv_.wait(lock, [this] { return !items_.empty(); });
  std::string e = std::move(items_.front());
  items_.pop_front();
  return e;
}

SyslogLogger::SyslogLogger(std::string ident, std::shared_ptr<ErrorQueue> errors,
                           std::string socket_path)
    : ident_(std::move(ident)), errors_(std::move(errors)), socket_path_(std::move(socket_path)) {}

SyslogLogger::~SyslogLogger() {
  if (fd_ >= 0) close(fd_);
}

void SyslogLogger::Error(std::string_view message) { Send(kSeverityError, message); }
void SyslogLogger::Warning(std::string_view message) { Send(kSeverityWarning, message); }
void SyslogLogger::Info(std::string_view message) { Send(kSeverityInfo, message); }

// The number in front is facility * 8 + severity: 3 * 8 + 3 = 27 for an error, 28 for a warning,
// 30 for info.
void SyslogLogger::Send(int severity, std::string_view message) {
  // "<PRI>ident[pid]: message", the form the local syslog socket takes; the receiver adds
  // the time.
  std::string datagram = "<" + std::to_string(kFacilityDaemon * 8 + severity) + ">" + ident_ + "[" +
                         std::to_string(getpid()) + "]: ";
  datagram.append(message);
  while (!datagram.empty() && datagram.back() == '\n') datagram.pop_back();

  std::string failure;
  {
    std::lock_guard lock(mu_);
    // Only a failed send reaches the second pass; a failed socket or connect leaves the loop at
    // once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // A path that exactly fills sun_path is refused too, since the copy below needs room for
        // the terminating NUL.
        if (socket_path_.size() >= sizeof addr.sun_path) {
          failure = "syslog socket path too long: " + socket_path_;
          break;
        }
        std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
          failure = "syslog socket: " + ErrnoText(errno);
          break;
        }
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          failure = "syslog connect " + socket_path_ + ": " + ErrnoText(errno);
          close(fd_);
          fd_ = -1;
          break;
        }
      }
      // MSG_NOSIGNAL turns a broken connection into an error code instead of a SIGPIPE that could
      // end the process.
      if (send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) {
        failure.clear();
        break;
      }
      // The receiver may have restarted: reconnect once.
      failure = "syslog send: " + ErrnoText(errno);
      close(fd_);
      fd_ = -1;
    }
  }
  // Offered after the mutex is released; without a queue the failure is dropped.
  if (!failure.empty() && errors_) errors_->Offer(std::move(failure));
}

void ConsoleLogger::Error(std::string_view message) { WriteStderr("error", message); }
void ConsoleLogger::Warning(std::string_view message) { WriteStderr("warning", message); }
void ConsoleLogger::Info(std::string_view message) { WriteStderr("info", message); }

}  // namespace platform
