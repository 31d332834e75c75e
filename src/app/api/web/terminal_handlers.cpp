// The web page's terminal handlers and the terminal update at start.
#include "app/api/web/terminal_handlers.hpp"

#include <mutex>

#include "app/api/index_view.hpp"
#include "app/api/requests.hpp"
#include "app/api/web/web_common.hpp"
#include "app/backend/result_registration.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "app/data/msg_map.hpp"
#include "app/data/operation_lock.hpp"
#include "app/data/operation_records.hpp"
#include "app/operation/link_maintenance.hpp"
#include "app/serial/serial_link.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"

namespace app::api::web {

namespace {

using cvnlib::Err;
using data::BaseResponseJSON;
using data::BaseStringResponseJSON;
using data::ojson;

// The wait for a ping's reply, shared by both ping handlers and the update at start.
constexpr auto kPingTimeout = std::chrono::seconds(10);
constexpr const char* kFlagTerminalDirect = "0";
constexpr const char* kApproved = "000";
constexpr const char* kPedDummy = "dummy";

// Also the request of the two version handlers, since they need no more than a port.
struct PingReqJSON {
  static constexpr const char* kTypeName = "PingReqJSON";
  std::string PortNum;
  template <class V>
  void Visit(V&& v) {
    v("port_num", PortNum, 0);
  }
};

// AjaxMasterKey and AjaxReboot take this record and use only its port.
struct PortReqJSON {
  static constexpr const char* kTypeName = "PortReqJSON";
  std::string PortNum, InitMode;
  template <class V>
  void Visit(V&& v) {
    v("port_num", PortNum, 0);
    v("init_mode", InitMode, 0);
  }
};

// Guards both function slots below. Callers copy the function under the lock and run the copy
// after releasing it, so a long update does not block the setters, and replacing a slot does not
// disturb a call in progress.
std::mutex g_slots_mu;
TerminalUpdateFn g_terminal_update;
SelfUpdateCheckFn g_self_update;

// An empty slot is an error here: the caller gets code "005" with the label in the text, and
// result is not touched.
Err TerminalUpdateOperation(std::string_view label, bool withToken, BaseResponseJSON& result) {
  TerminalUpdateFn fn;
  {
    std::lock_guard<std::mutex> lk(g_slots_mu);
    fn = g_terminal_update;
  }
  if (fn) return fn(label, withToken, result);
  return cvnlib::NewErrByCode("005", cvnlib::Format("%s terminal update is not built yet", label));
}

// An empty slot is not an error here, unlike in TerminalUpdateOperation: the caller gets no error,
// updated as false and an empty message.
Err UpdateCheck(std::string_view label, bool& updated, std::string& message) {
  SelfUpdateCheckFn fn;
  {
    std::lock_guard<std::mutex> lk(g_slots_mu);
    fn = g_self_update;
  }
  // Both outputs are cleared first, so they hold defined values on each path, also when no
  // function is set.
  updated = false;
  message.clear();
  if (fn) return fn(label, updated, message);
  cvnlib::LOGDebug("UpdateCheck %s: no self-update yet", label);
  return std::nullopt;
}

// Only the flag "0" means a direct terminal; any other value, an empty one included, counts as
// relaying.
bool Relaying() { return data::GlDeviceInfo().GetConnectionFlag() != kFlagTerminalDirect; }

// The current-operation record started for a handler: reference the local time as
// YYYYMMDDhhmmss, the lock name as operation. The copy returned is the handler's own record.
data::CurrentProc StartOperation(std::string_view prgName, std::string_view operation,
                                 std::string_view programName) {
  // Local time with fixed widths and leading zeros, so references sort by time. A start at
  // 14:05:09 ends in 140509, and two starts within one second get the same reference.
  const auto t = platform::ToLocal(platform::GetClock().WallNow());
  const std::string ref = cvnlib::Format("%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour,
                                         t.minute, t.second);
  // The shared record can move on to another program while the handler runs, as the kiosk loops
  // below do. Handlers that register a result later therefore pass this copy.
  return data::GlCurrentProc().ProcessingStart(ref, prgName, operation, programName);
}

// The calling program, with "program_name" as the second choice instead of "Msp-Program-Name".
std::string InitProgramName(const Context& c) {
  // May still be empty after both headers; the handlers pass the name to CheckCallerProgramName,
  // which decides.
  std::string name = c.Header(kHeaderProgramName);
  if (name.empty()) name = c.Header(kHeaderProgramNameInit);
  return name;
}

// The terminal's port for one handler: opened under the label, closed when the scope ends.
// Declared after the handler's lock guard, it closes the port before the lock is released.
class TerminalPort {
 public:
  // Only stores the label. The port is not touched until Open, so a handler can declare the object
  // and still report a failed opening itself.
  explicit TerminalPort(std::string label) : label_(std::move(label)) {}
  ~TerminalPort() {
    // Closes only what this object opened: after a failed Open, or without one, nothing is closed.
    if (open_) serial::CloseSerialPort(label_);
  }
  // A copy would close the same port a second time, and too early for the original, so copying is
  // ruled out.
  TerminalPort(const TerminalPort&) = delete;
  TerminalPort& operator=(const TerminalPort&) = delete;

