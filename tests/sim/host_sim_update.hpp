// The update server's side of the simulated host: every file of a folder served at its path
// below the folder, without a token (manifests, executables, signatures, terminal packages).
#pragma once

#include <cstddef>
#include <string>

#include "sim/host_sim.hpp"

namespace sim {

// DIR/up/linvarro/linvarro.json is served at "/up/linvarro/linvarro.json"; a ".json" file as
// JSON, any other as bytes. Returns the number of files, or -1 with `error` when the folder
// cannot be read.
long ServeUpdateFiles(HostSim& host, const std::string& dir, std::string* error);

}  // namespace sim
