// The serial link against the simulated terminal on a pty (and, where the clock matters, an
// in-memory port under a fake clock): framed reads, acknowledgements, chunked writes, the
// fatal class of port errors, the port choice and the link lock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "cvnlib/frame.hpp"
#include "link_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using app::serial::Duration;
using linktest::FrameWithLen;
using linktest::LinkTest;
using sim::PortCall;

// The exact text a device failure must carry: the code S001, a space and the link's own device
// text. It holds while the configuration does not ask for English; the acknowledgement test below
// switches to "en" and expects another sentence.
const std::string kDeviceProblem = std::string("S001 ") + app::serial::kTextDeviceProblemMn;

// --- framed reads on the pty ---

class ReadToEOFTest : public LinkTest {
 protected:
  // Opens the port through a recorder, so the test sees every read.
  void OpenRecorded() {
    // The real port is opened first and then wrapped, so the bytes still travel over the pty while
    // the recorder notes the size asked and the size done of the calls.
    opener = std::make_unique<sim::ScopedSerialOpener>(
        [this](const std::string& name, const platform::SerialSettings& s) {
          auto r = platform::OpenPosixSerialPort(name, s);
          if (r.port) {
            auto rec = std::make_unique<sim::RecordingSerialPort>(std::move(r.port));
            // The plain pointer is taken before the move hands the recorder over to the result. It
            // stays valid while the link keeps the port, so the tests read it before any close.
            recorder = rec.get();
            r.port = std::move(rec);
          }
          return r;
        });
    // ASSERT leaves this helper alone, not the test that called it: after a failed open the
    // recorder is still null and the test body goes on.
    ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
  }
  // Gives the reads in call order as pairs of bytes asked and bytes done, leaving out the writes.
  // The tests compare these pairs to prove how the link cuts a frame into reads.
  std::vector<std::pair<size_t, size_t>> Reads() const {
    std::vector<std::pair<size_t, size_t>> out;
    for (const PortCall& c : recorder->Calls()) {
      if (c.kind == PortCall::Kind::Read) out.emplace_back(c.asked, c.done);
    }
    return out;
  }
  std::unique_ptr<sim::ScopedSerialOpener> opener;
  sim::RecordingSerialPort* recorder = nullptr;
};

TEST_F(ReadToEOFTest, NoiseBeforeTheSOHIsDroppedAndReportedOnce) {
  OpenRecorded();
  const cvnlib::Bytes frame = sim::EncodeTerminalFrame(sim::Frame(1, 0x01, {{"DB27", "000"}}));
  // None of the three noise bytes is 0x01, so the first SOH on the wire is the frame's own. The
  // 0x06 among them would be an ACK in the acknowledgement wait, but a framed read drops it like
  // the rest.
  cvnlib::Bytes wire = {0x55, 0xAA, 0x06};
  wire.insert(wire.end(), frame.begin(), frame.end());
  PlayAndWait({{sim::SendBytes(wire)}});
  cvnlib::Bytes buf;
  Duration budget = 2s;
  ASSERT_FALSE(app::serial::ReadToEOF("TEST", buf, budget, false));
  EXPECT_EQ(buf, frame);
  EXPECT_TRUE(log.Has("! LOST BUFFER 55aa06")) << log.All();
  // The budget goes in as the time allowed and comes out as the time left. On the pty real time
  // passes, so the test can check a range but no exact value; the fake clock tests check exact
  // ones.
  EXPECT_LT(budget, 2s);
  EXPECT_GT(budget, 0s);
}

