// The Creator CRT-571/591 SIM card dispenser on a serial line (9600 8N1): the frame
// F2 00 LEN "C" CM PM data 03 BCC, the answer byte with one resend after a NAK, replies ended by
// a quiet read, the device commands, the SIM's ICCID read and the dispenser operations.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/devices/device_interfaces.hpp"
#include "app/hw/device_line.hpp"
#include "platform/serial_port.hpp"

namespace app::hw {

using Millis = std::chrono::milliseconds;

// The line's time-outs and each command's time limit. Tests may shorten them.
struct CreatorDispenserTimings {
  Millis read_timeout{200};  // one read; a quiet read ends a reply
  Millis answer_wait{3000};  // for the answer byte (ACK, NAK or anything)
  Millis nak_resend{350};    // pause before the one resend after a NAK
  Millis reset{1000};
  Millis status{100};
  Millis carry_hold{400};  // PM "0": to the holding card position
  Millis carry_ic{700};    // PM "1" and "2" (and any PM without a limit of its own)
  Millis carry_bin{1500};  // PM "3": into the error bin
  Millis carry_gate{500};  // PM "9"
  Millis entry{600};
  Millis check_type{500};
  Millis cpu_reset{300};
  Millis icc{300};
};

// A reply's whole size is bounded: a line that keeps sending is cut off here.
inline constexpr size_t kCreatorDispenserMaxReply = 4096;

class CreatorDispenser : public CardDispenserBase, public SerialDevice<CreatorDispenserTimings> {
 public:
  explicit CreatorDispenser(std::string portNum = "",
                            CreatorDispenserTimings timings = CreatorDispenserTimings{});

  bool IsInserted = false;

  Err ConnectCardDispenser() override;
  Err Disconnect() override;
  Err DispenserCardToBin(DispenserStatusBytes& st) override;
  Err DispenserGetSimCard(DispenserStatusBytes& st) override;
  Err DispenserGetSimNo(DispenserStatusBytes& st, std::string& simNo,
                        std::string& fullSimNo) override;
  Err DispenserInit(std::string& status) override;
  Err GetStatus(Bytes& status) override;
  bool IsDispenserConnect() override { return IsConnected; }

  // Device commands: each gives the reply from st0 on (status bytes and the command's data).
  [[nodiscard]] Err CardDispenserReset(char pm, Bytes& reply);
  [[nodiscard]] Err CardDispenserStatusRequest(char pm, Bytes& reply);
  [[nodiscard]] Err CardDispenserCarryCard(char pm, Bytes& reply);
  [[nodiscard]] Err CardDispenserEntry(char pm, Bytes& reply);
  [[nodiscard]] Err CardDispenserCheckICCardType(Bytes& reply);
  [[nodiscard]] Err CardDispenserCPUCardReset(uint8_t param, Bytes& reply);
  // The ICCID file's ten bytes behind the status bytes, as lower-case hex.
  [[nodiscard]] Err DispenserGetSIMICC(std::string& hex);

  // One exchange: `cmd` is CM, PM (and for the CPU-card reset its parameter byte).
  [[nodiscard]] Err SendCreatorDispenserCmd(const Bytes& cmd, const Bytes& data, Millis limit,
                                            Bytes& reply);
  [[nodiscard]] Err ReadToEOL(Bytes& buffer, Millis limit);

 private:
  Err Carry(char pm, std::string_view failText, Bytes& reply);
  // The line with this object's timings.
  DeviceLine Line();
};

// The command frame of `text` ("C", CM, PM, data).
Bytes BuildCreatorDispenserFrame(std::span<const uint8_t> text);
// XOR of the bytes.
uint8_t CreatorDispenserGetBCC(std::span<const uint8_t> bytes);
// Accepts a positive reply (at least 10 bytes), refuses a negative one ("N" at offset 4) with
// the device's error code and text, and one too short to judge.
[[nodiscard]] Err CreatorDispenserIsNormalResponse(std::span<const uint8_t> reply);
// The SIM number from the ICC answer's hex text (status bytes first, status word last; the
// digits stored nibble-swapped): the first nine characters, the number from the eleventh on,
// and the whole swapped text.
[[nodiscard]] Err ExtractICCID(std::string_view hex, std::string& first, std::string& simNo,
                               std::string& full);

std::unique_ptr<CardDispenserBase> NewCreatorDispenser(std::string portNum);

}  // namespace app::hw
