// Fuzzes the checks and encoders of request values: CleanTags over the validated tags, the
// packed-BCD and hex encoders, and the host settings turned into elements.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/ecr/health_check.hpp"
#include "app/ecr/tag_validation.hpp"
#include "cvnlib/decimal.hpp"
#include "cvnlib/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    cvnlib::SetLogOutput([](std::string_view) {});
    cvnlib::SetGlLibRunMode("DEV");
    return true;
  }();
  (void)quiet;
  static const char* const kTags[] = {"DB04", "DB02", "DB81", "D862", "DBE2",
                                      "DB25", "DB29", "DB2A", "DBB1", "FFFF"};
  if (size == 0) return 0;
  const char* tag = kTags[data[0] % (sizeof(kTags) / sizeof(kTags[0]))];
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);

  const bool accepted = !app::ecr::CleanTags({{tag, value}});
  // An accepted amount is a non-negative decimal of at most 12 digits.
  if (accepted && std::string_view(tag) == "DB04") {
    const auto d = cvnlib::Decimal::Parse(value);
    if (!d || d->IsNegative()) __builtin_trap();
  }

  for (int n : {0, 3, 6}) {
    for (bool times100 : {false, true}) {
      const cvnlib::Bytes bcd = app::ecr::BcdFromUint(value, n, times100);
      if (bcd.size() != static_cast<size_t>(n)) __builtin_trap();
      for (uint8_t b : bcd) {
        if ((b >> 4) > 9 || (b & 0x0F) > 9) __builtin_trap();
      }
    }
  }
  if (app::ecr::DecodeHex(value).size() > value.size() / 2) __builtin_trap();

  // The value as a setting under each key the value's first bytes name.
  const size_t cut = value.find('=');
  if (cut != std::string::npos) {
    cvnlib::DataElementList m;
    app::ecr::JSONtoTLV(m, app::ecr::HealthSettings{{value.substr(0, cut), value.substr(cut + 1)}});
    if (m.Elements.size() > 1) __builtin_trap();
  }
  return 0;
}