TEST_F(ReadToEOFTest, ALengthFieldSplitAcrossReadsIsJoined) {
  OpenRecorded();
  // 300 is 0x012C, so the length's first byte is 0x01, the same value as SOH. Arriving alone, it
  // must be taken as half a length and not as the start of another frame.
  const cvnlib::Bytes frame = sim::EncodeTerminalFrame(FrameWithLen(300));
  sim::Step send = sim::SendBytes(frame);
  send.split = {2};  // SOH and the length's first byte, then the rest
  send.gap = 100ms;
  // Play is used without waiting: if both parts were in the port before the first read, the two
  // length bytes would come in one call and the split would go untested.
  terminal->Play({{send}});
  cvnlib::Bytes buf;
  Duration budget = 2s;
  ASSERT_FALSE(app::serial::ReadToEOF("TEST", buf, budget, false));
  EXPECT_EQ(buf, frame);
  const auto reads = Reads();
  // A lower bound, because the body may arrive in more than one read. The assertion also guards
  // the three index accesses that follow.
  ASSERT_GE(reads.size(), 3u);
  EXPECT_EQ(reads[0], std::make_pair(size_t{1}, size_t{1}));  // SOH
  EXPECT_EQ(reads[1], std::make_pair(size_t{2}, size_t{1}));  // half the length field
  // The third read asks for the one length byte still missing. Asking for two again would take the
  // first byte of the body as well.
  EXPECT_EQ(reads[2], std::make_pair(size_t{1}, size_t{1}));  // never a byte of the body
}

TEST_F(ReadToEOFTest, ABodyWaitingInThePortIsReadInOneCall) {
  OpenRecorded();
  const cvnlib::Bytes frame = sim::EncodeTerminalFrame(FrameWithLen(600));
  // 604 is LEN 600 plus SOH, two length bytes and one closing byte. Once the three header bytes
  // are read, 601 are left, which is the size of the last read expected below.
  ASSERT_EQ(frame.size(), 604u);
  PlayAndWait({{sim::SendBytes(frame)}});  // all of it waits in the port
  cvnlib::Bytes buf;
  Duration budget = 2s;
  ASSERT_FALSE(app::serial::ReadToEOF("TEST", buf, budget, false));
  EXPECT_EQ(buf, frame);
  using P = std::pair<size_t, size_t>;
  // The SOH, the length field, then the rest of the frame at once.
  EXPECT_EQ(Reads(), (std::vector<P>{{1, 1}, {2, 2}, {601, 601}}));
}

TEST_F(ReadToEOFTest, FramesAreLenPlus4WhateverTheVersionAndTheNextOneStaysInThePort) {
  OpenRecorded();
  // Version 2 puts its check byte at LEN + 2 and one more byte after it; version 1 ends with
  // its check byte. Both are LEN + 4 bytes, sent back to back in one write.
  const cvnlib::Bytes v2 = sim::EncodeTerminalFrame(sim::Frame(2, 0x06, {{"DBA7", "SALE"}}));
  const cvnlib::Bytes v1 = sim::EncodeTerminalFrame(sim::Frame(1, 0x01, {{"DB27", "000"}}));
  cvnlib::Bytes wire = v2;
  wire.insert(wire.end(), v1.begin(), v1.end());
  PlayAndWait({{sim::SendBytes(wire)}});
  // The frames are read in the order they were sent, each into a fresh buffer. If the first read
  // took even one byte too many, the second frame would lack its start and the second pass would
  // fail.
  for (const cvnlib::Bytes* want : {&v2, &v1}) {
    cvnlib::Bytes buf;
    Duration budget = 2s;
    ASSERT_FALSE(app::serial::ReadToEOF("TEST", buf, budget, false));
    EXPECT_EQ(buf, *want);
    // The length is big-endian and leaves out SOH, the length field and one byte at the end: 1 + 2
    // + 1 gives the 4 added below.
    const size_t len = (size_t{buf[1]} << 8) | buf[2];
    EXPECT_EQ(buf.size(), len + 4);
    cvnlib::DataElementList list;
    // The parser returns an error object, empty on success, so EXPECT_FALSE here means that the
    // frame parsed.
    EXPECT_FALSE(cvnlib::CvnFullEcrParse(nullptr, buf, list));
  }
}

