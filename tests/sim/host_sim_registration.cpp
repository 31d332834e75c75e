// Registration routes of the simulated host.
#include "sim/host_sim_registration.hpp"

#include "sim/host_sim.hpp"
#include "sim/host_sim_fixture.hpp"

namespace sim {

namespace {

// Gives an empty string when the body is no object, the key is absent or its value is not text, so
// callers need a single test for empty.
std::string Member(const HostRequest& r, const char* key) {
  if (!r.json.is_object()) return {};
  auto it = r.json.find(key);
  return it != r.json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

HostReply Refuse(const std::string& body) {
  return HostReply::Ng({{"code", "401"}, {"body", body}, {"level", "1"}});
}

// Installed for every host made, so the host-sim tool serves registration too.
const bool kRegistered = RegisterHostSimRoutes("registration", AddRegistrationRoutes);

}  // namespace

// The network key comes from the host's own record for this terminal, so what the terminal is
// given matches what the host holds for it.
nlohmann::ordered_json RegistrationDataFor(HostSim& host, const std::string& terminalId) {
  return {{"auth_user", kTestAuthUser},
          {"auth_pass", kTestAuthPass},
          {"network_encryption_key", host.HostKeyFor(terminalId)},
          {"terminal_ID", terminalId},
          {"merchant_ID", kRegMerchantId},
          {"merchant_name", kRegMerchantName},
          {"merchant_name_hex", "54657374"},
          {"bank_mb_code", kRegBankMbCode},
          {"mode", "NORMAL"},
          {"provider_type", kRegProviderType}};
}

void AddRegistrationRoutes(HostSim& host) {
  (void)kRegistered;
  host.SetTokenFree("/v1/init_trc_user", true);
  host.SetTokenFree("/v1/init_complete", true);
  // Uses the host passed to the handler, not the outer reference, so nothing is captured.
  host.Route("/v1/init_trc_user", [](const HostRequest& r, HostSim& h) {
    // Checks presence only, in this order, and names the first gap: a body with just "trc" is
    // refused with "terminal_id is missing". The values are not compared with the test account.
    for (const char* key : {"trc", "terminal_id", "email", "password"})
      if (Member(r, key).empty()) return Refuse(std::string(key) + " is missing");
    nlohmann::ordered_json ret = RegistrationDataFor(h, Member(r, "terminal_id"));
    return HostReply::Json(
        {{"status_code", "ok"}, {"ret", ret}, {"msg", nlohmann::ordered_json::object()}});
  });
  host.Route("/v1/init_complete", [](const HostRequest& r, HostSim&) {
    // The reader id is echoed from the request, as an empty string when it was not sent.
    return HostReply::Json({{"status_code", "ok"},
                            {"ret", {{"completed", "1"}, {"reader_id", Member(r, "reader_id")}}},
                            {"msg", nlohmann::ordered_json::object()}});
  });
}

}  // namespace sim
