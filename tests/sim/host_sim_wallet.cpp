// Wallet-order routes of the simulated host.
#include "sim/host_sim_wallet.hpp"

#include <mutex>

#include "sim/host_sim.hpp"

namespace sim {

using nlohmann::ordered_json;

// Held by shared_ptr and captured by the handlers that need it, so these stay valid after the
// WalletHost is gone. The mutex guards all the other members, since tests change them while
// requests are served.
struct WalletHost::State {
  mutable std::mutex mu;
  std::vector<std::string> statuses;
  ordered_json finished = DefaultFinishedFields();
  ordered_json created = {{"paymentId", kWalletPaymentId},
                          {"paymentRequestId", kWalletPaymentRequestId}};
  std::function<void()> hook;
  int polls = 0;
};

ordered_json WalletHost::DefaultFinishedFields() {
  return {{"resp_code", "000"},
          {"resp_msg", "Paid"},
          {"date_time", "2026-12-21 10:00:00"},
          {"date_txn", "20261221"},
          {"pan", "949612******1234"},
          {"rrn", "123456789012"},
          {"approval_code", "A1B2C3"},
          {"extra_head", "Thank you"},
          {"extra_line", "Wallet: Demo"}};
}

namespace {

// Sealed when the request came sealed, a plain reply otherwise.
HostReply Accept(const HostRequest& r, ordered_json ret) {
  if (!r.opened.is_null()) return HostReply::Sealed(std::move(ret));
  return HostReply::Json({{"status_code", "ok"}, {"ret", ret}, {"msg", ordered_json::object()}});
}

}  // namespace

// Create and short_check read the shared state, while cancel and pos_confirm answer with fixed
// text and change nothing, so a cancelled order keeps its scripted statuses.
WalletHost::WalletHost(HostSim& host) : state_(std::make_shared<State>()) {
  auto st = state_;
  host.Route("/v1/api/create", [st](const HostRequest& r, HostSim&) {
    std::lock_guard<std::mutex> lk(st->mu);
    return Accept(r, st->created);
  });
  host.Route("/v1/api/short_check", [st](const HostRequest& r, HostSim&) {
    std::function<void()> hook;
    std::string status = "pending";
    ordered_json finished;
    {
      // Everything this poll needs is copied out under the lock, which ends before the hook runs.
      std::lock_guard<std::mutex> lk(st->mu);
      const size_t i = static_cast<size_t>(st->polls++);
      // The poll count picks the status, and the last one repeats: with {"pending", "finished"}
      // the third poll has i = 2, min(2, 1) = 1, so "finished" again. An empty list stays
      // "pending", which also keeps size() - 1 from wrapping.
      if (!st->statuses.empty()) status = st->statuses[std::min(i, st->statuses.size() - 1)];
      hook = st->hook;
      finished = st->finished;
    }
    // Called without the lock, so the hook may itself call SetStatuses or Polls without a
    // deadlock. This poll's status is already chosen, so what the hook changes shows from the next
    // poll on.
    if (hook) hook();
    // "error" is no order status: it makes the poll fail at HTTP level.
    if (status == "error") return HostReply::Status(500);
    ordered_json ret = {{"order_status", status}};
    // Merged over the status, so an "order_status" among the finished fields would replace it.
    if (status == "finished") ret.update(finished);
    return Accept(r, ret);
  });
  host.Route("/v1/api/cancel", [](const HostRequest& r, HostSim&) {
    return Accept(r, {{"order_status", "cancelled"}});
  });
  host.Route("/v1/api/pos_confirm", [](const HostRequest& r, HostSim&) {
    return Accept(r, {{"order_status", "confirmed"}});
  });
}

// The poll count is not reset. After three polls a new list of two starts at its last entry.
void WalletHost::SetStatuses(std::vector<std::string> statuses) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->statuses = std::move(statuses);
}

void WalletHost::SetFinishedFields(ordered_json ret) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->finished = std::move(ret);
}

void WalletHost::SetCreateFields(ordered_json ret) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->created = std::move(ret);
}

// An empty function removes the hook.
void WalletHost::OnPoll(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->hook = std::move(hook);
}

// Counts the polls that ended in a 500 as well.
int WalletHost::Polls() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->polls;
}

}  // namespace sim
