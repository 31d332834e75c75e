// The POSIX serial port and the pty pair: raw bytes both ways, time-outs, hang-up, the
// exclusive opening and the port list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/pty.hpp"
#include "platform/serial_port.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using platform::PortError;

struct PtyFixture : ::testing::Test {
  void SetUp() override {
    std::string error;
    pty = platform::PtyPair::Open(&error);
    ASSERT_TRUE(pty) << error;
    platform::SerialSettings s;
    s.baud = 115200;
    auto res = platform::OpenPosixSerialPort(pty->slave_path(), s);
    ASSERT_TRUE(res.port) << res.err.text;
    port = std::move(res.port);
  }
  std::unique_ptr<platform::PtyPair> pty;
  std::unique_ptr<platform::SerialPort> port;
};

// The frame protocol's bytes that a cooked line would eat or change (ETX, CR, XON, XOFF, LF,
// ^C, ^D, DEL) arrive unchanged both ways.
TEST_F(PtyFixture, RawBytesPassUnchangedBothWays) {
  const std::vector<uint8_t> bytes = {0x01, 0x03, 0x0D, 0x11, 0x13, 0x0A, 0x04, 0x7F, 0xFF, 0x00};
  PortError err;
  ASSERT_EQ(pty->Write(bytes, err), bytes.size());
  std::vector<uint8_t> got(32);
  size_t n = 0;
  while (n < bytes.size()) {
    size_t k = port->Read(std::span<uint8_t>(got).subspan(n), 1s, err);
    ASSERT_FALSE(err) << err.text;
    ASSERT_GT(k, 0u);
    n += k;
  }
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n), bytes);

  ASSERT_EQ(port->Write(bytes, err), bytes.size());
  n = 0;
  while (n < bytes.size()) {
    size_t k = pty->Read(std::span<uint8_t>(got).subspan(n), 1s, err);
    ASSERT_FALSE(err) << err.text;
    ASSERT_GT(k, 0u);
    n += k;
  }
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n), bytes);
}

TEST_F(PtyFixture, ReadTimesOutWithNothingAndNoError) {
  uint8_t b[4];
  PortError err;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(port->Read(b, 30ms, err), 0u);
  EXPECT_FALSE(err);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
}

TEST_F(PtyFixture, ClosingTheMasterIsAHangUpForReadsAndWrites) {
  pty->Close();
  uint8_t b[4];
  PortError err;
  EXPECT_EQ(port->Read(b, 1s, err), 0u);
  EXPECT_TRUE(err.hang_up()) << err.text;
  EXPECT_EQ(port->Write(std::span<const uint8_t>(b, 1), err), 0u);
  EXPECT_TRUE(err.hang_up()) << err.text;
}

TEST_F(PtyFixture, ASecondOpeningOfABusyPortFailsUntilItIsClosed) {
  auto second = platform::OpenPosixSerialPort(pty->slave_path(), {});
  EXPECT_FALSE(second.port);
  EXPECT_NE(second.err.text.find("busy"), std::string::npos) << second.err.text;
  ASSERT_FALSE(port->Close());
  auto third = platform::OpenPosixSerialPort(pty->slave_path(), {});
  EXPECT_TRUE(third.port) << third.err.text;
}

TEST_F(PtyFixture, ModemLinesOfAPtyFailWithoutHarm) {
  // A pty has no DTR or RTS; the call reports it and the port goes on working.
  (void)port->SetDTR(true);
  (void)port->SetRTS(true);
  EXPECT_FALSE(port->ResetInputBuffer());
  EXPECT_FALSE(port->ResetOutputBuffer());
  const uint8_t b = 0x06;
  PortError err;
  EXPECT_EQ(port->Write(std::span<const uint8_t>(&b, 1), err), 1u);
}

// The bridge acknowledges a frame, closes the port and opens it again at once, purging both
// buffers as every opening does: the acknowledgement still reaches the terminal.
TEST_F(PtyFixture, WhatWasWrittenBeforeACloseOutlivesTheNextOpeningsPurge) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const uint8_t b = 0x06;
    PortError err;
    ASSERT_EQ(port->Write(std::span<const uint8_t>(&b, 1), err), 1u) << err.text;
    ASSERT_FALSE(port->Close());
    auto again = platform::OpenPosixSerialPort(pty->slave_path(), {});
    ASSERT_TRUE(again.port) << again.err.text;
    port = std::move(again.port);
    EXPECT_FALSE(port->ResetInputBuffer());
    EXPECT_FALSE(port->ResetOutputBuffer());
    EXPECT_FALSE(port->ResetInputBuffer());
    uint8_t got = 0;
    ASSERT_EQ(pty->Read(std::span<uint8_t>(&got, 1), 2s, err), 1u) << err.text;
    EXPECT_EQ(got, b);
  }
}

TEST(SerialOpen, AnUnknownSpeedFails) {
  std::string error;
  auto pty = platform::PtyPair::Open(&error);
  ASSERT_TRUE(pty) << error;
  platform::SerialSettings s;
  s.baud = 12345;
  auto odd = platform::OpenPosixSerialPort(pty->slave_path(), s);
  EXPECT_FALSE(odd.port);
  EXPECT_NE(odd.err.text.find("unsupported speed 12345"), std::string::npos);
}

