// Result registration and sale completion.
#include "app/backend/result_registration.hpp"

#include <nlohmann/json.hpp>

#include "app/backend/host_client.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"

namespace app::backend {

namespace {

using nlohmann::ordered_json;

// The exception report: every member present, in this order.
ordered_json NotifyExceptionReq(const data::CurrentProc& p, const data::BaseStringResponseJSON& r) {
  // Result values come from the ret map, while amount, ids and reference number come from the
  // operation record, so the report identifies the operation even when ret holds little.
  ordered_json j;
  j["operation"] = p.Operation;
  j["amount"] = p.Amount;
  j["date"] = cvnlib::ValueOf(r.Ret, "terminal_date");
  j["time"] = cvnlib::ValueOf(r.Ret, "terminal_date");
  j["entry_mode"] = "";
  j["entry_mode_text"] = cvnlib::ValueOf(r.Ret, "entry_mode");
  j["terminal_id"] = p.TerminalID;
  j["merchant_id"] = p.MerchantID;
  j["merchant_name"] = "";
  j["trace_no"] = cvnlib::ValueOf(r.Ret, "trace_no");
  j["cv_ref_no"] = p.CvRefNo;
  j["resp_code"] = cvnlib::ValueOf(r.Ret, "response_code");
  j["resp_msg"] = cvnlib::ValueOf(r.Ret, "response_msg");
  j["exception"] = r.Msg.Body;
  j["return_data"] = r;
  return j;
}

}  // namespace

cvnlib::Err CvnLineRegister(data::BaseStringResponseJSON& result, const data::CurrentProc& own) {
  const data::CurrentProc p = data::GlCurrentProc().RecordOf(own);
  ordered_json body;
  const char* path = kPathResultRegister;
  // An empty HostID means there is no host transaction to register under, so the outcome goes out
  // as an exception report.
  if (!p.HostID.empty()) {
    // Added before the copy into `body`, so the host receives them too. They stay in the caller's
    // map even if the call fails, and a repeated call just overwrites them.
    result.Ret["_id"] = p.HostID;
    result.Ret["merchant_name"] = data::ReadConfig().AppSettings.MerchantName;
    result.Ret["is_trevo"] = p.IsTrevo;
    body = result.Ret;
  } else {
    path = kPathNotifyException;
    body = NotifyExceptionReq(p, result);
  }
  ordered_json scratch;
  // The reply must still be accepted, decrypted and decoded although its content is dropped, so an
  // error here does not prove that the host did not receive the result.
  if (cvnlib::Err err = GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption(
          &body, nullptr, path, kRegisterCallTimeout, util::JsonOut::Into(scratch))) {
    cvnlib::LOGError("CvnLineRegister-ECR httpErr : %s", *err);
    return err;
  }
  return std::nullopt;
}

cvnlib::Err CvnLineComplete(const data::OperationSaleCompleteReqJSON& req,
                            data::BaseStringResponseJSON& result) {
  // Must come before the call: the sealing wrapper copies CvRefNo from the current operation into
  // the envelope, and it has to match the cv_ref_no in the body.
  data::GlCurrentProc().Update([&](data::CurrentProc& p) { p.CvRefNo = req.CvRefNo; });
  const data::CurrentProc p = data::GlCurrentProc().Snapshot();
  ordered_json body;
  body["cv_ref_no"] = req.CvRefNo;
  body["trace_no"] = req.TraceNo;
  body["ddtd"] = req.Ddtd;
  body["ebarimt_data"] = req.EbarimtData;  // null when the request had none
  // For any other operation these four members are absent, not sent empty.
  if (p.IsTrevo == kIsTrevo) {
    body["is_trevo"] = kIsTrevo;
    body["payment_request_id"] = p.TrevoPRID;
    body["rrn"] = p.TrevoRRN;
    body["trevo_payment_type"] = p.TrevoType;
  }
  cvnlib::LOGDebug("jComplete : %+v\n", body);
  if (cvnlib::Err err = GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption(
          &body, nullptr, kPathSaleComplete, kCompleteCallTimeout,
          util::JsonOut::Into(result.Ret))) {
    cvnlib::LOGError("CvnLineComplete-ECR httpErr : %s", *err);
    return err;
  }
  // Set only after the reply was opened into ret; on an error the caller's StatusCode stays as it
  // was.
  result.StatusCode = data::StatusOK;
  return std::nullopt;
}

}  // namespace app::backend
