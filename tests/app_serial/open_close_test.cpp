// Opening and closing GlSerialPort: the port choice by mode and reader type, the settings and
// their defaults, failures, and the link lock that keeps two dialogues apart.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "link_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using linktest::LinkTest;

// Opens in-memory ports and remembers what was asked.
class OpenTest : public LinkTest {
 protected:
  // The base setup runs first because it loads the tags and resets the configuration; the opener
  // is then replaced, so the link gets in-memory ports and the names in these tests need not
  // exist.
  void SetUp() override {
    LinkTest::SetUp();
    opener = std::make_unique<sim::ScopedSerialOpener>(
        [this](const std::string& name, const platform::SerialSettings& s) {
          names.push_back(name);
          settings.push_back(s);
          platform::SerialOpenResult r;
          auto p = std::make_unique<sim::MemorySerialPort>(name);
          // The pointer is taken before the move, which leaves p empty.
          last = p.get();
          r.port = std::move(p);
          return r;
        });
  }
  std::unique_ptr<sim::ScopedSerialOpener> opener;
  std::vector<std::string> names;
  std::vector<platform::SerialSettings> settings;
  // Not owned: the port goes to whoever called the opener, and this pointer must not be used once
  // that port is destroyed.
  sim::MemorySerialPort* last = nullptr;
};

// A name passed as the argument wins over the settings. Otherwise the PED port is chosen for mode
// KIOSK together with type IM300; the lower-case "kiosk" does not match and falls back to the
// terminal port.
TEST_F(OpenTest, ThePortComesFromTheSettingsByModeAndReaderType) {
  struct Case {
    const char* mode;
    const char* ped_type;
    const char* arg;
    const char* opened;
  };
  const Case cases[] = {
      {"KIOSK", "IM300", "", "/dev/ttyPED"},    {"KIOSK", "IM310", "", "/dev/ttyTERM"},
      {"NORMAL", "IM300", "", "/dev/ttyTERM"},  {"", "", "", "/dev/ttyTERM"},
      {"kiosk", "IM300", "", "/dev/ttyTERM"},   {"KIOSK", "IM300", "/dev/ttyX", "/dev/ttyX"},
      {"NORMAL", "", "/dev/ttyX", "/dev/ttyX"},
  };
  for (const Case& c : cases) {
    app::data::SysConfigData cfg;
    cfg.MspSettings.InitMode = c.mode;
    cfg.AppSettings.PEDType = c.ped_type;
    cfg.AppSettings.PortNumber = "/dev/ttyTERM";
    cfg.AppSettings.PEDPortNumber = "/dev/ttyPED";
    app::data::SetConfigNoSave(cfg);
    names.clear();
    ASSERT_FALSE(app::serial::OpenSerialPort(c.arg, "TEST"));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], c.opened) << c.mode << " " << c.ped_type << " " << c.arg;
    // TerminalPortName sees the configuration and not the argument, so the two can be compared
    // only where no argument was given.
    if (c.arg[0] == 0) {
      EXPECT_EQ(app::serial::TerminalPortName(cfg), c.opened);
    }
    // An open port is kept on the next opening, so without this close the next case would never
    // reach the opener and names would stay empty.
    app::serial::CloseSerialPort("TEST");
  }
}

// The second opening reports success although it asked for ttyB: the opener is not called again
// and the link stays on ttyA. A caller that wants another port has to close first.
TEST_F(OpenTest, AnOpenPortIsKeptWhateverNameIsAsked) {
  ASSERT_FALSE(app::serial::OpenSerialPort("/dev/ttyA", "TEST"));
  ASSERT_FALSE(app::serial::OpenSerialPort("/dev/ttyB", "TEST"));
  EXPECT_EQ(names, std::vector<std::string>{"/dev/ttyA"});
  EXPECT_EQ(app::serial::SerialPortName(), "/dev/ttyA");
  app::serial::CloseSerialPort("TEST");
  EXPECT_FALSE(app::serial::SerialPortIsOpen());
  EXPECT_TRUE(log.Has("[TEST] Close SerialPort Closed"));
  app::serial::CloseSerialPort("TEST");  // closing a closed link is harmless
}

