// Pseudo-terminal pairs by openpty.
#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/errno_text.hpp"

namespace platform {
namespace {

using fd_detail::WaitFd;

}  // namespace

std::unique_ptr<PtyPair> PtyPair::Open(std::string* error) {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  termios t{};
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  if (openpty(&master, &slave, name, &t, nullptr) != 0) {
    if (error) *error = "openpty: " + ErrnoText(errno);
    return nullptr;
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<PtyPair>(new PtyPair(master, slave, name));
}

PtyPair::~PtyPair() { Close(); }

void PtyPair::Close() {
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
  int rev = WaitFd(master_, POLLIN, std::max(timeout, std::chrono::nanoseconds(0)));
  if (rev < 0) {
    err = PortError::Failed("poll: " + ErrnoText(errno));
    return 0;
  }
  if (rev == 0) return 0;
  if (!(rev & POLLIN)) {
    err = PortError::HangUp("pty hung up");
    return 0;
  }
  ssize_t n = ::read(master_, buf.data(), buf.size());
  if (n > 0) return static_cast<size_t>(n);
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
    int rev = WaitFd(master_, POLLOUT, stall);
    if (rev <= 0) {
      if (rev < 0) err = PortError::Failed("poll: " + ErrnoText(errno));
      return done;
    }
  }
  return done;
}

}  // namespace platform
