// kiosk-sim: opens a pseudo-terminal for each simulated kiosk device (the Creator SIM card
// dispenser, the WEK UPS and a PIN pad: the ZT598, or the serial EPP with --pinpad epp), prints
// the ports to give the service (`dispenser_port_number`, `ups_port_number`, `ped_port_number`)
// and every frame, and takes state changes on standard input while it runs.
//
//   kiosk-sim [--script FILE] [--pinpad zt598|epp] [--printer-dir DIR]
//
// With --printer-dir it also watches the folder the service prints into (its
// LINVARRO_PRINTER_DIR) and shows each printed job as the receipt reads: text lines,
// "[image WxH]", "[cut]".
//
// The script (JSON) gives each device's starting state and faults:
//   {"dispenser": {"stacker": 10, "sims": ["8997609988776655443f"], "faults": [...]},
//    "ups": {"bits": "00000000", "battery": "100", "faults": [...]}}
// Lines on standard input, while it runs:
//   dispenser {"stacker": 0}          change the dispenser's state (only the keys given)
//   dispenser-fault {"kind": "nak"}   add a fault
//   ups {"bits": "10000000", "battery": "060"}
//   ups-fault {"kind": "silence"}
//   keys 1234E                        the next PIN entry on the PIN pad: digits, B backspace,
//                                      then E Enter (or X to cancel)
//   creator {"track1": "...", "track2": "...", "insert_after_ms": 2000}
//                                      the Creator card reader (reader_type "Creator"): a card
//                                      at the entry, taken in that long after the entry opens
//   creator-insert                     take the card in now
//   sankyo {"card": 2, "track2": "..."}  the Sankyo card reader (reader_type "Sankyo")
//   state                              print both states
//   quit
// It runs until quit, SIGINT or SIGTERM, also once standard input has ended (< /dev/null, or
// started in the background). A key the script or a command does not know is refused, as is
// JSON that does not parse (with its line and column).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/signals.hpp"
#include "sim/epp_sim.hpp"
#include "sim/escpos_decoder.hpp"
#include "sim/kiosk_sims.hpp"
#include "sim/reader_sims.hpp"
#include "sim/zt598_sim.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kiosk-sim [--script FILE] [--pinpad zt598|epp] [--printer-dir DIR]\n"
    "  --script FILE  starting states and faults of the dispenser and the UPS (JSON)\n"
    "  --pinpad KIND  the simulated PIN pad: zt598 (ped_type ZT598, the default) or epp\n"
    "                 (ped_type SE8089)\n"
    "  --printer-dir DIR  show each job the service prints into DIR (LINVARRO_PRINTER_DIR)\n"
    "Commands on standard input: dispenser JSON, dispenser-fault JSON, ups JSON,\n"
    "ups-fault JSON, keys KEYS (the next PIN entry: digits, B, then E or X),\n"
    "creator JSON (a card at the Creator reader's entry), creator-insert (take it in now),\n"
    "sankyo JSON (the Sankyo reader's card), state, quit.\n"
    "It runs until quit, Ctrl-C or SIGTERM, also when standard input has ended.\n";

// The keys each object of a script or a command may hold; any other is a typing error.
using Keys = std::span<const std::string_view>;
constexpr std::string_view kScriptKeys[] = {"dispenser", "ups", "creator", "sankyo"};
constexpr std::string_view kDispenserKeys[] = {"stacker",      "few_below",     "bin",
                                               "bin_capacity", "position",      "sims",
                                               "unreadable",   "require_reset", "faults"};
constexpr std::string_view kDispenserFaultKeys[] = {"kind",  "command", "code", "delay_ms",
                                                    "times", "hex",     "text"};
constexpr std::string_view kUpsKeys[] = {"values", "bits", "battery", "faults"};
constexpr std::string_view kUpsFaultKeys[] = {"kind",  "command", "delay_ms",
                                              "times", "hex",     "text"};
constexpr std::string_view kCreatorKeys[] = {"position", "front",           "rear",  "track1",
                                             "track2",   "insert_after_ms", "silent"};
