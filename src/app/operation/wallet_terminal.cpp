// The wallet, prepaid-card and loyalty-scheme operations through the terminal.
#include "app/operation/wallet_terminal.hpp"

#include "app/data/config.hpp"
#include "app/ecr/builders_payment.hpp"
#include "app/ecr/tag_validation.hpp"
#include "app/serial/serial_link.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"

namespace app::operation {

namespace {

using cvnlib::DataElementList;
using cvnlib::Err;

using SaleBuilder = Err (*)(const OperationSaleReqJSON&, BaseStringResponseJSON&, DataElementList&);

// The two merchant-presented QR sales: the registration data's terminal id is checked (not
// the configuration's), no food-coupon rule.
Err MpmSale(const char* name, SaleBuilder build, const OperationSaleReqJSON& req,
            BaseStringResponseJSON& result) {
  // The name is the lookup key for the operation's spec, whose label then goes to RunOperation, so
  // each wrapper has to pass the name its own spec is found under.
  const OperationSpec& spec = SpecOf(name);
  LogPostData(req);
  cvnlib::LOGDebug("postData.VatpsBillType : %s", req.VatpsBillType);
  if (Err err = CheckRegistered()) return err;
  // Taken once into a local, after the registered check, so a terminal that fails that check
  // returns before the configuration is read.
  const data::SysConfigData config = data::ReadConfig();
  // The two ids come from different places: the terminal id from the registration data, the
  // merchant id from this configuration. A tag error returns here, before anything is kept, built
  // or sent.
  if (Err err = ecr::CleanTags(
          SaleValueMap(req, data::GlCvSettingData().TerminalID, config.AppSettings.MerchantID))) {
    return err;
  }
  // Runs only for a request whose tags passed, so a rejected sale does not reach it. It comes
  // before the build, so a build error returns with this step already done.
  KeepLoyaltyAndAdditionalData(req);
  DataElementList request;
  // The builder also gets the result and may fill it. It runs before the link is taken, so a
  // request that cannot be built never makes another thread wait for the terminal.
  if (Err err = build(req, result, request)) return err;
  // Held until the function returns, across the whole dialogue. The lock counts depth per thread,
  // so the byte-level calls inside can take it again: depth goes 1, 2, back to 1, and other
  // threads stay out between frames.
  serial::LinkGuard link;
  return RunOperation(spec, spec.Label, request, result);
}

// The registered operations whose builder takes texts.
template <class Build>
Err Registered(const char* name, Build build, BaseStringResponseJSON& result,
               bool logDialogueError = false, const std::function<void()>& after = {}) {
  // Shared path for the voids, the customer-presented sale and the prepaid operations. Unlike
  // MpmSale it checks no tags and takes no link guard of its own around the dialogue.
  const OperationSpec& spec = SpecOf(name);
  if (Err err = CheckRegistered()) return err;
  DataElementList request;
  // The callable receives only the request list; the texts and the result reach the ecr builder
  // through the lambda's captures.
  if (Err err = build(request)) return err;
  Err err =
      RunOperation(spec, spec.Label, request, result, RetTiming::BeforeDialogue, nullptr, after);
  // Covers only errors from RunOperation; a failed registered check or build has already returned
  // above without this line.
  if (err && logDialogueError) cvnlib::LOGError("**** err : %v\n", *err);
  return err;
}

// The builder takes no input and cannot report an error, so the dialogue's outcome is the only
// one, and its error is logged as well as returned.
Err Vyk(const char* name, DataElementList (*build)(), BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf(name);
  Err err = RunOperation(spec, spec.Label, build(), result);
  if (err) cvnlib::LOGError("**** err : %v\n", *err);
  return err;
}

}  // namespace

Err TrevoMpmSaleQrTransaction(const OperationSaleReqJSON& req, BaseStringResponseJSON& result) {
  return MpmSale("TrevoMpmSaleQrTransaction", ecr::PrepareTrevoMpmSaleQrAppData, req, result);
}

Err TrevoMpmSaleTransaction(const OperationSaleReqJSON& req, BaseStringResponseJSON& result) {
  return MpmSale("TrevoMpmSaleTransaction", ecr::PrepareTrevoMpmSaleAppData, req, result);
}

Err TxnTrevoInquiryByteData(std::string_view qrData, std::string_view cvRefNo,
                            std::string_view paymentRequestId, BaseStringResponseJSON& result) {
  // Owning copies made for the log line only; the request below is built from the original views.
  data::InquiryReqJSON shown{std::string(qrData), std::string(cvRefNo),
                             std::string(paymentRequestId)};
  // Masked before it reaches the log, since the record carries the QR data and payment references.
  cvnlib::LOGDebug("postData : %+v\n", cvnlib::MaskJson(data::EncodeRecord(shown)));
  const OperationSpec& spec = SpecOf("TxnTrevoInquiryByteData");
  if (Err err = CheckRegistered()) return err;
  DataElementList request;
  // The ecr qualifier selects the builder, which has the same name as this function and takes the
  // request list as an extra argument.
  if (Err err = ecr::TxnTrevoInquiryByteData(qrData, cvRefNo, paymentRequestId, result, request)) {
    return err;
  }
  // Same order as in MpmSale: build first, then hold the link for the dialogue.
  serial::LinkGuard link;
  return RunOperation(spec, spec.Label, request, result);
}

Err TrevoMpmVoidQrTransaction(std::string_view traceNo, std::string_view cvRefNo, std::string_view,
                              std::string_view, std::string_view, std::string_view,
                              BaseStringResponseJSON& result) {
  return Registered(
      "TrevoMpmVoidQrTransaction",
      [&](DataElementList& out) {
        return ecr::PrepareTrevoMpmVoidQrAppData(traceNo, cvRefNo, result, out);
      },
      result);
}

// Here the third text, the QR data, is named and passed to the builder; in the QR void above that
// position is ignored.
Err TrevoMpmVoidTransaction(std::string_view traceNo, std::string_view cvRefNo,
                            std::string_view qrData, std::string_view, std::string_view,
                            std::string_view, BaseStringResponseJSON& result) {
  return Registered(
      "TrevoMpmVoidTransaction",
      [&](DataElementList& out) {
        return ecr::PrepareTrevoMpmVoidAppData(traceNo, cvRefNo, qrData, result, out);
      },
      result);
}

// Amount comes before the reference number here, while the prepaid charge and cancel take them the
// other way round. Both are string views, so swapped arguments still compile.
Err TrevoCpmSaleTransaction(std::string_view amount, std::string_view cvRefNo,
                            std::string_view paymentToken, std::string_view saleType,
                            std::string_view, BaseStringResponseJSON& result) {
  // The trailing true turns on the dialogue error log; the other callers of Registered leave it
  // off.
  return Registered(
      "TrevoCpmSaleTransaction",
      [&](DataElementList& out) {
        return ecr::PrepareTrevoCpmSaleAppData(amount, cvRefNo, paymentToken, saleType, result,
                                               out);
      },
      result, true);
}

Err QuondaBalanceTransaction(std::string_view cvRefNo, BaseStringResponseJSON& result) {
  return Registered(
      "QuondaBalanceTransaction",
      [&](DataElementList& out) { return ecr::PrepareQuondaBalanceAppData(cvRefNo, result, out); },
      result);
}

Err QuondaChargeTransaction(std::string_view cvRefNo, std::string_view amount,
                            BaseStringResponseJSON& result) {
  return Registered(
      "QuondaChargeTransaction",
      [&](DataElementList& out) {
        return ecr::PrepareQuondaChargeAppData(cvRefNo, amount, result, out);
      },
      result, false,
      [&] {
        // The result is captured by reference, so the log shows what it holds when the callback
        // runs, not when it was created.
        cvnlib::LOGDebug("MultiStepOperation out. : %v",
                         cvnlib::MaskJson(nlohmann::ordered_json(result)));
      });
}

Err QuondaCancelTransaction(std::string_view cvRefNo, std::string_view amount,
                            BaseStringResponseJSON& result) {
  return Registered(
      "QuondaCancelTransaction",
      [&](DataElementList& out) {
        return ecr::PrepareQuondaCancelAppData(cvRefNo, amount, result, out);
      },
      result);
}

Err VykPingTransaction(BaseStringResponseJSON& result) {
  return Vyk("VykPingTransaction", ecr::PrepareVykPingData, result);
}
Err VykParamsTransaction(BaseStringResponseJSON& result) {
  return Vyk("VykParamsTransaction", ecr::PrepareVykParamsData, result);
}
Err VykSendTransaction(BaseStringResponseJSON& result) {
  return Vyk("VykSendTransaction", ecr::PrepareVykSendData, result);
}
Err VykInitTransaction(BaseStringResponseJSON& result) {
  return Vyk("VykInitTransaction", ecr::PrepareVykInitData, result);
}
Err VykGetInfoTransaction(BaseStringResponseJSON& result) {
  return Vyk("VykGetInfoTransaction", ecr::PrepareVykGetInfoData, result);
}
Err VykPrintTransaction(BaseStringResponseJSON& result) {
  return Vyk("VykPrintTransaction", ecr::PrepareVykPrintParamsData, result);
}

}  // namespace app::operation
