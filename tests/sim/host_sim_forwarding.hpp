// Routes of the simulated host for the terminal's forwarded traffic: the host-request paths
// (sale, void, settlement, echo test, key download...) and "/v1/ecr". Each answers in the
// sealed envelope, numbering its host transaction ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

class HostSim;

// The paths the bridge forwards host requests to, as the host sees them.
const std::vector<std::string>& ForwardingPaths();

// Every forwarding path answers {"DB98": hex of "<path> reply", "_id": "H-<n>",
// "resp_code": "000", "resp_msg": "Approved"}; "/v1/ecr" answers with an ECR frame of the
// request frame's class and command carrying DB27 "000" and D603 "Approved". Scripted replies
// (Push, Script) still come first.
void AddForwardingRoutes(HostSim& host);

// Upper-case hex of bytes.
std::string HexOf(std::string_view bytes);
// Hex of a normal terminal frame (version 1) with the text elements.
std::string EcrFrameHex(uint8_t klass, uint8_t command,
                        const std::vector<std::pair<std::string, std::string>>& elements);

}  // namespace sim
