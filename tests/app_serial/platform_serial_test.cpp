// The POSIX serial port and the pty pair: raw bytes both ways, time-outs, hang-up, the
// exclusive opening and the port list.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/pty.hpp"
#include "platform/serial_port.hpp"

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

TEST(SerialOpen, FailuresCarryTheSystemsText) {
  auto missing = platform::OpenPosixSerialPort("/dev/no-such-port-linvarro", {});
  EXPECT_FALSE(missing.port);
  EXPECT_NE(missing.err.text.find("No such file or directory"), std::string::npos)
      << missing.err.text;

  std::string error;
  auto pty = platform::PtyPair::Open(&error);
  ASSERT_TRUE(pty) << error;
  platform::SerialSettings s;
  s.baud = 12345;
  auto odd = platform::OpenPosixSerialPort(pty->slave_path(), s);
  EXPECT_FALSE(odd.port);
  EXPECT_NE(odd.err.text.find("unsupported speed 12345"), std::string::npos);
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
