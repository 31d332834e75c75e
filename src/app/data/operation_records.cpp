/*
 * Builds the JSON of the operation replies. The two ordered forms emit keys in the sequence they
 * are assigned here, while the Exception form uses plain nlohmann::json, which sorts its keys.
 */
#include "app/data/operation_records.hpp"

namespace app::data {

ojson ToJSON(const BaseOperationRespJSON& r) {
  ojson j = ojson::object();
  j["status"] = r.Status;
  j["response"] = r.Response;
  return j;
}

nlohmann::json ToJSON(const OperationRespException& r) {
  return nlohmann::json{{"Exception",
                         {{"ErrorCode", r.Exception.ErrorCode},
                          {"ErrorMessage", r.Exception.ErrorMessage},
                          {"TerminalId", r.Exception.TerminalId}}}};
}

ojson ToJSON(const HwBaseResult& r) {
  ojson j = ojson::object();
  // Starting from an explicit object makes an empty Ret come out as {} and not as null.
  ojson response = ojson::object();
  for (const auto& [k, v] : r.Ret) response[k] = v;
  j["response"] = std::move(response);
  j["status"] = r.Status;
  if (!r.Msg.empty()) {
    ojson msg = ojson::object();
    for (const auto& [k, v] : r.Msg) msg[k] = v;
    j["msg"] = std::move(msg);
  }
  return j;
}

}  // namespace app::data
