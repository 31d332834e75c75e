// The rotating log file: record end bytes, rotation at the size limit, backup names, the
// clean-up of old backups, and whole records under concurrent writers.
#include "app/util/log_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/util/log_sync.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "log_test_util.hpp"
#include "platform/clock.hpp"

namespace app::util {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAreArray;

// Sizes in LoggerSettings are given in megabytes of this many bytes, so a MaxSize of 1 puts the
// limit at 1048576 bytes.
constexpr int64_t kMiB = 1024 * 1024;

class LogFileTest : public LogTestBase {
 protected:
  // The smallest limit, 1 MB, is the default here so that a test can reach rotation with little
  // data. The end byte 0x03 adds one byte to the file for each record written. Backup count, age
  // and compression are left as LoggerSettings has them; tests that depend on those set them.
  LoggerSettings Settings(int max_size_mb = 1) {
    LoggerSettings s;
    s.Filename = (dir_ / "cvnlv.log").string();
    s.MaxSize = max_size_mb;
    s.LogEndCharacter = 0x03;
    return s;
  }
  std::string Live() { return ReadFile(dir_ / "cvnlv.log"); }
};

TEST_F(LogFileTest, EveryRecordEndsWithTheEndByte) {
  Logger logger(Settings());
  size_t written = 0;
  ASSERT_FALSE(logger.Write("first line\n", &written));
  // The count reported to the caller leaves the end byte out: 11 bytes of text, although 12 went
  // to the file.
  EXPECT_EQ(written, 11u);
  ASSERT_FALSE(logger.Write("second\n", &written));
  EXPECT_EQ(Live(), "first line\n\x03second\n\x03");
  // Size does count the end bytes: 11 + 1 for the first record and 7 + 1 for the second.
  EXPECT_EQ(logger.Size(), 20);

  LoggerSettings plain = Settings();
  plain.Filename = (dir_ / "plain.log").string();
  // Zero means that no end byte is appended, not that a zero byte is written.
  plain.LogEndCharacter = 0;
  Logger no_end(plain);
  ASSERT_FALSE(no_end.Write("x\n"));
  EXPECT_EQ(ReadFile(dir_ / "plain.log"), "x\n");
}

TEST_F(LogFileTest, RecordAboveTheLimitIsRefusedAndNothingWritten) {
  Logger logger(Settings(1));
  // Starts at a value other than 0, so the 0 checked below must have been set by the refused
  // Write.
  size_t written = 7;
  auto err = logger.Write(std::string(kMiB + 1, 'a'), &written);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_EQ(written, 0u);
  // The length is tested before the file is opened, so a refusal does not even leave an empty log
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "cvnlv.log"));
  // A record of exactly the limit is taken.
  EXPECT_FALSE(logger.Write(std::string(kMiB, 'a')));

  LoggerSettings dflt = Settings(0);  // 0 means 100 MB
  dflt.Filename = (dir_ / "big.log").string();
  Logger big(dflt);
  // One byte above 100 * 1048576 = 104857600, which shows that the default was applied and not a
  // limit of zero.
  err = big.Write(std::string(100 * kMiB + 1, 'b'));
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message, HasSubstr("maximum file size 104857600"));
}

