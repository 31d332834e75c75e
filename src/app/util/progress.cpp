/*
 * Keeps one process-wide sink behind a mutex: SetProgressSink swaps it, and each positive step
 * raises the percent and hands the new total as JSON to the sink installed at that moment.
 */
#include "app/util/progress.hpp"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace app::util {

namespace {
std::mutex g_mu;
std::shared_ptr<const ProgressSink> g_sink;
}  // namespace

ProgressSink SetProgressSink(ProgressSink sink) {
  auto next = sink ? std::make_shared<const ProgressSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lk(g_mu);
  std::swap(g_sink, next);
  return next ? *next : ProgressSink();
}

std::string ProgressJSON::ToJSON() const { return nlohmann::json{{"percent", percent}}.dump(); }

void ProgressJSON::SendAndAddPercent(int64_t amount) {
  if (amount <= 0) return;
  percent += amount;
  std::shared_ptr<const ProgressSink> sink;
  {
    // The copied pointer keeps this sink alive through the call even if another is installed
    // meanwhile.
    std::lock_guard<std::mutex> lk(g_mu);
    sink = g_sink;
  }
  // Called outside the lock: the sink may wait for the hub.
  if (sink) (*sink)(ToJSON());
}

}  // namespace app::util
