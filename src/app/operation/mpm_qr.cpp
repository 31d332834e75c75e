// The merchant-presented QR sale without a terminal.
#include "app/operation/mpm_qr.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "app/alipay/alipay.hpp"
#include "app/backend/host_client.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/operation/host_only.hpp"
#include "app/util/health.hpp"
#include "app/util/host_http.hpp"
#include "cvnlib/crc16.hpp"
#include "cvnlib/decimal.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"
#include "platform/clock.hpp"

namespace app::operation {

namespace {

using nlohmann::ordered_json;
using StringMap = std::map<std::string, std::string>;

constexpr const char* kCodeApproved = "000";
constexpr const char* kLayout0 = "0";
constexpr const char* kLayout1 = "1";
constexpr uint64_t kOrderTtl = 45;
constexpr const char* kOrderDesc = "No Device TrevoMPM Transaction.";
constexpr const char* kTermAppName = "linvaro";  // the name the callers know the result by
constexpr const char* kDefaultCity = "ULAANBAATAR";
constexpr const char* kDefaultCategory = "5499";
constexpr const char* kCurrencyMnt = "496";
constexpr const char* kCountryMn = "MN";
constexpr const char* kLoyaltyOn = "1";
// The length is written as two digits, so 99 is the largest an object can declare.
constexpr size_t kMaxObjectLength = 99;

void Console(const std::string& text) { std::cout << text << std::flush; }

// The length comes separately from the value because it may count characters instead of bytes. Tag
// "54" with the value "000000150000" gives "5412000000150000"; a length of 100 gives nothing.
std::optional<std::string> Object(std::string_view tag, size_t length, std::string_view value) {
  if (length > kMaxObjectLength) return std::nullopt;
  return cvnlib::Format("%s%02d", tag, length) + std::string(value);
}

// Joins data objects; the first one that does not fit names the tag in `failedTag`.
class Chain {
 public:
  // After the first failure each further Add does nothing, so calls can be strung together and
  // checked once at the end with ok().
  Chain& Add(std::string_view tag, std::string_view value, bool countChars = false) {
    if (!ok_) return *this;
    auto obj = countChars ? operation::formatChars(tag, value) : operation::format(tag, value);
    if (!obj) {
      ok_ = false;
      failedTag_ = std::string(tag);
      // Kept in the unit that was checked, characters or bytes, so the error text shows the number
      // that broke the limit.
      failedLength_ = countChars ? Utf8CharCount(value) : value.size();
      return *this;
    }
    text_ += *obj;
    return *this;
  }
  // A template: the other chain as the value of one object.
  Chain& Add(std::string_view tag, const Chain& inner) {
    if (!ok_) return *this;
    // A failed inner chain passes on its own tag. A trace number that is too long is reported as
    // "05" and not as the "90" around it; "90" is named when the parts fit but their joined text
    // does not.
    if (!inner.ok_) {
      ok_ = false;
      failedTag_ = inner.failedTag_;
      failedLength_ = inner.failedLength_;
      return *this;
    }
    return Add(tag, inner.text_);
  }
  bool ok() const { return ok_; }
  const std::string& text() const { return text_; }
  // Meaningful when ok() is false; before a failure the tag is empty and the length 0.
  cvnlib::BaseErrorType Error() const {
    return cvnlib::NewErrByCode(
        "003", cvnlib::Format("QR data object %s is %d long", failedTag_, failedLength_));
  }

