// Alipay routes of the simulated host.
#include "sim/host_sim_alipay.hpp"

#include <mutex>
#include <utility>

#include "sim/host_sim.hpp"

namespace sim {

using nlohmann::ordered_json;

// Answers the five Alipay paths with fixed payment data; a test chooses just the result status,
// whether a code detail is present, and the inquiry reply. The constructor registers lambdas that
// share ownership of one State instead of pointing at the AlipayHost, so the routes keep answering
// after that object is gone. Setters and lambdas lock the same mutex, so a test may change
// settings while the host is serving.
struct AlipayHost::State {
  mutable std::mutex mu;
  std::string status = "S";
  bool codeDetail = true;
  ordered_json inquiry = DefaultInquiry("finished");
};

ordered_json AlipayHost::DefaultInquiry(const std::string& orderStatus) {
  // Braced pairs that start with a string become object members, kept in the order written. Only
  // order_status varies: with "canceled", resp_code is still "000" and resultStatus still "S".
  return {{"actualPaymentAmount", {{"currency", "MNT"}, {"value", "1050"}}},
          {"paymentAmount", {{"currency", "MNT"}, {"value", "1050"}}},
          {"paymentCreateTime", "2026-12-21T10:00:00+08:00"},
          {"paymentId", kAlipayPaymentId},
          {"paymentQuote",
           {{"guaranteed", true}, {"quoteCurrencyPair", "CNY/MNT"}, {"quotePrice", 478.25}}},
          {"paymentRequestId", kAlipayPaymentRequestId},
          {"paymentTime", "2026-12-21T10:00:09+08:00"},
          {"pspCustomerInfo",
           {{"displayCustomerId", "186****1234"},
            {"pspCustomerId", "2088001"},
            {"pspName", "ALIPAY_CN"}}},
          {"result", {{"resultCode", "SUCCESS"}, {"resultMessage", "ok"}, {"resultStatus", "S"}}},
          {"order_status", orderStatus},
          {"resp_code", "000"},
          {"resp_msg", "Paid"}};
}

AlipayHost::AlipayHost(HostSim& host) : state_(std::make_shared<State>()) {
  auto st = state_;
  // Reads status without locking: each route calls it with mu already held, and a std::mutex can't
  // be locked twice by one thread. A status other than "S" counts as a refusal, so "U" gives
  // resultCode FAIL, resultMessage refused and resultStatus U.
  auto result = [st] {
    return ordered_json{{"resultCode", st->status == "S" ? "SUCCESS" : "FAIL"},
                        {"resultMessage", st->status == "S" ? "success" : "refused"},
                        {"resultStatus", st->status}};
  };
  host.Route("/alipay/v1/api/order_code", [st, result](const HostRequest&, HostSim&) {
    std::lock_guard<std::mutex> lk(st->mu);
    // Starts as an explicit array so that, with the detail switched off, codeDetails goes out as
    // [] and not as null.
    ordered_json details = ordered_json::array();
    if (st->codeDetail)
      details.push_back(
          {{"codeValue", kAlipayQrCode}, {"codeValueType", "URL"}, {"displayType", "TEXT"}});
    return HostReply::Sealed({{"orderCodeForm", {{"codeDetails", details}}},
                              {"paymentId", kAlipayPaymentId},
                              {"paymentRequestId", kAlipayPaymentRequestId},
                              {"result", result()}});
  });
  host.Route("/alipay/v1/api/payment_code", [st, result](const HostRequest&, HostSim&) {
    std::lock_guard<std::mutex> lk(st->mu);
    return HostReply::Sealed({{"paymentId", kAlipayPaymentId},
                              {"paymentRequestId", kAlipayPaymentRequestId},
                              {"result", result()}});
  });
  host.Route("/alipay/v1/api/payment_notify", [st](const HostRequest&, HostSim&) {
    std::lock_guard<std::mutex> lk(st->mu);
    // Sends the stored JSON whole, so its result block follows SetInquiryReply and not
    // SetResultStatus.
    return HostReply::Sealed(st->inquiry);
  });
  host.Route("/alipay/v1/api/cancel", [st, result](const HostRequest&, HostSim&) {
    std::lock_guard<std::mutex> lk(st->mu);
    return HostReply::Sealed({{"paymentRequestId", kAlipayPaymentRequestId},
                              {"paymentId", kAlipayPaymentId},
                              {"order_status", "canceled"},
                              {"result", result()}});
  });
  host.Route("/alipay/v1/api/refund", [st, result](const HostRequest&, HostSim&) {
    std::lock_guard<std::mutex> lk(st->mu);
    return HostReply::Sealed({{"paymentId", kAlipayPaymentId},
                              {"paymentRequestId", kAlipayPaymentRequestId},
                              {"refundAmount", {{"currency", "MNT"}, {"value", "10.5"}}},
                              {"refundId", "ALI-REF-1"},
                              {"result", result()}});
  });
}

void AlipayHost::SetResultStatus(std::string status) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->status = std::move(status);
}
void AlipayHost::SetMpmCodeDetail(bool present) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->codeDetail = present;
}
void AlipayHost::SetInquiryReply(ordered_json reply) {
  std::lock_guard<std::mutex> lk(state_->mu);
  // Replaces the whole inquiry; members missing from reply are not filled in from DefaultInquiry.
  state_->inquiry = std::move(reply);
}

}  // namespace sim