constexpr std::string_view kSankyoKeys[] = {"card", "track1", "track2"};

// False and `error` naming the first key of `j` (an object) that `known` lacks.
bool KnownKeys(const nlohmann::json& j, Keys known, std::string& error) {
  if (!j.is_object()) return true;  // the parser of the section says what it wants
  for (const auto& item : j.items()) {
    if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
      error = "unknown key \"" + item.key() + "\"";
      return false;
    }
  }
  return true;
}

bool KnownFaultKeys(const nlohmann::json& j, Keys known, std::string& error) {
  if (!j.is_object() || !j.contains("faults") || !j["faults"].is_array()) return true;
  for (const nlohmann::json& f : j["faults"])
    if (!KnownKeys(f, known, error)) return false;
  return true;
}

// Parses JSON text; false and `error` with the parser's line and column when it does not parse.
bool ParseJson(const std::string& text, nlohmann::json& out, std::string& error) {
  try {
    out = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    error = e.what();
    return false;
  }
  return true;
}

std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::cout << line << std::endl;
}

nlohmann::json DispenserJSON(const sim::DispenserState& s) {
  return {{"stacker", s.stacker},
          {"few_below", s.few_below},
          {"bin", s.bin},
          {"bin_capacity", s.bin_capacity},
          {"position", std::string(1, s.position)},
          {"sims", std::vector<std::string>(s.sims.begin(), s.sims.end())},
          {"current", s.current},
          {"unreadable", s.unreadable},
          {"require_reset", s.require_reset},
          {"reset_done", s.reset_done},
          {"handed_out", s.handed_out}};
}

nlohmann::json UpsJSON(const sim::UpsState& s) {
  return {
      {"values", s.values}, {"bits", s.bits}, {"battery", s.battery}, {"shutdowns", s.shutdowns}};
}

// Applies one device section ({state keys..., "faults": [...]}); false and `error` when bad.
bool ApplyDispenser(sim::DispenserSim& d, const nlohmann::json& j, std::string& error) {
  if (!KnownKeys(j, kDispenserKeys, error) || !KnownFaultKeys(j, kDispenserFaultKeys, error))
    return false;
  bool ok = true;
  d.Update([&](sim::DispenserState& s) {
    sim::DispenserState next = s;
    ok = sim::ParseDispenserState(j, next, error);
    if (ok) s = next;
  });
  if (!ok) return false;
  if (auto it = j.find("faults"); it != j.end()) {
    if (!it->is_array()) {
      error = "\"faults\" is a list";
      return false;
    }
    for (const nlohmann::json& f : *it) {
      sim::DispenserFault fault;
      if (!sim::ParseDispenserFault(f, fault, error)) return false;
      d.AddFault(fault);
    }
  }
  return true;
}

