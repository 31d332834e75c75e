// Routes of the simulated host for terminal registration: "/v1/init_trc_user" (no token) answers
// the registration data of the requested terminal, "/v1/init_complete" records the completion.
// Every host made serves them; scripted replies (Push, Script) still come first, so a test
// gives "ng" replies that way.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sim {

class HostSim;

inline constexpr const char* kRegMerchantId = "M0001";
inline constexpr const char* kRegMerchantName = "Test merchant";
inline constexpr const char* kRegBankMbCode = "050000";
inline constexpr const char* kRegProviderType = "TDB";

// The registration data the host gives a terminal id: the test account (kTestAuthUser,
// kTestAuthPass) as the bridge's credentials and the host key of that terminal.
nlohmann::ordered_json RegistrationDataFor(HostSim& host, const std::string& terminalId);

// Adds the two routes (done for every host made; callable again after ClearReplies).
void AddRegistrationRoutes(HostSim& host);

}  // namespace sim
