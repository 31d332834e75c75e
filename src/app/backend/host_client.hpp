// The client of the processing host: one core request (standard headers, bearer token,
// per-call time-out over the shared pool, status-to-error table, first JSON value of the reply)
// and its wrappers with default time-outs, with the access token, and with the sealed envelope.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>

#include "app/util/host_http.hpp"
#include "cvnlib/errors.hpp"

namespace app::backend {

using util::HdrISOJSON;
using util::HostMessageError;
using util::JsonOut;
using util::RemoteCRResp;
using util::SetRequestHeader;
using Form = std::map<std::string, std::string>;

// Paths and time-outs of the wire.
inline constexpr const char* kPathAccessToken = "/v1/access_token";
inline constexpr const char* kPathPing = "/ping";
inline constexpr const char* kPathCheckVersion = "/v1/api/check_version";
inline constexpr std::chrono::seconds kShortTimeout{5};
inline constexpr std::chrono::seconds kDefaultTimeout{90};

// 5 s for "/v1/access_token" and "/ping", 90 s for every other path.
std::chrono::milliseconds DefaultTimeout(std::string_view path);

// The error of a final HTTP status; none for 200 and the other 2xx.
cvnlib::Err StatusError(long status);

// The core request. A form, when given, is sent (form-encoded, keys ascending) instead of the
// body; a body alone goes as JSON; neither makes a GET. `token` empty: no Authorization.
[[nodiscard]] cvnlib::Err GetCorvaneHTTPBackend(
    const nlohmann::ordered_json* body, const Form* form, std::string_view path,
    std::chrono::milliseconds timeout, std::string_view token, const JsonOut& out,
    const std::source_location& where = std::source_location::current());

// The core request with the path's default time-out.
[[nodiscard]] cvnlib::Err GetCorvaneHTTPResponse(
    const nlohmann::ordered_json* body, const Form* form, std::string_view path,
    std::string_view token, const JsonOut& out,
    const std::source_location& where = std::source_location::current());

// The core request with the access token of the current terminal.
[[nodiscard]] cvnlib::Err GetCorvaneHTTPResponseTimeoutWithToken(
    const nlohmann::ordered_json* body, const Form* form, std::string_view path,
    std::chrono::milliseconds timeout, const JsonOut& out,
    const std::source_location& where = std::source_location::current());

// The sealed call: the body goes out sealed in an HdrISOJSON under the host key of the current
// terminal (main or sub-terminal program), the RemoteCRResp's iso_data_1 is opened into `out`.
[[nodiscard]] cvnlib::Err GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption(
    const nlohmann::ordered_json* body, const Form* form, std::string_view path,
    std::chrono::milliseconds timeout, const JsonOut& out,
    const std::source_location& where = std::source_location::current());

// The terminal id and host key of the current operation's terminal. A sub-terminal program
// missing from the sub-terminal map gives error "003".
[[nodiscard]] cvnlib::Err CurrentHostKey(std::string& terminalId, std::string& hostKey);

// Error "003" for a sub-terminal program that the map does not hold, none otherwise.
cvnlib::Err CheckSubTerminalProgram(std::string_view prgName);

// Start-up: reads the host client settings (host names, CA file, client credentials) from the
// environment.
void InitHostClients();

}  // namespace app::backend
