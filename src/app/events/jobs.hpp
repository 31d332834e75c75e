// The bridge's own jobs, run by the scheduler (CronJobsStart) and some also by the application
// at start: the host reachability ping, the terminal status check, the token-sync check, the
// log upload, the self-update check and the terminal software update. Each does nothing on an
// unregistered bridge (the log upload still writes its debug line), and those that use the
// terminal skip their run while the operation lock is held.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/data/records.hpp"
#include "app/operation/self_update.hpp"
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
// The delay between LinvarTokenSync and its check, on the process clock.
inline constexpr std::chrono::seconds kTokenSyncDelay{5};
// Ends the token-sync checks still waiting for their 5 s and waits for those running.
void StopJobTimers();

// Uploads the log (SyncLog of the process's uploader with its log-file writer) when both
// exist and the bridge is registered; its debug line is written in any case.
void LinvarSyncLogs();

// The bridge's own update check under the label "FromCron"; the operation lock is not looked
// at here (the update takes it before it applies and restarts).
void LinvarUpdateCheckFromCronJob();

// The terminal software update under the operation lock "CronUpdateAPP", with the configured
// port open; skipped while the lock is held.
void OrvikUpdateCheckFromCronJob();

// Seams for tests: the self-update check (UpdateCheck) and the terminal software update
// (TerminalUpdateOperation) the jobs call. An empty function restores the real one.
using UpdateCheckFn = std::function<operation::SelfUpdateResult(std::string_view label)>;
void SetUpdateCheck(UpdateCheckFn fn);
using TerminalUpdateFn = std::function<cvnlib::Err(std::string_view label, bool with_token,
                                                   data::BaseResponseJSON& result)>;
void SetTerminalUpdateOperation(TerminalUpdateFn fn);

}  // namespace app::events
