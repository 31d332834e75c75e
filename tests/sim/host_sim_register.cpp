// Result routes of the simulated host.
#include "sim/host_sim_register.hpp"

#include "sim/host_sim.hpp"

namespace sim {

// The handlers ignore the request and store nothing, so the replies are the same whatever is
// posted.
void AddResultRoutes(HostSim& host) {
  for (const char* path : {"/v1/register", "/v1/api/notify/exception"}) {
    host.Route(path, [](const HostRequest&, HostSim&) {
      return HostReply::Sealed({{"status", "saved"}});
    });
  }
  host.Route("/v1/complete", [](const HostRequest&, HostSim&) {
    return HostReply::Sealed({{"response_code", "000"}, {"response_msg", kCompleteResponseMsg}});
  });
  // The exemption is set apart from the route itself; without this call the path would not be
  // marked as free of the token check.
  host.SetTokenFree("/v1/api/feedback", true);
  host.Route("/v1/api/feedback", [](const HostRequest&, HostSim&) {
    return HostReply::Json({{"status_code", "ok"},
                            {"ret", {{"saved", true}}},
                            {"msg", nlohmann::ordered_json::object()}});
  });
}

}  // namespace sim
