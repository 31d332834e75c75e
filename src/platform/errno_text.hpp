// The system's text of an errno value, for the error texts of the platform layer.
#pragma once

#include <string>

namespace platform {

// strerror_r's text of `err` ("No such file or directory").
std::string ErrnoText(int err);

}  // namespace platform
