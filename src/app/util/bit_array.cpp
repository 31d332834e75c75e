/*
 * Packs bits into bytes, top bit first, and gives them back as text or bytes. Setting and reading
 * share one bounds rule and bit position; both byte exports are built from the text form, so
 * padding bits never reach them.
 */
#include "app/util/bit_array.hpp"

#include <algorithm>
#include <stdexcept>

#include "cvnlib/format.hpp"

namespace app::util {

BitArray::BitArray(int64_t n) : length_(n) {
  if (n <= 0) throw std::invalid_argument(cvnlib::Format("pointless size of %d", n));
  // Rounds up to whole bytes: 8 bits take 1 byte, 9 bits take 2.
  data_.assign(static_cast<size_t>((n - 1) / 8 + 1), 0);
}

void BitArray::set(int64_t i, bool v) {
  if (i < 0 || i >= length_)
    throw std::out_of_range(cvnlib::Format("index %d is out of bounds", i));
  // Bit 10 lands in byte 1 under mask 0x20, since 7 - 10 % 8 is 5.
  const uint8_t mask = static_cast<uint8_t>(1u << (7 - i % 8));
  if (v)
    data_[static_cast<size_t>(i / 8)] |= mask;
  else
    data_[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~mask);
}

bool BitArray::Get(int64_t i) const {
  if (i < 0 || i >= length_)
    throw std::out_of_range(cvnlib::Format("index %d is out of bounds", i));
  return (data_[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1;
}

std::string BitArray::String() const {
  std::string s;
  s.reserve(data_.size() * 8);
  for (uint8_t b : data_)
    for (int k = 7; k >= 0; --k) s += ((b >> k) & 1) ? '1' : '0';
  // Cuts the padding bits of the last byte, which the loop also wrote.
  s.resize(static_cast<size_t>(length_));
  return s;
}

std::vector<uint8_t> BitArray::ToBytes() const {
  const std::string s = String();
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 8) {
    uint8_t v = 0;
    // A short last group is not shifted up: 12 bits ending in 1010 give 0x0A here, while data_
    // holds 0xA0.
    for (size_t k = i; k < std::min(s.size(), i + 8); ++k)
      v = static_cast<uint8_t>(v << 1 | (s[k] == '1'));
    out.push_back(v);
  }
  return out;
}

std::vector<uint8_t> BitArray::ToBytesReverse() const {
  auto out = ToBytes();
  std::reverse(out.begin(), out.end());
  return out;
}

BitArray NewBitarray(int64_t n) { return BitArray(n); }

}  // namespace app::util
