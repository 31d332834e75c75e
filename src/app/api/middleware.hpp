// What runs around every handler: the request id (every reply), the CORS headers and the
// pre-flight answer (matched routes only), and the 404 handling of everything else.
#pragma once

#include <string>

#include "app/api/http_server.hpp"

namespace app::api {

inline constexpr const char* kHeaderRequestId = "X-Request-Id";
inline constexpr const char* kCorsAllowOrigin = "*";
inline constexpr const char* kCorsAllowMethods = "GET, POST, PUT, DELETE, PATCH, OPTIONS";
inline constexpr const char* kCorsAllowHeaders =
    "Origin, Content-Type, Accept, X-Requested-With, Content-Length, Accept-Encoding, "
    "X-CSRF-Token, Authorization, Access-Control-Allow-Origin, msp_program_name, "
    "Msp-Program-Name";

// A new random (version 4) UUID in its 36-character text form.
std::string NewRequestId();
// The request's "X-Request-Id", or a new one, set on the reply.
void ApplyRequestId(Context& c);
// Sets the three CORS headers; true when the request was a pre-flight (OPTIONS), which is
// then answered 200 with an empty body and must not reach the handler.
bool ApplyCors(Context& c);
// Logs "Not Found %s %s" (method, request URI) and answers 404 with an empty body and no
// CORS headers.
void NotFoundHandler(Context& c);

}  // namespace app::api