TEST_F(ReadToEOFTest, ABigFrameIsLenPlus6) {
  OpenRecorded();
  sim::FrameSpec f = FrameWithLen(700);
  // The big form has a four-byte length, which makes the surplus 1 + 4 + 1 = 6. The reader is told
  // which form to expect by its last argument, so the true passed below has to go with this flag.
  f.big = true;
  const cvnlib::Bytes frame = sim::EncodeTerminalFrame(f);
  PlayAndWait({{sim::SendBytes(frame)}});
  cvnlib::Bytes buf;
  Duration budget = 2s;
  ASSERT_FALSE(app::serial::ReadToEOF("TEST", buf, budget, true));
  EXPECT_EQ(buf, frame);
  const size_t len =
      (size_t{buf[1]} << 24) | (size_t{buf[2]} << 16) | (size_t{buf[3]} << 8) | buf[4];
  EXPECT_EQ(buf.size(), len + 6);
}

TEST_F(ReadToEOFTest, AHangUpIsFatalAtOnce) {
  OpenRecorded();
  cvnlib::Bytes half = sim::EncodeTerminalFrame(FrameWithLen(100));
  // 40 of the 104 bytes: the header is complete and 37 bytes of the body have come, so the line
  // drops while the read is waiting for the rest.
  half.resize(40);
  PlayAndWait({{sim::SendBytes(half), sim::HangUp()}});
  cvnlib::Bytes buf;
  // Far above the 5 s limit checked below, so a read that sat out its budget instead of stopping
  // at the hang-up would be noticed.
  Duration budget = 30s;
  const auto t0 = std::chrono::steady_clock::now();
  cvnlib::Err e = app::serial::ReadToEOF("TEST", buf, budget, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "S001");
  EXPECT_EQ(e->Message, kDeviceProblem);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // Seeded with the opposite of the expected result, to show that a failing wait clears the flag
  // itself. The dead port keeps failing in later calls too.
  bool acked = true;
  e = app::serial::ReadStatus("TEST", acked);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, kDeviceProblem);
  EXPECT_FALSE(acked);

  // The odd start value proves that the count is set to 0 even when nothing goes out. A failed
  // write has the code 011, unlike the S001 of the two reading calls.
  size_t written = 99;
  const uint8_t b[3] = {1, 2, 3};
  e = app::serial::WriteDataToSerial("TEST", b, written);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "011");
  EXPECT_EQ(written, 0u);
}

// --- the time-out budget, on the fake clock ---

class BudgetTest : public LinkTest {
 protected:
  // The fake clock is in place before the port opens. Waiting on the in-memory port moves this
  // clock, which is why the tests can demand exact times such as 7 s without spending them.
  void SetUp() override {
    LinkTest::SetUp();
    clock = std::make_shared<platform::FakeClock>();
    platform::SetClock(clock);
    port = new sim::MemorySerialPort();
    opener = std::make_unique<sim::ScopedSerialOpener>(
        [this](const std::string&, const platform::SerialSettings&) {
          platform::SerialOpenResult r;
          // Ownership passes to the link here. The same pointer would be handed out on a second
          // open, so a test on this fixture may open the port just once.
          r.port.reset(port);
          return r;
        });
    ASSERT_FALSE(app::serial::OpenSerialPort("mem0", "TEST"));
  }
  std::shared_ptr<platform::FakeClock> clock;
  sim::MemorySerialPort* port = nullptr;  // owned by the link once open
  std::unique_ptr<sim::ScopedSerialOpener> opener;
};

