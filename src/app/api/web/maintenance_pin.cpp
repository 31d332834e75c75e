/*
 * Checks posted answers to the maintenance challenge and limits how many may fail. One
 * process-wide guard, locked for the whole check, holds the times of recent wrong answers and
 * whether the refusal was already logged. An accepted answer clears those times and asks for the
 * next challenge while the lock is still held.
 */
#include "app/api/web/maintenance_pin.hpp"

#include <deque>
#include <mutex>

#include "app/api/startup.hpp"
#include "app/crypto/maintenance_pin.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"

namespace app::api::web {

namespace {

struct Guard {
  std::mutex mu;
  std::deque<platform::Clock::SteadyTime> wrong;  // times of the recent wrong answers
  bool warned = false;
};
Guard& G() {
  static auto* g = new Guard();  // read by handlers that may outlive main's frame
  return *g;
}

}  // namespace

PinCheck CheckRandPin(std::string_view answer) {
  Guard& g = G();
  std::lock_guard<std::mutex> lk(g.mu);
  const auto now = platform::GetClock().SteadyNow();
  while (!g.wrong.empty() && now - g.wrong.front() >= kPinWindow) g.wrong.pop_front();
  if (g.wrong.size() >= static_cast<size_t>(kPinMaxWrong)) {
    if (!g.warned) {
      cvnlib::LOGWarn("Maintenance PIN: %d wrong answers, answers refused for a while",
                      kPinMaxWrong);
      g.warned = true;
    }
    // A refused answer adds no time to the list, so asking again does not lengthen the wait.
    return PinCheck::Refused;
  }
  g.warned = false;
  std::string expected = crypto::MaintenancePinAnswer(crypto::MaintenancePinSecret(), GlRandPin());
  // Without the empty test, an empty answer would match whenever no expected answer could be made.
  const bool ok = !expected.empty() && crypto::EqualConstantTime(answer, expected);
  expected.assign(expected.size(), '\0');
  if (!ok) {
    g.wrong.push_back(now);
    return PinCheck::Wrong;
  }
  g.wrong.clear();
  (void)RedrawRandPin();
  return PinCheck::Accepted;
}

void WarnOnTestPinSecret() {
  bool test = false;
  (void)crypto::MaintenancePinSecret(&test);
  if (test) {
    cvnlib::LOGWarn(
        "The maintenance PIN answers come from the TEST secret: give this build its "
        "own key material");
  }
}

void ResetPinGuardForTest() {
  Guard& g = G();
  std::lock_guard<std::mutex> lk(g.mu);
  g.wrong.clear();
  g.warned = false;
}

}  // namespace app::api::web
