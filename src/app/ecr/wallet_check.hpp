// The wallet order check that the terminal's 0x94 frame asks for: the order is created on the
// processing host, polled once a second for up to 65 s with each status relayed to the
// terminal, confirmed when finished, cancelled when the terminal refuses or cannot be reached
// or time runs out; and the order cancel and enquiry that act on one terminal frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cvnlib/data_element.hpp"
#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"

namespace app::ecr {

// --- wire constants of the wallet check ---
inline constexpr const char* kPathWalletCreate = "/v1/api/create";
inline constexpr const char* kPathWalletCheck = "/v1/api/short_check";
inline constexpr const char* kPathWalletCancel = "/v1/api/cancel";
inline constexpr const char* kPathWalletConfirm = "/v1/api/pos_confirm";
inline constexpr std::chrono::seconds kWalletPollInterval{1};
inline constexpr std::chrono::seconds kWalletCheckLimit{65};
inline constexpr std::chrono::seconds kWalletCallTimeout{10};
inline constexpr std::chrono::seconds kWalletConfirmTimeout{20};
// Terminal applications older than this want the order cancelled when time runs out or a
// status frame cannot be delivered; newer ones cancel it themselves.
inline constexpr const char* kWalletCancelVersion = "277";
inline constexpr const char* kOrderFinished = "finished";
inline constexpr const char* kDefaultOrderDesc = "Linvar";
inline constexpr const char* kOperationSale = "sale";
inline constexpr const char* kOperationVoidSelected = "void_selected";
inline constexpr const char* kCodeHostFailed = "005";
inline constexpr const char* kCodeCheckTimeout = "003";
inline constexpr const char* kTextCheckTimeout = "check timeout";
inline constexpr const char* kErrWalletPoll = "009";
inline constexpr const char* kLabelWallet = "EW";

// The wallet order (body of "/v1/api/create"): the terminal's wallet check and the merchant QR
// sale without a terminal send the same record. The last ten members are left out when empty.
struct CacheRequest {
  std::string PaymentRequestID;  // payment_request_id
  std::string CVRefNo;           // cv_ref_no
  std::string MName;             // merchant_name
  std::string TID;               // terminal_id
  std::string MID;               // merchant_id
  uint64_t TTL = 0;              // ttl
  std::string Amount;            // amount, minor units
  std::string TraceNo;           // trace_no
  std::string Desc;              // desc
  std::string Proc;              // proc_code
  std::string Serial;            // serial
  std::string Model;             // model
  std::string CreatedDate;       // created_date
  std::string PaymentID;         // payment_id
  std::string PosAppName;        // pos_app_name
  std::string PosAppVersion;     // pos_app_version
  std::string RRN;               // rrn
  std::string Operation;         // operation
  std::string QRShareCardRef;    // qrshare_card_ref
  std::string QRShareUserID;     // qrshare_user_id
};
void to_json(nlohmann::ordered_json& j, const CacheRequest& v);
cvnlib::Arg ToFormatArg(const CacheRequest& v);

// The replies of the wallet calls; the sealed calls fill only `ret`.
struct CacheResponse {
  std::string StatusCode;                  // status_code
  std::map<std::string, std::string> Ret;  // ret, texts
  cvnlib::MessageData Msg;                 // msg
};
using TxnCheckResponse = CacheResponse;
void to_json(nlohmann::ordered_json& j, const CacheResponse& v);
void from_json(const nlohmann::ordered_json& j, CacheResponse& v);

// The body of the poll, cancel and confirm calls.
struct TxnCheckRequest {
  std::string PaymentID;         // payment_id
  std::string PaymentRequestID;  // payment_request_id
  std::string MerchantID;        // merchant_id
};
void to_json(nlohmann::ordered_json& j, const TxnCheckRequest& v);

// What one run of the check keeps.
struct EWCheckRun {
  CacheRequest Create;
  CacheResponse Created;
  TxnCheckRequest Check;        // polls and the confirm
  TxnCheckRequest CancelCheck;  // the cancel
  TxnCheckResponse Checked;
  std::string Version;  // D701 of the frame
  std::string Status;   // the last order status
  bool Cancelled = false;
};

// How a status frame went: sent and answered, or not delivered.
enum class PosStatusOutcome { Answered = 1, NotDelivered = 2 };

// The create request built from the 0x94 frame.
CacheRequest BuildCacheRequest(const cvnlib::DataElementList& frame);

// Creates the order; on failure the terminal gets an unacknowledged message frame (0x94,
// DB27 "005", the error's text) and the host error is returned.
[[nodiscard]] cvnlib::Err EWCheckWalletCacheCreate(const cvnlib::DataElementList& frame,
                                                   cvnlib::DataElementList& answer,
                                                   EWCheckRun& run);
// One poll with `check`; its tags go into the answer. `status` gets the order status, "error"
// when the poll failed (then DB27 "005" and D603 are in the answer and "009" is returned).
[[nodiscard]] cvnlib::Err EWCheckWalletCacheCheck(const TxnCheckRequest& check,
                                                  cvnlib::DataElementList& answer,
                                                  TxnCheckResponse& reply, std::string& status);
// Writes the answer as a status frame under the frame's DBA7 and waits for its acknowledgement.
PosStatusOutcome EWCheckPosStatusSendReceive(const cvnlib::DataElementList& frame,
                                             const cvnlib::DataElementList& answer,
                                             std::string& failText, bool& acknowledged);
// Cancels with `check`; a failure adds DB27 "005" and D603 to the answer and returns "009".
[[nodiscard]] cvnlib::Err EWCheckWalletCacheCancel(const TxnCheckRequest& check,
                                                   cvnlib::DataElementList& answer,
                                                   TxnCheckResponse& reply);

// The whole check of a 0x94 frame. The answer is left as the last cycle filled it. Returns the
// create's host error, or "009" when the last poll failed.
[[nodiscard]] cvnlib::Err EWCheckOperation(const cvnlib::DataElementList& frame,
                                           cvnlib::DataElementList& answer);
// Cancels the order DD06 of merchant DB2A and writes the answer frame itself (no wait for the
// acknowledgement). Returns the cancel's error.
[[nodiscard]] cvnlib::Err EWCheckCancel(const cvnlib::DataElementList& frame,
                                        cvnlib::DataElementList& answer);
// Polls the order DD06 of merchant DB2A once, writes the answer frame itself and confirms a
// finished order.
void EWCheckEnquery(const cvnlib::DataElementList& frame, cvnlib::DataElementList& answer);

// A message frame (version 2, class 0x01, `command`) with DB81, DB27 and D603 (when not empty).
cvnlib::Bytes PrepareMessageAppData(std::string_view code, std::string_view message,
                                    uint8_t command);

}  // namespace app::ecr
