// The kiosk split card transaction.
#include "app/operation/kiosk_split.hpp"

#include "app/data/current_proc.hpp"
#include "app/ecr/builders_payment.hpp"
#include "app/ecr/tag_validation.hpp"
#include "app/serial/serial_link.hpp"

namespace app::operation {

namespace {

using cvnlib::DataElementList;
using cvnlib::Err;

// The ids the current operation holds: D862 (when set), DB29, DB2A.
void AddCurrentIds(std::map<std::string, std::string>& values) {
  // One snapshot supplies all three ids, so they belong to the same moment even if the current
  // operation changes while the map is being filled.
  const data::CurrentProc p = data::GlCurrentProc().Snapshot();
  if (!p.PrgName.empty()) values["D862"] = p.PrgName;
  values["DB29"] = p.TerminalID;
  values["DB2A"] = p.MerchantID;
}

// The dialogue of one step; the reply joins what the builder's host check left in `ret`.
Err Step(const OperationSpec& spec, const DataElementList& request,
         BaseStringResponseJSON& result) {
  // The guard is taken after the request is built and held until RunOperation returns, so the link
  // is locked for the dialogue and not for the builder's work.
  serial::LinkGuard link;
  return RunOperation(spec, spec.Label, request, result, RetTiming::Keep);
}

using SaleBuilder = Err (*)(const OperationSaleReqJSON&, BaseStringResponseJSON&, DataElementList&);

// The three sale steps differ in the row name and the builder; the order here is shared.
// Registration and tag checks come first, so a refused value ends the step before the builder
// runs, and a builder error ends it before the link is locked.
Err SaleStep(const char* name, SaleBuilder build, const OperationSaleReqJSON& req,
             BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf(name);
  if (Err err = CheckRegistered()) return err;
  std::map<std::string, std::string> values = {
      {"DB04", req.Amount}, {"DB81", req.CvRefNo}, {"DBE2", req.VatpsBillType}};
  if (!req.Pan.empty()) values["DB02"] = req.Pan;
  AddCurrentIds(values);
  // The map exists for this check. The request itself is filled by the builder from `req`, so a
  // tag added to a builder needs an entry here as well to be checked.
  if (Err err = ecr::CleanTags(values)) return err;
  DataElementList request;
  if (Err err = build(req, result, request)) return err;
  return Step(spec, request, result);
}

}  // namespace

Err ThreeStepInsertCard(const OperationSaleReqJSON& req, BaseStringResponseJSON& result) {
  return SaleStep("ThreeStepInsertCard", ecr::PrepareInsertCardAppData, req, result);
}

Err ThreeStepInsertPin(const OperationSaleReqJSON& req, BaseStringResponseJSON& result) {
  return SaleStep("ThreeStepInsertPin", ecr::PrepareInsertPinAppData, req, result);
}

Err TreeStepProcessTransaction(const OperationSaleReqJSON& req, BaseStringResponseJSON& result) {
  return SaleStep("TreeStepProcessTransaction", ecr::PrepareProcessTxnAppData, req, result);
}

// Follows the order of SaleStep but has no sale request: the reference number and the current ids
// are what gets checked, and the builder takes its two values directly.
Err TreeStepCancelTxn(std::string_view cvRefNo, std::string_view prgName,
                      BaseStringResponseJSON& result) {
  const OperationSpec& spec = SpecOf("TreeStepCancelTxn");
  if (Err err = CheckRegistered()) return err;
  std::map<std::string, std::string> values = {{"DB81", std::string(cvRefNo)}};
  AddCurrentIds(values);
  if (Err err = ecr::CleanTags(values)) return err;
  DataElementList request;
  if (Err err = ecr::PrepareCancelTxnAppData(cvRefNo, prgName, result, request)) return err;
  return Step(spec, request, result);
}

}  // namespace app::operation
