#include "sim/escpos_decoder.hpp"

#include "cvnlib/format.hpp"

namespace sim {

namespace {

// Windows-1251 0x80 to 0xBF as Unicode (0 where none); 0xC0 to 0xFF are U+0410 to U+044F.
constexpr char16_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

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
      const char32_t c = b >= 0xC0 ? 0x0410 + (b - 0xC0) : kHigh[b - 0x80];
      AppendUtf8(line, c ? c : U'?');
      ++i;
    }
  }
  flush();
  return lines;
}

}  // namespace sim
