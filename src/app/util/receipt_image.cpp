// The sale receipt image and the printer raster.
#include "app/util/receipt_image.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "app/crypto/ciphers.hpp"
#include "app/util/app_dirs.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"
#include "platform/clock.hpp"
#include "platform/folders.hpp"

namespace app::util {

namespace {

using cvnlib::Err;

// 35 times "- " and a closing "-" give a rule of 71 characters, which DrawBox splits at the spaces
// like any other text.
constexpr int kDashCount = 35;
// In font heights: at size 13 the lines are 19.5 pixels apart.
constexpr double kLineSpacing = 1.5;
// Decoded images larger than this are refused (a receipt logo is 250 x 100).
constexpr uint64_t kMaxDecodedPixels = 16u * 1024 * 1024;
// Owner only, for folders and files alike, since a receipt shows the sale's Pan and Amount.
constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;

std::mutex g_assets_mu;
AssetReader g_assets;

// Drawing, codec and file failures share code "009"; ReceiptPath uses "003" for bad request
// fields.
Err ImageError(std::string_view what) { return cvnlib::NewErrByCode("009", std::string(what)); }

// The reader is copied under the lock and called after it is released, so a slow reader blocks
// nobody and one that calls SetReceiptAssetReader does not deadlock. Nullopt covers both no reader
// and no such asset.
std::optional<std::string> ReadAsset(std::string_view name) {
  AssetReader reader;
  {
    std::lock_guard<std::mutex> lk(g_assets_mu);
    reader = g_assets;
  }
  if (!reader) return std::nullopt;
  return reader(name);
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const size_t before = i;
    const char32_t cp = cvnlib::NextRune(s, i);
    // Forces progress when NextRune leaves the index where it was; otherwise the loop would never
    // end.
    if (i == before) ++i;
    out += cp;
  }
  return out;
}

}  // namespace

// --- fonts and drawing ---

class FontFace {
 public:
  // Takes ownership of both handles. `bytes` must hold the very buffer the face was opened on.
  FontFace(FT_Library lib, FT_Face face, std::string bytes)
      : lib_(lib), face_(face), bytes_(std::move(bytes)) {}
  ~FontFace() {
    // The face belongs to the library, so it goes first. bytes_ is destroyed only after this body,
    // so the font memory outlives the face.
    FT_Done_Face(face_);
    FT_Done_FreeType(lib_);
  }
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;

  // Set by LoadFontFaceFromBytes. DrawBox takes the line height from it, and SaveSaleRespToImage
  // compares it to decide whether to reload.
  int size = 0;

  // The advance of one character in pixels.
  int Advance(char32_t cp) {
    if (FT_Load_Char(face_, cp, FT_LOAD_NO_HINTING | FT_LOAD_DEFAULT) != 0) return 0;
    // FreeType gives advances in 1/64 pixel; the shift drops the fraction, so 480 (7.5 pixels)
    // counts as 7. Draw rounds the same way, which keeps measured and drawn widths equal.
    return static_cast<int>(face_->glyph->advance.x >> 6);
  }
  int Width(const std::u32string& text) {
    int w = 0;
    for (char32_t cp : text) w += Advance(cp);
    return w;
  }
  // Draws black text with its pen at (x, baseline), blending coverage into the canvas.
  void Draw(RgbaImage& canvas, const std::u32string& text, int x, int baseline) {
    for (char32_t cp : text) {
      // A character that fails to load is skipped without moving the pen, matching the 0 that
      // Advance returns for it.
      if (FT_Load_Char(face_, cp, FT_LOAD_NO_HINTING | FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot g = face_->glyph;
      const FT_Bitmap& bm = g->bitmap;
      for (unsigned row = 0; row < bm.rows; ++row) {
        for (unsigned col = 0; col < bm.width; ++col) {
          const int px = x + g->bitmap_left + static_cast<int>(col);
          // bitmap_top counts upwards from the baseline while canvas rows count downwards: with
          // baseline 155 and bitmap_top 9 the glyph's first row lands on row 146.
          const int py = baseline - g->bitmap_top + static_cast<int>(row);
          // Clips each pixel, so text may run over the canvas edge without writing outside rgba.
          if (px < 0 || py < 0 || px >= canvas.width || py >= canvas.height) continue;
          const int cover = bm.buffer[row * static_cast<unsigned>(bm.pitch) + col];
          uint8_t* p = &canvas.rgba[(static_cast<size_t>(py) * canvas.width + px) * 4];
          // Scales the colour towards black by coverage: on white, 255 gives 0 and 128 gives 127.
          // Alpha is left alone, so the canvas stays opaque.
          for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] * (255 - cover) / 255);
        }
      }
      x += static_cast<int>(g->advance.x >> 6);
    }
  }

