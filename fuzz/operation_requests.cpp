// A caller's JSON body through the request envelope, the reference-number check and every
// validator: whatever arrives, decoding and validation end in a result or a coded error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/api/index_view.hpp"
#include "app/api/requests.hpp"
#include "app/data/operation_records.hpp"
#include "cvnlib/log.hpp"
#include "platform/json_decode.hpp"

namespace {

// T can't be deduced from the arguments, so each call names the record type its validator fills; F
// is deduced.
template <class T, class F>
void Run(F validator, const app::data::ojson& params) {
  T req{};
  cvnlib::Err err = validator(params, req);
  // No error passes, and so does code "003"; an error with another code stops the process, which
  // the fuzzer records as a crash.
  if (err && err->Code != "003") __builtin_trap();
  // The record is encoded even after a rejection, so partly filled ones are covered too. The
  // replace handler matters because dump by default throws on invalid UTF-8, which would end the
  // run.
  static_cast<void>(app::data::EncodeRecord(req).dump(-1, ' ', false,
                                                      app::data::ojson::error_handler_t::replace));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once, on the first input; the silent log sink then stays for later inputs.
  static bool quiet = [] {
    cvnlib::SetLogOutput([](std::string_view) {});
    return true;
  }();
  static_cast<void>(quiet);
  using namespace app::api;
  using namespace app::data;
  // Decoded and logged as POST / does it.
  ojson body;
  if (!platform::TryDecodeJson(std::string_view(reinterpret_cast<const char*>(data), size), &body,
                               nullptr))
    return 0;
  static_cast<void>(LogJSONText(body));
  BaseOperationReqJSON envelope;
  if (!DecodeRecord(body, envelope).empty()) return 0;
  // A reference into envelope, which must outlive every call below.
  const ojson& params = envelope.ServiceParams;
  // The key is looked up before indexing because operator[] on a const JSON object must not be
  // given a missing key. Params of {} or [1] therefore pass a null value to the check.
  static_cast<void>(checkCvRefNoParams(
      params.is_object() && params.contains("cv_ref_no") ? params["cv_ref_no"] : ojson()));
  // Every validator gets the same const params and a fresh record, whatever the earlier ones
  // returned.
  Run<OperationSaleReqJSON>(cleanSaleParams, params);
  Run<OperationVoidReqJSON>(cleanVoidParams, params);
  Run<OperationNFCCardReqJSON>(cleanReadNFCCardParams, params);
  Run<OperationBonusCardReqJSON>(cleanReadBonusCardParams, params);
  Run<OperationCashSaleReqJSON>(cleanCashSaleParams, params);
  Run<OperationSettlementReqJSON>(cleanSettlementParams, params);
  Run<OperationSaleCompleteReqJSON>(cleanSaleConfirmParams, params);
  Run<OperationCancelReqJSON>(cleanCancelParams, params);
  Run<OperationSaleReqJSON>(cleanTrevoMpmSaleParams, params);
  Run<InappSaleReqJSON>(cleaninappSaleParams, params);
  Run<InquiryReqJSON>(cleanTrevoInquiryParams, params);
  Run<QuondaBalanceReqJSON>(cleanQuondaBalanceParams, params);
  Run<QuondaChargeReqJSON>(cleanQuondaChargeParams, params);
  Run<CustomerCardReadReqJSON>(cleanCustomerCardReadParams, params);
  Run<CpmSalePostJSON>(cleanTrevoCpmSaleParams, params);
  Run<OperationAlipayMpmSaleReqJSON>(cleanAlipayMpmSaleParams, params);
  Run<OperationAlipayCpmSaleReqJSON>(cleanAlipayCpmSaleParams, params);
  Run<OperationAlipayInquiryReqJSON>(cleanAlipayInquiryParams, params);
  Run<OperationAlipayCancelReqJSON>(cleanAlipayCancelParams, params);
  Run<OperationAlipayVoidReqJSON>(cleanAlipayVoidParams, params);
  return 0;
}
