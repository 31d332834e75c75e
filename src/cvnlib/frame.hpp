// The frames that travel between the bridge and the payment terminal: the reader of a
// received normal frame and the lenient TLV reader. (The writers are members of
// DataElementList.) Every offset is bounds-checked: no frame makes the parser read past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cvnlib/data_element.hpp"
#include "cvnlib/errors.hpp"
#include "cvnlib/log.hpp"

namespace cvnlib {

// Bytes of the frame protocol.
inline constexpr uint8_t kEcrSOH = 0x01;
inline constexpr uint8_t kEcrACK = 0x06;
inline constexpr uint8_t kEcrNAK = 0x15;
// The highest protocol version that is accepted.
inline constexpr uint8_t kEcrMaxVersion = 6;
// Largest value of a normal TLV and of a big TLV.
inline constexpr int32_t kTlvMaxLength = 255;
inline constexpr int32_t kTlvBigMaxLength = 0xFFFFF;
// Largest TLV part of a normal frame.
inline constexpr size_t kEcrMaxTlvBytes = 65532;
// Error codes of encoding and parsing.
inline constexpr const char* kErrTlvEncode = "345";
inline constexpr const char* kErrEcrParse = "348";

// A reader over bytes that never reads past them.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  // Up to n bytes (fewer at the end).
  std::span<const uint8_t> Take(size_t n);
  // One byte; false at the end.
  bool ReadByte(uint8_t& b);

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// The next tag: up to two bytes (fewer at the end of the data).
std::span<const uint8_t> readTag(ByteReader& r);

// Appends the normal-format elements it reads; stops quietly at a short tag, a missing length
// byte or a value that claims more bytes than remain. The error is always none.
[[nodiscard]] Err TlvParse(ByteReader& r, DataElementList& list);

// Parses a received normal frame into the list (CLASS and COMMAND stored, VER checked but
// not stored). Every failure is error 348. The check byte is at LEN + 3 for VER 0 and 1 and
// at LEN + 2 for VER 2 to 6 (the terminal sends one more byte after it).
[[nodiscard]] Err CvnFullEcrParse(const TermInfoResult* ctx, std::span<const uint8_t> frame,
                                  DataElementList& list);

// True when a frame's TLV part (from offset 6) holds an element with a secret tag; used to
// keep such frames out of raw hex dumps.
bool FrameHasSecretElement(std::span<const uint8_t> frame);

// XOR of the bytes.
uint8_t XorCheck(std::span<const uint8_t> data);

}  // namespace cvnlib