TEST_F(BudgetTest, AFrameTakesWhatItWaitedOffTheBudgetAndTheRestBoundsTheNextRead) {
  const cvnlib::Bytes frame = sim::EncodeTerminalFrame(sim::Frame(1, 0x01, {{"DB27", "000"}}));
  // The frame becomes readable 3 s from now on the fake clock; 10 s less that wait leaves the 7 s
  // checked below.
  port->Feed(frame, 3s);
  Duration budget = 10s;
  cvnlib::Bytes buf;
  ASSERT_FALSE(app::serial::ReadToEOF("SALE", buf, budget, false));
  EXPECT_EQ(buf, frame);
  EXPECT_EQ(budget, 7s);

  const auto t0 = clock->SteadyNow();
  buf.clear();
  cvnlib::Err e = app::serial::ReadToEOF("SALE", buf, budget, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "S001");
  EXPECT_EQ(e->Message, kDeviceProblem);
  EXPECT_EQ(clock->SteadyNow() - t0, 7s);
  // The stage tells how far the read had come: 0 is the wait for SOH, 1 the length field and 2 the
  // body, as the tests below show. The time in the line is the budget given to this call, not the
  // original 10 s.
  EXPECT_TRUE(log.Has("[SALE] Read Data. ReadToEOF Timeout Reached 7s Read Stage: 0")) << log.All();
  EXPECT_EQ(budget, 7s);  // a failed read leaves the budget as it was
}

TEST_F(BudgetTest, AnUsedUpBudgetFailsBeforeAnyRead) {
  // Zero and a negative rest are handled alike. A caller that passes one budget through several
  // reads can reach either, and the empty call list below shows that the port is not touched then.
  for (Duration budget : {Duration(0), Duration(-1s)}) {
    cvnlib::Bytes buf;
    cvnlib::Err e = app::serial::ReadToEOF("SALE", buf, budget, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "S001");
  }
  EXPECT_TRUE(port->Calls().empty());
}

TEST_F(BudgetTest, AHugeLengthFieldDoesNotSizeTheReadAheadOfItsBytes) {
  // A big frame claiming almost 4 GiB, then ten bytes and silence.
  cvnlib::Bytes wire = {0x01, 0xFF, 0xFF, 0xFF, 0xF0};
  wire.insert(wire.end(), 10, 0x41);
  port->Feed(wire);
  Duration budget = 1s;
  cvnlib::Bytes buf;
  ASSERT_TRUE(app::serial::ReadToEOF("SALE", buf, budget, true));
  EXPECT_TRUE(log.Has("Read Stage: 2")) << log.All();
  // The 15 bytes that did arrive (SOH, four of length, ten of body) stay in the buffer although
  // the read failed.
  EXPECT_EQ(buf.size(), wire.size());
  // The claimed length is 0xFFFFFFF0. A request is held to 64 KiB however much the frame claims,
  // so a false length cannot make the link ask for gigabytes at once.
  for (const sim::PortCall& c : port->Calls()) EXPECT_LE(c.asked, size_t{64 * 1024});
}

TEST_F(BudgetTest, ATimeOutNamesItsStageAndDoesNotReportTheNoise) {
  // Half a length field stops the read in stage 1. The noise byte was dropped on the way, yet its
  // log line is absent when no frame is completed.
  port->Feed({0x33, 0x01, 0x00});  // noise, SOH, half the length
  Duration budget = 2s;
  cvnlib::Bytes buf;
  ASSERT_TRUE(app::serial::ReadToEOF("SALE", buf, budget, false));
  EXPECT_TRUE(log.Has("Read Stage: 1")) << log.All();
  EXPECT_FALSE(log.Has("LOST BUFFER"));
}

TEST_F(BudgetTest, TransientErrorsKeepThePollGoingAndFatalOnesEndIt) {
  // SOH and half a length let the read get under way before the errors begin, so they strike in
  // the middle of a frame.
  port->Feed({0x01, 0x00});
  port->FailReadsAfterFeed(
      platform::PortError::Failed("The semaphore timeout period has expired."));
  Duration budget = 1s;
  cvnlib::Bytes buf;
  const auto t0 = clock->SteadyNow();
  cvnlib::Err e = app::serial::ReadToEOF("SALE", buf, budget, false);
  ASSERT_TRUE(e);
  // At least, not exactly: the poll may pass the end of the budget by part of a step before it
  // notices.
  EXPECT_GE(clock->SteadyNow() - t0, 1s);  // ran into the budget
  EXPECT_TRUE(log.Has("Timeout Reached"));

  port->FailReadsAfterFeed(platform::PortError::Failed("Access is denied."));
  // A long budget makes the contrast plain: with a fatal error the fake clock must not move at
  // all, though 60 s were allowed.
  budget = 60s;
  const auto t1 = clock->SteadyNow();
  e = app::serial::ReadToEOF("SALE", buf, budget, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, kDeviceProblem);
  EXPECT_EQ(clock->SteadyNow(), t1);  // at once
}

