// The ZT598 encrypting PIN pad (`ZTPED`, device type "ZT598"): exchanges over its serial link,
// set-up from the factory state, the key loads under MACs, PIN entry and the PIN block, and
// encryption inside the pad. One operation at a time: every operation holds the driver's own
// mutex (inside the kiosk context's slot lock); IsPedConnect and GetPassBuffer do not wait.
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
#include "app/hw/zt598_link.hpp"
#include "platform/serial_port.hpp"

namespace app::hw {

namespace zt598 {
// Time limits of the exchanges.
inline constexpr std::chrono::milliseconds kShortLimit{2000};   // commands 10, 11, 12, 46
inline constexpr std::chrono::milliseconds kKeyMapLimit{5000};  // command 14
inline constexpr std::chrono::milliseconds kLongLimit{30000};   // every other command
inline constexpr std::chrono::milliseconds kReadTimeout{150};   // silence that ends a reply
inline constexpr size_t kReadChunk = 100;
inline constexpr std::chrono::seconds kPinEntryLimit{30};
inline constexpr platform::SerialSettings kLine = LineSettings(115200);  // 8N1

// Key slots.
inline constexpr uint16_t kSlotUAK = 0;
inline constexpr uint16_t kSlotKBPK = 888;
inline constexpr uint16_t kSlotDeleted = 999;
inline constexpr uint16_t kSlotPinKey = 12;
inline constexpr uint16_t kSlotPinKeyBase = 40;
inline constexpr uint16_t kSlotDataKey = 11;
inline constexpr uint16_t kSlotDataKeyBase = 20;
inline constexpr uint16_t kSlotPassword1 = 901;

// The key-table entries the key-block protection key and the user authentication key are
// built from: one whole entry and the first half of the next.
inline constexpr size_t kKbpkEntry = 40;
inline constexpr size_t kUakEntry = 42;

// Attribute flags of command 22.
inline constexpr uint8_t kAttrNew = 0x80;
inline constexpr uint8_t kAttrPin = 0x20;
inline constexpr uint8_t kAttrData = 0x08;

// The key-code table set-up loads: by keypad position, the digits, "*", ESC, backspace,
// Enter, DEL and the blank key.
inline constexpr uint8_t kNaturalKeyTable[16] = {0x31, 0x32, 0x33, 0x1B, 0x34, 0x35, 0x36, 0x08,
                                                 0x37, 0x38, 0x39, 0x0D, 0x2A, 0x30, 0x7F, 0x20};
// Key codes of the key buffer during PIN entry.
inline constexpr uint8_t kKeyDigit = 0x00;
inline constexpr uint8_t kKeyEsc = 0x1B;
inline constexpr uint8_t kKeyBackspace = 0x08;
inline constexpr uint8_t kKeyEnter = 0x0D;
inline constexpr uint8_t kKeyBlank = 0x20;

// The shortest card number that leaves 12 digits before its check digit (and one to spare).
inline constexpr size_t kMinPanDigits = 13;
}  // namespace zt598

class ZTPED : public SerialPinPad {
 public:
  explicit ZTPED(std::string portNum);
  ~ZTPED() override;

  // --- the PIN pad interface ---
  [[nodiscard]] Err ConnectPedDevice() override;
  [[nodiscard]] Err DecryptByPED(const Bytes& data, Bytes& out) override;
  [[nodiscard]] Err Disconnect() override;
  [[nodiscard]] Err EncryptByPED(const Bytes& data, Bytes& out) override;
  [[nodiscard]] Err GetPinBlock(const std::string& pan, Bytes& pinBlock) override;
  [[nodiscard]] Err GetProductSN(std::string& sn) override;
  [[nodiscard]] Err InitPedDevice() override;
  [[nodiscard]] Err InitialSetupPinPad() override;
  [[nodiscard]] Err LoadNK(const Bytes& key) override;
  [[nodiscard]] Err LoadWK(const Bytes& key) override;

