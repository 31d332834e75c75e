// The ISO 8583 codec's value encodings (ASCII text, BCD padded at the end or at the front), its
// plain-text errors and the faults that only the message and parser boundaries turn into errors.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cvnlib::iso8583 {

using ByteString = std::vector<uint8_t>;

// A codec error: a plain text, empty on success.
using Error = std::optional<std::string>;

// Encoding codes, named in field descriptions by a word.
inline constexpr int kAscii = 0;      // "ascii"
inline constexpr int kBcd = 1;        // "bcd", "lbcd": odd digit counts padded at the end
inline constexpr int kRbcd = 2;       // "rbcd": odd digit counts padded at the front
inline constexpr int kInvalid = 255;  // any other word

// The code of an encoding word ("bcd" -> 1); kInvalid for any other word.
int EncodingOf(std::string_view word);

// A condition that has no error of its own: a read beyond the end of the data, a character that
// cannot be packed as BCD, a template that is no record. Thrown inside the codec and turned into
// "Critical error:" plus its description by Message::Bytes/Load and Parser::Register/Parse.
class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& what,
                 std::source_location where = std::source_location::current());
  // The function, file and line that raised it.
  const std::string& Where() const { return where_; }

 private:
  std::string where_;
};

// Packing of a digit text, two characters a byte (high nibble first); the letters a-f and A-F pack
// as nibbles too, any other character is a Fault.
ByteString bcd(std::string_view digits);   // an even count of characters
ByteString lbcd(std::string_view digits);  // odd count: a "0" appended first
ByteString rbcd(std::string_view digits);  // odd count: a "0" put in front first
// Appends the packing to `out` (the same rules, without a temporary).
void AppendLbcd(std::string_view digits, ByteString& out);
void AppendRbcd(std::string_view digits, ByteString& out);

// Each byte as two lower-case hexadecimal characters, high nibble first.
std::string Unpack(std::span<const uint8_t> raw);
// The same into `out` (replaced), reusing its room.
void UnpackInto(std::span<const uint8_t> raw, std::string& out);
// Each byte as two upper-case hexadecimal characters.
std::string UpperHex(std::span<const uint8_t> raw);

// `raw` from `offset` for `count` bytes; a Fault when the data ends earlier.
std::span<const uint8_t> Take(std::span<const uint8_t> raw, size_t offset, size_t count);

}  // namespace cvnlib::iso8583
