// Alipay routes of the simulated host: the MPM order, the CPM payment, the inquiry, the cancel
// and the refund, each answering a sealed reply. Installed on one host by constructing AlipayHost
// (scripted replies still come first).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace sim {

class HostSim;

inline constexpr const char* kAlipayPaymentId = "ALI-PAY-1";
inline constexpr const char* kAlipayPaymentRequestId = "ALI-PRQ-1";
inline constexpr const char* kAlipayQrCode = "https://qr.alipay.example/281000";

class AlipayHost {
 public:
  explicit AlipayHost(HostSim& host);

  // result.resultStatus of every answer ("S" by default).
  void SetResultStatus(std::string status);
  // Whether the MPM order carries a code detail (true by default).
  void SetMpmCodeDetail(bool present);
  // The opened reply of the inquiry (DefaultInquiry("finished") by default).
  void SetInquiryReply(nlohmann::ordered_json reply);

  // An inquiry reply with the given order_status and every member set.
  static nlohmann::ordered_json DefaultInquiry(const std::string& orderStatus);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sim
