// Small text and lookup helpers shared by every layer: a letter-case-blind compare, a UTF-8
// decoding step, whole-number parsing and the value of a key in a map, empty when the map has
// none.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cvnlib {

// True when a and b differ at most in the case of ASCII letters ("Content-Type" and
// "content-type"); other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// True when the text holds a control byte (below 0x20, or 0x7F): CR, LF, NUL, TAB, ESC...
bool HasControlBytes(std::string_view s);
// The text without its control bytes; every other byte is kept.
std::string WithoutControlBytes(std::string_view s);

// Decodes the UTF-8 sequence at s[i] and advances i past it; a bad or cut-off sequence reads as
// U+FFFD and advances one byte. i must be below s.size().
char32_t NextRune(std::string_view s, size_t& i);

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at s[i], or 0 when none does:
// no overlong form, no surrogate, nothing above U+10FFFF, nothing cut off. i must be below
// s.size().
size_t WellFormedUTF8Length(std::string_view s, size_t i);

// The value of `key` in `m`, or an empty (default) value when `m` has no such key.
template <class Map, class Key>
typename Map::mapped_type ValueOf(const Map& m, const Key& key) {
  auto it = m.find(key);
  return it == m.end() ? typename Map::mapped_type() : it->second;
}

// The whole text as a decimal integer of type T (a sign only where T has one); nullopt for an
// empty text, any other character, or a value out of T's range.
template <class T>
std::optional<T> ParseWhole(std::string_view text) {
  T v{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace cvnlib
