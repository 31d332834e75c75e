// Host-only wallet and loyalty routes of the simulated host.
#include "sim/host_sim_wallet_hostonly.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "sim/host_sim.hpp"

namespace sim {

using nlohmann::ordered_json;

// The route lambdas hold this through their own shared_ptr, so the replies keep working when the
// HostOnlyWalletHost that installed them is destroyed before the host. The members after mu are
// read and written with mu held.
struct HostOnlyWalletHost::State {
  mutable std::mutex mu;
  std::vector<std::string> kinds{"never"};
  ordered_json finished = DefaultFinishedFields();
  ordered_json cpmOrder = {{"resp_code", "000"}, {"resp_msg", "Created"}};
  ordered_json mpmOrder = DefaultMpmOrderReply();
  ordered_json loyalty = {{"card_number", "9496001122334455"}, {"balance", 1250}};
  ordered_json car = {{"car_id", "CAR-17"}, {"status", "active"}};
  int polls = 0;
};

// Holds neither order_status nor resp_code, because the short_check route puts those two in front
// of these members.
ordered_json HostOnlyWalletHost::DefaultFinishedFields() {
  return {{"resp_msg", "Approved"},
          {"amount", "1029"},
          {"serial", "WALLET-READER-3"},
          {"approval_code", "A1B2C3"},
          {"rrn", "634512345678"},
          {"masked_pan", "949612******1234"},
          {"pan", "9496120011221234"},
          {"emv_data", "9F2608A1B2C3D4E5F60718"},
          {"pin_block", "0412AC89FFEEDDCC"},
          {"ebarimt", "EB-1"},
          {"ebarimt_phone", "99119911"},
          {"_id", kHostOnlyHostTxnId},
          {"tb_status", ""},
          {"has_tb_loyalty", "1"},
          {"tb_card_id", "TB-1"},
          {"tb_description", "d"},
          {"tb_loyalty_provider_name", "p"},
          {"tb_loyalty_type", "t"},
          {"tb_no_txn_amount", "0"},
          {"tb_total_lp", "10"},
          {"tb_txn_id", "TX"},
          {"tb_usable_lp", "5"},
          {"tb_yes_txn_amount", "0"}};
}

// The null paymentRequestId is a marker: the create route fills it with the id of the request it
// answers.
ordered_json HostOnlyWalletHost::DefaultMpmOrderReply() {
  return {{"resp_code", "000"},
          {"resp_msg", "Order created"},
          {"paymentRequestId", nullptr},
          {"order_id", kHostOnlyOrderId}};
}

HostOnlyWalletHost::HostOnlyWalletHost(HostSim& host) : state_(std::make_shared<State>()) {
  // The lambdas capture this local copy by value. Capturing this instead would leave them dangling
  // once the object is gone.
  auto st = state_;
  host.Route("/v1/api/payment_code_v2", [st](const HostRequest&, HostSim&) {
    std::lock_guard<std::mutex> lk(st->mu);
    return HostReply::Sealed(st->cpmOrder);
  });
  host.Route("/v1/api/create", [st](const HostRequest& r, HostSim&) {
    ordered_json ret;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      // The reply is copied before it is edited, so the stored one keeps its null and the next
      // order gets its own id.
      ret = st->mpmOrder;
    }
    // A member that is absent or not null is sent as the test set it, so a test can script a
    // missing or different id. The is_object() check is needed because value() throws on any other
    // JSON type; such a request gets an empty id.
    if (auto it = ret.find("paymentRequestId"); it != ret.end() && it->is_null())
      *it = r.opened.is_object() ? r.opened.value("payment_request_id", "") : "";
    return HostReply::Sealed(std::move(ret));
  });
  host.Route("/v1/api/short_check", [st](const HostRequest&, HostSim&) {
    std::string kind;
    ordered_json finished;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      const size_t i = static_cast<size_t>(st->polls++);
      // With kinds {"pending", "finished"}, poll 0 gives "pending", poll 1 "finished", and poll 2
      // takes min(2, 1) = 1, "finished" again. The empty case is tested first, as size() - 1 would
      // wrap round there.
      kind = st->kinds.empty() ? "never" : st->kinds[std::min(i, st->kinds.size() - 1)];
      finished = st->finished;
    }
    // "pending", "never" and any unknown kind match none of the tests below and get the waiting
    // reply at the end.
    if (kind == "error") return HostReply::Status(500);
    if (kind == "declined")
      return HostReply::Sealed(
          {{"resp_code", "051"}, {"resp_msg", "Insufficient funds"}, {"order_status", "declined"}});
    if (kind == "finished") {
      ordered_json ret = {{"resp_code", "000"}, {"order_status", "finished"}};
      // update() overwrites equal keys, so the test's fields can replace even resp_code and
      // order_status.
      ret.update(finished);
      return HostReply::Sealed(std::move(ret));
    }
    return HostReply::Sealed({{"resp_code", "000"},
                              {"resp_msg", "Waiting"},
                              {"order_status", "pending"},
                              {"_id", kHostOnlyHostTxnId}});
  });
  host.Route("/v1/api/loyalty_card", [st](const HostRequest&, HostSim&) {
    std::lock_guard<std::mutex> lk(st->mu);
    return HostReply::Sealed(st->loyalty);
  });
  host.Route("/v1/api/check_car", [st](const HostRequest&, HostSim&) {
    std::lock_guard<std::mutex> lk(st->mu);
    return HostReply::Sealed(st->car);
  });
}

void HostOnlyWalletHost::SetShortChecks(std::vector<std::string> kinds) {
  std::lock_guard<std::mutex> lk(state_->mu);
  // The poll counter runs on: a script set after two polls is entered at its third kind.
  state_->kinds = std::move(kinds);
}
void HostOnlyWalletHost::SetFinishedFields(ordered_json ret) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->finished = std::move(ret);
}
void HostOnlyWalletHost::SetCpmOrderReply(ordered_json ret) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->cpmOrder = std::move(ret);
}
void HostOnlyWalletHost::SetMpmOrderReply(ordered_json ret) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->mpmOrder = std::move(ret);
}
void HostOnlyWalletHost::SetLoyaltyReply(ordered_json ret) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->loyalty = std::move(ret);
}
void HostOnlyWalletHost::SetCarReply(ordered_json ret) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->car = std::move(ret);
}
int HostOnlyWalletHost::Polls() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  // Counts each short_check request, those answered with HTTP 500 included.
  return state_->polls;
}

}  // namespace sim
