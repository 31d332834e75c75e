/*
 * Builds the terminal's script for a software update and turns the frames received while it played
 * back into files. UpdateSession lays out mode, blocks and finish, and PingThenUpdate puts a PING
 * exchange in front. Afterwards Files groups by name what Blocks picks out of the frames. Order,
 * sizes and counts are passed on unchecked, for the caller to compare.
 */
#include "sim/terminal_scripts_update.hpp"

#include "cvnlib/strings.hpp"
#include "sim/terminal_scripts_ops.hpp"

namespace sim::update {

namespace {

constexpr uint8_t kVersion = 2;

// "000128" gives 128 and "0000" gives 0. Digits that ParseWhole cannot read give -1, which cannot
// be mistaken for a count.
int64_t Number(const cvnlib::DataElementList& list, const char* tag) {
  std::string digits = list.GetValueByFormat(tag);
  while (digits.size() > 1 && digits.front() == '0') digits.erase(digits.begin());
  return cvnlib::ParseWhole<int64_t>(digits).value_or(-1);
}

}  // namespace

Script UpdateSession(int blocks, bool answered) {
  Script s;
  s.steps.push_back(Expect(kCmdUpdateMode, Reply::Ack));
  if (answered) {
    s.steps.push_back(SendFrame(Frame(kVersion, kCmdUpdateMode, {{"DB27", "000"}})));
  }
  // With no blocks the finish is left out too, so the script ends after the update mode.
  if (blocks > 0) {
    Step block = Expect(kCmdUpdateBlock, Reply::Ack);
    block.big = true;
    block.times = blocks;
    s.steps.push_back(block);
    Step finish = Expect(kCmdUpdateFinish, Reply::None);
    finish.big = true;
    s.steps.push_back(finish);
  }
  return s;
}

Script PingThenUpdate(const std::string& serial, int blocks, bool answered) {
  Script s = ops::PingReply(serial);
  for (auto& step : UpdateSession(blocks, answered).steps) s.steps.push_back(std::move(step));
  return s;
}

std::vector<Block> Blocks(const std::vector<Received>& frames) {
  std::vector<Block> out;
  for (const auto& f : frames) {
    if (f.list.EcrCommand != kCmdUpdateBlock) continue;
    Block b;
    b.name = f.list.GetValueByFormat("D702");
    b.kind = f.list.GetValueByFormat("D703");
    b.part_size = Number(f.list, "D704");
    b.total_size = Number(f.list, "D705");
    b.number = Number(f.list, "D706");
    b.count = Number(f.list, "D707");
    if (const auto* e = f.list.Find("D708")) b.data.assign(e->Raw.begin(), e->Raw.end());
    out.push_back(std::move(b));
  }
  return out;
}

std::map<std::string, File> Files(const std::vector<Received>& frames) {
  std::map<std::string, File> out;
  for (auto& b : Blocks(frames)) {
    // The first block of a name creates the file, and later ones overwrite its kind and total
    // size. The data is appended before the block is moved away.
    File& f = out[b.name];
    f.kind = b.kind;
    f.total_size = b.total_size;
    f.data += b.data;
    f.blocks.push_back(std::move(b));
  }
  return out;
}

std::vector<uint8_t> Commands(const std::vector<Received>& frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) out.push_back(f.list.EcrCommand);
  return out;
}

}  // namespace sim::update
