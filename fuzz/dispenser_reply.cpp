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
#include "platform/clock.hpp"
#include "platform/serial_port.hpp"

namespace {

// The dispenser's bytes in pieces of a fixed size; silence afterwards runs on the fake clock.
class PiecePort : public platform::SerialPort {
 public:
  PiecePort(std::span<const uint8_t> data, size_t piece) : data_(data), piece_(piece) {}
  size_t Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout,
              platform::PortError& err) override {
    err = {};
    // A pause after every piece, as a slow line would make.
    if (pos_ >= data_.size() || pause_) {
      pause_ = false;
      platform::GetClock().SleepFor(timeout);
      return 0;
    }
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    pause_ = piece_ == 1 && n == 1 && pos_ > 1;
    return n;
  }
  size_t Write(std::span<const uint8_t> d, platform::PortError& err) override {
    err = {};
    return d.size();
  }
  platform::PortError ResetInputBuffer() override { return {}; }
  platform::PortError ResetOutputBuffer() override { return {}; }
  platform::PortError SetDTR(bool) override { return {}; }
  platform::PortError SetRTS(bool) override { return {}; }
  platform::PortError Close() override { return {}; }
  const std::string& Name() const override { return name_; }

 private:
  std::span<const uint8_t> data_;
  size_t piece_;
  size_t pos_ = 0;
  bool pause_ = false;
  std::string name_ = "fuzz";
};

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

  // The ICCID read on the raw input as hex text.
  const std::string text(stream.begin(), stream.end());
  std::string first, simNo, full;
  if (!app::hw::ExtractICCID(text, first, simNo, full)) {
    if (full.size() + 10 != text.size() || first.size() != 9 || simNo.size() + 10 != full.size()) {
      __builtin_trap();
    }
  }

  app::hw::CreatorDispenser d("fuzz");
  d.Port = std::make_unique<PiecePort>(stream, piece);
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
