/*
 * Walks a print job from front to back, gathering printable text into a line and turning an image
 * or a cut into a line of its own.
 */
#include "sim/escpos_decoder.hpp"

#include "app/util/print_raster.hpp"
#include "cvnlib/format.hpp"

namespace sim {

std::vector<std::string> DecodeEscPos(std::span<const uint8_t> job) {
  std::vector<std::string> lines;
  std::string line;
  auto flush = [&] {
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
  };
  size_t i = 0;
  while (i < job.size()) {
    const uint8_t b = job[i];
    if (b == 0x1B && i + 1 < job.size() && job[i + 1] == '@') {
      i += 2;
    } else if (b == 0x1B && i + 2 < job.size() && job[i + 1] == 'a') {
      i += 3;
    } else if (b == 0x1D && i + 7 < job.size() && job[i + 1] == 'v' && job[i + 2] == '0') {
      // Both sizes are little-endian and the width is in bytes: 48 and 0 give 384 dots. The skip
      // below is clipped to what is left of a truncated job.
      const size_t rowBytes = job[i + 4] | (job[i + 5] << 8);
      const size_t rows = job[i + 6] | (job[i + 7] << 8);
      flush();
      lines.push_back(cvnlib::Format("[image %dx%d]", rowBytes * 8, rows));
      i += 8 + std::min(rowBytes * rows, job.size() - (i + 8));
    } else if (b == 0x1D && i + 2 < job.size() && job[i + 1] == 'V') {
      flush();
      lines.push_back("[cut]");
      i += 3;
    } else if (b == 0x0A) {
      // Pushed even when empty, unlike in flush, so blank lines on the receipt show.
      lines.push_back(std::move(line));
      line.clear();
      ++i;
    } else if (b < 0x20) {
      line += cvnlib::Format("<%02X>", b);
      ++i;
    } else if (b < 0x80) {
      line.push_back(static_cast<char>(b));
      ++i;
    } else {
      line += app::util::Win1251ToUtf8(b);
      ++i;
    }
  }
  flush();
  return lines;
}

}  // namespace sim
