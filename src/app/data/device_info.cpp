/*
 * Converts the terminal's health record to and from JSON, and keeps it with four link flags in one
 * record guarded by a mutex. The setters and single-value getters lock for one field at a time, so
 * a caller that needs several fields to agree takes Snapshot instead. GetConnectionFlag joins the
 * flags with the configured network mode, lets the stateless rule chain in ConnectionFlagOf
 * decide, and logs the matching rule once the record's lock is released.
 */
#include "app/data/device_info.hpp"

#include "app/data/config.hpp"
#include "app/data/json_fields.hpp"
#include "cvnlib/log.hpp"

namespace app::data {

void to_json(nlohmann::ordered_json& j, const PosTerminalHealthInfo& v) {
  // Starting from an object makes a record with nothing to report come out as {} rather than null.
  j = nlohmann::ordered_json::object();
  PutText(j, "3g_status", v.CelluarStatus, true);
  PutInt(j, "3g_signal", v.CelluarSignal, true);
  PutText(j, "server_status", v.ServerStatus, true);
  PutText(j, "printer_status", v.PrinterStatus, true);
  PutInt(j, "battery_status", v.BatteryStatus, true);
}

void from_json(const nlohmann::ordered_json& j, PosTerminalHealthInfo& v) {
  FieldReader r(j, "PosTerminalHealthInfo");
  r.Text("3g_status", v.CelluarStatus);
  r.Int("3g_signal", v.CelluarSignal);
  r.Text("server_status", v.ServerStatus);
  r.Text("printer_status", v.PrinterStatus);
  r.Int("battery_status", v.BatteryStatus);
  // A missing or null key leaves its field as it was, and a value of the wrong type skips just
  // that field. The others are still filled before this throws std::invalid_argument for the first
  // mismatch.
  r.Finish();
}

// Order matters where rules overlap: need and t3g true with net and sync false fits rules 2 and 5
// and gets 2, so rule 5 is left for the case without need. All flags false outside 3G mode fits no
// rule and gives "1" with -1.
std::string ConnectionFlagOf(const std::string& netMode, const DeviceInfoData& f, int* ruleOut) {
  const bool net = f.LinvarInternetStatus, need = f.LinvarNeedAccessToken, sync = f.LinvarHasSync,
             t3g = f.TerminalHas3g;
  int rule = -1;
  std::string flag = "1";
  if (netMode == NetMode3G) {
    rule = 0, flag = "0";
  } else if (net && !need && sync) {
    rule = 1, flag = "1";
  } else if (need && !sync && t3g) {
    rule = 2, flag = "0";
  } else if (need && !sync && !t3g) {
    rule = 3, flag = "0";
  } else if (!net && t3g && sync) {
    rule = 4, flag = "0";
  } else if (!net && t3g && !sync) {
    rule = 5, flag = "0";
  }
  if (ruleOut) *ruleOut = rule;
  return flag;
}

void DeviceInfo::SetPosInfo(PosTerminalHealthInfo info) {
  std::lock_guard lock(mu_);
  d_.PosInfo = std::move(info);
}
PosTerminalHealthInfo DeviceInfo::GetPosInfo() const {
  std::lock_guard lock(mu_);
  return d_.PosInfo;
}
void DeviceInfo::SetTerminal3g(bool v) {
  std::lock_guard lock(mu_);
  d_.TerminalHas3g = v;
}
bool DeviceInfo::GetTerminalHas3g() const {
  std::lock_guard lock(mu_);
  return d_.TerminalHas3g;
}
void DeviceInfo::SetLinvarInternetStatus(bool v) {
  std::lock_guard lock(mu_);
  d_.LinvarInternetStatus = v;
}
bool DeviceInfo::GetLinvarInternetStatus() const {
  std::lock_guard lock(mu_);
  return d_.LinvarInternetStatus;
}
void DeviceInfo::SetLinvarNeedAccessToken(bool v) {
  std::lock_guard lock(mu_);
  d_.LinvarNeedAccessToken = v;
}
bool DeviceInfo::GetLinvarNeedAccessToken() const {
  std::lock_guard lock(mu_);
  return d_.LinvarNeedAccessToken;
}
void DeviceInfo::SetLinvarHasSync(bool v) {
  std::lock_guard lock(mu_);
  d_.LinvarHasSync = v;
}
bool DeviceInfo::GetLinvarHasSync() const {
  std::lock_guard lock(mu_);
  return d_.LinvarHasSync;
}
DeviceInfoData DeviceInfo::Snapshot() const {
  std::lock_guard lock(mu_);
  return d_;
}
void DeviceInfo::Reset() {
  std::lock_guard lock(mu_);
  d_ = {};
}

std::string DeviceInfo::GetConnectionFlag() const {
  // The configuration group's lock is taken before this record's, here as everywhere, so
  // net_mode and the flags are one snapshot.
  std::string flag;
  int rule = -1;
  DeviceInfoData f;
  WithConfigLocked([&](const SysConfigData& config) {
    std::lock_guard lock(mu_);
    // Copied out so that the log below shows the values the rule was decided on, even if a setter
    // runs meanwhile.
    f = d_;
    flag = ConnectionFlagOf(config.NetMode, f, &rule);
  });
  switch (rule) {
    case 0:
      cvnlib::LOGDebug("GetConnectionFlag RETURN case0 : %s", flag);
      break;
    case 1:
      cvnlib::LOGDebug("GetConnectionFlag RETURN case1 : %s", flag);
      break;
    case 2:
      cvnlib::LOGDebug("GetConnectionFlag RETURN case2 : %s", flag);
      break;
    case 3:
      cvnlib::LOGDebug("GetConnectionFlag RETURN case3: %s", flag);
      break;
    case 4:
      cvnlib::LOGDebug("GetConnectionFlag RETURN case4: %s", flag);
      break;
    case 5:
      // Net and sync are negated here, so when this rule has matched all three logged values are
      // true.
      cvnlib::LOGDebug("internetfalse : %v , POShas3g: %v , hassyncFalse: %v",
                       !f.LinvarInternetStatus, f.TerminalHas3g, !f.LinvarHasSync);
      cvnlib::LOGDebug("GetConnectionFlag RETURN case5: %s", flag);
      break;
    default:
      cvnlib::LOGDebug("GetConnectionFlag RETURN case DEF: %s", flag);
      break;
  }
  return flag;
}

DeviceInfo& GlDeviceInfo() {
  static DeviceInfo info;
  return info;
}

}  // namespace app::data
