// CRC-16 checks used on the wire: CCITT-FALSE (merchant QR payloads), ARC and XMODEM (device
// links).
#pragma once

#include <cstdint>
#include <string_view>

namespace cvnlib {

// Polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR. "123456789" -> 0x29B1.
uint16_t Crc16CcittFalse(std::string_view data);
// Polynomial 0x8005 reflected (0xA001), initial 0, no final XOR. "123456789" -> 0xBB3D.
uint16_t Crc16Arc(std::string_view data);
// Polynomial 0x1021, initial 0, no reflection, no final XOR. "123456789" -> 0x31C3.
uint16_t Crc16Xmodem(std::string_view data);

}  // namespace cvnlib
