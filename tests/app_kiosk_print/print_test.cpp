// Receipt printing: the code page and the raster command, the ESC/POS stream of a document,
// every spooler step failing in turn on a recording printer, and jobs in the folder back end.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/kiosk/receipt_printer.hpp"
#include "app/util/print_raster.hpp"
#include "platform/raw_printer.hpp"
#include "sim/escpos_decoder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using cvnlib::Bytes;

std::string Hex(const Bytes& b) {
  std::string out;
  for (uint8_t x : b) out += cvnlib::Format("%02X", x);
  return out;
}

// A PNG made with libpng from its rows' bytes, `rowBytes` each, as the file holds them.
Bytes EncodePng(uint32_t w, uint32_t h, int depth, int colorType, size_t rowBytes,
                const std::vector<uint8_t>& rows) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, depth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < h; ++y)
    png_write_row(png, const_cast<png_bytep>(rows.data() + static_cast<size_t>(y) * rowBytes));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A PNG of RGBA pixels.
Bytes MakePng(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  return EncodePng(w, h, 8, PNG_COLOR_TYPE_RGBA, static_cast<size_t>(w) * 4, rgba);
}

// A PNG of 16-bit grey and alpha samples, one pair per pixel.
Bytes MakeGreyAlpha16Png(uint32_t w, uint32_t h, uint16_t grey, uint16_t alpha) {
  std::vector<uint8_t> rows;
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {  // big-endian, as the file holds them
    rows.insert(rows.end(), {static_cast<uint8_t>(grey >> 8), static_cast<uint8_t>(grey),
                             static_cast<uint8_t>(alpha >> 8), static_cast<uint8_t>(alpha)});
  }
  return EncodePng(w, h, 16, PNG_COLOR_TYPE_GRAY_ALPHA, static_cast<size_t>(w) * 4, rows);
}

