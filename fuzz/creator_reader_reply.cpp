// Fuzzes the Creator reader's side of one exchange and the splits of what it answers: the
// input's first byte picks how the bytes arrive in pieces (low six bits) and the command (top
// two bits: status, track read, APDU, cold reset); the rest is what the reader sends (answer
// byte, reply). An accepted reply part lies inside the reply; the track and APDU splits stay
// within whatever bytes they are given.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "app/hw/creator_reader.hpp"
#include "cvnlib/log.hpp"
#include "piece_port.hpp"
#include "platform/clock.hpp"

namespace {

void CheckSplits(std::span<const uint8_t> bytes) {
  cvnlib::Bytes track;
  for (char t : {'1', '2'}) {
    if (!app::hw::GetTrackData(t, bytes, track) && track.size() > bytes.size()) __builtin_trap();
  }
  app::hw::ApduResponse r;
  if (!app::hw::SplitCreatorApduReply(bytes, r) && r.Data.size() + 5 != bytes.size()) {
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

  (void)app::hw::CreatorIsNormalResponse(stream);
  CheckSplits(stream);

  static const cvnlib::Bytes kCommands[] = {
      {'1', '0'},
      {'E', '0', '0', '2'},
      {'7', '1', 0x00, 0x05, 0x00, 0xB2, 0x01, 0x0C, 0x00},
      {'7', '0'},
  };
  const cvnlib::Bytes& text = kCommands[data[0] >> 6];
  app::hw::CreatorReader r("fuzz");
  r.Port = std::make_unique<fuzz::PiecePort>(stream, piece,
                                             fuzz::PiecePortOptions{.pause_between_bytes = true});
  r.IsConnected = true;
  cvnlib::Bytes part;
  if (!r.SendCreatorCmd(text, 0, part)) {
    if (part.size() + app::hw::CreatorReplyPartOffset(text) + 2 > stream.size()) __builtin_trap();
    CheckSplits(part);
  } else if (!part.empty()) {
    __builtin_trap();
  }
  return 0;
}