// --- the acknowledgement wait ---

TEST_F(BudgetTest, ReadStatusWaitsFiveSecondsForTheAcknowledgement) {
  // Just inside the 5 s limit, so a shorter wait would fail here, while the silent wait below pins
  // the upper end to exactly 5 s.
  port->Feed({0x06}, 4900ms);
  bool acked = false;
  ASSERT_FALSE(app::serial::ReadStatus("SALE", acked));
  EXPECT_TRUE(acked);

  const auto t0 = clock->SteadyNow();
  cvnlib::Err e = app::serial::ReadStatus("SALE", acked);
  ASSERT_TRUE(e);
  EXPECT_FALSE(acked);
  EXPECT_EQ(clock->SteadyNow() - t0, 5s);
  EXPECT_EQ(e->Message, kDeviceProblem);
  EXPECT_TRUE(log.Has("ACK Timeout Reached SALE"));

  // The language changes while the port stays open. The next failure already uses it, so the text
  // is chosen when the error is made and not when the port is opened.
  linktest::ConfigurePort("mem0", "en");
  e = app::serial::ReadStatus("SALE", acked);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "S001 Open serial Problem PortNum . /Please check POS USB connection!/");
}

TEST_F(LinkTest, ReadStatusTakesAnyByteButACKAsANegativeAcknowledgement) {
  struct Case {
    uint8_t byte;
    bool acked;
  };
  ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
  for (const Case& c : {Case{0x06, true}, Case{0x15, false}, Case{0x55, false}}) {
    PlayAndWait({{sim::SendBytes({c.byte})}});
    // Starts as the opposite of the expected value, so a call that forgot to set the flag would
    // fail in every case.
    bool acked = !c.acked;
    // A negative acknowledgement is a result, not an error: the call succeeds and the flag alone
    // tells the caller that the frame was refused.
    EXPECT_FALSE(app::serial::ReadStatus("SALE", acked));
    EXPECT_EQ(acked, c.acked) << int(c.byte);
  }
  EXPECT_TRUE(log.Has("STATUS_BYTE : NACK 15"));
  EXPECT_TRUE(log.Has("STATUS_BYTE : NACK 55"));
}

