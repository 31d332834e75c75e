/*
 * Starts child programs without a shell, collects their output and exit status, and ends the
 * process itself in a controlled way. Callers reach a runner through one process-wide slot guarded
 * by a mutex, which holds either the real runner or a replacement such as the recording one. The
 * executable's path is read once at load and kept. Exit hooks sit in their own locked list, which
 * ExitProcess copies and runs before it flushes and leaves.
 */
#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/errno_text.hpp"

extern char** environ;

namespace platform {
namespace {

std::string Join(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

std::mutex& RunnerMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<ProcessRunner>& RunnerSlot() {
  static std::shared_ptr<ProcessRunner> runner;
  return runner;
}

std::mutex& HooksMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<std::function<void()>>& Hooks() {
  static auto* hooks = new std::vector<std::function<void()>>();  // never destroyed
  return *hooks;
}

}  // namespace

ProcessResult SystemProcessRunner::Run(const std::vector<std::string>& argv) {
  ProcessResult r;
  if (argv.empty() || argv[0].empty()) {
    r.error = "no program to run";
    return r;
  }
  int fds[2];
  // Close-on-exec keeps both ends out of children that other threads start meanwhile. The dup2
  // copies made for this child lose the flag, so its outputs stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.error = "pipe: " + ErrnoText(errno);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads standard input meets end of file instead of taking the parent's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of argv, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawnp returns the error number itself, so rc is used and not errno.
    r.error = argv[0] + ": " + ErrnoText(rc);
    return r;
  }
  r.started = true;
  char buf[4096];
  // The output is drained before waiting: a child that fills the pipe would block, and waiting for
  // it first would hang both sides. The loop ends when the last holder of the write end closes it,
  // which may be a grandchild.
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.error = "waitpid: " + ErrnoText(errno);
      return r;
    }
  }
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell's convention: a child killed by signal 9 gives 137.
    r.exit_code = 128 + WTERMSIG(status);
  }
  return r;
}

ProcessResult RecordingProcessRunner::Run(const std::vector<std::string>& argv) {
  const std::string line = Join(argv);
  std::lock_guard lock(mu_);
  commands_.push_back(line);
  // Searched from the newest rule back, so a later Answer overrides an earlier one. An empty
  // prefix matches every command.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (line.compare(0, it->first.size(), it->first) == 0) return it->second;
  }
  ProcessResult ok;
  ok.started = true;
  ok.exit_code = 0;
  return ok;
}

std::vector<std::string> RecordingProcessRunner::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

void RecordingProcessRunner::Clear() {
  std::lock_guard lock(mu_);
  commands_.clear();
}

void RecordingProcessRunner::Answer(std::string prefix, ProcessResult result) {
  std::lock_guard lock(mu_);
  rules_.emplace_back(std::move(prefix), std::move(result));
}

ProcessRunner& GetProcessRunner() {
  std::lock_guard lock(RunnerMutex());
  auto& slot = RunnerSlot();
  // Created on first use, and again after SetProcessRunner has put nullptr in the slot.
  if (!slot) slot = std::make_shared<SystemProcessRunner>();
  return *slot;
}

std::shared_ptr<ProcessRunner> SetProcessRunner(std::shared_ptr<ProcessRunner> runner) {
  std::lock_guard lock(RunnerMutex());
  // This is null when no runner has been created or set yet; passing it back later is still right,
  // as null stands for the real one.
  auto previous = std::move(RunnerSlot());
  RunnerSlot() = std::move(runner);
  return previous;
}

namespace {
std::string ReadExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so its result gives the length.
  return std::string(buf, static_cast<size_t>(n));
}
}  // namespace

std::string ExecutablePath() {
  // Read once, the first time: once an update has renamed a new build over the file, the
  // kernel's link names the old one as "<path> (deleted)", while the path that runs the new
  // build is the one the process started from.
  static const std::string path = ReadExecutablePath();
  return path;
}

namespace {
// Taken as the program loads, before anything can replace the file.
[[maybe_unused]] const bool kExecutablePathTaken = !ExecutablePath().empty();
}  // namespace

std::string WorkingDirectory() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

void ExitProcess(int code) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(HooksMutex());
    // Hooks run on a copy, outside the lock, so a hook may call OnProcessExit without a deadlock;
    // what it adds is not run by this call.
    hooks = Hooks();
  }
  for (auto& h : hooks) h();
  // _Exit does not flush stdio buffers, so it has to happen here, after the hooks have written
  // their last.
  std::fflush(nullptr);
  std::_Exit(code);
}

void OnProcessExit(std::function<void()> hook) {
  std::lock_guard lock(HooksMutex());
  Hooks().push_back(std::move(hook));
}

}  // namespace platform
