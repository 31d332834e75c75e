// The cash-register API, POST /: the request envelope decoded, the operation lock taken under
// the service name for the whole request, the caller's reference number checked, the calling
// program noted, and the request dispatched over the service table (service_table.hpp).
//
//   app::api::AddIndexRoutes(app->Routes());   // POST / -> IndexView
#pragma once

#include <string>

#include "app/api/http_server.hpp"
#include "app/api/routes.hpp"
#include "app/data/operation_records.hpp"
#include "cvnlib/errors.hpp"

namespace app::api {

// The headers naming the calling program, the first one preferred.
inline constexpr const char* kHeaderProgramName = "msp_program_name";
inline constexpr const char* kHeaderProgramNameAlt = "Msp-Program-Name";

// POST / (request context).
void IndexView(Context& c);

// Binds POST / to IndexView under the route name "IndexView".
void AddIndexRoutes(Router& router);

// The calling program of a request: "msp_program_name", else "Msp-Program-Name", else empty.
std::string CallerProgramName(const Context& c);
// The calling program's name by its rule (checkProgramName): it reaches the host's
// Program-Name header, so a route refuses one that breaks the rule before any work.
[[nodiscard]] cvnlib::Err CheckCallerProgramName(std::string_view name);

// The JSON text of a request, result or reply for a log line: card numbers masked by MaskPan,
// keys, tokens, PIN blocks and the other secret members shown as asterisks, at any depth.
std::string LogJSONText(const data::ojson& value);
std::string LogJSONText(const nlohmann::json& value);

}  // namespace app::api
