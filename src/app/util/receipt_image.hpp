// The sale receipt as an image: the request record the web page sends and the function that
// draws it into a PNG filed under the day's folder of receipt images.
#pragma once

#include <string>

#include "app/data/operation_records.hpp"
#include "cvnlib/errors.hpp"

namespace app::util {

// The folder of the receipt images under the system folder.
inline constexpr const char* kReceiptFolderName = "Corvane_txns";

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

// Draws the receipt, files it as a PNG and gives the PNG as Base64.
[[nodiscard]] cvnlib::Err SaveSaleRespToImage(const SaleImageReqJSON& req, std::string& base64);

}  // namespace app::util
