// Forwarding of the terminal's host requests and ECR frames, and the answers built from them.
#include "app/ecr/host_forward.hpp"

#include <array>
#include <utility>

#include "app/backend/host_client.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "cvnlib/frame.hpp"
#include "cvnlib/log.hpp"

namespace app::ecr {

namespace {

using nlohmann::ordered_json;

// Members of the host replies, in their wire order.
template <class T>
using Member = std::pair<const char*, std::string T::*>;

// These pairs of key and member pointer drive both encoding and decoding. The array size must
// match the rows: a larger count would leave trailing entries with a null key for the loops to
// use.
constexpr std::array<Member<ISOJSONResp>, 12> kIsoMembers = {{
    {"DB98", &ISOJSONResp::DB98},
    {"_id", &ISOJSONResp::ID},
    {"resp_code", &ISOJSONResp::RespCode},
    {"resp_msg", &ISOJSONResp::RespMsg},
    {"lp_res_data", &ISOJSONResp::LpResData},
    {"set_time", &ISOJSONResp::SetTime},
    {"year", &ISOJSONResp::Year},
    {"month", &ISOJSONResp::Month},
    {"day", &ISOJSONResp::Day},
    {"hour", &ISOJSONResp::Hour},
    {"minut", &ISOJSONResp::Minut},
    {"second", &ISOJSONResp::Second},
}};

constexpr std::array<Member<EcrDataJSON>, 5> kEcrMembers = {{
    {"cv_ref_no", &EcrDataJSON::CvRefNo},
    {"_id", &EcrDataJSON::ID},
    {"ecr_data", &EcrDataJSON::EcrData},
    {"resp_code", &EcrDataJSON::RespCode},
    {"resp_msg", &EcrDataJSON::RespMsg},
}};

// Starts from an empty object, so a record with no filled member becomes {} and not null; empty
// members get no key at all.
template <class T, size_t N>
void WriteMembers(ordered_json& j, const T& v, const std::array<Member<T>, N>& members) {
  j = ordered_json::object();
  for (const auto& [key, field] : members) {
    if (!(v.*field).empty()) j[key] = v.*field;
  }
}

// A member that is not a text makes the reply undecodable, as any other reply of the wrong
// shape (the host client turns the throw into "009").
template <class T, size_t N>
void ReadMembers(const ordered_json& j, T& v, const std::array<Member<T>, N>& members) {
  // An absent or null member keeps whatever `v` held before, so a record that is filled twice can
  // mix two replies.
  for (const auto& [key, field] : members) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    v.*field = it->template get<std::string>();
  }
}

// SALE and TXNPROCESS both go to /v1/sale, so a path alone does not tell which operation was asked
// for.
struct PathRow {
  const char* operation;
  const char* path;
};
// "SKEY" has no leading slash; the host client's URL builder puts it in.
constexpr PathRow kIsoPaths[] = {
    {"ECHO", "/v1/echo_test"},
    {"SKEY", "v1/download_key"},
    {"SALE", "/v1/sale"},
    {"TXNPROCESS", "/v1/sale"},
    {"VOID", "/v1/void"},
    {"REFUND", "/v1/refund"},
    {"CASHBACK", "/v1/cashback"},
    {"SETTLEMENT", "/v1/settlement"},
    {"PREAUTH", "/v1/preauth"},
    {"PRE_COMPLETE", "/v1/preauth_completion"},
    {"PREAUTH_DIRECT_COMP", "/v1/preauth_completion"},
    {"REVERSAL", "/v1/reversal"},
    {"PRE_CANCEL", "/v1/preauth_cancel"},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// nlohmann finds these four functions by argument-dependent lookup, so they have to stay in
// app::ecr beside their types; inside the unnamed namespace other source files could not link to
// them.
void to_json(ordered_json& j, const ISOJSONResp& v) { WriteMembers(j, v, kIsoMembers); }
void from_json(const ordered_json& j, ISOJSONResp& v) { ReadMembers(j, v, kIsoMembers); }
void to_json(ordered_json& j, const EcrDataJSON& v) { WriteMembers(j, v, kEcrMembers); }
void from_json(const ordered_json& j, EcrDataJSON& v) { ReadMembers(j, v, kEcrMembers); }

// The match is exact and case-sensitive, so "sale" gives the empty text, which SendISOToCorvane
// takes as an unknown operation.
std::string ISOPathOf(std::string_view operation) {
  for (const auto& row : kIsoPaths) {
    if (operation == row.operation) return row.path;
  }
  return "";
}

// Works in pairs and leaves the good prefix in `out`. "0A1G" yields the byte 0A and a complaint
// about 'G'; "0A1" yields 0A and the odd-length error; "0AZ" yields 0A and names 'Z', since a bad
// last character is reported in preference to the odd length.
bool DecodeHexPrefix(std::string_view text, cvnlib::Bytes& out, std::string& error) {
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      const size_t bad = hi < 0 ? i : i + 1;
      error = cvnlib::Format("encoding/hex: invalid byte: %q", std::string(1, text[bad]));
      return false;
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) {
    if (HexDigit(text.back()) < 0) {
      error = cvnlib::Format("encoding/hex: invalid byte: %q", std::string(1, text.back()));
    } else {
      error = "encoding/hex: odd length hex string";
    }
    return false;
  }
  return true;
}

bool FitsNormalFrame(const cvnlib::DataElementList& message) {
  return message.GetTagValues().size() <= cvnlib::kEcrMaxTlvBytes;
}

// Builds the body in layers: the frame's elements first, then the bridge's own merchant_id,
// merchant_name and sale_type, which replace an element of the same key. The path is looked up
// before the host is called, so an unknown operation costs no network traffic.
cvnlib::Err SendISOToCorvane(std::string_view label, const cvnlib::DataElementList& frame,
                             ISOJSONResp& resp) {
  cvnlib::StringMap values;
  frame.GetJSON(values);
  ordered_json body = ordered_json::object();
  for (const auto& [key, value] : values) body[key] = value;

  const data::CurrentProc proc = data::GlCurrentProc().Snapshot();
  const data::SysConfigData config = data::ReadConfig();
  if (!proc.PrgName.empty()) {
    // With a program name set, the merchant comes from that program's own setting. A name without
    // a setting sends an empty merchant_id and does not fall back to the configured one.
    const auto sub = data::FindCvOtherSetting(proc.PrgName);
    body["merchant_id"] = sub ? sub->MerchantID : std::string();
  } else {
    body["merchant_id"] = config.AppSettings.MerchantID;
  }
  body["merchant_name"] = config.AppSettings.MerchantName;
  // For example, sale type "A" with program "B" is sent as "A(B)", and without a program as plain
  // "A".
  body["sale_type"] =
      proc.PrgName.empty() ? proc.SaleType : proc.SaleType + "(" + proc.PrgName + ")";

  const std::string operation = frame.GetValueByFormat("DBA7");
  const std::string path = ISOPathOf(operation);
  if (path.empty()) {
    cvnlib::LOGError("Bad Operation [%s]", operation);
    return cvnlib::NewErrByCode(kErrBadOperation, kTextBadOperation);
  }
  cvnlib::LOGInfo("[%s] Send ISO to host %s (%s)", label, path, operation);
  cvnlib::Err err = backend::GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption(
      &body, nullptr, path, kForwardTimeout, util::JsonOut::Into(resp));
  if (err) cvnlib::LOGError("[%s] SendISOToCorvane %s Error: %s", label, path, *err);
  return err;
}

cvnlib::Err SendECRToCorvane(std::string_view label, cvnlib::DataElementList& frame,
                             EcrDataJSON& resp) {
  // Has to come before the encoding on the next line, which then produces a version 1 frame; the
  // caller's frame keeps that version afterwards.
  frame.EcrVersion = 1;
  const cvnlib::Bytes raw = frame.GetECRRawBytes();
  ordered_json body = ordered_json::object();
  body["ecr_data"] = cvnlib::Format("%X", raw);
  const data::CurrentProc proc = data::GlCurrentProc().Snapshot();
  if (!proc.AdditionalData.is_null()) {
    // The round trip through text carries the stored JSON value over into the ordered_json of the
    // body.
    body["additional_data"] = ordered_json::parse(proc.AdditionalData.dump());
  }
  cvnlib::LOGInfo("[%s] Send ECR to host %s", label, kPathEcr);
  cvnlib::Err err = backend::GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption(
      &body, nullptr, kPathEcr, kForwardTimeout, util::JsonOut::Into(resp));
  if (err) cvnlib::LOGError("[%s] SendECRToCorvane Error: %s", label, *err);
  return err;
}

void PrepareISOAppData(std::string_view label, cvnlib::DataElementList& answer,
                       const ISOJSONResp& resp) {
  if (!resp.DB98.empty()) {
    cvnlib::Bytes message;
    std::string error;
    // A decoding fault is logged but does not stop the answer: the bytes decoded before it are
    // still split into DB99 pieces. A 600-byte message makes pieces of 250, 250 and 100 bytes.
    if (!DecodeHexPrefix(resp.DB98, message, error)) {
      cvnlib::LOGError("Decode Err : %s %s", label, error);
    }
    answer.AddDataByteSplit("DB99", message, static_cast<int>(kIsoPieceSize));
  }
  data::GlCurrentProc().MergeMandatoryTags(answer);
  answer.AddStringElement("DB27", resp.RespCode);
  // set_time decides for the whole clock: when it is filled, all seven elements are added, even
  // those whose member is empty.
  if (!resp.SetTime.empty()) {
    answer.AddStringElement("E000", resp.SetTime);
    answer.AddStringElement("E001", resp.Year);
    answer.AddStringElement("E002", resp.Month);
    answer.AddStringElement("E003", resp.Day);
    answer.AddStringElement("E004", resp.Hour);
    answer.AddStringElement("E005", resp.Minut);
    answer.AddStringElement("E006", resp.Second);
  }
  if (!resp.RespMsg.empty()) answer.AddStrByteLimit("D603", resp.RespMsg, kAnswerMessageLimit);
}

// A code such as "009" passes whole, while the longer "HTTP_403" is cut to "HTT" by the three-byte
// limit.
void AddForwardFailure(cvnlib::DataElementList& answer, const cvnlib::BaseErrorType& err) {
  answer.AddStrByteLimit("DB27", err.Code, kAnswerCodeLimit);
  if (!err.Message.empty()) answer.AddStrByteLimit("D603", err.Message, kAnswerMessageLimit);
  data::GlCurrentProc().MergeMandatoryTags(answer);
}

}  // namespace app::ecr
