// The web page's settings, status and maintenance handlers.
#include "app/api/web/settings_handlers.hpp"

#include <filesystem>

#include "app/api/app.hpp"
#include "app/api/index_view.hpp"
#include "app/api/requests.hpp"
#include "app/api/startup.hpp"
#include "app/api/static_files.hpp"
#include "app/api/web/maintenance_pin.hpp"
#include "app/api/web/terminal_handlers.hpp"
#include "app/api/web/web_common.hpp"
#include "app/data/app_info.hpp"
#include "app/data/msg_map.hpp"
#include "app/data/operation_lock.hpp"
#include "app/operation/terminal_update.hpp"
#include "app/operation/transactions.hpp"
#include "app/util/app_dirs.hpp"
#include "app/util/log_file.hpp"
#include "app/util/log_sync.hpp"
#include "app/util/receipt_image.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"
#include "platform/clock.hpp"
#include "platform/process_runner.hpp"
#include "platform/serial_port.hpp"

namespace app::api::web {

namespace {

using cvnlib::Err;
using data::BaseResponseJSON;
using data::ojson;
using data::SysConfigData;

constexpr const char* kApproved = "000";
constexpr const char* kModeKiosk = "KIOSK";

// Visit pairs each JSON key with its member, so one function describes the record to whatever
// visitor it is given. A renamed key here changes what the page must post.
struct PortReqJSON {
  static constexpr const char* kTypeName = "PortReqJSON";
  std::string PortNum, InitMode;
  template <class V>
  void Visit(V&& v) {
    v("port_num", PortNum, 0);
    v("init_mode", InitMode, 0);
  }
};

// Shared by two handlers: AjaxKioskPortSaveView stores all eight members,
// AjaxKioskDispenserPortSaveView only the dispenser's type and port.
struct KioskPortReqJSON {
  static constexpr const char* kTypeName = "KioskPortReqJSON";
  std::string ReaderType, ReaderPort, PedType, PedPort, DispenserType, DispenserPort, UpsType,
      UpsPort;
  template <class V>
  void Visit(V&& v) {
    v("reader_type", ReaderType, 0);
    v("reader_port", ReaderPort, 0);
    v("ped_type", PedType, 0);
    v("ped_port", PedPort, 0);
    v("dispenser_type", DispenserType, 0);
    v("dispenser_port", DispenserPort, 0);
    v("ups_type", UpsType, 0);
    v("ups_port", UpsPort, 0);
  }
};

struct SerialProfileReq {
  static constexpr const char* kTypeName = "SerialProfile";
  std::string BaudRate, ReadTime, WriteTime;
  template <class V>
  void Visit(V&& v) {
    v("baud_rate", BaudRate, 0);
    v("read_time", ReadTime, 0);
    v("write_time", WriteTime, 0);
  }
};

// One text member, for the small records.
template <const char* const* Key>
struct OneText {
  // The same type name serves every key, since the records differ only in the template argument.
  static constexpr const char* kTypeName = "Request";
  std::string Value;
  template <class V>
  void Visit(V&& v) {
    // Key is the address of a pointer to the text, so one dereference gives the JSON key, for
    // example "pin" for ResetReqJSON.
    v(*Key, Value, 0);
  }
};
// A string literal cannot be a template argument, but the address of a namespace-scope constant
// can. That is why these keys are named constants and must stay outside any function.
constexpr const char* kKeyPackageSize = "package_size";
constexpr const char* kKeyNetworkMode = "network_mode";
constexpr const char* kKeyAppLang = "app_lang";
constexpr const char* kKeyPin = "pin";
using PackageSizeReq = OneText<&kKeyPackageSize>;
using NetworkModeReq = OneText<&kKeyNetworkMode>;
using AppLanguageReq = OneText<&kKeyAppLang>;
using ResetReqJSON = OneText<&kKeyPin>;

struct ServerResetJSON {
  static constexpr const char* kTypeName = "ServerResetJSON";
  std::string Server, Pin;
  template <class V>
  void Visit(V&& v) {
    v("server", Server, 0);
    v("pin", Pin, 0);
  }
};

struct FeedbackReqJSON {
  static constexpr const char* kTypeName = "FeedbackReqJSON";
  std::string PhoneNum, Notes;
  template <class V>
  void Visit(V&& v) {
    v("phone_num", PhoneNum, 0);
    v("notes", Notes, 0);
  }
};

// Sets no status, so the handler or one of the Put helpers has to give the reply its outcome
// before Answer.
BaseResponseJSON NewReply() {
  BaseResponseJSON r;
  r.Ret = {};
  return r;
}

// The code is the same in each use; only the text varies. The resets and the serial options pass
// kTextResetNotNeeded instead of the default.
void NotRegistered(BaseResponseJSON& r, const char* body = kTextNotRegistered) {
  PutCode(r, kErrNotRegistered, body);
}

// A change of the configuration and its save as one step; a save that fails answers "ng" with
// its error and undoes the change, since a setting answered "ok" must survive a restart and
// one answered "ng" must not be in force.
void SaveSetting(Context& c, const std::function<void(SysConfigData&)>& change) {
  // The callers' lambdas hold their request by reference, so the change has to be applied before
  // this function returns.
  BaseResponseJSON r = NewReply();
  // Err is an optional that holds a value on failure, so the body of this if is the failure path
  // and *err is the error itself.
  if (Err err = data::UpdateConfig(change, data::OnSaveFailure::Undo)) {
    cvnlib::LOGError("SaveConfigs Err %s", *err);
    PutFull(r, *err);
    return Answer(c, r);
  }
  r.StatusCode = data::StatusOK;
  Answer(c, r);
}

// Finding no port is not an error: the caller gets an empty list and the page an empty choice.
std::vector<std::string> SerialPorts() {
  std::vector<std::string> ports = platform::ListSerialPorts();
  if (ports.empty()) cvnlib::LOGDebug("No serial ports found!");
  return ports;
}

// The keys both status replies give.
void StatusKeys(const SysConfigData& cfg, BaseResponseJSON& r) {
  r.Ret["init_mode"] = cfg.MspSettings.InitMode;
  r.Ret["init_date"] = cfg.MspSettings.InitDate;
  r.Ret["terminal_id"] = cfg.AppSettings.TerminalID;
  r.Ret["terminal_name"] = cfg.AppSettings.MerchantName;
  r.Ret["reader_id"] = cfg.AppSettings.TerminalSN;
  r.Ret["port_num"] = cfg.AppSettings.PortNumber;
  r.Ret["terminal_version"] = cfg.AppSettings.ProlinVersion;
  r.Ret["linvar_version"] = data::GlVersion();
  // The keys below exist only in kiosk mode, so a reader of the reply must not count on them in
  // other modes.
  if (cfg.MspSettings.InitMode != kModeKiosk) return;
  r.Ret["reader_type"] = cfg.AppSettings.ReaderType;
  r.Ret["reader_port"] = cfg.AppSettings.ReaderPortNumber;
  r.Ret["ped_type"] = cfg.AppSettings.PEDType;
  r.Ret["ped_port"] = cfg.AppSettings.PEDPortNumber;
  r.Ret["dispenser_type"] = cfg.AppSettings.DispenserType;
  r.Ret["dispenser_port"] = cfg.AppSettings.DispenserPortNumber;
  r.Ret["ups_type"] = cfg.AppSettings.UPSType;
  r.Ret["ups_port"] = cfg.AppSettings.UPSPortNumber;
  // One object for each further registered program. In kiosk mode the key is present even when
  // there are none, then as an empty array.
  nlohmann::json others = nlohmann::json::array();
  for (const auto& [prg, entry] : data::GlCvOtherSettingData()) {
    others.push_back({{"prg_name", prg},
                      {"terminal_name", entry.MerchantName},
                      {"terminal_id", entry.TerminalID}});
  }
  r.Ret["other_terminals"] = std::move(others);
}

// The answer to a posted PIN: empty, refused or wrong give "ng" E001 with their texts.
bool PinAccepted(std::string_view pin, BaseResponseJSON& r) {
  // An empty PIN is answered before CheckRandPin is called, so it does not count towards the limit
  // of wrong answers.
  if (pin.empty()) {
    PutCode(r, kErrNotRegistered, kTextPinNeeded);
    return false;
  }
  // Wrong and Refused get the same text, so the page cannot tell a bad answer from one that was
  // not checked; only the log shows the difference. On success the reply is left untouched for the
  // caller to fill.
  if (CheckRandPin(pin) != PinCheck::Accepted) {
    PutCode(r, kErrNotRegistered, kTextPinWrong);
    return false;
  }
  return true;
}

// The wipe of a reset: the configuration but its language, and the registration in memory.
void WipeRegistration() {
  (void)data::ResetConfigs();
  data::SetGlCvSettingData({});
}

}  // namespace

// The port list is read anew for each request. Without a registration curPort is an empty string
// rather than a missing key.
void AjaxGetPorts(Context& c) {
  ojson out = ojson::object();
  out["ports"] = SerialPorts();
  out["curPort"] = Registered() ? data::ReadConfig().AppSettings.PortNumber : std::string();
  c.JSON(200, out);
}

// Gives the same values as AjaxGetPorts under the keys profiles and curProfile.
void AjaxGetProfileInfo(Context& c) {
  ojson out = ojson::object();
  out["profiles"] = SerialPorts();
  out["curProfile"] = Registered() ? data::ReadConfig().AppSettings.PortNumber : std::string();
  c.JSON(200, out);
}

// The current values come from one snapshot of the configuration, so types and ports belong
// together even if a save runs meanwhile. The choice lists are added for the page's selectors. No
// registration is needed for this reply.
void AjaxGetEditPorts(Context& c) {
  const SysConfigData cfg = data::ReadConfig();
  ojson out = ojson::object();
  out["readerType"] = cfg.AppSettings.ReaderType;
  out["readerPortNum"] = cfg.AppSettings.ReaderPortNumber;
  out["pedType"] = cfg.AppSettings.PEDType;
  out["pedPortNum"] = cfg.AppSettings.PEDPortNumber;
  out["dispenserType"] = cfg.AppSettings.DispenserType;
  out["dispenserPortNum"] = cfg.AppSettings.DispenserPortNumber;
  out["upsType"] = cfg.AppSettings.UPSType;
  out["upsPortNum"] = cfg.AppSettings.UPSPortNumber;
  out["readerTypeChoices"] = GlReaderTypeChoices();
  out["pedTypeChoices"] = PedTypeChoices();
  out["dispenserTypeChoices"] = DispenserTypeChoices();
  out["upsTypeChoices"] = UpsTypeChoices();
  c.JSON(200, out);
}

// The test and the values use the same snapshot, so a reset that runs in between cannot produce an
// OK reply with emptied settings.
void GetStatusForMspInfo(Context& c) {
  BaseResponseJSON r = NewReply();
  const SysConfigData cfg = data::ReadConfig();
  if (!cfg.IsInitialised()) {
    NotRegistered(r);
    return Answer(c, r);
  }
  r.StatusCode = data::StatusOK;
  StatusKeys(cfg, r);
  Answer(c, r);
}

void AjaxGetStatusInfoLocal(Context& c) {
  BaseResponseJSON r = NewReply();
  const SysConfigData cfg = data::ReadConfig();
  if (!cfg.IsInitialised()) {
    NotRegistered(r);
    // The language is given in this failure reply too, so the page can learn it before any
    // registration exists.
    r.Ret["app_lang"] = cfg.AppLang;
    return Answer(c, r);
  }
  r.StatusCode = data::StatusOK;
  StatusKeys(cfg, r);
  r.Ret["init_user_name"] = cfg.MspSettings.UserName;
  r.Ret["app_lang"] = cfg.AppLang;
  r.Ret["GlAppDirSystem"] = util::GlAppDirSystem();
  r.Ret["GlAppDirGlobal"] = util::GlAppDirGlobal();
  r.Ret["GlAppDirCache"] = util::GlAppDirCache();
  r.Ret["GlAppLogDir"] = util::GlAppLogDir();
  r.Ret["GlConfigFileName"] = data::GlConfigFileName();
  // Taken once, so the test and the use below see the same logger.
  const auto logger = util::GlFileLogger();
  // Both the writer and the logger must exist, else the text is "<nil>". With the file name a.log
  // the value is "&{file:a.log}".
  r.Ret["GlLogWriter.GlLogWriter"] = util::GlLogWriter() && logger
                                         ? cvnlib::Format("&{file:%s}", logger->Settings().Filename)
                                         : std::string("<nil>");
  // The process-wide log is the log writer itself.
  r.Ret["log.Writer"] = r.Ret["GlLogWriter.GlLogWriter"];
  r.Ret["log.WriterGlobal"] = "Equal";
  r.Ret["is_rovidezoz"] = cfg.IsRovidezoz;
  // GetCurrentDir is the folder of the running program, not the working directory: /opt/x/bridge
  // gives /opt/x. When the path is unknown the reply stays OK and carries GetDirError instead.
  const std::string exe = platform::ExecutablePath();
  if (exe.empty()) {
    r.Ret["GetDirError"] = "the running executable's path cannot be found";
  } else {
    r.Ret["GetCurrentDir"] = std::filesystem::path(exe).parent_path().string();
  }
  r.Ret["provider_type"] = cfg.MspSettings.ProviderType;
  // The page shows this challenge number and the user types the answer to it. An accepted PIN asks
  // for a new number, so the page has to read the status again before the next PIN.
  r.Ret["rand_pin"] = GlRandPin();
  Answer(c, r);
}

void AjaxPortSaveView(Context& c) {
  cvnlib::LOGDebug("***AjaxPortSaveView");
  PortReqJSON req;
  // On false the handler returns without answering, which leaves the reply to DecodeBody. The
  // other handlers here rely on the same rule.
  if (!DecodeBody(c, req)) return;
  if (!Registered()) {
    BaseResponseJSON r = NewReply();
    NotRegistered(r);
    return Answer(c, r);
  }
  // Logged before the save, so this line records the request and not its success.
  cvnlib::LOGInfo("Port Number Change [%s]", req.PortNum);
  SaveSetting(c, [&](SysConfigData& cfg) { cfg.AppSettings.PortNumber = req.PortNum; });
}

void AjaxKioskPortSaveView(Context& c) {
  cvnlib::LOGDebug("***AjaxKioskPortSaveView");
  KioskPortReqJSON req;
  if (!DecodeBody(c, req)) return;
  if (!Registered()) {
    BaseResponseJSON r = NewReply();
    NotRegistered(r);
    return Answer(c, r);
  }
  // All eight values change in one update, so no reader sees a new reader type with an old port.
  // Each setting is overwritten with what the request holds, also when that is empty, so the page
  // has to send the full set and not just what changed.
  SaveSetting(c, [&](SysConfigData& cfg) {
    cfg.AppSettings.ReaderType = req.ReaderType;
    cfg.AppSettings.ReaderPortNumber = req.ReaderPort;
    cfg.AppSettings.PEDType = req.PedType;
    cfg.AppSettings.PEDPortNumber = req.PedPort;
    cfg.AppSettings.DispenserType = req.DispenserType;
    cfg.AppSettings.DispenserPortNumber = req.DispenserPort;
    cfg.AppSettings.UPSType = req.UpsType;
    cfg.AppSettings.UPSPortNumber = req.UpsPort;
  });
}

// Takes the full kiosk record but stores only the dispenser's two settings; the reader, PIN pad
// and UPS settings stay as they were.
void AjaxKioskDispenserPortSaveView(Context& c) {
  cvnlib::LOGDebug("*** AjaxKioskDispenserPortSaveView");
  KioskPortReqJSON req;
  if (!DecodeBody(c, req)) return;
  SaveSetting(c, [&](SysConfigData& cfg) {
    cfg.AppSettings.DispenserType = req.DispenserType;
    cfg.AppSettings.DispenserPortNumber = req.DispenserPort;
  });
}

void AjaxSerialOptions(Context& c) {
  SerialProfileReq req;
  if (!DecodeBody(c, req)) return;
  if (!Registered()) {
    BaseResponseJSON r = NewReply();
    NotRegistered(r, kTextResetNotNeeded);
    return Answer(c, r);
  }
  // The values are kept as the posted text, and read_time and write_time become the two timeouts.
  // Whoever opens the port has to turn them into numbers.
  SaveSetting(c, [&](SysConfigData& cfg) {
    cfg.SerialProfile.BaudRate = req.BaudRate;
    cfg.SerialProfile.ReadTimeout = req.ReadTime;
    cfg.SerialProfile.WriteTimeout = req.WriteTime;
  });
}

void AjaxPackageSize(Context& c) {
  PackageSizeReq req;
  if (!DecodeBody(c, req)) return;
  // Empty when the text is not a whole number or does not fit in 64 bits, which is a different
  // failure from a number outside the allowed range.
  const std::optional<int64_t> size = cvnlib::ParseWhole<int64_t>(req.Value);
  // 0 stands for the default; any other size must give blocks of a byte or more and stay
  // within what the update sends (so no later arithmetic on it can overflow).
  const bool usable =
      size &&
      (*size == 0 || (*size >= operation::kMinPackageSize && *size <= operation::kMaxPackageSize));
  if (!usable) {
    // Two failures, two explanations: "abc" did not parse and gets the syntax text, while a parsed
    // number outside the limits gets the range with both bounds.
    const std::string why =
        size ? cvnlib::Format("%q is out of range: 0 or %d to %d", req.Value,
                              operation::kMinPackageSize, operation::kMaxPackageSize)
             : cvnlib::Format("strconv.ParseInt: parsing %q: invalid syntax or out of range",
                              req.Value);
    // kTextPackageSize has one %s, which the explanation fills. The same finished text goes to the
    // log and to the page.
    const std::string text = cvnlib::Format(kTextPackageSize, why);
    cvnlib::LOGError("%s", text);
    BaseResponseJSON r = NewReply();
    r.StatusCode = data::StatusNG;
    r.Msg.Body = text;
    return Answer(c, r);
  }
  // Reading *size is valid here because usable is true only when size holds a number.
  SaveSetting(c, [&](SysConfigData& cfg) { cfg.PackageSize = *size; });
}

void AjaxSetNetworkMode(Context& c) {
  NetworkModeReq req;
  if (!DecodeBody(c, req)) return;
  // The posted text is stored as it is; AjaxGetNetworkMode does the narrowing to the two known
  // modes when it is read back.
  SaveSetting(c, [&](SysConfigData& cfg) { cfg.NetMode = req.Value; });
}

void AjaxGetNetworkMode(Context& c) {
  BaseResponseJSON r = NewReply();
  r.StatusCode = data::StatusOK;
  // Anything but "3G" reads as "dynamic", including the empty value of a configuration where no
  // mode was set.
  r.Ret["network_mode"] = data::ReadConfig().NetMode == kNetMode3G ? kNetMode3G : kNetModeDynamic;
  Answer(c, r);
}

// Does not use SaveSetting because the message texts have to be prepared between the update and
// the answer.
void AjaxChangeAppLang(Context& c) {
  AppLanguageReq req;
  if (!DecodeBody(c, req)) return;
  BaseResponseJSON r = NewReply();
  Err err = data::UpdateConfig([&](SysConfigData& cfg) { cfg.AppLang = req.Value; },
                               data::OnSaveFailure::Undo);
  // Runs before the error is looked at, so the texts are prepared again both after a saved change
  // and after one that was undone.
  data::PrepareMsgMap();
  if (err) {
    PutFull(r, *err);
    return Answer(c, r);
  }
  r.StatusCode = data::StatusOK;
  Answer(c, r);
}

void AjaxGetAppLang(Context& c) {
  BaseResponseJSON r = NewReply();
  r.StatusCode = data::StatusOK;
  const std::string lang = data::ReadConfig().AppLang;
  // An empty setting means that no language was chosen, and the page is told "mn".
  r.Ret["app_lang"] = lang.empty() ? kDefaultLang : lang;
  Answer(c, r);
}

void AjaxSaleRespToImageView(Context& c) {
  util::SaleImageReqJSON req;
  if (!DecodeBody(c, req)) return;
  BaseResponseJSON r = NewReply();
  if (!Registered()) {
    NotRegistered(r);
    return Answer(c, r);
  }
  // The reference names the receipt's file: it follows the rule of POST / (which refuses
  // control characters) and may not make a path of its own (no separator, no name of dots
  // only).
  Err refused = checkCvRefNoParams(ojson(req.CvRefNo));
  // The second check runs only when the first one passed, so the first error is the one reported.
  if (!refused) {
    // "A12" passes. ".." is refused because it has nothing but dots, and "a/b" because of the
    // separator. An empty reference would also fail the first test, since it has no character
    // other than a dot.
    const std::string& ref = req.CvRefNo;
    if (ref.find_first_not_of('.') == std::string::npos ||
        ref.find_first_of("/\\") != std::string::npos)
      refused = createCvRefNoError("cv_ref_no", "талбар буруу байна.");
  }
  if (refused) {
    PutFull(r, *refused);
    return Answer(c, r);
  }
  std::string image;
  if (Err err = util::SaveSaleRespToImage(req, image)) {
    // Wraps the error of the drawing in code "005" with the image text, so the page sees one code
    // for each failure of this step.
    PutFull(r, cvnlib::NewErrByCode("005", cvnlib::Format(kTextImageError, err->Error())));
    return Answer(c, r);
  }
  r.StatusCode = data::StatusOK;
  // The image text can be large, so it is moved into the reply; the local string must not be used
  // afterwards.
  r.Ret["image"] = std::move(image);
  Answer(c, r);
}

// The folder is built from the application's own directory and takes nothing from the request. The
// reply is a bare JSON string, "resp" or "error", with HTTP status 200 in both cases, and not the
// usual response record.
void lastTransactionOpen(Context& c) {
  const std::string folder =
      (std::filesystem::path(util::GlAppDirSystem()) / util::kReceiptFolderName).string();
  cvnlib::LOGInfo("path: %s", folder);
  const platform::ProcessResult run = platform::GetProcessRunner().Run({kFolderOpener, folder});
  c.JSON(200, nlohmann::json(run.ok() ? "resp" : "error"));
}

void AjaxFeedbackView(Context& c) {
  FeedbackReqJSON req;
  if (!DecodeBody(c, req)) return;
  BaseResponseJSON r = NewReply();
  if (!Registered()) {
    NotRegistered(r);
    return Answer(c, r);
  }
  // FeedbackTransaction writes its reply into r itself; only a failure is added here, so both
  // outcomes share the one Answer below.
  if (Err err = operation::FeedbackTransaction(req.PhoneNum, req.Notes, r)) PutShort(r, *err);
  Answer(c, r);
}

void AjaxLogUploadSync(Context& c) {
  const auto t = platform::ToLocal(platform::GetClock().WallNow());
  cvnlib::LOGInfo("Start LogSync %s", cvnlib::Format("%04d-%02d-%02d %02d:%02d:%02d", t.year,
                                                     t.month, t.day, t.hour, t.minute, t.second));
  BaseResponseJSON r = NewReply();
  const auto syncer = util::GlLogSyncer();
  const auto logger = util::GlFileLogger();
  // Either object may be absent, and then the reply is "ng" without a code or text.
  if (!syncer || !logger) {
    r.StatusCode = data::StatusNG;
    return Answer(c, r);
  }
  syncer->SyncLog(logger);
  // SyncLog's outcome is not looked at, so OK says that the sync was called, not that an upload
  // succeeded.
  r.StatusCode = data::StatusOK;
  r.Ret["logger_filename"] = logger->Settings().Filename;
  Answer(c, r);
}

// Checks a PIN without wiping anything. It shares the guard with the resets: a wrong answer here
// counts towards their limit, and an accepted one uses up the challenge, so a reset that follows
// needs the answer to the new number.
void AjaxSecurePin(Context& c) {
  ResetReqJSON req;
  if (!DecodeBody(c, req)) return;
  BaseResponseJSON r = NewReply();
  if (PinAccepted(req.Value, r)) {
    r.StatusCode = data::StatusOK;
    r.Msg.Code = kApproved;
    r.Msg.Body = kTextPinAccepted;
  }
  cvnlib::LOGDebug("AjaxSecurePin Resp : %+v\n", LogJSONText(ojson(r)));
  Answer(c, r);
}

// The order of the checks matters. The lock and the registration come before the PIN, so a busy
// bridge, or one with nothing to reset, neither spends the challenge nor counts a wrong answer.
// The wipe comes last, after everything that can refuse it.
void AjaxResetView(Context& c) {
  ResetReqJSON req;
  if (!DecodeBody(c, req)) return;
  BaseResponseJSON r = NewReply();
  // Held until the handler returns, so the wipe cannot overlap with another operation that takes
  // this lock.
  data::OperationLockGuard lock(kLockReset);
  if (!lock.Owns()) {
    PutShort(r, *lock.Error());
    return Answer(c, r);
  }
  if (!Registered()) {
    NotRegistered(r, kTextResetNotNeeded);
    return Answer(c, r);
  }
  if (!PinAccepted(req.Value, r)) return Answer(c, r);
  r.StatusCode = data::StatusOK;
  r.Msg.Code = kApproved;
  r.Msg.Body = kTextResetDone;
  WipeRegistration();
  cvnlib::LOGDebug("AjaxResetView Resp : %+v\n", LogJSONText(ojson(r)));
  Answer(c, r);
}

// The same wipe as AjaxResetView behind the same PIN check, with the PIN as a member of a larger
// record. Its success reply carries the code "000" but sets no text.
void AjaxServerReset(Context& c) {
  ServerResetJSON req;
  if (!DecodeBody(c, req)) return;
  BaseResponseJSON r = NewReply();
  if (!Registered()) {
    NotRegistered(r, kTextResetNotNeeded);
    return Answer(c, r);
  }
  if (!PinAccepted(req.Pin, r)) return Answer(c, r);
  r.StatusCode = data::StatusOK;
  r.Msg.Code = kApproved;
  WipeRegistration();
  cvnlib::LOGDebug("AjaxServerReset Resp : %+v\n", LogJSONText(ojson(r)));
  Answer(c, r);
}

void RegisterWebSettingsRoutes(Router& router) {
  WarnOnTestPinSecret();
  // The receipt image is drawn with the embedded logo and font.
  util::SetReceiptAssetReader([](std::string_view name) -> std::optional<std::string> {
    // The receipt code asks by its own file names, which are mapped here to the paths inside the
    // embedded image and font sets. A name that is neither gives nullopt, so a new asset needs a
    // line here.
    if (name == util::kReceiptLogoFile) return GlImgFS().ReadFile("zudovodarov.jpg");
    if (name == util::kReceiptFontFile) return GlFontsFS().ReadFile("roboto/Roboto-Regular.ttf");
    return std::nullopt;
  });
  router.POST("/ajax/get-ports", AjaxGetPorts, "AjaxGetPorts");
  router.GET("/ajax/get-profiles", AjaxGetProfileInfo, "AjaxGetProfileInfo");
  router.GET("/ajax/get-edit-ports", AjaxGetEditPorts, "AjaxGetEditPorts");
  router.GET("/ajax/get-status-info-local", AjaxGetStatusInfoLocal, "AjaxGetStatusInfoLocal");
  router.GET("/ajax/get-status-info", GetStatusForMspInfo, "GetStatusForMspInfo");
  // The same status reply under a second path, registered with a route name of its own.
  router.GET("/get-status-info", GetStatusForMspInfo, "GetStatusForMspInfoRoot");
  router.POST("/ajax/port", AjaxPortSaveView, "AjaxPortSaveView");
  router.POST("/ajax/kiosk-port", AjaxKioskPortSaveView, "AjaxKioskPortSaveView");
  router.POST("/ajax/kiosk-test-port", AjaxKioskDispenserPortSaveView,
              "AjaxKioskDispenserPortSaveView");
  router.POST("/ajax/serial_options", AjaxSerialOptions, "AjaxSerialOptions");
  router.POST("/ajax/package_size", AjaxPackageSize, "AjaxPackageSize");
  router.POST("/ajax/network-mode", AjaxSetNetworkMode, "AjaxSetNetworkMode");
  router.GET("/ajax/get-network", AjaxGetNetworkMode, "AjaxGetNetworkMode");
  router.POST("/ajax/change-lang", AjaxChangeAppLang, "AjaxChangeAppLang");
  router.GET("/ajax/get-lang", AjaxGetAppLang, "AjaxGetAppLang");
  router.POST("/ajax/sale-to-image", AjaxSaleRespToImageView, "AjaxSaleRespToImageView");
  router.POST("/ajax/feedback", AjaxFeedbackView, "AjaxFeedbackView");
  router.GET("/ajax/log-upload", AjaxLogUploadSync, "AjaxLogUploadSync");
  router.POST("/ajax/secure-pin", AjaxSecurePin, "AjaxSecurePin");
  router.POST("/ajax/reset", AjaxResetView, "AjaxResetView");
  router.POST("/ajax/server-reset", AjaxServerReset, "AjaxServerReset");
  router.POST("/ajax/lastTransactionOpen", lastTransactionOpen, "lastTransactionOpen");
}

}  // namespace app::api::web
