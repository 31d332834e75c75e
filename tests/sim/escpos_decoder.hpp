// Reads an ESC/POS job the way a person checks a receipt: the text lines (Windows-1251 shown
// as UTF-8), "[image WxH]" for a GS v 0 raster, "[cut]" for the paper cut; the initialisation
// and alignment commands leave no line. Unknown bytes below 0x20 show as "<XX>".
#pragma once

#include <span>
#include <string>
#include <vector>

namespace sim {

std::vector<std::string> DecodeEscPos(std::span<const uint8_t> job);

}  // namespace sim
