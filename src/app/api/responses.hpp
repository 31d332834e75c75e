// The reply converters of the operation APIs: an internal result or an error value becomes
// the reply envelope (or the kiosk result); the host's short-check reply is merged into a
// wallet sale's result; prepaid-card messages and amount rounding adjust a finished reply.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "app/data/operation_records.hpp"
#include "app/data/records.hpp"
#include "cvnlib/errors.hpp"
#include "platform/clock.hpp"

namespace app::api {

// The approval code and the bank code used when none is configured.
inline constexpr const char* kApprovedCode = "000";
inline constexpr const char* kDefaultBankMbCode = "05";

// The internal result becomes the reply: "ok" gives status true and the result's members
// (card number masked, response_msg from the message table when missing); "ng" gives status
// false and the members without resp_code, resp_msg, pan, ebarimt_phone and ebarimt; any
// other status the Exception reply of the result's msg. The result itself is changed too
// (masked card number, bank code and footer note of an approved result), and the terminal's
// model, version, application name and firmware it carries are stored in the configuration;
// an approved result's cv_ref_no becomes the last reference number.
void baseRespToOperationResp(data::BaseStringResponseJSON& result,
                             data::BaseOperationRespJSON& reply);

// The Exception reply of an error value (status false), with the terminal id of the
// operation in progress, else the configured one.
data::BaseOperationRespJSON ErrorToResponse(const cvnlib::BaseErrorType& err);

// Fills the kiosk result with the error: status false; BuildDate, localtime, response_code
// and response_msg added to what it holds.
data::HwBaseResult& errorToHwResponse(data::HwBaseResult& result, const cvnlib::BaseErrorType& err);

// Merges the host's short-check reply `check` into the wallet sale's result: `out` (which
// may be `sale` itself) gets the cleaned reply as its ret, with the sale's own values; the
// host's "_id" becomes the current operation's HostID.
void shortcheckBaseResponse(std::map<std::string, std::string> check,
                            const data::BaseStringResponseJSON& sale,
                            data::BaseStringResponseJSON& out);

// A prepaid-card reply whose response_msg is present but empty gets a text for its code.
void quondaResponseMsgMapper(data::BaseOperationRespJSON& reply);

// Rounds the reply's amount (and, with loyalty, its loyalty amounts) to whole units: mode
// "up", "down" or "half"; the originals are kept under orig_*. Another mode changes nothing.
void amountRoundResp(data::BaseOperationRespJSON& reply, std::string_view mode);

// The RFC 3339 text with fractional seconds of a wall time in local time.
std::string LocalTimeRFC3339(platform::Clock::WallTime t);

}  // namespace app::api
