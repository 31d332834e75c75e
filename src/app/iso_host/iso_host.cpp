/*
 * Sends one ISO 8583 message to the processing host and turns the answer into values the kiosk can
 * use. SendAndRcvISO drives the exchange by adding layers in a fixed order: network header, PIN
 * pad encryption where the operation calls for it, then the sealed JSON envelope. The reply loses
 * the same layers in reverse before it is parsed. The shared state is the kiosk context behind
 * GlCurrent(), which must already hold the terminal, merchant and card data; the code here reads
 * copies of its transaction and writes back only the host's id. IsoToMsp and GlCurrentToMsp then
 * fill a reply map from the parsed message and that context, while the card helpers work on track
 * 2 and expiry text.
 */
#include "app/iso_host/iso_host.hpp"

#include <optional>
#include <utility>

#include "app/crypto/envelope.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/records.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/util/app_dirs.hpp"
#include "app/util/host_helpers.hpp"
#include "app/util/host_http.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"

namespace app::hw {

namespace {

using nlohmann::ordered_json;

constexpr uint8_t kPacketType = 0x00;
constexpr uint16_t kPacketWord1 = 0x20DB;
constexpr uint16_t kPacketWord2 = 0xDBDB;
// Two length bytes, one type byte and two 16-bit words. The length field leaves out its own two
// bytes, so it counts 5 of these 7.
constexpr size_t kHeaderSize = 7;
constexpr size_t kLengthCounted = 5;  // type byte and words, counted by the length field
constexpr const char* kModel = "sankyo";

struct PathRow {
  std::string_view operation;
  std::string_view path;
  bool ped;
};
// An operation missing from this table gets an empty path, and SendAndRcvISO refuses it before
// packing anything. The match is exact and case-sensitive.
constexpr PathRow kPaths[] = {
    {"SALE", "/v1/sale", true},          {"VOID", "/v1/void", true},
    {"REFUND", "/v1/refund", true},      {"ECHO", "/v1/echo_test", false},
    {"SKEY", "/v1/download_key", false}, {"REVERSAL", "/v1/reversal", true},
};

// Puts the exchange's own failures under one code. Errors from the PIN pad, the post and the
// host's status are returned with their own codes instead, so a caller can tell them apart.
cvnlib::BaseErrorType ProtocolError(std::string text) {
  return cvnlib::NewErrByCode(kIsoErrorCode, std::move(text));
}

// Hex digits two by two up to the first character that is no hex digit.
cvnlib::Bytes HexPrefix(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  cvnlib::Bytes out;
  out.reserve(text.size() / 2);
  // A last digit without a partner is dropped: "A1B" gives the single byte A1. Bad input is not
  // reported here, it only shortens the result, so the caller has to check the size.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) break;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

// Host bytes as text a JSON reply can carry: invalid UTF-8 becomes U+FFFD.
std::string ValidText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t r = cvnlib::NextRune(s, i);
    // U+FFFD can mean a decoding failure or a real U+FFFD in the text. Only the real one takes
    // exactly the three bytes EF BF BD, and it is copied like any other character.
    if (r == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// An absent field reads as empty text, which the put helpers below treat as nothing to write.
template <class F>
std::string ValueOf(const std::optional<F>& f) {
  return f ? f->GetValue() : std::string();
}

std::string Stars(size_t n) { return std::string(n, '*'); }

// A missing key and a JSON null both read as empty; a number, object or other type throws, so a
// reply of the wrong shape is not taken for an empty one.
std::string Text(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("json: ") + key + " is no text");
  return it->get<std::string>();
}

// A whole number of at most 18 digits; 0 for anything else.
uint64_t WholeOrZero(std::string_view digits) {
  // Eighteen digits always fit in 64 bits, so the parse cannot overflow.
  if (digits.size() > 18) return 0;
  return cvnlib::ParseWhole<uint64_t>(digits).value_or(0);
}

}  // namespace

std::string_view IsoPathOf(std::string_view operation) {
  for (const auto& row : kPaths) {
    if (row.operation == operation) return row.path;
  }
  return {};
}

// Any name other than these two counts as needing the PIN pad, even an unknown one. SendAndRcvISO
// asks only after the path lookup has thrown out unknown operations.
bool IsoNeedsPed(std::string_view operation) { return operation != "ECHO" && operation != "SKEY"; }

// ordered_json keeps insertion order, so the order of these calls is the order of keys in the text
// that gets sealed. Empty optional values leave their key out altogether, while the last three
// keys appear even when empty.
void to_json(ordered_json& j, const SendCrypto& v) {
  j = ordered_json::object();
  auto put = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  put("operation", v.Operation);
  put("iso_99", v.Iso99);
  put("reader_id", v.ReaderID);
  put("version", v.Version);
  put("term_app_name", v.TermAppName);
  put("time", v.Time);
  put("date", v.Date);
  put("amount", v.Amount);
  put("trace_no", v.TraceNo);
  put("batch_no", v.BatchNo);
  put("model", v.Model);
  j["terminal_id"] = v.TerminalID;
  j["merchant_id"] = v.MerchantID;
  j["merchant_name"] = v.MerchantName;
}

void from_json(const ordered_json& j, SendRcvResp& v) {
  if (!j.is_object()) throw std::invalid_argument("json: reply data is no object");
  v.DB98 = Text(j, "DB98");
  v.VatpsPhone = Text(j, "vatps_phone");
  v.VatpsBillType = Text(j, "vatps_bill_type");
  v.VatpsCustomerNo = Text(j, "vatps_customer_no");
  v.VatpsRespCode = Text(j, "vatps_resp_code");
  v.VatpsRespText = Text(j, "vatps_resp_text");
  v.TotalLp = Text(j, "total_lp");
  v.UsableLp = Text(j, "usable_lp");
  v.YesTxnAmount = Text(j, "yes_txn_amount");
  v.NoTxnAmount = Text(j, "no_txn_amount");
  v.LoyaltyProviderName = Text(j, "loyalty_provider_name");
  v.ProfileIsActive = Text(j, "profile_is_active");
  // Taken as it is, without the text check, because this value may be of any JSON type.
  if (auto it = j.find("lp_res_data"); it != j.end()) v.LpResData = *it;
  v.ResponseMsg = Text(j, "response_msg");
  v.MongoID = Text(j, "_id");
}

// A 100-byte message gives a length field of 105 (00 69) and a packet of 107 bytes. The field has
// 16 bits, so the message may hold at most 65530 bytes.
cvnlib::Bytes makeNetworkISO(std::span<const uint8_t> iso, uint8_t type, uint16_t word1,
                             uint16_t word2) {
  const size_t length = iso.size() + kLengthCounted;
  cvnlib::Bytes p;
  p.reserve(kHeaderSize + iso.size());
  p.push_back(static_cast<uint8_t>(length >> 8 & 0xFF));
  p.push_back(static_cast<uint8_t>(length & 0xFF));
  p.push_back(type);
  p.push_back(static_cast<uint8_t>(word1 >> 8));
  p.push_back(static_cast<uint8_t>(word1 & 0xFF));
  p.push_back(static_cast<uint8_t>(word2 >> 8));
  p.push_back(static_cast<uint8_t>(word2 & 0xFF));
  p.insert(p.end(), iso.begin(), iso.end());
  return p;
}

cvnlib::Err PrepareData(std::string_view operation, platform::Clock::WallTime txnTime,
                        std::span<const uint8_t> packet, std::string& envelope) {
  // One copy of the transaction serves all the fields below, so they agree with each other even if
  // the context changes meanwhile.
  const KioskTransaction txn = GlCurrent().Txn();
  const platform::LocalTime t = platform::ToLocal(txnTime);
  SendCrypto c;
  c.Operation = std::string(operation);
  c.Iso99 = cvnlib::Format("%X", cvnlib::Bytes(packet.begin(), packet.end()));
  c.ReaderID = txn.ReaderID;
  c.Version = data::GlBuildDate();
  c.TermAppName = util::GlAppName;
  c.Time = cvnlib::Format("%02d:%02d:%02d", t.hour, t.minute, t.second);
  c.Date = cvnlib::Format("%02d/%02d", t.month, t.day);
  // Without a positive amount the text stays empty and to_json leaves the key out.
  if (txn.AmountMinor > 0) c.Amount = txn.Amount;
  c.Model = kModel;
  c.TerminalID = txn.TerminalID;
  c.MerchantID = txn.MerchantID;
  c.MerchantName = txn.MerchantName;
  cvnlib::LOGDebug("iso_99 %d characters", c.Iso99.size());
  // Sealed under the same setting, NetEncKey, that SendAndRcvISO uses to open the reply.
  return crypto::EncryptIsoJSONv3(ordered_json(c), data::GlCvSettingData().NetEncKey, envelope);
}

// `reply` is assigned only after every check has passed, so a failed exchange leaves it as the
// caller gave it. `request` must stay alive through the call because the packer works on it
// through a pointer.
cvnlib::Err SendAndRcvISO(std::string_view mti, std::string_view operation, std::string_view refNo,
                          platform::Clock::WallTime txnTime, OstraISO& request, OstraISO& reply) {
  const std::string_view path = IsoPathOf(operation);
  if (path.empty()) {
    // Nothing is packed, enciphered or posted for an operation the host has no path for.
    cvnlib::LOGError("Bad operation [%s]", operation);
    return ProtocolError(cvnlib::Format("Bad operation [%s]", operation));
  }
  const bool ped = IsoNeedsPed(operation);
  showMessageHandler("Send >>>", request);

  iso::Message out;
  out.MTI = std::string(mti);
  out.MTIEncode = 1;
  out.BitmapEncode = 0;
  out.Data = &request;
  iso::ByteString isoBytes;
  if (auto e = out.Bytes(isoBytes)) {
    cvnlib::LOGError("ISO Generation Fail %s", *e);
    return ProtocolError("Protocol Convert Fail");
  }
  cvnlib::Bytes packet = makeNetworkISO(isoBytes, kPacketType, kPacketWord1, kPacketWord2);
  cvnlib::LOGDebug("Packet Size %d\n", packet.size());

  // The PIN pad enciphers the whole packet, network header included. This has to happen before
  // PrepareData, which turns the bytes into hex and seals them.
  if (ped) {
    auto pad = GlCurrent().PedDevice();
    if (!pad) return pad.Missing();
    cvnlib::Bytes enciphered;
    if (auto e = pad->EncryptByPED(packet, enciphered)) return e;
    packet = std::move(enciphered);
  }

  util::RemoteCRReq req;
  req.CvRefNo = std::string(refNo);
  req.TerminalID = GlCurrent().Txn().TerminalID;
  if (auto e = PrepareData(operation, txnTime, packet, req.ServiceData)) {
    return ProtocolError(cvnlib::Format("Crypto Error %s", e->Error()));
  }
  // Only a sale names the service that started it; for other operations StartCmd keeps its
  // default.
  if (operation == "SALE") req.StartCmd = data::GlCurrentProc().Snapshot().ServiceName;

  const ordered_json body = req;
  util::RemoteCRResp resp;
  cvnlib::Err err = util::PostData(path, &body, util::JsonOut::Into(resp), kIsoHostTimeout);
  cvnlib::LOGDebug("****rrRemoteCRREQ : \n\tIsoData1: %s\n\tRefNo: %s\n\tTID: %s", req.ServiceData,
                   req.CvRefNo, req.TerminalID);
  if (err) {
    cvnlib::LOGDebug("Send Card Error %s", err->Error());
    return err;
  }
  // The post itself worked but the host refused the request, so its own code and text go to the
  // caller unchanged.
  if (resp.StatusCode != data::StatusOK) return cvnlib::NewErrByCode(resp.Msg.Code, resp.Msg.Body);

  SendRcvResp opened;
  if (auto e =
          crypto::DecryptIsoJSONv3Into(resp.IsoData1, data::GlCvSettingData().NetEncKey, opened)) {
    return ProtocolError(cvnlib::Format("Decrypt Fail %s", e->Error()));
  }
  // A cheap test for a reply without a usable packet. Five characters decode to two bytes at most,
  // so the size checks further down are still needed.
  if (opened.DB98.size() < 5) return ProtocolError("Crypto Fail Host Error");
  cvnlib::Bytes data = HexPrefix(opened.DB98);
  // Undoes the PIN pad step of the request, so that `data` starts with the clear network header in
  // both cases.
  if (ped) {
    auto pad = GlCurrent().PedDevice();
    if (!pad) return pad.Missing();
    cvnlib::Bytes clear;
    if (auto e = pad->DecryptByPED(data, clear)) return e;
    data = std::move(clear);
  }
  // Stored before the packet is checked, so the host's id is kept even when the reply then fails
  // as malformed.
  GlCurrent().UpdateTxn([&](KioskTransaction& t) { t.HostID = opened.MongoID; });
  cvnlib::LOGDebug("Reply packet %d bytes", data.size());

  // The checks go from short to long: two bytes must exist before the length is read, and all
  // seven header bytes before the message is cut out.
  if (data.size() < 2) return ProtocolError("Protocol: Version");
  const size_t length = static_cast<size_t>(data[0]) << 8 | data[1];
  if (data.size() < 3) return ProtocolError("Protocol Problem");
  if (data.size() < 5) {
    cvnlib::LOGDebug("Error reading: DPDU");
    return ProtocolError("Protocol DPDU");
  }
  if (data.size() < kHeaderSize) {
    cvnlib::LOGDebug("Error reading: DPDU");
    return ProtocolError("Protocol problem");
  }
  const size_t available = data.size() - kHeaderSize;
  // The first test keeps the unsigned subtraction in the second from wrapping round. With 105
  // announced, at least 100 bytes must follow the header; bytes beyond that are ignored.
  if (length < kLengthCounted || available < length - kLengthCounted) {
    cvnlib::LOGDebug("Protocol SIZE: %d bytes announced, %d bytes of packet", length, data.size());
    return ProtocolError("Protocol SIZE");
  }
  // A view into `data`, not a copy, so `data` must not change until the parse is done.
  const std::span<const uint8_t> message(data.data() + kHeaderSize, length - kLengthCounted);

  const std::shared_ptr<const iso::Parser> parser = IsoParser();
  iso::ParseResult parsed = parser->Parse(message);
  // The cast gives null when the parser produced another message type, and the test below treats
  // that as a failed parse.
  OstraISO* got = parsed.message ? dynamic_cast<OstraISO*>(parsed.message->Data) : nullptr;
  if (parsed.error || !got) {
    cvnlib::LOGDebug("response ISO Parse Problem %s",
                     parsed.error.value_or("the reply is no OstraISO"));
    return ProtocolError("Protocol ISO");
  }
  reply = std::move(*got);
  showMessageHandler(cvnlib::Format("RCV %s <<<", parsed.message->MTI), reply);
  return std::nullopt;
}

// "003000" gives "00", "30" and "00".
std::array<std::string, 3> SplitProcessingCode6(std::string_view code) {
  if (code.size() != 6) {
    cvnlib::LOGDebug("Error length");
    return {};
  }
  return {std::string(code.substr(0, 2)), std::string(code.substr(2, 2)),
          std::string(code.substr(4, 2))};
}

std::string MessageDumpText(OstraISO& m) {
  const iso::FieldInfos infos = iso::parseFields(&m);
  // Null for a field that is missing from the layout or empty. The pointers lead into `m`, so they
  // hold only while it lives.
  auto present = [&infos](int n) -> const iso::Iso8583Type* {
    const iso::fieldInfo* f = infos.Find(n);
    return f && !f->Field->IsEmpty() ? f->Field : nullptr;
  };
  std::string list;
  for (int n = 1; n <= 64; ++n) {
    if (present(n)) list += cvnlib::Format(" %02d", n);
  }
  std::string text = cvnlib::Format("Fields [%s],", list);
  auto add = [&text](std::string entry) {
    text += ' ';
    text += entry;
  };
  // Dereferences without a check, so call it only for a field that `present` has confirmed.
  auto value = [&present](int n) { return present(n)->GetValue(); };
  auto plain = [&](int n, const char* format) {
    if (present(n)) add(cvnlib::Format(format, ValidText(value(n))));
  };
  if (present(2)) add(cvnlib::Format("F02 PAN [%s],", cvnlib::MaskPan(value(2))));
  if (present(3)) {
    const std::string code = value(3);
    const auto parts = SplitProcessingCode6(code);
    add(cvnlib::Format("F03 Processing code [%s] [%s:%s:%s],", code, parts[0], parts[1], parts[2]));
  }
  plain(4, "F04 Amount [%s],");
  plain(11, "F11 STAN [%s],");
  plain(12, "F12 Time [%s],");
  plain(13, "F13 Date [%s],");
  plain(14, "F14 Exp [%s],");
  plain(22, "F22 Pos entry mode [%s],");
  plain(23, "F23 Card Sequence Number [%s],");
  plain(25, "F25 Pos Condition [%s],");
  // Stars stand in for the content but keep its length, which helps when tracing layout problems.
  // A new field with card, key or PIN data belongs in this form, not in `plain`, which prints the
  // value.
  if (present(35)) {
    add(cvnlib::Format("F35 Track2 (%d)[%s],", m.Track2 ? m.Track2->Len : 0,
                       Stars(value(35).size())));
  }
  plain(37, "F37 RRN [%s],");
  plain(38, "F38 Approval [%s],");
  plain(39, "F39 Respcode [%s],");
  plain(41, "F41 TID [%s],");
  plain(42, "F42 MID [%s],");
  if (present(45)) {
    add(cvnlib::Format("F45 Track1 (%d)[%s],", m.Track1 ? m.Track1->Len : 0,
                       Stars(value(45).size())));
  }
  if (present(48))
    add(cvnlib::Format("F48 Working Key [%s],", Stars(present(48)->GetBytes().size())));
  plain(49, "F49 Currency code [%s],");
  if (present(52))
    add(cvnlib::Format("F52 PIN BLOCK [%s],", Stars(present(52)->GetBytes().size())));
  plain(54, "F54 Additional Amount [%s],");
  if (present(55)) {
    add(cvnlib::Format("F55 ICC System Related Data [%s],", Stars(present(55)->GetBytes().size())));
  }
  plain(57, "F57 Additional data [%s],");
  plain(60, "F60 Additional data [%s],");
  plain(62, "F62 Additional data [%s],");
  plain(63, "F63 Additional data [%s],");
  if (present(64)) add(cvnlib::Format("F64 MAC data [%X],", present(64)->GetBytes()));
  return text;
}

void showMessageHandler(std::string_view title, OstraISO& m) {
  // Leaves before the dump text is built, so the work is done only when debug logging is on.
  if (!cvnlib::LogEnabled(cvnlib::LogLevel::Debug)) return;
  try {
    cvnlib::LOGDebug("%s  %s", title, MessageDumpText(m));
  } catch (const std::exception& e) {
    // The dump is only a diagnostic, so an exception while building it is logged and does not
    // break off the exchange around it.
    cvnlib::LOGDebug("%s  (no dump: %s)", title, std::string(e.what()));
  }
}

std::string HostResponseText(std::string_view code) {
  if (auto text = LookupText(glHostResponseCodes, code)) return std::string(*text);
  return cvnlib::Format("Алдаа !!! : %s", code);
}

// Empty reply fields leave their key out, but the keys from response_code on are written in every
// case. Host text passes through ValidText because it need not be valid UTF-8.
void IsoToMsp(const OstraISO& reply, std::map<std::string, nlohmann::json>& out) {
  const KioskTransaction txn = GlCurrent().Txn();
  auto put = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = ValidText(value);
  };
  put("terminal_id", ValueOf(reply.Termname));
  const std::string approval = ValueOf(reply.Approval);
  put("auth_code", approval);
  put("rrn", ValueOf(reply.RRN));
  put("trace_no", ValueOf(reply.STAN));
  const std::string amount = ValueOf(reply.Amount);
  if (!amount.empty()) {
    // Minor units to two decimals in whole numbers: no rounding can creep in.
    const uint64_t minor = WholeOrZero(amount);
    // "000000012345" becomes "123.45". An amount that cannot be read as a whole number comes out
    // as "0.00".
    out["amount"] = cvnlib::Format("%d.%02d", minor / 100, minor % 100);
    // Approval is judged by the presence of an approval code, not by the response code.
    const bool approved = !approval.empty();
    out["entry_mode"] = txn.IsChip ? (approved ? "Chip Pin Verified" : "Chip Insert")
                                   : (approved ? "Swipe Pin Verified" : "Swipe");
  }
  const std::string time = ValueOf(reply.F12);
  if (!time.empty()) {
    const std::string_view t = time;
    // "142305" becomes "14:23:05". The std::min calls hold the start positions within the text,
    // since substr throws when it starts past the end.
    out["time"] =
        cvnlib::Format("%s:%s:%s", t.substr(0, 2), t.substr(std::min<size_t>(2, t.size()), 2),
                       t.substr(std::min<size_t>(4, t.size())));
  }
  const std::string date = ValueOf(reply.F13);
  if (!date.empty()) {
    const std::string_view d = date;
    out["date"] = cvnlib::Format("%s/%s", d.substr(0, 2), d.substr(std::min<size_t>(2, d.size())));
  }
  const std::string code = ValidText(ValueOf(reply.Respcode));
  out["response_code"] = code;
  out["response_msg"] = HostResponseText(code);
  out["merchant_name"] = txn.MerchantName;
  out["bank_mb_code"] = GlKioskSetting("bank_mb_code");
  out["is_vatps"] = "0";
  out["setter"] = "blah blah";
}

// Shares no key with IsoToMsp, so the two can fill the same map in either order.
void GlCurrentToMsp(std::map<std::string, nlohmann::json>& out) {
  const KioskTransaction txn = GlCurrent().Txn();
  auto put = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = ValidText(value);
  };
  put("pan", cvnlib::MaskPan(txn.PAN));
  put("card_holder_name", txn.CardHolderName);
  put("app_name", txn.AppName);
  put("aid", txn.AID);
  put("tc", txn.TC);
  put("cv_ref_no", txn.CvRefNo);
}