TEST_F(LogFileTest, RotatesOnlyWhenARecordWouldPassTheLimit) {
  Logger logger(Settings(1));
  // The end byte does not count in the test, so reaching the limit exactly does not rotate.
  ASSERT_FALSE(logger.Write(std::string(kMiB - 10, 'a')));  // size = limit - 9
  // The file holds limit - 10 bytes plus one end byte, that is limit - 9. Adding 9 gives exactly
  // the limit, which is still allowed; the end byte then takes the file one byte past it.
  ASSERT_FALSE(logger.Write(std::string(9, 'b')));          // size + n == limit
  EXPECT_EQ(logger.Size(), kMiB + 1);
  EXPECT_TRUE(BackupNames().empty());

  fs::permissions(dir_ / "cvnlv.log", static_cast<fs::perms>(0600));
  // The file is already above the limit, so one more byte forces a rotation. It happens before the
  // write, which is why the record lands in the new file and the size is 2: the letter and its end
  // byte.
  ASSERT_FALSE(logger.Write("c"));
  EXPECT_EQ(logger.Size(), 2);
  EXPECT_EQ(Live(), "c\x03");
  // The fake clock has not moved since the rotation, so asking for the name now gives the one the
  // rotation used.
  const std::string backup = fs::path(logger.BackupName(clock_->WallNow())).filename();
  ASSERT_THAT(BackupNames(), ElementsAre(backup));
  EXPECT_EQ(fs::file_size(dir_ / backup), static_cast<uintmax_t>(kMiB + 1));
  // The backup and the new live file keep the old file's permission bits.
  EXPECT_EQ(fs::status(dir_ / backup).permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(fs::status(dir_ / "cvnlv.log").permissions(), static_cast<fs::perms>(0600));
}

// The log is the owner's alone: a new folder 0700, new files 0600, and a folder or file left
// readable by others (by an older build) loses that on the next opening.
TEST_F(LogFileTest, FoldersAndFilesAreOwnerOnly) {
  struct Case {
    const char* name;
    bool existing;
  } cases[] = {{"made here", false}, {"left open by an older build", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name serves as a folder, which keeps the cases apart. In the first case both this
    // folder and the log folder below it are missing and have to be made by the logger.
    const fs::path dir = dir_ / c.name / "log";
    const fs::path file = dir / "cvnlv.log";
    if (c.existing) {
      fs::create_directories(dir);
      fs::permissions(dir, static_cast<fs::perms>(0755));
      std::ofstream(file) << "old\n";
      fs::permissions(file, static_cast<fs::perms>(0644));
    }
    LoggerSettings settings = Settings(1);
    settings.Filename = file.string();
    Logger logger(settings);
    // Constructing the logger does not open the file; the first write does. That is the moment
    // when the folder and file are made, or when bits left over from 0755 and 0644 are taken away.
    ASSERT_FALSE(logger.Write("x\n"));
    EXPECT_EQ(fs::status(dir).permissions(), static_cast<fs::perms>(0700));
    EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0600));
    // A rotation's new live file and backup stay owner-only.
    ASSERT_FALSE(logger.Rotate());
    EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0600));
    // The mask 0077 covers all bits of group and others, so the loop holds for the backup as well
    // without knowing its name.
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.status().permissions() & static_cast<fs::perms>(0077), fs::perms::none)
          << e.path();
  }
}

