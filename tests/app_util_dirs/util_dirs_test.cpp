// Folders, the registry store, restart, uninstall and the bit array.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "app/crypto/keys.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/util/app_dirs.hpp"
#include "app/util/bit_array.hpp"
#include "app/util/registry.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "platform/folders.hpp"
#include "platform/process_runner.hpp"
#include "platform/registry_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

// The folder is not removed by itself: the tests that use it delete it as their last step.
std::string TempDir() { return support::TempDir("dirstest"); }

using support::LogCapture;

// Sets (or, with nullptr, unsets) environment values and puts the old ones back.
class EnvGuard {
 public:
  // Call it for each change a test makes. The old value is copied before the change, because the
  // pointer from getenv may not survive a later setenv.
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    // No value means that the variable did not exist, which is kept apart from an empty one, so
    // the destructor can unset it again.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    // Goes backwards so that a name set several times ends with its oldest value. The folder test
    // below sets PROGRAMDATA three times, and the value from before the test is put back last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  // One entry for each Set call, in call order; a name may occur more than once.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Folders, WindowsNamesThenXdgThenVarLib) {
  struct Case {
    const char *appdata, *programdata, *localappdata, *xdgConfig, *xdgCache, *home;
    // The expected folders. Windows names win even when the XDG ones are set, and the machine
    // folder has no XDG name, so it goes straight to /var/lib. The last row shows that an empty
    // value counts as unset and that the slash at the end of "/h/" is not doubled.
    std::string roaming, machine, local;
  } cases[] = {
      {"/w/roam", "/w/prog", "/w/local", "/x/cfg", "/x/cache", "/h", "/w/roam", "/w/prog",
       "/w/local"},
      {nullptr, nullptr, nullptr, "/x/cfg", "/x/cache", "/h", "/x/cfg", "/var/lib", "/x/cache"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, "/h", "/h/.config", "/var/lib", "/h/.cache"},
      {"", "", "", "", "", "/h/", "/h/.config", "/var/lib", "/h/.cache"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the variables are back to their old state before the next row
    // sets its own.
    EnvGuard env;
    env.Set("APPDATA", c.appdata);
    env.Set("PROGRAMDATA", c.programdata);
    env.Set("LOCALAPPDATA", c.localappdata);
    env.Set("XDG_CONFIG_HOME", c.xdgConfig);
    env.Set("XDG_CACHE_HOME", c.xdgCache);
    env.Set("HOME", c.home);
    EXPECT_EQ(platform::RoamingAppDataDir(), c.roaming);
    EXPECT_EQ(platform::MachineAppDataDir(), c.machine);
    EXPECT_EQ(platform::LocalAppDataDir(), c.local);
  }
}

TEST(AppDirs, CreatesTheFoldersAndTheLogFolder) {
  const std::string dir = TempDir();
  EnvGuard env;
  env.Set("APPDATA", (dir + "/roam").c_str());
  env.Set("PROGRAMDATA", (dir + "/prog").c_str());
  env.Set("LOCALAPPDATA", (dir + "/local").c_str());
  struct Case {
    // Without an option the log goes to "log" in the system folder; with one it goes to a
    // "linvarro" folder below the path given.
    std::string option, log;
  } cases[] = {{"", dir + "/prog/corvane/linvarro/log"}, {dir + "/logs", dir + "/logs/linvarro"}};
  for (const auto& c : cases) {
    // Has to come before setDirectories, which reads the option and then replaces it with the
    // finished path.
    app::util::SetGlAppLogDir(c.option);
    std::string error;
    ASSERT_TRUE(app::util::setDirectories(&error)) << error;
    EXPECT_EQ(app::util::GlAppDirGlobal(), dir + "/roam/corvane/linvarro");
    EXPECT_EQ(app::util::GlAppDirSystem(), dir + "/prog/corvane/linvarro");
    EXPECT_EQ(app::util::GlAppDirCache(), dir + "/local/corvane/linvarro");
    // The local folder is simply the working directory, so it is left out of the check for created
    // folders below.
    EXPECT_EQ(app::util::GlAppDirLocal(), std::filesystem::current_path().string());
    EXPECT_EQ(app::util::GlAppLogDir(), c.log);
    for (const auto& d : {app::util::GlAppDirGlobal(), app::util::GlAppDirSystem(),
                          app::util::GlAppDirCache(), c.log})
      EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
  }
  // Setting up twice does not add "linvarro" twice.
  std::string error;
  // At this point the log setting already holds the finished path from the last round, and it must
  // come through a second run unchanged.
  ASSERT_TRUE(app::util::setDirectories(&error));
  EXPECT_EQ(app::util::GlAppLogDir(), dir + "/logs/linvarro");

  // A folder that cannot be made is an error (InitAppDirs ends the process on it).
  std::ofstream(dir + "/file") << "x";
  // The parent is now a plain file, so no folder can be made below it. This fails for root too,
  // unlike a test that relies on permissions.
  env.Set("PROGRAMDATA", (dir + "/file").c_str());
  EXPECT_FALSE(app::util::setDirectories(&error));
  EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
  // The log folder alone may fail.
  env.Set("PROGRAMDATA", (dir + "/prog").c_str());
  // The system folder is usable again and only the log path leads through the file. The result is
  // still true, so a caller cannot tell from it that the log folder exists.
  app::util::SetGlAppLogDir(dir + "/file");
  EXPECT_TRUE(app::util::setDirectories(&error));
  std::filesystem::remove_all(dir);
}

// Runs setDirectories in a child process as an ordinary user (root may write anywhere) after
// `setUp`; `out` gets "ok" or "failed <error>", the folders `folders` names and the log. The
// child's exit status is returned: 77 when this user may write /var/lib (nothing to fall back
// from), -1 when the child did not exit.
int SetDirectoriesAsUser(const std::function<void()>& setUp,
                         const std::function<std::string()>& folders, std::string& out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    // The customary number of the "nobody" user and group.
    constexpr uid_t kNobody = 65534;
    // The group is dropped first: once the user is no longer root, it may not change its group. An
    // ordinary user keeps its own identity and skips both calls.
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    if (platform::IsWritableDir("/var/lib")) ::_exit(77);
    setUp();
    // The child inherits whatever log option an earlier test left in this process. Clearing it
    // puts the log below the system folder, which the callers expect.
    app::util::SetGlAppLogDir("");
    std::string text;
    {
      LogCapture log;
      std::string error;
      // The result comes first and on a line of its own, so the callers can cut it off at the
      // first line break. The folders and the captured log follow.
      text = app::util::setDirectories(&error) ? "ok\n" : "failed " + error + "\n";
      text += folders() + log.Text();
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  out.clear();
  char buf[4096];
  // Reading ends when the last write end is closed: the parent has closed its own above, and the
  // child's goes when it exits. Emptying the pipe before waitpid also keeps a child with more text
  // than the pipe holds from blocking for good.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, buf + n);
  ::close(fds[0]);
  int status = 0;
  // A child ended by a signal has no exit status, so it counts as not having exited.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A console run by a user who may not write the default system folder keeps its system data
// under the user's data folder and says so. The check runs in a child process as an ordinary
// user (root may write anywhere), against the real default folder.
TEST(AppDirs, UnwritableDefaultSystemFolderFallsBackToTheUsersDataFolder) {
  const std::string dir = TempDir();
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);  // the child's user creates its folders here
  std::string out;
  const int status = SetDirectoriesAsUser(
      [&] {
        // The environment is changed without a guard because this runs in the child and ends with
        // it. PROGRAMDATA must be gone, or /var/lib would not be tried at all.
        unsetenv("PROGRAMDATA");
        setenv("APPDATA", (dir + "/roam").c_str(), 1);
        setenv("LOCALAPPDATA", (dir + "/local").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
      },
      [] { return app::util::GlAppDirSystem() + "\n" + app::util::GlAppLogDir() + "\n"; }, out);
  if (status == 77) GTEST_SKIP() << "this user may write /var/lib";
  ASSERT_EQ(status, 0) << out;
  const std::string own = dir + "/data/corvane/linvarro";
  EXPECT_EQ(out.substr(0, out.find('\n')), "ok") << out;
  // The line breaks around the paths make the match cover whole lines: the system folder, then the
  // log folder directly below it.
  EXPECT_NE(out.find("\n" + own + "\n" + own + "/log\n"), std::string::npos) << out;
  EXPECT_NE(out.find("System folder /var/lib/corvane/linvarro cannot be written; using " + own +
                     " instead"),
            std::string::npos)
      << out;
  // Checked from the parent, so the folder was really made on disk and not just named in the
  // child's answer.
  EXPECT_TRUE(std::filesystem::is_directory(own + "/log"));
  std::filesystem::remove_all(dir);
}

// A console run without root, without PROGRAMDATA and with a HOME it cannot write: every
// folder that would be under HOME goes beside the configuration file instead, each with the
// warning that names what it replaces. Run as an ordinary user in a child, as above.
TEST(AppDirs, UnwritableHomeFallsBackBesideTheConfigurationFile) {
  const std::string dir = TempDir();
  const std::string conf = dir + "/conf";
  std::filesystem::create_directories(conf);
  std::filesystem::create_directories(dir + "/readonly");
  std::ofstream(dir + "/file") << "x";
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(conf.c_str(), 0777), 0);
  // Nobody may write here, not even the owner. Root could, which is one more reason for the child
  // to give up root first.
  ASSERT_EQ(::chmod((dir + "/readonly").c_str(), 0555), 0);
  struct Case {
    std::string home;    // not writable: read-only, or below a file
    std::string config;  // the configuration file's name, as the -config option gives it
  } cases[] = {
      {dir + "/readonly", conf + "/cvnConf.json"},
      {dir + "/file/home", "cvnConf.json"},  // relative: in the working directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    std::string out;
    const int status = SetDirectoriesAsUser(
        [&] {
          // Makes the relative name of the second case resolve to the same folder as the full path
          // of the first. The parent's working directory does not change.
          if (::chdir(conf.c_str()) != 0) ::_exit(3);
          // With all of these gone, the roaming and cache folders are worked out from HOME, and
          // the system folder has no place of its own but /var/lib.
          for (const char* var : {"PROGRAMDATA", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME",
                                  "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            unsetenv(var);
          setenv("HOME", c.home.c_str(), 1);
          app::data::SetGlConfigFileName(c.config);
        },
        [] {
          return app::util::GlAppDirGlobal() + "\n" + app::util::GlAppDirSystem() + "\n" +
                 app::util::GlAppDirCache() + "\n" + app::util::GlAppLogDir() + "\n";
        },
        out);
    if (status == 77) GTEST_SKIP() << "this user may write /var/lib";
    ASSERT_EQ(status, 0) << out;
    // Both cases must end here: the folder sits beside the configuration file, whether its name
    // was given in full or relative to the working directory.
    const std::string data = conf + "/linvarro-data";
    EXPECT_EQ(out.substr(0, out.find('\n')), "ok") << out;
    // The order is that of the lambda above: roaming, system, cache and then the log, which
    // follows the system folder to its new place.
    EXPECT_NE(out.find("\n" + data + "/roaming\n" + data + "/system\n" + data + "/cache\n" + data +
                       "/system/log\n"),
              std::string::npos)
        << out;
    // Each warning names the full path that was refused and the one used instead, so a user can
    // find the data from the log alone.
    for (const std::string& line :
         {"Roaming folder " + c.home + "/.config/corvane/linvarro cannot be written; using " +
              data + "/roaming instead",
          "System folder /var/lib/corvane/linvarro cannot be written; using " + data +
              "/system instead",
          "Cache folder " + c.home + "/.cache/corvane/linvarro cannot be written; using " + data +
              "/cache instead"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    for (const char* sub : {"/roaming", "/system/log", "/cache"})
      EXPECT_TRUE(std::filesystem::is_directory(data + sub)) << sub;
    // Both cases use the same data folder. Without this, the second could pass on the folders the
    // first one left behind.
    std::filesystem::remove_all(data);
  }
  app::data::SetGlConfigFileName(app::data::kDefaultConfigFileName);
  std::filesystem::remove_all(dir);
}

TEST(AppDirs, InitLogsTheRunModeOutsideProdAndSetsTheRegistryStore) {
  const std::string dir = TempDir();
  EnvGuard env;
  env.Set("APPDATA", (dir + "/r").c_str());
  env.Set("PROGRAMDATA", (dir + "/p").c_str());
  env.Set("LOCALAPPDATA", (dir + "/l").c_str());
  app::util::SetGlAppLogDir("");
  struct Case {
    const char* mode;
    const char* line;
  } cases[] = {{"PROD", nullptr}, {"STAGE", "GlRunModeStaging"}, {"DEV", "GlRunModeDev"}};
  // The current store is kept for the end of the test, and none is left in place, so the store
  // used below must come from InitAppDirs.
  const auto savedStore = platform::SetRegistryStore(nullptr);
  for (const auto& c : cases) {
    app::data::SetGlBuildInfo("1", c.mode, "");
    // A fresh capture for each mode keeps the line of one mode from satisfying the check of the
    // next. For PROD the log must be empty, not merely without a mode line.
    LogCapture log;
    app::util::InitAppDirs();
    if (c.line)
      EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.mode;
    else
      EXPECT_EQ(log.Text(), "") << c.mode;
  }
  std::string error;
  ASSERT_TRUE(platform::GetRegistryStore().WriteString("SOFTWARE\\X", "V", "1", &error));
  // The write above named no file. That registry.json appears in the system folder shows which
  // store InitAppDirs had set.
  EXPECT_TRUE(std::filesystem::exists(dir + "/p/corvane/linvarro/registry.json"));
  // The store set meanwhile points into the folder removed next, so it must not outlive this test.
  platform::SetRegistryStore(savedStore);
  std::filesystem::remove_all(dir);
}

TEST(Registry, FileStoreAndUpperCasedNames) {
  const std::string dir = TempDir();
  const std::string file = dir + "/registry.json";
  auto store = std::make_shared<platform::FileRegistryStore>(file);
  const auto saved = platform::SetRegistryStore(store);
  std::string error;
  ASSERT_TRUE(store->WriteString("SOFTWARE\\CORVANE_MK", "COM_1", "0123", &error)) << error;
  ASSERT_TRUE(store->WriteString("SOFTWARE\\CORVANE_MK", "COM_2", "4567", &error));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The owner alone may read and write the file; group and others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LogCapture log;
  EXPECT_EQ(app::util::getRegistryPath("corvane_mk", "com_1"), "SOFTWARE\\CORVANE_MK");
  struct Case {
    // Section and name are upper-cased before the lookup, so "corvane_mk" and "com_2" find what
    // was written as CORVANE_MK and COM_2. An unknown name, an unknown section and an empty
    // section all read as an empty string and not as an error.
    const char *section, *name, *value;
  } cases[] = {{"CORVANE_MK", "COM_1", "0123"},
               {"corvane_mk", "com_2", "4567"},
               {"Corvane_Mk", "COM_3", ""},
               {"NO_SUCH", "COM_1", ""},
               {"", "COM_1", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(app::util::ReadRegistry(c.section, c.name), c.value) << c.section << c.name;
  EXPECT_NE(log.Text().find("Get Registery Section corvane_mk Path com_1"), std::string::npos);
  // The lookup logs the section and the name as the caller gave them, but the value it found must
  // stay out of the log.
  EXPECT_EQ(log.Text().find("0123"), std::string::npos);

  // A store file that is not a store reads as empty.
  std::ofstream(file) << "not json";
  EXPECT_EQ(app::util::ReadRegistry("CORVANE_MK", "COM_1"), "");
  // Writing over the unreadable file works and starts a new store, so a damaged file does not
  // block later writes.
  EXPECT_TRUE(store->WriteString("SOFTWARE\\A", "B", "c", &error));
  EXPECT_EQ(app::util::ReadRegistry("a", "b"), "c");
  EXPECT_TRUE(store->DeleteKey("SOFTWARE\\A"));
  // The key is gone after the first call, and deleting what is not there returns false.
  EXPECT_FALSE(store->DeleteKey("SOFTWARE\\A"));
  EXPECT_EQ(app::util::ReadRegistry("a", "b"), "");
  platform::SetRegistryStore(saved);
  std::filesystem::remove_all(dir);
}

TEST(Restart, RunsTheRealExecutableWithRestart) {
  // The restart pauses for four seconds in all. On the fake clock they pass at once and can be
  // measured exactly.
  auto fake = std::make_shared<platform::FakeClock>();
  const auto savedClock = platform::SetClock(fake);
  // Notes the command instead of starting it, so the test program does not launch itself again.
  auto runner = std::make_shared<platform::RecordingProcessRunner>();
  const auto savedRunner = platform::SetProcessRunner(runner);
  LogCapture log;
  const auto start = fake->SteadyNow();
  // The argument has no effect on the command: what is run below is the program's own path
  // followed by "restart".
  EXPECT_TRUE(app::util::RestartSelf("ignored"));
  EXPECT_EQ(fake->SteadyNow() - start, std::chrono::seconds(4));
  ASSERT_EQ(runner->Commands().size(), 1u);
  EXPECT_EQ(runner->Commands()[0], platform::ExecutablePath() + " restart");
  EXPECT_NE(log.Text().find(" *** Self.Restart"), std::string::npos);

  platform::ProcessResult failed;
  failed.started = false;
  failed.error = "no such file";
  runner->Answer("", failed);
  // The result stays true although the process did not start; the reason is found in the log line
  // alone.
  EXPECT_TRUE(app::util::RestartSelf(""));
  EXPECT_NE(log.Text().find(" *** Self.Restart no such file"), std::string::npos);
  platform::SetProcessRunner(savedRunner);
  platform::SetClock(savedClock);
}

// An update renames the new build over the running program's file and restarts: the restart
// runs the new build by the path the program was started from (by then the kernel's link of
// the running program names the old file, "<path> (deleted)").
TEST(Restart, StartsTheBuildThatReplacedTheRunningFile) {
  namespace fs = std::filesystem;
  const std::string dir = TempDir();
  // Without the variable, the path is taken relative to a working directory two levels below the
  // build folder.
  const char* built = getenv("LINVARRO_BINARY_DIR");
  const std::string probe =
      std::string(built ? built : "../..") + "/tests/app_util_dirs/restart_probe";
  // All three lie in one folder, so the rename stays within one file system, where it can replace
  // the target in one step.
  const std::string exe = dir + "/linvarro", next = dir + "/linvarro.new", ran = dir + "/ran";
  // A copy, because the probe's file is replaced during the test and the built one must stay whole
  // for the next run.
  fs::copy_file(probe, exe);
  fs::permissions(exe, fs::perms::owner_all);
  // The new build: says that it ran, and with what.
  std::ofstream(next) << "#!/bin/sh\necho \"new build $*\" > \"$RESTART_MARKER\"\n";
  fs::permissions(next, fs::perms::owner_all);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child becomes the probe, started by the copy's path, with the new build as argv[1] and
  // that same path again as argv[2]. Exit status 127 would mean that the copy could not be run.
  if (pid == 0) {
    // Set before the exec, so the probe inherits it and passes it on to the script it restarts
    // into.
    setenv("RESTART_MARKER", ran.c_str(), 1);
    ::execl(exe.c_str(), exe.c_str(), next.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 0 means the rename and the restart both worked. The probe gives 3 for a failed rename and 4
  // for a failed restart.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read straight after the wait, without polling, so the new build must have written its line by
  // the time the child has ended.
  std::ifstream in(ran);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new build restart\n");
  fs::remove_all(dir);
}

TEST(Uninstall, EmptiesTheConfigurationButTheLanguage) {
  const std::string dir = TempDir();
  // A key set built from test material takes the place of the process's own until the end of the
  // test.
  auto keys = std::make_shared<app::crypto::KeySet>();
  ASSERT_FALSE(app::crypto::BuildKeySet(app::crypto::TestKeyMaterial(), *keys));
  const auto savedKeys = app::crypto::SetGlKeys(keys);
  app::data::ResetConfigStateForTest();
  app::data::SetGlConfigFileName(dir + "/cvnConf.json");
  // Gives the configuration two values different in fate: the language must survive the uninstall,
  // and the terminal number must not.
  ASSERT_FALSE(app::data::UpdateConfig([](app::data::SysConfigData& c) {
    c.AppLang = "en";
    c.AppSettings.TerminalID = "T1";
  }));
  EXPECT_FALSE(app::util::UnInstall());
  // Drops the state held in memory, so the values checked next come from the file. This shows that
  // UnInstall saved its change and did not just clear the copy in memory.
  app::data::ResetConfigStateForTest();
  app::data::LoadConfigs();
  EXPECT_EQ(app::data::ReadConfig().AppLang, "en");
  EXPECT_EQ(app::data::ReadConfig().AppSettings.TerminalID, "");
  app::data::ResetConfigStateForTest();
  app::crypto::SetGlKeys(savedKeys);
  std::filesystem::remove_all(dir);
}

TEST(BitArray, BitsMostSignificantFirst) {
  auto b = app::util::NewBitarray(16);
  // Index 0 is the leftmost bit: 0, 2 and 4 give 10101000, which is 0xA8.
  for (int i : {0, 2, 4}) b.Set(i);
  EXPECT_EQ(b.ToBytes(), (std::vector<uint8_t>{0xA8, 0x00}));
  // The reverse turns round the order of the bytes; the bits within a byte stay as they are.
  EXPECT_EQ(b.ToBytesReverse(), (std::vector<uint8_t>{0x00, 0xA8}));
  EXPECT_EQ(b.String(), "1010100000000000");
  b.Set(2);         // already set
  b.set(5, false);  // already clear
  EXPECT_EQ(b.Data(), (std::vector<uint8_t>{0xA8, 0x00}));
  b.set(2, false);
  b.set(15, true);
  // Bits 0 and 4 are left from the start, 2 was cleared and 15 is new, the last bit of the second
  // byte.
  EXPECT_EQ(b.String(), "1000100000000001");
  EXPECT_TRUE(b.Get(15));

  struct Case {
    // Storage is rounded up to whole bytes, so 9 bits take 2 and 17 take 3. The text keeps the
    // exact number of bits without padding.
    int64_t bits;
    size_t bytes;
  } sizes[] = {{1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}};
  for (const auto& c : sizes) {
    app::util::BitArray a(c.bits);
    EXPECT_EQ(a.Data().size(), c.bytes) << c.bits;
    EXPECT_EQ(a.String().size(), static_cast<size_t>(c.bits));
  }
  app::util::BitArray nine(9);
  nine.Set(8);
  EXPECT_EQ(nine.String(), "000000001");
  // The digits are read in groups of eight and what is left forms a number of its own. The single
  // "1" therefore gives 0x01 and not 0x80, as it would if the group were filled up on the right.
  EXPECT_EQ(nine.ToBytes(), (std::vector<uint8_t>{0x00, 0x01}));  // last digit read alone
}

TEST(BitArray, ProgrammingErrors) {
  for (int64_t n : {0, -3}) {
    try {
      app::util::BitArray a(n);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "pointless size of " + std::to_string(n));
    }
  }
  app::util::BitArray a(16);
  // Both sides of the range: one below the first index, 16 as the first one past the end, and one
  // far beyond.
  for (int64_t i : {-1, 16, 100}) {
    try {
      a.Set(i);
      ADD_FAILURE() << i;
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), "index " + std::to_string(i) + " is out of bounds");
    }
  }
  // The refused calls left no trace: every bit is still clear.
  EXPECT_EQ(a.String(), std::string(16, '0'));
}

}  // namespace
