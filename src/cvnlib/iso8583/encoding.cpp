/*
 * Converts between digit text and packed bytes for the codec. The packers share Pack, which
 * decides where an odd digit count gets its 0 nibble; bcd refuses odd counts before calling it.
 * Unpack and UnpackInto go the other way and keep every nibble, so a caller that expects padding
 * has to drop it itself. Input that cannot be packed or read is thrown as a Fault.
 */
#include "cvnlib/iso8583/encoding.hpp"

#include <array>

#include "cvnlib/format.hpp"

namespace cvnlib::iso8583 {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The nibble of each hexadecimal character; 0xFF for every other byte.
constexpr std::array<uint8_t, 256> kNibbles = [] {
  std::array<uint8_t, 256> t{};
  // 0xFF can mark a character that does not pack, because no real nibble exceeds 15.
  t.fill(0xFF);
  for (int c = 0; c < 10; ++c) t[static_cast<size_t>('0' + c)] = static_cast<uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t[static_cast<size_t>('a' + c)] = static_cast<uint8_t>(10 + c);
    t[static_cast<size_t>('A' + c)] = static_cast<uint8_t>(10 + c);
  }
  return t;
}();

// A Fault for the character at `position`. The position is named, never the character: the
// digits may be a card number.
[[noreturn]] void NotPackable(size_t position) {
  throw Fault(Format("character %d cannot be packed as BCD", position + 1));
}

// The position counts from 0 here, while the text raised by NotPackable counts from 1.
inline uint8_t Nibble(char c, size_t position) {
  const uint8_t n = kNibbles[static_cast<unsigned char>(c)];
  if (n == 0xFF) NotPackable(position);
  return n;
}

// Packs `digits`, padding an odd count with a 0 nibble in front or at the end.
void Pack(std::string_view digits, bool pad_front, ByteString& out) {
  const size_t n = digits.size();
  const bool odd = n % 2 != 0;
  out.reserve(out.size() + (n + 1) / 2);
  size_t i = 0;
  // For "123", front padding writes 01 here and leaves the pair 23 to the loop; end padding lets
  // the loop write 12 and the last line write 30.
  if (odd && pad_front) {
    out.push_back(Nibble(digits[0], 0));
    i = 1;
  }
  for (; i + 1 < n; i += 2) {
    out.push_back(static_cast<uint8_t>(Nibble(digits[i], i) << 4 | Nibble(digits[i + 1], i + 1)));
  }
  if (odd && !pad_front) out.push_back(static_cast<uint8_t>(Nibble(digits[n - 1], n - 1) << 4));
}

}  // namespace

// The default for `where` is evaluated at the call, so the stored text names the place that raised
// the Fault and not this constructor.
Fault::Fault(const std::string& what, std::source_location where)
    : std::runtime_error(what),
      where_(Format("%s (%s:%d)", where.function_name(), where.file_name(), where.line())) {}

int EncodingOf(std::string_view word) {
  if (word == "ascii") return kAscii;
  if (word == "bcd" || word == "lbcd") return kBcd;
  if (word == "rbcd") return kRbcd;
  return kInvalid;
}

ByteString bcd(std::string_view digits) {
  if (digits.size() % 2 != 0) throw Fault("BCD packing needs an even number of digits");
  ByteString out;
  Pack(digits, false, out);
  return out;
}

ByteString lbcd(std::string_view digits) {
  ByteString out;
  Pack(digits, false, out);
  return out;
}

ByteString rbcd(std::string_view digits) {
  ByteString out;
  Pack(digits, true, out);
  return out;
}

void AppendLbcd(std::string_view digits, ByteString& out) { Pack(digits, false, out); }
void AppendRbcd(std::string_view digits, ByteString& out) { Pack(digits, true, out); }

std::string Unpack(std::span<const uint8_t> raw) {
  std::string s;
  UnpackInto(raw, s);
  return s;
}

void UnpackInto(std::span<const uint8_t> raw, std::string& out) {
  out.resize(raw.size() * 2);
  for (size_t i = 0; i < raw.size(); ++i) {
    out[2 * i] = kLowerHex[raw[i] >> 4];
    out[2 * i + 1] = kLowerHex[raw[i] & 0x0F];
  }
}

std::string UpperHex(std::span<const uint8_t> raw) {
  std::string s(raw.size() * 2, '0');
  for (size_t i = 0; i < raw.size(); ++i) {
    s[2 * i] = kUpperHex[raw[i] >> 4];
    s[2 * i + 1] = kUpperHex[raw[i] & 0x0F];
  }
  return s;
}

std::span<const uint8_t> Take(std::span<const uint8_t> raw, size_t offset, size_t count) {
  // The offset is tested first so that the subtraction cannot wrap; adding offset and count
  // instead could overflow. Reading 0 bytes exactly at the end is allowed and gives an empty span.
  if (offset > raw.size() || count > raw.size() - offset) {
    throw Fault(Format("read of %d bytes at offset %d beyond the end of %d bytes of data", count,
                       offset, raw.size()));
  }
  return raw.subspan(offset, count);
}

}  // namespace cvnlib::iso8583
