// The sale receipt as an image: SaveSaleRespToImage draws the merchant's copy of a card sale
// (384 x 470, the logo, a border, the sale's texts in boxes) into a PNG filed under the day's
// folder of receipt images and gives it as Base64. (The printer raster is print_raster.hpp.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/operation_records.hpp"
#include "cvnlib/errors.hpp"

namespace app::util {

// The folder of the receipt images under the system folder.
inline constexpr const char* kReceiptFolderName = "Corvane_txns";
inline constexpr const char* kReceiptLogoFile = "web/assets/img/zudovodarov.jpg";
inline constexpr const char* kReceiptFontFile = "web/assets/fonts/roboto/Roboto-Regular.ttf";
inline constexpr int kReceiptWidth = 384;
inline constexpr int kReceiptHeight = 470;
inline constexpr int kLogoLeft = 51;

struct SaleImageReqJSON {
  static constexpr const char* kTypeName = "SaleImageReqJSON";
  std::string Amount, AuthCode, BatchNo, CardHolderName, Date, Time, CvRefNo, EntryMode,
      MerchantName, Pan, Rrn, TerminalDate, TerminalID, TraceNo, AppName, Aid, HasTbLoyalty,
      TbLoyaltyName, TbNoTxnAmount, TbUsableLp, TbYesTxnAmount;
  template <class V>
  void Visit(V&& v) {
    v("amount", Amount, 0);
    v("auth_code", AuthCode, 0);
    v("batch_no", BatchNo, 0);
    v("card_holder_name", CardHolderName, data::kOpt);
    v("date", Date, 0);
    v("time", Time, 0);
    v("cv_ref_no", CvRefNo, 0);
    v("entry_mode", EntryMode, 0);
    v("merchant_name", MerchantName, 0);
    v("pan", Pan, 0);
    v("rrn", Rrn, 0);
    v("terminal_date", TerminalDate, 0);
    v("terminal_id", TerminalID, 0);
    v("trace_no", TraceNo, 0);
    v("app_name", AppName, 0);
    v("aid", Aid, 0);
    v("has_tb_loyalty", HasTbLoyalty, data::kOpt);
    v("tb_loyalty_name", TbLoyaltyName, data::kOpt);
    v("tb_no_txn_amount", TbNoTxnAmount, data::kOpt);
    v("tb_usable_lp", TbUsableLp, data::kOpt);
    v("tb_yes_txn_amount", TbYesTxnAmount, data::kOpt);
  }
};

// The embedded files the receipt is drawn with (the logo and the font), by their names above;
// the web layer, which holds the embedded assets, installs the reader. None: "not found".
using AssetReader = std::function<std::optional<std::string>(std::string_view name)>;
void SetReceiptAssetReader(AssetReader reader);

// An image of 8-bit red, green, blue and alpha, rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// A font face of a size in points at 72 dots per inch (so its height is that many pixels).
class FontFace;
[[nodiscard]] cvnlib::Err LoadFontFaceFromBytes(const std::string& ttf, int size,
                                                std::shared_ptr<FontFace>& out);

// The receipt's path for a request: <system>/Corvane_txns/YYYY/MM/DD/<cv_ref_no>.png. Error
// "003" for a cv_ref_no with a path separator, ".", ".." or control characters, and for a
// terminal_date whose first eight characters are not digits.
[[nodiscard]] cvnlib::Err ReceiptPath(const SaleImageReqJSON& req, std::string& path);

// Draws the receipt, files it as a PNG (folders 0700, file 0600) and gives the PNG as Base64
// (empty when it cannot be read back).
[[nodiscard]] cvnlib::Err SaveSaleRespToImage(const SaleImageReqJSON& req, std::string& base64);

// Decoding and encoding of the formats involved.
[[nodiscard]] cvnlib::Err DecodeJpeg(std::string_view bytes, RgbaImage& out);
[[nodiscard]] cvnlib::Err DecodePng(std::string_view bytes, RgbaImage& out);
[[nodiscard]] cvnlib::Err EncodePng(const RgbaImage& image, std::string& out);

}  // namespace app::util
