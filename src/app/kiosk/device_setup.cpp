/*
 * Fills the device slots of GlCurrent, readies the PIN pad and starts or clears the transaction
 * kept in the same context. PrepareDevices works in a fixed order: parser and chip applications,
 * then a driver for each slot, then the PIN pad steps, which use the driver just placed. Set-up
 * failures end in the log, while StartNewTransaction hands its errors to the caller. It checks the
 * amount before it resets anything, then fills the cleared transaction.
 */
#include "app/kiosk/device_setup.hpp"

#include <cstdio>
#include <iostream>
#include <optional>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/emv/emv_txn.hpp"
#include "app/hw/driver_table.hpp"
#include "app/iso_host/iso_layout.hpp"
#include "app/operation/registration.hpp"
#include "cvnlib/decimal.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"

namespace app::hw {

namespace {

constexpr size_t kNetworkKeySize = 24;
// In bytes; the key material holds the working key as hex, two digits a byte, so 16 bytes are 32
// digits.
constexpr size_t kWorkingKeySize = 16;

// One progress line of the PIN pad set-up on standard output, after an empty line.
void Progress(std::string_view text) {
  std::cout << "\n---------------- " << text << " ---------------" << std::endl;
}

// Puts a newly made driver into one slot. The guard is passed by value, so the slot is held while
// the driver is made and swapped in, and let go once the call is over; PreparePinPad can then take
// the PIN pad slot itself.
template <class Base, class Make>
void LoadObject(SlotGuard<Base> slot, const Make& make, const std::string& type,
                const std::string& port) {
  // An empty maker leaves its slot as it was, so a caller with its own DriverMakers may fill in
  // just some of them.
  if (!make) return;
  std::unique_ptr<Base> next = make(type, port);
  // A type no driver serves keeps what the slot held.
  if (next) slot.Replace(std::move(next));
}

// The initial working key from the key material; none when it is not 32 hex digits.
std::optional<Bytes> InitialWorkingKey() {
  auto keys = crypto::GlKeys();
  const crypto::Secret s =
      keys ? keys->SecretOf(kSecretPedInitialWorkingKey)
           : crypto::Secret{crypto::TestSecretValue(kSecretPedInitialWorkingKey), true};
  if (s.is_test) {
    cvnlib::LOGWarn(
        "The PIN pad's initial working key is the built-in TEST value; set %s in the "
        "key material",
        kSecretPedInitialWorkingKey);
  }
  Bytes key;
  // The text length is tested as well as the decoded size, so anything but exactly 32 digits that
  // decode to 16 bytes gives no key.
  if (s.value.size() != 2 * kWorkingKeySize || !crypto::HexDecode(s.value, key) ||
      key.size() != kWorkingKeySize) {
    return std::nullopt;
  }
  return key;
}

// The PIN pad steps; the pad is disconnected on every way out after a good connect.
void PreparePinPad() {
  // Held until the function returns, so the connection, key loading and disconnection all happen
  // under one hold of the slot.
  SlotGuard<PedDeviceBase> ped = GlCurrent().PedDevice();
  if (!ped) {
    cvnlib::LOGError("Connection Fail error %v", ped.Missing());
    return;
  }
  if (auto e = ped->ConnectPedDevice()) {
    cvnlib::LOGError("Connection Fail error %v", *e);
    return;
  }
  // Created only after a good connect, so a failed connect triggers no disconnect. It is declared
  // after the slot guard and therefore destroyed before it, which means the pad is disconnected
  // while the slot is still held.
  struct DisconnectOnExit {
    PedDeviceBase& pad;
    bool done = false;
    ~DisconnectOnExit() {
      if (!done) (void)pad.Disconnect();
    }
  } guard{*ped};

  // An error from either of these two set-up steps is logged and the sequence goes on; from the
  // network key onwards an error ends it.
  if (auto e = ped->InitialSetupPinPad()) cvnlib::LOGError("ZT Init error [%s]", *e);
  Progress("Init Setup Start");
  if (auto e = ped->InitPedDevice()) cvnlib::LOGError("ZT Init error [%s]", *e);
  Progress("Init Setup Success");
  Progress("Load Network Key Start");
  Bytes nk = emv::GetRandom(kNetworkKeySize);
  if (nk.size() != kNetworkKeySize) {
    cvnlib::LOGError("LoadNK Load Err %s", "no random network key");
    return;
  }
  if (auto e = ped->LoadNK(nk)) {
    cvnlib::LOGError("LoadNK Load Err %s", *e);
    return;
  }
  Progress("Load Network Success");
  Progress("Load Working Key Start");
  std::optional<Bytes> wk = InitialWorkingKey();
  if (!wk) {
    cvnlib::LOGError("LoadWK Load Err %s", "the initial working key is not 32 hex digits");
    return;
  }
  if (auto e = ped->LoadWK(*wk)) {
    cvnlib::LOGError("LoadWK Load Err %s", *e);
    return;
  }
  Progress("Load Working Key success");
  // Set before the explicit disconnect so that the destructor does not disconnect a second time,
  // and so that an error from this call can be logged, which the destructor cannot do.
  guard.done = true;
  if (auto e = ped->Disconnect()) {
    cvnlib::LOGError("disconnect Err %s", *e);
    return;
  }
  Progress("Disconnect success");
}

}  // namespace

// Each lambda fixes the driver base class for its role, so the same type name can be looked up
// separately for a reader, a PIN pad, a dispenser or a UPS.
DriverMakers DriverMakers::FromTable() {
  DriverMakers m;
  m.reader = [](std::string_view t, std::string p) { return MakeDriver<CardReaderBase>(t, p); };
  m.ped = [](std::string_view t, std::string p) { return MakeDriver<PedDeviceBase>(t, p); };
  m.dispenser = [](std::string_view t, std::string p) {
    return MakeDriver<CardDispenserBase>(t, p);
  };
  m.ups = [](std::string_view t, std::string p) { return MakeDriver<UPSBase>(t, p); };
  return m;
}

void PrepareDevices() { PrepareDevices(DriverMakers::FromTable()); }

void PrepareDevices(const DriverMakers& makers) {
  SetGlKioskSettings({});
  SetGlAcquirerSettings({});
  PrepareProtocol60();
  emv::InitLiveApps();
  cvnlib::LOGDebug("*** PrepareDevices");

  // A copy of the section, so all four slots and the PIN pad checks below work from the same
  // settings.
  const data::AppSettingsSection s = data::ReadConfig().AppSettings;
  CurrentOperation& c = GlCurrent();
  // Readers take reader_port_number when they connect.
  LoadObject(c.CardReader(), makers.reader, s.ReaderType, "");
  LoadObject(c.PedDevice(), makers.ped, s.PEDType, s.PEDPortNumber);
  LoadObject(c.Dispenser(), makers.dispenser, s.DispenserType, s.DispenserPortNumber);
  LoadObject(c.UPS(), makers.ups, s.UPSType, s.UPSPortNumber);

  // Placed after the four LoadObject calls, so with an IM300 the slots are still filled and just
  // the pad's connection and key loading are left out.
  if (s.PEDType == kPedTypeIM300) return;
  if (s.PEDType == kPedTypeDummy && data::GlRunMode() == "PROD") {
    cvnlib::LOGWarn("The PIN pad is the dummy pad: every PIN block carries a fixed test PIN");
  }
  PreparePinPad();
}

void InstallDeviceSetup() {
  (void)operation::SetPrepareDevices([] { PrepareDevices(); });
}

void TransactionReset() {
  GlCurrent().UpdateTxn([](KioskTransaction& t) {
    t.PrgName.clear();
    t.CvRefNo.clear();
    t.Amount.clear();
    t.AmountText.clear();
    t.AmountMinor = 0;
    t.Track1.clear();
    t.Track2.clear();
    t.PAN.clear();
    t.CardHolderName.clear();
    t.HostID.clear();
    t.AppName.clear();
    t.AID.clear();
    t.TC.clear();
    t.IsChip = false;
  });
  // The chip transaction state lives in the emv module, outside KioskTransaction, and needs its
  // own reset.
  emv::StartEMVTransactionReset();
}

cvnlib::Err StartNewTransaction(std::string_view amountText, std::string_view cvRefNo,
                                std::string_view program) {
  // The minor units of the exact decimal, digits beyond the cents dropped (never a double:
  // beyond 2^53 it is no longer the amount).
  std::optional<int64_t> exact;
  // exact stays empty both for a text that does not parse and for minor units beyond 64 bits, so
  // one check covers both. "12.345" becomes 1234.5 and then 1234.
  if (auto d = cvnlib::Decimal::Parse(amountText)) exact = d->Times100().IntPart();
  if (!exact) {
    return cvnlib::NewErrByCode("E055", "amount талбарын утга хэт их байна!!!");
  }
  const int64_t minor = *exact;

  // Comes after the amount check, so a refused amount leaves the previous transaction untouched.
  // It must precede the next update because it clears PrgName.
  TransactionReset();
  GlCurrent().UpdateTxn([&](KioskTransaction& t) { t.PrgName = std::string(program); });
  cvnlib::LOGDebug("StartNewTransaction PRG [%s]", program);
  // Kept for the return at the end; the amounts, trace number and start time are still set when
  // this fails.
  const cvnlib::Err acqErr = GlCurrent().AcqLoad();

  const int64_t whole = minor / 100;
  // The remainder takes the sign of the dividend, so it is made positive for printing: -150 gives
  // whole -1 and cents 50, hence "-1.50".
  const int64_t cents = minor % 100 < 0 ? -(minor % 100) : minor % 100;
  // A whole part of 0 carries no sign, so the minus is added by hand: -5 gives whole 0 and cents
  // 5, printed as "-0.05".
  const std::string amountFixed =
      cvnlib::Format("%s%d.%02d", minor < 0 && whole == 0 ? "-" : "", whole, cents);

  int64_t trace = 0;
  // A failed save is only logged, and the transaction takes whatever number the call left in
  // trace.
  if (auto e = data::AdvanceTraceNo(trace)) cvnlib::LOGDebug("trace number save: %s", *e);
  const platform::Clock::WallTime now = platform::GetClock().WallNow();
  GlCurrent().UpdateTxn([&](KioskTransaction& t) {
    t.CvRefNo = std::string(cvRefNo);
    t.Amount = amountFixed;
    t.AmountText = std::string(amountText);
    t.AmountMinor = minor;
    t.TraceNo = trace;
    t.StartTime = now;
  });
  return acqErr;
}

}  // namespace app::hw
