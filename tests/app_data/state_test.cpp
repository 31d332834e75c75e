// The device flags and connection flag, the current-operation record and its mandatory tags,
// the operation lock and the result records.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "app/data/app_info.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "app/data/operation_lock.hpp"
#include "app/data/records.hpp"
#include "config_fixture.hpp"
#include "platform/clock.hpp"
#include "support/log_capture.hpp"

namespace {

using app::data::DeviceInfoData;
using data_test::ConfigFixture;

// Every combination of the four flags against the rule in one sentence: "3G" mode, a missing
// unsynchronised token, or a terminal with its own line while the bridge is offline gives "0";
// everything else "1".
TEST(ConnectionFlag, EveryFlagCombination) {
  for (int bits = 0; bits < 16; ++bits) {
    DeviceInfoData f;
    // Each bit of the counter drives one flag. For example, bits = 10 sets the token need and the
    // 3G line but neither internet nor sync, so both halves of the rule hold and "0" is expected;
    // bits = 9 has internet and the 3G line, so neither half holds and "1" is expected.
    f.LinvarInternetStatus = bits & 1;
    f.LinvarNeedAccessToken = bits & 2;
    f.LinvarHasSync = bits & 4;
    f.TerminalHas3g = bits & 8;
    const bool zero = (f.LinvarNeedAccessToken && !f.LinvarHasSync) ||
                      (f.TerminalHas3g && !f.LinvarInternetStatus);
    EXPECT_EQ(app::data::ConnectionFlagOf("", f), zero ? "0" : "1") << bits;
    EXPECT_EQ(app::data::ConnectionFlagOf("4G", f), zero ? "0" : "1") << bits;
    // The 99 is a value no expectation uses, so a rule of 0 afterwards proves that the call wrote
    // it. "3G" mode gives rule 0 for all sixteen combinations, whatever the flags say.
    int rule = 99;
    EXPECT_EQ(app::data::ConnectionFlagOf("3G", f, &rule), "0") << bits;
    EXPECT_EQ(rule, 0);
  }
  DeviceInfoData f;
  f.LinvarInternetStatus = f.LinvarHasSync = f.TerminalHas3g = true;
  int rule = 99;
  EXPECT_EQ(app::data::ConnectionFlagOf("", f, &rule), "1");  // NET, !NEED, SYNC even with T3G
  EXPECT_EQ(rule, 1);
  // Default flags also give "1", but the rule becomes -1 instead of 1, which tells this result
  // apart from the one above.
  EXPECT_EQ(app::data::ConnectionFlagOf("", DeviceInfoData{}, &rule), "1");
  EXPECT_EQ(rule, -1);
}

TEST_F(ConfigFixture, GetConnectionFlagReadsNetModeAndFlagsTogether) {
  support::LogCapture log;
  auto& info = app::data::GlDeviceInfo();
  info.SetLinvarInternetStatus(true);
  info.SetLinvarHasSync(true);
  EXPECT_EQ(info.GetConnectionFlag(), "1");
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.NetMode = "3G"; });
  EXPECT_EQ(info.GetConnectionFlag(), "0");
  // With "3G" still set the answer would be "0" regardless of the flags, so the mode is emptied
  // before the flags are tested again.
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.NetMode = ""; });
  info.SetLinvarInternetStatus(false);
  info.SetTerminal3g(true);
  info.SetLinvarHasSync(false);
  EXPECT_EQ(info.GetConnectionFlag(), "0");
  // The capture collects the lines of all three calls, so their order in the log is not checked
  // here. The first two words in the flag line are negated: "internetfalse : true" means that the
  // internet flag is false.
  EXPECT_NE(log.Text().find("GetConnectionFlag RETURN case0 : 0"), std::string::npos);
  EXPECT_NE(log.Text().find("GetConnectionFlag RETURN case1 : 1"), std::string::npos);
  EXPECT_NE(log.Text().find("internetfalse : true , POShas3g: true , hassyncFalse: true"),
            std::string::npos);
  EXPECT_NE(log.Text().find("GetConnectionFlag RETURN case5: 0"), std::string::npos);
}