// A CMYK JPEG (stored inverted, with the Adobe marker, as Photoshop writes it; `ycck` has the
// library keep it as YCCK): the left half of each row white, the right half black ink.
Bytes MakeCmykJpeg(uint32_t w, uint32_t h, bool ycck) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, ycck ? JCS_YCCK : JCS_CMYK);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row;
  for (uint32_t x = 0; x < w; ++x) {
    const uint8_t k = x < w / 2 ? 0xFF : 0x00;  // inverted: 0xFF is no ink
    row.insert(row.end(), {0xFF, 0xFF, 0xFF, k});
  }
  while (cinfo.next_scanline < h) {
    JSAMPROW rp = row.data();
    jpeg_write_scanlines(&cinfo, &rp, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

Bytes Solid(uint32_t w, uint32_t h, uint8_t grey, uint8_t alpha = 0xFF) {
  std::vector<uint8_t> px;
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
    px.insert(px.end(), {grey, grey, grey, alpha});
  return MakePng(w, h, px);
}

TEST(PrintText, CodePage) {
  EXPECT_EQ(app::util::Win1251Prepare("Өө Үү ab Жж"), "Єє Її ab Жж");
  struct Case {
    const char* text;
    const char* hex;  // "" when refused
  };
  const Case cases[] = {
      {"Hi\n", "48690A"},
      {"Жж", "C6E6"},
      {"Єє Її", "AABA20AFBF"},
      {"№ €", "B92088"},
      {"emoji \xF0\x9F\x98\x80", ""},
      {"\xE4\xB8\xAD", ""},
      {"bad \xC3", ""},
  };
  for (const auto& c : cases) {
    Bytes out;
    std::string why;
    const bool ok = app::util::Utf8ToWin1251(c.text, out, &why);
    EXPECT_EQ(ok, std::string(c.hex) != "") << c.text;
    EXPECT_EQ(Hex(out), c.hex) << c.text;
    if (!ok) {
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(PrintRaster, RowWidthsAndPadding) {
  struct Case {
    uint32_t width;
    uint8_t rowBytes;
    uint32_t left;  // blank dots on the left
  };
  for (const Case c : {Case{384, 48, 0}, Case{100, 16, 14}, Case{101, 16, 13}}) {
    Bytes out;
    app::util::WriteImage(Solid(c.width, 2, 0x00), out);  // black
    ASSERT_EQ(out.size(), 8u + c.rowBytes * 2u) << c.width;
    EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 8)),
              cvnlib::Format("1D763000%02X000200", c.rowBytes));
    // The first row's dots: `left` white, `width` black, the rest white.
    for (uint32_t dot = 0; dot < c.rowBytes * 8u; ++dot) {
      const bool black = (out[8 + dot / 8] >> (7 - dot % 8)) & 1;
      EXPECT_EQ(black, dot >= c.left && dot < c.left + c.width) << c.width << " dot " << dot;
    }
  }
}

TEST(PrintRaster, GreyDithersAndTransparentIsWhite) {
  Bytes stripes;
  app::util::WriteImage(Solid(2, 2, 0x80), stripes);  // S = 384: the flag's value
  // 2 dots centred in 32: 15 blank dots, then flag 1 (black), flag 0 (white), on both rows.
  ASSERT_EQ(stripes.size(), 8u + 4u * 2u);
  EXPECT_EQ(Hex(Bytes(stripes.begin() + 8, stripes.end())),
            "00010000"
            "00010000");
  Bytes checker;
  app::util::WriteImage(Solid(3, 2, 0x80), checker);  // the flag runs on across rows
  // 29 blank dots, 14 on the left. Row 1 is 1 0 1, row 2 goes on with 0 1 0.
  EXPECT_EQ(Hex(Bytes(checker.begin() + 8, checker.end())),
            "00028000"
            "00010000");
  Bytes clear;
  app::util::WriteImage(Solid(32, 1, 0x00, 0x00), clear);  // black but fully transparent
  EXPECT_EQ(Hex(Bytes(clear.begin() + 8, clear.end())), "00000000");
}

// 16-bit samples are premultiplied whole and then divided by 257, not cut to their high byte.
TEST(PrintRaster, SixteenBitSamplesAreDividedBy257) {
  struct Case {
    uint16_t grey, alpha;
    const char* row;  // the 32 dots of the one row
  } cases[] = {
      {0x5604, 0xFFFF, "FFFFFFFF"},  // 0x5604 / 257 = 85, S = 255: black (0x56 would dither)
      {0xAB00, 0xFFFF, "AAAAAAAA"},  // 170, S = 510: the dither flag (0xAB would be white)
      {0xFFFF, 0x00FF, "FFFFFFFF"},  // white at 1/257 cover premultiplies to 0 (0x00 is clear)
      {0x0000, 0x0000, "00000000"},  // fully transparent: white
  };
  for (const auto& c : cases) {
    Bytes out;
    app::util::WriteImage(MakeGreyAlpha16Png(32, 1, c.grey, c.alpha), out);
    ASSERT_EQ(out.size(), 8u + 4u) << c.grey << " " << c.alpha;
    EXPECT_EQ(Hex(Bytes(out.begin() + 8, out.end())), c.row) << c.grey << " " << c.alpha;
  }
}

// A CMYK (or YCCK) JPEG prints like any other: white where no ink is, black under black ink.
TEST(PrintRaster, CmykJpegsPrint) {
  for (const bool ycck : {false, true}) {
    support::LogCapture log;
    Bytes out;
    app::util::WriteImage(MakeCmykJpeg(32, 16, ycck), out);
    ASSERT_EQ(out.size(), 8u + 4u * 16u) << ycck << log.Text();
    EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 8)), "1D76300004001000");
    for (uint32_t y = 0; y < 16; ++y) {
      EXPECT_EQ(Hex(Bytes(out.begin() + 8 + y * 4, out.begin() + 12 + y * 4)), "0000FFFF")
          << (ycck ? "YCCK" : "CMYK") << " row " << y;
    }
  }
}

TEST(PrintRaster, BadAndOversizedImagesAddNothing) {
  support::LogCapture log;
  Bytes out;
  app::util::WriteImage(Bytes{0x01, 0x02, 0x03}, out);
  // Rows are widened to 32 dots and their byte count must fit one byte: 2,017 to 2,040 dots
  // would be 256 bytes, which the header cannot say.
  for (uint32_t w : {2017u, 2040u, 2041u}) app::util::WriteImage(Solid(w, 1, 0), out);
  Bytes png = Solid(8, 8, 0);
  png.resize(png.size() / 2);  // cut short
  app::util::WriteImage(png, out);
  EXPECT_TRUE(out.empty());
  for (const char* w : {"2017", "2040", "2041"}) {
    EXPECT_NE(log.Text().find(cvnlib::Format("Print Image Decode err png: image %sx1 is too "
                                             "large to print",
                                             w)),
              std::string::npos)
        << w;
  }
  // The widest that can be said: 2,016 dots, 252 bytes a row.
  app::util::WriteImage(Solid(2016, 1, 0), out);
  ASSERT_EQ(out.size(), 8u + 252u);
  EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 8)), "1D763000FC000100");
}

