// The partner API for other local programs: POST /v1/get-loyalty-card, /v1/get-car-id and
// /v1/cpm-sale, three host-only services that take no operation lock and open no port.
//
//   app::api::partner::RegisterPartnerRoutes(app->Routes());
#pragma once

#include <string_view>

#include "app/api/http_server.hpp"
#include "app/api/routes.hpp"
#include "cvnlib/errors.hpp"

namespace app::api::partner {

inline constexpr const char* kTextNeedCvRefNo = "CvRefNo дамжуулах шаардлагатай.\n";
inline constexpr const char* kTextNeedPaymentToken = "Payment Token дамжуулах шаардлагатай.\n";
inline constexpr const char* kTextNeedCarNumber = "Авто машины дугаар дамжуулах шаардлагатай.\n";
inline constexpr const char* kTextEmptyParam = "'%s' параметрын утга хоосон байна";
inline constexpr const char* kTextBadAmount = "'%s' параметрын утга зөрөөтэй байна";
inline constexpr const char* kErrAmount = "004";

void RegisterPartnerRoutes(Router& router);

void GetLoyaltyCardAPIView(Context& c);
void CheckCarAPIView(Context& c);
void CpmSaleAPIView(Context& c);

// The sale request's check, in order: cv_ref_no, payment_token, amount given ("003"); the
// amount (without surrounding blanks) a number ("004" with the reason) above zero ("004" with
// the amount written with its sign).
cvnlib::Err cleanCpmSaleData(std::string_view amount, std::string_view cvRefNo,
                             std::string_view paymentToken, std::string_view saleType,
                             std::string_view prgName);

}  // namespace app::api::partner
