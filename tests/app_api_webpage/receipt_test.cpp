// The sale receipt image over POST /ajax/sale-to-image and its path refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/api/static_files.hpp"
#include "app/crypto/ciphers.hpp"
#include "app/util/app_dirs.hpp"
#include "app/util/receipt_image.hpp"
#include "fixture.hpp"
#include "platform/folders.hpp"

namespace webpage {
namespace {

namespace util = app::util;
namespace fs = std::filesystem;

// A valid receipt that the tests change one field at a time. TerminalDate 20241118103205 gives the
// folder 2024/11/18 and CvRefNo gives the file name CV-IMG-1.png.
util::SaleImageReqJSON Receipt() {
  util::SaleImageReqJSON r;
  r.Amount = "1,500.00";
  r.Time = "10:32:05";
  r.CvRefNo = "CV-IMG-1";
  r.EntryMode = "CHIP";
  r.MerchantName = "Test merchant";
  r.Pan = "411122XXXXXX6677";
  r.Rrn = "000123456789";
  r.TerminalDate = "20241118103205";
  r.TerminalID = "13100101";
  r.TraceNo = "000042";
  return r;
}

ordered_json ReceiptJSON(const util::SaleImageReqJSON& r) { return app::data::EncodeRecord(r); }

// Dark pixels in a rectangle of the image.
int Ink(const util::RgbaImage& img, int left, int top, int right, int bottom) {
  // Left and top belong to the rectangle, right and bottom do not, so (x, 0, x + 1, 1) is a single
  // pixel and gives 0 or 1. The rectangle must lie inside the image, since the coordinates index
  // the pixels directly.
  int n = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      // Pixels lie row by row, four bytes each: in an image 384 wide, x 1 and y 2 start at byte (2
      // * 384 + 1) * 4 = 3076.
      const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
      // The sum of red, green and blue runs to 765. A grey of 199 gives 597 and counts as dark,
      // one of 200 gives 600 and does not; alpha is ignored.
      if (p[0] + p[1] + p[2] < 600) ++n;
    }
  return n;
}

class ReceiptTest : public WebPageTest {
 protected:
  void SetUp() override {
    WebPageTest::SetUp();
    if (HasFatalFailure()) return;
    env_.Register();
    // The application folders under the test's own folder.
    for (const char* var : {"APPDATA", "PROGRAMDATA", "LOCALAPPDATA"})
      setenv(var, (env_.dir() + "/" + var).c_str(), 1);
    std::string error;
    // Must follow the setenv calls, so that the folders are made under the test's own directory,
    // and must come before the system folder is read.
    ASSERT_TRUE(util::setDirectories(&error)) << error;
    system_ = util::GlAppDirSystem();
  }
  void TearDown() override {
    // The variables name this test's folder, so they are removed before another test could pick
    // them up.
    for (const char* var : {"APPDATA", "PROGRAMDATA", "LOCALAPPDATA"}) unsetenv(var);
    WebPageTest::TearDown();
  }
  std::string system_;
};

TEST_F(ReceiptTest, TheImageLandsAtTheDaysPathAndShowsTheReceipt) {
  ASSERT_FALSE(system_.empty());
  HttpReply r = Post("/ajax/sale-to-image", ReceiptJSON(Receipt()));
  // Only the start of the body is printed, because a successful reply carries the whole image as
  // base64.
  ASSERT_EQ(r.json.value("status_code", ""), "ok") << r.body.substr(0, 400);
  const std::string path = system_ + "/Corvane_txns/2024/11/18/CV-IMG-1.png";
  std::string file, error;
  ASSERT_TRUE(platform::ReadWholeFile(path, &file, &error)) << error;
  // The file must be readable and writable for its owner and closed to group and others. The mask
  // keeps just the nine permission bits for the comparison.
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  app::crypto::Bytes decoded;
  ASSERT_TRUE(app::crypto::Base64Decode(r.json["ret"].value("image", ""), decoded, &error));
  // The reply carries the very bytes of the saved file, not a second encoding of the picture.
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), file);

  util::RgbaImage img;
  ASSERT_FALSE(util::DecodePng(file, img));
  EXPECT_EQ(img.width, 384);
  // With 384 by 470 pixels the last column is 383 and the last row 469, the edges tested below.
  EXPECT_EQ(img.height, 470);
  // A black border all round.
  for (int x = 0; x < img.width; ++x) {
    EXPECT_EQ(Ink(img, x, 0, x + 1, 1), 1);
    EXPECT_EQ(Ink(img, x, 469, x + 1, 470), 1);
  }
  // The strip is one pixel wide and 470 high, so a count of 470 means that no row of the border is
  // missing.
  EXPECT_EQ(Ink(img, 0, 0, 1, 470), 470);
  EXPECT_EQ(Ink(img, 383, 0, 384, 470), 470);
  // The logo's region is the decoded logo.
  const auto logoBytes = app::api::GlImgFS().ReadFile("zudovodarov.jpg");
  ASSERT_TRUE(logoBytes);
  util::RgbaImage logo;
  ASSERT_FALSE(util::DecodeJpeg(*logoBytes, logo));
  ASSERT_EQ(logo.width, 250);
  ASSERT_EQ(logo.height, 100);
  int differing = 0;
  // Starts at row 1, since row 0 of the image belongs to the border. The logo sits 51 pixels from
  // the left, so its pixel (0, 1) is compared with (51, 1) of the receipt. Alpha is left out.
  for (int y = 1; y < 100; ++y)
    for (int x = 0; x < 250; ++x)
      for (int c = 0; c < 3; ++c)
        differing += img.rgba[(static_cast<size_t>(y) * 384 + 51 + x) * 4 + c] !=
                     logo.rgba[(static_cast<size_t>(y) * 250 + x) * 4 + c];
  EXPECT_EQ(differing, 0);
  // Text in each box: the title, the labels and values, the amount, the closing lines.
  struct Box {
    const char* name;
    int left, top, right, bottom;
  };
  // Each box is left, top, right, bottom, as Ink takes them. The test shows that something is
  // drawn in each place, not that the words are right.
  for (const Box b : {Box{"title", 16, 110, 368, 140}, Box{"merchant", 16, 142, 186, 157},
                      Box{"date", 198, 158, 368, 173}, Box{"terminal id", 198, 174, 368, 189},
                      Box{"rrn", 198, 190, 368, 205}, Box{"trace", 198, 206, 368, 221},
                      Box{"pan", 198, 222, 368, 237}, Box{"entry mode", 16, 254, 368, 269},
                      Box{"amount", 16, 286, 186, 306}, Box{"dashes", 16, 334, 368, 349},
                      Box{"merchant copy", 16, 366, 368, 384}}) {
    EXPECT_GT(Ink(img, b.left, b.top, b.right, b.bottom), 10) << b.name;
  }
  // Nothing is drawn where the loyalty lines would go without them.
  EXPECT_EQ(Ink(img, 16, 398, 368, 440), 0);
}