class CurrentProcTest : public ConfigFixture {
 protected:
  // The base SetUp must run first because it resets the configuration, which would wipe the main
  // terminal's values written below. The sub-terminal "prg2" gets its own IDs, so a test can tell
  // from the IDs alone which entry was used.
  void SetUp() override {
    ConfigFixture::SetUp();
    app::data::GlCurrentProc().Reset();
    app::data::SetGlBuildInfo("1.0.4.60", "DEV", "2099-01-01 No Setup");
    app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) {
      c.AppSettings.TerminalID = "T-MAIN";
      c.AppSettings.MerchantID = "M-MAIN";
      c.AppSettings.Model = "Q80";
      c.AppSettings.TerminalSN = "SN9";
      c.AppSettings.TermAppVersion = "2.1";
      c.MspSettings.InitMode = "NORMAL";
    });
    app::data::InitTrcRespJSON sub;
    sub.TerminalID = "T-SUB";
    sub.MerchantID = "M-SUB";
    app::data::SetGlCvOtherSettingData({{"prg2", sub}});
  }
  void TearDown() override {
    app::data::GlCurrentProc().Reset();
    ConfigFixture::TearDown();
  }
  // Flattens the list to tag and value pairs in their stored order, so comparing the result with a
  // vector checks the order of the tags as well as their content.
  static std::vector<std::pair<std::string, std::string>> Tags(const cvnlib::DataElementList& m) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : m.Elements) out.emplace_back(e.Tag, e.Value);
    return out;
  }
};

TEST_F(CurrentProcTest, ProcessingStartFillsAndClears) {
  auto& cp = app::data::GlCurrentProc();
  // Fills fields with leftovers of an earlier operation, so the checks after the start can tell
  // those it clears from those it keeps.
  cp.Update([](app::data::CurrentProc& p) {
    p.HostID = "H";
    p.Amount = "5";
    p.IsTrevo = "TREVO";
    p.LoyaltyData = {{"x", 1}};
    p.PinBuffer = "****";
    p.PinBufferSize = 4;
    p.RemoveCard = true;
    p.QuondaCardNumber = "Q1";
    p.ServiceName = "doSale";
  });
  // An empty second argument selects the main terminal, whose IDs come from the configuration. The
  // start also works out the token flag: no token is stored, so the need is true, and without sync
  // FullEcrMode becomes "0".
  cp.ProcessingStart("REF1", "", "SALE", "POS-X");
  auto p = cp.Snapshot();
  EXPECT_EQ(p.CvRefNo, "REF1");
  EXPECT_EQ(p.Operation, "SALE");
  EXPECT_EQ(p.SaleType, "SALE");
  EXPECT_EQ(p.ProgramName, "POS-X");
  EXPECT_EQ(p.TerminalID, "T-MAIN");
  EXPECT_EQ(p.MerchantID, "M-MAIN");
  EXPECT_EQ(p.Model, "Q80");
  EXPECT_EQ(p.ReaderID, "SN9");
  EXPECT_EQ(p.TermAppVersion, "2.1");
  EXPECT_EQ(p.FullEcrMode, "0");  // no stored token, not synced
  EXPECT_TRUE(app::data::GlDeviceInfo().GetLinvarNeedAccessToken());
  EXPECT_TRUE(p.HostID.empty() && p.Amount.empty() && p.IsTrevo.empty() && p.PinBuffer.empty());
  EXPECT_TRUE(p.LoyaltyData.is_null());
  EXPECT_FALSE(p.RemoveCard);
  EXPECT_EQ(p.PinBufferSize, 4);  // kept
  EXPECT_EQ(p.QuondaCardNumber, "Q1");
  EXPECT_EQ(p.ServiceName, "doSale");

  // A sub-terminal with an entry, and one without.
  cp.ProcessingStart("REF2", "prg2", "SALE", "POS-X");
  p = cp.Snapshot();
  EXPECT_EQ(p.TerminalID, "T-SUB");
  EXPECT_EQ(p.MerchantID, "M-SUB");
  // A program name without an entry does not fall back to the main terminal: both IDs become
  // empty, while the name itself is still recorded.
  cp.ProcessingStart("REF3", "nobody", "SALE", "POS-X");
  p = cp.Snapshot();
  EXPECT_EQ(p.TerminalID, "");
  EXPECT_EQ(p.MerchantID, "");
  EXPECT_EQ(p.PrgName, "nobody");

  // The token flag follows the stored token.
  app::data::ChangeConfigNoSave(
      [](app::data::SysConfigData& c) { c.TokenSettings.TokenData = "x"; });
  // The flag is worked out again during the start, so the token has to be in the configuration
  // before this call.
  cp.ProcessingStart("REF4", "", "SALE", "");
  EXPECT_FALSE(app::data::GlDeviceInfo().GetLinvarNeedAccessToken());
}