// Only a serial line or a pty's slave side is opened. Every other name gets the same text,
// whether it exists or not and whatever it is, and nothing is written into it.
TEST(SerialOpen, AnythingButATerminalPortGetsOneTextAndNothingWritten) {
  namespace fs = std::filesystem;
  const std::string dir = support::TempDir("serialopen");
  const std::string file = dir + "/file", shadow = dir + "/shadow", fifo = dir + "/fifo";
  std::ofstream(file) << "content";
  std::ofstream(shadow) << "root:$6$secret:19000:0:99999:7:::";
  ASSERT_EQ(::chmod(shadow.c_str(), 0640), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir + "/folder");
  fs::create_symlink(file, dir + "/link");
  // A reader on the FIFO, so that an opening for writing would not fail on its own.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const std::string& name :
       {file, shadow, fifo, dir + "/folder", dir + "/link", dir + "/missing", dir + "/file/x",
        std::string("/dev/null"), std::string("/dev/zero"), std::string("/dev/tty"),
        std::string("/dev/ptmx")}) {
    SCOPED_TRACE(name);
    platform::SerialOpenResult res = platform::OpenPosixSerialPort(name, {});
    EXPECT_FALSE(res.port);
    EXPECT_EQ(res.err.text, platform::NotASerialPortText(name));
    EXPECT_FALSE(res.err.hang_up());
  }
  EXPECT_EQ(platform::NotASerialPortText("/x"), "open /x: not a serial port");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
  char b[8];
  EXPECT_LE(::read(reader, b, sizeof b), 0) << "nothing was written into the FIFO";
  ::close(reader);
  EXPECT_EQ(fs::file_size(shadow), std::string("root:$6$secret:19000:0:99999:7:::").size());

  // A pty's slave side, as the simulated devices hand out, still opens.
  std::string error;
  auto pty = platform::PtyPair::Open(&error);
  ASSERT_TRUE(pty) << error;
  auto res = platform::OpenPosixSerialPort(pty->slave_path(), {});
  EXPECT_TRUE(res.port) << res.err.text;
  fs::remove_all(dir);
}

// A pty that another program uses as its terminal (a shell's window, say) is a terminal device
// like any port, but what the bridge wrote into it would reach that program as typed input:
// it is refused while it is some process's controlling terminal, and opens once it is not.
TEST(SerialOpen, APtyThatIsAProcesssControllingTerminalIsRefused) {
  std::string error;
  auto pty = platform::PtyPair::Open(&error);
  ASSERT_TRUE(pty) << error;
  const std::string path = pty->slave_path();
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A session of its own with the pty as its terminal, as a shell in a terminal window has.
    ::close(ready[0]);
    ::close(done[1]);
    if (::setsid() < 0) ::_exit(2);
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    char c;
    (void)!::read(done[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the child could not take the pty as its terminal";
  ::close(ready[0]);
  platform::SerialOpenResult res = platform::OpenPosixSerialPort(path, {});
  EXPECT_FALSE(res.port);
  EXPECT_EQ(res.err.text, platform::NotASerialPortText(path));
  uint8_t b[8];
  platform::PortError err;
  EXPECT_EQ(pty->Read(b, std::chrono::milliseconds(50), err), 0u) << "nothing was written";
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  res = platform::OpenPosixSerialPort(path, {});
  EXPECT_TRUE(res.port) << res.err.text;
}

TEST(SerialOpen, EvenParityOnAPtyOpensAndSaysWhatWasNotTaken) {
  std::string error;
  auto pty = platform::PtyPair::Open(&error);
  ASSERT_TRUE(pty) << error;
  platform::SerialSettings s;
  s.parity = platform::Parity::Even;
  auto res = platform::OpenPosixSerialPort(pty->slave_path(), s);
  ASSERT_TRUE(res.port) << res.err.text;
  for (const auto& n : res.notes) EXPECT_NE(n.find(pty->slave_path()), std::string::npos);
}

TEST(SerialList, FindsTheSerialDeviceNamesOnly) {
  char tmpl[] = "/tmp/linvarro-dev-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  namespace fs = std::filesystem;
  const fs::path dev(tmpl);
  fs::create_directories(dev / "serial/by-id");
  for (const char* f : {"ttyS0", "ttyUSB1", "ttyACM0", "tty0", "null", "ttyprintk",
                        "serial/by-id/usb-Pay_Terminal-if00"}) {
    std::ofstream(dev / f).put('x');
  }
  const auto ports = platform::ListSerialPorts(dev.string());
  const std::string d = dev.string();
  EXPECT_EQ(ports, (std::vector<std::string>{d + "/serial/by-id/usb-Pay_Terminal-if00",
                                             d + "/ttyACM0", d + "/ttyS0", d + "/ttyUSB1"}));
  fs::remove_all(dev);
}

}  // namespace
