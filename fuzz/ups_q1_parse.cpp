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

#include "app/hw/wek_ups.hpp"
#include "app/kiosk/device_status.hpp"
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
  const std::span<const uint8_t> reply(data, size);
  platform::SetSerialOpener([&](const std::string&, const platform::SerialSettings&) {
    platform::SerialOpenResult r;
    r.port = std::make_unique<fuzz::PiecePort>(reply, SIZE_MAX,
                                               fuzz::PiecePortOptions{.again_on_write = true});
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