// --- the stream and the spooler steps ---

// A printer that records the job and fails the step it is told to.
class RecordingPrinter : public platform::RawPrinter {
 public:
  struct Journal {
    std::vector<std::string> steps;
    Bytes data;
    std::string doc;
  };
  RecordingPrinter(std::shared_ptr<Journal> j, std::string failAt, size_t shortBy = 0)
      : j_(std::move(j)), failAt_(std::move(failAt)), shortBy_(shortBy) {}
  std::string ListPrinters(std::vector<std::string>& names) override {
    names = {"CUSTOM K80"};
    return Step("List");
  }
  std::string Open(const std::string& p) override {
    return p == "CUSTOM K80" ? Step("Open") : "no printer " + p;
  }
  std::string StartDoc(const std::string& doc, const std::string& type) override {
    j_->doc = doc + "/" + type;
    return Step("StartDoc");
  }
  std::string StartPage() override { return Step("StartPage"); }
  std::string Write(std::span<const uint8_t> d, size_t& written) override {
    written = d.size() - std::min(shortBy_, d.size());
    j_->data.assign(d.begin(), d.begin() + static_cast<ptrdiff_t>(written));
    return Step("Write");
  }
  std::string EndPage() override { return Step("EndPage"); }
  std::string EndDoc() override { return Step("EndDoc"); }
  void CancelDoc() override { (void)Step("Cancel"); }
  std::string Close() override { return Step("Close"); }

 private:
  std::string Step(const std::string& s) {
    j_->steps.push_back(s);
    return s == failAt_ ? "spooler says no" : std::string();
  }
  std::shared_ptr<Journal> j_;
  std::string failAt_;
  size_t shortBy_;
};

class PrintTest : public ::testing::Test {
 protected:
  void Use(std::string failAt, size_t shortBy = 0) {
    journal_ = std::make_shared<RecordingPrinter::Journal>();
    auto j = journal_;
    platform::SetRawPrinterMaker(
        [j, failAt, shortBy] { return std::make_unique<RecordingPrinter>(j, failAt, shortBy); });
  }
  void TearDown() override { platform::SetRawPrinterMaker({}); }
  std::string Print(const app::hw::PrintDoc& doc) {
    app::data::HwBaseResult r;
    auto err = app::hw::PrintOperation("printOperation", doc, r);
    return err ? err->Code + " " + err->Message : "ok " + std::string(r.Status ? "true" : "false");
  }
  std::shared_ptr<RecordingPrinter::Journal> journal_;
};

TEST_F(PrintTest, Streams) {
  support::LogCapture log;
  struct Case {
    const char* name;
    std::vector<app::hw::PrintLine> lines;
    std::string hex;
  };
  const Case cases[] = {
      {"no lines", {}, "1B400A1D5601"},
      {"text then qr",
       {{"text", "Hello Printer\n"}, {"qr", "anything"}},
       "1B40" + Hex(Bytes{'H', 'e', 'l', 'l', 'o', ' ', 'P', 'r', 'i', 'n', 't', 'e', 'r', '\n'}) +
           "515220"
           "0A1D5601"},
      {"substituted letters", {{"text", "Өү"}}, "1B40AABF0A1D5601"},
      {"emoji line dropped", {{"text", "ok \xF0\x9F\x98\x80"}, {"text", "A"}}, "1B40410A1D5601"},
      {"unknown type printed",
       {{"Text", "x"}},
       "1B40" + Hex(Bytes{'N', 'o', 't', ' ', 'S', 'u', 'p', 'p', 'o', 'r', 't', 'e',
                          'd', ' ', 'T', 'y', 'p', 'e', ' ', 'T', 'e', 'x', 't'}) +
           "0A1D5601"},
      {"bad image: alignment only", {{"image", "ABC"}}, "1B401B61010A1D5601"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(app::hw::BuildPrintStream(c.lines)), c.hex) << c.name;
  }
  EXPECT_NE(log.Text().find("Encoding Error character U+1F600"), std::string::npos);
  // An image line: centred, then the raster of the decoded image.
  const Bytes png = Solid(32, 1, 0);
  std::string hexPng;
  for (uint8_t b : png) hexPng += cvnlib::Format("%02X", b);
  EXPECT_EQ(Hex(app::hw::BuildPrintStream({{"image", hexPng}})),
            "1B401B61011D76300004000100FFFFFFFF0A1D5601");
}

