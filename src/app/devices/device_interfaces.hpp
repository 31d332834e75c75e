// The four kiosk device interfaces: motorised card reader, PIN pad, SIM card dispenser and UPS.
// Every kiosk operation reaches a device only through these; a driver implements one of them
// and is made through the driver table (driver_table.hpp). Drivers hold no lock: the caller
// holds the device's slot lock (kiosk_context.hpp) for the whole operation.
//
// A failure is a cvnlib::Err (empty on success); results are written to the out-parameters.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"

namespace app::hw {

using cvnlib::Bytes;
using cvnlib::Err;

// One chip command's answer: the status word and the response data.
struct ApduResponse {
  uint8_t SW1 = 0;
  uint8_t SW2 = 0;
  Bytes Data;
};

class CardReaderBase {
 public:
  virtual ~CardReaderBase() = default;
  [[nodiscard]] virtual Err AcceptChip() = 0;
  [[nodiscard]] virtual Err AcceptMag() = 0;
  [[nodiscard]] virtual Err CardEject(Bytes& reply) = 0;
  [[nodiscard]] virtual Err CardStatus(std::string& status) = 0;
  // `inside`: a card is (still) in the reader.
  [[nodiscard]] virtual Err CheckCard(bool& inside) = 0;
  // Opens the driver's PortNum, or the configured reader_port_number when that is empty.
  [[nodiscard]] virtual Err ConnectCardReader() = 0;
  [[nodiscard]] virtual Err Disconnect() = 0;
  // The reader's status bytes (none from a reader that has no such command).
  [[nodiscard]] virtual Err GetStatus(Bytes& status) = 0;
  [[nodiscard]] virtual Err IccActivate(Bytes& atr) = 0;
  [[nodiscard]] virtual Err IccDeActivate(Bytes& reply) = 0;
  [[nodiscard]] virtual Err InitReaderDevice() = 0;
  virtual bool IsCardInserted() = 0;
  virtual bool IsCardReaderConnect() = 0;
  [[nodiscard]] virtual Err ReadTrack1(Bytes& track) = 0;
  [[nodiscard]] virtual Err ReadTrack2(Bytes& track) = 0;
  // One command-response exchange with the chip: header (CLA INS P1 P2), data, expected length.
  [[nodiscard]] virtual Err SendAPDU(const Bytes& header, const Bytes& data, uint8_t le,
                                     ApduResponse& response) = 0;
  // Waits up to `limit` for a card; a non-empty `status` means a card stopped inside.
  [[nodiscard]] virtual Err WaitInsertCard(std::chrono::milliseconds limit,
                                           std::string& status) = 0;
};

class PedDeviceBase {
 public:
  virtual ~PedDeviceBase() = default;
  [[nodiscard]] virtual Err ConnectPedDevice() = 0;
  [[nodiscard]] virtual Err DecryptByPED(const Bytes& data, Bytes& out) = 0;
  [[nodiscard]] virtual Err Disconnect() = 0;
  [[nodiscard]] virtual Err EncryptByPED(const Bytes& data, Bytes& out) = 0;
  virtual std::string GetPassBuffer() = 0;
  [[nodiscard]] virtual Err GetPinBlock(const std::string& pan, Bytes& pinBlock) = 0;
  // `sn` is set even when a failure is returned with it.
  [[nodiscard]] virtual Err GetProductSN(std::string& sn) = 0;
  [[nodiscard]] virtual Err InitPedDevice() = 0;
  [[nodiscard]] virtual Err InitialSetupPinPad() = 0;
  virtual bool IsPedConnect() = 0;
  [[nodiscard]] virtual Err LoadNK(const Bytes& key) = 0;
  [[nodiscard]] virtual Err LoadWK(const Bytes& key) = 0;
};

// The dispenser's three status bytes (ASCII digits; 0 when no reply gave them): card position,
// stacker, error bin.
struct DispenserStatusBytes {
  uint8_t st0 = 0;
  uint8_t st1 = 0;
  uint8_t st2 = 0;
  bool operator==(const DispenserStatusBytes&) const = default;
};

class CardDispenserBase {
 public:
  virtual ~CardDispenserBase() = default;
  // Opens the driver's PortNum, or the configured dispenser_port_number when that is empty.
  [[nodiscard]] virtual Err ConnectCardDispenser() = 0;
  [[nodiscard]] virtual Err Disconnect() = 0;
  // Captures the card at the IC position into the bin and brings up the next card.
  [[nodiscard]] virtual Err DispenserCardToBin(DispenserStatusBytes& st) = 0;
  // Hands the card at the IC position out to the customer.
  [[nodiscard]] virtual Err DispenserGetSimCard(DispenserStatusBytes& st) = 0;
  // Brings a card to the IC position and reads its number.
  [[nodiscard]] virtual Err DispenserGetSimNo(DispenserStatusBytes& st, std::string& simNo,
                                              std::string& fullSimNo) = 0;
  [[nodiscard]] virtual Err DispenserInit(std::string& status) = 0;
  // st0 to st2 and the sensor data.
  [[nodiscard]] virtual Err GetStatus(Bytes& status) = 0;
  virtual bool IsDispenserConnect() = 0;
};

class UPSBase {
 public:
  virtual ~UPSBase() = default;
  // Opens the driver's PortNum, or the configured ups_port_number when that is empty.
  [[nodiscard]] virtual Err ConnectUPS() = 0;
  [[nodiscard]] virtual Err Disconnect() = 0;
  [[nodiscard]] virtual Err GetStatus(Bytes& status) = 0;
  virtual bool IsUPSConnect() = 0;
  // The battery query's reply, from '(' to the closing carriage return.
  [[nodiscard]] virtual Err UPSBatteryPercentageQueryCommand(Bytes& reply) = 0;
  [[nodiscard]] virtual Err UPSCheckIsBatteryResponse(const Bytes& reply) = 0;
  [[nodiscard]] virtual Err UPSCheckIsDetailResponse(const Bytes& reply) = 0;
  // The parameter query's reply, from '(' to the closing carriage return.
  [[nodiscard]] virtual Err UPSParameterQueryCommand(Bytes& reply) = 0;
  [[nodiscard]] virtual Err UPSShutDownCommand() = 0;
};

}  // namespace app::hw