TEST_F(LogFileTest, FirstOpeningRotatesAFileAtTheLimitAndAppendsBelowIt) {
  struct Case {
    // The test at the first opening is stricter than the one on an open file: existing + record
    // equal to the limit already rotates. With 1048571 bytes present and a record of 5 the sum is
    // 1048576, so the old file becomes a backup; with 1048570 the sum is 1048575 and the record is
    // appended.
    int64_t existing;
    size_t record;
    bool rotates;
  } cases[] = {
      {kMiB - 5, 5, true},   // existing + record reaches the limit exactly
      {kMiB - 6, 5, false},  // one byte below
      {0, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    // Clears the backup of the case before, which would otherwise be counted in this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteFile(dir_ / "cvnlv.log", std::string(c.existing, 'o'));
    Logger logger(Settings(1));
    ASSERT_FALSE(logger.Write(std::string(c.record, 'n')));
    EXPECT_EQ(BackupNames().size(), c.rotates ? 1u : 0u);
    // A record of 5 bytes takes 6 with its end byte. After a rotation that is the whole file;
    // otherwise it comes on top of what was there, because the size of an existing file is taken
    // over at opening.
    EXPECT_EQ(logger.Size(), c.rotates ? 6 : c.existing + 6);
    EXPECT_EQ(Live().size(), static_cast<size_t>(logger.Size()));
  }
}

TEST_F(LogFileTest, CloseThenWriteAppendsToTheSameFile) {
  Logger logger(Settings());
  ASSERT_FALSE(logger.Write("one"));
  ASSERT_FALSE(logger.Close());
  EXPECT_FALSE(logger.Close());  // closing a closed logger is no error
  // Write opens the file again by itself after Close, and appends instead of truncating or
  // rotating.
  ASSERT_FALSE(logger.Write("two"));
  EXPECT_EQ(Live(), "one\x03two\x03");
  EXPECT_TRUE(BackupNames().empty());
}

TEST_F(LogFileTest, BackupNamesCarryTheRotationTime) {
  // 2026-12-23 04:26:40.123 UTC
  const auto t = platform::Clock::WallTime(std::chrono::seconds(1798000000)) + milliseconds(123);
  // The local form is worked out from the same instant through the platform's own conversion, so
  // the expected name is right in whatever time zone the test runs.
  const platform::LocalTime lt = platform::ToLocal(t);
  const std::string local = cvnlib::Format("%04d-%02d-%02dT%02d-%02d-%02d.123", lt.year, lt.month,
                                           lt.day, lt.hour, lt.minute, lt.second);
  // The stamp goes in front of the last extension and nowhere else: "my.app.log" keeps "my.app"
  // whole. A name without an extension gets the stamp at its end.
  struct Case {
    std::string file;
    bool local_time;
    std::string want;
  } cases[] = {
      {"cvnlv.log", false, "cvnlv-2026-12-23T04-26-40.123.log"},
      {"cvnlv.log", true, "cvnlv-" + local + ".log"},
      {"my.app.log", false, "my.app-2026-12-23T04-26-40.123.log"},
      {"noext", false, "noext-2026-12-23T04-26-40.123"},
  };
  for (const auto& c : cases) {
    LoggerSettings s;
    s.Filename = (dir_ / c.file).string();
    s.LocalTime = c.local_time;
    Logger logger(s);
    EXPECT_EQ(logger.BackupName(t), (dir_ / c.want).string());
  }
}

TEST_F(LogFileTest, TimeFromNameReadsOnlyBackupShapedNames) {
  std::chrono::system_clock::time_point t;
  // The prefix includes the dash and the extension includes the dot; what is left between them has
  // to be the stamp and nothing more. The result is read as UTC.
  ASSERT_FALSE(TimeFromName("cvnlv-2026-12-23T04-26-40.123.log", "cvnlv-", ".log", &t));
  EXPECT_EQ(t, platform::Clock::WallTime(std::chrono::seconds(1798000000)) + milliseconds(123));
  // 29 February exists in 2024, so this passes, while the same day in 2023 is among the refused
  // names below. The date is checked against the calendar, not just for its digits.
  ASSERT_FALSE(TimeFromName("cvnlv-2024-02-29T23-59-59.999.log.gz", "cvnlv-", ".log.gz", &t));

  EXPECT_EQ(TimeFromName("other-2026-12-23T04-26-40.123.log", "cvnlv-", ".log", &t)->Message,
            "mismatched prefix");
  EXPECT_EQ(TimeFromName("cvnlv-2026-12-23T04-26-40.123.txt", "cvnlv-", ".log", &t)->Message,
            "mismatched extension");
  // Refused in turn: text that is no time, month 13, a day that does not exist, hour 24, two
  // digits of milliseconds, a space in place of the T, an empty stamp, and a name whose end lacks
  // the dot of the extension. The clean-up depends on this strictness to leave foreign files
  // alone.
  for (const char* bad : {"cvnlv-notatime.log", "cvnlv-2026-13-01T00-00-00.000.log",
                          "cvnlv-2023-02-29T00-00-00.000.log", "cvnlv-2026-12-23T24-00-00.000.log",
                          "cvnlv-2026-12-23T04-26-40.12.log", "cvnlv-2026-12-23 04-26-40.123.log",
                          "cvnlv-.log", "cvnlv-log"}) {
    EXPECT_TRUE(TimeFromName(bad, "cvnlv-", ".log", &t)) << bad;
  }
}

TEST_F(LogFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  Logger logger(Settings());
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(logger.Write(cvnlib::Format("generation %d", i)));
    ASSERT_FALSE(logger.Rotate());  // the fake clock stands still
  }
  const auto names = BackupNames();
  ASSERT_EQ(names.size(), 3u);
  const auto now = clock_->WallNow();
  std::set<std::string> want;
  // When the name for the current millisecond is taken, the rotation moves on to the next free
  // one. Three rotations at one instant therefore end up at +0, +1 and +2 ms.
  for (int i = 0; i < 3; ++i)
    want.insert(fs::path(logger.BackupName(now + milliseconds(i))).filename());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
  // The names alone would not show an overwritten backup, so the three contents are compared as
  // well.
  std::set<std::string> contents;
  for (const auto& n : names) contents.insert(ReadFile(dir_ / n));
  EXPECT_EQ(contents,
            (std::set<std::string>{"generation 0\x03", "generation 1\x03", "generation 2\x03"}));
  EXPECT_EQ(Live(), "");
}

