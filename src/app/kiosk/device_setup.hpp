// The kiosk's device set-up and the opening and clearing of its transaction: PrepareDevices
// fills the device slots of GlCurrent by the configured device types and prepares the PIN pad
// with placeholder keys; TransactionReset and StartNewTransaction clear and open the kiosk
// transaction for the hardware operations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/devices/device_interfaces.hpp"
#include "cvnlib/errors.hpp"

namespace app::hw {

// The initial working key of the PIN pad (32 hex digits) in the key material's secrets.
inline constexpr const char* kSecretPedInitialWorkingKey = "ped_initial_working_key";
// The kiosk whose PIN and card handling a payment terminal of this model does.
inline constexpr const char* kPedTypeIM300 = "IM300";
inline constexpr const char* kPedTypeDummy = "dummy";

// How the set-up makes a driver of a configured type (nullptr: no driver for it, the slot keeps
// what it held). The default makes them through the driver table.
struct DriverMakers {
  std::function<std::unique_ptr<CardReaderBase>(std::string_view, std::string)> reader;
  std::function<std::unique_ptr<PedDeviceBase>(std::string_view, std::string)> ped;
  std::function<std::unique_ptr<CardDispenserBase>(std::string_view, std::string)> dispenser;
  std::function<std::unique_ptr<UPSBase>(std::string_view, std::string)> ups;
  static DriverMakers FromTable();
};

// Empties the kiosk and acquirer tables, prepares the ISO 8583 parser and the chip
// applications, makes the drivers of the configured types (an old device, disconnected when
// connected, gives way to the new one) and, unless the PIN pad is an IM300, connects the PIN
// pad, sets it up, loads a random network key and the initial working key, and disconnects it.
// Reports nothing to its caller.
void PrepareDevices();
void PrepareDevices(const DriverMakers& makers);
// Installs PrepareDevices into the registration's device set-up slot.
void InstallDeviceSetup();

// Clears the transaction's program, reference, amounts, tracks, card data, host id and chip
// data, and the chip transaction state; devices, acquirer data, reader id, trace number and
// start time stay.
void TransactionReset();

// Opens a transaction: reset, program, acquirer data (AcqLoad), reference, amounts from the
// exact decimal of `amountText` (digits beyond the cents dropped), a new
// trace number (saved) and the start time. The transaction is opened whatever AcqLoad answers;
// its failure is returned afterwards. A text that is no decimal, or whose minor units do not fit
// 64 bits, opens nothing and fails with E055 (CheckSaleRequestParams refuses such amounts first).
[[nodiscard]] cvnlib::Err StartNewTransaction(std::string_view amountText, std::string_view cvRefNo,
                                              std::string_view program);

}  // namespace app::hw
