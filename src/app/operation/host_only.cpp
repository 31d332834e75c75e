// Host-only operations: loyalty lookup, car check, wallet sale by customer code, wallet inquiry.
#include "app/operation/host_only.hpp"

#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <utility>

#include "app/backend/access_token.hpp"
#include "app/backend/host_client.hpp"
#include "app/crypto/envelope.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/util/health.hpp"
#include "app/util/host_http.hpp"
#include "cvnlib/decimal.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"
#include "cvnlib/strings.hpp"
#include "platform/clock.hpp"

namespace app::operation {

namespace {

using nlohmann::ordered_json;
using StringMap = std::map<std::string, std::string>;
// The order poll sends the body of the wallet check's polls.
using ecr::TxnCheckRequest;

// The loyalty lookup and the car check make one exchange with the host: get a token, pass a health
// check, send an encrypted envelope and copy the decrypted reply into the result. The wallet sale
// creates an order and then follows it through PollUntil; the inquiry does the polling alone.
// Every poll merges its reply into one map, and a callback reads resp_code first and order_status
// second to refuse, finish or go on. A refusal by the host during polling is reported as StatusNG
// without an error, while a failed call or a time-out returns an error.
constexpr const char* kCodeApproved = "000";
constexpr const char* kCodeHttp403 = "HTTP_403";
constexpr const char* kOrderCreated = "Created";
constexpr const char* kStatusFinished = "finished";
constexpr const char* kSaleTypeInapp = "INAPP";
constexpr const char* kTimeoutText = "QR уншуулах хугацаа хэтэрсэн";
constexpr const char* kShortCheckArg = "Trevo shortcheck %s";

// Members a poll reply can carry that never reach a log line, besides the common secret keys.
constexpr const char* kExtraSecretKeys[] = {"emv_data"};

// Members dropped from a final result, and the loyalty members dropped with them when the host
// reports no loyalty status.
constexpr const char* kRemovedFromFinal[] = {"resp_msg",     "resp_code",     "emv_data",
                                             "pin_block",    "approval_code", "masked_pan",
                                             "order_status", "ebarimt",       "ebarimt_phone"};
constexpr const char* kLoyaltyMembers[] = {
    "has_tb_loyalty",  "tb_card_id",       "tb_description",   "tb_loyalty_provider_name",
    "tb_loyalty_type", "tb_no_txn_amount", "tb_status",        "tb_total_lp",
    "tb_txn_id",       "tb_usable_lp",     "tb_yes_txn_amount"};

// Adds no line end, so the caller's text must bring its own. The flush makes each poll's line
// appear at once, even when the output is buffered.
void Console(const std::string& text) { std::cout << text << std::flush; }

// --- loyalty lookup and car check ---

cvnlib::Err HealthCheckWithToken(std::string& token) {
  const ordered_json emptyBody = "";
  data::BaseResponseJSON health;
  cvnlib::Err err = backend::GetCorvaneHTTPResponse(&emptyBody, nullptr, util::kPathHealthCheck,
                                                    token, util::JsonOut::Into(health));
  if (err) {
    cvnlib::LOGError("Health Check Err: %s", err->Error());
    // Only a 403 earns a second attempt. `token` is the caller's own variable, so the lookup that
    // follows goes on with the token obtained here.
    if (err->Code != kCodeHttp403) return err;
    // The host asks for the token once more; a valid stored one comes back unchanged.
    if (auto terr = backend::GetAccessToken(false, token)) {
      cvnlib::LOGError("AccessToken Err: %s", terr->Error());
      return terr;
    }
    // Starts the second attempt from an empty reply, so no member left by the first can be taken
    // for part of the new one.
    health = data::BaseResponseJSON{};
    if (auto rerr = backend::GetCorvaneHTTPResponse(&emptyBody, nullptr, util::kPathHealthCheck,
                                                    token, util::JsonOut::Into(health))) {
      cvnlib::LOGError("Re Health Check Err: %s", rerr->Error());
      return rerr;
    }
  }
  // An exchange without an error is not yet a healthy host: the status and then response_code must
  // also be good. The type of response_code is tested before it is read, because
  // get<std::string>() throws on a number.
  if (health.StatusCode != data::StatusOK) return cvnlib::NewErrByCode("009", "Health check error");
  auto rc = health.Ret.find("response_code");
  if (rc == health.Ret.end() || !rc->second.is_string())
    return cvnlib::NewErrByCode("009", "Health check error: no response_code");
  const std::string code = rc->second.get<std::string>();
  // The host's own code becomes the error code, so a response_code of "051" reaches the caller as
  // error "051". A missing response_msg gives an empty text, and one that is not a string is
  // turned into text.
  if (code != kCodeApproved) {
    auto msg = health.Ret.find("response_msg");
    const std::string text = msg == health.Ret.end()   ? std::string()
                             : msg->second.is_string() ? msg->second.get<std::string>()
                                                       : cvnlib::ValueText(msg->second);
    return cvnlib::NewErrByCode(code, text);
  }
  return std::nullopt;
}

// `result` is written only after the reply has been decrypted and checked, so an error return
// leaves it as the caller passed it. `showEnvelope` changes logging alone: the envelope's debug
// line and the error line of a failed decryption.
cvnlib::Err LookupAtHost(const char* path, const ordered_json& inner, bool showEnvelope,
                         data::BaseResponseJSON& result) {
  std::string token;
  if (auto err = backend::GetAccessToken(false, token)) return err;
  if (auto err = HealthCheckWithToken(token)) return err;

  // The same key encrypts the request and opens the reply, so it is read once for both.
  const std::string hostKey = data::GlCvSettingData().NetEncKey;
  util::HdrISOJSON envelope;
  // The reference number travels twice: inside the encrypted data and readable in the envelope.
  envelope.CvRefNo = inner.value("cv_ref_no", "");
  envelope.TerminalID = data::ReadConfig().AppSettings.TerminalID;
  if (auto err = crypto::EncryptIsoJSONv3(inner, hostKey, envelope.ServiceData))
    return cvnlib::NewErrByCode("003", cvnlib::Format("ISO encrypt Error : %s", err->Error()));
  if (showEnvelope) {
    cvnlib::RecordValue rec;
    rec.type_name = "operation.CheckCarReqJSON";
    rec.fields.emplace_back("CvRefNo", cvnlib::Arg(envelope.CvRefNo));
    rec.fields.emplace_back("TerminalID", cvnlib::Arg(envelope.TerminalID));
    rec.fields.emplace_back("ServiceData", cvnlib::Arg(envelope.ServiceData));
    cvnlib::LOGDebug("checkJSON : %+v\n", cvnlib::Arg(std::move(rec)));
  }

  const ordered_json body = envelope;
  util::RemoteCRResp resp;
  if (auto err =
          backend::GetCorvaneHTTPResponse(&body, nullptr, path, token, util::JsonOut::Into(resp))) {
    cvnlib::LOGError("ISO httpErr : %s", err->Error());
    return err;
  }
  if (resp.StatusCode != data::StatusOK) return util::HostMessageError(resp.Msg);

  ordered_json opened;
  cvnlib::Err err = crypto::DecryptIsoJSONv3(resp.IsoData1, hostKey, opened);
  // A JSON null is accepted and ends in success with nothing added to the result. An array, a
  // number or a text is an error; its "301" is not the code the caller gets, since the block below
  // wraps the error text into a "003".
  if (!err && !opened.is_object() && !opened.is_null()) err = cvnlib::NewErrByCode("301", "Json");
  if (err) {
    const std::string text =
        cvnlib::Format("SendMsgToTerminal DecryptIsoJSONv3 Error : %s", err->Error());
    if (showEnvelope) cvnlib::LOGError("%s", text);
    return cvnlib::NewErrByCode("003", text);
  }
  // The opened reply is an ordered_json while the result holds plain json values, so each member
  // is converted by writing it out and parsing it again. A member already in the result under the
  // same name is replaced, the others stay.
  if (opened.is_object())
    for (auto it = opened.begin(); it != opened.end(); ++it)
      result.Ret[it.key()] = nlohmann::json::parse(it.value().dump());
  cvnlib::LOGDebug("*** isoJson : %+v\n",
                   cvnlib::Arg(cvnlib::MaskJson(nlohmann::json(result.Ret))));
  result.StatusCode = data::StatusOK;
  return std::nullopt;
}

// --- the order polls ---

// One poll: the opened reply merged into `into`.
cvnlib::Err PollOnce(const TxnCheckRequest& req, StringMap& into) {
  // The reply is read into a map of its own, so a failed poll leaves `into` unchanged. Merging
  // keeps members that a later reply omits: an amount from the first reply is still there when a
  // second one brings only order_status.
  const ordered_json body = req;
  StringMap reply;
  if (auto err = backend::GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption(
          &body, nullptr, kPathShortCheck, kShortCheckTimeout, util::JsonOut::Into(reply)))
    return err;
  for (auto& [k, v] : reply) into[k] = std::move(v);
  return std::nullopt;
}

// Polls once a second until `onReply` ends the polling (true), a poll fails ("009") or the
// limit passes (the caller's time-out error). A tick missed while a poll runs is not made up:
// the next poll then follows at once.
cvnlib::Err PollUntil(const TxnCheckRequest& req, std::chrono::seconds limit, StringMap& into,
                      const std::function<cvnlib::BaseErrorType()>& timeoutError,
                      const std::function<bool()>& onReply) {
  platform::Clock& clock = platform::GetClock();
  // The first poll comes one interval after the start, not at once. All times are steady-clock
  // times, so a change of the wall clock cannot stretch or cut the limit.
  const auto start = clock.SteadyNow();
  const auto deadline = start + limit;
  auto nextTick = start + kPollInterval;
  for (;;) {
    auto now = clock.SteadyNow();
    // No poll starts at or after the deadline. With a limit of 45 s and quick replies the polls
    // run at 1, 2, up to 44 s; the next tick is then 45, so the loop sleeps out the rest and
    // reports the time-out. A poll begun before the deadline may end after it, and its reply still
    // counts.
    if (deadline <= nextTick) {
      if (now < deadline) clock.SleepFor(deadline - now);
      return timeoutError();
    }
    if (now < nextTick) clock.SleepFor(nextTick - now);
    // One failed poll ends the polling without another try. The caller sees "009" whatever the
    // code of the failed call was; only its text is kept.
    if (auto err = PollOnce(req, into))
      return cvnlib::NewErrByCode("009", cvnlib::Format(kShortCheckArg, err->Error()));
    Console(cvnlib::Format("Short_Check order_status=%s\n", cvnlib::ValueOf(into, "order_status")));
    if (onReply()) return std::nullopt;
    now = clock.SteadyNow();
    nextTick += kPollInterval;
    // With a tick at 5 s and a poll that ends at 8.3 s, the next tick would be 6, which is past,
    // so it becomes 8.3. The poll after that is due at 9.3: the rhythm shifts instead of catching
    // up.
    if (nextTick < now) nextTick = now;
  }
}

// An approved reply's `_id` becomes the current operation's host transaction id.
// With `into`, the id goes there instead (a caller that has no current operation of its own).
void TakeHostId(StringMap& m, const char* debugLine, std::string* into = nullptr) {
  // Runs on every approved reply, finished or not, so the id is known even when the order later
  // times out. A reply without `_id` leaves an id taken earlier in place.
  auto it = m.find("_id");
  if (it == m.end()) return;
  cvnlib::LOGDebug(cvnlib::LogFormat(debugLine), it->second);
  const std::string id = it->second;
  if (into != nullptr) {
    *into = id;
  } else {
    data::GlCurrentProc().Update([&](data::CurrentProc& p) { p.HostID = id; });
  }
  // Keeps the id out of the final result. A later poll that carries `_id` puts it back into the
  // map, and it is then taken again.
  m.erase(it);
}

// The final result of a finished order, rewritten from the poll reply.
void RewriteFinished(StringMap& ret, std::string_view paymentRequestId, std::string_view cvRefNo,
                     bool amountAlways) {
  // Must run once per result, after the last poll. The amount is replaced in place, so a second
  // run would turn 1029 into 10.29 and then into 0.10.
  ret["payment_request_id"] = std::string(paymentRequestId);
  ret["cv_ref_no"] = std::string(cvRefNo);
  ret["model"] = kModelNoDevice;
  ret["reader_id"] = cvnlib::ValueOf(ret, "serial");
  // Has to be copied before the removal loop below, which erases approval_code.
  ret["auth_code"] = cvnlib::ValueOf(ret, "approval_code");
  // With `amountAlways` the result gets an amount even when the host sent none; without it a
  // missing amount stays missing.
  if (amountAlways || ret.count("amount") != 0)
    ret["amount"] = MinorUnitsToAmount(cvnlib::ValueOf(ret, "amount"));
  for (const char* k : kRemovedFromFinal) ret.erase(k);
  // tb_status is tested before the loop because it is itself one of the members the loop erases.
  if (cvnlib::ValueOf(ret, "tb_status").empty())
    for (const char* k : kLoyaltyMembers) ret.erase(k);
}

// The caller picks the code, because the sale and the inquiry report a time-out differently.
cvnlib::BaseErrorType TimeoutError(const char* code) {
  return cvnlib::NewErrByCode(code, cvnlib::Format(kShortCheckArg, kTimeoutText));
}

}  // namespace

// --- helpers ---

std::string LocalStamp14() {
  // Every part is padded with zeros, so the text has a fixed width and later stamps sort after
  // earlier ones.
  const platform::LocalTime t = platform::ToLocal(platform::GetClock().WallNow());
  return cvnlib::Format("%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
}

std::string LocalDateTimeText() { return backend::LocalDateTimeIn(std::chrono::seconds(0)); }

std::string NextTraceNo() {
  // Each call uses up a number, even if the operation fails afterwards. The format pads on the
  // left: 42 becomes "000042".
  int64_t trace = 0;
  // A failed save keeps the new number in memory; the operation goes on.
  if (auto err = data::AdvanceTraceNo(trace)) cvnlib::LOGError("SaveConfigs Err %s", *err);
  return cvnlib::Format("%06d", trace);
}

// The division by 100 is done on the decimal text, with no binary floating point that could change
// a digit.
std::string MinorUnitsToAmount(std::string_view minor) {
  std::string text = cvnlib::Decimal::ParseOrZero(minor).String();
  std::string sign;
  // The sign is set aside so that the zeros go between it and the digits: "-5" becomes "005" and
  // then "-0.05".
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  std::string whole = text, frac;
  if (auto dot = text.find('.'); dot != std::string::npos) {
    whole = text.substr(0, dot);
    frac = text.substr(dot + 1);
  }
  // Move the point two places to the left.
  while (whole.size() < 3) whole.insert(0, "0");
  // The padding to three digits leaves at least one before the point: "7" becomes "007" and then
  // "0.07". Digits after an old point move behind the two new ones, so "1029.5" gives "10.295".
  const std::string shifted =
      sign + whole.substr(0, whole.size() - 2) + "." + whole.substr(whole.size() - 2) + frac;
  // Brings the text to exactly two decimals, whatever number of digits the shift left behind the
  // point.
  return cvnlib::Decimal::ParseOrZero(shifted).Fixed(2);
}

// Masks a copy, so the caller's map keeps its real values for the steps after the log line.
cvnlib::Arg MaskedMapArg(const StringMap& m) {
  StringMap masked = cvnlib::MaskStringMap(m);
  for (const char* k : kExtraSecretKeys)
    if (auto it = masked.find(k); it != masked.end()) it->second = cvnlib::MaskValue(it->second);
  return cvnlib::Arg(ordered_json(masked));
}

// --- operations ---

cvnlib::Err GetLoyaltyCardTransaction(std::string_view cvRefNo, std::string_view paymentToken,
                                      data::BaseResponseJSON& result) {
  const ordered_json inner = {{"cv_ref_no", std::string(cvRefNo)},
                              {"payment_token", std::string(paymentToken)}};
  return LookupAtHost(kPathLoyaltyCard, inner, false, result);
}

cvnlib::Err CheckCarTransaction(std::string_view cvRefNo, std::string_view carNumber,
                                std::string_view nfcId, data::BaseResponseJSON& result) {
  // nfc_id is sent even when empty, so the host finds the member in every car check.
  const ordered_json inner = {{"cv_ref_no", std::string(cvRefNo)},
                              {"car_number", std::string(carNumber)},
                              {"nfc_id", std::string(nfcId)}};
  return LookupAtHost(kPathCheckCar, inner, true, result);
}

// Two refusals look different to the caller: when the order itself is refused, only the status is
// set to StatusNG, while a refusal during polling also fills the result with the host's reply.
cvnlib::Err CpmSaleTransaction(std::string_view amount, std::string_view cvRefNo,
                               std::string_view paymentToken, std::string_view saleType,
                               std::string_view /*prgName*/, data::BaseStringResponseJSON& result,
                               std::string* hostId) {
  // The amount in minor units, any fraction of a minor unit dropped.
  const std::optional<int64_t> minor = cvnlib::Decimal::ParseOrZero(amount).Times100().IntPart();
  // "12.345" becomes 1234.5 and then 1234. There is no value when the number does not fit into 64
  // bits; that ends the sale before the host is asked or a trace number is used.
  if (!minor)
    return cvnlib::NewErrByCode("003", cvnlib::Format("Amount [%s] is out of range", amount));

  // Comes before NextTraceNo, so a host that fails the check costs no trace number.
  if (auto err = util::GetHealthCheck()) {
    cvnlib::LOGError("GetHealthCheck Failed %v", *err);
    return err;
  }

  // One reading of the configuration serves the request id, the order and the polls, so all of
  // them name the same terminal and merchant.
  const data::SysConfigData cfg = data::ReadConfig();
  const std::string traceNo = NextTraceNo();
  // This id ties the steps together: it goes into the order, every poll asks for it, and the final
  // result repeats it. The reference number at its end keeps two sales of the same second apart if
  // their references differ.
  const std::string paymentRequestId =
      cvnlib::Format("%s_%s_%s_%s", cfg.AppSettings.TerminalID, LocalStamp14(),
                     cfg.AppSettings.TerminalSN, cvRefNo);
  ordered_json order = ordered_json::object();
  // Sent as text in minor units, so 10.29 goes out as "1029". RewriteFinished turns the host's
  // amount back at the end.
  order["amount"] = cvnlib::Format("%d", *minor);
  order["cv_ref_no"] = std::string(cvRefNo);
  order["payment_token"] = std::string(paymentToken);
  order["payment_request_id"] = paymentRequestId;
  order["serial"] = cfg.AppSettings.TerminalSN;
  order["operation"] = "WALLET";
  order["desc"] = "No Device CPM Sale";
  order["ttl"] = 180;
  order["created_date"] = LocalDateTimeText();
  order["model"] = kModelNoDeviceOrder;
  order["proc_code"] = "00";
  order["pos_app_name"] = kPosAppName;
  order["pos_app_version"] = data::GlVersion();
  order["trace_no"] = traceNo;
  order["merchant_id"] = cfg.AppSettings.MerchantID;
  order["merchant_name"] = cfg.AppSettings.MerchantName;
  order["terminal_id"] = cfg.AppSettings.TerminalID;
  order["source"] = "CPM-NODEVICE";
  // Only this one sale type is passed on; with any other the order has no payment_type.
  if (saleType == kSaleTypeInapp) order["payment_type"] = std::string(saleType);
  cvnlib::LOGDebug("*** Create serviceData json : %+v\n", cvnlib::Arg(cvnlib::MaskJson(order)));

  StringMap orderResp;
  if (auto err = backend::GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption(
          &order, nullptr, kPathPaymentCodeV2, kCpmOrderTimeout, util::JsonOut::Into(orderResp))) {
    cvnlib::LOGError("Order cache create error: %s", err->Error());
    return err;
  }
  cvnlib::LOGDebug("*** Create orderResp json : %+v\n", MaskedMapArg(orderResp));
  // Either sign of success is enough: a resp_msg of "Created" lets the sale go on even when
  // resp_code is not "000".
  if (cvnlib::ValueOf(orderResp, "resp_code") != kCodeApproved &&
      cvnlib::ValueOf(orderResp, "resp_msg") != kOrderCreated) {
    result.StatusCode = data::StatusNG;
    return std::nullopt;
  }

  const TxnCheckRequest check{"", paymentRequestId, cfg.AppSettings.MerchantID};
  // The replies gather here and not in the result, so a failed poll or a time-out leaves the
  // caller's result without half-finished data.
  StringMap kept;
  return PollUntil(
      check, kCpmSaleLimit, kept, [] { return TimeoutError("013"); },
      [&]() {
        cvnlib::LOGDebug("Short_Check %+v\n", MaskedMapArg(kept));
        const std::string code = cvnlib::ValueOf(kept, "resp_code");
        if (code != kCodeApproved) {
          result.StatusCode = data::StatusNG;
          result.Ret = kept;
          result.Ret["response_code"] = code;
          result.Ret["response_msg"] = cvnlib::ValueOf(kept, "resp_msg");
          return true;
        }
        TakeHostId(kept, "inquiryResp.Ret._id %+v\n", hostId);
        // Approved but not finished means the payment is still under way. Returning false asks for
        // the next poll, and what has been merged so far is kept.
        if (cvnlib::ValueOf(kept, "order_status") != kStatusFinished) return false;
        StringMap ret = kept;
        ret["response_code"] = kCodeApproved;
        RewriteFinished(ret, paymentRequestId, cvRefNo, true);
        result.StatusCode = data::StatusOK;
        result.Ret = std::move(ret);
        return true;
      });
}

cvnlib::Err TxnTrevoInquiryNoDevice(std::string_view /*qrData*/, std::string_view cvRefNo,
                                    std::string_view paymentRequestId,
                                    data::BaseStringResponseJSON& result) {
  const TxnCheckRequest check{"", std::string(paymentRequestId),
                              data::ReadConfig().AppSettings.MerchantID};
  // Unlike the sale, the replies are merged straight into the caller's result, so after a time-out
  // or a failed poll it still holds what the earlier polls brought.
  return PollUntil(
      check, kInquiryLimit, result.Ret, [] { return TimeoutError("009"); },
      [&]() {
        const std::string code = cvnlib::ValueOf(result.Ret, "resp_code");
        if (code != kCodeApproved) {
          result.StatusCode = data::StatusNG;
          return true;
        }
        // No target is given, so the id goes to the current operation.
        TakeHostId(result.Ret, "chckResp.Ret._id %+v\n");
        if (cvnlib::ValueOf(result.Ret, "order_status") != kStatusFinished) return false;
        // `code` is a copy, so it outlives resp_code, which RewriteFinished erases from the same
        // map.
        result.Ret["response_code"] = code;
        RewriteFinished(result.Ret, paymentRequestId, cvRefNo, false);
        result.StatusCode = data::StatusOK;
        return true;
      });
}

}  // namespace app::operation
