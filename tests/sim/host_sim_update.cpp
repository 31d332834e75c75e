/*
 * Loads a folder tree into fixed replies of the simulated host, one per regular file. Contents are
 * read during the call, so later changes on disk are not served until it is called again.
 */
#include "sim/host_sim_update.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim {

long ServeUpdateFiles(HostSim& host, const std::string& dir, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  long count = 0;
  // An error ends the walk and leaves ec set; files already added stay served although the result
  // is -1.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    // generic_string gives forward slashes on Windows too, as the URL path needs.
    const std::string path = "/" + fs::relative(it->path(), dir).generic_string();
    const bool json = it->path().extension() == ".json";
    host.SetReply(path, HostReply::Text(data.str(), 200,
                                        json ? "application/json" : "application/octet-stream"));
    host.SetTokenFree(path, true);
    ++count;
  }
  if (ec) {
    if (error) *error = dir + ": " + ec.message();
    return -1;
  }
  return count;
}

}  // namespace sim
