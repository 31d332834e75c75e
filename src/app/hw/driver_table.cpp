#include "app/hw/driver_table.hpp"

#include <vector>

namespace app::hw {

namespace {

// Card readers are made with an empty port and take reader_port_number when they connect.
const std::vector<DriverRow<CardReaderBase>> kCardReaders = {};

const std::vector<DriverRow<PedDeviceBase>> kPedDevices = {};

const std::vector<DriverRow<CardDispenserBase>> kDispensers = {};

const std::vector<DriverRow<UPSBase>> kUpses = {};

}  // namespace

template <>
std::span<const DriverRow<CardReaderBase>> DriverRows<CardReaderBase>() {
  return kCardReaders;
}
template <>
std::span<const DriverRow<PedDeviceBase>> DriverRows<PedDeviceBase>() {
  return kPedDevices;
}
template <>
std::span<const DriverRow<CardDispenserBase>> DriverRows<CardDispenserBase>() {
  return kDispensers;
}
template <>
std::span<const DriverRow<UPSBase>> DriverRows<UPSBase>() {
  return kUpses;
}

}  // namespace app::hw