 private:
  std::string text_;
  bool ok_ = true;
  std::string failedTag_;
  size_t failedLength_ = 0;
};

// Local time as "YYYY-MM-DD hh:mm:ss +hhmm ZONE", whole seconds.
std::string TimeTextWithZone(platform::Clock::WallTime now) {
  const platform::LocalTime t =
      platform::ToLocal(std::chrono::time_point_cast<std::chrono::seconds>(now));
  // The sign is printed apart from the digits, so the division works on the magnitude. An offset
  // of -12600 seconds gives 3 hours and 30 minutes, printed as "-0330"; 28800 gives "+0800".
  const long off = t.utc_offset_sec;
  const long mag = std::labs(off);
  return cvnlib::Format("%04d-%02d-%02d %02d:%02d:%02d %s%02d%02d %s", t.year, t.month, t.day,
                        t.hour, t.minute, t.second, off < 0 ? "-" : "+", mag / 3600,
                        (mag % 3600) / 60, std::string(t.zone));
}

}  // namespace

// --- data objects ---

size_t Utf8CharCount(std::string_view s) {
  // Counts code points, and a byte that does not begin a complete sequence counts as one. The
  // bytes D0 94 41 give 2, while a lone D0 at the end gives 1.
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the sequence length; 0 marks a byte that cannot start
    // one, such as a stray continuation byte.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // The bounds test comes first, and the loop below runs only while `valid` holds, so a sequence
    // cut off at the end is not read past.
    bool valid = n != 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k)
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // A broken sequence advances by one byte, so the byte after it can still start a character,
    // and the loop moves forward on every pass.
    i += valid ? n : 1;
    ++count;
  }
  return count;
}

// Limits the value to 99 bytes. Sixty Cyrillic letters take 120 bytes in UTF-8 and are refused
// here, while formatChars accepts them with the length 60.
std::optional<std::string> format(std::string_view tag, std::string_view value) {
  return Object(tag, value.size(), value);
}

// The whole value is written whatever the count says, so the object can hold more bytes than its
// length field states.
std::optional<std::string> formatChars(std::string_view tag, std::string_view value) {
  return Object(tag, Utf8CharCount(value), value);
}

// The checksum covers its own tag and length, "6304", which is why they are joined to the data
// first. The result is those four characters and four upper-case hex digits, with leading zeros
// kept.
std::string formatCrc(std::string_view payload) {
  std::string data(payload);
  data += "6304";
  return cvnlib::Format("6304%04X", static_cast<unsigned>(cvnlib::Crc16CcittFalse(data)));
}

// `payload` is written on success and left alone on an error. `templateLengths` may be null and is
// filled for layout 0, before the check for values that are too long.
cvnlib::Err BuildMpmQrPayload(std::string_view version, const MpmQrValues& v, std::string& payload,
                              std::string* templateLengths) {
  const char* loyalty = v.TornelbankLoyalty ? "01" : "00";
  Chain qr;
  if (version == kLayout0) {
    // Each of the three templates has its own limit of 99 bytes. In `ids` the six tags and lengths
    // take 24 and the two fixed values 4, which leaves 71 for the reference number, the two ids
    // and the trace number.
    Chain ids, device, request;
    ids.Add("00", "00")
        .Add("01", v.CvRefNo)
        .Add("02", v.TerminalID)
        .Add("03", v.MerchantID)
        .Add("04", "60")
        .Add("05", v.TraceNo);
    device.Add("06", v.TerminalID).Add("07", kModelNoDeviceOrder).Add("08", v.TimeText);
    // Three headers and the loyalty value take 14 bytes, so the payment request id and the
    // application name share 85.
    request.Add("12", loyalty).Add("11", v.PaymentRequestID).Add("13", kPosAppName);
    qr.Add("00", "01")
        .Add("01", "12")
        .Add("53", kCurrencyMnt)
        .Add("54", v.Amount12)
        .Add("59", v.MerchantName, true)
        .Add("90", ids)
        .Add("90", device)
        .Add("90", request);
    if (templateLengths)
      *templateLengths = cvnlib::Format("%d %d %d", ids.text().size(), device.text().size(),
                                        request.text().size());
  } else if (version == kLayout1) {
    // The payment request id and the terminal id share the 85 bytes left here, after 12 for the
    // headers and 2 for the loyalty value.
    Chain extra;
    extra.Add("04", loyalty).Add("05", v.PaymentRequestID).Add("07", v.TerminalID);
    qr.Add("00", "01")
        .Add("01", "12")
        .Add("52", v.MerchantCategory)
        .Add("53", kCurrencyMnt)
        .Add("54", v.Amount12)
        .Add("58", kCountryMn)
        .Add("59", v.MerchantNameLatin)
        .Add("60", v.City)
        .Add("80", "01")
        .Add("62", extra);
  } else {
    return cvnlib::NewErrByCode("003", cvnlib::Format("QR standard version [%s]", version));
  }
  // One check covers every object added above, nested ones included. The checksum comes last
  // because it is computed over all the text before it.
  if (!qr.ok()) return qr.Error();
  payload = qr.text() + formatCrc(qr.text());
  return std::nullopt;
}

