// The WEK UPS on a serial line (2400 8N1): a command of a few ASCII characters and a carriage
// return, answered by a line "(" ... CR. Parameter query "Q1", battery query "Q2", shut-down
// "S.0R0000".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/devices/device_interfaces.hpp"
#include "app/hw/device_line.hpp"
#include "platform/serial_port.hpp"

namespace app::hw {

struct WekUpsTimings {
  std::chrono::milliseconds read_timeout{200};    // one read; a quiet read ends a reply
  std::chrono::milliseconds command_limit{3000};  // each command's whole exchange
};

// The timings new WekUps objects take (tests shorten them); safe from any thread.
WekUpsTimings WekUpsDefaultTimings();
void SetWekUpsDefaultTimings(WekUpsTimings t);

// A reply's whole size is bounded: a line that keeps sending is cut off here.
inline constexpr size_t kWekUpsMaxReply = 4096;

class WekUps : public UPSBase, public SerialDevice<WekUpsTimings> {
 public:
  explicit WekUps(std::string portNum = "", WekUpsTimings timings = WekUpsDefaultTimings());

  Err ConnectUPS() override;
  Err Disconnect() override;
  Err GetStatus(Bytes& status) override;
  bool IsUPSConnect() override { return IsConnected; }
  Err UPSBatteryPercentageQueryCommand(Bytes& reply) override;
  Err UPSCheckIsBatteryResponse(const Bytes& reply) override;
  Err UPSCheckIsDetailResponse(const Bytes& reply) override;
  Err UPSParameterQueryCommand(Bytes& reply) override;
  Err UPSShutDownCommand() override;

  [[nodiscard]] Err SendWekUpsCmd(const std::string& command, std::chrono::milliseconds limit,
                                  Bytes& reply);
  [[nodiscard]] Err ReadToEOL(Bytes& buffer, std::chrono::milliseconds limit);

 private:
  DeviceLine Line();
};

// "(" first, CR last, at least two bytes.
[[nodiscard]] Err UPSIsNormalResponse(const Bytes& reply);

std::unique_ptr<UPSBase> NewWekUps(std::string portNum);

}  // namespace app::hw
