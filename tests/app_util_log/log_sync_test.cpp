// The log upload against the simulated host over loopback HTTPS: which backups go up in
// which order, what each upload carries, what stays, and when the live file is rotated.
#include "app/util/log_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/util/log_file.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "log_test_util.hpp"
#include "sim/host_sim.hpp"
#include "sim/host_sim_write_log.hpp"

namespace app::util {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

class LogSyncTest : public LogTestBase {
 protected:
  void SetUp() override {
    LogTestBase::SetUp();
    std::string err;
    ASSERT_TRUE(host_.Start(&err)) << err;
    route_ = sim::AddWriteLogRoute(host_);
    // A host that has stopped: nothing answers on its port any more.
    ASSERT_TRUE(closed_.Start(&err)) << err;
    closed_.Stop();

    hosts_before_ = GetHostClientSettings();
    upload_before_ = GetLogUploadSettings();
    mode_before_ = cvnlib::GlLibRunMode();
    cvnlib::SetGlLibRunMode("PROD");
    previous_output_ = cvnlib::SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(lines_mu_);
      lines_.emplace_back(line);
    });
    UseHosts(host_.host(), Unreachable(), Unreachable());

    LoggerSettings s;
    s.Filename = (dir_ / "cvnlv.log").string();
    s.MaxSize = 1;
    s.MaxBackups = 50;
    s.LocalTime = true;
    s.LogEndCharacter = 0x03;
    logger_ = std::make_shared<Logger>(s);
  }
  void TearDown() override {
    cvnlib::SetLogOutput(previous_output_);
    cvnlib::SetGlLibRunMode(mode_before_);
    SetHostClientSettings(hosts_before_);
    SetLogUploadSettings(upload_before_);
    host_.Stop();
    logger_.reset();
    LogTestBase::TearDown();
  }

  std::string Unreachable() { return closed_.host(); }

  void UseHosts(const std::string& prod, const std::string& stage, const std::string& dev) {
    HostClientSettings hosts = hosts_before_;
    hosts.production_host = prod;
    hosts.staging_host = stage;
    hosts.ca_file = host_.ca_file();
    SetHostClientSettings(hosts);
    LogUploadSettings upload;
    upload.dev_host = dev;
    SetLogUploadSettings(upload);
  }

  // A backup of the live file rotated `age_h` hours ago, in the logger's naming.
  std::string MakeBackup(int age_h, const std::string& data, bool gz = false) {
    std::string name = fs::path(logger_->BackupName(clock_->WallNow() - hours(age_h))).filename();
    if (gz) name += ".gz";
    WriteFile(dir_ / name, data);
    return name;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(lines_mu_);
    return lines_;
  }
  int CountLines(const std::string& needle) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // The file part of an upload.
  static sim::MultipartPart FilePart(const sim::WriteLogUpload& u) {
    for (const auto& p : u.parts) {
      if (p.name == "log") return p;
    }
    return sim::MultipartPart{"<none>", "<no file part>", "", "", false};
  }
  // The file names of the uploads in the order the host got them.
  std::vector<std::string> UploadedNames() {
    std::vector<std::string> names;
    for (const auto& u : route_->Uploads()) names.push_back(FilePart(u).filename);
    return names;
  }
  std::string UploadedData(size_t i) {
    const auto uploads = route_->Uploads();
    return i < uploads.size() ? FilePart(uploads[i]).data : "<no upload>";
  }

  sim::HostSim host_;
  sim::HostSim closed_;
  std::shared_ptr<sim::WriteLogRoute> route_;
  HostClientSettings hosts_before_;
  LogUploadSettings upload_before_;
  std::shared_ptr<Logger> logger_;
  std::string mode_before_;
  cvnlib::LogOutput previous_output_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogSyncTest, AcceptedBackupsGoAwayARefusedOneStaysAndTheLiveFileRotates) {
  const std::string newest = MakeBackup(1, "newest backup\n\x03");
  const std::string middle = MakeBackup(2, "middle backup\n\x03", /*gz=*/true);
  const std::string oldest = MakeBackup(3, "oldest backup\n\x03");
  WriteFile(dir_ / "notes.txt", "not a backup");
  ASSERT_FALSE(logger_->Write("live record\n"));
  route_->SetStatusScript({200, 500, 200});

  LogSyncer syncer;
  syncer.SyncLog(logger_);

  EXPECT_THAT(UploadedNames(), ElementsAre(newest, middle, oldest));
  const auto uploads = route_->Uploads();
  ASSERT_EQ(uploads.size(), 3u);
  for (auto u : uploads) {
    SCOPED_TRACE(FilePart(u).filename);
    // The file part "log" and the two text fields.
    ASSERT_EQ(u.parts.size(), 3u);
    std::map<std::string, std::string> fields;
    for (const auto& p : u.parts) {
      EXPECT_EQ(p.has_filename, p.name == "log") << p.name;
      if (p.name != "log") fields[p.name] = p.data;
    }
    EXPECT_EQ(fields,
              (std::map<std::string, std::string>{{"author", "Corvane"}, {"title", "Linvarro"}}));
    EXPECT_THAT(u.headers.at("content-type"),
                testing::StartsWith("multipart/form-data; boundary="));
    // The standard host headers.
    EXPECT_THAT(u.headers["user-agent"], testing::StartsWith("Corvane linvarro/"));
    EXPECT_EQ(u.headers["appname"], "CvnProlin");
    EXPECT_THAT(u.headers["cvnversion"], testing::StartsWith("Corvane linvarro/"));
    EXPECT_EQ(u.headers.count("authorization"), 0u);
    EXPECT_EQ(u.headers.count("expect"), 0u);
  }
  // The bytes go up unchanged, a compressed backup still compressed.
  EXPECT_EQ(UploadedData(0), "newest backup\n\x03");
  EXPECT_EQ(UploadedData(1), "middle backup\n\x03");

  // Only the refused one stays; the live file became a new backup and starts empty.
  std::vector<std::string> backups = BackupNames();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(std::count(backups.begin(), backups.end(), middle), 1);
  const std::string rotated = backups[0] == middle ? backups[1] : backups[0];
  EXPECT_EQ(ReadFile(dir_ / rotated), "live record\n\x03");
  EXPECT_EQ(ReadFile(dir_ / "cvnlv.log"), "");
  EXPECT_EQ(ReadFile(dir_ / "notes.txt"), "not a backup");
  EXPECT_EQ(CountLines("Prev Sync Error"), 0);

  // The next run sends the one left over and the new backup.
  route_->SetStatusScript({});
  syncer.SyncLog(logger_);
  EXPECT_EQ(UploadedNames().size(), 5u);
  EXPECT_EQ(BackupNames().size(), 1u);  // the rotation of the second run
}

