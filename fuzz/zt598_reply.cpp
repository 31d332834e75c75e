// Fuzzes the ZT598 reply check: any bytes as the reply to each command's layout, with the trace
// on so the field displays and their masking run too.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/hw/zt598_link.hpp"
#include "cvnlib/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    cvnlib::SetLogOutput([](std::string_view) {});
    cvnlib::SetGlLibRunMode("DEV");
    app::hw::zt598::SetPedDebug(true);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  // The first byte picks the command whose layout reads the reply and the sequence expected.
  static const char* const kCodes[] = {"10", "11", "12", "14", "15", "16", "19", "20",
                                       "22", "23", "24", "25", "27", "28", "41", "46"};
  const std::string code = kCodes[data[0] % 16];
  std::span<const uint8_t> reply(data + 1, size - 1);
  auto parsed = app::hw::zt598::ParseResp(reply, data[0], code, "FUZZ");
  for (const auto& f : parsed.fields) {
    if (f.HasError && !f.Value.empty()) __builtin_trap();
    if (f.RawData.size() > reply.size()) __builtin_trap();
  }
  return 0;
}