TEST_F(PrintTest, EverySpoolerStep) {
  struct Case {
    std::string failAt;
    size_t shortBy;
    std::string result;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"",
       0,
       "ok true",
       {"List", "Open", "StartDoc", "StartPage", "Write", "EndPage", "EndDoc", "Close"}},
      {"List", 0, "CONFIG CONFIG Printer Find Error spooler says no", {"List"}},
      {"Open", 0, "CONFIG CONFIG Printer Open Error spooler says no", {"List", "Open"}},
      {"StartDoc",
       0,
       "CONFIG CONFIG Printer Start Doc Error spooler says no",
       {"List", "Open", "StartDoc", "Close"}},
      {"StartPage",
       0,
       "CONFIG CONFIG Printer Start Page Error spooler says no",
       {"List", "Open", "StartDoc", "StartPage", "Cancel", "Close"}},
      {"Write",
       0,
       "E065 E065 Parameter Error [spooler says no]",
       {"List", "Open", "StartDoc", "StartPage", "Write", "Cancel", "Close"}},
      {"",
       2,
       "E065 E065 Print Transfer Error 4 != 6",
       {"List", "Open", "StartDoc", "StartPage", "Write", "Cancel", "Close"}},
      {"EndPage",
       0,
       "ok true",
       {"List", "Open", "StartDoc", "StartPage", "Write", "EndPage", "EndDoc", "Close"}},
      {"EndDoc",
       0,
       "ok true",
       {"List", "Open", "StartDoc", "StartPage", "Write", "EndPage", "EndDoc", "Close"}},
  };
  support::LogCapture log;
  for (const auto& c : cases) {
    Use(c.failAt, c.shortBy);
    EXPECT_EQ(Print({"receipt\x01 1", {}}), c.result) << c.failAt << c.shortBy;
    EXPECT_EQ(journal_->steps, c.steps) << c.failAt << c.shortBy;
  }
  EXPECT_NE(log.Text().find("Printer \"CUSTOM K80\" Open  error spooler says no"),
            std::string::npos);
}

TEST(PrintFolder, JobsBecomeNumberedFiles) {
  const std::string dir = support::TempDir("print");
  setenv(platform::kPrinterDirEnv, dir.c_str(), 1);
  app::data::HwBaseResult r;
  ASSERT_FALSE(app::hw::PrintOperation("printOperation", {"", {}}, r));
  ASSERT_FALSE(app::hw::PrintOperation("printOperation", {"two", {{"text", "A"}}}, r));
  std::ifstream first(dir + "/job-000001.prn", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(first)), {});
  EXPECT_EQ(bytes, std::string("\x1B\x40\x0A\x1D\x56\x01", 6));
  EXPECT_TRUE(std::filesystem::exists(dir + "/job-000002.prn"));
  EXPECT_EQ(
      std::filesystem::status(dir + "/job-000001.prn").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The folder gone: the printer list cannot be read.
  std::filesystem::remove_all(dir);
  auto err = app::hw::PrintOperation("printOperation", {"", {}}, r);
  unsetenv(platform::kPrinterDirEnv);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "CONFIG Printer Find Error printer folder " + dir + " not found");
  EXPECT_EQ(platform::JobTitle("a\r\nb\x7F"
                               "c"),
            "abc");
}

}  // namespace

namespace {

// What a person sees of a job: the text lines, the image, the cut.
TEST(PrintDecode, JobAsTheReceiptShowsIt) {
  const Bytes png = Solid(100, 3, 0);
  std::string hexPng;
  for (uint8_t b : png) hexPng += cvnlib::Format("%02X", b);
  const Bytes job =
      app::hw::BuildPrintStream({{"text", "Дүн: 1000\nӨдөр\n"}, {"image", hexPng}, {"qr", "x"}});
  EXPECT_EQ(sim::DecodeEscPos(job),
            (std::vector<std::string>{"Дїн: 1000", "Єдєр", "[image 128x3]", "QR ", "[cut]"}));
}

}  // namespace
