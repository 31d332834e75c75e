// The operations that keep the link to the registered payment terminal usable: ping, status
// check, echo test with the discovery of the terminal's port, the sub-terminal echo, working-key
// downloads, master-key load and reboot.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/operation/transactions.hpp"

namespace app::operation {

inline constexpr uint8_t kCmdPosStatus = 0x17;
inline constexpr const char* kErrPortNotFound = "007";
inline constexpr const char* kTextPortError = "Port Error : %s";
inline constexpr const char* kTextZeroPorts = "Port find err : Zero Serial Port";
inline constexpr const char* kTextNoTerminalPort = "Төхөөрөмжтэй харьцхад алдаа гарлаа.";
inline constexpr const char* kLabelCheckMain = "CHKPort-main";
inline constexpr const char* kLabelCheckPort = "CHKPort-%d";
inline constexpr const char* kModeNormal = "NORMAL";
inline constexpr const char* kPedIM300 = "IM300";
inline constexpr std::chrono::seconds kProbeOpenPause{1};

// The machine's serial ports in list order; false and `error` when they cannot be listed.
using SerialPortLister = std::function<bool(std::vector<std::string>& ports, std::string& error)>;
// Replaces the lister (tests); an empty one restores the machine's. Returns the previous.
SerialPortLister SetSerialPortLister(SerialPortLister lister);

// PING on the port the caller opened, under "PING" or "<label>-PING".
[[nodiscard]] cvnlib::Err PingTransaction(std::string_view label, Duration timeout,
                                          cvnlib::DataElementList& reply);
// The terminal's status on the port the caller opened: the device flags (PosInfo,
// TerminalHas3g) and prolin_version (saved) from the reply.
[[nodiscard]] cvnlib::Err PosStatusCheck(std::string_view label, Duration timeout,
                                         cvnlib::DataElementList& reply);
// Opens `port`, pings it for 3 s and checks that DBA6 is `expectedSerial` ("D03" otherwise);
// the port is closed on every way out.
[[nodiscard]] cvnlib::Err SerialOpenAndPingCheckSerial(std::string_view label,
                                                       std::string_view port,
                                                       std::string_view expectedSerial,
                                                       cvnlib::DataElementList& reply);
// The echo test; while the bridge relays host traffic it first finds the terminal's port (the
// configured one, else the first listed port whose terminal has the stored serial, saved as
// port_number).
[[nodiscard]] cvnlib::Err EchoTestTransaction(BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err EchoTestOtherTransaction(BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err WorkingKeyTransaction(BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err WorkingKeyOtherTransaction(BaseStringResponseJSON& result);
// Under "MASTERKEY" or "<label>-MASTERKEY".
[[nodiscard]] cvnlib::Err SetMasterKey(std::string_view label, BaseStringResponseJSON& result);
// Under "REBOOT" or "<label>-REBOOT"; `ret` stays empty.
[[nodiscard]] cvnlib::Err Reboot(std::string_view label, BaseStringResponseJSON& result);

}  // namespace app::operation
