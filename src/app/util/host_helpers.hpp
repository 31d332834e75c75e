// The host calls that carry no bearer token: the choice of a base address that answers, one
// request with its own status table, the result report and the sale completion, and small
// JSON and random helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/util/host_http.hpp"
#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"

namespace app::util {

// Wire values of these calls.
inline constexpr const char* kPathRegister = "/v1/register";
inline constexpr const char* kPathComplete = "/v1/complete";
inline constexpr std::chrono::seconds kPingConnectTimeout{2};
// The whole ping exchange (only its connection time-out is fixed by the host's contract).
inline constexpr std::chrono::seconds kPingTimeout{10};
inline constexpr std::chrono::seconds kRegisterTimeout{20};
inline constexpr std::chrono::seconds kCompleteTimeout{30};

// The failover addresses from the health reply ("https://host"), empty until one came.
std::string GlPubIsojsonBackend1();
std::string GlPubIsojsonBackend2();
void SetGlPubIsojsonBackends(std::string backend1, std::string backend2);

// The first base address whose "/ping" answers 200: the run mode's host, then the two
// failover addresses. A transport failure ends the search at once with "005".
[[nodiscard]] cvnlib::Err ServerChange(std::string& base);

// One request to the base address of ServerChange with the standard headers and no token.
// `body` goes as JSON; else, for "POST", `form` goes form-encoded; else no body.
[[nodiscard]] cvnlib::Err SendRemoteData(std::string_view path, std::string_view method,
                                         const nlohmann::ordered_json* body,
                                         const std::map<std::string, std::string>* form,
                                         const JsonOut& out, std::chrono::milliseconds timeout);

// A JSON POST; a reply of HTTP 401 or 403 is answered by sending the same request once more.
[[nodiscard]] cvnlib::Err PostData(std::string_view path, const nlohmann::ordered_json* body,
                                   const JsonOut& out, std::chrono::milliseconds timeout);

// The request of /v1/register.
struct RemoteCRReq {
  std::string CvRefNo;                    // cv_ref_no
  std::string TerminalID;                 // terminal_id, omitted when empty
  std::string ServiceData;                // service_data, omitted when empty
  platform::Clock::WallTime StartTime{};  // start_time, always written (RFC 3339)
  std::string StartCmd;                   // start_cmd, omitted when empty
};
void to_json(nlohmann::ordered_json& j, const RemoteCRReq& v);

// The request of /v1/complete; every member always written.
struct SaleCompleteReq {
  std::string TerminalID;   // terminal_id
  std::string CvRefNo;      // cv_ref_no
  std::string TraceNo;      // trace_no
  std::string Ddtd;         // ddtd
  std::string ServiceData;  // service_data
};
void to_json(nlohmann::ordered_json& j, const SaleCompleteReq& v);

// The reply of /v1/complete.
struct RemoteResponse {
  std::map<std::string, nlohmann::json> Ret;  // ret
  std::string StatusCode;                     // status_code
  std::map<std::string, std::string> Msg;     // msg, omitted when empty
};
void to_json(nlohmann::ordered_json& j, const RemoteResponse& v);
void from_json(const nlohmann::ordered_json& j, RemoteResponse& v);

// Reports a result to the host: {"_id": id (else the current host transaction id), fields...}
// sealed under the host key into a RemoteCRReq to /v1/register.
[[nodiscard]] cvnlib::Err RegisterFeedback(
    std::string_view id, const std::map<std::string, nlohmann::ordered_json>& fields);

// Completes a sale at /v1/complete: the clear members and their sealed copy.
[[nodiscard]] cvnlib::Err CompleteTranasction(std::string_view cvRefNo, std::string_view traceNo,
                                              std::string_view billId, RemoteResponse& reply);

// The compact JSON text of a value, or the encoding error's text.
std::string StructToJSON(const nlohmann::ordered_json& value);
template <class T>
std::string StructToJSON(const T& value) {
  try {
    return StructToJSON(nlohmann::ordered_json(value));
  } catch (const std::exception& e) {
    return e.what();
  }
}

// n bytes of the secure random source, none on a failure.
std::optional<cvnlib::Bytes> GetRandom(size_t n);

// Prints the value's JSON, indented by four blanks, on standard output.
void JsonMarshalAndPrint(const nlohmann::ordered_json& value);
template <class T>
void JsonMarshalAndPrint(const T& value) {
  nlohmann::ordered_json j;
  try {
    j = value;
  } catch (const std::exception& e) {
    cvnlib::LOGDebug("Json Builder Fail %s", std::string(e.what()));
    return;
  }
  JsonMarshalAndPrint(j);
}

}  // namespace app::util
