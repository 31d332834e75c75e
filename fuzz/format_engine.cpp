// Feeds outside bytes to the format engine as a format, with arguments of every kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view format(reinterpret_cast<const char*>(data), size);
  static const cvnlib::Args args = {"text", -42, 42u, true, 3.25, cvnlib::Bytes{0, 1, 0xFF},
                                    cvnlib::Arg(), nlohmann::json{{"k", {1, "v"}}}};
  for (size_t n = 0; n <= args.size(); n += 4) {
    (void)cvnlib::Sprintf(format, std::span<const cvnlib::Arg>(args.data(), n));
  }
  (void)cvnlib::printMessageArgs(format, args);
  (void)cvnlib::NewErrByCodeArgs("S005", std::span<const cvnlib::Arg>(args.data(), 2));
  return 0;
}
