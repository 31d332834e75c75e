// The validators of the operation APIs: each reads a request's `service_params` into its
// request record and refuses a broken rule with error "003" and a Mongolian text naming the
// field. Checks run in a fixed order per validator; the first failure is reported.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/data/operation_records.hpp"
#include "app/util/host_http.hpp"
#include "cvnlib/errors.hpp"

namespace app::api {

using data::ojson;

// The code of every validation error, and the limit of a reference number in bytes.
inline constexpr const char* kInvalidDataCode = "003";
inline constexpr size_t kCvRefNoMaxBytes = util::kCvRefNoHeaderMaxBytes;
inline constexpr size_t kProgramNameMaxBytes = util::kProgramNameMaxBytes;

// "'%s' параметрыг заавал дамжуулах шаардлагатай." (the parameter is required).
cvnlib::BaseErrorType createParamError(std::string_view param);
// "'%s' параметрын утга буруу байна" (the parameter's value is wrong).
cvnlib::BaseErrorType createValueError(std::string_view param);
// "'%s' %s" of the field and the text.
cvnlib::BaseErrorType createCvRefNoError(std::string_view field, std::string_view text);

// The reference-number rule on a value of any type (null = no value): a text of 1 to 18
// bytes without white space and without control characters (nor bytes that are no UTF-8)
// passes.
[[nodiscard]] cvnlib::Err checkCvRefNoParams(const ojson& value);

// The rule of a calling program's name (the "msp_program_name" header) and of a sub-terminal
// program name (`prg_name`): at most kProgramNameMaxBytes bytes of UTF-8 text without
// control characters (empty passes). Both go into the host's Program-Name header. Error "003"
// naming the field.
[[nodiscard]] cvnlib::Err checkProgramName(std::string_view name, std::string_view field);

// Unicode white space as the rule tests it, one code point.
bool IsUnicodeSpace(char32_t c);

[[nodiscard]] cvnlib::Err cleanSaleParams(const ojson& params, data::OperationSaleReqJSON& req);
[[nodiscard]] cvnlib::Err cleanVoidParams(const ojson& params, data::OperationVoidReqJSON& req);
[[nodiscard]] cvnlib::Err cleanReadNFCCardParams(const ojson& params,
                                                 data::OperationNFCCardReqJSON& req);
[[nodiscard]] cvnlib::Err cleanReadBonusCardParams(const ojson& params,
                                                   data::OperationBonusCardReqJSON& req);
[[nodiscard]] cvnlib::Err cleanCashSaleParams(const ojson& params,
                                              data::OperationCashSaleReqJSON& req);
[[nodiscard]] cvnlib::Err cleanSettlementParams(const ojson& params,
                                                data::OperationSettlementReqJSON& req);
[[nodiscard]] cvnlib::Err cleanSaleConfirmParams(const ojson& params,
                                                 data::OperationSaleCompleteReqJSON& req);
[[nodiscard]] cvnlib::Err cleanCancelParams(const ojson& params, data::OperationCancelReqJSON& req);
[[nodiscard]] cvnlib::Err cleanTrevoMpmSaleParams(const ojson& params,
                                                  data::OperationSaleReqJSON& req);
[[nodiscard]] cvnlib::Err cleaninappSaleParams(const ojson& params, data::InappSaleReqJSON& req);
[[nodiscard]] cvnlib::Err cleanTrevoInquiryParams(const ojson& params, data::InquiryReqJSON& req);
[[nodiscard]] cvnlib::Err cleanQuondaBalanceParams(const ojson& params,
                                                   data::QuondaBalanceReqJSON& req);
[[nodiscard]] cvnlib::Err cleanQuondaChargeParams(const ojson& params,
                                                  data::QuondaChargeReqJSON& req);
[[nodiscard]] cvnlib::Err cleanCustomerCardReadParams(const ojson& params,
                                                      data::CustomerCardReadReqJSON& req);
[[nodiscard]] cvnlib::Err cleanTrevoCpmSaleParams(const ojson& params, data::CpmSalePostJSON& req);
[[nodiscard]] cvnlib::Err cleanAlipayMpmSaleParams(const ojson& params,
                                                   data::OperationAlipayMpmSaleReqJSON& req);
[[nodiscard]] cvnlib::Err cleanAlipayCpmSaleParams(const ojson& params,
                                                   data::OperationAlipayCpmSaleReqJSON& req);
[[nodiscard]] cvnlib::Err cleanAlipayInquiryParams(const ojson& params,
                                                   data::OperationAlipayInquiryReqJSON& req);
[[nodiscard]] cvnlib::Err cleanAlipayCancelParams(const ojson& params,
                                                  data::OperationAlipayCancelReqJSON& req);
[[nodiscard]] cvnlib::Err cleanAlipayVoidParams(const ojson& params,
                                                data::OperationAlipayVoidReqJSON& req);

}  // namespace app::api
