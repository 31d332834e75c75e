// A fixed-size bit array, most significant bit first (bit 0 is the top bit of the first
// byte); the kiosk PIN pad's key attributes are built with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app::util {

class BitArray {
 public:
  // n bits, all clear. n <= 0 throws std::invalid_argument "pointless size of <n>".
  explicit BitArray(int64_t n);

  int64_t Length() const { return length_; }
  const std::vector<uint8_t>& Data() const { return data_; }

  // Sets (v true) or clears bit i. An index outside the array throws std::out_of_range
  // "index <i> is out of bounds".
  void set(int64_t i, bool v);
  void Set(int64_t i) { set(i, true); }
  // Whether bit i is set (same bounds rule as set).
  bool Get(int64_t i) const;

  // Length() characters of "0" and "1".
  std::string String() const;
  // String() read back eight digits at a time as bytes (a shorter last group is read as a
  // binary number of its own digits); for a multiple of 8 bits this is Data().
  std::vector<uint8_t> ToBytes() const;
  std::vector<uint8_t> ToBytesReverse() const;

 private:
  int64_t length_;
  std::vector<uint8_t> data_;
};

// NewBitarray(n): the same as BitArray(n).
BitArray NewBitarray(int64_t n);

}  // namespace app::util