// The receipt's font is the packed Roboto under its folder of the font set, the page's style
// sheet asks for the fonts there, and each of them is served.
TEST_F(ReceiptTest, TheFontIsPackedAndServedUnderTheRobotoFolder) {
  constexpr const char* kFont = "web/assets/fonts/roboto/Roboto-Regular.ttf";
  // Compares the characters of the two paths, not their addresses.
  EXPECT_STREQ(util::kReceiptFontFile, kFont);
  const app::api::EmbeddedFile* f = app::api::FindEmbedded(kFont);
  ASSERT_NE(f, nullptr);
  // The length is given because the literal starts with a zero byte; without it the view would be
  // empty.
  EXPECT_EQ(f->data.substr(0, 4), std::string_view("\x00\x01\x00\x00", 4)) << "a TrueType font";
  HttpReply css = Get("/css/fonts.css");
  ASSERT_EQ(css.status, 200);
  for (const char* name : {"Roboto-Regular.ttf", "Roboto-Medium.ttf", "Roboto-Bold.ttf"}) {
    // One URL serves three checks: the style sheet names it, "web/assets" put before it gives the
    // packed file's name, and a GET of it must return that file's bytes.
    const std::string url = std::string("/fonts/roboto/") + name;
    EXPECT_NE(css.body.find("url(\"" + url + "\")"), std::string::npos) << url;
    const app::api::EmbeddedFile* packed = app::api::FindEmbedded("web/assets" + url);
    ASSERT_NE(packed, nullptr) << url;
    HttpReply font = Get(url);
    EXPECT_EQ(font.status, 200) << url;
    EXPECT_EQ(font.body, packed->data) << url;
  }
}

TEST_F(ReceiptTest, LoyaltyLinesMoveTheClosingLinesDown) {
  util::SaleImageReqJSON req = Receipt();
  req.HasTbLoyalty = "1";
  req.TbLoyaltyName = "Bonus";
  req.TbUsableLp = "120";
  req.TbNoTxnAmount = "1380.00";
  std::string b64;
  // Calls the drawing directly instead of going over HTTP. A false result means no error, and the
  // file lands at the same path as through the server.
  ASSERT_FALSE(util::SaveSaleRespToImage(req, b64));
  std::string file, error;
  ASSERT_TRUE(
      platform::ReadWholeFile(system_ + "/Corvane_txns/2024/11/18/CV-IMG-1.png", &file, &error));
  util::RgbaImage img;
  ASSERT_FALSE(util::DecodePng(file, img));
  // The loyalty lines push the closing lines down by 64 pixels: the dashes from 334 to 398,
  // MERCHANT COPY from 366 to 430. Without loyalty the area from 398 to 440 is checked to be
  // blank.
  EXPECT_GT(Ink(img, 16, 398, 368, 413), 10);  // dashes at 398
  EXPECT_GT(Ink(img, 16, 430, 368, 448), 10);  // MERCHANT COPY at 430
  EXPECT_GT(Ink(img, 198, 350, 368, 365), 5);  // the usable points, right-aligned
}

