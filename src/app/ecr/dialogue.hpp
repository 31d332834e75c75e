// Dialogues with the payment terminal over the serial link: one exchange (write a frame, wait
// for the acknowledgement, read and acknowledge the reply), the single-step dialogue, and the
// multi-step dialogue that serves the terminal's own requests (host traffic, PIN buffer, card
// removal, wallet orders) until its final reply comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "app/serial/serial_link.hpp"
#include "cvnlib/data_element.hpp"
#include "cvnlib/errors.hpp"

namespace app::ecr {

using Duration = serial::Duration;

// --- wire constants of the dialogues ---
inline constexpr uint8_t kCmdSale = 0x01;
inline constexpr uint8_t kCmdHostRequest = 0x06;
inline constexpr uint8_t kCmdHostRequestAlt = 0x99;
inline constexpr uint8_t kCmdPinBuffer = 0x68;
inline constexpr uint8_t kCmdCardRemoval = 0x69;
inline constexpr uint8_t kCmdCardFirstPin = 0x75;  // its step may end with a 0x01 frame
inline constexpr uint8_t kCmdEcrFrame = 0x92;
inline constexpr uint8_t kCmdWalletOrder = 0x94;
// The big format is written for this terminal version.
inline constexpr const char* kBigFormatTermVersion = "281";
inline constexpr const char* kSubCmdReversal = "REVERSAL";
inline constexpr const char* kOperationInit = "INIT";
inline constexpr const char* kFlagTerminalDirect = "0";  // the terminal reaches the host by itself
inline constexpr const char* kLabelEcho = "ECHO";
inline constexpr const char* kLabelKeyDownload = "SKEY";
inline constexpr const char* kWalletCancel = "EWCANCEL";
inline constexpr const char* kWalletEnquiry = "EWENQUERY";

inline constexpr const char* kErrNak = "E006";
inline constexpr const char* kErrWriteShort = "008";
inline constexpr const char* kTextWriteShort = "Terminal Write Problem";
inline constexpr const char* kErrNotSupported = "D09";
inline constexpr const char* kTextNotSupported = "Not support Command";
inline constexpr const char* kErrInitType = "D10";
inline constexpr const char* kTextInitType = "Init Type Error";
inline constexpr const char* kErrMismatch = "D03";
inline constexpr const char* kTextMismatch = "Терминал тохирохгүй байна";

// One exchange. Writes `request` (big format when `big`); with `ack` waits for the
// acknowledgement ("E006" for a refusal); with `read` also reads one frame within `timeout`,
// parses it into `reply` (class and command too) and acknowledges it (NAK and the parse error
// for a bad frame). A reply with DB27 "D09" or "D03" is that refusal.
[[nodiscard]] cvnlib::Err SendRecvToTerminalBase(std::string_view label, bool big, bool read,
                                                 bool ack, const cvnlib::DataElementList& request,
                                                 cvnlib::DataElementList& reply, Duration timeout);

// Normal format, reply read.
[[nodiscard]] cvnlib::Err SendRecvToTerminal(std::string_view label,
                                             const cvnlib::DataElementList& request,
                                             cvnlib::DataElementList& reply, Duration timeout);
// Normal format, acknowledgement only.
[[nodiscard]] cvnlib::Err SendRecvToTerminalNoData(std::string_view label,
                                                   const cvnlib::DataElementList& request,
                                                   Duration timeout);
// Big format, acknowledgement only.
[[nodiscard]] cvnlib::Err SendRecvToTerminalBigNoData(std::string_view label,
                                                      const cvnlib::DataElementList& request,
                                                      Duration timeout);
// Big format, written only.
[[nodiscard]] cvnlib::Err SendRecvToTerminalBigNoAsk(std::string_view label,
                                                     const cvnlib::DataElementList& request,
                                                     Duration timeout);

// One request, one reply, on the open port or on one opened (and closed) here. After "ECHO"
// and "SKEY" the reply's D701 becomes prolin_version (not saved).
[[nodiscard]] cvnlib::Err SingleStepOperation(std::string_view label,
                                              const cvnlib::DataElementList& request,
                                              cvnlib::DataElementList& reply, Duration timeout);

// Sends the request and serves the terminal's requests until its final reply, whose elements
// (several frames' for a reply in parts) are appended to `reply`. `timeout` bounds the waiting
// for terminal frames only. The connection flag is read once, at the start. After "ECHO" and
// "SKEY" the reply's D701 becomes prolin_version and the configuration is saved.
[[nodiscard]] cvnlib::Err MultiStepOperation(std::string_view label,
                                             const cvnlib::DataElementList& request,
                                             cvnlib::DataElementList& reply, Duration timeout);

}  // namespace app::ecr