// "12345=29122011" gives the number "12345" and the expiry "2912". Both results are cleared first,
// so a failure leaves them empty, and `track2` must not be a view into either of them.
void GetPanFromTrack2(std::string_view track2, std::string& pan, std::string& expiry) {
  pan.clear();
  expiry.clear();
  const size_t sep = track2.find('=');
  if (sep == std::string_view::npos || track2.find('=', sep + 1) != std::string_view::npos) return;
  const std::string_view rest = track2.substr(sep + 1);
  if (rest.size() < 4) return;
  pan = std::string(track2.substr(0, sep));
  expiry = std::string(rest.substr(0, 4));
}

bool IsChipCardSvcCode() {
  const std::string track2 = GlCurrent().Txn().Track2;
  const size_t sep = track2.find('=');
  if (sep == std::string::npos || track2.find('=', sep + 1) != std::string::npos) return false;
  const std::string_view rest = std::string_view(track2).substr(sep + 1);
  // After the separator come four characters of expiry, so index 4 is the first digit of the
  // service code: in "=29122011" it is the '2' after "2912".
  return rest.size() >= 5 && (rest[4] == '2' || rest[4] == '6');
}

// Checks the length of the card number before the expiry, so a card failing both is reported as
// "344". Only the length is tested, not whether the characters are digits.
cvnlib::Err ValidateCard() {
  const KioskTransaction txn = GlCurrent().Txn();
  if (txn.PAN.size() < 13 || txn.PAN.size() > 19) {
    return cvnlib::NewErrByCode("344", "Буруу карт байна");
  }
  // "%02d%02d": each number takes up to two digits; what cannot be read counts as 0.
  const std::string_view e = txn.ExpiryDate;
  auto twoDigits = [](std::string_view s, size_t at, bool& ok) {
    int v = 0, n = 0;
    for (size_t i = at; ok && i < s.size() && n < 2 && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      v = v * 10 + (s[i] - '0');
    }
    // Reading no digit clears `ok`, which also stops the month from being read. Empty text thus
    // gives year 2000 and month 0, and the card counts as expired.
    if (n == 0) ok = false;
    return std::pair<int, size_t>(v, at + static_cast<size_t>(n));
  };
  bool ok = true;
  const auto [yy, next] = twoDigits(e, 0, ok);
  const int mm = ok ? twoDigits(e, next, ok).first : 0;
  const platform::LocalTime now = platform::ToLocal(platform::GetClock().WallNow());
  const int year = 2000 + yy;
  // A card is good through the whole of its expiry month: in March 2025 "2503" passes and "2502"
  // does not. Two-digit years are all taken as 20xx.
  if (year > now.year || (year == now.year && mm >= now.month)) return std::nullopt;
  return cvnlib::NewErrByCode("342", "Хугацаа нь дууссан карт.");
}

}  // namespace app::hw
