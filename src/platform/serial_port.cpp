// POSIX serial port: termios raw mode, poll() waits, flock against a second opening.
#include "platform/serial_port.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/errno_text.hpp"

namespace platform {

namespace fd_detail {

int WaitFd(int fd, short events, std::chrono::nanoseconds timeout) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    auto left = std::max(std::chrono::nanoseconds(0), deadline - steady_clock::now());
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
    pollfd p{fd, events, 0};
    int r = ppoll(&p, 1, &ts, nullptr);
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace fd_detail

namespace {

using fd_detail::WaitFd;

// Errors after which the descriptor is of no further use: the line hung up or the device
// went away.
bool IsHangUpErrno(int err) {
  return err == EIO || err == ENXIO || err == ENODEV || err == EBADF || err == EPIPE;
}

PortError FromErrno(std::string_view what, int err) {
  std::string text = std::string(what) + ": " + ErrnoText(err);
  return IsHangUpErrno(err) ? PortError::HangUp(std::move(text))
                            : PortError::Failed(std::move(text));
}

bool SpeedConstant(int baud, speed_t& out) {
  static constexpr std::pair<int, speed_t> kSpeeds[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& [b, c] : kSpeeds) {
    if (b == baud) {
      out = c;
      return true;
    }
  }
  return false;
}

tcflag_t SizeFlag(int bits) {
  switch (bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

class PosixSerialPort : public SerialPort {
 public:
  PosixSerialPort(std::string name, int fd, std::chrono::milliseconds stall)
      : name_(std::move(name)), fd_(fd), stall_(stall), pty_(IsPtySlave(fd)) {}
  ~PosixSerialPort() override { (void)Close(); }

  size_t Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout, PortError& err) override {
    err = {};
    if (fd_ < 0) {
      err = PortError::HangUp("port has been closed: " + name_);
      return 0;
    }
    if (buf.empty()) return 0;
    int rev = WaitFd(fd_, POLLIN, std::max(timeout, std::chrono::nanoseconds(0)));
    if (rev < 0) {
      err = FromErrno("poll", errno);
      return 0;
    }
    if (rev == 0) return 0;
    if (rev & POLLNVAL) {
      err = PortError::HangUp("port has been closed: " + name_);
      return 0;
    }
    if (!(rev & POLLIN)) {
      // POLLHUP or POLLERR without data: the line is gone.
      err = PortError::HangUp("the line hung up: " + name_);
      return 0;
    }
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      err = PortError::HangUp("the line hung up: " + name_);
      return 0;
    }
    if (errno == EAGAIN || errno == EINTR) return 0;
    err = FromErrno("read", errno);
    return 0;
  }

  size_t Write(std::span<const uint8_t> data, PortError& err) override {
    err = {};
    if (fd_ < 0) {
      err = PortError::HangUp("port has been closed: " + name_);
      return 0;
    }
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        err = FromErrno("write", errno);
        return done;
      }
      int rev = WaitFd(fd_, POLLOUT, stall_);
      if (rev < 0) {
        err = FromErrno("poll", errno);
        return done;
      }
      if (rev == 0) return done;  // stalled: the caller sees the short count
      if (rev & (POLLHUP | POLLERR | POLLNVAL)) {
        err = PortError::HangUp("the line hung up: " + name_);
        return done;
      }
    }
    return done;
  }

  PortError ResetInputBuffer() override { return Flush(TCIFLUSH); }
  // A pty has no transmit queue of its own: what we wrote is already the other side's input,
  // and a pty's output purge drops that (an ACK written just before a close, the moment the
  // port is opened again). A line's purge only drops what is not sent yet, so on a pty there
  // is nothing to purge.
  PortError ResetOutputBuffer() override { return pty_ ? PortError{} : Flush(TCOFLUSH); }
  PortError SetDTR(bool on) override { return ModemBit(TIOCM_DTR, on); }
  PortError SetRTS(bool on) override { return ModemBit(TIOCM_RTS, on); }

  PortError Close() override {
    if (fd_ < 0) return {};
    int fd = std::exchange(fd_, -1);
    (void)flock(fd, LOCK_UN);
    if (::close(fd) != 0) return FromErrno("close", errno);
    return {};
  }