TEST_F(LogSyncTest, UnreachableHostEndsTheRunAtTheNewestBackupWithoutRotation) {
  const std::string newest = MakeBackup(1, "a");
  const std::string older = MakeBackup(2, "b");
  ASSERT_FALSE(logger_->Write("live\n"));
  UseHosts(Unreachable(), host_.host(), host_.host());

  LogSyncer syncer;
  syncer.SyncLog(logger_);

  EXPECT_THAT(UploadedNames(), IsEmpty());
  EXPECT_EQ(CountLines("LogUploadRequest err "), 1);  // one attempt: the newest backup
  EXPECT_EQ(CountLines("Prev Sync Error: "), 1);
  EXPECT_THAT(BackupNames(), testing::UnorderedElementsAre(newest, older));
  EXPECT_EQ(ReadFile(dir_ / "cvnlv.log"), "live\n\x03");  // not rotated
  for (const auto& l : Lines()) {
    if (l.find("Prev Sync Error: ") != std::string::npos) {
      EXPECT_THAT(l, HasSubstr("/v1/write_log"));
      EXPECT_THAT(l, testing::Not(HasSubstr("ERROR [")));  // the plain log, no level prefix
    }
  }
}

TEST_F(LogSyncTest, TheEndpointFollowsTheRunMode) {
  for (const std::string mode : {"PROD", "STAGE", "DEV"}) {
    SCOPED_TRACE(mode);
    cvnlib::SetGlLibRunMode(mode);
    const std::string here = host_.host(), none = Unreachable();
    UseHosts(mode == "PROD" ? here : none, mode == "STAGE" ? here : none,
             mode == "DEV" ? here : none);
    EXPECT_EQ(LogUploadURL(mode), "https://" + here + "/v1/write_log");
    const size_t before = route_->Uploads().size();
    MakeBackup(1, mode);
    LogSyncer syncer;
    syncer.SyncLog(logger_);
    ASSERT_EQ(route_->Uploads().size(), before + 1);
    EXPECT_EQ(UploadedData(before), mode);
    EXPECT_EQ(CountLines("Prev Sync Error"), 0);
    // The run's rotation left a backup for the next mode's run: take it out of the way.
    for (const auto& b : BackupNames()) fs::remove(dir_ / b);
  }
}

