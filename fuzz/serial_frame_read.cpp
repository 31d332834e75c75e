// Fuzzes the framed read of the terminal link: the input's first byte picks the format and
// how the bytes arrive in pieces, the rest is what the terminal sends. Every frame read must
// be exactly SOH, length field, LEN bytes and the final byte, and no read may take a byte
// beyond the frame.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "app/serial/serial_link.hpp"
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
  const bool big = data[0] & 0x80;
  const size_t piece = (data[0] & 0x0F) + 1;
  const std::span<const uint8_t> stream(data + 1, size - 1);
  fuzz::PiecePort* port = nullptr;
  platform::SetSerialOpener([&](const std::string&, const platform::SerialSettings&) {
    platform::SerialOpenResult r;
    auto p = std::make_unique<fuzz::PiecePort>(stream, piece);
    port = p.get();
    r.port = std::move(p);
    return r;
  });
  if (app::serial::OpenSerialPort("fuzz", "FUZZ")) __builtin_trap();
  const size_t c = big ? 4 : 2;
  size_t frameEnd = 0;  // where the last frame read ended in the stream
  for (int i = 0; i < 8; ++i) {
    cvnlib::Bytes buf;
    app::serial::Duration budget = std::chrono::seconds(1);
    if (app::serial::ReadToEOF("FUZZ", buf, budget, big)) break;
    if (buf.size() < c + 2 || buf[0] != 0x01) __builtin_trap();
    uint64_t len = 0;
    for (size_t k = 1; k <= c; ++k) len = (len << 8) | buf[k];
    if (buf.size() != len + c + 2) __builtin_trap();
    if (budget < std::chrono::nanoseconds(0) || budget > std::chrono::seconds(1)) __builtin_trap();
    // The frame is the stream's bytes just before what the port has handed out.
    frameEnd = port->consumed();
    if (frameEnd < buf.size() ||
        !std::equal(buf.begin(), buf.end(), stream.begin() + (frameEnd - buf.size()))) {
      __builtin_trap();
    }
  }
  app::serial::CloseSerialPort("FUZZ");
  platform::SetSerialOpener({});
  return 0;
}
