// The kiosk drivers by configured device type: one table of rows per device slot. A driver
// file declares its maker (e.g. NewCreatorDispenser) and adds its rows to its slot's table in
// driver_table.cpp; the device set-up makes the driver of the configured type through
// MakeDriver.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/devices/device_interfaces.hpp"

namespace app::hw {

template <class Base>
struct DriverRow {
  std::string_view type;  // the configured device type ("" included)
  std::string_view name;  // the driver, for log lines ("CreatorDispenser")
  // Makes a driver that opens `portNum`, or the configured port when it is empty.
  std::unique_ptr<Base> (*make)(std::string portNum);
};

// The rows of one slot (CardReaderBase, PedDeviceBase, CardDispenserBase, UPSBase).
template <class Base>
std::span<const DriverRow<Base>> DriverRows();
template <>
std::span<const DriverRow<CardReaderBase>> DriverRows<CardReaderBase>();
template <>
std::span<const DriverRow<PedDeviceBase>> DriverRows<PedDeviceBase>();
template <>
std::span<const DriverRow<CardDispenserBase>> DriverRows<CardDispenserBase>();
template <>
std::span<const DriverRow<UPSBase>> DriverRows<UPSBase>();

// The row of a device type, nullptr when no driver serves it. Types match exactly.
template <class Base>
const DriverRow<Base>* FindDriver(std::string_view type) {
  for (const DriverRow<Base>& row : DriverRows<Base>()) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// A new driver of the configured type, nullptr for a type no driver serves (the slot then
// keeps what it held).
template <class Base>
std::unique_ptr<Base> MakeDriver(std::string_view type, std::string portNum) {
  const DriverRow<Base>* row = FindDriver<Base>(type);
  return row ? row->make(std::move(portNum)) : nullptr;
}

}  // namespace app::hw
