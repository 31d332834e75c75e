// The kiosk operation context GlCurrent: the four device slots, each behind a lock of its own,
// and the data of the kiosk transaction in progress behind a mutex; the acquirer tables, the
// reader and dispenser status records, the acquirer loading and the kiosk sale parameters.
//
// Exclusive use: a device is reached only through a SlotGuard, which holds that slot's lock
// until it goes out of scope, for a whole operation. A second caller waits. Several slots are
// taken in the fixed order card reader, PIN pad, dispenser, UPS; a thread that already holds a
// slot may take it again (the inner guard is a no-op).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/data/operation_records.hpp"
#include "app/devices/device_interfaces.hpp"
#include "cvnlib/errors.hpp"

namespace app::hw {

// The slots in their lock order.
enum class DeviceSlot : int { CardReader = 0, PedDevice = 1, Dispenser = 2, UPS = 3 };
inline constexpr int kDeviceSlotCount = 4;

// "card reader", "PIN pad", "dispenser", "UPS".
std::string_view SlotName(DeviceSlot slot);
// The failure of an operation that needs a device while its slot is empty (no driver for the
// configured type, or a kiosk without that device): DEVICE "No <slot> device set up".
cvnlib::BaseErrorType EmptySlotError(DeviceSlot slot);

template <class Base>
struct SlotOf;
template <>
struct SlotOf<CardReaderBase> {
  static constexpr DeviceSlot value = DeviceSlot::CardReader;
};
template <>
struct SlotOf<PedDeviceBase> {
  static constexpr DeviceSlot value = DeviceSlot::PedDevice;
};
template <>
struct SlotOf<CardDispenserBase> {
  static constexpr DeviceSlot value = DeviceSlot::Dispenser;
};
template <>
struct SlotOf<UPSBase> {
  static constexpr DeviceSlot value = DeviceSlot::UPS;
};

namespace detail {
template <class Base>
struct SlotState {
  std::mutex mu;
  std::unique_ptr<Base> device;
};
// Takes a slot's lock unless this thread holds it already (then counts one more use); false when
// `try_only` and another thread holds it. `ctx` is the context the slot belongs to.
bool AcquireSlot(std::mutex& mu, const void* ctx, DeviceSlot slot, bool try_only);
void ReleaseSlot(std::mutex& mu, const void* ctx, DeviceSlot slot);
// Disconnects a device that is connected (before its slot is replaced).
void DisconnectIfConnected(CardReaderBase& d);
void DisconnectIfConnected(PedDeviceBase& d);
void DisconnectIfConnected(CardDispenserBase& d);
void DisconnectIfConnected(UPSBase& d);
}  // namespace detail

// Exclusive use of one device slot while it lives. Movable, not copyable; released on the thread
// that took it.
template <class Base>
class SlotGuard {
 public:
  SlotGuard(SlotGuard&& o) noexcept : state_(o.state_), ctx_(o.ctx_) { o.state_ = nullptr; }
  SlotGuard& operator=(SlotGuard&&) = delete;
  SlotGuard(const SlotGuard&) = delete;
  ~SlotGuard() {
    if (state_) detail::ReleaseSlot(state_->mu, ctx_, SlotOf<Base>::value);
  }

  // The device in the slot, nullptr when the slot is empty.
  Base* get() const { return state_->device.get(); }
  Base* operator->() const { return get(); }
  Base& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  // EmptySlotError of this slot.
  cvnlib::BaseErrorType Missing() const { return EmptySlotError(SlotOf<Base>::value); }

  // Puts `next` (possibly nullptr) in the slot. The device it held is disconnected first when
  // it is connected.
  void Replace(std::unique_ptr<Base> next) {
    if (Base* old = get()) detail::DisconnectIfConnected(*old);
    state_->device = std::move(next);
  }

 private:
  friend class CurrentOperation;
  SlotGuard(detail::SlotState<Base>* s, const void* ctx) : state_(s), ctx_(ctx) {}
  detail::SlotState<Base>* state_;
  const void* ctx_;
};

// The data of the kiosk transaction in progress.
struct KioskTransaction {
  std::string PrgName;  // "" and "DEF" both mean the default program
  std::string CvRefNo;
  std::string Amount;      // "%.2f" of the amount
  std::string AmountText;  // as the caller sent it
  int64_t AmountMinor = 0;
  std::string Track1;
  std::string Track2;
  std::string PAN;
  std::string ExpiryDate;  // YYMM
  std::string CardHolderName;
  int64_t TraceNo = 0;
  std::string NetworkKey;
  std::string MerchantName;
  std::string TerminalID;
  std::string MerchantID;
  std::string ReaderID;  // the PIN pad's serial number
  std::chrono::system_clock::time_point StartTime{};
  std::string HostID;
  std::string AppName;
  std::string AID;
  std::string TC;
  bool IsChip = false;

  bool PrgIsDefault() const { return PrgName.empty() || PrgName == "DEF"; }
};

class CurrentOperation {
 public:
  CurrentOperation();
  ~CurrentOperation();
  CurrentOperation(const CurrentOperation&) = delete;
  CurrentOperation& operator=(const CurrentOperation&) = delete;

