// Routes of the simulated host for what the bridge reports after an operation: the result
// registration "/v1/register", the exception report "/v1/api/notify/exception", the sale
// completion "/v1/complete", and the user's feedback "/v1/api/feedback" (no token).
#pragma once

namespace sim {

class HostSim;

inline constexpr const char* kCompleteResponseMsg = "Completed";

// register and notify answer a sealed {"status": "saved"}; complete answers a sealed
// {"response_code": "000", "response_msg": "Completed"}; feedback a plain ok with
// {"saved": true}. Scripted replies (Push, Script) still come first.
void AddResultRoutes(HostSim& host);

}  // namespace sim
