// prepare-config: writes the service's configuration file as a registered bridge would have
// it, with the simulated host's test credentials (terminal id, account, host key), the
// simulated terminal's port and a stored token that has run out, so the bridge relays the
// terminal's host traffic and fetches a fresh token at its first host call.
//
//   prepare-config --port /dev/pts/3 [--out cvnConf.json]
//
// The file is sealed with the key material the service will use (LINVARRO_KEY_MATERIAL, else
// the built-in TEST set), so run both with the same environment.
#include <chrono>
#include <iostream>
#include <string>

#include "app/backend/access_token.hpp"
#include "app/crypto/keys.hpp"
#include "app/data/config.hpp"
#include "sim/host_sim_fixture.hpp"

namespace {

constexpr const char* kUsage =
    "usage: prepare-config --port PATH [--out FILE]\n"
    "  --port PATH  the terminal's serial port (the path terminal-sim prints)\n"
    "  --out FILE   the configuration file to write (default: cvnConf.json)\n";
constexpr const char* kMerchantId = "M0001";
constexpr const char* kMerchantName = "Test merchant";

}  // namespace

int main(int argc, char** argv) {
  std::string out = app::data::kDefaultConfigFileName, port;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      std::cerr << kUsage;
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (port.empty()) {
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
  cfg.MspSettings.InitMode = "NORMAL";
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
            << ")\n"
            << "start the simulated host with:\n"
            << "  host-sim --account " << sim::kTestAuthUser << ":" << sim::kTestAuthPass
            << " --host-key " << sim::kTestTerminalId << "=" << sim::kTestHostKey
            << " --health-info '{\"one_time_max_limit\": \"1000000\"}'\n";
  return 0;
}