bool ApplyUps(sim::UpsSim& u, const nlohmann::json& j, std::string& error) {
  if (!KnownKeys(j, kUpsKeys, error) || !KnownFaultKeys(j, kUpsFaultKeys, error)) return false;
  bool ok = true;
  u.Update([&](sim::UpsState& s) {
    sim::UpsState next = s;
    ok = sim::ParseUpsState(j, next, error);
    if (ok) s = next;
  });
  if (!ok) return false;
  if (auto it = j.find("faults"); it != j.end()) {
    if (!it->is_array()) {
      error = "\"faults\" is a list";
      return false;
    }
    for (const nlohmann::json& f : *it) {
      sim::UpsFault fault;
      if (!sim::ParseUpsFault(f, fault, error)) return false;
      u.AddFault(fault);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto signals = std::make_shared<platform::SignalQueue>(4);
  platform::Notify(signals, {SIGINT, SIGTERM});
  std::string scriptPath;
  std::string pinpadKind = "zt598";
  std::string printerDir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--script" && i + 1 < argc) {
      scriptPath = argv[++i];
    } else if (a == "--pinpad" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "zt598" || std::string(argv[i + 1]) == "epp")) {
      pinpadKind = argv[++i];
    } else if (a == "--printer-dir" && i + 1 < argc) {
      printerDir = argv[++i];
    } else {
      std::cerr << kUsage;
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  nlohmann::json script = nlohmann::json::object();
  if (!scriptPath.empty()) {
    std::ifstream in(scriptPath);
    if (!in) {
      std::cerr << "kiosk-sim: cannot read " << scriptPath << "\n";
      return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string why;
    if (!ParseJson(text.str(), script, why)) {
      std::cerr << "kiosk-sim: " << scriptPath << ": " << why << "\n";
      return 2;
    }
    if (!script.is_object()) {
      std::cerr << "kiosk-sim: " << scriptPath << ": not a JSON object\n";
      return 2;
    }
    if (!KnownKeys(script, kScriptKeys, why)) {
      std::cerr << "kiosk-sim: " << scriptPath << ": " << why << "\n";
      return 2;
    }
  }

  std::string error;
  auto dispenser = sim::DispenserSim::Open({}, &error);
  auto ups = dispenser ? sim::UpsSim::Open({}, &error) : nullptr;
  if (!dispenser || !ups) {
    std::cerr << "kiosk-sim: " << error << "\n";
    return 1;
  }
  if (script.contains("dispenser") && !ApplyDispenser(*dispenser, script["dispenser"], error)) {
    std::cerr << "kiosk-sim: dispenser: " << error << "\n";
    return 2;
  }
  if (script.contains("ups") && !ApplyUps(*ups, script["ups"], error)) {
    std::cerr << "kiosk-sim: ups: " << error << "\n";
    return 2;
  }
  dispenser->SetObserver([](const std::string& line) { Say("dispenser " + line); });
  ups->SetObserver([](const std::string& line) { Say("ups " + line); });
  // The PIN pads share the test key material with the bridge's built-in TEST set.
  std::unique_ptr<sim::Zt598Sim> zt;
  std::unique_ptr<sim::EppSim> epp;
  if (pinpadKind == "epp") {
    epp = sim::EppSim::Start(&error);
  } else {
    zt = sim::Zt598Sim::Start({}, &error);
  }
  if (!zt && !epp) {
    std::cerr << "kiosk-sim: " << error << "\n";
    return 1;
  }
  if (zt) zt->SetObserver([](const std::string& line) { Say("zt598 " + line); });
  if (epp) epp->SetObserver([](const std::string& line) { Say("epp " + line); });
  auto creator = sim::CreatorReaderSim::Open({}, &error);
  auto sankyo = creator ? sim::SankyoReaderSim::Open({}, &error) : nullptr;
  if (!creator || !sankyo) {
    std::cerr << "kiosk-sim: " << error << "\n";
    return 1;
  }
  auto applyCreator = [&](const nlohmann::json& j, std::string& why) {
    if (!KnownKeys(j, kCreatorKeys, why)) return false;
    bool ok = true;
    creator->Update([&](sim::CreatorReaderState& st) {
      sim::CreatorReaderState next = st;
      ok = sim::ParseCreatorReaderState(j, next, why);
      if (ok) st = next;
    });
    return ok;
  };
  auto applySankyo = [&](const nlohmann::json& j, std::string& why) {
    if (!KnownKeys(j, kSankyoKeys, why)) return false;
    bool ok = true;
    sankyo->Update([&](sim::SankyoReaderState& st) {
      sim::SankyoReaderState next = st;
      ok = sim::ParseSankyoReaderState(j, next, why);
      if (ok) st = next;
    });
    return ok;
  };
  if ((script.contains("creator") && !applyCreator(script["creator"], error)) ||
      (script.contains("sankyo") && !applySankyo(script["sankyo"], error))) {
    std::cerr << "kiosk-sim: card reader: " << error << "\n";
    return 2;
  }
  creator->SetObserver([](const std::string& line) { Say("creator " + line); });
  sankyo->SetObserver([](const std::string& line) { Say("sankyo " + line); });
  Say("kiosk-sim: dispenser port " + dispenser->port_path());
  Say("kiosk-sim: creator reader port " + creator->port_path());
  Say("kiosk-sim: sankyo reader port " + sankyo->port_path());
  Say("kiosk-sim: ups port " + ups->port_path());
  Say("kiosk-sim: " + pinpadKind + " PIN pad port " + (zt ? zt->port() : epp->port()));

  std::atomic<bool> quit{false};
  std::thread input([&] {
    std::string line;
    while (!quit && std::getline(std::cin, line)) {
      const size_t blank = line.find(' ');
      const std::string word = line.substr(0, blank);
      const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
      if (word.empty()) continue;
      if (word == "quit") {
        quit = true;
        break;
      }
      if (word == "state") {
        Say("kiosk-sim: dispenser " + DispenserJSON(dispenser->State()).dump());
        Say("kiosk-sim: ups " + UpsJSON(ups->State()).dump());
        continue;
      }
      if (word == "keys") {
        // One PIN entry; the ZT598 hands its keys out one key-buffer read at a time.
        if (zt) {
          std::vector<std::string> reads;
          for (char k : rest) reads.emplace_back(1, k);
          zt->QueueKeypad(reads);
        }
        if (epp) epp->QueueKeypad(rest);
        Say("kiosk-sim: ok");
        continue;
      }
      nlohmann::json j;
      std::string why;
      bool ok = false;
      const bool takesJson = word == "creator" || word == "sankyo" || word == "dispenser" ||
                             word == "dispenser-fault" || word == "ups" || word == "ups-fault";
      if (takesJson && !ParseJson(rest, j, why)) {
        // why holds the parser's complaint
      } else if (word == "creator-insert") {
        creator->Insert();
        ok = true;
      } else if (word == "creator") {
        ok = applyCreator(j, why);
      } else if (word == "sankyo") {
        ok = applySankyo(j, why);
      } else if (word == "dispenser") {
        ok = ApplyDispenser(*dispenser, j, why);
      } else if (word == "dispenser-fault") {
        ok = ApplyDispenser(*dispenser, {{"faults", {j}}}, why);
      } else if (word == "ups") {
        ok = ApplyUps(*ups, j, why);
      } else if (word == "ups-fault") {
        ok = ApplyUps(*ups, {{"faults", {j}}}, why);
      } else {
        why = "unknown command \"" + word + "\"";
      }
      Say(ok ? "kiosk-sim: ok" : "kiosk-sim: " + why);
    }
    // The end of standard input is no reason to stop: the devices serve until a signal.
    if (!quit) Say("kiosk-sim: standard input ended; running until SIGINT or SIGTERM");
  });
  input.detach();  // a blocked read of standard input must not hold up the end
  // Printed jobs: each new file of the printer folder, once it is complete (two looks alike).
  std::set<std::string> shown;
  std::map<std::string, uintmax_t> sizes;
  auto showJobs = [&] {
    if (printerDir.empty()) return;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(printerDir, ec)) {
      const std::string name = e.path().filename().string();
      if (shown.count(name) || !e.is_regular_file(ec)) continue;
      const uintmax_t size = e.file_size(ec);
      if (!sizes.count(name) || sizes[name] != size) {
        sizes[name] = size;
        continue;
      }
      shown.insert(name);
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      Say("printer " + name + ":");
      for (const std::string& line : sim::DecodeEscPos(std::span<const uint8_t>(
               reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())))
        Say("printer   " + line);
    }
  };
  if (!printerDir.empty()) Say("kiosk-sim: printer folder " + printerDir);
  while (!quit) {
    if (signals->WaitFor(std::chrono::milliseconds(100))) break;
    showJobs();
  }
  quit = true;
  dispenser->Stop();
  ups->Stop();
  creator->Stop();
  sankyo->Stop();
  const sim::UpsState u = ups->State();
  Say("kiosk-sim: dispenser " + std::to_string(dispenser->Frames().size()) + " frames, ups " +
      std::to_string(ups->Commands().size()) + " commands, " + std::to_string(u.shutdowns) +
      " shut-downs");
  // The input thread may still wait on standard input: end without unwinding it.
  std::_Exit(0);
}
