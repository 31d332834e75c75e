// The bridge's own jobs that the application also runs at start: the host reachability ping,
// the terminal status check and the token-sync check. Each does nothing on an unregistered
// bridge, and those that use the terminal skip their run while the operation lock is held.
#pragma once

#include <functional>

#include "cvnlib/errors.hpp"

namespace app::events {

// Pings the host's "/ping" (no token) and records whether it answered in the device flags.
void LinvarNetworkStatus();

// Asks a model "Q80" terminal for its health under the operation lock "STATUSCHECK".
void PosStatusFromCronJob();

// Notes whether the stored token is missing and, 5 s later on a task of its own, runs the
// terminal's token sync when the terminal's software is 554 or later, the lock is free, a
// token is needed and none was synchronised yet.
void LinvarTokenSync();

// The terminal token sync comes with terminal registration; until it is set, the check stops
// before it with a debug line.
using PosTokenSyncFn = std::function<cvnlib::Err()>;
void SetPosTokenSync(PosTokenSyncFn fn);

// The token-sync check that LinvarTokenSync runs 5 s later, callable on its own for tests.
void TokenSyncCheck();

}  // namespace app::events
