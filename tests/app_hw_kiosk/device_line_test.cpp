// The device line the kiosk drivers share, against a pty pair (the test holds the master side)
// and, for the fake clock and short writes, the in-memory port.
#include "app/hw/device_line.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/hw/wek_ups.hpp"
#include "platform/clock.hpp"
#include "platform/pty.hpp"
#include "sim/serial_ports.hpp"

namespace app::hw {
namespace {

using cvnlib::Bytes;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Counts the reads made on a port, the empty ones (the waits) too.
class CountingPort : public platform::SerialPort {
 public:
  explicit CountingPort(std::unique_ptr<platform::SerialPort> inner) : inner_(std::move(inner)) {}
  size_t reads() const { return reads_; }
  size_t Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout,
              platform::PortError& err) override {
    ++reads_;
    return inner_->Read(buf, timeout, err);
  }
  size_t Write(std::span<const uint8_t> data, platform::PortError& err) override {
    return inner_->Write(data, err);
  }
  platform::PortError ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  platform::PortError ResetOutputBuffer() override { return inner_->ResetOutputBuffer(); }
  platform::PortError SetDTR(bool on) override { return inner_->SetDTR(on); }
  platform::PortError SetRTS(bool on) override { return inner_->SetRTS(on); }
  platform::PortError Close() override { return inner_->Close(); }
  const std::string& Name() const override { return inner_->Name(); }

 private:
  std::unique_ptr<platform::SerialPort> inner_;
  size_t reads_ = 0;
};

class DeviceLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pty_ = platform::PtyPair::Open(&error);
    ASSERT_TRUE(pty_) << error;
  }
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
  }
  // Opens the slave side through the line, wrapped so the test sees every read.
  DeviceLine Opened(ReadRule rule) {
    DeviceLine line(port_, std::move(rule));
    OpenResult opened = line.Open(pty_->slave_path(), LineSettings(9600));
    EXPECT_TRUE(opened.ok) << opened.why;
    recorder_ = new CountingPort(std::move(port_));
    port_.reset(recorder_);
    return line;
  }
  // Writes the pieces from the master side, each after its pause.
  void Send(std::vector<std::pair<milliseconds, Bytes>> pieces) {
    writer_ = std::thread([this, pieces = std::move(pieces)] {
      for (const auto& piece : pieces) {
        std::this_thread::sleep_for(piece.first);
        platform::PortError err;
        (void)pty_->Write(piece.second, err);
      }
    });
  }
  size_t Reads() const { return recorder_->reads(); }

  std::unique_ptr<platform::PtyPair> pty_;
  std::unique_ptr<platform::SerialPort> port_;
  CountingPort* recorder_ = nullptr;
  std::thread writer_;
};

// How each rule ends a reply that comes in pieces over the pty.
TEST_F(DeviceLineTest, ReplyEndsByItsRule) {
  struct Case {
    const char* name;
    ReadRule rule;
    std::vector<std::pair<milliseconds, Bytes>> pieces;
    ReadEnd end;
    std::string reply;
  };
  ReadRule terminator{milliseconds(100), 300, 4096, EndsWithAnyOf({'\r'}), nullptr};
  terminator.may_end = [](std::span<const uint8_t>) { return false; };  // only the CR ends it
  ReadRule length{milliseconds(100), 1, 4096, LengthOf(3), nullptr};
  ReadRule silence{milliseconds(100), 300, 4096, nullptr, nullptr};
  ReadRule bounded{milliseconds(100), 300, 10, nullptr, nullptr};
  // A quiet read ends it only once the frame's length byte is met.
  ReadRule framed{milliseconds(100), 300, 4096, nullptr, [](std::span<const uint8_t> r) {
                    return !r.empty() && r.size() >= size_t{r[0]} + 1;
                  }};
  const std::vector<Case> cases = {
      {"terminator after a pause longer than the silence",
       terminator,
       {{milliseconds(0), B("ab")}, {milliseconds(250), B("c\r")}},
       ReadEnd::Complete,
       "abc\r"},
      {"length", length, {{milliseconds(0), B("xyz-more")}}, ReadEnd::Complete, "xyz"},
      {"silence",
       silence,
       {{milliseconds(0), B("he")}, {milliseconds(50), B("llo")}},
       ReadEnd::Quiet,
       "hello"},
      {"byte bound",
       bounded,
       {{milliseconds(0), B("0123456789ABCDEF")}},
       ReadEnd::TooLong,
       "0123456789ABCDEF"},
      {"length rule waits past a quiet read",
       framed,
       {{milliseconds(0), B("\x04"
                            "ab")},
        {milliseconds(250), B("cd")}},
       ReadEnd::Quiet,
       "\x04"
       "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    DeviceLine line = Opened(c.rule);
    Send(c.pieces);
    Bytes reply;
    const ReadResult r = line.Read(reply, milliseconds(2000));
    writer_.join();
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), c.reply);
    line.Close();
  }
}

