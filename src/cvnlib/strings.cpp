/*
 * Byte-level text helpers that depend on no locale: case folding touches ASCII letters only, and
 * the UTF-8 steps work on one sequence at a given offset, so a caller loops over the text itself.
 * NextRune moves the offset on, while WellFormedUTF8Length leaves that to its caller.
 */
#include "cvnlib/strings.hpp"

#include <algorithm>

namespace cvnlib {

namespace {
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

namespace {
bool IsControlByte(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20 without the
  // cast, stripping UTF-8 text.
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}
}  // namespace

bool HasControlBytes(std::string_view s) {
  for (char c : s)
    if (IsControlByte(c)) return true;
  return false;
}

std::string WithoutControlBytes(std::string_view s) {
  if (std::none_of(s.begin(), s.end(), IsControlByte)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (!IsControlByte(c)) out.push_back(c);
  return out;
}

char32_t NextRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits; each later byte adds six. C3 A9 gives 3, then (3 << 6) |
  // 0x29 = U+00E9.
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      // Skips just the lead byte, so the byte that broke the sequence is read afresh by the next
      // call.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

size_t WellFormedUTF8Length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b < 0x80) {
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // The second byte's range narrows for four lead bytes: below A0 after E0 and below 90 after F0
    // are overlong, above 9F after ED are surrogates, above 8F after F4 exceed U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  }
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? c < lo || c > hi : c < 0x80 || c > 0xBF) return 0;
  }
  return len;
}

}  // namespace cvnlib
