// The card-first sale and the pre-authorisation operations.
#include "app/operation/card_first.hpp"

#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/ecr/builders_payment.hpp"
#include "app/ecr/tag_validation.hpp"
#include "cvnlib/log.hpp"

namespace app::operation {

namespace {

using cvnlib::DataElementList;
using cvnlib::Err;

using Builder = Err (*)(const OperationSaleReqJSON&, BaseStringResponseJSON&, DataElementList&);

// The operations of the card-first sale and of the pre-authorisation family each hand one row of
// this type to Run, which does the work they share. Run checks the registration, gathers the
// request's values into a map for the tag check, lets the row's builder fill the element list and
// passes that list to RunOperation. The row's name picks the operation's spec, and its two flags
// switch single steps on. The first step that fails returns its error, and the later ones do not
// run.
struct Variant {
  const char* name;
  Builder build;
  bool checksRrn;        // DB25 joins the value map
  bool saleSideEffects;  // the food-coupon rule, loyalty data and the timing lines
};

// The value map serves the tag check alone: the builder reads `req` itself, so what CleanTags does
// to the map never reaches the message.
Err Run(const Variant& v, const OperationSaleReqJSON& req, BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf(v.name);
  LogPostData(req);
  if (!v.saleSideEffects) cvnlib::LOGDebug("postData.VatpsBillType : %s", req.VatpsBillType);
  if (Err err = CheckRegistered()) return err;
  const data::SysConfigData config = data::ReadConfig();
  auto values = SaleValueMap(req, config.AppSettings.TerminalID, config.AppSettings.MerchantID);
  // DB25 has to be in the map before CleanTags runs, or the RRN would go unchecked.
  if (v.checksRrn) values["DB25"] = req.Rrn;
  if (Err err = ecr::CleanTags(values)) return err;
  if (v.saleSideEffects) {
    // The coupon rule comes first, so a refused request leaves no loyalty data behind for the
    // current operation.
    if (Err err = CheckFoodTalon(req)) return err;
    KeepLoyaltyAndAdditionalData(req);
    data::GlCurrentProc().ShowTiming("Finish Validators");
  }
  DataElementList request;
  if (Err err = v.build(req, result, request)) return err;
  if (v.saleSideEffects) data::GlCurrentProc().ShowTiming("Prepare End");
  return RunOperation(spec, spec.Label, request, result);
}

}  // namespace

Err InsertCardTxn(const OperationSaleReqJSON& req, BaseStringResponseJSON& result) {
  return Run({"InsertCardTxn", ecr::PrepareInsertCardSaleAppData, false, false}, req, result);
}

Err InsertPinTxn(const OperationSaleReqJSON& req, BaseStringResponseJSON& result) {
  return Run({"InsertPinTxn", ecr::PrepareInsertPinGsAppData, false, true}, req, result);
}

Err PreAuthTransaction(const OperationSaleReqJSON& req, BaseStringResponseJSON& result) {
  return Run({"PreAuthTransaction", ecr::PreparePreAuthAppData, false, true}, req, result);
}

Err PreAuthCompTransaction(const OperationSaleReqJSON& req, BaseStringResponseJSON& result) {
  return Run({"PreAuthCompTransaction", ecr::PreparePreAuthCompAppData, true, true}, req, result);
}

Err PreAuthDirectCompTransaction(const OperationSaleReqJSON& req, BaseStringResponseJSON& result) {
  return Run({"PreAuthDirectCompTransaction", ecr::PreAuthDirectCompAppData, true, true}, req,
             result);
}

Err PreAuthCancelTransaction(const OperationSaleReqJSON& req, BaseStringResponseJSON& result) {
  return Run({"PreAuthCancelTransaction", ecr::PreparePreAuthCancelAppData, false, true}, req,
             result);
}

}  // namespace app::operation
