// The Creator motorised card reader (magnetic stripe and contact chip) on a serial line
// (9600 8N1): the frame 02 LEN(2) text 03 BCC, the answer byte with one resend after a NAK, ENQ
// for the reply, replies ended by a quiet read, the reader commands and the card reader
// operations built from them. Every failure is also written to the reader status record.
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

// The line's time-outs. Tests may shorten them.
struct CreatorReaderTimings {
  std::chrono::milliseconds read_timeout{200};  // one read; a quiet read ends a reply
  std::chrono::milliseconds answer_wait{3000};  // for the answer byte (anything but NAK)
  std::chrono::milliseconds nak_resend{350};    // pause before the one resend after a NAK
  std::chrono::milliseconds reply_limit{3000};  // for the whole reply after ENQ
  std::chrono::milliseconds status_poll{400};   // between status polls while waiting for a card
};

// The timings new readers take (the line's own values unless a test changed them).
CreatorReaderTimings CreatorReaderDefaultTimings();
// Returns the previous defaults.
CreatorReaderTimings SetCreatorReaderDefaultTimings(CreatorReaderTimings t);

// A reply's whole size is bounded: a line that keeps sending is cut off here.
inline constexpr size_t kCreatorReaderMaxReply = 4096;

class CreatorReader : public SerialCardReader<CreatorReaderTimings> {
 public:
  explicit CreatorReader(std::string portNum = "",
                         CreatorReaderTimings timings = CreatorReaderDefaultTimings());

  Err AcceptChip() override { return std::nullopt; }
  Err AcceptMag() override { return std::nullopt; }
  Err CardEject(Bytes& reply) override;
  Err CardStatus(std::string& status) override;
  Err CheckCard(bool& inside) override;
  Err ConnectCardReader() override;
  Err Disconnect() override;
  Err GetStatus(Bytes& status) override;
  Err IccActivate(Bytes& atr) override;
  Err IccDeActivate(Bytes& reply) override;
  Err InitReaderDevice() override;
  Err ReadTrack1(Bytes& track) override;
  Err ReadTrack2(Bytes& track) override;
  Err SendAPDU(const Bytes& header, const Bytes& data, uint8_t le, ApduResponse& response) override;
  Err WaitInsertCard(std::chrono::milliseconds limit, std::string& status) override;

  // One exchange: the reply part after the echo of the command, without ETX and BCC.
  // `nominal` is the command's own time value; it is only logged (every reply gets
  // reply_limit).
  [[nodiscard]] Err SendCreatorCmd(const Bytes& text, long nominal, Bytes& part);
  [[nodiscard]] Err ReadToEOL(Bytes& buffer, std::chrono::milliseconds limit);

  // Reader commands.
  [[nodiscard]] Err CardReaderReset(char param, std::string& reply);
  [[nodiscard]] Err CardInControlSetup(char p1, char p2, bool& ok);
  [[nodiscard]] Err CardStopPositionSetup(char param, bool& ok);
  [[nodiscard]] Err CardReaderStatusInformation(Bytes& status);
  [[nodiscard]] Err SensorStatusChecking(Bytes& sensors);
  [[nodiscard]] Err TestICCardTypeAutomatically(Bytes& type);
  [[nodiscard]] Err CardMoveOperation(char param, uint8_t& result);
  [[nodiscard]] Err CPUCardColdReset(Bytes& part);
  // Polls the status until a card stops inside (status byte 0 'J' or 'K') or `limit` runs out.
  [[nodiscard]] Err SendCmdWaitUserActionDiff(std::chrono::milliseconds limit, Bytes& status);

 private:
  // The line with this object's timings.
  DeviceLine Line();
  Err SetupResult(const Bytes& text, long nominal, const char* logFormat, bool& ok);
  // The card data of the exchange running now is not logged.
  bool quiet_ = false;
};

// The command frame of `text`.
Bytes BuildCreatorReaderFrame(std::span<const uint8_t> text);
// XOR of the bytes.
uint8_t CreatorGetBCC(std::span<const uint8_t> bytes);
// Refuses a reply too short to judge and a negative one ('N' as first text byte), naming the
// reader's error byte.
[[nodiscard]] Err CreatorIsNormalResponse(std::span<const uint8_t> reply);
// Where the reply part of a command starts in its reply.
size_t CreatorReplyPartOffset(std::span<const uint8_t> text);
// The track ('1' or '2') from a track read's reply part: segments split by 0x1F, each with its
// status byte first.
[[nodiscard]] Err GetTrackData(char track, std::span<const uint8_t> part, Bytes& data);
// The command APDU: header, then Lc, data and Le with data; header and Le when Le is not zero.
[[nodiscard]] Err BuildCommandApdu(const Bytes& header, const Bytes& data, uint8_t le, Bytes& apdu);
// A positive APDU reply part ('Y', two bytes, data, SW1, SW2) into the response.
[[nodiscard]] Err SplitCreatorApduReply(std::span<const uint8_t> part, ApduResponse& response);

std::unique_ptr<CardReaderBase> NewCreatorReader(std::string portNum);

}  // namespace app::hw