  const std::string& Name() const override { return name_; }

 private:
  PortError Flush(int which) {
    if (fd_ < 0) return PortError::HangUp("port has been closed: " + name_);
    if (tcflush(fd_, which) != 0) return FromErrno("tcflush", errno);
    return {};
  }
  PortError ModemBit(int bit, bool on) {
    if (fd_ < 0) return PortError::HangUp("port has been closed: " + name_);
    if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) return FromErrno("ioctl", errno);
    return {};
  }

  static bool IsPtySlave(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast;
  }
  // The device numbers of the slave sides of Unix 98 ptys (/dev/pts/N).
  static constexpr unsigned kPtySlaveMajorFirst = 136;
  static constexpr unsigned kPtySlaveMajorLast = 143;

  std::string name_;
  int fd_;
  std::chrono::milliseconds stall_;
  bool pty_;  // the slave side of a pseudo-terminal
};

// /dev/tty, /dev/console and /dev/ptmx: never a port, whatever the driver table says.
constexpr unsigned kTtyAuxMajor = 5;
// Lines of the kernel's tty driver table read at most (it has a few dozen).
constexpr int kMaxDriverLines = 1024;

// Whether the device belongs to a tty driver whose devices may be a port: a serial line
// ("serial") or the slave side of a pty ("pty:slave"), by the kernel's driver table; not the
// consoles, virtual terminals, /dev/tty, /dev/ptmx or pty masters, nor any device that no tty
// driver owns. nullopt when the table cannot be read (the check after opening still holds).
std::optional<bool> IsPortDevice(dev_t rdev) {
  std::ifstream in("/proc/tty/drivers");
  if (!in) return std::nullopt;
  const unsigned maj = major(rdev), min = minor(rdev);
  std::string line;
  for (int n = 0; n < kMaxDriverLines && std::getline(in, line); ++n) {
    // "<driver> /dev/<name> <major> <minor or first-last> <type>"; the driver name is not
    // read, so only the last three fields count.
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 5) continue;
    const std::string& type = f[f.size() - 1];
    const std::string& range = f[f.size() - 2];
    unsigned dmaj = 0, first = 0, last = 0;
    if (std::sscanf(f[f.size() - 3].c_str(), "%u", &dmaj) != 1 || dmaj != maj) continue;
    const int got = std::sscanf(range.c_str(), "%u-%u", &first, &last);
    if (got < 1) continue;
    if (got == 1) last = first;
    if (min < first || min > last) continue;
    return type == "serial" || type == "pty:slave";
  }
  return false;
}

// Whether some process has the terminal as its controlling terminal: a shell's or a login's
// terminal (another program's pty, a virtual console, a serial console with a getty), which
// a frame written into would reach as typed input. Read from every process's stat line.
bool IsSomeonesControllingTerminal(dev_t rdev) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  const unsigned maj = major(rdev), min = minor(rdev);
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // the process has ended
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    // "pid (comm) state ppid pgrp session tty_nr ...": the name may hold blanks and
    // parentheses, so the fields are counted from its last ')'.
    const char* close = std::strrchr(buf, ')');
    int tty = 0;
    if (close == nullptr || std::sscanf(close + 1, " %*c %*d %*d %*d %d", &tty) != 1) continue;
    if (tty == 0) continue;
    const unsigned t = static_cast<unsigned>(tty);
    const unsigned tmaj = (t >> 8) & 0xFFFu, tmin = (t & 0xFFu) | ((t >> 12) & 0xFFF00u);
    found = tmaj == maj && tmin == min;
  }
  ::closedir(d);
  return found;
}

// Whether the name may be opened as a port, judged without opening it (opening some devices
// acts: a watchdog starts counting, a tape rewinds). `rdev` is the device found.
bool MayOpenAsPort(const std::string& name, dev_t& rdev) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  if (major(st.st_rdev) == kTtyAuxMajor) return false;
  if (IsPortDevice(st.st_rdev) == false) return false;
  if (IsSomeonesControllingTerminal(st.st_rdev)) return false;
  rdev = st.st_rdev;
  return true;
}