  // --- the link ---
  // One exchange: `data` is the command code and its fields.
  zt598::ParsedReply GetCmdResult(std::span<const uint8_t> data, std::string_view label,
                                  std::chrono::milliseconds limit);
  // The same with the command as hex digits ("153030").
  zt598::ParsedReply GetStrCmdResult(std::string_view hex, std::string_view label,
                                     std::chrono::milliseconds limit);
  // The sequence number the next command carries; takes it as an exchange does.
  uint8_t GetTRNB();
  // DEVICE with the table text of the reply's first byte.
  static Err ResultToError(std::span<const uint8_t> data);

  // --- keys and set-up ---
  [[nodiscard]] Err AuthKeys(uint16_t slot, std::string_view label, char mode);
  zt598::ParsedReply ReadKeyAttr(uint16_t slot, std::string_view label);
  [[nodiscard]] Err BuildLoadKeyCommand(uint16_t slot, const uint8_t attr[2], char writeMode,
                                        std::span<const uint8_t> key, Bytes& cmd);
  [[nodiscard]] Err BuildKeyExchangeCmd(uint16_t slot1, uint16_t slot2,
                                        std::span<const uint8_t> key, Bytes& cmd);
  [[nodiscard]] Err LoadKBPK(const Bytes& key);
  [[nodiscard]] Err LoadUAK(const Bytes& key);
  [[nodiscard]] Err WriteKeyZTPED(uint16_t slot, const Bytes& key, std::string_view label,
                                  std::string_view use);
  [[nodiscard]] Err DeleteKey(uint16_t slot, std::string_view label);
  [[nodiscard]] Err ClearAllKeys();
  [[nodiscard]] Err UpdatePassword(uint16_t slot, const std::string& oldPwd,
                                   const std::string& newPwd);
  [[nodiscard]] Err RemoveInstallAuth();
  [[nodiscard]] Err SetEntryMode(char mode, uint16_t code1, uint16_t code2);
  [[nodiscard]] Err SetEntryModeClose();
  [[nodiscard]] Err SetEntryModePin();
  [[nodiscard]] Err SetEntryModeKey();
  [[nodiscard]] Err PedSendVirtualKeys(std::string_view text);
  static Bytes StrToKeyCode(std::string_view text);
  [[nodiscard]] Err ReadKeyBuffer(Bytes& codes);
  [[nodiscard]] Err DeleteKeyBuffer();
  [[nodiscard]] Err ZTBeepOn();
  [[nodiscard]] Err ZTBeepOff();
  [[nodiscard]] Err CheckKeys();
  [[nodiscard]] Err sendCryptoData(const Bytes& data, std::string_view how, Bytes& out);

  // What the driver learnt of the pad (tests and the status report read these).
  bool IsH16() const { return isH16_; }
  const std::string& KeyCount() const { return keyCount_; }
  const std::string& LastCmd() const { return lastCmd_; }
  uint8_t TRNB() const { return trnb_; }

 private:
  // The line with this pad's read time-out.
  DeviceLine Line();
  [[nodiscard]] Err ReadToEOL(Bytes& buf, std::chrono::milliseconds limit);
  void SetEppInfo(std::string_view label, const zt598::Fields& fields);
  [[nodiscard]] Err PinKeySlot(uint16_t& slot) const;
  [[nodiscard]] Err DataKeySlot(uint16_t& slot) const;
  [[nodiscard]] Err LoadHostKey(const Bytes& key, bool pinKey);
  [[nodiscard]] Err KeyTable(char table);
  // MAC keys of the commands.
  const Bytes& FixedMacKey() const { return fixedMacKey_; }
  const Bytes& FixedAuthKey() const { return fixedAuthKey_; }
  // Overwrites the keys and passwords the driver holds.
  void WipeSecrets();

  uint8_t trnb_ = 0;
  std::string pedSN_;
  std::string keyCount_;
  std::string lastCmd_;
  Bytes uak_;
  Bytes kbpk_;
  uint8_t kvcSize_ = 3;
  uint16_t variationIndex_ = 0;
  bool isH16_ = false;
  std::string pwd_[5];
  std::string factoryPwd_;
  Bytes fixedMacKey_;
  Bytes fixedAuthKey_;
};

std::unique_ptr<PedDeviceBase> NewZTPED(std::string portNum);

}  // namespace app::hw
