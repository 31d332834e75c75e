// Signals as queues: a queue subscribed to SIGINT/SIGTERM receives each signal that arrives,
// so a task can wait for the first one (the console run, the process's close handler).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

// A bounded queue of signal numbers; a signal that finds the queue full is dropped.
class SignalQueue {
 public:
  explicit SignalQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Waits for the next signal.
  int Wait();
  // Waits at most `limit` (real time); none when nothing arrived.
  std::optional<int> WaitFor(std::chrono::milliseconds limit);
  // Adds a signal unless the queue is full; returns whether it was taken.
  bool Offer(int signo);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> items_;
  size_t capacity_;
};

// Subscribes `queue` to the given signals (their default action is replaced for the rest of
// the process's life). Safe to call from any thread, as often as needed.
void Notify(const std::shared_ptr<SignalQueue>& queue, std::initializer_list<int> signals);
// Ends the subscription of `queue` to every signal.
void StopNotify(const std::shared_ptr<SignalQueue>& queue);

// The name a signal is shown with in log lines: "interrupt", "terminated", ...
std::string SignalName(int signo);

// Blocks the calling thread for good (the main task once the service runs).
[[noreturn]] void BlockForever();

}  // namespace platform
