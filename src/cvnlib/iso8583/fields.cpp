/*
 * Packs and loads the field types. The fixed-length types pad their value to the defined length,
 * while the variable ones put a decimal length head in front of it. Both kinds build on shared
 * helpers: PackHead and ReadHead for the head, PackDigits and ReadDigits for digit values. Loading
 * checks the remaining bytes before it copies a value and reports through `consumed` where the
 * next field starts.
 */
#include "cvnlib/iso8583/fields.hpp"

#include <cstdio>
#include <string_view>

#include "cvnlib/format.hpp"
#include "cvnlib/strings.hpp"

namespace cvnlib::iso8583 {

namespace {

constexpr std::string_view kMissingLength = "missing length";
constexpr std::string_view kInvalidEncoder = "invalid encoder";
constexpr std::string_view kInvalidLengthEncoder = "invalid length encoder";
constexpr std::string_view kInvalidLengthHead = "invalid length head";
constexpr std::string_view kBadRawData = "bad raw data";
constexpr std::string_view kParseHeadFailed = "parse length head failed: ";

std::string TooLong(std::string_view type, long long def_len, size_t len) {
  return Format("length of value is longer than definition; type=%s, def_len=%d, len=%d", type,
                def_len, len);
}

// Compares as signed numbers, so a negative length makes every size too long. That keeps the
// padding subtractions in the callers from wrapping.
bool Longer(size_t size, long long length) { return static_cast<long long>(size) > length; }

// Each head byte as the character of its code, so the error text stays readable UTF-8.
std::string HeadText(std::span<const uint8_t> head) {
  std::string s;
  for (uint8_t b : head) {
    if (b < 0x80) {
      s.push_back(static_cast<char>(b));
    } else {
      // Codes from 0x80 up become two UTF-8 bytes: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 |
      // 0x29).
      s.push_back(static_cast<char>(0xC0 | b >> 6));
      s.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return s;
}

// A value of digits as text (ASCII) or packed.
Error PackDigits(std::string_view value, int encoder, ByteString& out) {
  // Appends to `out` without clearing it, because a length head may already be there.
  switch (encoder) {
    case kAscii:
      out.insert(out.end(), value.begin(), value.end());
      return std::nullopt;
    case kBcd:
      AppendLbcd(value, out);
      return std::nullopt;
    case kRbcd:
      AppendRbcd(value, out);
      return std::nullopt;
    default:
      return std::string(kInvalidEncoder);
  }
}

// A length head of `digits` decimal digits counting `count` characters: the ASCII digits, or
// the digits packed right-aligned (one byte for two digits, two bytes for three).
Error PackHead(int lenEncoder, size_t count, int digits, ByteString& out) {
  const size_t limit = digits == 2 ? 99 : 999;
  if (lenEncoder != kAscii && lenEncoder != kBcd && lenEncoder != kRbcd) {
    return std::string(kInvalidLengthEncoder);
  }
  // A count that needs more digits than the head has is refused, since the loop below would
  // silently drop its leading digits.
  if (count > limit) return std::string(kInvalidLengthHead);
  char text[3];
  const size_t n = static_cast<size_t>(digits);
  // Fills the digits from the last to the first, which leaves leading zeros: a count of 7 in three
  // digits becomes "007".
  for (size_t i = n, rest = count; i-- > 0; rest /= 10)
    text[i] = static_cast<char>('0' + rest % 10);
  if (lenEncoder == kAscii) {
    out.insert(out.end(), text, text + n);
  } else {
    // Both BCD codes pack the head right-aligned; the end padding of kBcd applies to values only.
    // A count of 123 becomes 01 23.
    AppendRbcd(std::string_view(text, n), out);
  }
  return std::nullopt;
}

// Reads a length head of `digits` decimal digits at the start of `raw`.
Error ReadHead(std::span<const uint8_t> raw, int lenEncoder, int digits, size_t& count,
               size_t& head_size) {
  std::span<const uint8_t> head;
  std::string text;
  if (lenEncoder == kAscii) {
    head = Take(raw, 0, static_cast<size_t>(digits));
    text.assign(head.begin(), head.end());
  } else if (lenEncoder == kBcd || lenEncoder == kRbcd) {
    head = Take(raw, 0, digits == 2 ? 1 : 2);
    text = Unpack(head);
    // For 01 23 the unpacked text is "0123", and dropping its first character leaves "123".
    if (digits == 3) text.erase(0, 1);  // the pad nibble in front
  } else {
    return std::string(kInvalidLengthEncoder);
  }
  const auto n = ParseWhole<unsigned>(text);
  if (!n) return std::string(kParseHeadFailed) + HeadText(head);
  count = *n;
  head_size = head.size();
  return std::nullopt;
}

// Reads `count` digits at `raw`: ASCII characters, or packed with the pad nibble dropped at the
// end (BCD) or at the front (right-aligned BCD).
Error ReadDigits(std::span<const uint8_t> raw, int encoder, size_t count, std::string& value,
                 size_t& used) {
  if (encoder == kAscii) {
    if (raw.size() < count) return std::string(kBadRawData);
    value.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(count));
    used = count;
    return std::nullopt;
  }
  if (encoder != kBcd && encoder != kRbcd) return std::string(kInvalidEncoder);
  // Rounds up to whole bytes: 5 digits take 3 bytes, which unpack to 6 characters.
  const size_t bytes = (count + 1) / 2;
  if (raw.size() < bytes) return std::string(kBadRawData);
  UnpackInto(raw.first(bytes), value);
  // True only for an odd count, where one character is padding. From 12 34 50 BCD keeps "12345" by
  // cutting the end; from 01 23 45 right-aligned BCD keeps it by cutting the front.
  if (value.size() > count) {
    if (encoder == kBcd) {
      value.resize(count);
    } else {
      value.erase(0, value.size() - count);
    }
  }
  used = bytes;
  return std::nullopt;
}

// Packs a variable digit field (head of `digits` digits, then the value).
Error PackVariableDigits(std::string_view type, const std::string& value, int encoder,
                         int lenEncoder, int length, int digits, ByteString& out) {
  out.clear();
  // A length of -1 sets no maximum of its own; the head's limit of 99 or 999 still applies.
  if (length != -1 && Longer(value.size(), length)) return TooLong(type, length, value.size());
  // The value encoding is checked before the head is written, so an unknown one leaves `out` empty
  // and not with a lone head.
  if (encoder != kAscii && encoder != kBcd && encoder != kRbcd) {
    return std::string(kInvalidEncoder);
  }
  if (auto e = PackHead(lenEncoder, value.size(), digits, out)) {
    out.clear();
    return e;
  }
  return PackDigits(value, encoder, out);
}

Error LoadVariableDigits(std::span<const uint8_t> raw, int encoder, int lenEncoder, int digits,
                         std::string& value, size_t& count, size_t& consumed) {
  size_t head_size = 0;
  if (auto e = ReadHead(raw, lenEncoder, digits, count, head_size)) return e;
  size_t used = 0;
  if (auto e = ReadDigits(raw.subspan(head_size), encoder, count, value, used)) return e;
  consumed = head_size + used;
  return std::nullopt;
}

}  // namespace

Error Numeric::Bytes(int encoder, int, int length, ByteString& out) {
  out.clear();
  // Has to come before the comparison below: with -1 the sum length + 1 would wrap to 0, match an
  // empty value and make front() read from nothing.
  if (length == -1) return std::string(kMissingLength);
  std::string_view v = Value;
  // Accepts a value that already carries the pad digit of right-aligned BCD. With length 3, "0123"
  // is cut to "123", and packing puts the 0 nibble back to give 01 23.
  if (encoder == kRbcd && v.size() == static_cast<size_t>(length) + 1 && v.front() == '0') {
    v.remove_prefix(1);
  }
  if (Longer(v.size(), length)) return TooLong("Numeric", length, v.size());
  // The padding goes into a copy, so Value keeps the text it was given: "12" with length 4 is
  // packed as "0012" and stays "12".
  std::string padded(static_cast<size_t>(length) - v.size(), '0');
  padded += v;
  return PackDigits(padded, encoder, out);
}

Error Numeric::Load(std::span<const uint8_t> raw, int encoder, int, int length, size_t& consumed) {
  if (length < 0) return std::string(kMissingLength);
  return ReadDigits(raw, encoder, static_cast<size_t>(length), Value, consumed);
}

Error Alphanumeric::Bytes(int, int, int length, ByteString& out) {
  out.clear();
  if (length == -1) return std::string(kMissingLength);
  if (Longer(Value.size(), length)) return TooLong("Alphanumeric", length, Value.size());
  // Spaces go in front: "AB" with length 5 becomes three spaces and "AB". Load does not strip
  // them, so a loaded value has the full defined length.
  out.assign(static_cast<size_t>(length) - Value.size(), ' ');
  out.insert(out.end(), Value.begin(), Value.end());
  return std::nullopt;
}

Error Alphanumeric::Load(std::span<const uint8_t> raw, int, int, int length, size_t& consumed) {
  if (length < 0) return std::string(kMissingLength);
  const auto n = static_cast<size_t>(length);
  if (raw.size() < n) {
    // Prints the two sizes only, not the data.
    std::printf("Warn Raw: %zu < %zu \n", raw.size(), n);
    return std::string(kBadRawData);
  }
  Value.assign(raw.begin(), raw.begin() + length);
  consumed = n;
  return std::nullopt;
}

Error Binary::Bytes(int, int, int length, ByteString& out) {
  out.clear();
  // FixLen wins over the described length unless it is -1. With FixLen 8, a value of 3 bytes gets
  // 5 zero bytes; with FixLen 0, as EmptyField sets it, only an empty value fits.
  const int target = FixLen == -1 ? length : FixLen;
  if (target == -1) return std::string(kMissingLength);
  if (Longer(Value.size(), target)) return TooLong("Binary", target, Value.size());
  out = Value;
  out.resize(static_cast<size_t>(target), 0);
  return std::nullopt;
}

Error Binary::Load(std::span<const uint8_t> raw, int, int, int length, size_t& consumed) {
  if (length < 0) return std::string(kMissingLength);
  const auto n = static_cast<size_t>(length);
  if (raw.size() < n) return std::string(kBadRawData);
  Value.assign(raw.begin(), raw.begin() + length);
  // Remembers the loaded width, so packing this object again yields that width whatever length is
  // then passed in.
  FixLen = length;
  consumed = n;
  return std::nullopt;
}

Error Llnumeric::Bytes(int encoder, int lenEncoder, int length, ByteString& out) {
  if (auto e = PackVariableDigits("Llnumeric", Value, encoder, lenEncoder, length, 2, out)) {
    return e;
  }
  // Updated only after packing succeeded; a failed call leaves the earlier count.
  Len = static_cast<int>(Value.size());
  return std::nullopt;
}

Error Llnumeric::Load(std::span<const uint8_t> raw, int encoder, int lenEncoder, int,
                      size_t& consumed) {
  size_t head_size = 0, count = 0;
  if (auto e = ReadHead(raw, lenEncoder, 2, count, head_size)) return e;
  // Stored as soon as the head is read, so Len holds the announced count even when the digits
  // behind it turn out to be too few.
  Len = static_cast<int>(count);
  size_t used = 0;
  if (auto e = ReadDigits(raw.subspan(head_size), encoder, count, Value, used)) return e;
  consumed = head_size + used;
  return std::nullopt;
}

Error Lllvar::Bytes(int encoder, int lenEncoder, int length, ByteString& out) {
  out.clear();
  if (length != -1 && Longer(Value.size(), length)) {
    return TooLong("Lllvar", length, Value.size());
  }
  if (encoder != kAscii) return std::string(kInvalidEncoder);
  // The head counts raw bytes, not hexadecimal characters: 5 bytes give "005" with an ASCII head
  // and 00 05 with a packed one.
  if (auto e = PackHead(lenEncoder, Value.size(), 3, out)) {
    out.clear();
    return e;
  }
  out.insert(out.end(), Value.begin(), Value.end());
  return std::nullopt;
}

Error Lllvar::Load(std::span<const uint8_t> raw, int encoder, int lenEncoder, int,
                   size_t& consumed) {
  size_t head_size = 0, count = 0;
  if (auto e = ReadHead(raw, lenEncoder, 3, count, head_size)) return e;
  // Cannot wrap, because ReadHead has already taken head_size bytes from `raw`.
  if (raw.size() - head_size < count) return std::string(kBadRawData);
  const auto value = raw.subspan(head_size, count);
  Value.assign(value.begin(), value.end());
  if (encoder != kAscii) return std::string(kInvalidEncoder);
  consumed = head_size + count;
  return std::nullopt;
}

Error Lllnumeric::Bytes(int encoder, int lenEncoder, int length, ByteString& out) {
  return PackVariableDigits("Lllnumeric", Value, encoder, lenEncoder, length, 3, out);
}

Error Lllnumeric::Load(std::span<const uint8_t> raw, int encoder, int lenEncoder, int,
                       size_t& consumed) {
  size_t count = 0;
  // The defined length is not passed on: when loading, the head alone decides how many digits are
  // read.
  return LoadVariableDigits(raw, encoder, lenEncoder, 3, Value, count, consumed);
}

}  // namespace cvnlib::iso8583
