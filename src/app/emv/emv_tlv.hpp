// The BER-TLV reader of chip-card answers: tags and lengths, the flat parser that turns one
// answer (FCI, record, GPO, INTERNAL AUTHENTICATE) into a map from tag to value, and the
// big-endian number of a value. The parser never fails: bad input only ends the map early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"

namespace app::hw::emv {

using cvnlib::Bytes;

// A cursor over bytes; reads never go past the end.
struct TlvReader {
  std::span<const uint8_t> data;
  size_t pos = 0;

  explicit TlvReader(std::span<const uint8_t> d) : data(d) {}
  size_t left() const { return data.size() - pos; }
  bool done() const { return pos >= data.size(); }
};

// One tag: a byte, and when its low five bits are all ones the bytes that follow while the
// last one read has bit 8 set. At the end of the input: the bytes read so far (maybe none).
Bytes readTag(TlvReader& r);

// One length field. Size is the field's size in bytes (1, 2 or 3); End is set when the input
// ended before its first byte. 81 and 82 announce one and two length bytes (a missing follow-up
// gives length 0); every other first byte, 80 and 83 to FF included, is the length itself.
struct TagLen {
  int Size = 0;
  uint32_t Length = 0;
  bool End = false;
};
TagLen readTagLen(TlvReader& r);

// The result of TlvParse: a flat map from upper-case hex tag to value. A constructed tag is
// stored under "_" and its tag, and its children are entries of the same map.
class TlvMap {
 public:
  struct Entry {
    uint32_t TagOffset = 0;  // the tag bytes, in the parsed bytes
    uint32_t TagSize = 0;
    uint32_t Offset = 0;  // the value
    uint32_t Size = 0;
    uint32_t Order = 0;  // position of arrival, for "a later value replaces an earlier"
    bool Constructed = false;
  };

  // The value under the key ("9F38", "_70"), or nullopt.
  std::optional<std::span<const uint8_t>> Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key).has_value(); }
  // The value under the key as bytes; empty when absent.
  Bytes Get(std::string_view key) const;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // Entries ordered by key, one per key.
  const std::vector<Entry>& entries() const { return entries_; }
  // The entry's key: upper-case hex of its tag, after "_" for a template.
  std::string KeyOf(const Entry& e) const;
  std::span<const uint8_t> TagOf(const Entry& e) const {
    return std::span<const uint8_t>(data_).subspan(e.TagOffset, e.TagSize);
  }
  std::span<const uint8_t> ValueOf(const Entry& e) const {
    return std::span<const uint8_t>(data_).subspan(e.Offset, e.Size);
  }

 private:
  friend TlvMap TlvParse(std::span<const uint8_t> data);
  Bytes data_;
  std::vector<Entry> entries_;
};

// Parses every element of the bytes into one flat map (see TlvMap). Templates nest to any
// depth without recursion; a primitive value cut short ends the map without it, and so does a
// tag without a length.
TlvMap TlvParse(std::span<const uint8_t> data);

// The big-endian value of up to 8 bytes (none gives 0); more than 8 bytes gives the plain
// error "don't support more than 64 bit".
[[nodiscard]] cvnlib::Err DecodeInteger(std::span<const uint8_t> data, uint64_t& value);

// A plain error (no code): its text is the message alone.
cvnlib::BaseErrorType PlainError(std::string text);
// The text of an error as the chip-card code shows it: the message of a plain error, the
// coded form otherwise.
std::string ErrorText(const cvnlib::BaseErrorType& e);

// Upper-case hex of the bytes, two digits per byte.
std::string HexUpper(std::span<const uint8_t> data);

}  // namespace app::hw::emv
