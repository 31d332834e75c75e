#include "app/api/startup_hooks.hpp"

#include "app/ecr/builders_maintenance.hpp"
#include "app/serial/serial_link.hpp"
#include "cvnlib/frame.hpp"
#include "cvnlib/log.hpp"

namespace app::api {

namespace {

// The terminal's ping exchange: the PING request, its ACK, one reply frame, our ACK.
cvnlib::Err PingExchange(const std::string& label, std::chrono::seconds timeout,
                         cvnlib::DataElementList& reply) {
  const cvnlib::Bytes frame = app::ecr::PreparePingAppData().GetECRRawBytes();
  app::serial::LinkGuard link;
  size_t written = 0;
  if (auto err = app::serial::WriteDataToSerial(label, frame, written)) return err;
  if (written != frame.size()) {
    return cvnlib::NewErrByCode(app::serial::kErrSerial, "%s wrote %d of %d bytes", label, written,
                                frame.size());
  }
  bool acknowledged = false;
  if (auto err = app::serial::ReadStatus(label, acknowledged)) return err;
  if (!acknowledged) {
    return cvnlib::NewErrByCode(app::serial::kErrSerial, "%s: the terminal refused the request",
                                label);
  }
  cvnlib::Bytes in;
  app::serial::Duration budget = timeout;
  if (auto err = app::serial::ReadToEOF(label, in, budget, false)) return err;
  if (auto err = cvnlib::CvnFullEcrParse(nullptr, in, reply)) {
    app::serial::WriteNACK();
    return err;
  }
  app::serial::WriteACK();
  return std::nullopt;
}

}  // namespace

cvnlib::Err PingTransaction(std::string_view label, std::chrono::seconds timeout,
                            nlohmann::json* ret) {
  const std::string exchange =
      label == "PING" ? std::string(label) : cvnlib::Format("%s-PING", label);
  cvnlib::DataElementList reply;
  if (auto err = PingExchange(exchange, timeout, reply)) {
    cvnlib::LOGError("PingTransaction SendCmdToTerminal Error : %s", *err);
    return err;
  }
  cvnlib::StringMap m;
  reply.GetJSON(m);
  for (const auto& [k, v] : m) (*ret)[k] = v;
  return std::nullopt;
}

void CronJobsStart() { cvnlib::LOGDebug("CronJobsStart: no scheduled jobs yet"); }

void PrepareDevices() { cvnlib::LOGDebug("PrepareDevices: no kiosk devices yet"); }

cvnlib::Err UpdateCheck(std::string_view label) {
  cvnlib::LOGDebug("UpdateCheck %s: no self-update yet", label);
  return std::nullopt;
}

cvnlib::Err OfflineUpdateTransfer(std::string_view label, const std::string& zip_path,
                                  const std::string& zip_name, int64_t chunk_size,
                                  nlohmann::json* ret) {
  (void)ret;
  return cvnlib::NewErrByCode("005", "%s offline update of %s (%s, %d) is not built yet", label,
                              zip_path, zip_name, chunk_size);
}

}  // namespace app::api
