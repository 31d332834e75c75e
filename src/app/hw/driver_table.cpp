/*
 * Holds the driver tables that turn a configured device type into a maker function, one table per
 * device slot. FindDriver walks the span that DriverRows returns for the slot's base class, and
 * MakeDriver calls the maker of the first row that matches.
 */
#include "app/hw/driver_table.hpp"

#include <vector>

#include "app/hw/creator_dispenser.hpp"
#include "app/hw/creator_reader.hpp"
#include "app/hw/sankyo_reader.hpp"
#include "app/hw/wek_ups.hpp"
#include "app/hw/epp_ped.hpp"
#include "app/hw/zt598.hpp"

namespace app::hw {

namespace {

// Card readers are made with an empty port and take reader_port_number when they connect.
const std::vector<DriverRow<CardReaderBase>> kCardReaders = {
    {"Creator", "CreatorReader", NewCreatorReader},
    {"IM500", "CreatorReader", NewCreatorReader},
    {"", "Sankyo", NewSankyo},
    {"Sankyo", "Sankyo", NewSankyo},
};

// The empty type is a row like the others, not a fallback: "" gives EppPED, but an unlisted type
// gives no driver.
const std::vector<DriverRow<PedDeviceBase>> kPedDevices = {
    {"ZT598", "ZTPED", NewZTPED},
    {"SE8089", "EppPED", NewEppPED},
    {"", "EppPED", NewEppPED},
    {"dummy", "DummyPED", NewDummyPED},
};

const std::vector<DriverRow<CardDispenserBase>> kDispensers = {
    {"", "CreatorDispenser", NewCreatorDispenser},
    {"Creator 571", "CreatorDispenser", NewCreatorDispenser},
    {"Creator 591", "CreatorDispenser", NewCreatorDispenser},
};

const std::vector<DriverRow<UPSBase>> kUpses = {
    {"", "WekUps", NewWekUps},
    {"WEK", "WekUps", NewWekUps},
};

}  // namespace

// The span and the row pointers taken from it stay valid because the tables are constant and live
// as long as the program.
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
