/*
 * Formats parsed elements as debug lines: TraceTlvElement supplies tag, class, length and name,
 * and TraceValue masks the value of the tags IsSecretChipTag lists.
 */
#include "app/emv/emv_trace.hpp"

#include <array>

#include "app/emv/emv_data.hpp"
#include "app/emv/emv_tlv.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"

namespace app::hw::emv {

// The match is exact, so the tag must be upper-case hex as HexUpper writes it.
bool IsSecretChipTag(std::string_view tag) {
  static constexpr std::array<std::string_view, 5> kSecret = {"5A", "57", "5F20", "9F1F", "56"};
  for (std::string_view s : kSecret) {
    if (s == tag) return true;
  }
  return false;
}

std::string TraceValue(std::string_view tag, std::span<const uint8_t> value) {
  // Tested before the secret list, which also holds 5A and would turn the whole number into stars.
  if (tag == "5A") {
    std::string pan = HexUpper(value);
    while (!pan.empty() && pan.back() == 'F') pan.pop_back();
    return cvnlib::MaskPan(pan);
  }
  if (IsSecretChipTag(tag)) return std::string(2 * value.size(), '*');
  return HexUpper(value);
}

void TraceTlvElement(std::span<const uint8_t> tag, uint32_t length,
                     std::span<const uint8_t> value) {
  if (tag.empty()) return;
  static constexpr const char* kClass[] = {"U", "A", "C", "P"};  // universal ... private
  const std::string text = HexUpper(tag);
  // 9F38 shows as [CP]: the top two bits of 9F are 10, index 2, and bit 6 is clear.
  cvnlib::LOGDebug("%s [%s%s] %d %s %s", text, kClass[tag[0] >> 6], (tag[0] & 0x20) ? "C" : "P",
                   length, GetTagFromTagDef(text), TraceValue(text, value));
}

}  // namespace app::hw::emv
