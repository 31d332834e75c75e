/*
 * Controls who may use the kiosk's devices and holds the state shared between its threads. Slot
 * access goes through AcquireSlot and ReleaseSlot, which pair each slot's mutex with a per-thread
 * list, so nested use by one thread is counted rather than locked again. Transaction data,
 * acquirer tables and status records are read as copies and changed by a callback that runs under
 * their mutex; such a callback must not call back into a function that takes the same mutex. For a
 * sale, CheckSaleRequestParams validates the request, and AcqLoad, which needs PrgName already set
 * in the transaction, fills in the acquirer fields and the PIN pad's serial number.
 */
#include "app/devices/kiosk_context.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>

#include "app/data/config.hpp"
#include "cvnlib/decimal.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"

namespace app::hw {

namespace {

constexpr const char* kSaleParamCode = "E055";
constexpr const char* kAmountEmpty = "amount талбар хоосон байна!!!";
constexpr const char* kCvRefNoEmpty = "cv_ref_no талбар хоосон байна!!!";
constexpr const char* kCvRefNoTooLong = "cv_ref_no талбар хэт урт байна байна!!!";
constexpr const char* kCvRefNoNotText = "cv_ref_no талбар текст байх ёстой!!!";
constexpr const char* kPrgNameNotText = "prg_name талбар текст байх ёстой!!!";
constexpr const char* kAmountNotNumber =
    "amount талбарыг хөрвүүлэж чадахгүй байна 1234.56 бүтэцээр илгээнэ үү!!!";
constexpr const char* kAmountTooLarge = "amount талбарын утга хэт их байна!!!";
// Counted in bytes, not letters: in UTF-8 a Cyrillic letter takes two, so eight of them reach the
// limit.
constexpr size_t kMaxCvRefNo = 16;

// The slots this thread holds, with how often each was taken.
struct HeldSlot {
  const void* ctx;
  DeviceSlot slot;
  // At least 1 while the entry exists; the entry is erased when it reaches 0.
  int depth;
};
// Being thread-local, the list needs no lock. An entry means that this thread owns the mutex of
// that slot, so entries are added after locking and looked up before unlocking.
thread_local std::vector<HeldSlot> tl_held;

// Acquirer tables and status records, each group behind its own mutex.
std::mutex g_acq_mu;
AcquirerSettings g_acquirer;
std::map<std::string, std::string> g_kiosk_settings;

std::mutex g_status_mu;
CardReaderStatus g_reader_status;
CardDispenserStatus g_dispenser_status;

nlohmann::ordered_json DeviceStatusJSON(const DeviceStatusBytesText& d) {
  return {{"st0", d.Status0}, {"st1", d.Status1}, {"st2", d.Status2}};
}

}  // namespace

std::string_view SlotName(DeviceSlot slot) {
  switch (slot) {
    case DeviceSlot::CardReader:
      return "card reader";
    case DeviceSlot::PedDevice:
      return "PIN pad";
    case DeviceSlot::Dispenser:
      return "dispenser";
    case DeviceSlot::UPS:
      return "UPS";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "device";
}

cvnlib::BaseErrorType EmptySlotError(DeviceSlot slot) {
  return cvnlib::NewErrByCode("DEVICE", "No %s device set up", SlotName(slot));
}

namespace detail {

// Tries re-entry first, then either waits or makes a single attempt, and records the slot only
// once the mutex is held. A false result leaves the list unchanged, so the caller must not
// release.
bool AcquireSlot(std::mutex& mu, const void* ctx, DeviceSlot slot, bool try_only) {
  for (HeldSlot& h : tl_held) {
    if (h.ctx == ctx && h.slot == slot) {
      // std::mutex is not recursive, so a second lock by the owner must be avoided. An outer and
      // an inner guard bring depth to 2; the inner release returns it to 1 and the outer one
      // unlocks.
      ++h.depth;
      return true;
    }
  }
  // Only a waiting call can take part in a deadlock, so a try is exempt from the order check.
  if (!try_only) {
    for (const HeldSlot& h : tl_held) {
      if (h.ctx == ctx && h.slot > slot) {
        // Waiting here could deadlock against a thread that takes them in order.
        cvnlib::LOGError("device slot %s taken while holding %s", SlotName(slot), SlotName(h.slot));
        // Example: holding the dispenser (2) and asking for the card reader (0) lands here. With
        // NDEBUG the assert vanishes and the call goes on to lock after logging.
        assert(false && "device slots must be taken in slot order");
      }
    }
    mu.lock();
  } else if (!mu.try_lock()) {
    return false;
  }
  tl_held.push_back({ctx, slot, 1});
  return true;
}

// Undoes one AcquireSlot of the calling thread; the mutex is unlocked only when the last use ends.
void ReleaseSlot(std::mutex& mu, const void* ctx, DeviceSlot slot) {
  auto it = std::find_if(tl_held.begin(), tl_held.end(),
                         [&](const HeldSlot& h) { return h.ctx == ctx && h.slot == slot; });
  if (it == tl_held.end()) return;  // released on another thread: a misuse, never unlock blind
  if (--it->depth > 0) return;
  tl_held.erase(it);
  mu.unlock();
}

// A failed disconnect is only logged, so SlotGuard::Replace still goes on to swap the device. The
// overloads differ just in the connection query of their interface.
void DisconnectIfConnected(CardReaderBase& d) {
  if (d.IsCardReaderConnect()) {
    if (cvnlib::Err e = d.Disconnect()) cvnlib::LOGError("disconnect Err %s", *e);
  }
}
void DisconnectIfConnected(PedDeviceBase& d) {
  if (d.IsPedConnect()) {
    if (cvnlib::Err e = d.Disconnect()) cvnlib::LOGError("disconnect Err %s", *e);
  }
}
void DisconnectIfConnected(CardDispenserBase& d) {
  if (d.IsDispenserConnect()) {
    if (cvnlib::Err e = d.Disconnect()) cvnlib::LOGError("disconnect Err %s", *e);
  }
}
void DisconnectIfConnected(UPSBase& d) {
  if (d.IsUPSConnect()) {
    if (cvnlib::Err e = d.Disconnect()) cvnlib::LOGError("disconnect Err %s", *e);
  }
}

}  // namespace detail

CurrentOperation::CurrentOperation() = default;
CurrentOperation::~CurrentOperation() = default;

KioskTransaction CurrentOperation::Txn() const {
  std::lock_guard<std::mutex> lock(mu_);
  return txn_;
}

// The callback runs with mu_ held, so it must work on the reference it gets: calling Txn,
// UpdateTxn or PrgIsDefault of this object from inside would lock mu_ twice.
void CurrentOperation::UpdateTxn(const std::function<void(KioskTransaction&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(txn_);
}

bool CurrentOperation::PrgIsDefault() const {
  std::lock_guard<std::mutex> lock(mu_);
  return txn_.PrgIsDefault();
}

// Works on a snapshot of the transaction and writes back in two short updates, so mu_ is not held
// while waiting for the PIN pad. An unknown program returns before anything is written; a serial
// number failure returns after the acquirer fields are stored.
cvnlib::Err CurrentOperation::AcqLoad() {
  const KioskTransaction txn = Txn();
  std::string terminalID, merchantID, merchantName, networkKey;
  if (txn.PrgIsDefault()) {
    // The values are copied out inside the callback because the config is only locked while it
    // runs.
    data::WithConfigLocked([&](const data::SysConfigData& c) {
      terminalID = c.AppSettings.TerminalID;
      merchantID = c.AppSettings.MerchantID;
      merchantName = c.AppSettings.MerchantName;
    });
    networkKey = data::GlCvSettingData().NetEncKey;
  } else {
    // A private copy of the table keeps the iterator valid after the table's mutex is released,
    // even if another thread replaces the settings.
    const AcquirerSettings acq = GlAcquirerSettings();
    auto it = acq.find(txn.PrgName);
    if (it == acq.end()) {
      return cvnlib::NewErrByCode("CONFIG", "Prg Name Not Found %s", txn.PrgName);
    }
    terminalID = cvnlib::ValueOf(it->second, "terminal_ID");
    merchantID = cvnlib::ValueOf(it->second, "merchant_ID");
    merchantName = cvnlib::ValueOf(it->second, "merchant_name");
    networkKey = GlKioskSetting("network_encryption_key");
  }
  UpdateTxn([&](KioskTransaction& t) {
    t.TerminalID = terminalID;
    t.MerchantID = merchantID;
    t.MerchantName = merchantName;
    t.NetworkKey = networkKey;
  });

  std::string sn;
  cvnlib::Err err;
  {
    // The inner scope gives the PIN pad back before the transaction is updated.
    SlotGuard<PedDeviceBase> ped = PedDevice();
    // A kiosk whose PIN pad is a payment terminal has no pad of its own: no reader id.
    if (ped) err = ped->GetProductSN(sn);
  }
  // Stored before the error check, so the ReaderID of an earlier load is overwritten on failure
  // too. With an empty slot it becomes "" and the load still succeeds.
  UpdateTxn([&](KioskTransaction& t) { t.ReaderID = sn; });
  if (err) return err;
  cvnlib::LOGDebug("AcqLoad %s ACQ TID %s", txn.PrgName, terminalID);
  return std::nullopt;
}

// Looks up PrgName literally, with no special case for the default program. On failure `index` is
// left unchanged.
cvnlib::Err CurrentOperation::GetOtherAcqIndex(uint16_t& index) const {
  const std::string prg = Txn().PrgName;
  const AcquirerSettings acq = GlAcquirerSettings();
  auto it = acq.find(prg);
  const std::map<std::string, std::string>* entry = it == acq.end() ? nullptr : &it->second;
  // Without an entry this iterator belongs to no map and must not be compared; the `!entry` test
  // below comes first and short-circuits.
  auto key = entry ? entry->find("key_idx") : std::map<std::string, std::string>::const_iterator();
  if (!entry || key == entry->end()) {
    return cvnlib::NewErrByCode("KeyLoad", "Key Load key Not found");
  }
  const std::string& text = key->second;
  std::optional<uint16_t> v = cvnlib::ParseWhole<uint16_t>(text);
  if (!v) {
    // Tells the two parse failures apart for the message: "70000" is all digits but above 65535,
    // so out of range, while "12a" or an empty text is invalid syntax.
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    const std::string why = cvnlib::Format(
        digits ? "parsing %q: value out of range" : "parsing %q: invalid syntax", text);
    return cvnlib::NewErrByCode("KeyLoad", "Key Load Problem %s", why);
  }
  index = *v;
  return std::nullopt;
}

// The static local is built on the first call, and C++ makes that initialization thread-safe.
CurrentOperation& GlCurrent() {
  static CurrentOperation current;
  return current;
}

// Returns a copy, so later changes to the table do not show in it and it can be read without the
// lock.
AcquirerSettings GlAcquirerSettings() {
  std::lock_guard<std::mutex> lock(g_acq_mu);
  return g_acquirer;
}
void SetGlAcquirerSettings(AcquirerSettings v) {
  std::lock_guard<std::mutex> lock(g_acq_mu);
  g_acquirer = std::move(v);
}
// Use this for read-modify-write: a Gl copy followed by a Set could overwrite another thread's
// change made in between.
void UpdateGlAcquirerSettings(const std::function<void(AcquirerSettings&)>& change) {
  std::lock_guard<std::mutex> lock(g_acq_mu);
  change(g_acquirer);
}
std::map<std::string, std::string> GlKioskSettings() {
  std::lock_guard<std::mutex> lock(g_acq_mu);
  return g_kiosk_settings;
}
std::string GlKioskSetting(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_acq_mu);
  return cvnlib::ValueOf(g_kiosk_settings, key);
}
void SetGlKioskSettings(std::map<std::string, std::string> v) {
  std::lock_guard<std::mutex> lock(g_acq_mu);
  g_kiosk_settings = std::move(v);
}
void UpdateGlKioskSettings(const std::function<void(std::map<std::string, std::string>&)>& change) {
  std::lock_guard<std::mutex> lock(g_acq_mu);
  change(g_kiosk_settings);
}

nlohmann::ordered_json ToJSON(const CardReaderStatus& s) {
  return {{"status", s.Status},
          {"msg", s.Msg},
          {"exception", s.Exception},
          {"device_status", DeviceStatusJSON(s.DeviceStatus)}};
}
nlohmann::ordered_json ToJSON(const CardDispenserStatus& s) {
  return {{"status", s.Status},
          {"msg", s.Msg},
          {"exception", s.Exception},
          {"cards", s.Cards},
          {"device_status", DeviceStatusJSON(s.DeviceStatus)}};
}

CardReaderStatus GlCardReaderStatus() {
  std::lock_guard<std::mutex> lock(g_status_mu);
  return g_reader_status;
}
void UpdateCardReaderStatus(const std::function<void(CardReaderStatus&)>& change) {
  std::lock_guard<std::mutex> lock(g_status_mu);
  change(g_reader_status);
}
// Touches Status and Msg only; Exception and the device status texts keep their last values.
void SetCardReaderStatusNormal() {
  UpdateCardReaderStatus([](CardReaderStatus& s) {
    s.Status = "normal";
    s.Msg.clear();
  });
}
void SetCardReaderStatusError(std::string_view text) {
  UpdateCardReaderStatus([&](CardReaderStatus& s) {
    s.Status = "error";
    s.Msg = std::string(text);
  });
}
CardDispenserStatus GlCardDispenserStatus() {
  std::lock_guard<std::mutex> lock(g_status_mu);
  return g_dispenser_status;
}
void UpdateCardDispenserStatus(const std::function<void(CardDispenserStatus&)>& change) {
  std::lock_guard<std::mutex> lock(g_status_mu);
  change(g_dispenser_status);
}
// Also clears a "warning", which a plain normal reading in DispenserStatusArrayToGlobal does not.
void SetCardDispenserStatusNormal() {
  UpdateCardDispenserStatus([](CardDispenserStatus& s) {
    s.Status = "normal";
    s.Msg.clear();
  });
}
void SetCardDispenserStatusError(std::string_view text) {
  UpdateCardDispenserStatus([&](CardDispenserStatus& s) {
    s.Status = "error";
    s.Msg = std::string(text);
  });
}

std::string JsonValueText(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // to_chars would write "inf" or "nan"; dump gives "null" for these.
    if (!std::isfinite(d)) return v.dump();
    char buf[400];  // the fixed form of the largest double has 309 digits
    // Fixed format without a precision gives the shortest digits that read back as the same
    // double: 1e6 becomes "1000000", where dump would give "1000000.0".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (ec != std::errc()) return v.dump();
    return std::string(buf, end);
  }
  return v.dump();
}

// Checks run in a fixed order and the first failure decides the message. `out` is cleared at the
// start and filled only after the last check, so a failed call leaves it at its defaults.
cvnlib::Err CheckSaleRequestParams(std::string_view /*serviceName*/,
                                   const nlohmann::ordered_json& serviceParams,
                                   const std::vector<data::BinList>& /*binList*/,
                                   SaleRequestParams& out) {
  out = SaleRequestParams{};
  auto fail = [](const char* text) { return cvnlib::NewErrByCode(kSaleParamCode, text); };
  // A request that is not an object is reported as a missing amount. These two presence checks
  // must precede the `[]` reads below, since `[]` on a const object requires the key to exist.
  if (!serviceParams.is_object() || !serviceParams.contains("amount")) return fail(kAmountEmpty);
  if (!serviceParams.contains("cv_ref_no")) return fail(kCvRefNoEmpty);
  std::string prg = "DEF";
  if (auto it = serviceParams.find("prg_name"); it != serviceParams.end()) {
    // A JSON null is present but not text, so it fails here instead of falling back to "DEF".
    if (!it->is_string()) return fail(kPrgNameNotText);
    prg = it->get<std::string>();
  }
  const std::string amountText = JsonValueText(serviceParams["amount"]);
  const nlohmann::ordered_json& ref = serviceParams["cv_ref_no"];
  if (!ref.is_string()) return fail(kCvRefNoNotText);
  const std::string cvRefNo = ref.get<std::string>();
  if (cvRefNo.empty()) return fail(kCvRefNoEmpty);
  if (cvRefNo.size() > kMaxCvRefNo) return fail(kCvRefNoTooLong);
  // Only an amount sent as an empty text gets here; a JSON null has become "null" and fails the
  // decimal parse.
  if (amountText.empty()) return fail(kAmountEmpty);
  // The strict decimal rule: no blanks, exponents, NaN, Inf or commas.
  const std::optional<cvnlib::Decimal> exact = cvnlib::Decimal::Parse(amountText);
  if (!exact) return fail(kAmountNotNumber);
  // The transaction and the host messages carry the amount in minor units as a 64-bit integer.
  if (!exact->Times100().IntPart()) return fail(kAmountTooLarge);
  // The checked text is a sign, digits and at most one point: from_chars reads it but the '+'.
  std::string_view digits = amountText;
  // front() needs a non-empty text, which the checks above ensure. "+12.50" is read as 12.5, while
  // AmountText keeps the sign.
  if (digits.front() == '+') digits.remove_prefix(1);
  double amount = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), amount);
  if (ec != std::errc() || end != digits.data() + digits.size()) return fail(kAmountNotNumber);
  // Keeps the text beside the double, which cannot hold every decimal exactly: "0.10" stays exact
  // here, Amount is only the nearest double.
  out.AmountText = amountText;
  out.Amount = amount;
  out.CvRefNo = cvRefNo;
  out.PrgName = prg;
  return std::nullopt;
}

void ResetKioskStateForTest() {
  CurrentOperation& c = GlCurrent();
  // Each temporary guard is released at the end of its statement, so no two slots are held
  // together. Replace disconnects a connected device before dropping it.
  c.CardReader().Replace(nullptr);
  c.PedDevice().Replace(nullptr);
  c.Dispenser().Replace(nullptr);
  c.UPS().Replace(nullptr);
  c.UpdateTxn([](KioskTransaction& t) { t = KioskTransaction{}; });
  SetGlAcquirerSettings({});
  SetGlKioskSettings({});
  std::lock_guard<std::mutex> lock(g_status_mu);
  // Assigned directly because the Update functions would lock g_status_mu again.
  g_reader_status = {};
  g_dispenser_status = {};
}

}  // namespace app::hw
