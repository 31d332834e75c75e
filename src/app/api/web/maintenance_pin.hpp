// The maintenance PIN that guards the wipe of the bridge: the answer to the challenge number
// the page shows (GlRandPin), checked in constant time; an accepted answer draws a new
// challenge. After 5 wrong answers within 10 minutes every answer is refused unchecked until
// the window has passed, so a local page cannot guess its way to a wipe.
#pragma once

#include <chrono>
#include <string_view>

namespace app::api::web {

enum class PinCheck { Accepted, Wrong, Refused };

inline constexpr int kPinMaxWrong = 5;
inline constexpr auto kPinWindow = std::chrono::minutes(10);

// CheckRandPin: the posted text against the answer of the current challenge. Neither text is
// logged. Checking and drawing the next challenge are one step.
PinCheck CheckRandPin(std::string_view answer);

// Logs a warning when the answers come from the published TEST secret.
void WarnOnTestPinSecret();

// Tests: forgets the wrong answers.
void ResetPinGuardForTest();

}  // namespace app::api::web
