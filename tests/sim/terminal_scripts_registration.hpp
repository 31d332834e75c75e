// Scripts of the simulated terminal for registration: the PING that reports the terminal's
// facts, the INIT of the bridge (0x89) and of a sub-terminal program (0x84), the token sync
// (0x12) with the registration data the terminal holds, and the whole registration as the web
// page's handler runs it.
#pragma once

#include <cstdint>
#include <string>

#include "sim/terminal_scripts_ops.hpp"
#include "sim/terminal_sim.hpp"

namespace sim::reg {

using ops::Elements;

inline constexpr uint8_t kCmdPing = 0x70;
inline constexpr uint8_t kCmdTokenSync = 0x12;
inline constexpr uint8_t kCmdWorkingKey = 0x81;
inline constexpr uint8_t kCmdReboot = 0x82;
inline constexpr uint8_t kCmdInitOther = 0x84;
inline constexpr uint8_t kCmdInit = 0x89;

inline constexpr const char* kModel = "Q80";
inline constexpr const char* kFirmware = "FW-3.2";
inline constexpr const char* kAppName = "CVNAPP";
inline constexpr const char* kAppVersion = "2.1.8";
inline constexpr const char* kSerial = "SN-7702";

// PING answered with the terminal's model, firmware, application name and version and its
// serial; the answer waits for the bridge's ACK.
Script PingWithFacts();
// The INIT (0x89, or 0x84 for a sub-terminal) answered with DB27 `code` and the serial.
Script InitReply(uint8_t command, const std::string& code, const std::string& serial = kSerial);
// The token sync answered with the given elements.
Script TokenSyncReply(Elements elements);
// The scripts played one after the other.
Script Then(Script a, const Script& b);
// A registration of mode "NORMAL" through the web page: PING, INIT, the operation's key
// download, the handler's key download, reboot.
Script NormalRegistration();

}  // namespace sim::reg
