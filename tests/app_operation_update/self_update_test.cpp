// The bridge's own update against a simulated update server: the version order, the manifest
// by run mode, a signed newer build put in place and the restart once the terminal is free,
// and every way a download must leave the executable byte for byte as it was.
#include "app/operation/self_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/crypto/update_signature.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/operation_lock.hpp"
#include "app/util/progress.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "sim/host_sim_fixture.hpp"
#include "sim/host_sim_update.hpp"
#include "support/temp_dir.hpp"

namespace updatetest {
namespace {

namespace fs = std::filesystem;
namespace op = app::operation;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kFolder = "/up/linvarro_dev";
// The two builds differ in first line, fill byte and length (3012 and 5012 bytes), so a partly
// written or mixed file equals neither of them.
const std::string kOldBuild = "#!old build\n" + std::string(3000, 'o');
const std::string kNewBuild = "#!new build\n" + std::string(5000, 'n');

// Runs a command line (no shell words in it) and gives its exit code.
int RunTool(const std::string& tool, const std::vector<std::string>& args) {
  std::string line = tool;
  // Single quotes keep the shell from splitting or expanding an argument, so no argument may hold
  // a single quote itself. The tool path goes in unquoted and must have no spaces.
  for (const auto& a : args) line += " '" + a + "'";
  line += " >/dev/null 2>&1";
  const int rc = std::system(line.c_str());
  // std::system gives a wait status, not an exit code. A tool ended by a signal yields -1, which
  // no real exit code (0 to 255) can equal.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A failed read is recorded as a test failure but does not stop the caller, which goes on with
// whatever is in data.
std::string Read(const std::string& path) {
  std::string data, error;
  EXPECT_TRUE(platform::ReadWholeFile(path, &data, &error)) << error;
  return data;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, but TearDown still runs.
    ASSERT_TRUE(env_.ok()) << env_.error();
    dir_ = support::TempDir("self-update");
    target_ = dir_ + "/linvarro";
    ASSERT_TRUE(platform::WriteFileAtomic(target_, kOldBuild, 0755, nullptr));
    op::SetSelfUpdateTarget(target_);
    restarts_ = 0;
    op::SetRestartHook([this] {
      // True when the lock is held under the restart's own name at the moment of the call, which
      // means the sale has let go of it. It is stored before the counter goes up, so a test that
      // has seen restarts_ reach 1 reads the final value.
      lock_free_at_restart_ = app::data::OperationLockOwner() == op::kLockRestart;
      ++restarts_;
    });
    std::string error;
    // A fresh key pair for each test: the private half signs in Publish, the public half is what
    // the updater checks against.
    ASSERT_TRUE(app::crypto::NewUpdateKeyPair(&private_key_, &public_key_, &error)) << error;
    op::SetUpdatePublisherKey(public_key_);
    op::SetGlUpdateServerHost(host().host());
    for (const char* p : {"/linvarro.json", "/linvarro", "/linvarro.sig"}) {
      host().SetTokenFree(std::string(kFolder) + p, true);
    }
    // A message without a percent is kept as -1, so it would show up in an exact comparison of the
    // list. The mutex is needed because update checks may report from several threads.
    previous_sink_ = app::util::SetProgressSink([this](const std::string& m) {
      std::lock_guard<std::mutex> lk(mu_);
      progress_.push_back(nlohmann::json::parse(m).value("percent", -1));
    });
    Publish("1.0.10.1", kNewBuild);
  }

  // The order matters: the restart hook and the progress sink both capture this fixture, so the
  // lock is waited for first and only then are they taken off. The wait's result is ignored, so
  // cleanup goes on after five seconds at the latest.
  void TearDown() override {
    // The restart task may still be looking for the lock.
    WaitFor([] { return !app::data::IsOperationLocked(); });
    app::util::SetProgressSink(previous_sink_);
    op::SetRestartHook(nullptr);
    op::SetSelfUpdateTarget("");
    op::SetUpdatePublisherKey("");
    // AFailedApplyRollsBack ends with a fault still set. Left in place, it would break the apply
    // in the next test.
    platform::SetReplaceFaultForTest(platform::ReplaceStep::None);
    // With an error code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  sim::HostSim& host() { return env_.host(); }

  // The manifest names `version`; the executable and its signature are served.
  void Publish(const std::string& version, const std::string& build,
               std::optional<std::string> signature = std::nullopt) {
    op::LinvarAppVersion m;
    m.Version = version;
    // Only the PathLinux address gets a reply below. Path names another file, so an updater that
    // picked it would not receive this build.
    m.PathLinux = host().base_url() + kFolder + "/linvarro";
    m.Path = host().base_url() + kFolder + "/linvarro.exe";
    host().SetReply(std::string(kFolder) + "/linvarro.json", sim::HostReply::Json(op::ToJSON(m)));
    host().SetReply(std::string(kFolder) + "/linvarro",
                    sim::HostReply::Text(build, 200, "application/octet-stream"));
    // Without an explicit signature the build is signed correctly for this version. Tests pass
    // their own to get one that does not match.
    if (!signature) signature = Sign(version, build, private_key_);
    host().SetReply(std::string(kFolder) + "/linvarro.sig", sim::HostReply::Text(*signature));
  }

  static std::string Sign(const std::string& version, const std::string& build,
                          const std::string& key) {
    app::crypto::Sha256 h;
    h.Update(build.data(), build.size());
    std::string sig, error;
    EXPECT_TRUE(app::crypto::SignUpdate(key, version, h.FinalHex(), &sig, &error)) << error;
    return sig;
  }

  template <class F>
  static bool WaitFor(F cond, std::chrono::milliseconds limit = 5000ms) {
    // The steady clock keeps the limit right when the wall clock is changed. The condition is
    // tested before the deadline, so one that already holds succeeds whatever the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Gives a copy made under the lock, so the caller can compare it while messages may still
  // arrive.
  std::vector<int> Progress() {
    std::lock_guard<std::mutex> lk(mu_);
    return progress_;
  }

  sim::HostTestEnv env_;
  std::string dir_, target_, private_key_, public_key_;
  // Atomic because the hook may run on another thread while the test polls these two.
  std::atomic<int> restarts_{0};
  std::atomic<bool> lock_free_at_restart_{false};
  std::mutex mu_;
  std::vector<int> progress_;
  app::util::ProgressSink previous_sink_;
};

TEST_F(SelfUpdate, OnlyANewerVersionIsFetched) {
  struct Case {
    std::string running, offered, lang, message;
  };
  // Version parts compare as numbers: 60 is below 153, although as text "60" would sort after
  // "153". An equal version is not newer either. The last case repeats the first to show the
  // message following AppLang.
  const Case cases[] = {
      {"1.0.4.153", "1.0.4.60", "en", "Up to date [1.0.4.153]"},
      {"1.0.4.153", "1.0.4.153", "en", "Up to date [1.0.4.153]"},
      {"1.0.4.153", "1.0.4.60", "mn", "Сүүлийн [1.0.4.153] хувилбар ажиллаж байна."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    app::data::SetGlBuildInfo(c.running, "DEV", "2099-01-01 No Setup");
    app::data::ChangeConfigNoSave([&](app::data::SysConfigData& s) { s.AppLang = c.lang; });
    Publish(c.offered, kNewBuild);
    const op::SelfUpdateResult r = op::UpdateCheck("FromCron");
    EXPECT_FALSE(r.updated);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.message, c.message);
    // The manifest alone must settle the question, so the executable is never requested.
    EXPECT_EQ(host().Count(std::string(kFolder) + "/linvarro"), 0u);
  }
  EXPECT_TRUE(Read(target_) == kOldBuild);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(SelfUpdate, TheManifestFolderFollowsTheRunMode) {
  struct Case {
    std::string mode, path;
  };
  // TEST has no folder of its own and reads the same manifest as PROD.
  const Case cases[] = {{"STAGE", "/up/linvarro_stage/linvarro.json"},
                        {"DEV", "/up/linvarro_dev/linvarro.json"},
                        {"PROD", "/up/linvarro/linvarro.json"},
                        {"TEST", "/up/linvarro/linvarro.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    host().SetTokenFree(c.path, true);
    // PROD and TEST share a path, so without clearing the requests the last case would count 2.
    host().ClearRequests();
    app::data::SetGlBuildInfo("1.0.4.60", c.mode, "x");
    (void)op::selfUpdateOperation();
    EXPECT_EQ(host().Count(c.path), 1u);
  }
}

TEST_F(SelfUpdate, ASignedNewerBuildReplacesTheExecutableAndRestartsOnceTheLockIsFree) {
  app::data::SetGlBuildInfo("1.0.4.153", "DEV", "x");
  // The lock is taken before the update so that the restart has something to wait for.
  ASSERT_FALSE(app::data::LockOperation("SALE"));
  const op::SelfUpdateResult r = op::UpdateCheck("POS-1");
  EXPECT_TRUE(r.updated);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.message, "Хувилбар амжилттай шинэчиллээ [1.0.10.1].");
  EXPECT_TRUE(Read(target_) == kNewBuild);
  // The replaced build stays beside the new one as .old, while the working files .new and
  // .download must be gone.
  EXPECT_TRUE(Read(target_ + ".old") == kOldBuild);
  EXPECT_FALSE(fs::exists(target_ + ".new"));
  EXPECT_FALSE(fs::exists(target_ + ".download"));
  struct stat st {};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  // The new file must keep the execute bits, or the restart could not run it. The mask drops the
  // file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_THAT(Progress(), ElementsAre(10, 60, 100));

  // The sale still holds the terminal: no restart yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(restarts_, 0);
  app::data::UnlockOperation();
  EXPECT_TRUE(WaitFor([this] { return restarts_ == 1; }));
  EXPECT_TRUE(lock_free_at_restart_);
  // The restart came back (it did not end the process): the lock is given back.
  EXPECT_TRUE(WaitFor([] { return !app::data::IsOperationLocked(); }));
  // Leaves time for a wrong second restart to show before the count is checked again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(restarts_, 1);

  // A second check before the restart does not fetch the same build again.
  const op::SelfUpdateResult again = op::UpdateCheck("POS-1");
  EXPECT_FALSE(again.updated);
  EXPECT_FALSE(again.err);
  EXPECT_EQ(host().Count(std::string(kFolder) + "/linvarro"), 1u);
}

TEST_F(SelfUpdate, ADownloadThatFailsItsCheckLeavesTheExecutableAsItWas) {
  std::string other_key, other_public, error;
  ASSERT_TRUE(app::crypto::NewUpdateKeyPair(&other_key, &other_public, &error));
  // Signed with the right publisher key, so only the version bound into the signature can give it
  // away.
  const std::string older = "#!older signed build\n";
  sim::HostReply cut = sim::HostReply::Text(kNewBuild, 200, "application/octet-stream");
  cut.drop = true;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code, message, text;
  };
  const std::string exe = std::string(kFolder) + "/linvarro";
  // Replies stay set from one case to the next, so a case that needs good files calls Publish
  // first and then spoils one of them. Code 009 stands for a failed download or signature, 008 for
  // a failed version check. An empty text accepts any error message.
  const Case cases[] = {
      {"signed by another key",
       [&] { Publish("1.0.10.1", kNewBuild, Sign("1.0.10.1", kNewBuild, other_key)); }, "009",
       "Хувилбар татахад алдаа гарлаа.", "does not verify"},
      {"signature of another file",
       [&] { Publish("1.0.10.1", kNewBuild, Sign("1.0.10.1", kOldBuild, private_key_)); }, "009",
       "Хувилбар татахад алдаа гарлаа.", "does not verify"},
      {"an older signed build offered as newer",
       [&] { Publish("1.0.10.1", older, Sign("1.0.4.50", older, private_key_)); }, "009",
       "Хувилбар татахад алдаа гарлаа.", "does not verify"},
      {"no signature",
       [&] {
         Publish("1.0.10.1", kNewBuild);
         host().SetReply(exe + ".sig", sim::HostReply::Status(404));
       },
       "009", "Хувилбар татахад алдаа гарлаа.", "signature"},
      {"garbled signature", [&] { Publish("1.0.10.1", kNewBuild, "%%%not base64"); }, "009",
       "Хувилбар татахад алдаа гарлаа.", "64 bytes"},
      {"executable 404",
       [&] {
         Publish("1.0.10.1", kNewBuild);
         host().SetReply(exe, sim::HostReply::Status(404));
       },
       "009", "Хувилбар татахад алдаа гарлаа.", "404"},
      {"executable cut off",
       [&] {
         Publish("1.0.10.1", kNewBuild);
         host().SetReply(exe, cut);
       },
       "009", "Хувилбар татахад алдаа гарлаа.", ""},
      {"no publisher key",
       [&] {
         Publish("1.0.10.1", kNewBuild);
         op::SetUpdatePublisherKey("");
       },
       "009", "Хувилбар татахад алдаа гарлаа.", "no update publisher key"},
      {"manifest is no JSON",
       [&] {
         host().SetReply(std::string(kFolder) + "/linvarro.json", sim::HostReply::Text("<html>"));
       },
       "008", "Хувилбар шалгахад алдаа гарлаа.", "Version check error"},
      {"manifest nested too deeply",
       [&] {
         // 100000 brackets that are opened and never closed: the parse must end in the ordinary
         // 008 error and not exhaust the stack.
         host().SetReply(std::string(kFolder) + "/linvarro.json",
                         sim::HostReply::Text(std::string(100000, '['), 200, "application/json"));
       },
       "008", "Хувилбар шалгахад алдаа гарлаа.", "Version check error"},
      {"server unreachable", [&] { op::SetGlUpdateServerHost("127.0.0.1:1"); }, "008",
       "Хувилбар шалгахад алдаа гарлаа.", "Connection Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases change the key or the server, so both are put back before each arrange, whose own
    // change must come last.
    op::SetUpdatePublisherKey(public_key_);
    op::SetGlUpdateServerHost(host().host());
    c.arrange();
    const auto started = std::chrono::steady_clock::now();
    const op::SelfUpdateResult r = op::UpdateCheck("FromCron");
    // A dropped or refused connection must end in an error soon, not in a long wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(r.updated);
    // Fatal because the next lines dereference the error. It also ends the remaining cases.
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_THAT(r.err->Message, HasSubstr(c.text));
    EXPECT_TRUE(Read(target_) == kOldBuild);
    EXPECT_FALSE(fs::exists(target_ + ".download"));
    EXPECT_FALSE(fs::exists(target_ + ".new"));
  }
  EXPECT_EQ(restarts_, 0);
}

TEST_F(SelfUpdate, AFailedApplyRollsBack) {
  // One fault for each step of the replacement, from writing the new file to reading it back.
  const platform::ReplaceStep steps[] = {
      platform::ReplaceStep::WriteNew, platform::ReplaceStep::KeepOld,
      platform::ReplaceStep::Rename, platform::ReplaceStep::ReadBack};
  for (const auto step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    platform::SetReplaceFaultForTest(step);
    // The download and its signature are good here, so the error can only come from putting the
    // file in place.
    const op::SelfUpdateResult r = op::UpdateCheck("FromCron");
    EXPECT_FALSE(r.updated);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Code, "008");
    EXPECT_EQ(r.message, "Хувилбар шинэчилэхэд алдаа гарлаа.");
    EXPECT_THAT(r.err->Message, HasSubstr("Update apply error"));
    EXPECT_TRUE(Read(target_) == kOldBuild);
    EXPECT_FALSE(fs::exists(target_ + ".new"));
  }
  EXPECT_EQ(restarts_, 0);
}

TEST_F(SelfUpdate, ChecksAtTheSameTimeApplyOnce) {
  app::data::SetGlBuildInfo("1.0.4.153", "DEV", "x");
  // Sized before the threads start: each thread writes through a reference to its own element,
  // which a growing vector would leave dangling.
  std::vector<op::SelfUpdateResult> results(3);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r] { r = op::selfUpdateOperation(); });
  for (auto& t : threads) t.join();
  int updated = 0;
  for (const auto& r : results) {
    EXPECT_FALSE(r.err);
    // Adds 1 for true. The two checks that lose must come back without an error and without a
    // fetch of their own.
    updated += r.updated;
  }
  EXPECT_EQ(updated, 1);
  EXPECT_EQ(host().Count(std::string(kFolder) + "/linvarro"), 1u);
  EXPECT_TRUE(Read(target_) == kNewBuild);
}

TEST_F(SelfUpdate, GetBackendUsesAJsonBodyWhateverTheStatusAndEncodesTheQuery) {
  host().SetTokenFree("/up/x.json", true);
  // A 503 with a JSON body still counts as an answer: the body is returned without an error and
  // the status only reaches the log.
  host().SetReply("/up/x.json", sim::HostReply::Json({{"version", "7"}}, 503));
  nlohmann::ordered_json out;
  const std::map<std::string, std::string> query = {{"a b", "c&d"}};
  ASSERT_FALSE(op::GetBackend(host().base_url() + "/up/x.json", &query, &out));
  EXPECT_EQ(out["version"], "7");
  // The space becomes + and the & becomes %26. Left bare, the & would split the value into a
  // second parameter.
  EXPECT_EQ(host().Last("/up/x.json")->query, "a+b=c%26d");
  EXPECT_TRUE(env_.LogContains("Backend Result ERR Http 503"));
  const cvnlib::Err bad = op::GetBackend("ftp://x/y", nullptr, &out);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Code, "008");
}

// A build published with the signing tool into the update server's folder is applied.
TEST_F(SelfUpdate, ABuildPublishedWithTheSigningToolIsApplied) {
  const char* bin = std::getenv("LINVARRO_BINARY_DIR");
  const std::string tool = std::string(bin ? bin : ".") + "/tools/sign-update/linvarro-sign-update";
  // The folder tree under www mirrors the paths on the server, which is why kFolder is appended to
  // it.
  const std::string www = dir_ + "/www";
  const std::string folder = www + kFolder;
  ASSERT_TRUE(platform::MakeDirs(folder, 0755, nullptr));
  const std::string exe = folder + "/linvarro";
  ASSERT_TRUE(platform::WriteFileAtomic(exe, kNewBuild, 0755, nullptr));
  ASSERT_EQ(RunTool(tool, {"keygen", "-o", dir_ + "/key.pem", "-p", dir_ + "/public.txt"}), 0);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/key.pem").c_str(), &st), 0);
  // The private key may be readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(RunTool(tool, {"sign", "-k", dir_ + "/key.pem", "-e", exe, "-v", "1.0.10.1", "-b",
                           host().base_url() + kFolder, "-d", folder}),
            0);
  // A refused call must give a nonzero exit code. It writes to dir_ and not to the served folder,
  // so it cannot disturb the files made above.
  EXPECT_NE(RunTool(tool, {"sign", "-k", dir_ + "/key.pem", "-e", exe, "-v", "1", "-b", "http://x",
                           "-d", dir_}),
            0);
  // Drops the replies from SetUp, so only the tool's own output can make the update succeed. The
  // three files served are the manifest, the executable and the signature.
  host().ClearReplies();
  std::string error;
  ASSERT_EQ(sim::ServeUpdateFiles(host(), www, &error), 3) << error;
  op::SetUpdatePublisherKey(Read(dir_ + "/public.txt"));
  app::data::SetGlBuildInfo("1.0.4.153", "DEV", "x");

  const op::SelfUpdateResult r = op::UpdateCheck("FromCron");
  // The text after << is evaluated only when the check fails, so a null error is not dereferenced.
  EXPECT_FALSE(r.err) << r.err->Error();
  EXPECT_TRUE(r.updated);
  EXPECT_TRUE(Read(target_) == kNewBuild);
  EXPECT_TRUE(WaitFor([this] { return restarts_ == 1; }));
}

}  // namespace
}  // namespace updatetest
