// Terminal registration, sub-terminal registration and the terminal token sync.
#include "app/operation/registration.hpp"

#include <mutex>

#include "app/backend/access_token.hpp"
#include "app/backend/host_client.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "app/data/mac_address.hpp"
#include "app/data/msg_map.hpp"
#include "app/data/operation_lock.hpp"
#include "app/ecr/builders_maintenance.hpp"
#include "app/operation/link_maintenance.hpp"
#include "app/serial/serial_link.hpp"
#include "app/util/progress.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"
#include "cvnlib/strings.hpp"
#include "platform/clock.hpp"

namespace app::operation {

namespace {

using cvnlib::DataElementList;
using cvnlib::Err;
using data::ojson;

// These are increments handed to SendAndAddPercent, not positions on the bar. A normal
// registration adds 10 + 40 + 10 + 40 = 100, a sub-terminal one 10 + 40 + 50 = 100, and a kiosk
// one stops at 60, so FinishProgress adds the remaining 40. A changed step has to keep each sum at
// 100 or below.
constexpr int kProgressHost = 10;
constexpr int kProgressInit = 40;
constexpr int kProgressSaved = 10;
constexpr int kProgressKeys = 40;
constexpr int kProgressOtherSaved = 50;
constexpr int kProgressDone = 100;
// Slept before a failed key download or a failed port opening is answered, and also once at the
// end of a successful sub-terminal registration.
constexpr auto kFailurePause = std::chrono::seconds(1);

// The keys of the registration data, in the record's order.
constexpr const char* kRegistrationKeys[] = {"auth_user",
                                             "init_username",
                                             "group",
                                             "auth_pass",
                                             "network_encryption_key",
                                             "board_ID",
                                             "terminal_ID",
                                             "merchant_ID",
                                             "merchant_address",
                                             "merchant_name",
                                             "merchant_name_eng",
                                             "merchant_name_hex",
                                             "bank_mb_code",
                                             "mode",
                                             "provider_type",
                                             "parent_terminal_id",
                                             "is_parent",
                                             "pin",
                                             "token_data"};

std::mutex g_devices_mu;
PrepareDevicesFn g_prepare_devices;

void FinishProgress(util::ProgressJSON& progress) {
  progress.SendAndAddPercent(kProgressDone - progress.percent);
}

// An absent key and an empty value both give an empty text, so callers cannot tell them apart.
std::string Text(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The local date and time as "YYYY-MM-DD hh:mm:ss".
std::string LocalDateTimeNow() {
  const auto t = platform::ToLocal(platform::GetClock().WallNow());
  return cvnlib::Format("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
}

// A registration's changes, held in memory (data::ConfigStage) until Commit writes them in one
// save. Everything this thread changes meanwhile, the token grant and the key download
// included, is the registration's; what other requests change is saved as usual and survives
// a failure. Unless committed, the destructor drops the registration's changes and puts the
// token flags back.
class RegistrationStage {
 public:
  // `ownRegistration`: the bridge's own registration, whose token no one else may store.
  explicit RegistrationStage(bool ownRegistration)
      : stage_(ownRegistration),
        need_token_(data::GlDeviceInfo().GetLinvarNeedAccessToken()),
        has_sync_(data::GlDeviceInfo().GetLinvarHasSync()) {}
  // A copy would carry the same saved flags, and its destructor would put them back even though
  // the original had been committed.
  RegistrationStage(const RegistrationStage&) = delete;
  RegistrationStage& operator=(const RegistrationStage&) = delete;

  // The body runs before the members are destroyed, so the token flags go back first and stage_
  // goes after that. Early returns of the two registrations pass through here once the stage
  // exists, so they need no undo code of their own.
  ~RegistrationStage() {
    if (committed_) return;
    cvnlib::LOGInfo("Registration not completed: the configuration is put back as it was");
    data::GlDeviceInfo().SetLinvarNeedAccessToken(need_token_);
    data::GlDeviceInfo().SetLinvarHasSync(has_sync_);
  }

  // To be asked straight after construction: when the stage did not open, the caller has to return
  // before it changes any configuration, as no stage of its own would hold the changes.
  [[nodiscard]] Err Check() const {
    if (stage_.Open()) return std::nullopt;
    return cvnlib::NewErrByCode(kErrInvalidData, "another registration is in progress");
  }

  // committed_ is set only after the save succeeded, so a failed save leaves the destructor to
  // undo the attempt like any other failure.
  [[nodiscard]] Err Commit() {
    Err err = stage_.Commit();
    if (err) {
      cvnlib::LOGError("Registration save error %s", *err);
      return err;
    }
    committed_ = true;
    return std::nullopt;
  }

 private:
  data::ConfigStage stage_;
  const bool need_token_;
  const bool has_sync_;
  bool committed_ = false;
};

// Closes the port under the label on every way out of a scope.
struct PortCloser {
  std::string label;
  ~PortCloser() { serial::CloseSerialPort(label); }
};

// The completion call: the MAC address and the terminal's serial number, with a token when one
// can be had. A reply that is not "ok" is the host's error; otherwise its members join the
// result.
Err CompleteRegistration(BaseStringResponseJSON& result) {
  // The last host call of both registrations, made before the commit. The serial number comes from
  // the configuration: InitTrcTransaction has just staged the INIT reply's reader_id there, while
  // a sub-terminal registration uses the value already configured.
  InitCompleteJSON body;
  body.MacAddress = data::GlMacAddress();
  body.ReaderID = data::ReadConfig().AppSettings.TerminalSN;
  std::string token;
  // Failing to get a token does not end the registration; the error is logged and the call goes
  // out with an empty token.
  if (Err err = backend::GetAccessToken(false, token)) {
    cvnlib::LOGError("GetAccessToken Err. : %v", *err);
    token.clear();
  }
  const ojson j = data::EncodeRecord(body);
  BaseStringResponseJSON done;
  if (Err err = backend::GetCorvaneHTTPResponse(&j, nullptr, kPathInitComplete, token,
                                                backend::JsonOut::Into(done))) {
    return err;
  }
  if (done.StatusCode != data::StatusOK) {
    cvnlib::LOGError("Init complete refused %s", done.Msg.Body);
    return backend::HostMessageError(done.Msg);
  }
  result.StatusCode = done.StatusCode;
  result.Msg = done.Msg;
  // The host's members are added to the terminal's reply already in Ret; under an equal key the
  // host's value replaces the terminal's.
  for (auto& [key, value] : done.Ret) result.Ret[key] = std::move(value);
  return std::nullopt;
}

// The settings cipher's text of the registration data under the configuration's indexes.
Err SealRegistration(const data::SysConfigData& config, const data::InitTrcRespJSON& reg,
                     std::string& out) {
  // The text is sealed under the indexes in `config` and belongs with exactly those: store both
  // together, or pass the configuration already in force. InitTrcTransaction does the first,
  // PosTokenSync the second.
  const ojson j = reg;
  if (Err err = data::EncryptWithSettingsKey(config, j.dump(), out)) {
    cvnlib::LOGError("Encrypt Error : %s", *err);
    return cvnlib::NewErrByCode(kErrInvalidData, cvnlib::Format(kTextEncryptError, err->Error()));
  }
  return std::nullopt;
}

// What is missing of the credentials a token sync must bring; empty when nothing is.
std::string MissingCredentials(const data::InitTrcRespJSON& reg) {
  // Collects the names in a comma-separated list for the error text: with only auth_user present
  // the result is "auth_pass, network_encryption_key". Other members, the terminal and merchant
  // ids included, may be empty without being reported.
  std::string missing;
  auto note = [&](const std::string& v, const char* name) {
    if (!v.empty()) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  note(reg.AuthUser, "auth_user");
  note(reg.AuthPass, "auth_pass");
  note(reg.NetEncKey, "network_encryption_key");
  return missing;
}

}  // namespace

// Copies the known keys into a JSON object and lets from_json fill the record, so unknown keys of
// the map are dropped. It serves both the host's reply and the terminal's.
data::InitTrcRespJSON RegistrationDataOf(const std::map<std::string, std::string>& m) {
  ojson j = ojson::object();
  for (const char* key : kRegistrationKeys) {
    auto it = m.find(key);
    if (it == m.end()) {
      // Only tried when the exact name is missing: "terminal_id" then supplies terminal_ID. The
      // loop runs to the end, so of several such names the last in the map's order wins.
      for (auto f = m.begin(); f != m.end(); ++f)
        if (cvnlib::EqualFold(f->first, key)) it = f;
    }
    if (it != m.end()) j[key] = it->second;
  }
  data::InitTrcRespJSON reg;
  data::from_json(j, reg);  // texts only: nothing can mismatch
  return reg;
}

// The replace handler turns invalid UTF-8 into a substitute character; with the library's default
// handler dump would throw, and a debug line could abort the operation.
std::string MaskedText(const ojson& j) {
  return cvnlib::MaskJson(j).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string MaskedText(const BaseStringResponseJSON& result) {
  ojson j = result;
  return MaskedText(j);
}

PrepareDevicesFn SetPrepareDevices(PrepareDevicesFn fn) {
  std::lock_guard<std::mutex> lk(g_devices_mu);
  return std::exchange(g_prepare_devices, std::move(fn));
}

// The function is copied under the mutex and called after its release: a call may take long, and
// one that itself calls SetPrepareDevices would otherwise block on the mutex its own thread holds.
void PrepareDevices() {
  PrepareDevicesFn fn;
  {
    std::lock_guard<std::mutex> lk(g_devices_mu);
    fn = g_prepare_devices;
  }
  if (fn) {
    fn();
  } else {
    cvnlib::LOGDebug("PrepareDevices: no kiosk devices yet");
  }
}

// Works in the order lock, port, exchange, checks, store, token; a failure before the store
// returns with the stored credentials untouched.
Err PosTokenSync() {
  data::OperationLockGuard lock(kLabelTokenSync);
  if (!lock.Owns()) {
    cvnlib::LOGError("[%s] Lock Error : %s", kLabelTokenSync, *lock.Error());
    return lock.Error();
  }
  const data::SysConfigData config = data::ReadConfig();
  if (Err err = serial::OpenSerialPort(config.AppSettings.PortNumber, kLabelTokenSync)) {
    cvnlib::LOGError("[%s] OpenSerialPort Error : %s", kLabelTokenSync, *err);
    return err;
  }
  // Declared after the lock: the port is closed first, then the lock released.
  PortCloser closer{kLabelTokenSync};

  DataElementList reply;
  if (Err err = RunDialogue(Dialogue::Exchange, kLabelTokenSync, ecr::PreparePosTokenSyncData(),
                            reply, kTokenSyncTimeout)) {
    cvnlib::LOGError("PosTokenSync SendCmdToTerminal Error : %s", *err);
    return err;
  }
  cvnlib::StringMap m;
  reply.GetJSON(m);
  // A refusal or a reply without working credentials must not replace the stored ones.
  if (const auto code = m.find("response_code"); code != m.end() && code->second != kApproved) {
    cvnlib::LOGError(kTextTokenSyncRefused, code->second);
    return cvnlib::NewErrByCode(kErrInvalidData,
                                cvnlib::Format(kTextTokenSyncRefused, code->second));
  }
  const data::InitTrcRespJSON reg = RegistrationDataOf(m);
  if (const std::string missing = MissingCredentials(reg); !missing.empty()) {
    cvnlib::LOGError(kTextTokenSyncIncomplete, missing);
    return cvnlib::NewErrByCode(kErrInvalidData, cvnlib::Format(kTextTokenSyncIncomplete, missing));
  }
  std::string sealed;
  if (Err err = SealRegistration(config, reg, sealed)) return err;
  // The sealed text and the decoded record are two forms of the same data, so they are changed in
  // one group; changing one alone would leave them contradicting each other.
  if (Err err = data::UpdateConfigGroup([&](data::SysConfigData& c, data::CvSettingState& cv) {
        c.CvSettings.Data = sealed;
        cv.CvSettingData = reg;
      })) {
    cvnlib::LOGError("PosTokenSync save error %s", *err);
  }
  std::string token;
  if (Err err = backend::GetAccessToken(false, token)) return err;
  // An empty token without an error leaves both flags as they were; only a token in hand marks the
  // sync as done and the need for one as settled.
  if (!token.empty()) {
    data::GlDeviceInfo().SetLinvarHasSync(true);
    data::GlDeviceInfo().SetLinvarNeedAccessToken(false);
  }
  return std::nullopt;
}

Err InitTrcTransaction(const InitTrcReqJSON& req, BaseStringResponseJSON& result) {
  const std::string mode = req.InitMode == kModeKiosk ? kModeKiosk : kModeNormal;
  // Refused before the terminal or the host is contacted and before a stage exists, so the
  // existing registration is not touched.
  if (data::ReadConfig().IsInitialised()) {
    return cvnlib::NewErrByCode(kErrInvalidData, kTextAlreadyRegistered);
  }
  RegistrationStage stage(true);
  if (Err err = stage.Check()) return err;

  // A kiosk registration pings only a PIN pad of type kPedIM300; a normal one always pings, and it
  // alone takes the terminal's model and versions from the answer.
  if (mode == kModeNormal || req.PEDType == kPedIM300) {
    DataElementList pong;
    if (Err err = PingTransaction(kLabelInit, kPingTimeout, pong)) return err;
    if (mode == kModeNormal) {
      cvnlib::StringMap m;
      pong.GetJSON(m);
      data::ChangeConfigNoSave([&](data::SysConfigData& c) {
        c.AppSettings.Model = Text(m, "model");
        c.AppSettings.PosFirmWare = Text(m, "pos_firmware");
        c.AppSettings.TermAppName = Text(m, "term_app_name");
        c.AppSettings.TermAppVersion = Text(m, "version");
      });
    }
  }

  util::ProgressJSON progress;
  const ojson body = data::EncodeRecord(req);
  // The host's reply holds the bridge's credentials and host key: it stays in a record of its
  // own and never reaches the caller's result, which a failure answers.
  BaseStringResponseJSON host;
  if (Err err = backend::GetCorvaneHTTPResponse(&body, nullptr, kPathInitTrcUser, "",
                                                backend::JsonOut::Into(host))) {
    cvnlib::LOGError("Init Response Error %s ", *err);
    return err;
  }
  progress.SendAndAddPercent(kProgressHost);
  if (host.StatusCode != data::StatusOK) return backend::HostMessageError(host.Msg);

  // The bridge counts as registered from here, in memory; the file gets it at the commit.
  const data::InitTrcRespJSON reg = RegistrationDataOf(host.Ret);
  std::string sealed;
  {
    // Fresh indexes are drawn on a copy and the data is sealed under them before the configuration
    // is touched, so a sealing error changes nothing. Indexes and text then enter it in one
    // change, because the text matches no other indexes.
    data::SysConfigData indexed = data::ReadConfig();
    data::GetRandomIndexes(indexed);
    if (Err err = SealRegistration(indexed, reg, sealed)) return err;
    data::ChangeConfigNoSave([&](data::SysConfigData& c) {
      c.AppSettings.Indexes = indexed.AppSettings.Indexes;
      c.MspSettings.ProviderType = reg.ProviderType;
      c.CvSettings.Data = sealed;
      c.AppSettings.MerchantID = reg.MerchantID;
      c.AppSettings.MerchantName = reg.MerchantName;
      c.MspSettings.UserName = req.Email;
    });
    data::SetGlCvSettingData(reg);
    data::GlCurrentProc().Update([&](data::CurrentProc& p) {
      p.TerminalID = reg.TerminalID;
      p.MerchantID = reg.MerchantID;
    });
  }

  DataElementList initReply;
  const DataElementList initRequest = ecr::PrepareInitAppData(
      reg.TerminalID, reg.MerchantID, reg.MerchantName, reg.MerchantNameHex, mode);
  if (Err err = RunDialogue(Dialogue::Exchange, kLabelInit, initRequest, initReply, kInitTimeout)) {
    return err;
  }
  initReply.GetJSON(result.Ret);
  progress.SendAndAddPercent(kProgressInit);

  // Only a non-empty code other than kApproved refuses: "000" or no code goes on, while "005"
  // would be returned as the error code itself with its text from the message map. The kiosk mode
  // does not look at the code.
  if (mode == kModeNormal) {
    const std::string code = Text(result.Ret, "response_code");
    if (!code.empty() && code != kApproved) {
      const std::string text = data::MsgMapText(code);
      cvnlib::LOGError("Initial Error %s, %s", code, text);
      return cvnlib::NewErrByCode(code, text);
    }
  }

  const std::string readerId = Text(result.Ret, "reader_id");
  const std::string flag = data::GlDeviceInfo().GetConnectionFlag();
  const std::string initDate = LocalDateTimeNow();
  // These settings are staged only once the terminal has answered INIT; CompleteRegistration reads
  // TerminalSN from here, so this has to come before it.
  data::ChangeConfigNoSave([&](data::SysConfigData& c) {
    c.AppSettings.TerminalSN = readerId;
    c.AppSettings.TerminalID = reg.TerminalID;
    c.MspSettings.InitMode = mode;
    c.MspSettings.UserName = req.Email;
    c.AppSettings.PortNumber = req.PortNum;
    c.BankMbCode = reg.BankMbCode;
    c.AppSettings.ReaderType = req.ReaderType;
    c.AppSettings.ReaderPortNumber = req.ReaderPortNum;
    c.AppSettings.PEDType = req.PEDType;
    c.AppSettings.PEDPortNumber = req.PEDPortNum;
    c.AppSettings.DispenserType = req.DispenserType;
    c.AppSettings.DispenserPortNumber = req.DispenserPortNum;
    c.AppSettings.UPSType = req.UPSType;
    c.AppSettings.UPSPortNumber = req.UPSPortNum;
    c.MspSettings.InitDate = initDate;
  });
  data::GlCurrentProc().Update([&](data::CurrentProc& p) { p.FullEcrMode = flag; });

  cvnlib::LOGDebug("init resp : %+v\n", MaskedText(ojson(result.Ret)));
  result.StatusCode = data::StatusOK;
  progress.SendAndAddPercent(kProgressSaved);
  PrepareDevices();
  cvnlib::LOGDebug("*** init resp %+v\n", MaskedText(result));

  if (req.InitMode == kModeNormal) {
    Err err = WorkingKeyTransaction(result);
    progress.SendAndAddPercent(kProgressKeys);
    if (err) {
      platform::GetClock().SleepFor(kFailurePause);
      return err;
    }
  }

  // The order matters: the file is written only after the host has accepted the completion, and a
  // refusal here leaves the stage uncommitted, so its destructor takes the staged changes back.
  if (Err err = CompleteRegistration(result)) return err;
  if (Err err = stage.Commit()) return err;
  FinishProgress(progress);
  return std::nullopt;
}

// Follows the same course as InitTrcTransaction, with a stage, a host request, a terminal INIT and
// the completion, but adds an entry for one program instead of replacing the bridge's own data,
// and loads no working keys.
Err InitTrcOtherTransaction(std::string_view prgName, std::string_view trc,
                            std::string_view terminalId, std::string_view email,
                            std::string_view password, BaseStringResponseJSON& result,
                            std::string_view programName) {
  (void)programName;  // the current operation already names the calling program
  if (Err err = CheckRegistered()) return err;
  if (!prgName.empty()) {
    data::GlCurrentProc().Update([&](data::CurrentProc& p) { p.PrgName = std::string(prgName); });
  }

  // The sub-terminal's INIT needs an open port: the PIN pad's for a PIN pad "IM300" (pinged
  // first), else the configured terminal port.
  const data::SysConfigData config = data::ReadConfig();
  const bool im300 = config.AppSettings.PEDType == kPedIM300;
  if (Err err = serial::OpenSerialPort(im300 ? config.AppSettings.PEDPortNumber : std::string(),
                                       kLabelInit)) {
    platform::GetClock().SleepFor(kFailurePause);
    cvnlib::LOGError("[%s] OpenSerialPort Error : %s", kLabelInit, *err);
    return err;
  }
  // Declared only after the port opened, so a failed opening closes nothing. The stage is declared
  // later still and is therefore undone before the port closes.
  PortCloser closer{kLabelInit};
  if (im300) {
    DataElementList pong;
    if (Err err = PingTransaction(kLabelInit, kPingTimeout, pong)) return err;
  }

  // Opened only after the port and any ping succeeded, so their failures have nothing to put back.
  RegistrationStage stage(false);
  if (Err err = stage.Check()) return err;
  util::ProgressJSON progress;
  InitTrcOtherReqJSON req;
  req.PrgName = std::string(prgName);
  req.Trc = std::string(trc);
  req.TerminalID = std::string(terminalId);
  req.Email = std::string(email);
  req.Password = std::string(password);
  const ojson body = data::EncodeRecord(req);
  // The host's reply holds the program's credentials: never the caller's result (see above).
  BaseStringResponseJSON host;
  if (Err err = backend::GetCorvaneHTTPResponse(&body, nullptr, kPathInitTrcUser, "",
                                                backend::JsonOut::Into(host))) {
    return err;
  }
  progress.SendAndAddPercent(kProgressHost);
  cvnlib::LOGDebug("%+v\n", MaskedText(host));
  if (host.StatusCode != data::StatusOK) return backend::HostMessageError(host.Msg);

  const data::InitTrcRespJSON reg = RegistrationDataOf(host.Ret);
  {
    // Works on a copy of the whole map: registering a program again replaces its entry and keeps
    // the others. The text for the configuration is made before the copy is moved into the live
    // map.
    std::map<std::string, data::InitTrcRespJSON> others = data::GlCvOtherSettingData();
    others[req.PrgName] = reg;
    ojson map = ojson::object();
    for (const auto& [name, entry] : others) map[name] = entry;
    cvnlib::LOGDebug("%+v", MaskedText(map));
    const std::string text = map.dump(1, ' ', false, ojson::error_handler_t::replace);
    data::ChangeConfigNoSave([&](data::SysConfigData& c) { c.CvSettings.Other = text; });
    data::SetGlCvOtherSettingData(std::move(others));
  }

  DataElementList initReply;
  const DataElementList initRequest = ecr::PrepareInitOtherAppData(
      req.PrgName, reg.TerminalID, reg.MerchantID, reg.MerchantName, reg.MerchantNameHex);
  if (Err err = RunDialogue(Dialogue::Exchange, kLabelInit, initRequest, initReply, kInitTimeout)) {
    return err;
  }
  initReply.GetJSON(result.Ret);
  progress.SendAndAddPercent(kProgressInit);
  cvnlib::LOGDebug("init resp : %+v\n", MaskedText(ojson(result.Ret)));

  result.StatusCode = data::StatusOK;
  progress.SendAndAddPercent(kProgressOtherSaved);
  PrepareDevices();

  if (Err err = CompleteRegistration(result)) return err;
  if (Err err = stage.Commit()) return err;
  FinishProgress(progress);
  platform::GetClock().SleepFor(kFailurePause);
  return std::nullopt;
}

}  // namespace app::operation
