// Fuzzes the Sankyo reader's side of one exchange and the checks and splits of what it answers:
// the input's first byte picks how the bytes arrive in pieces (low six bits) and the command
// (top two bits: status, track read, APDU, activation); the rest is what the reader sends
// (answer byte, reply frame). A frame accepted holds exactly LEN text bytes and its check value;
// the reply meanings, the data after the head and the APDU split stay within their bytes.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "app/hw/sankyo_reader.hpp"
#include "cvnlib/log.hpp"
#include "piece_port.hpp"
#include "platform/clock.hpp"

namespace {

void CheckReply(std::span<const uint8_t> reply) {
  (void)app::hw::GetSankyoNResult(reply);
  if (app::hw::GetRespData(reply).size() > reply.size()) __builtin_trap();
  app::hw::ApduResponse r;
  if (!app::hw::SplitSankyoApduReply(reply, r) && r.Data.size() + 7 != reply.size()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    cvnlib::SetLogOutput([](std::string_view) {});
    platform::SetClock(std::make_shared<platform::FakeClock>());
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const size_t piece = (data[0] & 0x3F) + 1;
  const std::span<const uint8_t> stream(data + 1, size - 1);

  cvnlib::Bytes text;
  if (!app::hw::ParseSankyoResult(stream, text)) {
    const size_t len = (size_t{stream[1]} << 8) | stream[2];
    if (text.size() != len || text.size() + 5 > stream.size()) __builtin_trap();
  }
  CheckReply(stream);

  static const cvnlib::Bytes kCommands[] = {
      {'C', '1', '0'},
      {'C', '6', '2'},
      {'C', 'I', '3', 0x00, 0xB2, 0x01, 0x0C},
      {'C', 'I', '0'},
  };
  app::hw::Sankyo r("fuzz");
  r.Port = std::make_unique<fuzz::PiecePort>(stream, piece,
                                             fuzz::PiecePortOptions{.pause_between_bytes = true});
  r.IsConnected = true;
  cvnlib::Bytes reply;
  if (!r.WriteSankyoCommand(kCommands[data[0] >> 6], std::chrono::milliseconds(500), reply)) {
    // The answer byte, then a whole frame around the reply.
    if (reply.size() + 6 > stream.size()) __builtin_trap();
    CheckReply(reply);
  } else if (!reply.empty()) {
    __builtin_trap();
  }
  return 0;
}
