// The simulated terminal's side of a software update: the update mode (0x71), the numbered
// blocks (0x72, big frames, each acknowledged) and the finish (0x73, neither acknowledged nor
// answered), and the files put together again from the blocks it received.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/terminal_sim.hpp"

namespace sim::update {

inline constexpr uint8_t kCmdUpdateMode = 0x71;
inline constexpr uint8_t kCmdUpdateBlock = 0x72;
inline constexpr uint8_t kCmdUpdateFinish = 0x73;

// The update mode acknowledged (and answered with DB27 "000" when `answered`), `blocks` blocks
// acknowledged, then the finish taken in silence.
Script UpdateSession(int blocks, bool answered = true);
// The same after a PING answered with the terminal's serial (the host-driven update).
Script PingThenUpdate(const std::string& serial, int blocks, bool answered = true);

// One block as the terminal received it.
struct Block {
  std::string name, kind;
  int64_t part_size = 0, total_size = 0, number = 0, count = 0;
  std::string data;
};
// A file put together from its blocks (in the order they came).
struct File {
  std::string kind;
  int64_t total_size = 0;
  std::vector<Block> blocks;
  std::string data;
};

// The blocks among the received frames, in order.
std::vector<Block> Blocks(const std::vector<Received>& frames);
// The files by their names (upper case, as sent).
std::map<std::string, File> Files(const std::vector<Received>& frames);
// The commands of the received frames, in order.
std::vector<uint8_t> Commands(const std::vector<Received>& frames);

}  // namespace sim::update