// One clean-up pass over a folder laid out by the case.
struct CleanupCase {
  std::string label;
  // Counts distinct rotation times, not files; 0 means no limit.
  int max_backups;
  // In days, measured from the time in the name; 0 means no limit. With 1, a backup of 23 hours
  // stays and one of 25 hours goes.
  int max_age;
  bool compress;
  std::vector<std::pair<std::string, int>> backups;  // name suffix (".log"/".log.gz"), age h
  std::vector<std::string> others;                   // files that are no backups
  std::vector<std::string> want;                     // names left afterwards (besides others)
};

class LogCleanupTest : public LogFileTest {};

TEST_F(LogCleanupTest, CleanupTable) {
  // Names by age in hours, in UTC as the clean-up reads them.
  auto name = [&](int age_h, const std::string& ext) {
    LoggerSettings s;
    s.Filename = (dir_ / "cvnlv.log").string();
    const std::string base =
        fs::path(Logger(s).BackupName(clock_->WallNow() - hours(age_h))).filename();
    // Cuts the four characters of ".log" so that the same stamp can carry either ".log" or
    // ".log.gz".
    return base.substr(0, base.size() - 4) + ext;
  };
  // In the first case the limit is 2: the pair at 1 h counts once and 2 h is the second, so 3 h
  // and 4 h go. In the compression case 30 h falls to the age limit and 3 h to the count, and just
  // the plain file that stays, 1 h, is compressed. In the case with unrelated files,
  // "cvnlv-notatime.log" stays because its stamp does not parse, and the one under sub/ because
  // the pass does not go into subfolders.
  const std::vector<CleanupCase> cases = {
      {"count limit, a .log/.gz pair counted once",
       2,
       0,
       false,
       {{".log", 1}, {".log.gz", 1}, {".log", 2}, {".log", 3}, {".log.gz", 4}},
       {},
       {name(1, ".log"), name(1, ".log.gz"), name(2, ".log")}},
      {"count not exceeded",
       3,
       0,
       false,
       {{".log", 1}, {".log", 2}, {".log.gz", 3}},
       {},
       {name(1, ".log"), name(2, ".log"), name(3, ".log.gz")}},
      {"removal by age, under the count",
       50,
       1,
       false,
       {{".log", 2}, {".log.gz", 23}, {".log", 25}, {".log.gz", 30}},
       {},
       {name(2, ".log"), name(23, ".log.gz")}},
      {"compression of what stays",
       2,
       1,
       true,
       {{".log", 1}, {".log.gz", 2}, {".log", 3}, {".log", 30}},
       {},
       {name(1, ".log.gz"), name(2, ".log.gz")}},
      {"unrelated files untouched",
       1,
       1,
       true,
       {{".log", 40}},
       {"cvnlv.log", "cvnlv-notatime.log", "notes.txt", "sub/" + name(50, ".log")},
       {}},
      {"nothing set: nothing happens",
       0,
       0,
       false,
       {{".log", 1}, {".log", 100}},
       {},
       {name(1, ".log"), name(100, ".log")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    std::map<std::string, std::string> content;
    for (const auto& [ext, age] : c.backups) {
      const std::string n = name(age, ext);
      content[n] = cvnlib::Format("backup %s\n", n);
      // Files named ".log.gz" get plain text here too. That works because the pass goes by names
      // and leaves files that are already compressed unread.
      WriteFile(dir_ / n, content[n]);
    }
    for (const auto& o : c.others) WriteFile(dir_ / o, "other " + o);

    LoggerSettings s;
    s.Filename = (dir_ / "cvnlv.log").string();
    s.MaxBackups = c.max_backups;
    s.MaxAge = c.max_age;
    s.Compress = c.compress;
    Logger logger(s);
    // Runs one pass directly, without a rotation to request it, so the folder can be checked as
    // soon as the call returns.
    EXPECT_FALSE(logger.MillRunOnce());

    std::vector<std::string> want = c.want;
    for (const auto& o : c.others) {
      // A file in the subfolder is no top-level name, so it is checked by its content alone.
      if (o.find('/') == std::string::npos) want.push_back(o);
      EXPECT_EQ(ReadFile(dir_ / o), "other " + o);
    }
    EXPECT_THAT(TopLevelNames(), UnorderedElementsAreArray(want));
    // A compressed backup decompresses to the bytes of its plain original.
    for (const auto& w : c.want) {
      if (!w.ends_with(".gz")) continue;
      const std::string plain = w.substr(0, w.size() - 3);
      // Limits the check to archives made by this pass: the plain file was laid out and the ".gz"
      // was not. The others hold plain text and could not be decompressed.
      if (content.count(plain) && !content.count(w)) {
        EXPECT_EQ(Gunzip(dir_ / w), content[plain]) << w;
      }
    }
  }
}

TEST_F(LogCleanupTest, CompressionKeepsPermissionBitsAndStreamsLargeFiles) {
  std::string big;
  // Over 3 MB of similar lines: large enough to need many reads, and repetitive enough to shrink
  // below a quarter.
  for (int i = 0; big.size() < 3 * kMiB; ++i) big += cvnlib::Format("record %d of the log\n", i);
  const fs::path src = dir_ / "src.log";
  WriteFile(src, big);
  fs::permissions(src, static_cast<fs::perms>(0640));
  ASSERT_FALSE(CompressLogFile(src.string(), src.string() + ".gz"));
  // The plain file is removed once its compressed copy is complete.
  EXPECT_FALSE(fs::exists(src));
  // The owner's bits are kept; group and others get none.
  EXPECT_EQ(fs::status(src.string() + ".gz").permissions(), static_cast<fs::perms>(0600));
  EXPECT_LT(fs::file_size(src.string() + ".gz"), big.size() / 4);
  EXPECT_EQ(Gunzip(src.string() + ".gz"), big);

  auto err = CompressLogFile((dir_ / "missing.log").string(), (dir_ / "missing.log.gz").string());
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message, HasSubstr("failed to open log file: "));
  // A source that cannot be opened must not leave an empty archive, which would look like a
  // backup.
  EXPECT_FALSE(fs::exists(dir_ / "missing.log.gz"));
}

TEST_F(LogCleanupTest, RotationRequestsACleanupThatRunsInTheBackground) {
  LoggerSettings s = Settings();
  s.MaxBackups = 2;
  s.Compress = true;
  Logger logger(s);
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(logger.Write(cvnlib::Format("gen %d\n", i)));
    ASSERT_FALSE(logger.Rotate());
    // Gives the backups stamps one second apart, so their order by age is clear.
    clock_->Advance(std::chrono::seconds(1));
  }
  // Requests that found the one slot taken were dropped; one more pass settles the folder.
  logger.WaitForCleanup();
  // The wait before this has freed the slot, so this request is sure to be taken. The live file is
  // empty at this point, so the rotation adds an empty backup as the newest one. With a limit of
  // 2, that one and "gen 4" are what remains.
  ASSERT_FALSE(logger.Rotate());
  logger.WaitForCleanup();
  const auto names = BackupNames();
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names) EXPECT_TRUE(n.ends_with(".log.gz")) << n;
  std::set<std::string> contents;
  for (const auto& n : names) contents.insert(Gunzip(dir_ / n));
  EXPECT_EQ(contents, (std::set<std::string>{"", "gen 4\n\x03"}));
}

