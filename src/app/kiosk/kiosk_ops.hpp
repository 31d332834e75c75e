// The operations the kiosk API and the maintenance API run on the kiosk's own devices: the
// clean-up after a failure or a cancel, the SIM card dispenser commands, the card read for a
// sale, the confirmation of a completed sale and the PIN pad key download.
//
// Each connects the device it needs and disconnects it on every way out, except the card read,
// which leaves the reader connected with the card inside; CancelAll closes everything. Results
// go into the HwBaseResult handed in; failures are returned.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "app/data/operation_records.hpp"
#include "cvnlib/errors.hpp"

namespace app::hw {

inline constexpr std::chrono::seconds kCardInsertWait{20};
inline constexpr const char* kDispenserCreator571 = "Creator 571";
inline constexpr const char* kOkCode = "000";
inline constexpr const char* kOkText = "Амжилттай";
inline constexpr const char* kCardReadText = "Карт амжилттай уншлаа";

// Resets the transaction, disconnects a connected dispenser and, unless the PIN pad is an IM300,
// hands back a card left in the reader, disconnects the reader and the PIN pad. Only a failed
// card eject is returned.
[[nodiscard]] cvnlib::Err CancelAll();

[[nodiscard]] cvnlib::Err DispenserInitCommand();
[[nodiscard]] cvnlib::Err DispenserGetSimNoCommand(data::HwBaseResult& result);
[[nodiscard]] cvnlib::Err DispenserGetSimCardCommand(data::HwBaseResult& result);
[[nodiscard]] cvnlib::Err DispenserCardToBinCommand(data::HwBaseResult& result);

// The kiosk card read for a sale.
[[nodiscard]] cvnlib::Err TestCreator(std::string_view serviceName,
                                      const nlohmann::ordered_json& serviceParams,
                                      const std::vector<data::BinList>& binList,
                                      data::HwBaseResult& result);

// Completes the sale at the host; `status` true when the host answered "ok".
[[nodiscard]] cvnlib::Err ConfirmSaleCompleted(const data::OperationSaleCompleteReqJSON& request,
                                               data::HwBaseResult& result);

// The PIN pad key download over ISO 8583, for the default program and every acquirer program.
// Leaves `status` false; the host's answer is in `response`.
[[nodiscard]] cvnlib::Err SyncKey(data::HwBaseResult& result);

}  // namespace app::hw
