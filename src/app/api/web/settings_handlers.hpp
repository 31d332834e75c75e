// The web page's settings, status and maintenance handlers: the device lists, the two status
// replies, the setting writers, the network mode and the language, the sale receipt image, the
// folder of receipt images, feedback, the log upload, and the maintenance PIN with the two
// resets. Only /ajax/reset takes the operation lock ("RESET"); none opens the terminal's port.
//
//   app::api::web::RegisterWebSettingsRoutes(app->Routes());
#pragma once

#include "app/api/http_server.hpp"
#include "app/api/routes.hpp"

namespace app::api::web {

inline constexpr const char* kTextResetNotNeeded =
    "Reset хийх шаардлагагүй. Холболт баталгаажуулаагүй байна.";
inline constexpr const char* kTextPinNeeded = "Пин код оруулах шаардлагатай.";
inline constexpr const char* kTextPinWrong = "Пин код буруу байна.";
inline constexpr const char* kTextPinAccepted = "Үйлдэл амжилттай хийгдлээ.";
inline constexpr const char* kTextResetDone = "Reset үйлдэл амжилттай хийгдлээ.";
inline constexpr const char* kTextPackageSize = "Package Size хөрвүүлэх үед алдаа гарлаа. %s";
inline constexpr const char* kTextImageError = "Img Generate Error %s";
inline constexpr const char* kNetMode3G = "3G";
inline constexpr const char* kNetModeDynamic = "dynamic";
inline constexpr const char* kDefaultLang = "mn";
// The desktop's folder opener, run with the folder as its one argument.
inline constexpr const char* kFolderOpener = "xdg-open";

// Adds the handlers' routes (each also answers OPTIONS) and warns when the maintenance PIN
// answers come from the TEST secret.
void RegisterWebSettingsRoutes(Router& router);

void AjaxGetPorts(Context& c);
void AjaxGetProfileInfo(Context& c);
void AjaxGetEditPorts(Context& c);
void AjaxGetStatusInfoLocal(Context& c);
void GetStatusForMspInfo(Context& c);
void AjaxPortSaveView(Context& c);
void AjaxKioskPortSaveView(Context& c);
void AjaxKioskDispenserPortSaveView(Context& c);
void AjaxSerialOptions(Context& c);
void AjaxPackageSize(Context& c);
void AjaxSetNetworkMode(Context& c);
void AjaxGetNetworkMode(Context& c);
void AjaxChangeAppLang(Context& c);
void AjaxGetAppLang(Context& c);
void AjaxSaleRespToImageView(Context& c);
void AjaxFeedbackView(Context& c);
void AjaxLogUploadSync(Context& c);
void AjaxSecurePin(Context& c);
void AjaxResetView(Context& c);
void AjaxServerReset(Context& c);
void lastTransactionOpen(Context& c);

}  // namespace app::api::web