TEST_F(LinkTest, ReadStatusOnASilentPtyEndsByTheProcessClock) {
  ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
  auto clock = std::make_shared<platform::FakeClock>();
  platform::SetClock(clock);
  cvnlib::Err e;
  bool acked = true;
  const auto t0 = std::chrono::steady_clock::now();
  // The five-second wait runs out on the moved fake clock. The real time measured around it must
  // stay under 4 s, which shows that the process clock ended the wait.
  linktest::WithMovingClock(*clock, [&] { e = app::serial::ReadStatus("SALE", acked); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "S001");
  EXPECT_FALSE(acked);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

// A terminal that stays silent (its answer lost on the line) under a fake clock that nothing
// moves: the port still waits in real time, so the wait still ends, by what it waited.
TEST_F(LinkTest, ASilentPtyEndsTheWaitWhileTheProcessClockStandsStill) {
  struct Case {
    const char* what;
    std::function<cvnlib::Err()> wait;
    const char* log;
  };
  const Case cases[] = {
      {"acknowledgement",
       [] {
         bool acked = true;
         cvnlib::Err e = app::serial::ReadStatus("SALE", acked);
         EXPECT_FALSE(acked);
         return e;
       },
       "ACK Timeout Reached SALE"},
      {"frame",
       [] {
         // Kept short because this wait passes in real time. The acknowledgement wait takes no
         // budget, so that case lasts its own five seconds.
         Duration budget = 400ms;
         cvnlib::Bytes buf;
         return app::serial::ReadToEOF("SALE", buf, budget, false);
       },
       "ReadToEOF Timeout Reached"},
  };
  auto clock = std::make_shared<platform::FakeClock>();
  platform::SetClock(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The port is held by the task that opened it: the wait runs on a task of its own.
    auto waiting = std::async(std::launch::async, [&c]() -> cvnlib::Err {
      if (cvnlib::Err e = app::serial::OpenSerialPort("", "TEST")) return e;
      cvnlib::Err e = c.wait();
      // Closing on the same task releases the port, so the next case can open it from a new task.
      app::serial::CloseSerialPort("TEST");
      return e;
    });
    if (waiting.wait_for(30s) != std::future_status::ready) {
      // The clock is pushed on after the failure so that the stuck wait can end. Otherwise get(),
      // or the destructor of a future from std::async, would block the whole test run.
      ADD_FAILURE() << "the wait did not end";
      while (waiting.wait_for(10ms) != std::future_status::ready) clock->Advance(1s);
    }
    cvnlib::Err e = waiting.get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "S001");
    EXPECT_TRUE(log.Has(c.log)) << log.All();
  }
}

// --- acknowledging the terminal's frames ---

TEST_F(LinkTest, TheTerminalGetsACKForAGoodFrameAndNAKForABadCheckByte) {
  ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
  sim::FrameSpec bad = sim::Frame(2, 0x01, {{"DB27", "000"}});
  bad.bad_check = true;
  // The terminal holds back its second frame until the first is answered, and it checks the kind
  // of each answer. The loop below must therefore acknowledge before it reads again.
  terminal->Play({{sim::SendFrame(sim::Frame(1, 0x01, {{"DB27", "000"}}), sim::Await::Ack),
                   sim::SendFrame(bad, sim::Await::Nak)}});
  for (int i = 0; i < 2; ++i) {
    cvnlib::Bytes buf;
    Duration budget = 3s;
    ASSERT_FALSE(app::serial::ReadToEOF("TEST", buf, budget, false));
    cvnlib::DataElementList list;
    if (cvnlib::CvnFullEcrParse(nullptr, buf, list)) {
      app::serial::WriteNACK();
    } else {
      app::serial::WriteACK();
    }
  }
  ASSERT_TRUE(terminal->Wait(5s));
  // The streamed text is evaluated only if the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(terminal->failures().empty()) << terminal->failures().front();
  const auto got = terminal->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, sim::Received::Kind::Ack);
  EXPECT_EQ(got[1].kind, sim::Received::Kind::Nak);
}

// --- writes ---

TEST_F(ReadToEOFTest, ALongFrameGoesOutIn26624ByteChunks) {
  OpenRecorded();
  const cvnlib::Bytes frame = sim::EncodeTerminalFrame(FrameWithLen(59996));
  ASSERT_EQ(frame.size(), 60000u);
  // Takes a frame with any command and sends nothing back, as this test looks at the write alone.
  terminal->Play({{sim::Expect(std::nullopt, sim::Reply::None)}});
  size_t written = 0;
  ASSERT_FALSE(app::serial::WriteDataToSerial("TEST", frame, written));
  EXPECT_EQ(written, 60000u);
  std::vector<size_t> writes;
  for (const PortCall& c : recorder->Calls()) {
    if (c.kind == PortCall::Kind::Write) writes.push_back(c.asked);
  }
  // 60000 - 2 * 26624 = 6752, the size of the last chunk.
  EXPECT_EQ(writes, (std::vector<size_t>{26624, 26624, 6752}));
  ASSERT_TRUE(terminal->Wait(5s));
  const auto frames = terminal->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, frame);
  EXPECT_EQ(frames[0].parse_error, "");
}

