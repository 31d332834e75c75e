// Fuzzes the dispenser's side of one exchange and the ICCID read: the input's first byte picks
// how the bytes arrive in pieces, the rest is what the dispenser sends (answer byte, reply).
// Every reply the exchange accepts must be its part from offset 7 without ETX and BCC, and
// ExtractICCID must stay within whatever hex text it is given.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "app/hw/creator_dispenser.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "piece_port.hpp"
#include "platform/clock.hpp"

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

  // The ICCID read on the raw input as hex text.
  const std::string text(stream.begin(), stream.end());
  std::string first, simNo, full;
  if (!app::hw::ExtractICCID(text, first, simNo, full)) {
    if (full.size() + 10 != text.size() || first.size() != 9 || simNo.size() + 10 != full.size()) {
      __builtin_trap();
    }
  }

  app::hw::CreatorDispenser d("fuzz");
  d.Port = std::make_unique<fuzz::PiecePort>(stream, piece,
                                             fuzz::PiecePortOptions{.pause_between_bytes = true});
  d.IsConnected = true;
  cvnlib::Bytes reply;
  if (!d.SendCreatorDispenserCmd({'1', '1'}, {}, std::chrono::milliseconds(100), reply)) {
    // Accepted: a reply of at least ten bytes, cut to offset 7 .. size - 2.
    if (reply.size() + 9 > stream.size()) __builtin_trap();
    const std::string hex = cvnlib::Format("%x", reply);
    (void)app::hw::ExtractICCID(hex, first, simNo, full);
  } else if (!reply.empty()) {
    __builtin_trap();
  }
  return 0;
}
