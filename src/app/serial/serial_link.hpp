// The byte level of the link to the payment terminal: the one open port (GlSerialPort), its
// opening and closing, ACK and NAK, the acknowledgement wait, the chunked write, the framed
// read within a time-out budget, and which port errors are fatal. It knows nothing of a
// frame's content beyond its SOH and length field.
//
// The link has one lock, held for a whole dialogue: every call here takes it (again, on the
// thread that holds it), and an opening holds it until the port is closed, so two dialogues
// never interleave frames or close the port under each other. Another thread waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "app/data/config.hpp"
#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"
#include "platform/serial_port.hpp"

namespace app::serial {

using Duration = std::chrono::nanoseconds;

// --- bytes, limits and texts of the link ---
inline constexpr uint8_t kSOH = 0x01;
inline constexpr uint8_t kACK = 0x06;
inline constexpr uint8_t kNAK = 0x15;
inline constexpr size_t kWriteChunkSize = 26624;  // most bytes handed to the port at once
inline constexpr Duration kAckWait = std::chrono::seconds(5);
// Pause after a transient port error, so a port that keeps failing is no busy loop.
inline constexpr Duration kErrorPause = std::chrono::milliseconds(10);
inline constexpr int kDefaultBaudRate = 115200;
inline constexpr int kZeroBaudRate = 9600;  // the speed a baud_rate of 0 opens at
inline constexpr int kDefaultReadTimeout = 300;
inline constexpr int kDefaultWriteTimeout = 400;

inline constexpr const char* kErrSerial = "S001";
inline constexpr const char* kErrSerialWrite = "011";
inline constexpr const char* kTextOpenFailedEn =
    "The filename, directory name, or volume label syntax is in correct : %s";
inline constexpr const char* kTextOpenFailedMn = "Төхөөрөмжтэй харьцахад алдаа гарлаа. : %s";
inline constexpr const char* kTextAckTimeoutEn =
    "Open serial Problem PortNum . /Please check POS USB connection!/";
inline constexpr const char* kTextDeviceProblemMn =
    "Төхөөрөмжтэй харьцахад алдаа гарлаа. /Пос төхөөрөмжийн холболтоо шалгана уу!/";
inline constexpr const char* kTextWriteError = "Serial Write Error %s";

// --- the link lock ---
// Holds the link for its scope; the holding thread may take it again.
class LinkGuard {
 public:
  LinkGuard();
  ~LinkGuard();
  LinkGuard(const LinkGuard&) = delete;
  LinkGuard& operator=(const LinkGuard&) = delete;
};

// --- GlSerialPort ---
// Whether a port is open (waits for the link like every other call).
bool SerialPortIsOpen();
// The name of the open port, "" when none is.
std::string SerialPortName();

// The terminal's port by the settings: ped_port_number in mode "KIOSK" with the reader type
// "IM300", port_number otherwise.
std::string TerminalPortName(const data::SysConfigData& config);

// Opens the port (the terminal's port from the settings when `portName` is empty) unless one
// is open already, whatever its name. Error "S001" when it cannot be opened.
[[nodiscard]] cvnlib::Err OpenSerialPort(
    std::string_view portName, std::string_view label,
    const std::source_location& where = std::source_location::current());
// Closes the open port, if any, and releases the link the opening held.
void CloseSerialPort(std::string_view label);

// The one-byte acknowledgements; failures are only logged.
void WriteACK();
void WriteNACK();

// Waits up to 5 s for the terminal's acknowledgement. `acknowledged` is true for ACK; any
// other byte is a negative acknowledgement without an error. "S001" on a fatal port error or
// when nothing came.
[[nodiscard]] cvnlib::Err ReadStatus(std::string_view label, bool& acknowledged);

// Writes the bytes in chunks of at most 26624. `written` adds up what went out; it can be
// short without an error (a stalled line), and the caller compares it. "011" when the port
// refuses a write.
[[nodiscard]] cvnlib::Err WriteDataToSerial(std::string_view label, std::span<const uint8_t> data,
                                            size_t& written);

// Reads one frame (SOH through the final byte: LEN + 4 bytes, LEN + 6 in the big format)
// and appends it to `buf`. Bytes before the SOH are dropped and logged once the frame is in.
// `budget` is the time still allowed for waiting on frames; what the read used is taken off
// it. "S001" on a fatal port error or when the budget runs out.
[[nodiscard]] cvnlib::Err ReadToEOF(std::string_view label, cvnlib::Bytes& buf, Duration& budget,
                                    bool big);

// "S001" for a fatal port error (the line is gone, or the system's text of a removed or
// unusable device), none for a transient one or none at all.
cvnlib::Err SerialErrorCheckStopError(const platform::PortError& err);

// Drops what is waiting in the port both ways; failures are logged at debug level.
void ClearBuffer(std::string_view label);

// A duration as text: "1.5s", "300ms", "2m3s".
std::string DurationText(Duration d);

}  // namespace app::serial
