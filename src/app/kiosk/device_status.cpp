/*
 * Answers the maintenance status request for the dispenser, the card reader or the UPS, and runs
 * the UPS commands behind it. Dispenser and reader reports come from shared status records,
 * refreshed from the device when its slot is free and its port closed. The UPS is asked afresh on
 * each request: status first, then battery, and the two together decide whether to shut it down.
 * Each UPS command takes the slot, connects, exchanges its messages and disconnects on the way
 * out. Device failures show up in the reply or the log, not as an error of the request.
 */
#include "app/kiosk/device_status.hpp"

#include <string_view>
#include <vector>

#include "app/data/config.hpp"
#include "app/hw/wek_ups.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"

namespace app::hw {

namespace {

using cvnlib::Format;
using cvnlib::LOGDebug;
using cvnlib::LOGError;
using cvnlib::LOGInfo;

constexpr const char* kBadComponent = "sevice_param component буруу байна";
constexpr const char* kStatusRequestFail = "Status request fail";
// Serves both as the text reported for b7 and as the value UpsComponent compares Status5 with, so
// both uses must keep sharing this constant.
constexpr const char* kMainsAbnormal = "Mains abnormality (b7)";
// Battery percentage, inclusive: with the mains abnormal a reading of 60 qualifies for the
// shut-down and 61 does not.
constexpr unsigned kShutDownAtOrBelow = 60;
constexpr size_t kUpsFields = 8;
constexpr size_t kUpsBitsNeeded = 7;  // b7 .. b1

// One status bit of the UPS parameter reply.
struct UpsBit {
  size_t position;  // character of the status field
  const char* key;
  const char* on;
  const char* off;
  std::string UPSDeviceStatus::*field;
};
// The status field is written highest bit first, so bit bN is at position 7 - N: b7 at 0, b1 at 6.
// b3 and b2 (positions 4 and 5) are not reported. The row order is also the order in which texts
// are joined into Msg.
const UpsBit kUpsBits[] = {
    {6, "ups_st1", "The output switch is turned on (b1)", "Output switch is off (b1)",
     &UPSDeviceStatus::Status1},
    {3, "ups_st2", "UPS has failed (b4)", "UPS is not faulty (b4)", &UPSDeviceStatus::Status2},
    {2, "ups_st3", "Mains AVR mode output (transformer working state) (b5)",
     "Mains voltage normal range output 205V-253V (b5)", &UPSDeviceStatus::Status3},
    {1, "ups_st4", "Battery low voltage (b6)", "The battery is normal (b6)",
     &UPSDeviceStatus::Status4},
    {0, "ups_st5", kMainsAbnormal, "The utility power is normal (b7)", &UPSDeviceStatus::Status5},
};

// Goes through text to turn the ordered record into the plain json type of the reply, which sorts
// its keys; the log lines print the ordered record and so keep the written order.
nlohmann::json ToReplyMap(const nlohmann::ordered_json& record) {
  return nlohmann::json::parse(record.dump());
}

// A run of blanks counts as one separator and no empty strings come out: " a  b " gives "a" and
// "b".
std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !blank(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Disconnects the UPS on every way out of an operation.
struct UpsDisconnect {
  // Declare it after the SlotGuard and after a successful connect: it is then destroyed first, and
  // disconnects while the slot is still held.
  UPSBase* ups;
  ~UpsDisconnect() { (void)ups->Disconnect(); }
};

void DispenserComponent(data::BaseOperationRespJSON& resp) {
  LOGDebug("glCardDispenserStatus.Status : %s", GlCardDispenserStatus().Status);
  // Changes the shared record itself, so later readers of it see the "0" too.
  UpdateCardDispenserStatus([](CardDispenserStatus& s) {
    if (s.Cards.empty()) s.Cards = "0";
  });
  if (!GlCardDispenserStatus().Status.empty()) {
    // A slot another operation holds counts as a connected dispenser: no refresh.
    if (auto dispenser = GlCurrent().TryDispenser();
        dispenser && *dispenser && !(*dispenser)->IsDispenserConnect()) {
      CardDispenserBase& d = **dispenser;
      SetCardDispenserStatusNormal();
      if (cvnlib::Err e = d.ConnectCardDispenser()) LOGError("Connect Failed %s", *e);
      // A failed connect or status query does not end the refresh; status goes on to the
      // translation even if it is still empty.
      Bytes status;
      if (cvnlib::Err e = d.GetStatus(status)) LOGError("Status awch chadsangui Error %s", *e);
      DispenserStatusArrayToGlobal(status);
      (void)d.Disconnect();
    }
  }
  const nlohmann::ordered_json record = ToJSON(GlCardDispenserStatus());
  LOGInfo("Status Response %s", record.dump());
  resp.Response = ToReplyMap(record);
}

void CardComponent(data::BaseOperationRespJSON& resp) {
  bool im300 = false;
  // Both settings are read under one lock, so they belong to the same state of the configuration.
  data::WithConfigLocked([&](const data::SysConfigData& c) {
    im300 = c.MspSettings.InitMode == "KIOSK" && c.AppSettings.PEDType == "IM300";
  });
  if (im300) SetCardReaderStatusNormal();
  // A record that already has a status is reported as it stands; the device is asked only while
  // the status is empty, and only if the slot is free and the reader is not connected.
  if (GlCardReaderStatus().Status.empty()) {
    if (auto reader = GlCurrent().TryCardReader();
        reader && *reader && !(*reader)->IsCardReaderConnect()) {
      CardReaderBase& r = **reader;
      SetCardReaderStatusNormal();
      if (cvnlib::Err e = r.ConnectCardReader()) LOGDebug("Connect Failed %s", *e);
      Bytes status;
      if (cvnlib::Err e = r.GetStatus(status)) LOGInfo("Status awch chadsangui");
      StatusArrayToGlobal(status);
      (void)r.Disconnect();
    }
  }
  const nlohmann::ordered_json record = ToJSON(GlCardReaderStatus());
  LOGInfo("%s", record.dump());
  resp.Response = ToReplyMap(record);
}

void UpsComponent(data::BaseOperationRespJSON& resp) {
  CurrentOperation& ctx = GlCurrent();
  // Stays held through the whole report, while the commands below take the same slot again through
  // ctx; the slot has to allow that within one thread.
  SlotGuard<UPSBase> ups = ctx.UPS();
  ups.Replace(NewWekUps(""));

  UPSStatus status;
  cvnlib::Err statusErr = UpsStatusOperationCommand(ctx, status);
  // A failed query still leaves a full record, so a battery reading obtained below can be reported
  // next to the error.
  if (statusErr) {
    status.Status = "error";
    status.Msg = kStatusRequestFail;
  }
  std::string battery;
  cvnlib::Err batteryErr = UpsBatteryPercentageOperationCommand(ctx, battery);
  // Only when both queries fail does the reply shrink to status and message, with the text of the
  // status error.
  if (statusErr && batteryErr) {
    resp.Response = {{"status", "error"}, {"msg", statusErr->Error()}};
    return;
  }
  // Empty after a failed battery query. If only the status query failed, Status5 is empty and
  // cannot equal the mains text, so a battery reading alone never leads to a shut-down.
  if (!battery.empty()) {
    status.DeviceStatus.BatteryPercent = battery;
    std::optional<unsigned> percent = cvnlib::ParseWhole<unsigned>(battery);
    if (!percent) {
      // A garbled reading must not switch the kiosk off.
      LOGError("UPS battery reading %q is not a whole number", battery);
    } else if (*percent <= kShutDownAtOrBelow && status.DeviceStatus.Status5 == kMainsAbnormal) {
      // A card or PIN operation in progress (its slot held, or its port open) keeps the power on.
      auto reader = ctx.TryCardReader();
      auto ped = ctx.TryPedDevice();
      // No guard means that another operation holds the slot, which counts as busy. A free slot
      // with no device in it does not.
      const bool readerBusy = !reader || (*reader && (*reader)->IsCardReaderConnect());
      const bool pedBusy = !ped || (*ped && (*ped)->IsPedConnect());
      // Both guards are still held during the shut-down command, so no card or PIN operation can
      // take its slot in between.
      if (!readerBusy && !pedBusy) {
        bool done = false;
        if (cvnlib::Err e = UpsShutdownOperationCommand(ctx, done)) LOGInfo("%s", e->Error());
      }
    }
  }
  const nlohmann::ordered_json record = ToJSON(status);
  LOGInfo("%s", record.dump());
  resp.Response = ToReplyMap(record);
}

}  // namespace

nlohmann::ordered_json ToJSON(const UPSStatus& s) {
  const UPSDeviceStatus& d = s.DeviceStatus;
  // Every inner pair starts with a string, so nlohmann reads the braces as objects and not as
  // arrays; device_status becomes a nested object.
  return {{"status", s.Status},
          {"msg", s.Msg},
          {"exception", s.Exception},
          {"device_status",
           {{"ups_battery_percent", d.BatteryPercent},
            {"ups_battery_voltage", d.BatteryVoltage},
            {"ups_in_voltage", d.InputVoltage},
            {"ups_inverter_out", d.InverterOutput},
            {"ups_out_frequency", d.OutFrequency},
            {"ups_out_power_ratio", d.OutPowerRatio},
            {"ups_out_voltage", d.OutVoltage},
            {"ups_temperature", d.Temperature},
            {"ups_st1", d.Status1},
            {"ups_st2", d.Status2},
            {"ups_st3", d.Status3},
            {"ups_st4", d.Status4},
            {"ups_st5", d.Status5}}}};
}

cvnlib::Err StatusOperation(const data::BaseOperationReqJSON& req,
                            data::BaseOperationRespJSON& resp) {
  // Stays empty when the parameters are no object, or "comp" is missing or not a string; all these
  // cases end in E099 below.
  std::string comp;
  if (req.ServiceParams.is_object()) {
    auto it = req.ServiceParams.find("comp");
    if (it != req.ServiceParams.end() && it->is_string()) comp = it->get<std::string>();
  }
  if (comp == "dispenser") {
    DispenserComponent(resp);
  } else if (comp == "card") {
    CardComponent(resp);
  } else if (comp == "ups") {
    UpsComponent(resp);
  } else {
    return cvnlib::NewErrByCode("E099", kBadComponent);
  }
  // Reached for each known component, even if its device failed; the caller has to look into the
  // response for that.
  return std::nullopt;
}

cvnlib::Err UpsStatusOperationCommand(CurrentOperation& ctx, UPSStatus& status) {
  // Cleared before anything can fail, so a caller reusing the record sees no values of an earlier
  // query. "normal" holds until a set bit below changes it, and on an error return the caller has
  // to overwrite it.
  status = UPSStatus{};
  status.Status = "normal";
  SlotGuard<UPSBase> ups = ctx.UPS();
  if (!ups) return ups.Missing();
  if (cvnlib::Err e = ups->ConnectUPS()) {
    LOGError("Connection fail %v", *e);
    return e;
  }
  UpsDisconnect disconnect{ups.get()};
  Bytes reply;
  if (cvnlib::Err e = ups->UPSParameterQueryCommand(reply)) {
    LOGError("Status err %v", *e);
    return e;
  }
  // A reply of the wrong form is asked for once more over the same connection; a second bad one
  // ends the command with its error.
  if (cvnlib::Err e = ups->UPSCheckIsDetailResponse(reply)) {
    LOGError("Wrong resp : %v", *e);
    if (cvnlib::Err again = ups->UPSParameterQueryCommand(reply)) {
      LOGError("Status err %v", *again);
      return again;
    }
    if (cvnlib::Err again = ups->UPSCheckIsDetailResponse(reply)) {
      LOGError("Wrong resp : %v", *again);
      return again;
    }
  }
  // Without its "(" and closing CR.
  const std::string_view body =
      reply.size() < 2
          ? std::string_view()
          : std::string_view(reinterpret_cast<const char*>(reply.data()) + 1, reply.size() - 2);
  const std::vector<std::string> fields = SplitBlanks(body);
  // The count is tested first, so fields[7] is read only if it exists. Seven characters are
  // enough, because the highest position used in kUpsBits is 6.
  if (fields.size() < kUpsFields || fields[7].size() < kUpsBitsNeeded) {
    return cvnlib::NewErrByCode("DEVICE",
                                Format("UPS Parameter Response Short %d fields", fields.size()));
  }
  UPSDeviceStatus& d = status.DeviceStatus;
  d.InputVoltage = fields[0];
  d.InverterOutput = fields[1];
  d.OutVoltage = fields[2];
  d.OutPowerRatio = fields[3];
  d.OutFrequency = fields[4];
  d.BatteryVoltage = fields[5];
  d.Temperature = fields[6];
  const std::string& bits = fields[7];
  // The member pointer in each row lets one loop fill Status1 to Status5.
  for (const UpsBit& bit : kUpsBits) {
    const bool on = bits[bit.position] == '1';
    d.*bit.field = on ? bit.on : bit.off;
    if (!on) continue;
    status.Status = "error";
    // The first set bit gives the bare text and later ones are appended with their key. For
    // "1100000" Msg becomes "Battery low voltage (b6), [ups_st5]  : Mains abnormality (b7)".
    status.Msg = status.Msg.empty()
                     ? std::string(bit.on)
                     : Format(std::string("%s, [") + bit.key + "]  : %s", status.Msg, bit.on);
  }
  return std::nullopt;
}

cvnlib::Err UpsBatteryPercentageOperationCommand(CurrentOperation& ctx, std::string& battery) {
  // Filled only at the very end, so it is empty after every error.
  battery.clear();
  SlotGuard<UPSBase> ups = ctx.UPS();
  if (!ups) return ups.Missing();
  if (cvnlib::Err e = ups->ConnectUPS()) return e;
  UpsDisconnect disconnect{ups.get()};
  Bytes reply;
  if (cvnlib::Err e = ups->UPSBatteryPercentageQueryCommand(reply)) return e;
  // The first bad reply is dropped without a log line and the query repeated once; only the second
  // check's error is returned.
  if (ups->UPSCheckIsBatteryResponse(reply)) {
    if (cvnlib::Err e = ups->UPSBatteryPercentageQueryCommand(reply)) return e;
    if (cvnlib::Err e = ups->UPSCheckIsBatteryResponse(reply)) return e;
  }
  // The driver's own check leaves at least "(" and CR.
  if (reply.size() >= 2) battery.assign(reply.begin() + 1, reply.end() - 1);
  return std::nullopt;
}

cvnlib::Err UpsShutdownOperationCommand(CurrentOperation& ctx, bool& done) {
  done = false;
  SlotGuard<UPSBase> ups = ctx.UPS();
  if (!ups) return ups.Missing();
  if (cvnlib::Err e = ups->ConnectUPS()) return e;
  UpsDisconnect disconnect{ups.get()};
  if (cvnlib::Err e = ups->UPSShutDownCommand()) return e;
  // Set only after the UPS command returned no error; all earlier ways out leave it false.
  done = true;
  return std::nullopt;
}

}  // namespace app::hw