 private:
  FT_Library lib_;
  FT_Face face_;
  std::string bytes_;  // FreeType reads the face from this memory
};

// Opens a private FreeType library and a copy of the font for each face, so a face depends on
// nothing of the caller's. Each failure path releases what was opened so far, and `out` changes
// only on success.
Err LoadFontFaceFromBytes(const std::string& ttf, int size, std::shared_ptr<FontFace>& out) {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return ImageError("freetype: cannot start");
  std::string bytes = ttf;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()),
                         static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
    FT_Done_FreeType(lib);
    return ImageError("freetype: the font does not parse");
  }
  // The height is in 1/64 point, so size 13 is passed as 832; at 72 dots per inch a point is a
  // pixel. The width 0 means the same as the height.
  if (FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(size) * 64, 72, 72) != 0) {
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return ImageError("freetype: the size cannot be set");
  }
  // The face keeps pointing into `bytes`; moving the string keeps its heap buffer.
  out = std::make_shared<FontFace>(lib, face, std::move(bytes));
  out->size = size;
  return std::nullopt;
}

namespace {

enum class Align { Left, Centre, Right };

// Wraps the text at word boundaries to the box width and draws it: the first line's top at
// the box's top, each baseline one font height below its line's top, lines 1.5 heights apart.
void DrawBox(RgbaImage& canvas, FontFace& font, std::string_view text, int left, int top, int width,
             Align align) {
  const std::u32string all = Decode(text);
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t cp : all) {
    // Only the space separates words. Runs of spaces collapse to one, and leading and trailing
    // ones vanish.
    if (cp == U' ') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += cp;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::vector<std::u32string> lines;
  std::u32string line;
  for (const auto& w : words) {
    std::u32string candidate = line.empty() ? w : line + U" " + w;
    // Tests the line with the next word added: in a box 170 wide, words of 100 and 80 pixels go on
    // two lines. The check for an empty line lets a word wider than the box stand alone instead of
    // pushing an empty line first.
    if (!line.empty() && font.Width(candidate) > width) {
      lines.push_back(std::move(line));
      line = w;
    } else {
      line = std::move(candidate);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  double y = top;
  for (const auto& l : lines) {
    const int w = font.Width(l);
    int x = left;
    // With left 16, width 352 and a text of 100 pixels, the pen starts at 16 + 126 = 142.
    if (align == Align::Centre) x = left + (width - w) / 2;
    if (align == Align::Right) x = left + width - w;
    // y stays fractional and is cut only here, so the half pixels add up: top 142 at size 13 gives
    // baselines 155 and 174 (from 161.5).
    font.Draw(canvas, l, x, static_cast<int>(y) + font.size);
    y += kLineSpacing * font.size;
  }
}

// Makes the image opaque white, as 255 goes into the alpha byte too.
void Fill(RgbaImage& img, int w, int h) {
  img.width = w;
  img.height = h;
  img.rgba.assign(static_cast<size_t>(w) * h * 4, 255);
}

// Does no bounds check: x and y must lie inside the image.
void SetBlack(RgbaImage& img, int x, int y) {
  uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  p[0] = p[1] = p[2] = 0;
}

// True for an empty text, so the caller has to check the length itself.
bool AllDigits(std::string_view s) {
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// libjpeg's errors end the decoding through a jump back.
struct JpegError {
  // Must stay the first member: OnJpegError gets a pointer to this manager and casts it to the
  // whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The message is formatted before the jump,
// because DecodeJpeg destroys the decoder before it reports the text.
void OnJpegError(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

struct PngReadState {
  std::string_view data;
  size_t offset = 0;
};

void PngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<PngReadState*>(png_get_io_ptr(png));
  // The offset never passes the size, so the subtraction cannot wrap: with 10 bytes, offset 8 and
  // n = 4, only 2 are left and png_error jumps back into DecodePng.
  if (st->data.size() - st->offset < n) png_error(png, "truncated");
  std::memcpy(out, st->data.data() + st->offset, n);
  st->offset += n;
}

void PngWrite(png_structp png, png_bytep in, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(in), n);
}
// Nothing to flush in a string, but a function must be given: libpng's default would treat the io
// pointer as a FILE.
void PngFlush(png_structp) {}

}  // namespace

// Decodes to packed RGB first and widens to RGBA at the end, so `out` is written only after
// libjpeg has finished without an error.
Err DecodeJpeg(std::string_view bytes, RgbaImage& out) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  // Declared before setjmp, so a jump back does not skip its destructor.
  std::vector<uint8_t> rgb;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return ImageError(std::string("jpeg: ") + err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Has to come between reading the header, which sets the default, and starting the decoder. It
  // fixes three bytes per pixel, which the buffer sizes below rely on.
  cinfo.out_color_space = JCS_RGB;
  // Checked on the header alone, before the pixel buffers are allocated. The product is taken in
  // 64 bits; 4096 x 4096 is exactly the limit and still passes.
  if (static_cast<uint64_t>(cinfo.image_width) * cinfo.image_height > kMaxDecodedPixels) {
    jpeg_destroy_decompress(&cinfo);
    return ImageError("jpeg: the image is too large");
  }
  jpeg_start_decompress(&cinfo);
  const int w = static_cast<int>(cinfo.output_width), h = static_cast<int>(cinfo.output_height);
  rgb.resize(static_cast<size_t>(w) * h * 3);
  // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the next
  // row: at width 250, row 2 starts at byte 1,500.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &rgb[static_cast<size_t>(cinfo.output_scanline) * w * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    out.rgba[i * 4] = rgb[i * 3];
    out.rgba[i * 4 + 1] = rgb[i * 3 + 1];
    out.rgba[i * 4 + 2] = rgb[i * 3 + 2];
    out.rgba[i * 4 + 3] = 255;
  }
  return std::nullopt;
}

Err DecodePng(std::string_view bytes, RgbaImage& out) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    return ImageError("png: no PNG signature");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Covers a failure of either create call, since info stays null when png is null.
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return ImageError("png: out of memory");
  }
  PngReadState st{bytes, 0};
  // Both vectors stand before setjmp so that they outlive a jump back out of the libpng calls.
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return ImageError("png: the image does not decode");
  }
  png_set_read_fn(png, &st, PngRead);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (static_cast<uint64_t>(w) * h > kMaxDecodedPixels) {
    png_destroy_read_struct(&png, &info, nullptr);
    return ImageError("png: the image is too large");
  }
  // These transforms bring every PNG kind to 8-bit RGBA: palettes and low bit depths are expanded,
  // 16 bits cut to 8, grey spread to three channels, and opaque alpha added where there is none.
  // The row pointers below assume the resulting four bytes per pixel.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Must follow the transforms and precede the reading, as it makes them take effect on the row
  // layout.
  png_read_update_info(png, info);
  pixels.resize(static_cast<size_t>(w) * h * 4);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = &pixels[static_cast<size_t>(y) * w * 4];
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.rgba = std::move(pixels);
  return std::nullopt;
}

