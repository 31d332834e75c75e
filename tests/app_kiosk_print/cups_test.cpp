// Receipt printing through CUPS for real: a private cupsd started by the test on a socket of its
// own, with a raw queue "CUSTOM_K80" described as "CUSTOM K80" whose device is a backend of the
// test that writes the job's bytes to a file. The file must hold the stream byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/kiosk/receipt_printer.hpp"
#include "platform/raw_printer.hpp"
#include "support/temp_dir.hpp"

// Runs one print job from the app's print operation through a live CUPS daemon to a file, and
// compares the two ends. SetUp lays out a scratch directory with the daemon's configuration, queue
// and backend, starts the daemon, then points this process at its socket. The configuration must
// exist before the spawn, and the socket before the first print. TearDown reverses this through
// the shared dir_ and pid_, which also tell it how far SetUp got.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The temporary stream closes at the end of its statement, so the text is on disk before the mode
// is replaced.
void WriteFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// A file that cannot be opened reads as an empty string, so callers may poll for output that does
// not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Tests the condition before the deadline, so even a zero limit checks once; the steady clock
// keeps wall-clock changes from altering the wait.
template <class Pred>
bool WaitFor(Pred done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class CupsPrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* cupsd = "/usr/sbin/cupsd";
    // A skip leaves SetUp at once but TearDown still runs, with dir_ empty and pid_ at -1.
    if (::access(cupsd, X_OK) != 0) GTEST_SKIP() << "no cupsd on this machine";
    if (::geteuid() != 0) GTEST_SKIP() << "a private cupsd runs its backends as root only";
    dir_ = support::TempDir("cups");
    for (const char* d : {"root/ppd", "bin/backend", "spool", "tmp", "cache", "state", "log"})
      fs::create_directories(dir_ + "/" + d);
    // ServerBin points into the scratch tree so that the test's backend is found; the link keeps
    // the daemon's own helper programs reachable there.
    fs::create_directory_symlink("/usr/lib/cups/daemon", dir_ + "/bin/daemon");
    out_ = dir_ + "/printed.bin";
    // Without arguments a backend lists its devices. For a job, the sixth argument names the data
    // file, otherwise the data comes on stdin. Stripping "sink:" from the device URI leaves the
    // output path, and owner-only permissions make cupsd run the script as root.
    WriteFile(dir_ + "/bin/backend/sink",
              "#!/bin/sh\n"
              "[ $# -eq 0 ] && { echo 'direct sink \"Unknown\" \"Test sink\"'; exit 0; }\n"
              "out=\"${DEVICE_URI#sink:}\"\n"
              "if [ $# -ge 6 ]; then cat \"$6\" >> \"$out\"; else cat >> \"$out\"; fi\n",
              fs::perms::owner_all);
    WriteFile(
        dir_ + "/cupsd.conf",
        "Listen " + dir_ +
            "/cups.sock\nLogLevel warn\nWebInterface No\nBrowsing No\n"
            "DefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n",
        fs::perms::owner_read | fs::perms::owner_write);
    std::string files;
    for (const auto& [k, v] :
         std::vector<std::pair<std::string, std::string>>{{"ServerRoot", "root"},
                                                          {"ServerBin", "bin"},
                                                          {"RequestRoot", "spool"},
                                                          {"TempDir", "tmp"},
                                                          {"CacheDir", "cache"},
                                                          {"StateDir", "state"},
                                                          {"AccessLog", "log/access_log"},
                                                          {"ErrorLog", "log/error_log"},
                                                          {"PageLog", "log/page_log"}})
      files += k + " " + dir_ + "/" + v + "\n";
    files += "DataDir /usr/share/cups\nSandboxing relaxed\n";
    WriteFile(dir_ + "/cups-files.conf", files, fs::perms::owner_read | fs::perms::owner_write);
    WriteFile(dir_ + "/root/printers.conf",
              "<Printer CUSTOM_K80>\nInfo CUSTOM K80\nDeviceURI sink:" + out_ +
                  "\nState Idle\nAccepting Yes\nShared No\n</Printer>\n",
              fs::perms::owner_read | fs::perms::owner_write);
    // These strings must stay alive until the spawn, because argv only borrows their characters.
    // With -f the daemon stays in the foreground, so pid_ is the process that TearDown must stop.
    const std::string conf = dir_ + "/cupsd.conf", filesConf = dir_ + "/cups-files.conf";
    char* argv[] = {const_cast<char*>(cupsd),
                    const_cast<char*>("-f"),
                    const_cast<char*>("-c"),
                    const_cast<char*>(conf.c_str()),
                    const_cast<char*>("-s"),
                    const_cast<char*>(filesConf.c_str()),
                    nullptr};
    ASSERT_EQ(posix_spawn(&pid_, cupsd, nullptr, nullptr, argv, environ), 0);
    const std::string sock = dir_ + "/cups.sock";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(sock); }, 10s))
        << ReadFile(dir_ + "/log/error_log");
    setenv("CUPS_SERVER", sock.c_str(), 1);
    unsetenv(platform::kPrinterDirEnv);
    platform::SetRawPrinterMaker([] { return platform::NewCupsPrinter(); });
  }
  void TearDown() override {
    platform::SetRawPrinterMaker({});
    unsetenv(platform::kPrinterNameEnv);
    // The guard matters: kill with -1 would signal every process that root may reach. Waiting for
    // the exit ends the daemon's writes before its directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string dir_, out_;
  pid_t pid_ = -1;
};

TEST_F(CupsPrintTest, TheQueueGetsTheStreamByteForByte) {
  const std::vector<app::hw::PrintLine> lines = {{"text", "Hello Printer\n"}, {"qr", "x"}};
  const cvnlib::Bytes stream = app::hw::BuildPrintStream(lines);
  app::data::HwBaseResult r;
  // The queue is found by its description: queue names hold no blanks.
  auto err = app::hw::PrintOperation("printOperation", {"receipt\n1", lines}, r);
  ASSERT_FALSE(err) << err->Error() << "\n" << ReadFile(dir_ + "/log/error_log");
  EXPECT_TRUE(r.Status);
  // The backend runs after the job is queued, so the file fills later. Waiting for at least the
  // expected size lets surplus bytes through to the exact comparison below.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(out_).size() >= stream.size(); }, 15s))
      << ReadFile(dir_ + "/log/error_log");
  EXPECT_EQ(ReadFile(out_), std::string(stream.begin(), stream.end()));

  // No queue of that name or description: nothing is spooled.
  setenv(platform::kPrinterNameEnv, "NO SUCH PRINTER", 1);
  err = app::hw::PrintOperation("printOperation", {"", lines}, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "CONFIG Printer Open Error printer \"NO SUCH PRINTER\" not found");
}

}  // namespace
