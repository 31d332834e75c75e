#include "platform/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The handler only writes the signal's number into a pipe; a dispatcher thread reads it and
// hands it to the subscribed queues, where locks and allocation are allowed.
// The handler runs on whichever thread the signal finds, so the write end it reads is an
// atomic, published before any handler is installed (a lock-free atomic is safe in a handler).
std::atomic<int> g_signal_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);
// The read end: set before the dispatcher starts, read by the dispatcher only.
int g_signal_read_fd = -1;

void OnSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  const int fd = g_signal_write_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

struct Registry {
  std::mutex mu;
  std::map<int, std::vector<std::weak_ptr<SignalQueue>>> subscribers;
  std::map<int, bool> handled;
  bool started = false;
};

Registry& Reg() {
  static auto* reg = new Registry();  // never destroyed: the dispatcher outlives main
  return *reg;
}

void Dispatch() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = read(g_signal_read_fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::vector<std::shared_ptr<SignalQueue>> targets;
    {
      auto& reg = Reg();
      std::lock_guard lock(reg.mu);
      for (auto& w : reg.subscribers[b]) {
        if (auto q = w.lock()) targets.push_back(std::move(q));
      }
    }
    for (auto& q : targets) q->Offer(b);
  }
}

}  // namespace

int SignalQueue::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !items_.empty(); });
  const int s = items_.front();
  items_.pop_front();
  return s;
}

std::optional<int> SignalQueue::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return !items_.empty(); })) return std::nullopt;
  const int s = items_.front();
  items_.pop_front();
  return s;
}

bool SignalQueue::Offer(int signo) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(signo);
  }
  cv_.notify_one();
  return true;
}

void Notify(const std::shared_ptr<SignalQueue>& queue, std::initializer_list<int> signals) {
  auto& reg = Reg();
  std::lock_guard lock(reg.mu);
  if (!reg.started) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // A full pipe must never block the handler; a signal lost then is one of a burst.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_signal_read_fd = fds[0];
    g_signal_write_fd.store(fds[1], std::memory_order_release);
    std::thread(Dispatch).detach();
    reg.started = true;
  }
  for (int s : signals) {
    auto& subs = reg.subscribers[s];
    subs.erase(std::remove_if(subs.begin(), subs.end(), [](auto& w) { return w.expired(); }),
               subs.end());
    subs.push_back(queue);
    if (!reg.handled[s]) {
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(s, &sa, nullptr);
      reg.handled[s] = true;
    }
  }
}

void StopNotify(const std::shared_ptr<SignalQueue>& queue) {
  auto& reg = Reg();
  std::lock_guard lock(reg.mu);
  for (auto& [signo, subs] : reg.subscribers) {
    subs.erase(std::remove_if(subs.begin(), subs.end(),
                              [&](auto& w) {
                                auto q = w.lock();
                                return !q || q == queue;
                              }),
               subs.end());
  }
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal " + std::to_string(signo);
  }
}

void BlockForever() {
  for (;;) pause();
}

}  // namespace platform
