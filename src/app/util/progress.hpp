// The progress of a long operation (registration, terminal update, self-update, link
// maintenance): a percent that only grows, each step handed as {"percent": N} to the broadcast
// sink that the websocket hub installs. Without a sink the steps go nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace app::util {

// Takes one message; may wait until the hub's task has taken it (the hub keeps no buffer).
using ProgressSink = std::function<void(const std::string& message)>;

// Installs the sink (an empty one drops the messages). Returns the previous one.
ProgressSink SetProgressSink(ProgressSink sink);

// One per run of an operation, starting at 0.
struct ProgressJSON {
  int64_t percent = 0;

  // Adds `amount` to the percent and sends the record; an amount of 0 or less sends nothing.
  void SendAndAddPercent(int64_t amount);
  // {"percent":N}
  std::string ToJSON() const;
};

}  // namespace app::util