// A reference that breaks the rule of POST / or would make a path is refused with "003" before
// anything is drawn; a date that is no date fails the drawing ("005"). Nothing is written.
TEST_F(ReceiptTest, RefusedRequestsWriteNothing) {
  // change spoils one field of an otherwise valid receipt, and a null body means that the message
  // text is not compared.
  struct Case {
    const char* name;
    std::function<void(util::SaleImageReqJSON&)> change;
    const char* code;
    const char* body;
  };
  const char* kWrong = "Invalid Data 'cv_ref_no' талбар буруу байна.";
  // Two references need care in how they are written: "CV\x01" is joined to "1" because a hex
  // escape would swallow the digit, and the one with a NUL passes its length, or it would end at
  // "CV".
  const std::vector<Case> cases = {
      {"empty", [](auto& r) { r.CvRefNo = ""; }, "003",
       "Invalid Data 'cv_ref_no' талбар хоосон байна."},
      {"19 bytes", [](auto& r) { r.CvRefNo = "1234567890123456789"; }, "003",
       "Invalid Data 'cv_ref_no' талбар урт байна."},
      {"blank", [](auto& r) { r.CvRefNo = "12 34"; }, "003", kWrong},
      {"line feed", [](auto& r) { r.CvRefNo = "CV\n1"; }, "003", kWrong},
      {"separator", [](auto& r) { r.CvRefNo = "../../etc/x"; }, "003", kWrong},
      {"separator alone", [](auto& r) { r.CvRefNo = "/"; }, "003", kWrong},
      {"backslash", [](auto& r) { r.CvRefNo = "a\\b"; }, "003", kWrong},
      {"dot", [](auto& r) { r.CvRefNo = "."; }, "003", kWrong},
      {"dot dot", [](auto& r) { r.CvRefNo = ".."; }, "003", kWrong},
      {"dots", [](auto& r) { r.CvRefNo = "...."; }, "003", kWrong},
      {"control", [](auto& r) { r.CvRefNo = std::string("CV\x01") + "1"; }, "003", kWrong},
      {"nul", [](auto& r) { r.CvRefNo = std::string("CV\0x", 4); }, "003", kWrong},
      {"delete", [](auto& r) { r.CvRefNo = "CV\x7F"; }, "003", kWrong},
      {"date letters", [](auto& r) { r.TerminalDate = "2024AB18103205"; }, "005", nullptr},
      {"date separator", [](auto& r) { r.TerminalDate = "2024/1/18"; }, "005", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh receipt for each case, so that no earlier change is carried along.
    util::SaleImageReqJSON req = Receipt();
    c.change(req);
    HttpReply r = Post("/ajax/sale-to-image", ReceiptJSON(req));
    EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body.substr(0, 300);
    EXPECT_EQ(r.json["msg"].value("code", ""), c.code) << r.body.substr(0, 300);
    if (c.body) {
      EXPECT_EQ(r.json["msg"].value("body", ""), c.body);
    }
    // contains comes first because indexing a missing member would add it to the reply.
    EXPECT_FALSE(r.json.contains("ret") && r.json["ret"].contains("image"));
  }
  // Has to stand before the accepted references below, which create this folder. It also shows
  // that the "005" cases, which pass the reference check, leave no empty date folder behind.
  EXPECT_FALSE(fs::exists(system_ + "/Corvane_txns"));

  // The longest reference the rule allows names its file; dots inside a name are no path.
  for (const std::string ref : {"123456789012345678", "CV.1"}) {
    util::SaleImageReqJSON req = Receipt();
    // 18 bytes pass where the 19 of the table are refused, and "CV.1" passes although a reference
    // of dots alone does not.
    req.CvRefNo = ref;
    HttpReply r = Post("/ajax/sale-to-image", ReceiptJSON(req));
    EXPECT_EQ(r.json.value("status_code", ""), "ok") << r.body.substr(0, 300);
    EXPECT_TRUE(fs::exists(system_ + "/Corvane_txns/2024/11/18/" + ref + ".png")) << ref;
  }
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(system_ + "/Corvane_txns"))
    if (e.is_regular_file()) written.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(written.begin(), written.end());
  // Exactly two files: nothing from the refused requests and no leftover beside the images.
  EXPECT_EQ(written, (std::vector<std::string>{"123456789012345678.png", "CV.1.png"}));
}

}  // namespace
}  // namespace webpage
