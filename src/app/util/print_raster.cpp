/*
 * Converts text between UTF-8 and Windows-1251 and turns PNG or JPEG pictures into a one-bit
 * raster with an eight-byte header. WriteImage picks a decoder by the first bytes of the data; the
 * decoder fills Pixels with one brightness sum per pixel, and WriteImage turns the sums into black
 * or white dots. Both image libraries report fatal errors by a long jump back into the decoder,
 * which hands the message on as text. Letters that Win1251Prepare replaces have to pass through it
 * before Utf8ToWin1251, which fails at the first character without a byte.
 */
#include "app/util/print_raster.hpp"

#include <jpeglib.h>
#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"

namespace app::util {

namespace {

// Windows-1251 bytes 0x80 to 0xBF as Unicode (0 where the code page has no character); 0xC0 to
// 0xFF are U+0410 to U+044F in order.
constexpr char16_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

struct Substitute {
  char32_t from, to;
};
// The first four pairs swap a Cyrillic letter that has no Windows-1251 byte for one that has:
// U+04E8 becomes U+0404, which Utf8ToWin1251 writes as 0xAA.
constexpr Substitute kSubstitutes[] = {{0x04E8, 0x0404}, {0x04E9, 0x0454}, {0x04AE, 0x0407},
                                       {0x04AF, 0x0457}, {0x019F, 0x00AA}, {0x0275, 0x00BA}};

// The caller must pass a valid code point, as surrogates and values past U+10FFFF are not checked.
// U+0404 takes the two-byte branch and gives 0xD0 0x84.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A decoded image as one darkness sum per pixel, in reading order: S, the sum of red, green
// and blue (each premultiplied by alpha and reduced to 8 bits), 765 for a fully transparent
// pixel.
struct Pixels {
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> sums;
};

constexpr uint16_t kTransparentSum = 765;
// The widest image's row, widened to 32 dots, fits the header's one byte.
static_assert((kMaxRasterWidth + 31) / 32 * 4 <= 255);

// A 16-bit channel premultiplied by 16-bit alpha, reduced to 8 bits.
uint32_t Premultiplied(uint32_t c16, uint32_t a16) {
  // Dividing by 257 maps 0xFFFF to 255. White at alpha 0x8080 gives 0x8080 and then 128, so its
  // three channels sum to 384.
  return static_cast<uint32_t>(static_cast<uint64_t>(c16) * a16 / 0xFFFF) / 257;
}

uint16_t Sum16(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  // Without this case a fully transparent pixel would sum to 0 and print black; 765 is three times
  // 255, the sum of white.
  if (a == 0) return kTransparentSum;
  return static_cast<uint16_t>(Premultiplied(r, a) + Premultiplied(g, a) + Premultiplied(b, a));
}

// Both decoders ask this before they allocate anything by the picture's size. The product is taken
// in 64 bits so that it cannot wrap.
bool TooLarge(uint32_t w, uint32_t h) {
  return w > kMaxRasterWidth || h > kMaxRasterHeight ||
         static_cast<uint64_t>(w) * h > kMaxRasterPixels;
}

// --- PNG ---

struct PngReader {
  std::span<const uint8_t> data;
  size_t pos = 0;
  std::string error;
};

void PngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  // pos stays at or below the data size, so the subtraction cannot wrap. libpng expects exactly n
  // bytes, and png_error does not return, so a short input never reaches the copy.
  if (n > r->data.size() - r->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
}

// libpng does not allow an error handler to return, hence the jump to the setjmp in DecodePng. The
// reader is null until png_set_read_fn has run; an error before that is reported as "bad image".
void PngError(png_structp png, png_const_charp msg) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (r) r->error = msg ? msg : "png error";
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// One row of RGBA samples, 8 or 16 bits each (16 in the machine's byte order), as sums.
void PngRowSums(const uint8_t* row, bool sixteen, uint32_t w, uint16_t* out) {
  for (uint32_t x = 0; x < w; ++x) {
    uint32_t c[4];
    for (int k = 0; k < 4; ++k) {
      if (sixteen) {
        uint16_t v;
        std::memcpy(&v, row + (static_cast<size_t>(x) * 4 + k) * 2, 2);
        c[k] = v;
      } else {
        // Multiplying by 0x101 spreads 0 to 255 over the full 16-bit range (0x80 becomes 0x8080),
        // so both depths share Sum16.
        c[k] = row[static_cast<size_t>(x) * 4 + k] * 0x101u;
      }
    }
    out[x] = Sum16(c[0], c[1], c[2], c[3]);
  }
}

bool DecodePng(std::span<const uint8_t> data, Pixels& px, std::string& error) {
  PngReader reader{data, 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (!png) {
    error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> buffer;
  std::vector<png_bytep> rows;
  // Volatile, so that the value read after a long jump is the one last stored. The vectors are
  // declared before setjmp, which keeps the jump from leaving their scope.
  volatile bool ok = false;
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &reader, PngRead);
    png_read_info(png, info);
    const uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if (TooLarge(w, h)) {
      reader.error = cvnlib::Format("image %dx%d is too large to print", w, h);
    } else {
      // 16-bit samples are kept whole: the reduction to 8 bits comes after premultiplying.
      const bool sixteen = png_get_bit_depth(png, info) == 16;
      // These steps bring palette, grey and low-depth pictures to the four samples per pixel that
      // PngRowSums reads. Transparency entries become an alpha channel, and the filler below adds
      // opaque alpha where there is none. They must be set before png_read_update_info, which
      // makes the row size reflect them.
      png_set_expand(png);
      png_set_gray_to_rgb(png);
      if (sixteen && std::endian::native == std::endian::little) png_set_swap(png);
      png_set_add_alpha(png, sixteen ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
      const int passes = png_set_interlace_handling(png);
      png_read_update_info(png, info);
      const size_t rowBytes = static_cast<size_t>(w) * 4 * (sixteen ? 2 : 1);
      // The buffers are sized from rowBytes while libpng writes its own count, so a difference
      // would run past their end.
      if (png_get_rowbytes(png, info) != rowBytes) png_error(png, "unexpected row layout");
      px.width = w;
      px.height = h;
      px.sums.assign(static_cast<size_t>(w) * h, 0);
      // One pass needs a buffer of one row: 2304 bytes for 576 pixels of 8 bits. An interlaced
      // picture 1000 rows high needs 2,304,000, since later passes fill gaps in earlier rows.
      if (passes == 1) {
        buffer.resize(rowBytes);
        for (uint32_t y = 0; y < h; ++y) {
          png_read_row(png, buffer.data(), nullptr);
          PngRowSums(buffer.data(), sixteen, w, px.sums.data() + static_cast<size_t>(y) * w);
        }
      } else {
        // An interlaced image comes in passes over the whole picture.
        buffer.resize(rowBytes * h);
        rows.resize(h);
        for (uint32_t y = 0; y < h; ++y)
          rows[y] = buffer.data() + static_cast<size_t>(y) * rowBytes;
        png_read_image(png, rows.data());
        for (uint32_t y = 0; y < h; ++y)
          PngRowSums(rows[y], sixteen, w, px.sums.data() + static_cast<size_t>(y) * w);
      }
      ok = true;
    }
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!ok) error = reader.error.empty() ? "bad image" : reader.error;
  return ok;
}

// --- JPEG ---

struct JpegError {
  // Must stay the first member: JpegExit casts the library's pointer to it back to the whole
  // JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void JpegExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  std::longjmp(e->jump, 1);
}

// Drops warnings and trace messages. Decoding goes on after damage the library only warns about,
// so such a file still counts as decoded.
void JpegQuiet(j_common_ptr, int) {}

bool DecodeJpeg(std::span<const uint8_t> data, Pixels& px, std::string& error) {
  jpeg_decompress_struct cinfo;
  JpegError jerr;
  // Zeroed so that the clean-up after a jump finds null pointers if creating the decoder fails.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = JpegExit;
  jerr.mgr.emit_message = JpegQuiet;
  jerr.text[0] = 0;
  std::vector<uint8_t> row;
  if (setjmp(jerr.jump)) {
    error = jerr.text[0] ? jerr.text : "bad image";
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (TooLarge(cinfo.image_width, cinfo.image_height)) {
    error =
        cvnlib::Format("image %dx%d is too large to print", cinfo.image_width, cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // The library turns YCCK into CMYK but not CMYK into RGB: that is done here.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // Files with an Adobe marker (Photoshop's and most others) store CMYK inverted: 255 is no ink.
  const bool inverted = cinfo.saw_Adobe_marker;
  const size_t comps = cmyk ? 4 : 3;
  px.width = cinfo.output_width;
  px.height = cinfo.output_height;
  px.sums.assign(static_cast<size_t>(px.width) * px.height, 0);
  row.resize(static_cast<size_t>(px.width) * comps);
  while (cinfo.output_scanline < cinfo.output_height) {
    const uint32_t y = cinfo.output_scanline;
    JSAMPROW rp = row.data();
    jpeg_read_scanlines(&cinfo, &rp, 1);
    uint16_t* dst = px.sums.data() + static_cast<size_t>(y) * px.width;
    for (uint32_t x = 0; x < px.width; ++x) {
      const uint8_t* p = row.data() + x * comps;
      uint32_t rgb[3];
      if (cmyk) {
        // Each colour is what its ink and the black leave of white, in 16 bits.
        auto light = [inverted](uint8_t v) -> uint32_t {
          return (inverted ? v : 255u - v) * 0x101u;
        };
        // With plain values, a colour without ink (0) under black 128 gives 65535 * 32639 / 65535
        // = 32639, later reduced to 127. The largest product, 65535 squared, still fits 32 bits.
        const uint32_t k = light(p[3]);
        for (int c = 0; c < 3; ++c) rgb[c] = light(p[c]) * k / 0xFFFF;
      } else {
        for (int c = 0; c < 3; ++c) rgb[c] = p[c] * 0x101u;
      }
      dst[x] = Sum16(rgb[0], rgb[1], rgb[2], 0xFFFF);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

// The letters in the table and their replacements take two bytes each, so the result has the
// length of the input and byte offsets in later error messages still match it.
std::string Win1251Prepare(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    char32_t c = cvnlib::NextRune(text, i);
    bool replaced = false;
    for (const auto& s : kSubstitutes) {
      if (c == s.from) {
        AppendUtf8(out, s.to);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.append(text.substr(start, i - start));  // kept as it was, bytes and all
  }
  return out;
}

// All or nothing: the first character without a byte empties `out` and returns false. `error` may
// be null. U+0416 becomes 0xC0 + 6 = 0xC6, and U+2116, entry 57 of kHigh, becomes 0xB9.
bool Utf8ToWin1251(std::string_view text, Bytes& out, std::string* error) {
  out.clear();
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t c = cvnlib::NextRune(text, i);
    if (c < 0x80) {
      out.push_back(static_cast<uint8_t>(c));
      continue;
    }
    uint8_t b = 0;
    if (c >= 0x0410 && c <= 0x044F) {
      b = static_cast<uint8_t>(0xC0 + (c - 0x0410));
    } else {
      for (size_t k = 0; k < 64; ++k) {
        if (kHigh[k] != 0 && kHigh[k] == c) {
          b = static_cast<uint8_t>(0x80 + k);
          break;
        }
      }
    }
    // Zero can mean "not found" because the bytes assigned above start at 0x80 and a real NUL has
    // already taken the ASCII branch.
    if (b == 0) {
      if (error) {
        // A bad sequence reads as U+FFFD one byte long.
        *error = c == 0xFFFD && i - start == 1
                     ? cvnlib::Format("invalid UTF-8 at byte %d", start)
                     : cvnlib::Format("character U+%04X has no Windows-1251 byte",
                                      static_cast<uint32_t>(c));
      }
      out.clear();
      return false;
    }
    out.push_back(b);
  }
  return true;
}

// Byte 0x98, which has no character, and byte 0 both come out as a question mark.
std::string Win1251ToUtf8(uint8_t b) {
  const char32_t c = b < 0x80 ? b : b >= 0xC0 ? char32_t{0x0410} + (b - 0xC0) : kHigh[b - 0x80];
  std::string out;
  AppendUtf8(out, c ? c : U'?');
  return out;
}

// Appends to `out`. A picture that cannot be decoded is logged and leaves `out` as it was, and the
// caller gets no other sign of it.
void WriteImage(std::span<const uint8_t> image, Bytes& out) {
  static constexpr uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Pixels px;
  std::string error;
  const char* format = nullptr;
  bool ok = false;
  if (image.size() >= 8 && std::memcmp(image.data(), kPngMagic, 8) == 0) {
    format = "png";
    ok = DecodePng(image, px, error);
  } else if (image.size() >= 3 && image[0] == 0xFF && image[1] == 0xD8 && image[2] == 0xFF) {
    format = "jpeg";
    ok = DecodeJpeg(image, px, error);
  } else {
    format = "";
    error = "image: unknown format";
  }
  if (!ok) {
    cvnlib::LOGError("Print Image Decode err %s: %s", format, error);
    return;
  }
  cvnlib::LOGDebug("Image format %s ", format);
  if (px.height == 0) return;
  const uint32_t w = px.width, h = px.height;
  // Rows are padded to a multiple of 32 dots with the picture centred: width 100 gives pad 28,
  // left 14, 128 dots and 16 bytes. An odd pad puts the extra dot on the right.
  const uint32_t r = w % 32;
  const uint32_t pad = r ? 32 - r : 0;
  const uint32_t left = pad / 2;
  const uint32_t rowDots = w + pad;
  const uint32_t rowBytes = rowDots / 8;
  // The height goes low byte first: 300 rows are written as 44 and 1.
  out.insert(out.end(), {0x1D, 0x76, 0x30, 0x00, static_cast<uint8_t>(rowBytes), 0x00,
                         static_cast<uint8_t>(h % 256), static_cast<uint8_t>(h / 256)});
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(rowBytes) * h, 0x00);
  bool flag = false;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = out.data() + start + static_cast<size_t>(y) * rowBytes;
    for (uint32_t x = 0; x < w; ++x) {
      // The flag flips at each pixel and is not reset between rows. Mid-grey areas thus become
      // vertical lines when the width is even and a checkerboard when it is odd.
      flag = !flag;
      const uint32_t s = px.sums[static_cast<size_t>(y) * w + x];
      // Sums up to 255 print black, 256 to 510 only where the flag is set, and higher ones stay
      // white. Grey 128 sums to 384 and prints every second dot.
      const bool black = s <= 255 || (s <= 510 && flag);
      if (black) {
        const uint32_t dot = left + x;
        // The leftmost dot is the highest bit: dot 14 sets 0x02 in byte 1. Padding keeps the zeros
        // from the resize and stays white.
        row[dot / 8] |= static_cast<uint8_t>(0x80 >> (dot % 8));
      }
    }
  }
}

}  // namespace app::util
