// The QR wallet, prepaid-card and loyalty-scheme operations that the payment terminal carries:
// merchant- and customer-presented QR sales, the QR inquiry and voids, the prepaid balance,
// charge and cancel, and the loyalty scheme's ping, parameters, send, init, data and print.
// The kiosk API calls the merchant QR sale and the inquiry without the operation lock; their
// dialogues always run under the link lock, so they never interleave with another dialogue.
#pragma once

#include "app/operation/transactions.hpp"

namespace app::operation {

[[nodiscard]] cvnlib::Err TrevoMpmSaleQrTransaction(const OperationSaleReqJSON& req,
                                                    BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err TrevoMpmSaleTransaction(const OperationSaleReqJSON& req,
                                                  BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err TxnTrevoInquiryByteData(std::string_view qrData, std::string_view cvRefNo,
                                                  std::string_view paymentRequestId,
                                                  BaseStringResponseJSON& result);
// amount, rrn, prg_name (and qr_data for the QR void) are accepted and not sent.
[[nodiscard]] cvnlib::Err TrevoMpmVoidQrTransaction(std::string_view traceNo,
                                                    std::string_view cvRefNo,
                                                    std::string_view qrData,
                                                    std::string_view amount, std::string_view rrn,
                                                    std::string_view prgName,
                                                    BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err TrevoMpmVoidTransaction(std::string_view traceNo,
                                                  std::string_view cvRefNo, std::string_view qrData,
                                                  std::string_view amount, std::string_view rrn,
                                                  std::string_view prgName,
                                                  BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err TrevoCpmSaleTransaction(std::string_view amount, std::string_view cvRefNo,
                                                  std::string_view paymentToken,
                                                  std::string_view saleType,
                                                  std::string_view prgName,
                                                  BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err QuondaBalanceTransaction(std::string_view cvRefNo,
                                                   BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err QuondaChargeTransaction(std::string_view cvRefNo, std::string_view amount,
                                                  BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err QuondaCancelTransaction(std::string_view cvRefNo, std::string_view amount,
                                                  BaseStringResponseJSON& result);
// The loyalty scheme: no registered check; the requests carry the mandatory tags only.
[[nodiscard]] cvnlib::Err VykPingTransaction(BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err VykParamsTransaction(BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err VykSendTransaction(BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err VykInitTransaction(BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err VykGetInfoTransaction(BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err VykPrintTransaction(BaseStringResponseJSON& result);

}  // namespace app::operation
