/*
 * Computes three CRC-16 variants bit by bit without tables; empty input returns the initial value.
 */
#include "cvnlib/crc16.hpp"

namespace cvnlib {

namespace {

uint16_t Crc16Msb(uint16_t crc, std::string_view data) {
  for (unsigned char c : data) {
    // Bits leave from bit 15, so the byte enters in the upper half.
    crc ^= static_cast<uint16_t>(c) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

}  // namespace

uint16_t Crc16CcittFalse(std::string_view data) { return Crc16Msb(0xFFFF, data); }

uint16_t Crc16Xmodem(std::string_view data) { return Crc16Msb(0, data); }

uint16_t Crc16Arc(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    // Here bits leave from bit 0, so the byte enters unshifted.
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

}  // namespace cvnlib
