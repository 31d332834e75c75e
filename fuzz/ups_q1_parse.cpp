// Fuzzes the UPS operations' reading of the parameter and battery replies: the input is what
// a UPS answers to every query (a WekUps on a port that hands out the input). A reply the
// driver refuses, or one too short for its fields, must fail cleanly; one it takes must fill
// every field from the reply's own text.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "app/hw/device_status.hpp"
#include "app/hw/wek_ups.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "platform/serial_port.hpp"

namespace {

// Each command is answered with the same bytes; silence afterwards runs on the fake clock.
class ReplyPort : public platform::SerialPort {
 public:
  explicit ReplyPort(std::span<const uint8_t> reply) : reply_(reply) {}
  size_t Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout,
              platform::PortError& err) override {
    err = {};
    if (pos_ >= reply_.size()) {
      platform::GetClock().SleepFor(timeout);
      return 0;
    }
    size_t n = std::min(buf.size(), reply_.size() - pos_);
    std::memcpy(buf.data(), reply_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t Write(std::span<const uint8_t> d, platform::PortError& err) override {
    err = {};
    pos_ = 0;  // a new command: the reply again
    return d.size();
  }
  platform::PortError ResetInputBuffer() override { return {}; }
  platform::PortError ResetOutputBuffer() override { return {}; }
  platform::PortError SetDTR(bool) override { return {}; }
  platform::PortError SetRTS(bool) override { return {}; }
  platform::PortError Close() override { return {}; }
  const std::string& Name() const override { return name_; }

 private:
  std::span<const uint8_t> reply_;
  size_t pos_ = 0;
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
  const std::span<const uint8_t> reply(data, size);
  platform::SetSerialOpener([&](const std::string&, const platform::SerialSettings&) {
    platform::SerialOpenResult r;
    r.port = std::make_unique<ReplyPort>(reply);
    return r;
  });
  app::hw::CurrentOperation ctx;
  ctx.UPS().Replace(std::make_unique<app::hw::WekUps>("fuzz"));

  app::hw::UPSStatus status;
  if (!app::hw::UpsStatusOperationCommand(ctx, status)) {
    const std::string text(reply.begin(), reply.end());
    const app::hw::UPSDeviceStatus& d = status.DeviceStatus;
    for (const std::string* f :
         {&d.InputVoltage, &d.InverterOutput, &d.OutVoltage, &d.OutPowerRatio, &d.OutFrequency,
          &d.BatteryVoltage, &d.Temperature}) {
      if (f->empty() || text.find(*f) == std::string::npos) __builtin_trap();
    }
    if (d.Status1.empty() || d.Status5.empty()) __builtin_trap();
    if ((status.Status == "error") == status.Msg.empty()) __builtin_trap();
  }
  std::string battery;
  if (!app::hw::UpsBatteryPercentageOperationCommand(ctx, battery)) {
    if (battery.size() + 2 != size || size >= 6) __builtin_trap();
  }
  if (ctx.UPS()->IsUPSConnect()) __builtin_trap();  // disconnected on every way out
  platform::SetSerialOpener({});
  return 0;
}