std::mutex& OpenerMutex() {
  static std::mutex mu;
  return mu;
}
SerialOpener& Opener() {
  static SerialOpener opener;
  return opener;
}

}  // namespace

SerialOpenResult OpenPosixSerialPort(const std::string& name, const SerialSettings& settings) {
  SerialOpenResult res;
  speed_t speed{};
  if (!SpeedConstant(settings.baud, speed)) {
    res.err = PortError::Failed("unsupported speed " + std::to_string(settings.baud));
    return res;
  }
  if (name.empty()) {
    res.err = PortError::Failed("no port name");
    return res;
  }
  // One text for whatever the name is, so that a caller cannot learn from the answer which
  // paths exist or what they are.
  dev_t rdev{};
  if (!MayOpenAsPort(name, rdev)) {
    res.err = PortError::Failed(NotASerialPortText(name));
    return res;
  }
  // O_NOCTTY: the port never becomes our controlling terminal; O_NONBLOCK: the opening does
  // not wait for a modem's carrier.
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    res.err = PortError::Failed("open " + name + ": " + ErrnoText(errno));
    return res;
  }
  auto fail = [&](PortError e) {
    ::close(fd);
    res.err = std::move(e);
    return std::move(res);
  };
  // The name may have been pointed elsewhere since it was looked at.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != rdev || !::isatty(fd)) {
    return fail(PortError::Failed(NotASerialPortText(name)));
  }
  // Another opening (of this process or another) holds the port: refuse, as a busy COM port
  // refuses a second opening.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) return fail(PortError::Failed("port " + name + " is busy"));
    return fail(PortError::Failed("flock " + name + ": " + ErrnoText(e)));
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) return fail(PortError::Failed(name + ": " + ErrnoText(errno)));
  // Raw bytes both ways: frames carry 0x03, 0x0D, 0x11 and 0x13, so no line editing, no
  // character mapping and no XON/XOFF; CLOCAL so the modem lines do not gate the port.
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD | SizeFlag(settings.data_bits);
  if (settings.parity != Parity::None) {
    t.c_cflag |= PARENB;
    if (settings.parity == Parity::Odd) t.c_cflag |= PARODD;
    t.c_iflag |= INPCK;
  }
  if (settings.stop_bits == 2) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    return fail(PortError::Failed(name + ": " + ErrnoText(errno)));
  }
  // tcsetattr succeeds when any part was taken; see what the device really has.
  termios got{};
  if (tcgetattr(fd, &got) == 0) {
    const tcflag_t want = t.c_cflag & (PARENB | PARODD | CSTOPB | CSIZE);
    const tcflag_t have = got.c_cflag & (PARENB | PARODD | CSTOPB | CSIZE);
    if (want != have) {
      res.notes.push_back(name + ": the device did not take the data bits, parity or stop bits");
    }
    if (cfgetospeed(&got) != speed) {
      res.notes.push_back(name + ": the device did not take the speed " +
                          std::to_string(settings.baud));
    }
  }
  res.port = std::make_unique<PosixSerialPort>(name, fd, settings.write_stall_timeout);
  return res;
}

std::string NotASerialPortText(const std::string& name) {
  return "open " + name + ": not a serial port";
}

SerialOpenResult OpenSerial(const std::string& name, const SerialSettings& settings) {
  SerialOpener opener;
  {
    std::lock_guard<std::mutex> lk(OpenerMutex());
    opener = Opener();
  }
  if (opener) return opener(name, settings);
  return OpenPosixSerialPort(name, settings);
}

SerialOpener SetSerialOpener(SerialOpener opener) {
  std::lock_guard<std::mutex> lk(OpenerMutex());
  return std::exchange(Opener(), std::move(opener));
}

std::vector<std::string> ListSerialPorts(const std::string& dev) {
  std::vector<std::string> out;
  for (const char* pattern : {"/ttyS*", "/ttyUSB*", "/ttyACM*", "/serial/by-id/*"}) {
    glob_t g{};
    const std::string p = dev + pattern;
    if (glob(p.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform
