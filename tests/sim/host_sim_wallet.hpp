// Wallet-order routes of the simulated host: "/v1/api/create" makes an order,
// "/v1/api/short_check" reports the next order status of a sequence (a status "error" is an
// HTTP 500), "/v1/api/cancel" and "/v1/api/pos_confirm" accept. A hook runs at every poll, so
// a test can move its fake clock on as the polls go.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {

class HostSim;

inline constexpr const char* kWalletPaymentId = "PAY-1";
inline constexpr const char* kWalletPaymentRequestId = "PRQ-1";

class WalletHost {
 public:
  // Installs the routes on the host (scripted replies of these paths still come first).
  explicit WalletHost(HostSim& host);

  // The statuses the polls report in order; the last one repeats ("pending" when none).
  void SetStatuses(std::vector<std::string> statuses);
  // The members of the reply of a "finished" poll besides order_status.
  void SetFinishedFields(nlohmann::ordered_json ret);
  // The create reply's members (paymentId and paymentRequestId by default).
  void SetCreateFields(nlohmann::ordered_json ret);
  // Runs at each poll, before it is answered.
  void OnPoll(std::function<void()> hook);
  int Polls() const;

  // The finished reply's members by default.
  static nlohmann::ordered_json DefaultFinishedFields();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sim