TEST_F(OpenTest, SpeedFromTheSettingsWithItsDefaultAndConversionRule) {
  struct Case {
    const char* baud;
    int opened;
    const char* log;
  };
  // An unset speed gives 115200, while text that cannot be converted gives 9600 and a log line.
  // 99999999999 would fit in 64 bits, so its range error shows that the limit is narrower. A null
  // log means that the case does not check the log.
  const Case cases[] = {
      {"", 115200, nullptr},
      {"9600", 9600, nullptr},
      {"+19200", 19200, nullptr},
      {"0", 9600, nullptr},
      {"abc", 9600, "baudRate conv err strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"99999999999", 9600,
       "baudRate conv err strconv.Atoi: parsing \"99999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    app::data::SysConfigData cfg;
    cfg.SerialProfile.BaudRate = c.baud;
    app::data::SetConfigNoSave(cfg);
    settings.clear();
    ASSERT_FALSE(app::serial::OpenSerialPort("/dev/ttyA", "TEST"));
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].baud, c.opened) << c.baud;
    EXPECT_EQ(settings[0].data_bits, 8);
    EXPECT_EQ(settings[0].parity, platform::Parity::None);
    EXPECT_EQ(settings[0].stop_bits, 1);
    if (c.log) {
      EXPECT_TRUE(log.Has(c.log)) << log.All();
    }
    app::serial::CloseSerialPort("TEST");
  }
}

// Bad time-outs do not stop the opening. Text that cannot be converted is logged and the write
// time-out becomes 0, whereas a default configuration gives 400.
TEST_F(OpenTest, WriteTimeoutIsOnlyLogged) {
  app::data::SysConfigData cfg;
  cfg.SerialProfile.WriteTimeout = "x1";
  cfg.SerialProfile.ReadTimeout = "y";
  app::data::SetConfigNoSave(cfg);
  ASSERT_FALSE(app::serial::OpenSerialPort("/dev/ttyA", "TEST"));
  EXPECT_TRUE(log.Has("WriteTimeout conv err strconv.Atoi: parsing \"x1\": invalid syntax"));
  EXPECT_TRUE(log.Has("ReadTimeout conv err strconv.Atoi: parsing \"y\": invalid syntax"));
  EXPECT_TRUE(log.Has("Write Timeout : 0 millisecond"));
  // The settings are read on a real opening, so the port has to be closed before the new
  // configuration can show in the log.
  app::serial::CloseSerialPort("TEST");
  app::data::SetConfigNoSave({});
  ASSERT_FALSE(app::serial::OpenSerialPort("/dev/ttyA", "TEST"));
  EXPECT_TRUE(log.Has("Write Timeout : 400 millisecond"));
}

// Uses the plain link fixture, so the real opener runs and fails. The prefix follows the
// configured language; the reason after it is the same text in both.
TEST_F(LinkTest, APortThatCannotBeOpenedGivesS001InTheLanguage) {
  struct Case {
    const char* lang;
    const char* prefix;
  };
  for (const Case& c :
       {Case{"en", "S001 The filename, directory name, or volume label syntax is in correct : "},
        Case{"mn", "S001 Төхөөрөмжтэй харьцахад алдаа гарлаа. : "}}) {
    linktest::ConfigurePort("/dev/linvarro-no-such-port", c.lang);
    cvnlib::Err e = app::serial::OpenSerialPort("", "TEST");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "S001");
    EXPECT_TRUE(e->Message.starts_with(c.prefix)) << e->Message;
    EXPECT_NE(e->Message.find("open /dev/linvarro-no-such-port: not a serial port"),
              std::string::npos)
        << e->Message;
    EXPECT_FALSE(app::serial::SerialPortIsOpen());
  }
  EXPECT_TRUE(log.Has("Open serial Problem PortNum [/dev/linvarro-no-such-port] Error: "));
  // A failed opening holds nothing: another thread takes the link at once.
  std::async(std::launch::async, [] { app::serial::LinkGuard g; }).wait();
}