// PngWrite appends to `out` as libpng produces data, so after an error it may hold part of a PNG.
// rgba must hold width x height x 4 bytes.
Err EncodePng(const RgbaImage& image, std::string& out) {
  out.clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return ImageError("png: out of memory");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return ImageError("png: the image cannot be encoded");
  }
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y)
    png_write_row(png, &image.rgba[static_cast<size_t>(y) * image.width * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::nullopt;
}

void SetReceiptAssetReader(AssetReader reader) {
  std::lock_guard<std::mutex> lk(g_assets_mu);
  g_assets = std::move(reader);
}

// Only builds the path; SaveSaleRespToImage creates the folders.
Err ReceiptPath(const SaleImageReqJSON& req, std::string& path) {
  const std::string& ref = req.CvRefNo;
  bool bad = ref == "." || ref == "..";
  for (char ch : ref)
    if (ch == '/' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) bad = true;
  if (bad) return cvnlib::NewErrByCode("003", "cv_ref_no cannot name a receipt file");
  std::string year, month, day;
  if (req.TerminalDate.size() >= 8) {
    // Digits alone also keep separators and dots out of the folder names: "20240315" becomes
    // 2024/03/15. Anything after the eighth character is ignored.
    if (!AllDigits(std::string_view(req.TerminalDate).substr(0, 8)))
      return cvnlib::NewErrByCode("003", "terminal_date is no date");
    year = req.TerminalDate.substr(0, 4);
    month = req.TerminalDate.substr(4, 2);
    day = req.TerminalDate.substr(6, 2);
  } else {
    // A terminal_date shorter than eight characters is not an error; the local day of the clock is
    // used.
    const auto t = platform::ToLocal(platform::GetClock().WallNow());
    year = cvnlib::Format("%04d", t.year);
    month = cvnlib::Format("%02d", t.month);
    day = cvnlib::Format("%02d", t.day);
  }
  path = (std::filesystem::path(GlAppDirSystem()) / kReceiptFolderName / year / month / day /
          (ref + ".png"))
             .string();
  return std::nullopt;
}

// Checks the path first, then loads the assets, draws, encodes and files the PNG, so a bad request
// or missing asset leaves no file or folder behind. `base64` is cleared at the start and stays
// empty on every error.
Err SaveSaleRespToImage(const SaleImageReqJSON& req, std::string& base64) {
  cvnlib::LOGDebug("***SaveSaleRespToImage");
  base64.clear();
  std::string path;
  if (Err err = ReceiptPath(req, path)) return err;
  const std::optional<std::string> logoBytes = ReadAsset(kReceiptLogoFile);
  if (!logoBytes) {
    cvnlib::LOGError("** Logo Read err : %s", "file does not exist");
    return ImageError(std::string("open ") + kReceiptLogoFile + ": file does not exist");
  }
  const std::optional<std::string> fontBytes = ReadAsset(kReceiptFontFile);
  if (!fontBytes) {
    cvnlib::LOGError("** err : %s", "file does not exist");
    return ImageError(std::string("open ") + kReceiptFontFile + ": file does not exist");
  }
  RgbaImage logo;
  if (Err err = DecodeJpeg(*logoBytes, logo)) {
    cvnlib::LOGError("*** err : %s", *err);
    return err;
  }

  RgbaImage canvas;
  Fill(canvas, kReceiptWidth, kReceiptHeight);
  // Copies the logo unscaled from the top edge, clipped to the canvas; a 250-pixel logo fills
  // columns 51 to 300. Three bytes per pixel are copied, leaving the canvas alpha at 255.
  for (int y = 0; y < logo.height && y < canvas.height; ++y)
    for (int x = 0; x < logo.width && kLogoLeft + x < canvas.width; ++x)
      std::memcpy(&canvas.rgba[(static_cast<size_t>(y) * canvas.width + kLogoLeft + x) * 4],
                  &logo.rgba[(static_cast<size_t>(y) * logo.width + x) * 4], 3);
  // The border comes after the logo, so the logo cannot cover it.
  for (int x = 0; x < canvas.width; ++x) {
    SetBlack(canvas, x, 0);
    SetBlack(canvas, x, canvas.height - 1);
  }
  for (int y = 0; y < canvas.height; ++y) {
    SetBlack(canvas, 0, y);
    SetBlack(canvas, canvas.width - 1, y);
  }

  std::string dashes;
  for (int i = 0; i < kDashCount; ++i) dashes += "- ";
  dashes += "-";
  std::string year, month, day;
  // ReceiptPath has already refused a date of this length whose first eight characters are not
  // digits.
  if (req.TerminalDate.size() >= 8) {
    year = req.TerminalDate.substr(0, 4);
    month = req.TerminalDate.substr(4, 2);
    day = req.TerminalDate.substr(6, 2);
  } else {
    const auto t = platform::ToLocal(platform::GetClock().WallNow());
    year = cvnlib::Format("%04d", t.year);
    month = cvnlib::Format("%02d", t.month);
    day = cvnlib::Format("%02d", t.day);
  }
  const std::string dateText = cvnlib::Format("%s-%s-%s %s", year, month, day, req.Time);
  // The footer's origin. The loyalty rows take tops 318 to 366, so with them the closing rule
  // moves from 334 to 398 and the last text from 366 to 430.
  const int base = req.HasTbLoyalty == "1" ? 382 : 318;

  struct Box {
    std::string text;
    int size, left, top, width;
    Align align;
  };
  // Positions are absolute pixels. Labels start at 16 and values at 198; the value boxes and the
  // full-width ones both end at 368 (198 + 170, 16 + 352).
  std::vector<Box> boxes = {
      {"Худалдан авалт", 26, 16, 110, 352, Align::Centre},
      {req.MerchantName, 13, 16, 142, 170, Align::Left},
      {"Date : ", 13, 16, 158, 170, Align::Left},
      {dateText, 13, 198, 158, 170, Align::Left},
      {"Терминал ID : ", 13, 16, 174, 170, Align::Left},
      {req.TerminalID, 13, 198, 174, 170, Align::Left},
      {"ГҮЙЛГЭЭ.Д: ", 13, 16, 190, 170, Align::Left},
      {req.Rrn, 13, 198, 190, 170, Align::Left},
      {"БАРИМТ.Д : ", 13, 16, 206, 170, Align::Left},
      {req.TraceNo, 13, 198, 206, 170, Align::Left},
      {"КАРТ.Д : ", 13, 16, 222, 270, Align::Left},
      {req.Pan, 13, 198, 222, 170, Align::Left},
      {dashes, 13, 16, 238, 352, Align::Centre},
      {req.EntryMode, 13, 16, 254, 352, Align::Centre},
      {"ДҮН : " + req.Amount, 18, 16, 286, 170, Align::Left},
  };
  // These values are right-aligned, and both box shapes end at the same edge: 128 + 240 and 198 +
  // 170 are 368.
  if (req.HasTbLoyalty == "1") {
    boxes.push_back({dashes, 13, 16, 318, 352, Align::Centre});
    boxes.push_back({"Урамшууллын нэр : ", 13, 16, 334, 170, Align::Left});
    boxes.push_back({req.TbLoyaltyName, 13, 128, 334, 240, Align::Right});
    boxes.push_back({"Урамшууллын дүн : ", 13, 16, 350, 170, Align::Left});
    boxes.push_back({req.TbUsableLp, 13, 198, 350, 170, Align::Right});
    boxes.push_back({"Урамшуулалгүй дүн : ", 13, 16, 366, 170, Align::Left});
    boxes.push_back({req.TbNoTxnAmount, 13, 198, 366, 170, Align::Right});
  }
  boxes.push_back({dashes, 13, 16, base + 16, 352, Align::Centre});
  boxes.push_back({"MERCHANT COPY", 16, 16, base + 48, 352, Align::Centre});

  std::shared_ptr<FontFace> face;
  for (const Box& b : boxes) {
    // Reloads the font only when the size changes from the box before, so the order of the boxes
    // matters: the sizes run 26, 13, 18, 13, 16, which makes five loads with or without loyalty.
    if (!face || face->size != b.size) {
      if (Err err = LoadFontFaceFromBytes(*fontBytes, b.size, face)) {
        cvnlib::LOGError("** err : %s", *err);
        return err;
      }
    }
    DrawBox(canvas, *face, b.text, b.left, b.top, b.width, b.align);
  }

  std::string png;
  if (Err err = EncodePng(canvas, png)) return err;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(folder, ec);
  if (ec) return ImageError("mkdir " + folder.string() + ": " + ec.message());
  // create_directories leaves the modes to the umask, so they are set here, from the day folder
  // upwards through month, year and the receipt folder. The walk stops when p equals the system
  // folder's path, before changing that folder.
  for (auto p = folder; p != std::filesystem::path(GlAppDirSystem()) && p.has_parent_path();
       p = p.parent_path()) {
    ::chmod(p.c_str(), kFolderMode);
  }
  std::string error;
  if (!platform::WriteFileAtomic(path, png, kFileMode, &error)) return ImageError(error);
  std::string back;
  // The receipt is already filed, so a failed read-back still counts as success; callers must
  // accept an empty Base64 without an error.
  if (!platform::ReadWholeFile(path, &back, &error)) return std::nullopt;
  base64 = crypto::Base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(back.data()), back.size()));
  return std::nullopt;
}

}  // namespace app::util