TEST_F(BudgetTest, AWriteRefusedPartWayGivesTheCountSoFarAnd011) {
  // Write calls count from 0, so the first chunk of 26624 passes and the second breaks off after
  // 100 bytes: 26724 in all. The caller gets this count together with the error.
  port->FailWritesFrom(1, platform::PortError::Failed("The device is not connected."), 100);
  const cvnlib::Bytes data(60000, 0x41);
  size_t written = 0;
  cvnlib::Err e = app::serial::WriteDataToSerial("SALE", data, written);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "011");
  EXPECT_EQ(e->Message, "Serial Port Error Serial Write Error The device is not connected.");
  EXPECT_EQ(written, 26724u);
  EXPECT_EQ(port->Calls().size(), 2u);  // nothing after the refusal
}

TEST_F(BudgetTest, AShortChunkEndsTheWriteWithoutAnError) {
  // A stalled line: the port wrote part of a chunk and no error. The caller compares counts.
  port->FailWritesFrom(0, platform::PortError{}, 500);
  // Long enough for a second chunk (26624 + 3376), so the single call counted below proves that
  // the short count stopped the loop.
  const cvnlib::Bytes data(30000, 0x41);
  size_t written = 0;
  EXPECT_FALSE(app::serial::WriteDataToSerial("SALE", data, written));
  EXPECT_EQ(written, 500u);
  EXPECT_EQ(port->Calls().size(), 1u);
}

// --- which port errors are fatal ---

TEST(SerialErrorCheck, FatalByHangUpOrBySystemText) {
  struct Case {
    platform::PortError err;
    bool fatal;
  };
  // A hang-up is fatal whatever its text. Other errors are judged by how their text begins,
  // without regard to case: "ACCESS IS DENIED." matches, while the same words after "Error: " do
  // not. An empty error is no error.
  const Case cases[] = {
      {{}, false},
      {platform::PortError::HangUp("anything"), true},
      {platform::PortError::Failed("Access is denied."), true},
      {platform::PortError::Failed("ACCESS IS DENIED."), true},
      {platform::PortError::Failed("access denied"), true},
      {platform::PortError::Failed("The handle is invalid."), true},
      {platform::PortError::Failed("Incorrect function."), true},
      {platform::PortError::Failed("The device does not recognize the command."), true},
      {platform::PortError::Failed("the device does not recognise the command"), true},
      {platform::PortError::Failed("Port has been closed: COM3"), true},
      {platform::PortError::Failed("port has been closed"), false},  // the colon belongs to it
      {platform::PortError::Failed("Error: access is denied"), false},
      {platform::PortError::Failed("The semaphore timeout period has expired."), false},
  };
  for (const Case& c : cases) {
    cvnlib::Err e = app::serial::SerialErrorCheckStopError(c.err);
    EXPECT_EQ(e.has_value(), c.fatal) << c.err.text;
    if (e) {
      // The system's own wording decides the case but is not passed on: the caller sees the same
      // device message for every fatal error.
      EXPECT_EQ(e->Message, kDeviceProblem);
    }
  }
}

TEST(SerialDuration, TextsAsDurationsPrint) {
  struct Case {
    Duration d;
    const char* text;
  };
  // From one second up the text uses hours, minutes and seconds, keeping zero parts below the
  // largest one (1h0m0s) and dropping trailing zeros of the fraction (1.5s). Below a second it
  // changes to ms, µs or ns.
  for (const Case& c : {Case{0s, "0s"}, Case{7s, "7s"}, Case{1500ms, "1.5s"}, Case{300ms, "300ms"},
                        Case{2min + 3s, "2m3s"}, Case{1h, "1h0m0s"}, Case{1500ns, "1.5µs"},
                        Case{5ns, "5ns"}, Case{-2s, "-2s"}, Case{3001ms, "3.001s"}}) {
    EXPECT_EQ(app::serial::DurationText(c.d), c.text);
  }
}

}  // namespace