TEST_F(LinkTest, APortHeldElsewhereCannotBeOpened) {
  // Opened below the link, which therefore knows nothing of it: the refusal comes from the port
  // being held, not from the link's own state.
  auto other = platform::OpenPosixSerialPort(terminal->port_path(), {});
  ASSERT_TRUE(other.port) << other.err.text;
  cvnlib::Err e = app::serial::OpenSerialPort("", "TEST");
  ASSERT_TRUE(e);
  EXPECT_NE(e->Message.find("busy"), std::string::npos) << e->Message;
  other.port.reset();
  // Succeeds once the other holder is gone, so the failed attempt left nothing behind that blocks
  // a retry.
  EXPECT_FALSE(app::serial::OpenSerialPort("", "TEST"));
}

TEST_F(LinkTest, APtyOpensDespiteItsMissingModemLines) {
  ASSERT_FALSE(app::serial::OpenSerialPort("", "TEST"));
  EXPECT_TRUE(app::serial::SerialPortIsOpen());
  EXPECT_EQ(app::serial::SerialPortName(), terminal->port_path());
}

// Two dialogues on two threads: the second waits until the first has closed the port, and
// neither sees an error; the terminal gets two whole frames.
TEST_F(LinkTest, ASecondDialogueWaitsForTheFirstToClose) {
  // The steps are in order: command 0x11 from the first dialogue, then 0x22 from the second.
  terminal->Play({{sim::Expect(0x11), sim::Expect(0x22)}});
  std::atomic<bool> firstClosed{false};
  std::promise<void> firstOpen;
  auto dialogue = [&](uint8_t command, bool first) -> cvnlib::Err {
    // Taken before the opening and held until the lambda returns, so the early error returns
    // release the link too.
    app::serial::LinkGuard g;
    if (cvnlib::Err e = app::serial::OpenSerialPort("", "TEST")) return e;
    if (first) {
      // Signalled with the link held and the port open, so the second thread starts while the
      // first is inside its dialogue.
      firstOpen.set_value();
      std::this_thread::sleep_for(150ms);  // the other thread is waiting by now
    } else if (!firstClosed) {
      // Reached only if the guard let this thread in too early; a correct wait finds the flag
      // already set.
      return cvnlib::NewErrByCode("X", "the second dialogue ran inside the first");
    }
    const cvnlib::Bytes frame = sim::EncodeTerminalFrame(linktest::FrameWithLen(3000, 1, command));
    size_t written = 0;
    if (cvnlib::Err e = app::serial::WriteDataToSerial("TEST", frame, written)) return e;
    bool acked = false;
    if (cvnlib::Err e = app::serial::ReadStatus("TEST", acked)) return e;
    if (!acked) return cvnlib::NewErrByCode("X", "not acknowledged");
    app::serial::CloseSerialPort("TEST");
    // Set while the guard is still held, so a thread admitted after its release is sure to see it.
    if (first) firstClosed = true;
    return std::nullopt;
  };
  auto a = std::async(std::launch::async, dialogue, 0x11, true);
  firstOpen.get_future().wait();
  auto b = std::async(std::launch::async, dialogue, 0x22, false);
  // Both results are collected before any check, so neither thread is still running when the
  // frames are examined.
  cvnlib::Err ea = a.get();
  cvnlib::Err eb = b.get();
  // The streamed text is evaluated only when the check fails, so an empty error is never
  // dereferenced.
  EXPECT_FALSE(ea) << ea->Error();
  EXPECT_FALSE(eb) << eb->Error();
  ASSERT_TRUE(terminal->Wait(5s));
  EXPECT_TRUE(terminal->failures().empty()) << terminal->failures().front();
  const auto frames = terminal->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].parse_error, "");
  EXPECT_EQ(frames[1].parse_error, "");
}

}  // namespace