TEST_F(LogFileTest, ConcurrentWritersAcrossRotationsLeaveEveryRecordWhole) {
  Logger logger(Settings(1));
  constexpr int kThreads = 8;
  constexpr int kRecords = 600;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // The length follows from the thread and record numbers, so the reader below can work it
        // out again from the head alone. For T1-2 it is 100 + (131 + 194) % 2000 = 425 letters
        // "b". Lengths stay between 100 and 2099.
        const size_t fill = 100 + (t * 131 + i * 97) % 2000;
        const std::string rec =
            cvnlib::Format("T%d-%d:", t, i) + std::string(fill, static_cast<char>('a' + t)) + "\n";
        // Failures are just counted here and asserted after the joins, so a failing writer does
        // not end the test while other threads still run.
        if (logger.Write(rec)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  const auto backups = BackupNames();
  EXPECT_GE(backups.size(), 3u);  // about 6 MB went through a 1 MB file
  std::map<std::string, int> seen;
  auto check_file = [&](const fs::path& p) {
    const std::string data = ReadFile(p);
    // One byte above the limit is possible when a record fills the file exactly and its end byte
    // follows.
    EXPECT_LE(data.size(), static_cast<size_t>(kMiB + 1)) << p;
    // Besides checking the last record, this keeps the loop below finite: with an end byte in last
    // place, find cannot fail. Without it, npos + 1 would wrap to 0 and the loop would start over
    // forever. An empty file is allowed, as a rotation may leave one.
    ASSERT_TRUE(data.empty() || data.back() == '\x03') << p;
    size_t start = 0;
    while (start < data.size()) {
      const size_t end = data.find('\x03', start);
      const std::string rec = data.substr(start, end - start);
      start = end + 1;
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(rec.c_str(), "T%d-%d:", &t, &i), 2) << rec.substr(0, 40);
      const std::string head = cvnlib::Format("T%d-%d:", t, i);
      const size_t fill = 100 + (t * 131 + i * 97) % 2000;
      // Rebuilds the whole record from its head and compares, so a cut record, or one mixed with
      // another thread's bytes, does not pass.
      ASSERT_EQ(rec, head + std::string(fill, static_cast<char>('a' + t)) + "\n");
      ++seen[head];
    }
  };
  for (const auto& b : backups) check_file(dir_ / b);
  check_file(dir_ / "cvnlv.log");
  // 8 * 600 = 4800 different heads means that no record was lost, in a rotation or otherwise. The
  // loop after it shows that none was stored twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
  for (const auto& [head, count] : seen) EXPECT_EQ(count, 1) << head;
}

