// Running other programs (systemctl, the program's own executable) behind one seam, so tests
// record the commands instead of running them; and the process's own path and exit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessResult {
  bool started = false;  // false: the program could not be run at all (see `error`)
  int exit_code = -1;    // the program's exit status; 128 + N when signal N ended it
  std::string output;    // what it wrote to standard output and standard error
  std::string error;     // why it could not be run
  bool ok() const { return started && exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv[0] (looked up in PATH when it has no slash) with the rest as its arguments,
  // waits for it to end and returns its result. Never goes through a shell.
  virtual ProcessResult Run(const std::vector<std::string>& argv) = 0;
};

// The real runner.
class SystemProcessRunner : public ProcessRunner {
 public:
  ProcessResult Run(const std::vector<std::string>& argv) override;
};

// A test double: records every command and answers from a script instead of running it.
class RecordingProcessRunner : public ProcessRunner {
 public:
  ProcessResult Run(const std::vector<std::string>& argv) override;

  // Every command run so far, each joined with single blanks.
  std::vector<std::string> Commands() const;
  void Clear();
  // Commands whose joined text starts with `prefix` answer `result` (the latest matching rule
  // wins); every other command succeeds with no output.
  void Answer(std::string prefix, ProcessResult result);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<std::pair<std::string, ProcessResult>> rules_;
};

// The process-wide runner (a SystemProcessRunner unless a test set another).
ProcessRunner& GetProcessRunner();
// Replaces the process-wide runner; nullptr restores the real one. Returns the previous one.
std::shared_ptr<ProcessRunner> SetProcessRunner(std::shared_ptr<ProcessRunner> runner);

// The absolute path of the running executable ("" when it cannot be found), as it was when the
// program started: a new build renamed over it since is started by this path.
std::string ExecutablePath();
// The process's working directory ("" when it cannot be read).
std::string WorkingDirectory();

// Ends the process at once with `code`, from any thread: runs the hooks of OnProcessExit,
// flushes standard output and standard error, and skips the static destructors, which would
// race with the threads that are still running.
[[noreturn]] void ExitProcess(int code);
// Registers a hook for ExitProcess (a log writer's flush, say). Hooks must not block.
void OnProcessExit(std::function<void()> hook);

}  // namespace platform
