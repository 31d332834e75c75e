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
#include "platform/clock.hpp"
#include "platform/serial_port.hpp"

namespace {

// The reader's bytes in pieces of a fixed size; silence afterwards runs on the fake clock.
class PiecePort : public platform::SerialPort {
 public:
  PiecePort(std::span<const uint8_t> data, size_t piece) : data_(data), piece_(piece) {}
  size_t Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout,
              platform::PortError& err) override {
    err = {};
    if (pos_ >= data_.size() || pause_) {
      pause_ = false;
      platform::GetClock().SleepFor(timeout);
      return 0;
    }
    const size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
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
  r.Port = std::make_unique<PiecePort>(stream, piece);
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
