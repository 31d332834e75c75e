// Small text and lookup helpers shared by every layer: a letter-case-blind compare, a UTF-8
// decoding step and the value of a key in a map, empty when the map has none.
#pragma once

#include <cstddef>
#include <string_view>

namespace cvnlib {

// True when a and b differ at most in the case of ASCII letters ("Content-Type" and
// "content-type"); other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// Decodes the UTF-8 sequence at s[i] and advances i past it; a bad or cut-off sequence reads as
// U+FFFD and advances one byte. i must be below s.size().
char32_t NextRune(std::string_view s, size_t& i);

// The value of `key` in `m`, or an empty (default) value when `m` has no such key.
template <class Map, class Key>
typename Map::mapped_type ValueOf(const Map& m, const Key& key) {
  auto it = m.find(key);
  return it == m.end() ? typename Map::mapped_type() : it->second;
}

}  // namespace cvnlib
