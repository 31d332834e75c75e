// prepare-config: writes the service's configuration file as a registered bridge would have
// it, with the simulated host's test credentials (terminal id, account, host key), the
// simulated terminal's port and a stored token that has run out, so the bridge relays the
// terminal's host traffic and fetches a fresh token at its first host call.
//
//   prepare-config --port /dev/pts/3 [--out cvnConf.json]
//   prepare-config --kiosk [--port PATH] [--reader-type T --reader-port PATH] [--ped-type T
//                  --ped-port PATH] [--dispenser-type T --dispenser-port PATH] [--ups-type T
//                  --ups-port PATH] [--support-phone TEXT]
//
// With --kiosk the bridge starts in KIOSK mode and sets its kiosk devices up at start from the
// device types and ports given (empty types choose the default drivers).
//
// The file is sealed with the key material the service will use (LINVARRO_KEY_MATERIAL, else
// the built-in TEST set), so run both with the same environment.
#include <chrono>
#include <iostream>
#include <map>
#include <string>

#include "app/backend/access_token.hpp"
#include "app/crypto/keys.hpp"
#include "app/data/config.hpp"
#include "sim/host_sim_fixture.hpp"

namespace {

constexpr const char* kUsage =
    "usage: prepare-config --port PATH [--out FILE]\n"
    "       prepare-config --kiosk [--port PATH] [kiosk device options] [--out FILE]\n"
    "  --port PATH            the terminal's serial port (the path terminal-sim prints)\n"
    "  --out FILE             the configuration file to write (default: cvnConf.json)\n"
    "  --kiosk                start in KIOSK mode (the kiosk devices are set up at start)\n"
    "  --reader-type TYPE     card reader: \"\" or Sankyo, Creator or IM500\n"
    "  --reader-port PATH     the card reader's serial port\n"
    "  --ped-type TYPE        PIN pad: \"\" or SE8089, ZT598, dummy, IM300\n"
    "  --ped-port PATH        the PIN pad's serial port\n"
    "  --dispenser-type TYPE  SIM card dispenser: \"\", Creator 571 or Creator 591\n"
    "  --dispenser-port PATH  the dispenser's serial port (the path kiosk-sim prints)\n"
    "  --ups-type TYPE        UPS: \"\" or WEK\n"
    "  --ups-port PATH        the UPS's serial port (the path kiosk-sim prints)\n"
    "  --support-phone TEXT   the support number the kiosk's limit texts name\n";
constexpr const char* kMerchantId = "M0001";
constexpr const char* kMerchantName = "Test merchant";

}  // namespace

int main(int argc, char** argv) {
  std::string out = app::data::kDefaultConfigFileName, port;
  bool kiosk = false;
  app::data::AppSettingsSection devices;
  const std::map<std::string, std::string app::data::AppSettingsSection::*> deviceOptions = {
      {"--reader-type", &app::data::AppSettingsSection::ReaderType},
      {"--reader-port", &app::data::AppSettingsSection::ReaderPortNumber},
      {"--ped-type", &app::data::AppSettingsSection::PEDType},
      {"--ped-port", &app::data::AppSettingsSection::PEDPortNumber},
      {"--dispenser-type", &app::data::AppSettingsSection::DispenserType},
      {"--dispenser-port", &app::data::AppSettingsSection::DispenserPortNumber},
      {"--ups-type", &app::data::AppSettingsSection::UPSType},
      {"--ups-port", &app::data::AppSettingsSection::UPSPortNumber},
      {"--support-phone", &app::data::AppSettingsSection::SupportPhone},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--kiosk") {
      kiosk = true;
    } else if (auto it = deviceOptions.find(a); it != deviceOptions.end() && i + 1 < argc) {
      devices.*(it->second) = argv[++i];
    } else {
      std::cerr << kUsage;
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (!kiosk && devices != app::data::AppSettingsSection{}) {
    std::cerr << "prepare-config: the kiosk device options need --kiosk\n" << kUsage;
    return 2;
  }
  if (port.empty() && !kiosk) {
    std::cerr << kUsage;
    return 2;
  }

  app::crypto::PrepareKeys();
  app::data::SetGlConfigFileName(out);

  app::data::InitTrcRespJSON reg;
  reg.AuthUser = sim::kTestAuthUser;
  reg.AuthPass = sim::kTestAuthPass;
  reg.NetEncKey = sim::kTestHostKey;
  reg.TerminalID = sim::kTestTerminalId;
  reg.MerchantID = kMerchantId;
  reg.MerchantName = kMerchantName;

  app::data::SysConfigData cfg;
  app::data::GetRandomIndexes(cfg);
  const nlohmann::ordered_json regJson = reg;
  if (auto err = app::data::EncryptWithSettingsKey(cfg, regJson.dump(), cfg.CvSettings.Data)) {
    std::cerr << "prepare-config: " << err->Error() << "\n";
    return 1;
  }
  cfg.AppSettings.TerminalID = sim::kTestTerminalId;
  cfg.AppSettings.TerminalSN = sim::kTestTerminalSn;
  cfg.AppSettings.MerchantID = kMerchantId;
  cfg.AppSettings.MerchantName = kMerchantName;
  cfg.AppSettings.PortNumber = port;
  cfg.AppSettings.Model = "Q80";
  cfg.AppSettings.TermAppName = "CVNAPP";
  cfg.AppSettings.TermAppVersion = "2.1.7";
  cfg.AppSettings.ProlinVersion = "560";
  cfg.MspSettings.InitMode = kiosk ? "KIOSK" : "NORMAL";
  for (const auto& [option, member] : deviceOptions) cfg.AppSettings.*member = devices.*member;
  app::data::SetConfigNoSave(cfg);
  app::data::SetGlCvSettingData(reg);

  // A token that has run out: its presence makes the bridge relay, its age a fresh grant.
  app::backend::TokenDataJSON token;
  token.AccessToken = "expired";
  token.RefreshToken = "expired";
  token.ExpiresIn = app::backend::LocalDateTimeIn(-std::chrono::hours(1));
  std::string stored;
  if (auto err = app::backend::EncryptTokenData(token, stored)) {
    std::cerr << "prepare-config: " << err->Error() << "\n";
    return 1;
  }
  app::data::ChangeConfigNoSave(
      [&](app::data::SysConfigData& c) { c.TokenSettings.TokenData = stored; });
  if (auto err = app::data::SaveConfigs()) {
    std::cerr << "prepare-config: " << err->Error() << "\n";
    return 1;
  }
  std::cout << "wrote " << out << " (terminal " << sim::kTestTerminalId << ", port " << port
            << (kiosk ? ", KIOSK mode" : "") << ")\n"
            << "start the simulated host with:\n"
            << "  host-sim --account " << sim::kTestAuthUser << ":" << sim::kTestAuthPass
            << " --host-key " << sim::kTestTerminalId << "=" << sim::kTestHostKey
            << " --health-info '{\"one_time_max_limit\": \"1000000\"}'\n";
  return 0;
}