TEST_F(CurrentProcTest, ChangeToOtherPrgName) {
  auto& cp = app::data::GlCurrentProc();
  cp.ProcessingStart("R", "", "SALE", "");
  cp.ChangeToOtherPrgName("prg2");
  EXPECT_EQ(cp.Snapshot().TerminalID, "T-SUB");
  EXPECT_EQ(cp.Snapshot().PrgName, "prg2");
  // An empty name brings back the main terminal's ID but does not clear PrgName, so after this
  // call the two fields no longer describe the same terminal.
  cp.ChangeToOtherPrgName("");
  EXPECT_EQ(cp.Snapshot().TerminalID, "T-MAIN");
  EXPECT_EQ(cp.Snapshot().PrgName, "prg2");  // left as it was
}

TEST_F(CurrentProcTest, MandatoryTags) {
  auto& cp = app::data::GlCurrentProc();
  cp.ProcessingStart("", "", "PING", "POS");
  cvnlib::DataElementList m;
  cp.MergeMandatoryTags(m);
  // The empty reference and program name leave out DB81 and D862, which leaves seven tags. The
  // padding fills DB29 to 8 characters, two blanks before the six of "T-MAIN", and DB2A to 15,
  // nine blanks before "M-MAIN".
  const std::vector<std::pair<std::string, std::string>> seven = {
      // DB29 and DB2A have fixed lengths and are blank-padded on the left.
      {"DB29", "  T-MAIN"},
      {"DB2A", "         M-MAIN"},
      {"DB2C", "Corvane linvarro/1.0.4.60 (windows)"},
      {"DB2D", "PING"},
      {"DB2E", "NORMAL"},
      {"DB2F", "POS"},
      {"D90F", "0"}};
  EXPECT_EQ(Tags(m), seven);

  app::data::GlDeviceInfo().SetLinvarInternetStatus(true);
  app::data::GlDeviceInfo().SetLinvarHasSync(true);
  cp.ProcessingStart("REF", "prg2", "INIT", "POS");
  // This has to follow the start, which fills FullEcrMode itself. D90F is still expected to be "1"
  // for INIT.
  cp.ChangeFullEcr("0");
  cvnlib::DataElementList m2;
  cp.MergeMandatoryTags(m2);
  const auto t = Tags(m2);
  // The reference adds DB81 at the front and the program name adds D862 just before D90F, giving 7
  // + 2 = 9. The assertion also protects the indexed reads below.
  ASSERT_EQ(t.size(), 9u);
  EXPECT_EQ(t.front(), (std::pair<std::string, std::string>{"DB81", "REF"}));
  EXPECT_EQ(t[7], (std::pair<std::string, std::string>{"D862", "prg2"}));
  EXPECT_EQ(t[8], (std::pair<std::string, std::string>{"D90F", "1"}));  // INIT
}

