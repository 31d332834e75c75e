// The link state of terminal and bridge (GlDeviceInfo) and the connection flag it yields:
// "1" when the bridge relays the terminal's host traffic, "0" when the terminal reaches the
// host by itself. In memory only; every access is safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace app::data {

// The terminal's health from its last status reply; each key omitted when empty or 0.
struct PosTerminalHealthInfo {
  std::string CelluarStatus;  // 3g_status
  int64_t CelluarSignal = 0;  // 3g_signal
  std::string ServerStatus;   // server_status
  std::string PrinterStatus;  // printer_status
  int64_t BatteryStatus = 0;  // battery_status

  bool operator==(const PosTerminalHealthInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const PosTerminalHealthInfo& v);
void from_json(const nlohmann::ordered_json& j, PosTerminalHealthInfo& v);

// One consistent copy of the flags.
struct DeviceInfoData {
  PosTerminalHealthInfo PosInfo;
  bool TerminalHas3g = false;          // T3G
  bool LinvarInternetStatus = false;   // NET
  bool LinvarNeedAccessToken = false;  // NEED
  bool LinvarHasSync = false;          // SYNC
};

// The flag for a network mode and the flags: the first rule that applies decides.
//   0: net_mode "3G" -> "0"; 1: NET, !NEED, SYNC -> "1"; 2: NEED, !SYNC, T3G -> "0";
//   3: NEED, !SYNC, !T3G -> "0"; 4: !NET, T3G, SYNC -> "0"; 5: !NET, T3G, !SYNC -> "0";
//   otherwise "1". `ruleOut` (when given) gets the rule, -1 for the default.
std::string ConnectionFlagOf(const std::string& netMode, const DeviceInfoData& flags,
                             int* ruleOut = nullptr);

class DeviceInfo {
 public:
  void SetPosInfo(PosTerminalHealthInfo info);
  PosTerminalHealthInfo GetPosInfo() const;
  void SetTerminal3g(bool v);
  bool GetTerminalHas3g() const;
  void SetLinvarInternetStatus(bool v);
  bool GetLinvarInternetStatus() const;
  void SetLinvarNeedAccessToken(bool v);
  bool GetLinvarNeedAccessToken() const;
  void SetLinvarHasSync(bool v);
  bool GetLinvarHasSync() const;

  DeviceInfoData Snapshot() const;
  // Back to the start state (all false and empty).
  void Reset();

  // The connection flag from the configuration's net_mode and the flags, read together; logs
  // the rule's debug line.
  std::string GetConnectionFlag() const;

 private:
  mutable std::mutex mu_;
  DeviceInfoData d_;
};

// The one DeviceInfo of the process.
DeviceInfo& GlDeviceInfo();

}  // namespace app::data
