/*
 * Turns internal operation results and errors into replies for the calling program. On the main
 * path, baseRespToOperationResp logs a masked copy, stores what the terminal reported, completes
 * the result's string map and copies it into the reply according to status. shortcheckBaseResponse
 * works on that string map, so it belongs before the conversion; quondaResponseMsgMapper and
 * amountRoundResp edit the finished JSON and belong after it. The configuration and the current
 * operation are shared state that some converters update, so a conversion can have effects beyond
 * its arguments.
 */
#include "app/api/responses.hpp"

#include <cstdlib>

#include "app/api/web_state.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/msg_map.hpp"
#include "cvnlib/decimal.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"
#include "cvnlib/strings.hpp"

namespace app::api {

using nlohmann::json;

namespace {

// The two statuses that lead to a normal reply; a result with another status becomes an Exception
// reply.
constexpr const char* kStatusOK = "ok";
constexpr const char* kStatusNG = "ng";
// The terminal model whose replies carry a padded reference number and no merchant name.
constexpr const char* kModelSp30 = "sp30";
// The model the operations without a terminal report; it is no terminal's model.
constexpr const char* kModelNoDevice = "NO_DEVICE";

// Erased from the reply only, after response_msg has been looked up; the result's own map keeps
// them.
constexpr const char* kNgRemovedKeys[] = {"resp_code", "resp_msg", "pan", "ebarimt_phone",
                                          "ebarimt"};

constexpr const char* kShortcheckLoyaltyKeys[] = {"has_tb_loyalty",    "tb_loyalty_provider_name",
                                                  "tb_no_txn_amount",  "tb_usable_lp",
                                                  "tb_yes_txn_amount", "tb_card_id",
                                                  "tb_description",    "tb_loyalty_type",
                                                  "tb_total_lp",       "tb_status",
                                                  "tb_txn_id"};
constexpr const char* kShortcheckWalletKeys[] = {
    "user_id",          "card_ref",    "source",         "qrshare_application_name",
    "qrshare_card_ref", "qrshare_pan", "qrshare_source", "qrshare_user_id"};
// Taken from the sale in place of the host's values. A key listed here must not stand in
// kShortcheckRemovedKeys, which is applied afterwards.
constexpr const char* kShortcheckSaleKeys[] = {
    "amount", "batch_no",  "model", "term_app_name",     "terminal_date",
    "time",   "reader_id", "date",  "payment_request_id"};
// Applied last: approval_code, resp_msg and resp_code can be dropped because their values have by
// then been copied under other names.
constexpr const char* kShortcheckRemovedKeys[] = {
    "approval_code",   "condition_code",  "currency_code",    "ebarimt",
    "ebarimt_phone",   "emv_data",        "entry_mode",       "masked_pan",
    "resp_msg",        "resp_code",       "pin_block",        "merchant_id",
    "serial",          "entry_mode_text", "order_status",     "has_tb_loyalty",
    "is_vm_txn",       "tb_card_id",      "tb_dates_of_week", "tb_description",
    "tb_limit_value",  "tb_loyalty_name", "tb_loyalty_pk",    "tb_loyalty_provider_name",
    "tb_loyalty_type", "tb_txn_id"};

constexpr const char* kQuondaReadError = "quonda card read error";
constexpr const char* kQuondaNotFound = "quonda response status code not found";

// The pointer reaches into the map and is valid only while that entry exists. Null tells a missing
// key from an empty value, which Value cannot do.
const std::string* Find(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string Value(const std::map<std::string, std::string>& m, const char* key) {
  const std::string* v = Find(m, key);
  return v ? *v : std::string();
}

// The result as a log shows it: card number masked, secrets starred.
std::string ResultLogText(const data::BaseStringResponseJSON& r) {
  // Masks a copy, so the result that the reply is built from stays as it was.
  data::BaseStringResponseJSON shown = r;
  shown.Ret = cvnlib::MaskStringMap(shown.Ret);
  // Card numbers keep the usual first six and last four instead of stars.
  for (const char* key : {"pan", "qrshare_pan", "quonda_cardnumber"}) {
    // Reads from r, because the copy's value has already been through MaskStringMap.
    if (auto it = r.Ret.find(key); it != r.Ret.end()) shown.Ret[key] = cvnlib::MaskPan(it->second);
  }
  nlohmann::ordered_json j;
  to_json(j, shown);
  // The replace handler substitutes bytes that are not valid UTF-8; the default one would throw,
  // and a log line would then stop the reply.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Stores the terminal values a result reports. A result without them (a host-only or Alipay
// result, or one of the operations without a terminal) leaves the stored values alone: the
// scheduled status check depends on the stored model.
void StoreTerminalValues(const std::map<std::string, std::string>& ret) {
  // A value with control bytes is no name or version (and would reach the host's headers).
  auto fact = [&](const char* key) -> const std::string* {
    const std::string* v = Find(ret, key);
    return v && cvnlib::HasControlBytes(*v) ? nullptr : v;
  };
  const std::string* model = fact("model");
  // Leaves before anything is stored, so such a result cannot overwrite the name or version of a
  // real terminal.
  if (model && *model == kModelNoDevice) return;
  const std::string* app_name = fact("term_app_name");
  const std::string* version = fact("version");
  const std::string* firmware = fact("pos_firmware");
  if (!model && !app_name && !version && !firmware) return;
  bool changed = false;
  // Compares first, so a result that repeats the stored values causes no configuration update. A
  // value the result lacks counts as unchanged.
  data::WithConfigLocked([&](const data::SysConfigData& c) {
    const auto& a = c.AppSettings;
    changed = (app_name && *app_name != a.TermAppName) || (model && *model != a.Model) ||
              (version && *version != a.TermAppVersion) || (firmware && *firmware != a.PosFirmWare);
  });
  if (!changed) return;
  // Writes only the reported values. The outcome is discarded, so a failed update does not hold up
  // the reply.
  static_cast<void>(data::UpdateConfig([&](data::SysConfigData& c) {
    if (app_name) c.AppSettings.TermAppName = *app_name;
    if (model) c.AppSettings.Model = *model;
    if (version) c.AppSettings.TermAppVersion = *version;
    if (firmware) c.AppSettings.PosFirmWare = *firmware;
  }));
}

json RetAsResponse(const std::map<std::string, std::string>& ret) {
  // Starts as an object so that an empty map gives {} and not null. Values stay texts, numbers
  // included.
  json out = json::object();
  for (const auto& [k, v] : ret) out[k] = v;
  return out;
}

// A missing key, a value that is not a string and a response that is not an object all read as
// empty, so nothing throws.
std::string TextOf(const json& response, const char* key) {
  if (!response.is_object()) return std::string();
  auto it = response.find(key);
  if (it == response.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

// Whole units by the mode, written with two decimals; a text that is no number counts as 0.
std::string RoundAmount(const std::string& text, std::string_view mode) {
  cvnlib::Decimal d = cvnlib::Decimal::ParseOrZero(text);
  std::optional<int64_t> whole;
  if (mode == "half") {
    auto rounded = cvnlib::Decimal::Parse(d.Fixed(0));
    if (rounded) whole = rounded->IntPart();
  } else {
    // For 12.34 the integer part is 12: "up" makes it 13.00 and "down" leaves 12.00. The sign
    // tests make "up" adjust only non-negative amounts and "down" only negative ones.
    whole = d.IntPart();
    if (whole && d.Decimals() > 0) {
      if (mode == "up" && !d.IsNegative()) *whole += 1;
      if (mode == "down" && d.IsNegative()) *whole -= 1;
    }
  }
  // Without an integer part that can be had as int64_t, the amount is not rounded to whole units.
  if (!whole) return d.Fixed(2);
  return cvnlib::Format("%d.00", *whole);
}

}  // namespace

std::string LocalTimeRFC3339(platform::Clock::WallTime t) {
  platform::LocalTime lt = platform::ToLocal(t);
  std::string out = cvnlib::Format("%04d-%02d-%02dT%02d:%02d:%02d", lt.year, lt.month, lt.day,
                                   lt.hour, lt.minute, lt.second);
  if (lt.millisecond != 0) {
    // Padding to three digits keeps the place value: 5 ms gives ".005", while 120 ms loses its
    // trailing zero and gives ".12".
    std::string frac = cvnlib::Format("%03d", lt.millisecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (lt.utc_offset_sec == 0) return out + "Z";
  // The sign is written separately, so the absolute offset is split: 28800 seconds are 480
  // minutes, "+08:00", and -12600 seconds are 210 minutes, "-03:30".
  long off = std::labs(lt.utc_offset_sec) / 60;
  return out + cvnlib::Format("%s%02d:%02d", lt.utc_offset_sec < 0 ? "-" : "+", off / 60, off % 60);
}

void baseRespToOperationResp(data::BaseStringResponseJSON& result,
                             data::BaseOperationRespJSON& reply) {
  cvnlib::LOGDebug("OperationResponse : %+v\n", ResultLogText(result));
  StoreTerminalValues(result.Ret);

  auto& ret = result.Ret;
  // Done before the status branches, so that the stripped reference number is the one stored and
  // replied.
  if (Value(ret, "model") == kModelSp30) {
    ret["merchant_name"] = data::ReadConfig().AppSettings.MerchantName;
    if (auto it = ret.find("cv_ref_no"); it != ret.end()) {
      std::string& ref = it->second;
      // Strips NUL bytes at both ends: for two NULs, "A12" and one NUL, b is 2, the last kept
      // index is 4 and the length 3. A reference of NULs only becomes empty.
      size_t b = ref.find_first_not_of('\0');
      ref = b == std::string::npos ? std::string()
                                   : ref.substr(b, ref.find_last_not_of('\0') - b + 1);
    }
  }

  if (result.StatusCode == kStatusOK) {
    reply.Status = true;
    // An "ok" result with another response code still gets status true, but no bank code or
    // footer, and the stored reference number stays.
    if (Value(ret, "response_code") == kApprovedCode) {
      std::string bank = data::ReadConfig().BankMbCode;
      ret["bank_mb_code"] = bank.empty() ? kDefaultBankMbCode : bank;
      std::string footer = WebFooterNote();
      if (!footer.empty()) ret["footernote"] = footer;
      std::string ref = Value(ret, "cv_ref_no");
      if (!ref.empty()) {
        static_cast<void>(data::UpdateConfig(
            [&](data::SysConfigData& c) { c.TransactionSettings.CvRefNo = ref; }));
      }
    }
    // Must come before the map is copied into the reply, or the full card number would go out with
    // it.
    if (auto it = ret.find("pan"); it != ret.end() && !it->second.empty()) {
      it->second = cvnlib::MaskPan(it->second);
    }
    reply.Response = RetAsResponse(ret);
    // Filled in the reply alone; the result's map is not given the text.
    if (Value(ret, "response_msg").empty()) {
      reply.Response["response_msg"] = data::MsgMapText(Value(ret, "response_code"));
    }
    return;
  }

  if (result.StatusCode == kStatusNG) {
    reply.Status = false;
    reply.Response = RetAsResponse(ret);
    // resp_code wins over response_code whenever the key is there, even if empty. A response_msg
    // the result carried is replaced by the table's text.
    const std::string* resp_code = Find(ret, "resp_code");
    reply.Response["response_msg"] =
        data::MsgMapText(resp_code ? *resp_code : Value(ret, "response_code"));
    for (const char* key : kNgRemovedKeys) reply.Response.erase(key);
    return;
  }

  data::OperationRespException ex;
  ex.Exception.ErrorCode = result.Msg.Code;
  ex.Exception.ErrorMessage = result.Msg.Body;
  reply.Status = false;
  reply.Response = ToJSON(ex);
}

data::BaseOperationRespJSON ErrorToResponse(const cvnlib::BaseErrorType& err) {
  cvnlib::LOGError("ErrorToResponse : %s (%s)", err.Message, err.Code);
  data::OperationRespException ex;
  ex.Exception.ErrorCode = err.Code;
  ex.Exception.ErrorMessage = err.Message;
  ex.Exception.TerminalId = data::GlCurrentProc().Snapshot().TerminalID;
  if (ex.Exception.TerminalId.empty()) {
    ex.Exception.TerminalId = data::ReadConfig().AppSettings.TerminalID;
  }
  data::BaseOperationRespJSON reply;
  reply.Status = false;
  reply.Response = ToJSON(ex);
  cvnlib::LOGError("ErrorToResponse : %v",
                   ToJSON(reply).dump(-1, ' ', false, json::error_handler_t::replace));
  return reply;
}

data::HwBaseResult& errorToHwResponse(data::HwBaseResult& result,
                                      const cvnlib::BaseErrorType& err) {
  cvnlib::LOGError("ErrorToResponse : %s (%s)", err.Message, err.Code);
  // Entries of the same names are overwritten and all others stay. The returned reference is the
  // argument itself.
  result.Status = false;
  result.Ret["BuildDate"] = data::GlBuildDate();
  result.Ret["localtime"] = LocalTimeRFC3339(platform::GetClock().WallNow());
  result.Ret["response_code"] = err.Code;
  result.Ret["response_msg"] = err.Message;
  return result;
}

// check is taken by value because it is trimmed here and its contents are then moved into the new
// map.
void shortcheckBaseResponse(std::map<std::string, std::string> check,
                            const data::BaseStringResponseJSON& sale,
                            data::BaseStringResponseJSON& out) {
  cvnlib::LOGDebug("responseData %+v\n", ResultLogText(out));
  // `out` may be `sale` itself: take the sale's values before its ret is replaced.
  std::map<std::string, std::string> from_sale;
  // A key the sale lacks is kept as an empty text, which also replaces the host's value below.
  for (const char* key : kShortcheckSaleKeys) from_sale[key] = Value(sale.Ret, key);

  if (Value(check, "tb_status") != kApprovedCode) {
    for (const char* key : kShortcheckLoyaltyKeys) check.erase(key);
  }
  for (const char* key : kShortcheckWalletKeys) check.erase(key);

  // Read before the move and the final erase, since these keys do not survive under their own
  // names.
  std::string approval = Value(check, "approval_code");
  std::string resp_msg = Value(check, "resp_msg");
  std::string resp_code = Value(check, "resp_code");
  const std::string* host_id = Find(check, "_id");
  std::optional<std::string> id;
  if (host_id) id = *host_id;

  std::map<std::string, std::string> ret = std::move(check);
  ret["auth_code"] = approval;
  ret["response_msg"] = resp_msg;
  ret["response_code"] = resp_code;
  for (const auto& [k, v] : from_sale) ret[k] = v;
  for (const char* key : kShortcheckRemovedKeys) ret.erase(key);
  // Without an _id from the host, the current operation keeps the HostID it had.
  if (id) {
    cvnlib::LOGDebug("chckResp._id %+v\n", *id);
    data::GlCurrentProc().Update([&](data::CurrentProc& p) { p.HostID = *id; });
    ret.erase("_id");
  }
  out.Ret = std::move(ret);
}

void quondaResponseMsgMapper(data::BaseOperationRespJSON& reply) {
  if (!reply.Response.is_object()) return;
  auto it = reply.Response.find("response_msg");
  if (it == reply.Response.end() || !it->is_string() || !it->get<std::string>().empty()) return;
  // contains is asked first because operator[] would add a null response_code to the reply.
  json code = reply.Response.contains("response_code") ? reply.Response["response_code"] : json();
  std::string text = code.is_string() ? code.get<std::string>() : std::string();
  if (text == "007") {
    reply.Response["response_msg"] = kQuondaReadError;
  } else if (text == "009") {
    reply.Response["response_msg"] = kQuondaNotFound;
  } else {
    // Falls back to the code itself: "012" becomes the message, and a reply without a code gets
    // null.
    reply.Response["response_msg"] = code;
  }
}

void amountRoundResp(data::BaseOperationRespJSON& reply, std::string_view mode) {
  // RoundAmount would cut an amount to whole units for an unknown mode, so other modes are turned
  // away here.
  if (mode != "up" && mode != "down" && mode != "half") return;
  if (!reply.Response.is_object()) return;
  json& r = reply.Response;
  if (TextOf(r, "has_tb_loyalty") == "1") {
    for (const char* key : {"tb_usable_lp", "tb_yes_txn_amount", "tb_no_txn_amount"}) {
      // The original is saved before it is overwritten. A missing loyalty amount gets an empty
      // original and "0.00".
      r[std::string("orig_") + key] = r.contains(key) ? r[key] : json("");
      r[key] = r.contains(key) ? RoundAmount(TextOf(r, key), mode) : std::string("0.00");
    }
  }
  std::string amount = TextOf(r, "amount");
  r["orig_amount"] = r.contains("amount") ? r["amount"] : json("");
  // A missing, zero or non-numeric amount stays as it was, though orig_amount is already set. With
  // "up", "1250.40" is kept in orig_amount and amount becomes "1251.00".
  if (cvnlib::Decimal::ParseOrZero(amount).IsZero()) return;
  r["amount"] = RoundAmount(amount, mode);
}

}  // namespace app::api
