// A serial port for the fuzz targets: it hands out the device's bytes in pieces of a fixed size,
// and silence afterwards runs on the fake clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "platform/clock.hpp"
#include "platform/serial_port.hpp"

namespace fuzz {

struct PiecePortOptions {
  // With one-byte pieces, a read that times out after every byte but the first, as a slow
  // line would make.
  bool pause_between_bytes = false;
  // Every command written is answered with the same bytes again.
  bool again_on_write = false;
};

class PiecePort : public platform::SerialPort {
 public:
  PiecePort(std::span<const uint8_t> data, size_t piece, PiecePortOptions options = {})
      : data_(data), piece_(piece), options_(options) {}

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
    pause_ = options_.pause_between_bytes && piece_ == 1 && n == 1 && pos_ > 1;
    return n;
  }
  size_t Write(std::span<const uint8_t> d, platform::PortError& err) override {
    err = {};
    if (options_.again_on_write) pos_ = 0;
    return d.size();
  }
  platform::PortError ResetInputBuffer() override { return {}; }
  platform::PortError ResetOutputBuffer() override { return {}; }
  platform::PortError SetDTR(bool) override { return {}; }
  platform::PortError SetRTS(bool) override { return {}; }
  platform::PortError Close() override { return {}; }
  const std::string& Name() const override { return name_; }
  size_t consumed() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t piece_;
  PiecePortOptions options_;
  size_t pos_ = 0;
  bool pause_ = false;
  std::string name_ = "fuzz";
};

}  // namespace fuzz
