// The card-first sale in two calls (the terminal takes the card, then the PIN and authorises)
// and the pre-authorisation family (reserve, complete by RRN, complete directly, cancel). Each
// runs like the sale, with its own command, label and success message.
#pragma once

#include "app/operation/transactions.hpp"

namespace app::operation {

// Neither the food-coupon rule nor the current operation's loyalty fields apply to it.
[[nodiscard]] cvnlib::Err InsertCardTxn(const OperationSaleReqJSON& req,
                                        BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err InsertPinTxn(const OperationSaleReqJSON& req,
                                       BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err PreAuthTransaction(const OperationSaleReqJSON& req,
                                             BaseStringResponseJSON& result);
// The two completions also check `rrn` as DB25.
[[nodiscard]] cvnlib::Err PreAuthCompTransaction(const OperationSaleReqJSON& req,
                                                 BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err PreAuthDirectCompTransaction(const OperationSaleReqJSON& req,
                                                       BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err PreAuthCancelTransaction(const OperationSaleReqJSON& req,
                                                   BaseStringResponseJSON& result);

}  // namespace app::operation
