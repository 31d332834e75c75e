// The element model of terminal messages: one TLV element (DataElement), one message
// (DataElementList), the encoders that turn caller text into element bytes, the displays
// that turn element bytes back into text, and the conversion of a message into a string map.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"

namespace cvnlib {

// The string map that a message becomes (`ret` of an operation's result).
using StringMap = std::map<std::string, std::string>;

// Frame format of a message: normal (1-byte TLV lengths, 2-byte frame length) or big (4-byte
// lengths; only the terminal software update block uses it).
enum class ECRProtocolType : int { Normal = 0, Big = 1 };

// One TLV element of a terminal message.
struct DataElement {
  std::string Tag;     // hex digits as the builder gave them (upper case when parsed)
  Bytes Raw;           // the value bytes
  int32_t Length = 0;  // written as the TLV length; every operation sets it to Raw.size()
  std::string Value;   // the builder's text, or Raw read as text
  std::shared_ptr<const TermInfoResult> TermInfo;  // optional logging context
  bool Internal = false;                           // carried only; the table's flags govern
  bool MaskAllStar = false;                        // carried only; the table's flags govern

  // The value as text by the row's DataType (a hex dump for a tag without a row).
  std::string DisplayValue() const;
  // Raw decoded as UTF-8; a byte that starts no valid sequence becomes U+FFFD.
  std::string ReadUnicodeBOM() const;

  // Normal TLV: tag bytes, 1-byte length, value (error 345 on a bad tag or length >= 256).
  [[nodiscard]] Err GetTlvHex(Bytes& out) const;
  // Big TLV: tag bytes, 4-byte big-endian length (at most 0xFFFFF), value.
  [[nodiscard]] Err GetTlvBigFormatHex(Bytes& out) const;
};

// One terminal message.
struct DataElementList {
  uint8_t EcrVersion = 0;
  uint8_t EcrClass = 0;
  uint8_t EcrCommand = 0;
  std::vector<DataElement> Elements;               // wire order
  std::shared_ptr<const TermInfoResult> TermInfo;  // copied into every element built here
  ECRProtocolType PType = ECRProtocolType::Normal;

  // --- builders (each appends to Elements) ---

  // A text element; a fixed-length tag is blank-padded on the left to its Len.
  void AddStringElement(std::string_view tag, std::string_view text);
  // One element encoded by the tag's DataType; returns its normal TLV bytes (empty when it
  // could not be built or encoded).
  Bytes AddDynamicElement(std::string_view tag, std::string_view text);
  // A signed packed amount (6 bytes) from a decimal text, rounded half to even in cents;
  // error 345 "BCD Data Error" for a text that is not a number (nothing is appended).
  [[nodiscard]] Err AddBcdFromString(std::string_view tag, std::string_view text);
  // A signed packed number: "%012d", or "D%011d" of the magnitude for a negative one.
  void AddBcdElement(std::string_view tag, int64_t value);
  // One element: the longest whole-character prefix of the text within `limit` bytes.
  void AddStrByteLimit(std::string_view tag, std::string_view text, int limit);
  // Elements of at most `limit` bytes each, cut between characters.
  void AddStrByteSplit(std::string_view tag, std::string_view text, int limit);
  // Elements of exactly `limit` bytes each but the last.
  void AddDataByteSplit(std::string_view tag, std::span<const uint8_t> data, int limit);
  // One extra receipt line: updates the "BB01" line count and appends a "BB00" block.
  void AddExtraPrintBlock(std::string_view text, std::string_view style, std::string_view fontSize,
                          std::string_view align);
  // Replaces the value of the first element with the tag, or appends a text element.
  void SetValue(std::string_view tag, std::string_view text);
  // An element with the given bytes as Raw (and as Value).
  void AddBytesElement(std::string_view tag, std::span<const uint8_t> raw);

  // --- readers ---

  // The first element with the tag, or nullptr.
  const DataElement* Find(std::string_view tag) const;
  // The display value of the first element with the tag; empty when there is none.
  std::string GetValueByFormat(std::string_view tag) const;
  // The first element's display value in minor units (parseCents); 0 when there is none;
  // error 373 when the value is no amount.
  [[nodiscard]] Err GetValueByFormatUint100(std::string_view tag, int64_t& cents) const;
  // Fills the map: JSON key -> display value, in list order (AppendJSON rows concatenate).
  void GetJSON(StringMap& m) const;
  // The same, leaving out the rows marked Internal: what goes back to callers.
  void GetJSONOutside(StringMap& m) const;
  // Writes a dump of the message with one debug log call; secret values are masked and the
  // raw frame is not shown for a message that holds any.
  void ShowTags(std::string_view prefix) const;
  // The dump text that ShowTags logs.
  std::string ShowTagsText(std::string_view prefix) const;
  // True when an element (or an element nested in a BLOCK) has a secret tag.
  bool HasSecretElement() const;

  // --- frames (frame.cpp) ---

  // The normal TLV encodings of all elements in order; a failing element is logged and
  // left out.
  Bytes GetTagValues() const;
  Bytes GetTagValuesBigFormat() const;
  // The normal frame: SOH, LEN, VER, CLASS, COMMAND, TLVs, check byte.
  Bytes GetECRRawBytes() const;
  // The big frame; LEN counts TLV + 3 for the version text "0" or one above "32", else + 5.
  Bytes GetECRBigFormatRawBytes(std::string_view termVersion) const;
};

// Unsigned packed amount: the decimal text (times 100 when asked) cut toward zero, its lowest
// 2*length digits right-aligned in `length` bytes; a text that is no number gives zeros.
Bytes BcdFromUint(std::string_view text, int length, bool times100);

// A parse failure of a plain text conversion (the message), none on success.
using ParseFailure = std::optional<std::string>;

// "567.89" -> 56789, "-0.50" -> -50, "7" -> 700; fails with "format error: %s" unless the
// text has no point or exactly two digits after it.
[[nodiscard]] ParseFailure parseCents(std::string_view text, int64_t& cents);

// A key that orders version texts: 1.0.4.60 < 1.0.4.153, 9 < 10; 007 == 7.
std::string VersionOrdinal(std::string_view version);

// The text as a 64-bit floating-point number; error 373 in the language on failure.
[[nodiscard]] Err AmountStrToFloat(std::string_view text, std::string_view lang, double& value);

// The hex dump of bytes: 16 per line, offset, hex columns, printable characters.
std::string HexDump(std::span<const uint8_t> data);

}  // namespace cvnlib
