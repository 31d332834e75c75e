// The system logger of the service: the journal (through the syslog socket) when the service
// manager runs the process, standard error in a console. Its own failures go to an error
// queue, so that a task of the caller can report them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// A bounded queue of error texts; an error that finds the queue full is dropped, so a
// logger never stalls on a slow reader.
class ErrorQueue {
 public:
  explicit ErrorQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  bool Offer(std::string error);
  std::string Take();  // waits for the next error

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  size_t capacity_;
};

class SystemLogger {
 public:
  virtual ~SystemLogger() = default;
  virtual void Error(std::string_view message) = 0;
  virtual void Warning(std::string_view message) = 0;
  virtual void Info(std::string_view message) = 0;
};

// Sends every line as one datagram to the local syslog socket, which the journal reads.
// Connects on first use and again after a failure; failures are offered to `errors`.
class SyslogLogger : public SystemLogger {
 public:
  static constexpr const char* kDefaultSocket = "/dev/log";
  SyslogLogger(std::string ident, std::shared_ptr<ErrorQueue> errors,
               std::string socket_path = kDefaultSocket);
  ~SyslogLogger() override;
  void Error(std::string_view message) override;
  void Warning(std::string_view message) override;
  void Info(std::string_view message) override;

 private:
  void Send(int severity, std::string_view message);
  std::string ident_;
  std::shared_ptr<ErrorQueue> errors_;
  std::string socket_path_;
  std::mutex mu_;
  int fd_ = -1;
};

// Writes "<level>: <message>" lines to standard error.
class ConsoleLogger : public SystemLogger {
 public:
  void Error(std::string_view message) override;
  void Warning(std::string_view message) override;
  void Info(std::string_view message) override;
};

}  // namespace platform
