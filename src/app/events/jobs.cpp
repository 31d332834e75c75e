/*
 * Bodies of the scheduled jobs: each reads the configuration, leaves early when it has nothing to
 * do, and otherwise calls the backend, the serial terminal, the log uploader or an update. Jobs
 * that use the terminal take the operation lock, open the port, work, close the port and then
 * release the lock. Replaceable functions are shared under g_sync_mu, and the token sync hands its
 * second half to a timer group.
 */
#include "app/events/jobs.hpp"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/backend/host_client.hpp"
#include "app/data/config.hpp"
#include "app/data/device_info.hpp"
#include "app/data/operation_lock.hpp"
#include "app/events/cron.hpp"
#include "app/operation/link_maintenance.hpp"
#include "app/operation/terminal_update.hpp"
#include "app/serial/serial_link.hpp"
#include "app/util/log_file.hpp"
#include "app/util/log_sync.hpp"
#include "cvnlib/data_element.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"
#include "platform/clock.hpp"

namespace app::events {

namespace {

constexpr const char* kStatusLabel = "STATUSCHECK";
constexpr const char* kStatusModel = "Q80";
constexpr auto kStatusTimeout = std::chrono::seconds(10);
constexpr long kTokenSyncMinProlin = 554;
constexpr const char* kCronUpdateLabel = "CronUpdateAPP";
constexpr const char* kUpdateCheckLabel = "FromCron";

// Guards the three functions below. A job copies the one it needs under the mutex and calls the
// copy after releasing it, so a long operation does not hold up a setter.
std::mutex g_sync_mu;
PosTokenSyncFn g_pos_token_sync;
UpdateCheckFn g_update_check;
TerminalUpdateFn g_terminal_update;

// The 5 s timers of the token-sync job.
TaskGroup& JobTimers() {
  // Never deleted, so no destructor waits for its tasks when the process exits; StopJobTimers does
  // that waiting.
  static TaskGroup* timers = new TaskGroup();  // used until the process ends
  return *timers;
}

std::string NowText() {
  const platform::LocalTime t = platform::ToLocal(platform::GetClock().WallNow());
  return cvnlib::Format("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
}

bool Registered() { return data::ReadConfig().IsInitialised(); }

}  // namespace

void LinvarNetworkStatus() {
  if (!Registered()) return;
  cvnlib::LOGDebug("Cron Start LinvarNetworkStatus %s", NowText());
  const cvnlib::Err err =
      backend::GetCorvaneHTTPResponse(nullptr, nullptr, backend::kPathPing, "", {});
  // Any error from the request counts as offline, whatever its cause.
  data::GlDeviceInfo().SetLinvarInternetStatus(!err);
}

void PosStatusFromCronJob() {
  // One copy serves the whole job, so the model tested and the port opened come from the same
  // reading.
  const data::SysConfigData config = data::ReadConfig();
  if (!config.IsInitialised() || data::IsOperationLocked() ||
      config.AppSettings.Model != kStatusModel) {
    return;
  }
  cvnlib::LOGDebug("Start PosStatusFromCronJob %s", NowText());
  data::OperationLockGuard lock(kStatusLabel);
  // The lock may have been taken since the test above. That case is logged, while a lock already
  // seen as held is skipped silently.
  if (!lock.Owns()) {
    cvnlib::LOGError("[%s] Lock Error : %s", kStatusLabel, lock.Error());
    return;
  }
  // When the open fails there is no port to close, and the guard releases the lock on return.
  if (cvnlib::Err err = serial::OpenSerialPort(config.AppSettings.PortNumber, kStatusLabel)) {
    cvnlib::LOGError("[%s] OpenSerialPort Error : %s", kStatusLabel, *err);
    return;
  }
  cvnlib::DataElementList reply;
  if (cvnlib::Err err = operation::PosStatusCheck(kStatusLabel, kStatusTimeout, reply)) {
    cvnlib::LOGError("[%s] Operation Error : %s", kStatusLabel, *err);
  }
  // Reached after a failed status check too. The guard is destroyed after this call, so the port
  // is closed while the lock is still held.
  serial::CloseSerialPort(kStatusLabel);
}

void SetPosTokenSync(PosTokenSyncFn fn) {
  std::lock_guard lock(g_sync_mu);
  g_pos_token_sync = std::move(fn);
}

void TokenSyncCheck() {
  const data::SysConfigData config = data::ReadConfig();
  // A version that is not wholly a number, such as an empty one, gives no value and ends the
  // check.
  const std::optional<long> prolin = cvnlib::ParseWhole<long>(config.AppSettings.ProlinVersion);
  if (!prolin || *prolin < kTokenSyncMinProlin) return;
  data::DeviceInfo& flags = data::GlDeviceInfo();
  // Read when the delay has run out, so a lock taken or a sync made in the meantime stops this
  // one.
  if (data::IsOperationLocked() || !flags.GetLinvarNeedAccessToken() || flags.GetLinvarHasSync()) {
    return;
  }
  PosTokenSyncFn sync;
  {
    std::lock_guard lock(g_sync_mu);
    sync = g_pos_token_sync;
  }
  if (!sync) {
    cvnlib::LOGDebug("PosTokenSync is not available in this build");
    return;
  }
  (void)sync();  // it logs its own failures
}

void LinvarTokenSync() {
  const data::SysConfigData config = data::ReadConfig();
  if (!config.IsInitialised()) return;
  // Set now and read by TokenSyncCheck after the delay. Handing over to the timer lets this run
  // end at once instead of sleeping on the scheduler's task.
  data::GlDeviceInfo().SetLinvarNeedAccessToken(config.TokenSettings.TokenData.empty());
  JobTimers().After(kTokenSyncDelay, TokenSyncCheck);
}

void StopJobTimers() { JobTimers().StopAndWait(); }

void SetUpdateCheck(UpdateCheckFn fn) {
  std::lock_guard lock(g_sync_mu);
  g_update_check = std::move(fn);
}

void SetTerminalUpdateOperation(TerminalUpdateFn fn) {
  std::lock_guard lock(g_sync_mu);
  g_terminal_update = std::move(fn);
}

void LinvarSyncLogs() {
  cvnlib::LOGDebug("Start LinvarSyncLogs %s", NowText());
  // Holding both pointers keeps the uploader and the writer alive until SyncLog returns.
  std::shared_ptr<util::LogSyncer> syncer = util::GlLogSyncer();
  std::shared_ptr<util::Logger> writer = util::GlFileLogger();
  if (syncer && writer && Registered()) syncer->SyncLog(writer);
}

void LinvarUpdateCheckFromCronJob() {
  if (!Registered()) return;
  cvnlib::LOGDebug("Start LinvarUpdateCheckFromCronJob %s", NowText());
  UpdateCheckFn check;
  {
    // An empty copy selects operation::UpdateCheck below.
    std::lock_guard lock(g_sync_mu);
    check = g_update_check;
  }
  // The update itself waits for the operation lock before it restarts the bridge.
  const operation::SelfUpdateResult r =
      check ? check(kUpdateCheckLabel) : operation::UpdateCheck(kUpdateCheckLabel);
  if (r.err) cvnlib::LOGError(" Daily Check update Result %s", *r.err);
  cvnlib::LOGDebug("Daily Update Check updated[%t], reason[%s] ", r.updated, r.message);
}

void OrvikUpdateCheckFromCronJob() {
  const data::SysConfigData config = data::ReadConfig();
  if (!config.IsInitialised() || data::IsOperationLocked()) return;
  cvnlib::LOGDebug("Start OrvikUpdateCheckFromCronJob %s", NowText());
  // The busy test above is only a shortcut: taking the lock is the test that counts.
  data::OperationLockGuard lock(kCronUpdateLabel);
  // Losing the race for the lock is treated like finding it held: the run is dropped without a log
  // line, and the next scheduled one tries again.
  if (!lock.Owns()) return;
  data::BaseResponseJSON result;
  if (cvnlib::Err err = serial::OpenSerialPort(config.AppSettings.PortNumber, kCronUpdateLabel)) {
    cvnlib::LOGError("[%s] OpenSerialPort Error : %s", kCronUpdateLabel, *err);
    return;
  }
  TerminalUpdateFn update;
  {
    // Named differently from the operation lock above, which stays held; this one covers just the
    // copy.
    std::lock_guard guard(g_sync_mu);
    update = g_terminal_update;
  }
  const cvnlib::Err err = update
                              ? update(kCronUpdateLabel, true, result)
                              : operation::TerminalUpdateOperation(kCronUpdateLabel, true, result);
  if (!err) {
    // The ordered type keeps the fields in the order they were added. The indent of -1 puts the
    // text on one line, and the `replace` handler substitutes invalid UTF-8, on which dump would
    // otherwise throw.
    nlohmann::ordered_json j = result;
    // At error level, so that the outcome reaches the log at every log level.
    cvnlib::LOGError("Orvik Daily Check update Result %s",
                     j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  // The port goes before the lock.
  serial::CloseSerialPort(kCronUpdateLabel);
}

}  // namespace app::events