// --- the writer and the process-wide set-up ---

TEST(LogSettingsTest, RunModeTable) {
  // An empty mode gets the same settings as DEV, so a process without a configured mode writes the
  // small debug log.
  struct Case {
    std::string mode;
    std::string file;
    int max_size, max_backups;
  } cases[] = {
      {"PROD", "cvnlv.log", 100, 50},
      {"STAGE", "cvnlv.log", 50, 10},
      {"DEV", "cvnlv_debug.log", 10, 5},
      {"", "cvnlv_debug.log", 10, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const LoggerSettings s = LogSettingsForRunMode(c.mode, "/var/log/linvarro");
    EXPECT_EQ(s.Filename, "/var/log/linvarro/" + c.file);
    EXPECT_EQ(s.MaxSize, c.max_size);
    EXPECT_EQ(s.MaxBackups, c.max_backups);
    EXPECT_EQ(s.MaxAge, 1);
    EXPECT_TRUE(s.LocalTime);
    EXPECT_TRUE(s.Compress);
    EXPECT_EQ(s.LogEndCharacter, 0x03);
  }
  // Without a folder the name stays relative, with no slash in front that would put it in the root
  // folder.
  EXPECT_EQ(LogSettingsForRunMode("PROD", "").Filename, "cvnlv.log");
}

TEST_F(LogFileTest, ARecordTheFileRefusesStillReachesTheConsole) {
  // A plain file in the place of the folder makes creating the directory fail whatever the user's
  // rights are.
  WriteFile(dir_ / "blocker", "a file where the log folder should be");
  LoggerSettings s = Settings();
  s.Filename = (dir_ / "blocker" / "cvnlv.log").string();
  LogWriter writer(std::make_shared<Logger>(s), /*console=*/true);
  testing::internal::CaptureStdout();
  auto err = writer.Write("still shown\n");
  const std::string out = testing::internal::GetCapturedStdout();
  // The file's error is still returned to the caller, although the console copy was printed.
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message, HasSubstr("can't make directories for new logfile: "));
  EXPECT_EQ(out, "still shown\n");
  // The next record tries the opening again.
  fs::remove(dir_ / "blocker");
  testing::internal::CaptureStdout();
  // The failed opening left nothing behind that blocks the same writer: it makes the folder and
  // the file now. The refused record is not stored later.
  EXPECT_FALSE(writer.Write("now stored\n"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "now stored\n");
  EXPECT_EQ(ReadFile(dir_ / "blocker" / "cvnlv.log"), "now stored\n\x03");
}

class InitLogWriterTest : public LogFileTest {
 protected:
  void TearDown() override {
    // Comes first, so that no background task is still logging or using the folder when the output
    // is reset and the base class tears down.
    WaitForLogTasks();
    SetInteractiveCheck(nullptr);
    cvnlib::SetLogOutput(nullptr);
    LogFileTest::TearDown();
  }
};

TEST_F(InitLogWriterTest, InteractiveRuleAndProcessWideOutput) {
  // The log folder starts empty, so the upload started 5 s later finds nothing to send.
  struct Case {
    // The banner depends on both values: under a service PROD prints none, while DEV does. Whether
    // records are copied to the console depends on the interactive check, not on the mode.
    std::string mode;
    bool interactive;
    std::string banner;
    std::string file;
  } cases[] = {
      {"PROD", true, "Running Interactive in terminal.\n", "cvnlv.log"},
      {"PROD", false, "", "cvnlv.log"},
      {"DEV", false, "Running Under service.\n", "cvnlv_debug.log"},
  };
  // The run mode belongs to the whole process and is put back at the end for the tests that
  // follow.
  const std::string mode_before = cvnlib::GlLibRunMode();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.interactive ? " interactive" : " service"));
    fs::remove_all(dir_);
    cvnlib::SetGlLibRunMode(c.mode);
    SetInteractiveCheck([&] { return c.interactive; });
    const auto started = clock_->WallNow();

    // Capturing has to begin before the set-up, because the banner is printed during it.
    testing::internal::CaptureStdout();
    InitLogWriterIn(dir_.string());
    const auto writer = GlLogWriter();
    ASSERT_TRUE(writer);
    ASSERT_FALSE(writer->Write("record one\n"));
    // Goes through the library's own log call, not the writer, to show that the set-up has also
    // made the writer the process-wide output.
    cvnlib::LOGInfo("through the log call %d", 7);
    const std::string out = testing::internal::GetCapturedStdout();

    // The upload starts 5 s later and, finding no backup, rotates the live file.
    WaitForLogTasks();
    EXPECT_TRUE(GlLogSyncer());
    // The fake clock otherwise stands still, so an advance of 5 s or more shows that the delay
    // before the upload was taken on it.
    EXPECT_GE(clock_->WallNow() - started, std::chrono::seconds(5));

    ASSERT_TRUE(GlFileLogger());
    // The upload's rotation has requested a clean-up that may be compressing the backup; wait
    // until it is done before reading the files.
    GlFileLogger()->WaitForCleanup();
    EXPECT_EQ(GlFileLogger()->Settings().Filename, (dir_ / c.file).string());
    // The records may sit in a backup by now, so the live file alone would not do for this search.
    const std::string file = AllLogText(c.file);
    EXPECT_THAT(file, HasSubstr("record one\n\x03"));
    EXPECT_THAT(file, testing::ContainsRegex("INFO \\[/ [^]]*log_file_test.cpp:[0-9]+\\] through "
                                             "the log call 7\n\x03"));
    if (c.interactive) {
      EXPECT_THAT(out, testing::StartsWith(c.banner + "record one\n"));
      EXPECT_THAT(out, HasSubstr("through the log call 7\n"));
      EXPECT_EQ(out.find('\x03'), std::string::npos);  // the console copy has no end byte
    } else {
      // An exact match: beyond the banner, neither record may show up on the console under a
      // service.
      EXPECT_EQ(out, c.banner);
    }
  }
  cvnlib::SetGlLibRunMode(mode_before);
}

}  // namespace
}  // namespace app::util
