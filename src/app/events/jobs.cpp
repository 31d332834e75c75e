#include "app/events/jobs.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "app/backend/host_client.hpp"
#include "app/data/config.hpp"
#include "app/data/device_info.hpp"
#include "app/data/operation_lock.hpp"
#include "app/operation/link_maintenance.hpp"
#include "app/serial/serial_link.hpp"
#include "cvnlib/data_element.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"
#include "platform/clock.hpp"

namespace app::events {

namespace {

constexpr const char* kStatusLabel = "STATUSCHECK";
constexpr const char* kStatusModel = "Q80";
constexpr auto kStatusTimeout = std::chrono::seconds(10);
constexpr auto kTokenSyncDelay = std::chrono::seconds(5);
constexpr long kTokenSyncMinProlin = 554;

std::mutex g_sync_mu;
PosTokenSyncFn g_pos_token_sync;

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
  data::GlDeviceInfo().SetLinvarInternetStatus(!err);
}

void PosStatusFromCronJob() {
  const data::SysConfigData config = data::ReadConfig();
  if (!config.IsInitialised() || data::IsOperationLocked() ||
      config.AppSettings.Model != kStatusModel) {
    return;
  }
  cvnlib::LOGDebug("Start PosStatusFromCronJob %s", NowText());
  data::OperationLockGuard lock(kStatusLabel);
  if (!lock.Owns()) {
    cvnlib::LOGError("[%s] Lock Error : %s", kStatusLabel, lock.Error());
    return;
  }
  if (cvnlib::Err err = serial::OpenSerialPort(config.AppSettings.PortNumber, kStatusLabel)) {
    cvnlib::LOGError("[%s] OpenSerialPort Error : %s", kStatusLabel, *err);
    return;
  }
  cvnlib::DataElementList reply;
  if (cvnlib::Err err = operation::PosStatusCheck(kStatusLabel, kStatusTimeout, reply)) {
    cvnlib::LOGError("[%s] Operation Error : %s", kStatusLabel, *err);
  }
  serial::CloseSerialPort(kStatusLabel);
}

void SetPosTokenSync(PosTokenSyncFn fn) {
  std::lock_guard lock(g_sync_mu);
  g_pos_token_sync = std::move(fn);
}

void TokenSyncCheck() {
  const data::SysConfigData config = data::ReadConfig();
  const std::optional<long> prolin = cvnlib::ParseWhole<long>(config.AppSettings.ProlinVersion);
  if (!prolin || *prolin < kTokenSyncMinProlin) return;
  data::DeviceInfo& flags = data::GlDeviceInfo();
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
  data::GlDeviceInfo().SetLinvarNeedAccessToken(config.TokenSettings.TokenData.empty());
  std::thread([] {
    platform::GetClock().SleepFor(kTokenSyncDelay);
    TokenSyncCheck();
  }).detach();
}

}  // namespace app::events
