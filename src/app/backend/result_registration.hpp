// Telling the processing host how an operation ended: the final result registered under the
// host's transaction id (or, without one, reported as an exception with the whole result), and
// the completion of a sale that the cash register confirms. Both go sealed with the token.
#pragma once

#include <chrono>

#include "app/data/current_proc.hpp"
#include "app/data/operation_records.hpp"
#include "app/data/records.hpp"
#include "cvnlib/errors.hpp"

namespace app::backend {

inline constexpr const char* kPathResultRegister = "/v1/register";
inline constexpr const char* kPathNotifyException = "/v1/api/notify/exception";
inline constexpr const char* kPathSaleComplete = "/v1/complete";
inline constexpr std::chrono::seconds kRegisterCallTimeout{90};
inline constexpr std::chrono::seconds kCompleteCallTimeout{60};
inline constexpr const char* kIsTrevo = "TREVO";

// With a host transaction id: the result's ret with _id, merchant_name and is_trevo added (the
// caller's map keeps them) to "/v1/register"; otherwise the exception report to
// "/v1/api/notify/exception". The host's reply is not used.
// `own` is the caller's own operation record (what ProcessingStart returned, or the record the
// request found and continues); the registration reads the record of that operation
// (CurrentProcGlobal::RecordOf), never one that another request has started since.
[[nodiscard]] cvnlib::Err CvnLineRegister(data::BaseStringResponseJSON& result,
                                          const data::CurrentProc& own);

// The sale's completion (cv_ref_no, trace_no, ddtd, ebarimt_data, and the wallet's payment when
// the operation was one) to "/v1/complete"; the reply goes into `result`'s ret and its status
// becomes "ok".
[[nodiscard]] cvnlib::Err CvnLineComplete(const data::OperationSaleCompleteReqJSON& req,
                                          data::BaseStringResponseJSON& result);

}  // namespace app::backend
