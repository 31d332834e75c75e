#include "app/hw/wek_ups.hpp"

#include <mutex>

#include "app/data/config.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"

namespace app::hw {

namespace {

using cvnlib::Format;
using cvnlib::LOGDebug;
using cvnlib::LOGError;

constexpr uint8_t kReplyStart = 0x28;  // '('
constexpr uint8_t kCR = 0x0D;
constexpr size_t kReadChunk = 300;
constexpr size_t kBatteryReplyBelow = 6;
constexpr size_t kDetailReplyAbove = 5;
constexpr const char* kParameterQuery = "Q1";
constexpr const char* kBatteryQuery = "Q2";
constexpr const char* kShutDown = "S.0R0000";

std::mutex g_timings_mu;
WekUpsTimings g_timings;

cvnlib::BaseErrorType DeviceErr(const std::string& text) {
  return cvnlib::NewErrByCode("DEVICE", text);
}

}  // namespace

WekUpsTimings WekUpsDefaultTimings() {
  std::lock_guard<std::mutex> lock(g_timings_mu);
  return g_timings;
}

void SetWekUpsDefaultTimings(WekUpsTimings t) {
  std::lock_guard<std::mutex> lock(g_timings_mu);
  g_timings = t;
}

cvnlib::Err UPSIsNormalResponse(const Bytes& reply) {
  if (reply.size() < 2) return DeviceErr("Too short response");
  if (reply.front() != kReplyStart || reply.back() != kCR) return DeviceErr("Not normal response");
  return std::nullopt;
}

WekUps::WekUps(std::string portNum, WekUpsTimings t) : PortNum(std::move(portNum)), timings(t) {}

WekUps::~WekUps() {
  if (Port) (void)Port->Close();
}

cvnlib::Err WekUps::ConnectUPS() {
  IsConnected = false;
  if (PortNum.empty()) {
    data::WithConfigLocked(
        [&](const data::SysConfigData& c) { PortNum = c.AppSettings.UPSPortNumber; });
  }
  if (PortNum.empty()) {
    LOGError("UPS Port Not configured");
    return cvnlib::NewErrByCode("INIT", "Need Initialize");
  }
  // A second connect of the same object closes its own port first rather than leak it.
  if (Port) (void)Port->Close();
  Port.reset();
  platform::SerialSettings line;
  line.baud = 2400;
  line.data_bits = 8;
  line.parity = platform::Parity::None;
  line.stop_bits = 1;
  platform::SerialOpenResult opened = platform::OpenSerial(PortNum, line);
  if (!opened.port) {
    const std::string why = opened.err ? opened.err.text : std::string("cannot open");
    LOGError("UPS Error : %s PortNum %s", why, PortNum);
    return DeviceErr(Format("UPS Serial Port open error %s", why));
  }
  for (const std::string& note : opened.notes) LOGDebug("Serial port settings: %s", note);
  Port = std::move(opened.port);
  cvnlib::LOGInfo("UPS connect success PortNum %s", PortNum);
  IsConnected = true;
  return std::nullopt;
}

cvnlib::Err WekUps::Disconnect() {
  IsConnected = false;
  PortNum.clear();
  if (Port) {
    (void)Port->Close();
    Port.reset();
  }
  return std::nullopt;
}

cvnlib::Err WekUps::GetStatus(Bytes& status) {
  status.clear();
  LOGDebug("Start [GetStatus]");
  LOGDebug("End [GetStatus]");
  return std::nullopt;
}

cvnlib::Err WekUps::ReadToEOL(Bytes& buffer, std::chrono::milliseconds limit) {
  const auto start = platform::GetClock().SteadyNow();
  uint8_t chunk[kReadChunk];
  for (;;) {
    platform::PortError perr;
    const size_t n = Port->Read(chunk, timings.read_timeout, perr);
    if (perr) return DeviceErr(Format("UPS Port Read Error %s", perr.text));
    buffer.insert(buffer.end(), chunk, chunk + n);
    if (n == 0 && !buffer.empty()) return std::nullopt;
    if (buffer.size() > kWekUpsMaxReply) return DeviceErr("UPS Response Too Long");
    if (platform::GetClock().SteadyNow() - start > limit) {
      LOGDebug("rdBuffer : %X", buffer);
      return DeviceErr("UPS Command Timeout");
    }
  }
}

cvnlib::Err WekUps::SendWekUpsCmd(const std::string& command, std::chrono::milliseconds limit,
                                  Bytes& reply) {
  reply.clear();
  LOGDebug("********* START ***********");
  if (!Port) return cvnlib::NewErrByCode("INIT", "Need Initialize");
  Bytes out(command.begin(), command.end());
  out.push_back(kCR);
  platform::PortError perr;
  const size_t written = Port->Write(out, perr);
  if (perr || written != out.size()) {
    const std::string why = perr ? perr.text : Format("wrote %d of %d bytes", written, out.size());
    LOGDebug("Port Write: %s", why);
    return DeviceErr(Format("UPS WriteTimeout Port Write %s", why));
  }
  LOGDebug("UPS >>> [%02d]: %X", written, out);
  LOGDebug("timeout : %d", limit.count());
  Bytes buffer;
  if (cvnlib::Err e = ReadToEOL(buffer, limit)) {
    LOGError("Port Read %s", *e);
    return e;
  }
  if (buffer.empty()) return DeviceErr("UPS No Result");
  LOGDebug("UPS [%02d] <<< %X", buffer.size(), buffer);
  if (cvnlib::Err e = UPSIsNormalResponse(buffer)) return e;
  LOGDebug("********* END ***********");
  reply = std::move(buffer);
  return std::nullopt;
}

cvnlib::Err WekUps::UPSBatteryPercentageQueryCommand(Bytes& reply) {
  if (cvnlib::Err e = SendWekUpsCmd(kBatteryQuery, timings.command_limit, reply)) {
    LOGError("UPSBatteryPercentageQueryCommand Error %s", *e);
    return e;
  }
  LOGDebug("UPSBatteryPercentageQueryCommand RESPONSE  %x", reply);
  return std::nullopt;
}

cvnlib::Err WekUps::UPSCheckIsBatteryResponse(const Bytes& reply) {
  if (reply.size() < kBatteryReplyBelow) return std::nullopt;
  return DeviceErr("Response zursun");
}

cvnlib::Err WekUps::UPSCheckIsDetailResponse(const Bytes& reply) {
  if (reply.size() > kDetailReplyAbove) return std::nullopt;
  return DeviceErr("Response zursun");
}

cvnlib::Err WekUps::UPSParameterQueryCommand(Bytes& reply) {
  if (cvnlib::Err e = SendWekUpsCmd(kParameterQuery, timings.command_limit, reply)) {
    LOGError("UPSParameterQueryCommand Error %s", *e);
    return e;
  }
  LOGDebug("*** UPSParameterQueryCommand RESP  %x", reply);
  return std::nullopt;
}

cvnlib::Err WekUps::UPSShutDownCommand() {
  Bytes reply;
  if (cvnlib::Err e = SendWekUpsCmd(kShutDown, timings.command_limit, reply)) {
    LOGError("UPSShutDownCommand Error %s", *e);
    return e;
  }
  LOGDebug("UPSShutDownCommand RESPONSE  %x", reply);
  return std::nullopt;
}

std::unique_ptr<UPSBase> NewWekUps(std::string portNum) {
  return std::make_unique<WekUps>(std::move(portNum));
}

}  // namespace app::hw
