// Terminal link maintenance.
#include "app/operation/link_maintenance.hpp"

#include <mutex>

#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "app/ecr/builders_maintenance.hpp"
#include "app/serial/serial_link.hpp"
#include "app/util/progress.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"
#include "platform/clock.hpp"
#include "platform/serial_port.hpp"

namespace app::operation {

namespace {

using cvnlib::DataElementList;
using cvnlib::Err;

// The steps are amounts to add, not positions on the scale; kProgressDone is the total that
// FinishProgress measures against. With `percent` at 60, FinishProgress passes 40.
constexpr int kProgressStart = 10;
constexpr int kProgressPortChecked = 50;
constexpr int kProgressOtherDialogue = 90;
constexpr int kProgressDone = 100;

// Guards the function held by Lister(). Both are local statics, created on first use, so they work
// even when called during the start-up of another source file.
std::mutex& ListerMutex() {
  static std::mutex mu;
  return mu;
}
SerialPortLister& Lister() {
  static SerialPortLister l;
  return l;
}

// The lister is copied under the lock and called after the lock is released. A slow listing
// therefore does not hold up SetSerialPortLister, and a lister that calls it does not deadlock.
bool ListPorts(std::vector<std::string>& ports, std::string& error) {
  SerialPortLister lister;
  {
    std::lock_guard<std::mutex> lk(ListerMutex());
    lister = Lister();
  }
  if (lister) return lister(ports, error);
  // The machine's own listing has no error path here; an empty list is left for the caller to
  // judge.
  ports = platform::ListSerialPorts();
  return true;
}

// A decimal whole number; anything else counts as 0.
int64_t IntOr0(const std::string& s) { return cvnlib::ParseWhole<int64_t>(s).value_or(0); }

void FinishProgress(util::ProgressJSON& progress) {
  progress.SendAndAddPercent(kProgressDone - progress.percent);
}

// Finds the terminal's port: the configured one when its terminal answers with the stored
// serial, else the first listed port that does (saved as port_number).
Err FindTerminalPort() {
  std::vector<std::string> ports;
  std::string listError;
  // A failed listing and an empty list share the code 007 and differ in their text, which is how a
  // caller can tell them apart.
  if (!ListPorts(ports, listError)) {
    return cvnlib::NewErrByCode(kErrPortNotFound, "", cvnlib::Format(kTextPortError, listError));
  }
  if (ports.empty()) return cvnlib::NewErrByCode(kErrPortNotFound, "", kTextZeroPorts);
  const data::SysConfigData config = data::ReadConfig();
  const std::string configured = config.AppSettings.PortNumber;
  const std::string serial = config.AppSettings.TerminalSN;
  DataElementList reply;
  // An empty Err means the configured port answered with the right serial. This probe does not
  // require the port to be in the list, but an empty list has already ended the search.
  Err err = SerialOpenAndPingCheckSerial(kLabelCheckMain, configured, serial, reply);
  if (!err) return std::nullopt;
  cvnlib::LOGInfo("Config Port Changed %s Main Port Has Error %s", configured, *err);
  // The index in the label is the position in the full list, with the skipped port counted. If the
  // first of two ports is the configured one, the second is probed as CHKPort-1.
  for (size_t i = 0; i < ports.size(); ++i) {
    if (ports[i] == configured) continue;  // never probed twice
    // Each probe starts with an empty reply, so values from another terminal that answered with
    // the wrong serial cannot mix with this one's.
    reply = DataElementList{};
    // The test is inverted: an Err moves on to the next port. The probe has closed its port by the
    // time it returns, so two candidates are not held open by this loop.
    if (SerialOpenAndPingCheckSerial(cvnlib::Format(kLabelCheckPort, i), ports[i], serial, reply)) {
      continue;
    }
    const std::string found = ports[i];
    if (Err save =
            data::UpdateConfig([&](data::SysConfigData& c) { c.AppSettings.PortNumber = found; })) {
      cvnlib::LOGError("Save port_number %s", *save);
    }
    cvnlib::LOGInfo("Check Success Port %s: Response SN: %s", found,
                    reply.GetValueByFormat("DBA6"));
    return std::nullopt;
  }
  return cvnlib::NewErrByCode(kErrPortNotFound, kTextNoTerminalPort);
}

// The key downloads, the sub-terminal echo and the master-key load: a new `ret`, the row's
// dialogue, `ret` from the reply.
Err Pattern(const OperationSpec& spec, std::string_view label, const DataElementList& request,
            BaseStringResponseJSON& result) {
  return RunOperation(spec, label, request, result);
}

}  // namespace

// The swap uses the same mutex as the copy in ListPorts. A listing already under way finishes with
// the lister it copied, and the returned one lets a test put the old state back.
SerialPortLister SetSerialPortLister(SerialPortLister lister) {
  std::lock_guard<std::mutex> lk(ListerMutex());
  return std::exchange(Lister(), std::move(lister));
}

// The row gives the dialogue kind and label, while the time limit is the caller's, because the
// port probe uses the limit of its own row. The port must be open already; nothing here opens or
// closes it.
Err PingTransaction(std::string_view label, Duration timeout, DataElementList& reply) {
  const OperationSpec& spec = SpecOf("PingTransaction");
  const DataElementList request = ecr::PreparePingAppData();
  if (Err err = RunDialogue(spec.Kind, LabelOf(spec, label, ""), request, reply, timeout)) {
    cvnlib::LOGError("PingTransaction SendCmdToTerminal Error : %s", *err);
    return err;
  }
  return std::nullopt;
}

// Builds its request in place instead of through a builder. The reference number of the current
// operation tells the terminal which operation the check belongs to.
Err PosStatusCheck(std::string_view label, Duration timeout, DataElementList& reply) {
  const OperationSpec& spec = SpecOf("PosStatusCheck");
  DataElementList request;
  request.EcrVersion = 2;
  request.EcrClass = 0x01;
  request.EcrCommand = kCmdPosStatus;
  request.AddStringElement("DB81", data::GlCurrentProc().Snapshot().CvRefNo);
  // A failed dialogue returns before anything is stored, so the device flags and the saved version
  // keep their earlier values.
  if (Err err = RunDialogue(spec.Kind, LabelOf(spec, label, ""), request, reply, timeout)) {
    cvnlib::LOGError("PosStatusCheck SendCmdToTerminal Error : %s", *err);
    return err;
  }
  // A name missing from the reply reads as empty text, which IntOr0 turns into 0 for the two
  // numbers. An incomplete reply thus gives weak or unknown values rather than an error.
  cvnlib::StringMap m;
  reply.GetJSON(m);
  data::PosTerminalHealthInfo info;
  info.CelluarSignal = IntOr0(m["3g_signal"]);
  info.BatteryStatus = IntOr0(m["battery_status"]);
  info.CelluarStatus = m["3g_status"];
  info.ServerStatus = m["server_status"];
  info.PrinterStatus = m["printer_status"];
  const std::string prolin = reply.GetValueByFormat("D701");
  if (cvnlib::HasControlBytes(prolin)) {
    // No version: it would reach the host's request headers. The stored one stays.
    cvnlib::LOGWarn("Terminal %s with control characters is not kept", "D701");
  } else if (Err save = data::UpdateConfig(
                 [&](data::SysConfigData& c) { c.AppSettings.ProlinVersion = prolin; })) {
    cvnlib::LOGError("Save prolin_version %s", *save);
  }
  // All three conditions must hold. A signal of 2 with both statuses "1" gives true; a signal of
  // 1, or one that is not a number and so counts as 0, gives false.
  const bool has3g =
      info.CelluarSignal > 1 && info.CelluarStatus == "1" && info.ServerStatus == "1";
  data::GlDeviceInfo().SetTerminal3g(has3g);
  data::GlDeviceInfo().SetPosInfo(info);
  return std::nullopt;
}

Err SerialOpenAndPingCheckSerial(std::string_view label, std::string_view port,
                                 std::string_view expectedSerial, DataElementList& reply) {
  cvnlib::LOGInfo("[%s] SerialOpenAndPingCheckSerial %s %s", label, port, expectedSerial);
  // Declared before the open, so the close also runs when opening fails. It keeps a view of the
  // label, which is enough because the caller's text outlives this call.
  struct Closer {
    std::string_view label;
    ~Closer() {
      cvnlib::LOGInfo("[%s] Serial Port Close", label);
      serial::CloseSerialPort(label);
    }
  } closer{label};
  if (Err err = serial::OpenSerialPort(port, label)) {
    // The pause comes before the return, so a search over several ports waits a second after each
    // one that cannot be opened. The closer runs after the pause.
    platform::GetClock().SleepFor(kProbeOpenPause);
    cvnlib::LOGInfo("Check Port %s: %s", port, *err);
    return err;
  }
  const OperationSpec& spec = SpecOf("SerialOpenAndPingCheckSerial");
  if (Err err = PingTransaction(label, std::chrono::seconds(spec.TimeoutSeconds), reply)) {
    cvnlib::LOGInfo("Check Port %s: %s", port, *err);
    return err;
  }
  // The comparison is exact text. On a mismatch `reply` still holds what the other terminal sent.
  if (reply.GetValueByFormat("DBA6") == expectedSerial) return std::nullopt;
  return cvnlib::NewErrByCode(ecr::kErrMismatch, ecr::kTextMismatch);
}

// Takes one of three routes: a direct exchange when the terminal has its own host connection, port
// discovery followed by an exchange, or, when `checkPort` is false, no dialogue at all, with the
// result made from an empty reply.
Err EchoTestTransaction(BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("EchoTestTransaction");
  util::ProgressJSON progress;
  progress.SendAndAddPercent(kProgressStart);
  const std::string label(spec.Label);

  if (data::GlDeviceInfo().GetConnectionFlag() == ecr::kFlagTerminalDirect) {
    // The terminal reaches the host itself: one exchange on whatever port is configured.
    result.Ret = {};
    DataElementList request;
    if (Err err = ecr::PrepareEchoAppData(result, label, request)) return err;
    DataElementList reply;
    Err err = RunDialogue(Dialogue::Single, label, request, reply,
                          std::chrono::seconds(spec.TimeoutSeconds));
    cvnlib::LOGDebug("SingleStepOperation Err. : %v", err);
    if (err) return err;
    result.StatusCode = data::StatusOK;
    reply.GetJSONOutside(result.Ret);
    return std::nullopt;
  }

  const data::SysConfigData config = data::ReadConfig();
  // Any one of the three conditions is enough to require the search for the port.
  const bool checkPort = config.MspSettings.InitMode == kModeNormal ||
                         config.AppSettings.PEDType == kPedIM300 ||
                         data::GlDeviceInfo().GetConnectionFlag() == "1";
  DataElementList reply;
  if (checkPort) {
    if (Err err = FindTerminalPort()) return err;
    progress.SendAndAddPercent(kProgressPortChecked);
    // The configuration is read again because FindTerminalPort may have just saved another port;
    // `config` above is the older copy. The port also has to be reopened, since the probe closed
    // it.
    const std::string port = data::ReadConfig().AppSettings.PortNumber;
    if (Err err = serial::OpenSerialPort(port, label)) {
      cvnlib::LOGError("Echo Operation Open Port %s: %s", port, *err);
      return err;
    }
    // Declared after a successful open, unlike the closer of the probe. It keeps its own copy of
    // the label and closes the port on both error returns below as well as on success.
    struct Closer {
      std::string label;
      ~Closer() { serial::CloseSerialPort(label); }
    } closer{label};
    DataElementList request;
    if (Err err = ecr::PrepareEchoAppData(result, label, request)) return err;
    if (Err err = RunDialogue(spec.Kind, label, request, reply,
                              std::chrono::seconds(spec.TimeoutSeconds))) {
      return err;
    }
  }
  // Cleared after the dialogue, so the reply replaces whatever the builder left in `ret`.
  result.Ret = {};
  result.StatusCode = data::StatusOK;
  reply.GetJSONOutside(result.Ret);
  // The steps named for the test's progress add up to more than 100; it ends at 100 exactly.
  FinishProgress(progress);
  return std::nullopt;
}

Err EchoTestOtherTransaction(BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("EchoTestOtherTransaction");
  util::ProgressJSON progress;
  DataElementList request;
  // The builder's error is kept until the first progress step has been sent, so the start is
  // reported even when the request could not be built.
  Err built = ecr::PrepareEchoOtherAppData(result, request);
  progress.SendAndAddPercent(kProgressStart);
  if (built) return built;
  // The outcome is held back in the same way, so the second step is sent for a failed dialogue
  // too. The two steps are 10 and 90, and FinishProgress adds what is still missing to 100.
  Err err = RunOperation(spec, spec.Label, request, result);
  progress.SendAndAddPercent(kProgressOtherDialogue);
  if (err) return err;
  FinishProgress(progress);
  return std::nullopt;
}

// The request is complete before the terminal is contacted, so a builder error leaves the
// terminal's keys untouched by this call.
Err WorkingKeyTransaction(BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("WorkingKeyTransaction");
  DataElementList request;
  if (Err err = ecr::PrepareWorkingKeyAppData(result, request)) return err;
  Err err = Pattern(spec, spec.Label, request, result);
  if (err) cvnlib::LOGDebug("MultiStep ops %s : Error %s", spec.Label, *err);
  return err;
}

Err WorkingKeyOtherTransaction(BaseStringResponseJSON& result) {
  cvnlib::LOGDebug("*** WorkingKeyOtherTransaction");
  const OperationSpec& spec = SpecOf("WorkingKeyOtherTransaction");
  DataElementList request;
  if (Err err = ecr::PrepareWorkingKeyOtherAppData(result, request)) return err;
  return Pattern(spec, spec.Label, request, result);
}

// The builder does not receive `result`; the dialogue run by Pattern is what fills it.
Err SetMasterKey(std::string_view label, BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("SetMasterKey");
  DataElementList request;
  if (Err err = ecr::PrepareMKAppData(request)) return err;
  Err err = Pattern(spec, LabelOf(spec, label, ""), request, result);
  if (err) cvnlib::LOGError("PingTransaction SendCmdToTerminal Error : %s", *err);
  return err;
}

// The builder returns the request directly and has no error to check, so the dialogue is the one
// step that can fail.
Err Reboot(std::string_view label, BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("Reboot");
  Err err = RunOperation(spec, LabelOf(spec, label, ""), ecr::PrepareRebootAppData(), result);
  if (err) cvnlib::LOGError("Reboot Error : %s", *err);
  return err;
}

}  // namespace app::operation