TEST_F(CurrentProcTest, PinBuffer) {
  auto& cp = app::data::GlCurrentProc();
  support::LogCapture log;
  cp.SetPinBuffer("4", "****", "04");
  std::string value, length;
  int64_t size = 0;
  cp.GetPinBuffer(value, size, length);
  EXPECT_EQ(value, "****");
  EXPECT_EQ(size, 4);
  EXPECT_EQ(length, "04");
  // The sizes are not a number, empty, a number with trailing text, and one too large for 32 bits.
  // Each pass first stores a good buffer, so the checks can show that a bad size empties the value
  // but leaves the size at 4 and the length at "04" from the good call.
  for (const char* bad : {"x", "", "4x", "99999999999"}) {
    cp.SetPinBuffer("4", "1234", "04");
    cp.SetPinBuffer(bad, "5678", "08");
    cp.GetPinBuffer(value, size, length);
    EXPECT_EQ(value, "") << bad;
    EXPECT_EQ(size, 4) << bad;
    EXPECT_EQ(length, "04") << bad;
  }
  EXPECT_NE(log.Text().find("----- buffSize :[0]"), std::string::npos);
  EXPECT_EQ(log.Text().find("5678"), std::string::npos);  // the PIN buffer value is masked
}

TEST_F(CurrentProcTest, ShowTimingUsesTheClock) {
  auto fake = std::make_shared<platform::FakeClock>();
  // The fake clock must be in place before the start, since the elapsed time is counted from
  // there. Advancing it by 1250 ms gives exactly "1.25s" without any waiting.
  auto previous = platform::SetClock(fake);
  support::LogCapture log;
  app::data::GlCurrentProc().ProcessingStart("R", "", "SALE", "");
  fake->Advance(std::chrono::milliseconds(1250));
  app::data::GlCurrentProc().ShowTiming("SALE");
  EXPECT_NE(log.Text().find("SALE Time Since Start 1.25s app_data/state_test.cpp:"),
            std::string::npos)
      << log.Text();
  // The clock is shared by the process, so the previous one goes back for later tests.
  platform::SetClock(previous);
}

TEST(OperationLock, HeldLockNamesItsHolder) {
  support::LogCapture log;
  // An empty result means that the lock was taken; a failed attempt returns an error at once that
  // names the current holder, not the caller.
  ASSERT_FALSE(app::data::LockOperation("A"));
  auto err = app::data::LockOperation("B");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "S005");
  EXPECT_EQ(err->Message, "S005 Locked Operation [A]");
  EXPECT_EQ(app::data::OperationLockOwner(), "A");
  EXPECT_TRUE(app::data::IsOperationLocked());
  app::data::UnlockOperation();
  EXPECT_FALSE(app::data::IsOperationLocked());
  app::data::UnlockOperation();  // harmless on a free lock
  EXPECT_FALSE(app::data::IsOperationLocked());
  EXPECT_EQ(app::data::OperationLockOwner(), "");
  EXPECT_NE(log.Text().find("Lock Failed [B]"), std::string::npos);
  EXPECT_NE(log.Text().find("Success lock by [A]"), std::string::npos);
  // The owner's name is part of the line, so the second unlock, with no owner left, logs an empty
  // name between two blanks.
  EXPECT_NE(log.Text().find("Unlock A \n"), std::string::npos);
  EXPECT_NE(log.Text().find("Unlock  \n"), std::string::npos);
}

TEST(OperationLock, GuardReleasesOnlyWhatItTook) {
  {
    app::data::OperationLockGuard g("A");
    ASSERT_TRUE(g.Owns());
    // Locals are destroyed in reverse order, so the loser ends first, while A still holds the
    // lock.
    app::data::OperationLockGuard loser("B");
    EXPECT_FALSE(loser.Owns());
    ASSERT_TRUE(loser.Error());
    EXPECT_EQ(loser.Error()->Message, "S005 Locked Operation [A]");
  }  // the loser's end leaves A's lock alone; A's end releases it
  EXPECT_FALSE(app::data::IsOperationLocked());
  {
    app::data::OperationLockGuard g("A");
    // UnlockOperation frees the lock whoever holds it. The guard has to be stricter: at the end of
    // its scope it must notice that the lock has passed to C and leave it held.
    app::data::UnlockOperation();                 // someone releases A's lock ...
    ASSERT_FALSE(app::data::LockOperation("C"));  // ... and C takes it
  }
  EXPECT_TRUE(app::data::IsOperationLocked());  // A's guard did not release C's lock
  EXPECT_EQ(app::data::OperationLockOwner(), "C");
  app::data::UnlockOperation();
}