  // The device slots: each call waits until the slot is free (or held by this thread).
  SlotGuard<CardReaderBase> CardReader() { return Lock<CardReaderBase>(false).value(); }
  SlotGuard<PedDeviceBase> PedDevice() { return Lock<PedDeviceBase>(false).value(); }
  SlotGuard<CardDispenserBase> Dispenser() { return Lock<CardDispenserBase>(false).value(); }
  SlotGuard<UPSBase> UPS() { return Lock<UPSBase>(false).value(); }
  // The same without waiting: none while another thread holds the slot.
  std::optional<SlotGuard<CardReaderBase>> TryCardReader() { return Lock<CardReaderBase>(true); }
  std::optional<SlotGuard<PedDeviceBase>> TryPedDevice() { return Lock<PedDeviceBase>(true); }
  std::optional<SlotGuard<CardDispenserBase>> TryDispenser() {
    return Lock<CardDispenserBase>(true);
  }
  std::optional<SlotGuard<UPSBase>> TryUPS() { return Lock<UPSBase>(true); }

  // A copy of the transaction data; a change of it as one step.
  KioskTransaction Txn() const;
  void UpdateTxn(const std::function<void(KioskTransaction&)>& change);
  bool PrgIsDefault() const;

  // Loads the acquirer data of PrgName and the PIN pad's serial number (takes the PIN pad
  // slot). CONFIG "Prg Name Not Found %s" for a program missing from glAcquirerSettings.
  [[nodiscard]] cvnlib::Err AcqLoad();
  // The key index of the current program's acquirer (KeyLoad failures).
  [[nodiscard]] cvnlib::Err GetOtherAcqIndex(uint16_t& index) const;

 private:
  template <class Base>
  detail::SlotState<Base>& State() {
    if constexpr (std::is_same_v<Base, CardReaderBase>) {
      return reader_;
    } else if constexpr (std::is_same_v<Base, PedDeviceBase>) {
      return ped_;
    } else if constexpr (std::is_same_v<Base, CardDispenserBase>) {
      return dispenser_;
    } else {
      return ups_;
    }
  }
  template <class Base>
  std::optional<SlotGuard<Base>> Lock(bool try_only) {
    detail::SlotState<Base>& s = State<Base>();
    if (!detail::AcquireSlot(s.mu, this, SlotOf<Base>::value, try_only)) return std::nullopt;
    return SlotGuard<Base>(&s, this);
  }

  detail::SlotState<CardReaderBase> reader_;
  detail::SlotState<PedDeviceBase> ped_;
  detail::SlotState<CardDispenserBase> dispenser_;
  detail::SlotState<UPSBase> ups_;
  mutable std::mutex mu_;
  KioskTransaction txn_;
};

// The process's one kiosk context.
CurrentOperation& GlCurrent();

// --- acquirer tables ---
// glAcquirerSettings: program name -> {"terminal_ID", "merchant_ID", "merchant_name", "key_idx"}.
using AcquirerSettings = std::map<std::string, std::map<std::string, std::string>>;
AcquirerSettings GlAcquirerSettings();
void SetGlAcquirerSettings(AcquirerSettings v);
// Changes glAcquirerSettings as one step.
void UpdateGlAcquirerSettings(const std::function<void(AcquirerSettings&)>& change);
// glKioskSettings ("network_encryption_key", "bank_mb_code", "ped_nk", "ped_wk").
std::map<std::string, std::string> GlKioskSettings();
std::string GlKioskSetting(const std::string& key);  // empty when missing
void SetGlKioskSettings(std::map<std::string, std::string> v);
void UpdateGlKioskSettings(const std::function<void(std::map<std::string, std::string>&)>& change);

// --- status records (every key always written) ---
struct DeviceStatusBytesText {
  std::string Status0;  // st0
  std::string Status1;  // st1
  std::string Status2;  // st2
  bool operator==(const DeviceStatusBytesText&) const = default;
};
struct CardReaderStatus {
  std::string Status;                  // status: "", "normal" or "error"
  std::string Msg;                     // msg
  std::string Exception;               // exception
  DeviceStatusBytesText DeviceStatus;  // device_status
  bool operator==(const CardReaderStatus&) const = default;
};
struct CardDispenserStatus {
  std::string Status;  // status: "", "normal", "warning" or "error"
  std::string Msg;
  std::string Exception;
  std::string Cards;  // cards
  DeviceStatusBytesText DeviceStatus;
  bool operator==(const CardDispenserStatus&) const = default;
};
nlohmann::ordered_json ToJSON(const CardReaderStatus& s);
nlohmann::ordered_json ToJSON(const CardDispenserStatus& s);

CardReaderStatus GlCardReaderStatus();
void UpdateCardReaderStatus(const std::function<void(CardReaderStatus&)>& change);
void SetCardReaderStatusNormal();
void SetCardReaderStatusError(std::string_view text);
CardDispenserStatus GlCardDispenserStatus();
void UpdateCardDispenserStatus(const std::function<void(CardDispenserStatus&)>& change);
void SetCardDispenserStatusNormal();
void SetCardDispenserStatusError(std::string_view text);

// --- kiosk sale parameters ---
struct SaleRequestParams {
  std::string AmountText;
  double Amount = 0;
  std::string CvRefNo;
  std::string PrgName;
};
// Reads "amount", "cv_ref_no" (at most 16 bytes) and "prg_name" ("DEF" when missing) from
// `service_params`; failures are E055, also for an amount whose minor units do not fit 64 bits.
// The service name and bin list are not used.
[[nodiscard]] cvnlib::Err CheckSaleRequestParams(std::string_view serviceName,
                                                 const nlohmann::ordered_json& serviceParams,
                                                 const std::vector<data::BinList>& binList,
                                                 SaleRequestParams& out);
// A JSON value's default text form: a text unchanged, a number in its shortest decimal form
// without exponent (12.5, 1000000), anything else its JSON text.
std::string JsonValueText(const nlohmann::ordered_json& v);

// Tests: empties the slots, the transaction, the acquirer tables and both status records.
void ResetKioskStateForTest();

}  // namespace app::hw
