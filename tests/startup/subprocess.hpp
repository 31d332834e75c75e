// Runs the built service as a child process with its own working directory, environment and
// captured output, for the tests that check what a person at the console sees.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace startup_test {

// A program of the build tree, by its path below the build folder.
inline std::string BuiltPath(const std::string& relative) {
  const char* dir = std::getenv("LINVARRO_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}
inline std::string BinaryPath() { return BuiltPath("src/linvarro"); }

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "linvarro-startup-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The environment of a service run in `dir`: this process's own, less the session's and the
// application folders' variables; HOME, the XDG folders and the application-data folders point
// into `dir`, so a run never touches the machine's own; `extra_env` goes last.
inline std::vector<std::string> ServiceEnvironment(
    const std::string& dir, const std::map<std::string, std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (key == "INVOCATION_ID" || key == "HOME" || key.rfind("XDG_", 0) == 0 ||
        key == "APPDATA" || key == "LOCALAPPDATA" || key == "PROGRAMDATA" ||
        extra_env.count(key)) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("HOME=" + dir + "/home");
  env.push_back("XDG_CONFIG_HOME=" + dir + "/home/.config");
  env.push_back("XDG_DATA_HOME=" + dir + "/home/.local/share");
  env.push_back("XDG_CACHE_HOME=" + dir + "/home/.cache");
  env.push_back("APPDATA=" + dir + "/appdata");
  env.push_back("LOCALAPPDATA=" + dir + "/localappdata");
  env.push_back("PROGRAMDATA=" + dir + "/programdata");
  // Leak reports of a process ended from a signal handler task are not these tests' concern.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
  return env;
}

class Child {
 public:
  // Starts the binary (or `program`) with `args` in `cwd`; HOME and the application-data
  // folders point into `cwd` so a run never touches the machine's own.
  Child(const std::vector<std::string>& args, const std::string& cwd,
        const std::map<std::string, std::string>& extra_env = {},
        const std::string& program = BinaryPath()) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_store = ServiceEnvironment(cwd, extra_env);

    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      // Nothing to read: a child never waits on the test's own standard input.
      const int none = open("/dev/null", O_RDONLY);
      if (none >= 0) dup2(none, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads what is there to read, waiting at most `limit` for something.
  void Pump(std::chrono::milliseconds limit) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(limit.count())) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
  }

  // Waits until the output (either stream: the log goes to standard error until the log
  // file opens, then to the file and standard output) holds `text`; false after `limit`.
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (all().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || HasExited()) {
        Pump(std::chrono::milliseconds(50));
        return all().find(text) != std::string::npos;
      }
      Pump(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Waits for the end (killing the child after `limit`) and returns its exit code, 128 + N
  // for a signal N.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!HasExited()) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
      }
      Pump(std::chrono::milliseconds(20));
    }
    // Drain what is left.
    for (int i = 0; i < 100; ++i) {
      const size_t before = out_.size() + err_.size();
      Pump(std::chrono::milliseconds(10));
      if (out_.size() + err_.size() == before) break;
    }
    return code_;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  std::string all() const { return out_ + err_; }

 private:
  bool HasExited() {
    if (exited_) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return exited_;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string out_, err_;
};

// Runs to the end and returns the child (its code via Wait()).
struct RunResult {
  int code;
  std::string out;
  std::string err;
  std::string all() const { return out + err; }
};
inline RunResult RunBinary(const std::vector<std::string>& args, const std::string& cwd,
                           const std::map<std::string, std::string>& env = {},
                           const std::string& program = BinaryPath()) {
  Child c(args, cwd, env, program);
  const int code = c.Wait();
  return {code, c.out(), c.err()};
}

}  // namespace startup_test