  [[nodiscard]] Err Open(std::string_view port) {
    Err err = serial::OpenSerialPort(port, label_);
    // No error means open. The flag is set only after the attempt, and the destructor relies on
    // it.
    open_ = !err;
    return err;
  }

 private:
  std::string label_;
  bool open_ = false;
};

// A missing key gives an empty text, and a value that is not a string gives its JSON form, so the
// number 5 becomes "5". Callers can compare codes as text in each case.
std::string RetText(const BaseResponseJSON& r, const char* key) {
  auto it = r.Ret.find(key);
  if (it == r.Ret.end()) return std::string();
  if (it->second.is_string()) return it->second.get<std::string>();
  return it->second.dump();
}

// The same lookup for replies whose values are already strings, so there is nothing to convert.
std::string RetText(const BaseStringResponseJSON& r, const char* key) {
  auto it = r.Ret.find(key);
  return it == r.Ret.end() ? std::string() : it->second;
}

// Missing members as E007 with one line each, in the order given.
bool CheckMembers(std::initializer_list<std::pair<std::string_view, const char*>> members,
                  BaseStringResponseJSON& result, Err& err) {
  std::string lines;
  for (const auto& [value, line] : members)
    if (value.empty()) lines += line;
  // On success neither result nor err is changed.
  if (lines.empty()) return true;
  cvnlib::BaseErrorType e;
  e.Code = kErrIncomplete;
  e.Message = lines;
  e.Module = cvnlib::GlModuleName();
  // The error goes out twice: in err for a caller that wants to write its own reply, and already
  // put into result for one that just answers. AjaxInitTrcView does the first,
  // AjaxInitTrcOtherView the second.
  err = e;
  PutShort(result, e);
  return false;
}

}  // namespace

// Returns the function that was set before, so a caller can put it back later. An empty fn clears
// the slot, and TerminalUpdateOperation then reports its error.
TerminalUpdateFn SetTerminalUpdateOperation(TerminalUpdateFn fn) {
  std::lock_guard<std::mutex> lk(g_slots_mu);
  return std::exchange(g_terminal_update, std::move(fn));
}

// Works like SetTerminalUpdateOperation, but with an empty slot AjaxVersionCheck answers "not
// updated" rather than failing.
SelfUpdateCheckFn SetSelfUpdateCheck(SelfUpdateCheckFn fn) {
  std::lock_guard<std::mutex> lk(g_slots_mu);
  return std::exchange(g_self_update, std::move(fn));
}

bool cleanInitTrcData(const operation::InitTrcReqJSON& req, BaseStringResponseJSON& result,
                      Err& err) {
  // The list's order is the order of the lines in the message: with the track and the e-mail
  // missing, the text is kTextNeedTrc followed by kTextNeedEmail.
  return CheckMembers({{req.Trc, kTextNeedTrc},
                       {req.Password, kTextNeedPassword},
                       {req.TerminalID, kTextNeedTerminalId},
                       {req.PortNum, kTextNeedPort},
                       {req.Email, kTextNeedEmail}},
                      result, err);
}

// Asks for the program's name and for no port, since AjaxInitTrcOtherView opens none itself.
bool cleanInitTrcOtherData(std::string_view prgName, std::string_view trc,
                           std::string_view terminalId, std::string_view email,
                           std::string_view password, BaseStringResponseJSON& result, Err& err) {
  return CheckMembers({{prgName, kTextNeedPrgName},
                       {trc, kTextNeedTrc},
                       {terminalId, kTextNeedTerminalId},
                       {email, kTextNeedEmail},
                       {password, kTextNeedPassword}},
                      result, err);
}

// Answers GET and POST. The status starts as "ng", so a path that leaves early cannot look like a
// success, and it becomes OK only after the terminal has replied.
void AjaxForDocPingView(Context& c) {
  BaseStringResponseJSON result;
  result.StatusCode = data::StatusNG;
  PingReqJSON req;
  // A GET has no body to decode, so req.PortNum stays empty and Open gets an empty port name.
  if (c.Method() == "POST" && !DecodeBody(c, req)) return;
  data::OperationLockGuard lock(kLockPing);
  if (!lock.Owns()) {
    PutShort(result, *lock.Error());
    return Answer(c, result);
  }
  // Declared after the lock on purpose: locals are destroyed in reverse order, so the port is
  // closed while the lock is still held and the next operation finds it free.
  TerminalPort port(kLockPing);
  if (Err err = port.Open(req.PortNum)) {
    cvnlib::LOGError("AjaxPingView-[%s] OpenSerialPort Error : %s", kLockPing, *err);
    PutFull(result, *err);
    return Answer(c, result);
  }
  cvnlib::DataElementList reply;
  if (Err err = operation::PingTransaction(kLockPing, kPingTimeout, reply)) {
    PutFull(result, *err);
    return Answer(c, result);
  }
  const data::SysConfigData config = data::ReadConfig();
  result.StatusCode = data::StatusOK;
  result.Ret["init_date"] = config.MspSettings.InitDate;
  result.Ret["init_mode"] = config.MspSettings.InitMode;
  result.Ret["port_num"] = config.AppSettings.PortNumber;
  result.Ret["linvar_version"] = data::GlVersion();
  reply.GetJSONOutside(result.Ret);
  // Removed after the terminal's elements went in, so neither key can appear in the answer.
  // Erasing a key that is absent does nothing.
  result.Ret.erase("merchant_id");
  result.Ret.erase("pong");
  Answer(c, result);
}

// The page's own ping. It takes the same lock and steps as AjaxForDocPingView, but needs a body,
// answers with more of the stored settings and keeps the version that the terminal reports.
void AjaxPingView(Context& c) {
  BaseStringResponseJSON result;
  PingReqJSON req;
  if (!DecodeBody(c, req)) return;
  data::OperationLockGuard lock(kLockPing);
  if (!lock.Owns()) {
    PutShort(result, *lock.Error());
    return Answer(c, result);
  }
  TerminalPort port(kLockPing);
  if (Err err = port.Open(req.PortNum)) {
    cvnlib::LOGError("AjaxPingView-[%s] OpenSerialPort Error : %s", kLockPing, *err);
    PutFull(result, *err);
    return Answer(c, result);
  }
  cvnlib::DataElementList reply;
  if (Err err = operation::PingTransaction(kLockPing, kPingTimeout, reply)) {
    PutFull(result, *err);
    return Answer(c, result);
  }
  const data::SysConfigData config = data::ReadConfig();
  result.StatusCode = data::StatusOK;
  result.Ret["init_mode"] = config.MspSettings.InitMode;
  result.Ret["init_user_name"] = config.MspSettings.UserName;
  result.Ret["init_date"] = config.MspSettings.InitDate;
  result.Ret["terminal_id"] = config.AppSettings.TerminalID;
  result.Ret["terminal_name"] = config.AppSettings.MerchantName;
  result.Ret["reader_id"] = config.AppSettings.TerminalSN;
  result.Ret["port_num"] = config.AppSettings.PortNumber;
  result.Ret["provider_type"] = config.MspSettings.ProviderType;
  // Adds the terminal's elements to the stored settings; the version looked up next comes from
  // this merged set.
  reply.GetJSON(result.Ret);
  // The terminal's version, shown later by the status pages (the next save stores it).
  if (auto v = result.Ret.find("version"); v != result.Ret.end()) {
    const std::string version = v->second;
    // Changes only the configuration in memory, so a ping does not write the file.
    data::ChangeConfigNoSave(
        [&](data::SysConfigData& cfg) { cfg.AppSettings.ProlinVersion = version; });
  }
  Answer(c, result);
}

// The first registration of the bridge. After the checks it opens the port, registers, loads the
// working keys, restarts the terminal and prepares the devices. Each step needs the one before it,
// so a failure answers at once and skips the rest.
void AjaxInitTrcView(Context& c) {
  cvnlib::LOGDebug("***AjaxInitTrcView");
  operation::InitTrcReqJSON req;
  if (!DecodeBody(c, req)) return;
  const std::string program = InitProgramName(c);
  BaseStringResponseJSON result;
  data::OperationLockGuard lock(kLockInit);
  if (!lock.Owns()) {
    PutFull(result, *lock.Error());
    return Answer(c, result);
  }
  if (Err bad = CheckCallerProgramName(program)) {
    PutShort(result, *bad);
    return Answer(c, result);
  }
  result.Ret = {};
  // A bridge that is already registered is refused, so it has to be reset before it can be
  // registered anew.
  if (Registered()) {
    PutCode(result, kErrRegistration, kTextRegisteredAlready);
    return Answer(c, result);
  }
  // The request holds a password, so it is logged only through MaskedText.
  cvnlib::LOGDebug("AjaxInitTrcView PostData : %+v\n",
                   operation::MaskedText(data::EncodeRecord(req)));
  StartOperation("", kLockInit, program);
  // The request is checked before the port is touched: a request without a port must be told
  // what it lacks, not that no port could be opened.
  Err incomplete;
  if (!cleanInitTrcData(req, result, incomplete)) {
    PutFull(result, *incomplete);
    return Answer(c, result);
  }
  TerminalPort port(kLockInit);
  // In a kiosk with this PIN pad the pad is the device to talk to, so its port is opened. In the
  // other cases it is the request's ordinary port, which the check above requires either way.
  const bool kioskPed =
      req.InitMode == operation::kModeKiosk && req.PEDType == operation::kPedIM300;
  if (Err err = port.Open(kioskPed ? req.PEDPortNum : req.PortNum)) {
    cvnlib::LOGError("AjaxInitTrcView-[%s] OpenSerialPort Error : %s", kLockInit, *err);
    PutFull(result, *err);
    return Answer(c, result);
  }
  // Normal mode goes on with whatever pad is named. Another mode goes on only with the IM300 or
  // the "dummy" pad; the rest prepare the devices and answer without registering.
  if (req.InitMode != operation::kModeNormal && req.PEDType != operation::kPedIM300 &&
      req.PEDType != kPedDummy) {
    // A kiosk with another PIN pad registers nothing here.
    operation::PrepareDevices();
    return Answer(c, result);
  }
  if (Err err = operation::InitTrcTransaction(req, result)) {
    // The operation has dropped what it changed; settings saved meanwhile by others stay.
    cvnlib::LOGError("InitTrcTransaction Error : %s", *err);
    PutFull(result, *err);
    return Answer(c, result);
  }
  if (Err err = operation::WorkingKeyTransaction(result)) {
    // Drops what the registration wrote into the reply, so the error is not mixed with values of a
    // success.
    result.Reset();
    PutShort(result, *err);
    return Answer(c, result);
  }
  // The restart gets a reply of its own, so on success the page still receives the registration's
  // result. Only a failed restart answers with this one.
  BaseStringResponseJSON rebooted;
  if (Err err = operation::Reboot(kLockInit, rebooted)) {
    rebooted.StatusCode = data::StatusNG;
    return Answer(c, rebooted);
  }
  operation::PrepareDevices();
  Answer(c, result);
}

// Registers a further program next to the main one. The lock is taken before the body is read, and
// its guard releases it on each early return, also when decoding fails.
void AjaxInitTrcOtherView(Context& c) {
  cvnlib::LOGDebug("***AjaxInitTrcOtherView");
  BaseStringResponseJSON result;
  data::OperationLockGuard lock(kLockInitOther);
  if (!lock.Owns()) {
    PutShort(result, *lock.Error());
    return Answer(c, result);
  }
  const std::string program = CallerProgramName(c);
  operation::InitTrcOtherReqJSON req;
  if (!DecodeBody(c, req)) return;
  if (Err bad = CheckCallerProgramName(program)) {
    PutShort(result, *bad);
    return Answer(c, result);
  }
  // The caller's name and the name to be registered are separate values and are both checked; this
  // one comes from the body and the error names its member.
  if (Err bad = checkProgramName(req.PrgName, "prg_name")) {
    PutShort(result, *bad);
    return Answer(c, result);
  }
  result.Ret = {};
  // The reverse of AjaxInitTrcView: the main registration has to exist already.
  if (!Registered()) {
    PutCode(result, kErrRegistration, kTextRegisterFirst);
    return Answer(c, result);
  }
  StartOperation(req.PrgName, kLockInitOther, program);
  cvnlib::LOGDebug("AjaxInitTrcOtherView PostData : %+v\n",
                   operation::MaskedText(data::EncodeRecord(req)));
  Err incomplete;
  if (!cleanInitTrcOtherData(req.PrgName, req.Trc, req.TerminalID, req.Email, req.Password, result,
                             incomplete)) {
    // The reply already holds the missing members, because CheckMembers put them there.
    return Answer(c, result);
  }
  const data::SysConfigData config = data::ReadConfig();
  // The mode and pad come from the stored configuration, not from the request, since the main
  // registration settled them.
  if (config.MspSettings.InitMode != operation::kModeNormal &&
      config.AppSettings.PEDType != operation::kPedIM300) {
    return Answer(c, result);
  }
  if (Err err = operation::InitTrcOtherTransaction(req.PrgName, req.Trc, req.TerminalID, req.Email,
                                                   req.Password, result, program)) {
    cvnlib::LOGError("InitTrcOtherTransaction Error : %s", *err);
    PutFull(result, *err);
    return Answer(c, result);
  }
  if (Err err = operation::WorkingKeyOtherTransaction(result)) {
    // Clears the registration's values before the error goes in; the Answer below then serves both
    // outcomes.
    result.Reset();
    PutFull(result, *err);
  }
  Answer(c, result);
}

// Tests the main registration first. In kiosk mode each further program is tested in turn, all
// writing to the same reply, so the answer shows the last test that ran.
void AjaxEchoTestView(Context& c) {
  cvnlib::LOGDebug("***AjaxEchoTestView");
  BaseStringResponseJSON result;
  data::OperationLockGuard lock(kLockEcho);
  if (!lock.Owns()) {
    PutShort(result, *lock.Error());
    return Answer(c, result);
  }
  const std::string program = CallerProgramName(c);
  if (Err bad = CheckCallerProgramName(program)) {
    PutShort(result, *bad);
    return Answer(c, result);
  }
  if (!Registered()) {
    PutCode(result, kErrNotRegistered, kTextNotRegistered);
    return Answer(c, result);
  }
  // Kept because the loop below switches the shared record to other programs, while the results
  // are registered under the record this handler started.
  const data::CurrentProc own = StartOperation("", kLockEcho, program);
  if (Err err = operation::EchoTestTransaction(result)) {
    PutShort(result, *err);
    return Answer(c, result);
  }
  if (Relaying()) (void)backend::CvnLineRegister(result, own);
  if (result.StatusCode == data::StatusOK) {
    if (data::ReadConfig().MspSettings.InitMode == operation::kModeKiosk) {
      for (const auto& [prg, entry] : data::GlCvOtherSettingData()) {
        (void)entry;
        // The next transaction works for the program named in the shared record, so the switch has
        // to come before it.
        data::GlCurrentProc().ChangeToOtherPrgName(prg);
        data::GlCurrentProc().Update([](data::CurrentProc& p) { p.SaleType = kLockEcho; });
        // The first program that fails ends the loop, and the reply then holds only its error.
        if (Err err = operation::EchoTestOtherTransaction(result)) {
          result.Reset();
          PutShort(result, *err);
          return Answer(c, result);
        }
      }
    }
    if (Relaying()) (void)backend::CvnLineRegister(result, own);
    if (RetText(result, "response_code") == kApproved) return Answer(c, result);
  }
  // Reached when the echo was answered but not approved. The code is turned into its text from the
  // message map; a reply without a code gives an empty one.
  const std::string code = RetText(result, "response_code");
  PutCode(result, code, data::MsgMapText(code));
  Answer(c, result);
}

// Loads the working keys of the main registration and then, in kiosk mode, those of each further
// program. No port is opened here and the request has no body.
void AjaxKeyDownloadView(Context& c) {
  cvnlib::LOGDebug("***AjaxKeyDownloadView");
  BaseStringResponseJSON result;
  data::OperationLockGuard lock(kLockKeyDownload);
  if (!lock.Owns()) {
    PutShort(result, *lock.Error());
    return Answer(c, result);
  }
  const std::string program = CallerProgramName(c);
  if (Err bad = CheckCallerProgramName(program)) {
    PutShort(result, *bad);
    return Answer(c, result);
  }
  if (!Registered()) {
    PutCode(result, kErrNotRegistered, kTextNotRegistered);
    return Answer(c, result);
  }
  const data::CurrentProc own = StartOperation("", kLockKeyDownload, program);
  if (Err err = operation::WorkingKeyTransaction(result)) {
    result.Reset();
    PutShort(result, *err);
    return Answer(c, result);
  }
  if (Relaying()) (void)backend::CvnLineRegister(result, own);
  if (data::ReadConfig().MspSettings.InitMode == operation::kModeKiosk) {
    for (const auto& [prg, entry] : data::GlCvOtherSettingData()) {
      (void)entry;
      // Selects the program whose keys come next. A failure stops at that program, after the
      // earlier ones have been handled.
      data::GlCurrentProc().ChangeToOtherPrgName(prg);
      if (Err err = operation::WorkingKeyOtherTransaction(result)) {
        result.Reset();
        PutShort(result, *err);
        return Answer(c, result);
      }
      (void)backend::CvnLineRegister(result, own);
    }
  }
  cvnlib::LOGDebug("OutToMspResp : %+v\n", operation::MaskedText(result));
  Answer(c, result);
}

// Runs the terminal update on the posted port. The port is opened only once the lock is held and
// the registration is confirmed, so a refused request does not touch the device.
void AjaxOrvikVersionCheck(Context& c) {
  PingReqJSON req;
  if (!DecodeBody(c, req)) return;
  cvnlib::LOGDebug("AjaxOrvikVersionCheck PostData : %+v\n", req.PortNum);
  BaseResponseJSON result;
  data::OperationLockGuard lock(kLockTerminalApp);
  if (!lock.Owns()) {
    PutShort(result, *lock.Error());
    return Answer(c, result);
  }
  result.Ret = {};
  if (!Registered()) {
    PutCode(result, kErrNotRegistered, kTextNotRegistered);
    return Answer(c, result);
  }
  TerminalPort port(kLockTerminalApp);
  if (Err err = port.Open(req.PortNum)) {
    cvnlib::LOGError("AjaxOrvikVersionCheck-[%s] OpenSerialPort Error : %s", kLockTerminalApp,
                     *err);
    PutShort(result, *err);
    return Answer(c, result);
  }
  if (Err err = TerminalUpdateOperation(kLockTerminalApp, Relaying(), result)) {
    // The update may have filled part of the reply before it failed, so that is cleared before the
    // error is written.
    result.Reset();
    PutShort(result, *err);
    return Answer(c, result);
  }
  const std::string code = RetText(result, "response_code");
  if (code == kApproved) {
    cvnlib::LOGDebug("AjaxOrvikVersionCheck resp : %+v\n", operation::MaskedText(ojson(result)));
    return Answer(c, result);
  }
  // The update ran but its code is not "000": the page gets that code with the text of the message
  // map.
  PutCode(result, code, data::MsgMapText(code));
  Answer(c, result);
}

// Two steps over one opened port: the master key is set, then the terminal update runs. The port
// and the lock are held for both, so no other operation can come between them.
void AjaxMasterKey(Context& c) {
  PortReqJSON req;
  if (!DecodeBody(c, req)) return;
  const std::string program = InitProgramName(c);
  BaseStringResponseJSON result;
  data::OperationLockGuard lock(kLockMasterKey);
  if (!lock.Owns()) {
    PutShort(result, *lock.Error());
    return Answer(c, result);
  }
  if (Err bad = CheckCallerProgramName(program)) {
    PutShort(result, *bad);
    return Answer(c, result);
  }
  StartOperation("", kLockMasterKey, program);
  TerminalPort port(kLockMasterKey);
  if (Err err = port.Open(req.PortNum)) {
    cvnlib::LOGError("[%s] OpenSerialPort Error : %s", kLockMasterKey, *err);
    PutShort(result, *err);
    return Answer(c, result);
  }
  result.Ret = {};
  if (Err err = operation::SetMasterKey(kLockMasterKey, result)) {
    PutFull(result, *err);
    return Answer(c, result);
  }
  result.StatusCode = data::StatusOK;
  // The update writes to a record of its own. When it succeeds the page gets the master key's
  // reply; when it fails the page gets this record with the error, although the key step had
  // succeeded.
  BaseResponseJSON update;
  if (Err err = TerminalUpdateOperation(kLockMasterKey, false, update)) {
    update.Reset();
    PutFull(update, *err);
    return Answer(c, update);
  }
  Answer(c, result);
}

// Restarts the terminal on the posted port. Neither a registration nor a program name is asked
// for, so it also works on a bridge that is not set up yet.
void AjaxReboot(Context& c) {
  PortReqJSON req;
  if (!DecodeBody(c, req)) return;
  BaseStringResponseJSON result;
  data::OperationLockGuard lock(kLockReboot);
  if (!lock.Owns()) {
    PutFull(result, *lock.Error());
    return Answer(c, result);
  }
  TerminalPort port(kLockReboot);
  if (Err err = port.Open(req.PortNum)) {
    cvnlib::LOGError("[%s] OpenSerialPort Error : %s", kLockReboot, *err);
    PutShort(result, *err);
    return Answer(c, result);
  }
  result.Ret = {};
  if (Err err = operation::Reboot(kLockReboot, result)) {
    // Keeps whatever Reboot wrote into the reply and sets only the status.
    result.StatusCode = data::StatusNG;
    return Answer(c, result);
  }
  result.StatusCode = data::StatusOK;
  Answer(c, result);
}

// Concerns the bridge program and not the terminal, so it takes no operation lock and opens no
// port.
void AjaxVersionCheck(Context& c) {
  cvnlib::LOGDebug("***AjaxVersionCheck");
  PingReqJSON req;
  if (!DecodeBody(c, req)) return;
  cvnlib::LOGDebug("postData : %+v\n", req.PortNum);
  BaseResponseJSON result;
  result.Ret = {};
  const std::string program = CallerProgramName(c);
  if (Err bad = CheckCallerProgramName(program)) {
    PutShort(result, *bad);
    return Answer(c, result);
  }
  bool updated = false;
  std::string message;
  // An error replaces the reply: it carries the error's code with the check's own message, which
  // may be empty.
  if (Err err = UpdateCheck(program, updated, message)) {
    result.Reset();
    result.Ret["response_code"] = kCodeNotUpdated;
    PutCode(result, err->Code, message);
    cvnlib::LOGError("Check update Result %s", *err);
    return Answer(c, result);
  }
  if (updated) {
    result.Ret["response_code"] = kApproved;
    result.StatusCode = data::StatusOK;
    result.Msg.Code = kApproved;
  } else {
    // Finding nothing to update is answered as "ng" with kCodeNotUpdated, so the page has to look
    // at the code to tell this from a failure.
    result.Ret["response_code"] = kCodeNotUpdated;
    result.StatusCode = data::StatusNG;
    result.Msg.Code = kCodeNotUpdated;
  }
  result.Msg.Body = message;
  cvnlib::LOGDebug("Update resp : %+v\n", operation::MaskedText(ojson(result)));
  Answer(c, result);
}

// The terminal update outside a web request: no Context is involved and the reply is returned to
// the caller, also when the lock or the port cannot be had.
BaseResponseJSON OrvikUpdateCheck() {
  BaseResponseJSON result;
  data::OperationLockGuard lock(kLockUpdate);
  if (!lock.Owns()) {
    PutFull(result, *lock.Error());
    return result;
  }
  TerminalPort port(kLockUpdate);
  // There is no request to name a port, so the stored one is used.
  if (Err err = port.Open(data::ReadConfig().AppSettings.PortNumber)) {
    cvnlib::LOGError("AjaxPingView-[%s] OpenSerialPort Error : %s", kLockUpdate, *err);
    PutFull(result, *err);
    return result;
  }
  cvnlib::DataElementList reply;
  // The ping shows that the terminal answers before an update is tried. Its reply is not used
  // further.
  if (Err err = operation::PingTransaction(kLockUpdate, kPingTimeout, reply)) {
    cvnlib::LOGError("pingError %q", err->Error());
    PutFull(result, *err);
    return result;
  }
  if (Err err = TerminalUpdateOperation(kLockUpdate, Relaying(), result)) {
    PutFull(result, *err);
    cvnlib::LOGError("response %+v", operation::MaskedText(ojson(result)));
    return result;
  }
  cvnlib::LOGDebug("response %+v", operation::MaskedText(ojson(result)));
  return result;
}

void RegisterWebTerminalRoutes(Router& router) {
  router.GET("/ping", AjaxForDocPingView, "AjaxForDocPingView");
  // The same handler serves both methods and tells them apart by c.Method(); each route has its
  // own name.
  router.POST("/ping", AjaxForDocPingView, "AjaxForDocPingViewPost");
  router.POST("/ajax/ping", AjaxPingView, "AjaxPingView");
  router.POST("/ajax/init-trc", AjaxInitTrcView, "AjaxInitTrcView");
  router.POST("/ajax/init-trc-other", AjaxInitTrcOtherView, "AjaxInitTrcOtherView");
  // The echo and the key download are GET routes, as their handlers read no body.
  router.GET("/ajax/echo", AjaxEchoTestView, "AjaxEchoTestView");
  router.GET("/ajax/skey", AjaxKeyDownloadView, "AjaxKeyDownloadView");
  router.POST("/ajax/orvik-version", AjaxOrvikVersionCheck, "AjaxOrvikVersionCheck");
  router.POST("/ajax/mk_burn", AjaxMasterKey, "AjaxMasterKey");
  router.POST("/ajax/reboot", AjaxReboot, "AjaxReboot");
  router.POST("/ajax/version", AjaxVersionCheck, "AjaxVersionCheck");
}

}  // namespace app::api::web
