/*
 * Turns errno values into text with GNU strerror_r, whose result need not lie in buf.
 */
#include "platform/errno_text.hpp"

#include <cstring>

namespace platform {

std::string ErrnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace platform
