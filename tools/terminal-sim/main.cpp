// terminal-sim: opens a pseudo-terminal, prints the port path to give the service
// (`port_number`), plays a terminal script on it and prints every frame and acknowledgement.
//
//   terminal-sim [--script FILE] [--loop] [--hold]
//
// Without a script it answers every frame: ACK (NAK when the frame does not parse), then a
// version-2 reply with the request's command and DB27 "000", for as long as it runs.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "cvnlib/tag_table.hpp"
#include "platform/signals.hpp"
#include "sim/terminal_sim.hpp"

namespace {

constexpr const char* kUsage =
    "usage: terminal-sim [--script FILE] [--loop] [--hold]\n"
    "  --script FILE  the terminal's script (JSON, see the README); default: answer every frame\n"
    "  --loop         start the script again after its last step\n"
    "  --hold         keep the port open after the script ends, until Ctrl-C\n";

sim::Script Responder() {
  sim::Step ack = sim::Expect(std::nullopt, sim::Reply::Auto);
  ack.timeout = std::chrono::hours(24);
  return {{ack, sim::SendFrame(sim::Frame(2, std::nullopt, {{"DB27", "000"}}), sim::Await::Any)},
          true};
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so an early Ctrl-C ends the run in order too.
  auto signals = std::make_shared<platform::SignalQueue>(4);
  platform::Notify(signals, {SIGINT, SIGTERM});
  std::string scriptPath;
  bool loop = false;
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--script" && i + 1 < argc) {
      scriptPath = argv[++i];
    } else if (a == "--loop") {
      loop = true;
    } else if (a == "--hold") {
      hold = true;
    } else {
      std::cerr << kUsage;
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }

  sim::Script script = Responder();
  if (!scriptPath.empty()) {
    std::ifstream in(scriptPath);
    if (!in) {
      std::cerr << "terminal-sim: cannot read " << scriptPath << "\n";
      return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!sim::ParseScript(text.str(), script, error)) {
      std::cerr << "terminal-sim: " << scriptPath << ": " << error << "\n";
      return 2;
    }
  }
  if (loop) script.loop = true;

  cvnlib::LoadTagDefs();
  std::string error;
  auto terminal = sim::TerminalSim::Open(&error);
  if (!terminal) {
    std::cerr << "terminal-sim: " << error << "\n";
    return 1;
  }
  std::mutex outMu;
  terminal->SetObserver([&](const std::string& line) {
    std::lock_guard<std::mutex> lk(outMu);
    std::cout << line << std::endl;
  });
  {
    std::lock_guard<std::mutex> lk(outMu);
    std::cout << "terminal-sim: port " << terminal->port_path() << std::endl;
  }

  terminal->Play(script);
  bool interrupted = false;
  while (!terminal->done()) {
    if (signals->WaitFor(std::chrono::milliseconds(100))) {
      interrupted = true;
      terminal->Stop();
    }
  }
  if (hold && !interrupted) {
    std::cout << "terminal-sim: script ended; holding the port until Ctrl-C" << std::endl;
    signals->Wait();
  }
  terminal->Stop();
  const auto failures = terminal->failures();
  std::cout << "terminal-sim: " << terminal->received().size() << " received, " << failures.size()
            << " failures" << std::endl;
  return failures.empty() ? 0 : 1;
}
