/*
 * Talks to a UPS over a serial line by sending a short ASCII command and taking back one framed
 * reply. Each query and the shut-down go through SendWekUpsCmd, which writes the command, collects
 * the answer with ReadToEOL and lets UPSIsNormalResponse check its framing before the caller gets
 * it. ConnectUPS has to succeed first, since an exchange needs the open port. Reply contents are
 * not interpreted here: the two UPSCheckIs methods judge a reply by its size alone.
 */
#include "app/hw/wek_ups.hpp"

#include <mutex>

#include "app/data/config.hpp"
#include "cvnlib/log.hpp"

namespace app::hw {

namespace {

using cvnlib::Format;
using cvnlib::LOGDebug;
using cvnlib::LOGError;

constexpr uint8_t kReplyStart = 0x28;  // '('
constexpr uint8_t kCR = 0x0D;
constexpr size_t kReadChunk = 300;
// Size alone separates the two kinds of reply, with the start byte and the CR counted in: 5 bytes
// or fewer pass as a battery reply, 6 or more as a detail reply. The two limits must move
// together, or some size would pass both checks or neither.
constexpr size_t kBatteryReplyBelow = 6;
constexpr size_t kDetailReplyAbove = 5;
constexpr const char* kParameterQuery = "Q1";
constexpr const char* kBatteryQuery = "Q2";
constexpr const char* kShutDown = "S.0R0000";

DefaultTimings<WekUpsTimings> g_timings;

cvnlib::BaseErrorType DeviceErr(const std::string& text) {
  return cvnlib::NewErrByCode("DEVICE", text);
}

}  // namespace

WekUpsTimings WekUpsDefaultTimings() { return g_timings.Get(); }

void SetWekUpsDefaultTimings(WekUpsTimings t) { (void)g_timings.Set(t); }

cvnlib::Err UPSIsNormalResponse(const Bytes& reply) {
  // This test comes first because front() and back() are undefined on an empty container. The
  // smallest reply that passes is 28 0D, with nothing between the two.
  if (reply.size() < 2) return DeviceErr("Too short response");
  if (reply.front() != kReplyStart || reply.back() != kCR) return DeviceErr("Not normal response");
  return std::nullopt;
}

WekUps::WekUps(std::string portNum, WekUpsTimings t) : SerialDevice(std::move(portNum), t) {}

cvnlib::Err WekUps::ConnectUPS() {
  // Dropped before anything can fail, so an unsuccessful reconnect leaves the object marked as not
  // connected.
  IsConnected = false;
  // A port number already held wins over the configured one.
  if (PortNum.empty()) {
    data::WithConfigLocked(
        [&](const data::SysConfigData& c) { PortNum = c.AppSettings.UPSPortNumber; });
  }
  if (PortNum.empty()) {
    LOGError("UPS Port Not configured");
    return cvnlib::NewErrByCode("INIT", "Need Initialize");
  }
  // A second connect of the same object closes its own port first rather than leak it.
  const OpenResult opened = Line().Open(PortNum, LineSettings(2400));
  if (!opened.ok) {
    LOGError("UPS Error : %s PortNum %s", opened.why, PortNum);
    return DeviceErr(Format("UPS Serial Port open error %s", opened.why));
  }
  for (const std::string& note : opened.notes) LOGDebug("Serial port settings: %s", note);
  cvnlib::LOGInfo("UPS connect success PortNum %s", PortNum);
  IsConnected = true;
  return std::nullopt;
}

cvnlib::Err WekUps::Disconnect() {
  IsConnected = false;
  // With the number cleared, the next ConnectUPS reads the configuration again and picks up a
  // changed port.
  PortNum.clear();
  Line().Close();
  return std::nullopt;
}

cvnlib::Err WekUps::GetStatus(Bytes& status) {
  status.clear();
  LOGDebug("Start [GetStatus]");
  LOGDebug("End [GetStatus]");
  return std::nullopt;
}

DeviceLine WekUps::Line() {
  return DeviceLine(Port, ReadRule{timings.read_timeout, kReadChunk, kWekUpsMaxReply, {}, {}});
}

cvnlib::Err WekUps::ReadToEOL(Bytes& buffer, std::chrono::milliseconds limit) {
  const ReadResult r = Line().Read(buffer, limit);
  switch (r.end) {
    case ReadEnd::Failed:
      return DeviceErr(Format("UPS Port Read Error %s", r.err.text));
    case ReadEnd::TooLong:
      return DeviceErr("UPS Response Too Long");
    case ReadEnd::Timeout:
      LOGDebug("rdBuffer : %X", buffer);
      return DeviceErr("UPS Command Timeout");
    // Other ends count as a finished reply. Whether anything arrived is not tested here, so the
    // caller has to check for an empty buffer.
    default:
      return std::nullopt;
  }
}

cvnlib::Err WekUps::SendWekUpsCmd(const std::string& command, std::chrono::milliseconds limit,
                                  Bytes& reply) {
  // Cleared first and filled only after the framing check, so a caller that gets an error holds no
  // partial or stale reply.
  reply.clear();
  LOGDebug("********* START ***********");
  if (!Port) return cvnlib::NewErrByCode("INIT", "Need Initialize");
  // The CR ends the command on the wire: "Q1" goes out as 51 31 0D.
  Bytes out(command.begin(), command.end());
  out.push_back(kCR);
  const WriteResult w = Line().Write(out);
  if (w.failed()) {
    LOGDebug("Port Write: %s", w.Why());
    return DeviceErr(Format("UPS WriteTimeout Port Write %s", w.Why()));
  }
  LOGDebug("UPS >>> [%02d]: %X", w.written, out);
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

// Success means that a correctly framed answer came back. Its content is logged but not examined.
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