// --- the sale ---

cvnlib::Err TrevoMpmSaleQrTransactionNoDevice(const data::OperationSaleReqJSON& req,
                                              data::BaseStringResponseJSON& result) {
  // The host's order and the QR must name the same amount: an amount with a fraction of a minor
  // unit could not be, so it is refused before anything is sent.
  const cvnlib::Decimal amount = cvnlib::Decimal::ParseOrZero(req.Amount);
  if (amount.Decimals() > 2)
    return cvnlib::NewErrByCode(
        "003", cvnlib::Format("Amount [%s] has more than two decimals", req.Amount));
  // The amount in minor units feeds both the QR and the order: "1500.00" becomes 150000.
  const cvnlib::Decimal minor = amount.Times100();
  const std::optional<int64_t> minorUnits = minor.IntPart();
  if (!minorUnits)
    return cvnlib::NewErrByCode("003", cvnlib::Format("Amount [%s] is out of range", req.Amount));

  // Comes after the amount checks, so a bad amount costs no request, and before the trace number
  // is drawn.
  if (auto err = util::GetHealthCheck()) {
    cvnlib::LOGError("GetHealthCheck Failed %v", *err);
    return err;
  }

  const std::string stamp14 = LocalStamp14();
  const platform::Clock::WallTime now = platform::GetClock().WallNow();
  Console(cvnlib::Format(
      "%s %d\n", stamp14,
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));

  // This one copy supplies the ids for the QR, the order and the result, so a configuration change
  // during the sale cannot make them disagree.
  const data::SysConfigData cfg = data::ReadConfig();
  std::string version = util::GlQrStandartVersion();
  // An empty version means layout 0. Any other unknown text is kept as it is and handled further
  // down.
  if (version.empty()) version = kLayout0;

  MpmQrValues v;
  // Padded to twelve digits, so 150000 becomes "000000150000".
  v.Amount12 = cvnlib::Format("%012d", *minorUnits);
  v.MerchantName = data::GlCvSettingData().MerchantName;
  v.MerchantNameLatin = util::GlMerchantNameLatin();
  if (v.MerchantNameLatin.empty()) v.MerchantNameLatin = cfg.AppSettings.MerchantName;
  v.City = util::GlMerchantRegion();
  if (v.City.empty()) v.City = kDefaultCity;
  v.MerchantCategory = util::GlMerchantCategoryCode();
  if (v.MerchantCategory.empty()) v.MerchantCategory = kDefaultCategory;
  v.CvRefNo = req.CvRefNo;
  v.TerminalID = cfg.AppSettings.TerminalID;
  v.MerchantID = cfg.AppSettings.MerchantID;
  v.TimeText = TimeTextWithZone(now);
  v.TornelbankLoyalty = util::GlIsTornelbankLoyalty() == kLoyaltyOn;
  // Layout 1 joins the terminal id and the reference number. Otherwise the serial, "00" and the
  // time stamp are added, so a repeated reference number still gives a new id in a later second.
  // The same text goes into the QR and the order.
  v.PaymentRequestID = version == kLayout1
                           ? cvnlib::Format("%s_%s", cfg.AppSettings.TerminalID, req.CvRefNo)
                           : cvnlib::Format("%s_%s_%s_%s_%s", cfg.AppSettings.TerminalID,
                                            cfg.AppSettings.TerminalSN, req.CvRefNo, "00", stamp14);
  // Drawn once and used in both the QR and the order; a second call could give them different
  // numbers.
  v.TraceNo = NextTraceNo();

  // The payload is made before the order, so a value too long for the QR sends nothing.
  std::string payload, templateLengths;
  // An unknown version skips the build and does not stop the order; its error is returned after
  // the host has answered.
  const bool knownVersion = version == kLayout0 || version == kLayout1;
  if (knownVersion)
    if (auto err = BuildMpmQrPayload(version, v, payload, &templateLengths)) {
      cvnlib::LOGError("MPM QR build error: %s", err->Error());
      return err;
    }

  ecr::CacheRequest order;
  order.PaymentRequestID = v.PaymentRequestID;
  order.CVRefNo = req.CvRefNo;
  order.MName = cfg.AppSettings.MerchantName;
  order.TID = cfg.AppSettings.TerminalID;
  order.MID = cfg.AppSettings.MerchantID;
  order.TTL = kOrderTtl;
  // The same minor units as in the QR, without the padding to a fixed width.
  order.Amount = minor.String();
  order.TraceNo = v.TraceNo;
  order.Desc = kOrderDesc;
  order.Proc = "00";
  order.Serial = cfg.AppSettings.TerminalSN;
  order.Model = kModelNoDeviceOrder;
  order.CreatedDate = LocalDateTimeText();
  order.PosAppName = kPosAppName;
  order.PosAppVersion = data::GlVersion();
  cvnlib::LOGDebug("cache_create [%+v\n]", order);

  // The request is passed by pointer, so this object has to stay alive until the call returns.
  const ordered_json body = order;
  StringMap orderResp;
  // An error here means the exchange itself failed, and `result` is left untouched. A refusal by
  // the host arrives as a normal answer and is judged by its resp_code.
  if (auto err = backend::GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption(
          &body, nullptr, kPathCreateOrder, kCreateOrderTimeout, util::JsonOut::Into(orderResp))) {
    cvnlib::LOGError("Order cache create error: %s", err->Error());
    return err;
  }
  cvnlib::LOGDebug("Order Create Success");
  cvnlib::LOGDebug("Order Create-[%+v\n]", MaskedMapArg(orderResp));

  // No payload exists for this version, so the sale ends as an error although the order call
  // succeeded.
  if (!knownVersion) {
    result.StatusCode = data::StatusNG;
    return cvnlib::NewErrByCode(kQrBuildFailedCode, "%+v", alipay::ResultRecordArg(result));
  }
  if (version == kLayout1) {
    cvnlib::LOGDebug(" QR Version [%s] MPMQR-DATA: [%s]", version, payload);
  } else {
    Console(cvnlib::Format("%s\n", templateLengths));
  }

  // Both outcomes return without an error, so callers must look at StatusCode to tell an approved
  // order from a refused one.
  if (cvnlib::ValueOf(orderResp, "resp_code") == kCodeApproved) {
    result.StatusCode = data::StatusOK;
    // The QR text was built locally; the order id, the payment request id and the response texts
    // are the host's. The terminal date is a fresh stamp and can be later than the one in the
    // payment request id.
    result.Ret = {{"qr_data", payload},
                  {"model", kModelNoDevice},
                  {"cv_ref_no", req.CvRefNo},
                  {"term_app_name", kTermAppName},
                  {"terminal_id", cfg.AppSettings.TerminalID},
                  {"terminal_date", LocalStamp14()},
                  {"version", cfg.AppSettings.TermAppVersion},
                  {"response_msg", cvnlib::ValueOf(orderResp, "resp_msg")},
                  {"response_code", cvnlib::ValueOf(orderResp, "resp_code")},
                  {"payment_request_id", cvnlib::ValueOf(orderResp, "paymentRequestId")},
                  {"order_id", cvnlib::ValueOf(orderResp, "order_id")}};
  } else {
    result.StatusCode = data::StatusNG;
    // A refusal hands the host's whole answer to the caller, with no QR text added. The map is
    // moved, so it must not be read after this line.
    result.Ret = std::move(orderResp);
  }
  cvnlib::LOGDebug("QRVERSION-[%s], PRID [%s]", version, v.PaymentRequestID);
  return std::nullopt;
}

}  // namespace app::operation
