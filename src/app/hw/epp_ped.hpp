// The serial EPP PIN pad (`EppPED`, device types "SE8089" and ""): ESC-framed two-letter
// commands, the mutual check, key loads (LK), PIN entry with a PIN block and encryption in the
// pad. One operation at a time: every operation holds the driver's own mutex (inside the kiosk
// context's slot lock); IsPedConnect and GetPassBuffer do not wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/devices/device_interfaces.hpp"
#include "app/hw/device_line.hpp"
#include "platform/serial_port.hpp"

namespace app::hw {

namespace epp {
inline constexpr uint8_t kEsc = 0x1B;
inline constexpr uint8_t kReplyStart = 0x02;
inline constexpr uint8_t kReplyOk = 'S';
inline constexpr uint8_t kReplyError = 'E';
inline constexpr platform::SerialSettings kLine = LineSettings(9600);  // 8N1
inline constexpr std::chrono::milliseconds kReadTimeout{200};          // silence that ends a reply
inline constexpr size_t kReadChunk = 100;
inline constexpr std::chrono::milliseconds kCommandLimit{1000};
inline constexpr std::chrono::milliseconds kPinStartLimit{20000};  // RP
inline constexpr std::chrono::milliseconds kPinEndLimit{800};      // CK
inline constexpr std::chrono::milliseconds kPinBlockLimit{2000};   // PB
inline constexpr std::chrono::milliseconds kCryptoLimit{3000};     // DO
inline constexpr std::chrono::milliseconds kPinEntryLimit{25000};
inline constexpr std::chrono::milliseconds kPinEndPause{500};
// End bytes of PIN entry, and the backspace that empties the pass buffer.
inline constexpr uint8_t kEndAA = 0xAA;
inline constexpr uint8_t kEndEnter = 0x0D;
inline constexpr uint8_t kEndCancel = 0x1B;
inline constexpr uint8_t kBackspace = 0x08;
// Key slots (sent big-endian).
inline constexpr uint16_t kSlotWK = 16;
inline constexpr uint16_t kSlotNK = 17;
inline constexpr uint16_t kSlotWKBase = 40;
inline constexpr uint16_t kSlotNKBase = 20;
inline constexpr uint32_t kKeyTypeWK = 2;
inline constexpr uint32_t kKeyTypeNK = 1;
inline constexpr size_t kMinPanDigits = 13;

// The frame of a command: ESC, the two letters, LEN (data + 1, big-endian), data, the XOR of
// all bytes before it, CR LF.
cvnlib::Bytes BuildCommandData(std::string_view cmd, std::span<const uint8_t> data);
// Whether the trace of a command (or of its reply) shows the command and lengths only.
bool IsMaskedCommand(std::string_view cmd, bool reply);
}  // namespace epp

class EppPED : public SerialPinPad {
 public:
  explicit EppPED(std::string portNum);

  [[nodiscard]] Err ConnectPedDevice() override;
  [[nodiscard]] Err DecryptByPED(const Bytes& data, Bytes& out) override;
  [[nodiscard]] Err Disconnect() override;
  [[nodiscard]] Err EncryptByPED(const Bytes& data, Bytes& out) override;
  [[nodiscard]] Err GetPinBlock(const std::string& pan, Bytes& pinBlock) override;
  [[nodiscard]] Err GetProductSN(std::string& sn) override;
  [[nodiscard]] Err InitPedDevice() override;
  [[nodiscard]] Err InitialSetupPinPad() override { return std::nullopt; }
  [[nodiscard]] Err LoadNK(const Bytes& key) override;
  [[nodiscard]] Err LoadWK(const Bytes& key) override;

  // One exchange; the reply data of an 'S' reply.
  [[nodiscard]] Err WriteCommandSingleResp(std::string_view cmd, std::span<const uint8_t> data,
                                           std::chrono::milliseconds limit, Bytes& reply);
  [[nodiscard]] Err MutualCheck();
  [[nodiscard]] Err GetEppStatus(Bytes& status);
  [[nodiscard]] Err CheckWK();
  [[nodiscard]] Err CheckNK();

 private:
  // The line with this pad's read time-out.
  DeviceLine Line();
  [[nodiscard]] Err ReadToEOL(Bytes& buf, std::chrono::milliseconds limit);
  [[nodiscard]] Err ReadToEndChar(uint8_t& end, std::chrono::milliseconds limit);
  [[nodiscard]] Err Slot(bool workingKey, uint16_t& slot) const;
  [[nodiscard]] Err CheckKey(uint16_t slot, const char* label);
  [[nodiscard]] Err Crypt(const Bytes& data, uint8_t mode, Bytes& out);
};

std::unique_ptr<PedDeviceBase> NewEppPED(std::string portNum);

// The software PIN pad (`DummyPED`, device type "dummy"): the host's keys are kept deciphered
// in the kiosk's settings maps, the ciphers run here, the PIN block carries the test PIN.
class DummyPED : public PedDeviceBase {
 public:
  explicit DummyPED(std::string portNum) : portNum_(std::move(portNum)) {}

  [[nodiscard]] Err ConnectPedDevice() override;
  [[nodiscard]] Err DecryptByPED(const Bytes& data, Bytes& out) override;
  [[nodiscard]] Err Disconnect() override;
  [[nodiscard]] Err EncryptByPED(const Bytes& data, Bytes& out) override;
  std::string GetPassBuffer() override { return std::string(); }
  [[nodiscard]] Err GetPinBlock(const std::string& pan, Bytes& pinBlock) override;
  [[nodiscard]] Err GetProductSN(std::string& sn) override;
  [[nodiscard]] Err InitPedDevice() override { return std::nullopt; }
  [[nodiscard]] Err InitialSetupPinPad() override { return std::nullopt; }
  bool IsPedConnect() override { return connected_.load(); }
  [[nodiscard]] Err LoadNK(const Bytes& key) override;
  [[nodiscard]] Err LoadWK(const Bytes& key) override;

 private:
  [[nodiscard]] Err Store(const char* name, const Bytes& key);
  [[nodiscard]] Err Stored(const char* name, Bytes& key, std::string* fault) const;

  std::string portNum_;
  std::atomic<bool> connected_{false};
};

std::unique_ptr<PedDeviceBase> NewDummyPED(std::string portNum);

}  // namespace app::hw
