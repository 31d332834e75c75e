// Host-only wallet and loyalty routes of the simulated host: the customer-code order
// "/v1/api/payment_code_v2", the merchant QR order "/v1/api/create", the order poll
// "/v1/api/short_check" answering a scripted sequence, and the loyalty card and car checks.
// Installed on one host by constructing HostOnlyWalletHost (scripted replies still come first).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {

class HostSim;

inline constexpr const char* kHostOnlyHostTxnId = "HOST-TXN-77";
inline constexpr const char* kHostOnlyOrderId = "ORD-501";

class HostOnlyWalletHost {
 public:
  explicit HostOnlyWalletHost(HostSim& host);

  // The poll answers in order; the last one repeats. Kinds: "pending" (resp_code "000",
  // order_status "pending"), "finished" (the finished members), "declined" (resp_code "051"),
  // "error" (HTTP 500), "never" (pending for good). The default is {"never"}.
  void SetShortChecks(std::vector<std::string> kinds);
  // The members of a "finished" answer (order_status and resp_code "000" are added).
  void SetFinishedFields(nlohmann::ordered_json ret);
  // The opened reply of "/v1/api/payment_code_v2" ({"resp_code":"000","resp_msg":"Created"}).
  void SetCpmOrderReply(nlohmann::ordered_json ret);
  // The opened reply of "/v1/api/create"; a member "paymentRequestId" of null is replaced by
  // the request's payment_request_id.
  void SetMpmOrderReply(nlohmann::ordered_json ret);
  // The opened replies of the loyalty card and car checks.
  void SetLoyaltyReply(nlohmann::ordered_json ret);
  void SetCarReply(nlohmann::ordered_json ret);
  int Polls() const;

  static nlohmann::ordered_json DefaultFinishedFields();
  static nlohmann::ordered_json DefaultMpmOrderReply();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sim
