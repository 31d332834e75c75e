// The device status report of the maintenance "status" service: the reader and dispenser
// records refreshed from their devices, the translation of their status bytes, and the UPS
// operations (parameter query, battery query, shut-down) with the UPS status record.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/data/operation_records.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/devices/status_records.hpp"

namespace app::hw {

// Every key always written.
struct UPSDeviceStatus {
  std::string BatteryPercent;  // ups_battery_percent
  std::string BatteryVoltage;  // ups_battery_voltage
  std::string InputVoltage;    // ups_in_voltage
  std::string InverterOutput;  // ups_inverter_out
  std::string OutFrequency;    // ups_out_frequency
  std::string OutPowerRatio;   // ups_out_power_ratio
  std::string OutVoltage;      // ups_out_voltage
  std::string Temperature;     // ups_temperature
  std::string Status1;         // ups_st1 .. ups_st5
  std::string Status2;
  std::string Status3;
  std::string Status4;
  std::string Status5;
};
struct UPSStatus {
  std::string Status;  // "normal" or "error"
  std::string Msg;
  std::string Exception;
  UPSDeviceStatus DeviceStatus;  // device_status
};
nlohmann::ordered_json ToJSON(const UPSStatus& s);

// The "status" service: service_params "comp" is "dispenser", "card" or "ups"; fills
// `resp.Response` with that component's record. E099 for any other component.
[[nodiscard]] cvnlib::Err StatusOperation(const data::BaseOperationReqJSON& req,
                                          data::BaseOperationRespJSON& resp);

// The UPS operations on the context's UPS slot (held for the whole operation).
[[nodiscard]] cvnlib::Err UpsStatusOperationCommand(CurrentOperation& ctx, UPSStatus& status);
[[nodiscard]] cvnlib::Err UpsBatteryPercentageOperationCommand(CurrentOperation& ctx,
                                                               std::string& battery);
[[nodiscard]] cvnlib::Err UpsShutdownOperationCommand(CurrentOperation& ctx, bool& done);

}  // namespace app::hw