// A silent line is waited for in one read for the whole budget, given up at the first boundary
// of the driver's slices past the limit, as the sliced reads did.
TEST_F(DeviceLineTest, SilentLineOneWaitForTheWholeBudget) {
  DeviceLine line = Opened(ReadRule{milliseconds(100), 300, 4096, nullptr, nullptr});
  Bytes reply;
  const auto t0 = SteadyClock::now();
  const ReadResult r = line.Read(reply, milliseconds(450));
  const auto spent = SteadyClock::now() - t0;
  EXPECT_EQ(r.end, ReadEnd::Timeout);
  EXPECT_TRUE(reply.empty());
  EXPECT_GE(spent, milliseconds(500));
  EXPECT_LT(spent, milliseconds(500 + 400));
  EXPECT_EQ(Reads(), 1u);
}

// A first byte that comes after the limit (but before the slice boundary) is a time-out, as it
// was when the limit was looked at after each read.
TEST_F(DeviceLineTest, ByteAfterTheLimitIsATimeout) {
  DeviceLine line = Opened(ReadRule{milliseconds(400), 300, 4096, nullptr, nullptr});
  Send({{milliseconds(250), B("late")}});
  Bytes reply;
  const ReadResult r = line.Read(reply, milliseconds(100));
  EXPECT_EQ(r.end, ReadEnd::Timeout);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "late");
}

TEST_F(DeviceLineTest, HangUpAndWriteFailure) {
  DeviceLine line = Opened(ReadRule{milliseconds(100), 300, 4096, nullptr, nullptr});
  const WriteResult ok = line.Write(B("Q1\r"));
  EXPECT_FALSE(ok.failed());
  pty_->Close();
  Bytes reply;
  const ReadResult r = line.Read(reply, milliseconds(2000));
  EXPECT_EQ(r.end, ReadEnd::Failed);
  EXPECT_TRUE(r.err.hang_up()) << r.err.text;
  const WriteResult w = line.Write(B("Q1\r"));
  EXPECT_TRUE(w.failed());
  EXPECT_FALSE(w.Why().empty());
  line.Close();
  EXPECT_EQ(port_, nullptr);
  const WriteResult none = line.Write(B("Q1\r"));
  EXPECT_TRUE(none.failed());
  EXPECT_EQ(line.Read(reply, milliseconds(10)).end, ReadEnd::Failed);
}

TEST(DeviceLineMemory, ShortWriteSaysTheCounts) {
  auto mem = std::make_unique<sim::MemorySerialPort>();
  mem->FailWritesFrom(0, platform::PortError{}, 2);
  std::unique_ptr<platform::SerialPort> port = std::move(mem);
  DeviceLine line(port, ReadRule{});
  const WriteResult w = line.Write(B("hello"));
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.Why(), "wrote 2 of 5 bytes");
  EXPECT_EQ(w.Why("short write %d of %d bytes"), "short write 2 of 5 bytes");
}

// Under a fake clock the waits are short slices that look at that clock, so a test's clock
// ends a long wait.
TEST(DeviceLineMemory, FakeClockWaitsInShortSlices) {
  auto fake = std::make_shared<platform::FakeClock>();
  auto previous = platform::SetClock(fake);
  auto mem = std::make_unique<sim::MemorySerialPort>();
  sim::MemorySerialPort* raw = mem.get();
  std::unique_ptr<platform::SerialPort> port = std::move(mem);
  DeviceLine line(port, ReadRule{milliseconds(200), 300, 4096, nullptr, nullptr});
  Bytes reply;
  const ReadResult r = line.Read(reply, milliseconds(30000));
  platform::SetClock(previous);
  EXPECT_EQ(r.end, ReadEnd::Timeout);
  const std::vector<sim::PortCall> calls = raw->Calls();
  ASSERT_GT(calls.size(), 100u);
}

// A driver on the line: the UPS whose reply never comes waits for it in one read, where it
// used to read every 100 ms until its 800 ms limit.
TEST_F(DeviceLineTest, SilentUpsOneReadPerCommand) {
  std::vector<CountingPort*> opened;
  sim::ScopedSerialOpener opener(
      [&](const std::string& name, const platform::SerialSettings& settings) {
        platform::SerialOpenResult r = platform::OpenPosixSerialPort(name, settings);
        if (r.port) {
          auto* counting = new CountingPort(std::move(r.port));
          opened.push_back(counting);
          r.port.reset(counting);
        }
        return r;
      });
  WekUps ups(pty_->slave_path(), WekUpsTimings{milliseconds(100), milliseconds(800)});
  ASSERT_FALSE(ups.ConnectUPS());
  ASSERT_EQ(opened.size(), 1u);
  Bytes reply;
  const auto t0 = SteadyClock::now();
  cvnlib::Err e = ups.UPSParameterQueryCommand(reply);
  const auto spent = SteadyClock::now() - t0;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "DEVICE UPS Command Timeout");
  EXPECT_GE(spent, milliseconds(800));
  EXPECT_EQ(opened[0]->reads(), 1u);
}

}  // namespace
}  // namespace app::hw