TEST(OperationLock, RaceHasExactlyOneWinnerEachRound) {
  constexpr int kRounds = 300;
  // Each round passes the barrier three times. The first lets both threads try the lock together,
  // the second makes sure both results are written before thread 0 reads them, and the third holds
  // thread 1 back until the lock is free for the next round.
  std::barrier sync(2);
  std::array<cvnlib::Err, 2> result;
  std::array<std::thread, 2> threads;
  int rounds[2] = {0, 0};
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        result[t] = app::data::LockOperation(t == 0 ? "LEFT" : "RIGHT");
        sync.arrive_and_wait();
        if (t == 0) {
          // A winner's result is empty, so negating it counts 1. If LEFT wins, result[0] is empty
          // and result[1] is set, loser is 1, its message must name LEFT, and rounds[0] goes up.
          const int winners = !result[0] + !result[1];
          EXPECT_EQ(winners, 1) << r;
          if (winners == 1) {
            const int loser = result[0] ? 0 : 1;
            EXPECT_EQ(result[loser]->Message, std::string("S005 Locked Operation [") +
                                                  (loser == 0 ? "RIGHT" : "LEFT") + "]");
            ++rounds[1 - loser];
          }
          // Thread 0 unlocks even when RIGHT won, which works because the unlock does not check
          // the caller.
          app::data::UnlockOperation();
        }
        sync.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  // A round with no winner or two winners is not counted, so the sum would fall short of 300.
  EXPECT_EQ(rounds[0] + rounds[1], kRounds);
}

TEST(ResultRecords, JsonFormsAndReset) {
  app::data::BaseStringResponseJSON r;
  r.StatusCode = app::data::StatusOK;
  nlohmann::ordered_json j = r;
  // An empty "ret" is left out, while "msg" stays as an empty object.
  EXPECT_EQ(j.dump(), R"({"status_code":"ok","msg":{}})");
  r.Ret["response_code"] = "000";
  r.Msg.Code = "000";
  // The JSON value is a copy, so it has to be assigned again after the record changes.
  j = r;
  EXPECT_EQ(j.dump(), R"({"status_code":"ok","ret":{"response_code":"000"},"msg":{"code":"000"}})");
  app::data::BaseStringResponseJSON back;
  from_json(j, back);
  EXPECT_EQ(back.Ret, r.Ret);
  EXPECT_EQ(back.Msg.Code, "000");
  r.Reset();
  EXPECT_TRUE(r.StatusCode.empty() && r.Ret.empty() && r.Msg.empty());

  app::data::BaseResponseJSON a;
  a.StatusCode = app::data::StatusNG;
  a.Ret["n"] = 5;
  j = a;
  EXPECT_EQ(j.dump(), R"({"status_code":"ng","ret":{"n":5},"msg":{}})");

  app::data::InitTrcRespJSON reg;
  reg.TerminalID = "T";
  reg.AuthUser = "u";
  reg.AuthPass = "secret-pass";
  j = reg;
  // Fields that are still empty are left out. The JSON form carries the password, but the "%+v"
  // text must not contain it.
  EXPECT_EQ(j.dump(), R"({"auth_user":"u","auth_pass":"secret-pass","terminal_ID":"T"})");
  EXPECT_EQ(cvnlib::Format("%+v", reg).find("secret-pass"), std::string::npos);
  // A zero is left out just like an empty string, so only the 12 appears.
  app::data::SystemParams sp{0, 12};
  j = sp;
  EXPECT_EQ(j.dump(), R"({"trace_no":12})");
}

}  // namespace
