// The maintenance API.
#include "app/api/maintenance/collector.hpp"

#include <cstdio>

#include "app/api/index_view.hpp"
#include "app/api/responses.hpp"
#include "app/data/app_info.hpp"
#include "app/data/operation_records.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/hw/creator_dispenser.hpp"
#include "app/kiosk/device_status.hpp"
#include "app/kiosk/kiosk_ops.hpp"
#include "app/operation/self_update.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "platform/process_runner.hpp"

namespace app::api::maintenance {

namespace {

using cvnlib::Err;
using data::ojson;

constexpr const char* kApproved = "000";
constexpr const char* kTextTestOk = "Амжилттай";
constexpr const char* kLabelUpdate = "FWD";

void AnswerEnvelope(Context& c, bool status, nlohmann::json response) {
  data::BaseOperationRespJSON r;
  r.Status = status;
  r.Response = std::move(response);
  c.JSON(200, data::ToJSON(r));
}

void AnswerError(Context& c, const cvnlib::BaseErrorType& err) {
  c.JSON(200, data::ToJSON(ErrorToResponse(err)));
}

// The kiosk context's dispenser becomes a new Creator dispenser, which takes the configured
// dispenser port when it first connects.
void ReplaceDispenser() {
  auto slot = hw::GlCurrent().Dispenser();
  slot.Replace(std::make_unique<hw::CreatorDispenser>());
}

}  // namespace

void CollectorViewV1(Context& c) {
  platform::GetClock().SleepFor(kCollectorWait);
  // The calling program belongs to this request only: the current-operation record is the
  // cash register's, whatever runs there now.
  const std::string program = CallerProgramName(c);
  data::BaseOperationReqJSON req;
  {
    ojson body;
    try {
      body = ojson::parse(c.Body(), [](int depth, ojson::parse_event_t, ojson&) {
        if (depth > 16) throw std::invalid_argument("json: the body nests too deeply");
        return true;
      });
    } catch (const std::exception&) {
      return AnswerError(c, cvnlib::NewErrByCode(kErrBadEnvelope, kTextBadEnvelope));
    }
    if (!data::DecodeRecord(body, req).empty())
      return AnswerError(c, cvnlib::NewErrByCode(kErrBadEnvelope, kTextBadEnvelope));
  }
  cvnlib::LOGDebug("*** CollectorViewV1 postData.ServiceName : %s", req.ServiceName);

  const std::string& service = req.ServiceName;
  if (service == "skey") {
    ReplaceDispenser();
    data::HwBaseResult result;
    if (Err err = hw::SyncKey(result)) {
      (void)hw::CancelAll();
      errorToHwResponse(result, *err);
    }
    c.JSON(200, data::ToJSON(result));
    return;
  }
  if (service == "test") {
    ReplaceDispenser();
    data::HwBaseResult result;
    result.Status = true;
    result.Ret["response_code"] = kApproved;
    result.Ret["response_msg"] = kTextTestOk;
    c.JSON(200, data::ToJSON(result));
    return;
  }
  if (service == "status") {
    data::BaseOperationRespJSON resp;
    if (Err err = hw::StatusOperation(req, resp)) {
      cvnlib::LOGError("Status error : %s", *err);
      // A failed status query may leave a device port open or a card in the reader.
      (void)hw::CancelAll();
      return AnswerError(c, *err);
    }
    resp.Status = true;
    c.JSON(200, data::ToJSON(resp));
    return;
  }
  if (service == "update") {
    std::fputs((platform::ExecutablePath() + "\n").c_str(), stdout);
    std::fflush(stdout);
    // The update restarts the bridge itself once it holds the operation lock. The check names
    // the calling program ("FWD" without one) in its own requests only, and logs its own
    // failure ("Check update Result %s").
    const operation::SelfUpdateResult r =
        operation::UpdateCheck(program.empty() ? std::string(kLabelUpdate) : program);
    if (r.err) return AnswerError(c, *r.err);
    return AnswerEnvelope(c, true, {{"response_code", kApproved}});
  }
  if (service == "version") return AnswerEnvelope(c, true, {{"version", data::GlVersion()}});
  AnswerEnvelope(
      c, false,
      {{"response_code", kErrUnknownService}, {"response_msg", service + kTextUnknownService}});
}

void RegisterMaintenanceRoutes(Router& router) {
  router.POST("/fwd", CollectorViewV1, "CollectorViewV1");
}

}  // namespace app::api::maintenance
