// Pseudo-terminal pairs by openpty.
#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/errno_text.hpp"

namespace platform {
namespace {

using fd_detail::WaitFd;

// Waits for `fd` to be readable or `wake` to be signalled (drained then), up to `timeout`.
// Returns fd's events, 0 on time-out or wake, -1 on a failed poll.
int WaitReadOrWake(int fd, int wake, std::chrono::nanoseconds timeout) {
  using std::chrono::steady_clock;
  // Fixed once, so that retries after a signal do not stretch the wait.
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    // Clamped because ppoll rejects a negative time.
    const auto left = std::max(std::chrono::nanoseconds(0), deadline - steady_clock::now());
    timespec ts{};
    // Splits nanoseconds into whole seconds and the rest: 1500000000 becomes 1 s and 500000000 ns.
    ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // Without an eventfd only the first entry is polled.
    const int r = ppoll(p, wake >= 0 ? 2 : 1, &ts, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    // Events on the port win over a wake. The wake is not drained then and stays pending for a
    // later wait.
    if (p[0].revents != 0) return p[0].revents;
    uint64_t count = 0;
    // Reading resets the counter to zero, so several wakes before this point cut short only one
    // wait.
    [[maybe_unused]] const ssize_t n = ::read(wake, &count, sizeof count);
    return 0;
  }
}

}  // namespace

std::unique_ptr<PtyPair> PtyPair::Open(std::string* error) {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  termios t{};
  cfmakeraw(&t);
  // CLOCAL ignores the modem control lines and CREAD enables receiving.
  t.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  if (openpty(&master, &slave, name, &t, nullptr) != 0) {
    if (error) *error = "openpty: " + ErrnoText(errno);
    return nullptr;
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  // A full buffer then gives EAGAIN instead of blocking, which lets Write limit its wait. The
  // slave side stays blocking.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  auto pair = std::unique_ptr<PtyPair>(new PtyPair(master, slave, name));
  // If this fails, wake_ is negative: the pair still works, but Wake does nothing.
  pair->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return pair;
}

PtyPair::~PtyPair() {
  Close();
  // Closed only here and not in Close, so a Wake after Close still has a valid descriptor.
  if (wake_ >= 0) ::close(wake_);
}

void PtyPair::Wake() {
  const uint64_t one = 1;
  if (wake_ < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void PtyPair::Close() {
  // The member becomes -1 as the descriptor is closed, so a second Close does nothing.
  if (master_ >= 0) ::close(std::exchange(master_, -1));
  if (slave_ >= 0) ::close(std::exchange(slave_, -1));
}

size_t PtyPair::Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout, PortError& err) {
  err = {};
  if (master_ < 0) {
    err = PortError::HangUp("pty closed");
    return 0;
  }
  if (buf.empty()) return 0;
  int rev = WaitReadOrWake(master_, wake_, std::max(timeout, std::chrono::nanoseconds(0)));
  if (rev < 0) {
    err = PortError::Failed("poll: " + ErrnoText(errno));
    return 0;
  }
  if (rev == 0) return 0;
  // POLLIN is looked at first, so bytes that arrived before a hang-up are still delivered when
  // both events are set.
  if (!(rev & POLLIN)) {
    err = PortError::HangUp("pty hung up");
    return 0;
  }
  ssize_t n = ::read(master_, buf.data(), buf.size());
  if (n > 0) return static_cast<size_t>(n);
  // Nothing to read after all counts as a time-out, not as an error.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  err = PortError::HangUp(n == 0 ? std::string("pty hung up") : "read: " + ErrnoText(errno));
  return 0;
}

size_t PtyPair::Write(std::span<const uint8_t> data, PortError& err,
                      std::chrono::milliseconds stall) {
  err = {};
  size_t done = 0;
  while (done < data.size()) {
    if (master_ < 0) {
      err = PortError::HangUp("pty closed");
      return done;
    }
    ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      err = PortError::HangUp("write: " + ErrnoText(errno));
      return done;
    }
    // The stall limit starts anew at each full buffer, so a slow but steady reader can make the
    // whole call last longer than `stall`.
    int rev = WaitFd(master_, POLLOUT, stall);
    if (rev <= 0) {
      // A result of 0 sets no error, so the caller has to compare the returned count with
      // data.size().
      if (rev < 0) err = PortError::Failed("poll: " + ErrnoText(errno));
      return done;
    }
  }
  return done;
}

}  // namespace platform
