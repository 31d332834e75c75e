// What the receipt printer needs of text and images: the Mongolian letters its Windows-1251
// code page lacks replaced by look-alikes, UTF-8 turned into Windows-1251, and an image (JPEG or
// PNG) turned into one ESC/POS raster command GS v 0.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cvnlib/format.hpp"

namespace app::util {

using cvnlib::Bytes;

// The largest image WriteImage takes: GS v 0 says the bytes per row in one byte and the rows in
// two, and a row is widened to a multiple of 32 dots, so 2,016 dots (252 bytes) is the widest
// it can say (2,017 would be 256 bytes); a receipt line is never this wide anyway.
inline constexpr uint32_t kMaxRasterWidth = 2016;
inline constexpr uint32_t kMaxRasterHeight = 65535;
inline constexpr uint64_t kMaxRasterPixels = 8'000'000;

// Replaces Ө ө Ү ү Ɵ ɵ by Є є Ї ї ª º; every other character is kept.
std::string Win1251Prepare(std::string_view text);

// UTF-8 text as Windows-1251 bytes. False, with the first character it cannot show in
// `error`, for a character outside the code page or bytes that are not UTF-8.
bool Utf8ToWin1251(std::string_view text, Bytes& out, std::string* error);

// One Windows-1251 byte as UTF-8 text ("?" for the one byte the code page leaves undefined).
std::string Win1251ToUtf8(uint8_t b);

// Appends the image as GS v 0 to `out`. A bad or oversized image is logged and adds nothing.
void WriteImage(std::span<const uint8_t> image, Bytes& out);

}  // namespace app::util