TEST_F(LogSyncTest, TwoRunsAtOnceTakeTurns) {
  MakeBackup(1, "one");
  MakeBackup(2, "two");
  ASSERT_FALSE(logger_->Write("live\n"));
  route_->SetDelay(std::chrono::milliseconds(50));

  LogSyncer syncer;
  std::thread first([&] { syncer.SyncLog(logger_); });
  std::thread second([&] { syncer.SyncLog(logger_); });
  first.join();
  second.join();

  EXPECT_EQ(route_->MaxInFlight(), 1);
  // The first run sent both backups and rotated; the second sent that rotation's backup
  // (and rotated the empty live file). No file went up twice.
  const auto names = UploadedNames();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3u);
  EXPECT_EQ(UploadedData(2), "live\n\x03");
  EXPECT_EQ(CountLines("Prev Sync Error"), 0);
}

TEST_F(LogSyncTest, NoBackupsSendsNothingAndRotatesForTheNextRun) {
  ASSERT_FALSE(logger_->Write("only live\n"));
  LogSyncer syncer;
  syncer.SyncLog(logger_);
  EXPECT_THAT(UploadedNames(), IsEmpty());
  ASSERT_EQ(BackupNames().size(), 1u);

  syncer.SyncLog(logger_);
  ASSERT_EQ(route_->Uploads().size(), 1u);
  EXPECT_EQ(UploadedData(0), "only live\n\x03");
}

TEST_F(LogSyncTest, ABackupCompressedDuringTheRunIsSentByTheNextRun) {
  const std::string newest = MakeBackup(1, "first\n");
  const std::string older = MakeBackup(2, "second\n");
  // While the newest is on its way, the clean-up compresses the older one.
  const fs::path older_path = dir_ / older;
  route_->OnUpload([older_path](const sim::WriteLogUpload&) {
    if (fs::exists(older_path)) {
      (void)CompressLogFile(older_path.string(), older_path.string() + ".gz");
    }
  });
  ASSERT_FALSE(logger_->Write("live\n"));

  LogSyncer syncer;
  syncer.SyncLog(logger_);
  EXPECT_THAT(UploadedNames(), ElementsAre(newest));
  EXPECT_EQ(CountLines("Open Error Path: [" + older_path.string() + "]"), 1);
  EXPECT_EQ(CountLines("Prev Sync Error: "), 1);
  EXPECT_EQ(ReadFile(dir_ / "cvnlv.log"), "live\n\x03");  // no rotation in a failed run

  route_->OnUpload(nullptr);
  syncer.SyncLog(logger_);
  EXPECT_THAT(UploadedNames(), ElementsAre(newest, older + ".gz"));
  EXPECT_EQ(BackupNames().size(), 1u);  // the rotation of the second run
}

TEST_F(LogSyncTest, ALargeBackupGoesUpWhole) {
  std::string big;
  for (int i = 0; big.size() < 8 * 1024 * 1024; ++i) big += cvnlib::Format("line %d\n", i);
  const std::string name = MakeBackup(1, big);
  LogSyncer syncer;
  syncer.SyncLog(logger_);
  ASSERT_EQ(route_->Uploads().size(), 1u);
  EXPECT_EQ(UploadedNames()[0], name);
  EXPECT_TRUE(UploadedData(0) == big);
  EXPECT_FALSE(fs::exists(dir_ / name));
}

TEST_F(LogSyncTest, WithoutALoggerTheRunFails) {
  LogSyncer syncer;
  syncer.SyncLog(nullptr);
  EXPECT_EQ(CountLines("Prev Sync Error: Logger is nil"), 1);
}

}  // namespace
}  // namespace app::util
