// The kiosk's card payment through the payment terminal as separate exchanges: card insertion,
// PIN entry, processing and cancellation. The kiosk API calls them without the operation lock;
// each step's dialogue runs under the link lock, so it waits for a dialogue of the cash
// register's API that holds the terminal, and frames of the two never interleave.
#pragma once

#include "app/operation/transactions.hpp"

namespace app::operation {

[[nodiscard]] cvnlib::Err ThreeStepInsertCard(const OperationSaleReqJSON& req,
                                              BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err ThreeStepInsertPin(const OperationSaleReqJSON& req,
                                             BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err TreeStepProcessTransaction(const OperationSaleReqJSON& req,
                                                     BaseStringResponseJSON& result);
[[nodiscard]] cvnlib::Err TreeStepCancelTxn(std::string_view cvRefNo, std::string_view prgName,
                                            BaseStringResponseJSON& result);

}  // namespace app::operation
