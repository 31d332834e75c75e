// The web page's terminal handlers: ping, registration of the bridge and of sub-terminal
// programs, echo test, working-key download, terminal software update, master-key load,
// reboot and the bridge's own update check; the table of operation lock names; and
// OrvikUpdateCheck, the terminal software update run once after start.
//
// Each handler follows one pattern: the body decoded (HTTP 400 with the decoder's text when it
// cannot be), the operation lock taken under the handler's name (refused at once with S005),
// the registered test, the terminal's port opened under the same name, the operation, the
// reply. On the way out the reply is written, then the port closed, then the lock released.
//
//   app::api::web::RegisterWebTerminalRoutes(app->Routes());
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/api/http_server.hpp"
#include "app/api/routes.hpp"
#include "app/data/records.hpp"
#include "app/operation/registration.hpp"
#include "cvnlib/errors.hpp"

namespace app::api::web {

// --- operation lock names (each also the caller label of the port and the operation) ---
inline constexpr const char* kLockPing = "PING";                 // GET/POST /ping, POST /ajax/ping
inline constexpr const char* kLockInit = "INIT";                 // POST /ajax/init-trc
inline constexpr const char* kLockInitOther = "INIT-Other";      // POST /ajax/init-trc-other
inline constexpr const char* kLockEcho = "ECHO";                 // GET /ajax/echo
inline constexpr const char* kLockKeyDownload = "SKEY";          // GET /ajax/skey
inline constexpr const char* kLockTerminalApp = "APP";           // POST /ajax/orvik-version
inline constexpr const char* kLockMasterKey = "MASTERKEY";       // POST /ajax/mk_burn
inline constexpr const char* kLockReboot = "REBOOT";             // POST /ajax/reboot
inline constexpr const char* kLockReset = "RESET";               // POST /ajax/reset
inline constexpr const char* kLockUpdate = "UPDATE";             // OrvikUpdateCheck
inline constexpr const char* kLockStatusCheck = "STATUSCHECK";   // the hourly status job
inline constexpr const char* kLockCronUpdate = "CronUpdateAPP";  // the nightly update job
inline constexpr const char* kLockTokenSync = "TOKENSYNC";       // the terminal token sync

// --- codes and texts of the replies ---
inline constexpr const char* kErrNotRegistered = "E001";
inline constexpr const char* kTextNotRegistered = "Холболт баталгаажуулах шаардлагатай";
inline constexpr const char* kErrIncomplete = "E007";
inline constexpr const char* kErrRegistration = "E008";
inline constexpr const char* kTextRegisteredAlready =
    "Холболт баталгаажуулах үйлдлийг дахин хийх боломжгүй.";
inline constexpr const char* kTextRegisterFirst =
    "Холболт баталгаажуулах үйлдлийг хийх шаардлагатай.";
inline constexpr const char* kTextNeedTrc = "Холболтын түлхүүр оруулах шаардлагатай.\n";
inline constexpr const char* kTextNeedPassword = "Нууц үг шаардлагатай.\n";
inline constexpr const char* kTextNeedTerminalId = "Терминал ID оруулах шаардлагатай.\n";
inline constexpr const char* kTextNeedPort = "Портын дугаар сонгох шаардлагатай.\n";
inline constexpr const char* kTextNeedEmail = "Хэрэглэгчийн имэйл оруулах шаардлагатай.\n";
inline constexpr const char* kTextNeedPrgName = "Терминал түлхүүр оруулах шаардлагатай.\n";
inline constexpr const char* kHeaderProgramNameInit = "program_name";
inline constexpr const char* kCodeNotUpdated = "009";

// Adds the handlers' routes (each also answers OPTIONS).
void RegisterWebTerminalRoutes(Router& router);

// The handlers.
void AjaxForDocPingView(Context& c);     // GET and POST /ping
void AjaxPingView(Context& c);           // POST /ajax/ping
void AjaxInitTrcView(Context& c);        // POST /ajax/init-trc
void AjaxInitTrcOtherView(Context& c);   // POST /ajax/init-trc-other
void AjaxEchoTestView(Context& c);       // GET /ajax/echo
void AjaxKeyDownloadView(Context& c);    // GET /ajax/skey
void AjaxOrvikVersionCheck(Context& c);  // POST /ajax/orvik-version
void AjaxMasterKey(Context& c);          // POST /ajax/mk_burn
void AjaxReboot(Context& c);             // POST /ajax/reboot
void AjaxVersionCheck(Context& c);       // POST /ajax/version

// The terminal software update at start, under the lock "UPDATE" on the configured port.
data::BaseResponseJSON OrvikUpdateCheck();

// The terminal software update (label, whether the host calls carry a token, result) and the
// bridge's self-update check (label; whether it updated and its message). Until the update
// modules install theirs, the terminal update answers error "005" and the self-update check
// finds no newer version. Each setter returns the previous function; an empty one restores
// the default.
using TerminalUpdateFn =
    std::function<cvnlib::Err(std::string_view label, bool withToken, data::BaseResponseJSON&)>;
TerminalUpdateFn SetTerminalUpdateOperation(TerminalUpdateFn fn);
using SelfUpdateCheckFn =
    std::function<cvnlib::Err(std::string_view label, bool& updated, std::string& message)>;
SelfUpdateCheckFn SetSelfUpdateCheck(SelfUpdateCheckFn fn);

// The two request checks: whether every required member is there; when one is missing,
// `result` holds "ng" and the E007 message (one line per missing member) and `err` the error.
bool cleanInitTrcData(const operation::InitTrcReqJSON& req, data::BaseStringResponseJSON& result,
                      cvnlib::Err& err);
bool cleanInitTrcOtherData(std::string_view prgName, std::string_view trc,
                           std::string_view terminalId, std::string_view email,
                           std::string_view password, data::BaseStringResponseJSON& result,
                           cvnlib::Err& err);

}  // namespace app::api::web
