// The chip-card code's trace switches. They are off at compile time and nothing turns them on;
// a developer who flips one on for a bench test still never sees card data in the clear: the
// traces mask the PAN, track data and cardholder name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace app::hw::emv {

inline constexpr bool kEmvTrace = false;   // card data, DOLs, recovered blocks
inline constexpr bool kApduTrace = false;  // every APDU answer
inline constexpr bool kTlvTrace = false;   // every element while it is parsed

// True for the tags whose value is card data that no log may show (PAN, track 2 equivalent,
// cardholder name, track 1 discretionary data, track 1 equivalent).
bool IsSecretChipTag(std::string_view tag);

// The value of an element as a trace may show it: a masked PAN for 5A, stars for the other
// secret tags, upper-case hex otherwise.
std::string TraceValue(std::string_view tag, std::span<const uint8_t> value);

// The TLV trace line of one parsed element (indentation-free: the parser is flat).
void TraceTlvElement(std::span<const uint8_t> tag, uint32_t length, std::span<const uint8_t> value);

}  // namespace app::hw::emv
