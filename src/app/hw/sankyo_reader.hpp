// The Sankyo motorised card reader (magnetic stripe and contact chip) on a serial line
// (38400 8E1): the frame F2 LEN(2) text CRC-16/XMODEM(2), the answer byte (a NAK fails), the
// reply the reader sends by itself, the send operations with their reply limits, the status
// polls and the card reader operations. It leaves the reader status record alone.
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

// The line's time-outs and the reply limits of the send operations. Tests may shorten them.
struct SankyoTimings {
  std::chrono::milliseconds read_timeout{100};      // one read; a quiet read ends a reply
  std::chrono::milliseconds answer_wait{3000};      // for the answer byte
  std::chrono::milliseconds short_reply{900};       // SendCmdShort
  std::chrono::milliseconds result_reply{1200};     // SendCmdResult
  std::chrono::milliseconds result_str_reply{500};  // SendCmdResultStr
  std::chrono::milliseconds apdu_reply{2000};       // the APDU exchange
  std::chrono::milliseconds poll_interval{300};     // between status polls
  std::chrono::milliseconds poll_reply{500};        // each poll's reply
  std::chrono::milliseconds second_look{1000};      // before looking again at a card not taken in
  std::chrono::milliseconds second_limit{3000};     // the second look's poll
  std::chrono::milliseconds check_limit{3000};      // CheckCard's and CardStatus's poll
};

SankyoTimings SankyoDefaultTimings();
// Returns the previous defaults.
SankyoTimings SetSankyoDefaultTimings(SankyoTimings t);

// A reply's whole size is bounded: a line that keeps sending is cut off here.
inline constexpr size_t kSankyoMaxReply = 4096;

class Sankyo : public SerialCardReader<SankyoTimings> {
 public:
  explicit Sankyo(std::string portNum = "", SankyoTimings timings = SankyoDefaultTimings());

  Err AcceptChip() override;
  Err AcceptMag() override;
  Err CardEject(Bytes& reply) override;
  Err CardStatus(std::string& status) override;
  Err CheckCard(bool& inside) override;
  Err ConnectCardReader() override;
  Err Disconnect() override;
  Err GetStatus(Bytes& status) override;
  Err IccActivate(Bytes& atr) override;
  Err IccDeActivate(Bytes& reply) override;
  Err InitReaderDevice() override;
  Err ReadTrack1(Bytes& track) override { return ReadTrack("C61", track); }
  Err ReadTrack2(Bytes& track) override { return ReadTrack("C62", track); }
  Err SendAPDU(const Bytes& header, const Bytes& data, uint8_t le, ApduResponse& response) override;
  Err WaitInsertCard(std::chrono::milliseconds limit, std::string& status) override;

  // One exchange: the reply text of the command text.
  [[nodiscard]] Err WriteSankyoCommand(const Bytes& text, std::chrono::milliseconds limit,
                                       Bytes& reply);
  [[nodiscard]] Err ReadToEOL(Bytes& buffer, std::chrono::milliseconds limit);

  [[nodiscard]] Err SendCmdShort(std::string_view command);
  [[nodiscard]] Err SendCmdResult(std::string_view command, Bytes& reply);
  [[nodiscard]] Err SendCmdResultStr(std::string_view command, std::string& reply);
  // Polls `command` until its reply differs from `unchanged`.
  [[nodiscard]] Err SendCmdWaitUserActionDiff(std::string_view command, std::string_view unchanged,
                                              std::chrono::milliseconds limit, std::string& reply);
  [[nodiscard]] Err SendCmdWaitUntilDiff(std::string_view command, std::string_view unchanged,
                                         std::chrono::milliseconds limit, std::string& reply);

 private:
  // The line with this object's timings.
  DeviceLine Line();
  struct PollTexts;
  Err Poll(std::string_view command, std::string_view unchanged, std::chrono::milliseconds limit,
           const PollTexts& texts, std::string& reply);
  Err ReadTrack(std::string_view command, Bytes& track);
  // The card data of the exchange running now is not logged.
  bool quiet_ = false;
};

// The frame of a command text.
Bytes BuildSankyoFrame(std::span<const uint8_t> text);
// CRC-16/XMODEM of the bytes.
uint16_t SankyoGetCrc(std::span<const uint8_t> bytes);
// The reply text of a collected frame, after its length and check value are verified.
[[nodiscard]] Err ParseSankyoResult(std::span<const uint8_t> frame, Bytes& text);
// The meaning of a reply for messages.
std::string GetSankyoNResult(std::span<const uint8_t> reply);
// The data after the five-character head of a positive reply.
Bytes GetRespData(std::span<const uint8_t> reply);
// A positive APDU reply ('P', "I3", two result characters, data, SW1, SW2) into the response.
[[nodiscard]] Err SplitSankyoApduReply(std::span<const uint8_t> reply, ApduResponse& response);

std::unique_ptr<CardReaderBase> NewSankyo(std::string portNum);

}  // namespace app::hw
