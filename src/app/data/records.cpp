/*
 * Converts the configuration and result records to and from ordered JSON, and turns the two
 * configuration records into values for log formatting. A single field list drives the encoding,
 * decoding and formatting of the registration data, so the three agree on keys and order. Each
 * decoder passes its scalar fields through a FieldReader and calls Finish last, so a mismatch is
 * raised only after the other fields have been filled.
 */
#include "app/data/records.hpp"

#include "app/data/json_fields.hpp"
#include "cvnlib/mask.hpp"

namespace app::data {

namespace {
// The registration data's fields as (key, member) in the order of the JSON form.
template <class R, class F>
void EachInitTrcField(R& v, F&& f) {
  // R is deduced as const when encoding or formatting and as non-const when decoding. The order
  // also pairs each field with its entry in kNames in ToFormatArg, so adding or moving a field
  // means changing both lists.
  f("auth_user", v.AuthUser);
  f("init_username", v.InitUserName);
  f("group", v.Group);
  f("auth_pass", v.AuthPass);
  f("network_encryption_key", v.NetEncKey);
  f("board_ID", v.BoardID);
  f("terminal_ID", v.TerminalID);
  f("merchant_ID", v.MerchantID);
  f("merchant_address", v.MerchantAddress);
  f("merchant_name", v.MerchantName);
  f("merchant_name_eng", v.MerchantNameEng);
  f("merchant_name_hex", v.MerchantNameHex);
  f("bank_mb_code", v.BankMbCode);
  f("mode", v.Mode);
  f("provider_type", v.ProviderType);
  f("parent_terminal_id", v.ParentTerminalID);
  f("is_parent", v.IsParent);
  f("pin", v.Pin);
  f("token_data", v.TokenData);
}
}  // namespace

void to_json(ojson& j, const InitTrcRespJSON& v) {
  j = ojson::object();
  EachInitTrcField(v, [&](const char* key, const std::string& s) { PutText(j, key, s, true); });
}

void from_json(const ojson& j, InitTrcRespJSON& v) {
  FieldReader r(j, "InitTrcRespJSON");
  EachInitTrcField(v, [&](const char* key, std::string& s) { r.Text(key, s); });
  r.Finish();
}

void to_json(ojson& j, const SystemParams& v) {
  j = ojson::object();
  // The final true leaves a zero out, so a record with both numbers 0 becomes {}.
  PutInt(j, "batch_no", v.BatchNo, true);
  PutInt(j, "trace_no", v.TraceNo, true);
}

void from_json(const ojson& j, SystemParams& v) {
  FieldReader r(j, "SystemParams");
  r.Int("batch_no", v.BatchNo);
  r.Int("trace_no", v.TraceNo);
  r.Finish();
}

void to_json(ojson& j, const BaseStringResponseJSON& v) {
  j = ojson::object();
  j["status_code"] = v.StatusCode;
  if (!v.Ret.empty()) j["ret"] = v.Ret;
  ojson msg;
  cvnlib::to_json(msg, v.Msg);
  j["msg"] = msg;
}

void from_json(const ojson& j, BaseStringResponseJSON& v) {
  FieldReader r(j, "BaseStringResponseJSON");
  r.Text("status_code", v.StatusCode);
  // Entries are merged into Ret: keys already there stay unless the input names them. Values that
  // are not text are skipped without an error, so {"a":"x","b":5} adds only a. Checking contains
  // first matters because operator[] on a const JSON object requires the key to exist.
  if (j.is_object() && j.contains("ret") && j["ret"].is_object()) {
    for (auto it = j["ret"].begin(); it != j["ret"].end(); ++it)
      if (it->is_string()) v.Ret[it.key()] = it->get<std::string>();
  }
  if (j.is_object() && j.contains("msg") && j["msg"].is_object())
    cvnlib::from_json(j["msg"], v.Msg);
  r.Finish();
}

void to_json(ojson& j, const BaseResponseJSON& v) {
  j = ojson::object();
  j["status_code"] = v.StatusCode;
  if (!v.Ret.empty()) {
    ojson ret = ojson::object();
    // Ret holds plain nlohmann::json, a different type from the ordered document, so each value is
    // converted; objects nested in it keep their sorted key order.
    for (const auto& [k, val] : v.Ret) ret[k] = ojson(val);
    j["ret"] = ret;
  }
  ojson msg;
  cvnlib::to_json(msg, v.Msg);
  j["msg"] = msg;
}

void from_json(const ojson& j, BaseResponseJSON& v) {
  FieldReader r(j, "BaseResponseJSON");
  r.Text("status_code", v.StatusCode);
  if (j.is_object() && j.contains("ret") && j["ret"].is_object()) {
    // Unlike the text-map form, this keeps values of every JSON type, null included. Converting to
    // plain nlohmann::json sorts the keys of nested objects.
    for (auto it = j["ret"].begin(); it != j["ret"].end(); ++it)
      v.Ret[it.key()] = nlohmann::json(it.value());
  }
  if (j.is_object() && j.contains("msg") && j["msg"].is_object())
    cvnlib::from_json(j["msg"], v.Msg);
  r.Finish();
}

cvnlib::Arg ToFormatArg(const InitTrcRespJSON& v) {
  cvnlib::RecordValue rec;
  rec.type_name = "data.InitTrcRespJSON";
  // Matched to EachInitTrcField by position alone: index 0 is auth_user, index 2 is group. Both
  // lists have 19 entries, and a field added there without a name here would read past the end of
  // this array.
  static const char* const kNames[] = {
      "AuthUser",        "InitUserName", "Group",           "AuthPass",
      "NetEncKey",       "BoardID",      "TerminalID",      "MerchantID",
      "MerchantAddress", "MerchantName", "MerchantNameEng", "MerchantNameHex",
      "BankMbCode",      "Mode",         "ProviderType",    "ParentTerminalID",
      "IsParent",        "Pin",          "TokenData"};
  size_t i = 0;
  EachInitTrcField(v, [&](const char* key, const std::string& s) {
    // The choice is made on the JSON key, not on the display name in kNames. Four keys are named
    // outright, so they are masked whatever IsSecretJsonKey answers; a new secret field must match
    // one of these tests or it is logged in full.
    const bool secret = cvnlib::IsSecretJsonKey(key) || std::string_view(key) == "auth_pass" ||
                        std::string_view(key) == "network_encryption_key" ||
                        std::string_view(key) == "pin" || std::string_view(key) == "token_data";
    rec.fields.emplace_back(kNames[i++], cvnlib::Arg(secret ? cvnlib::MaskValue(s) : s));
  });
  return cvnlib::Arg(std::move(rec));
}

cvnlib::Arg ToFormatArg(const SystemParams& v) {
  cvnlib::RecordValue rec;
  rec.type_name = "data.SystemParams";
  rec.fields.emplace_back("BatchNo", cvnlib::Arg(v.BatchNo));
  rec.fields.emplace_back("TraceNo", cvnlib::Arg(v.TraceNo));
  return cvnlib::Arg(std::move(rec));
}

}  // namespace app::data
