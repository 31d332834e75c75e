/*
 * Asks the host for its health record, merges the reply over the last one and spreads selected
 * settings to the rest of the program. GetHealthCheck drives it: it posts the request, decodes
 * onto a copy of the record, then refreshes the text copies, the backend pair and the in-memory
 * configuration. These later steps run after a failed call too, from the record as it then stands.
 * One mutex guards the record and the copies, and the getters return values by copy under it.
 */
#include "app/util/health.hpp"

#include <charconv>
#include <mutex>

#include "app/data/config.hpp"
#include "app/util/host_helpers.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"
#include "cvnlib/strings.hpp"

namespace app::util {

namespace {

constexpr std::chrono::seconds kHealthTimeout{5};
// Written by to_json in place of an empty LudTime, so the output always carries a time text.
constexpr const char* kZeroTimeText = "0001-01-01T00:00:00Z";

// info keys copied out after every health call.
constexpr const char* kInfoTornelbankLoyalty = "is_tornelbank_loyalty";
constexpr const char* kInfoQrStandartVersion = "qr_standart_version";
constexpr const char* kInfoMerchantCategoryCode = "merchant_category_code";
constexpr const char* kInfoMerchantRegion = "merchant_region";
constexpr const char* kInfoMerchantNameLatin = "merchant_name_latin";
constexpr const char* kInfoMerchantNameUnicode = "merchant_name_unicode";
constexpr const char* kInfoBackend1 = "pub_isojson_backend1";
constexpr const char* kInfoBackend2 = "pub_isojson_backend2";
constexpr const char* kInfoIsAlipay = "flags_is_alipay";
constexpr const char* kInfoIsRovidezoz = "flags_is_rovidezoz";
constexpr const char* kInfoPackageSize = "update_package_size";
constexpr const char* kInfoFlagsPackageSize = "flags_update_package_size";

struct Copies {
  std::string tornelbank, qrVersion, mcc, region, nameLatin, nameUnicode, isAlipay;
};

std::mutex g_mu;  // the record and the copies
HealthData g_health;
Copies g_copies;

// An absent or null member leaves the target as it was, which is what makes decoding a merge.
void Text(const nlohmann::ordered_json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  into = it->get<std::string>();  // throws on another type
}

// The longest time text taken: date, time, nine fraction digits and an offset, with room.
constexpr size_t kMaxTimeText = 40;

// Moves i past n digits. On failure i may stand partway through them, so the caller has to give up
// on the text.
bool Digits(std::string_view s, size_t& i, size_t n) {
  for (size_t k = 0; k < n; ++k, ++i)
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  return true;
}
// Leaves i alone when the character does not match, so it can also probe for an optional part such
// as the fraction.
bool Char(std::string_view s, size_t& i, std::string_view one_of) {
  if (i >= s.size() || one_of.find(s[i]) == std::string_view::npos) return false;
  ++i;
  return true;
}

// "2006-01-02T15:04:05[.fraction](Z|+07:00)", one pass over the text.
bool IsRfc3339(std::string_view s) {
  // Bounds the work on a text that comes from the network.
  if (s.size() > kMaxTimeText) return false;
  size_t i = 0;
  // Checks the shape only: digit counts and separators, not whether a month or hour is in range.
  if (!(Digits(s, i, 4) && Char(s, i, "-") && Digits(s, i, 2) && Char(s, i, "-") &&
        Digits(s, i, 2) && Char(s, i, "Tt") && Digits(s, i, 2) && Char(s, i, ":") &&
        Digits(s, i, 2) && Char(s, i, ":") && Digits(s, i, 2)))
    return false;
  if (Char(s, i, ".")) {
    // A dot needs at least one digit after it, so "05.Z" is refused.
    if (!Digits(s, i, 1)) return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (Char(s, i, "Zz")) return i == s.size();
  // Without a Z an offset must follow and end the text; a time with no zone is refused.
  return Char(s, i, "+-") && Digits(s, i, 2) && Char(s, i, ":") && Digits(s, i, 2) && i == s.size();
}

}  // namespace

// Writes into v as it goes, so a throw halfway leaves it partly updated. Callers that need all or
// nothing decode into a copy, as GetHealthCheck does.
void from_json(const nlohmann::ordered_json& j, HealthData& v) {
  if (!j.is_object()) throw std::invalid_argument("json: health reply is not an object");
  Text(j, "status_code", v.StatusCode);
  auto ret = j.find("ret");
  // A reply without ret still updates the status code and keeps the rest of the record.
  if (ret == j.end() || ret->is_null()) return;
  if (!ret->is_object()) throw std::invalid_argument("json: ret is not an object");
  Text(*ret, "response_code", v.Ret.ResponseCode);
  Text(*ret, "response_msg", v.Ret.ResponseMsg);
  if (auto lud = ret->find("lud_time"); lud != ret->end() && !lud->is_null()) {
    const std::string text = lud->get<std::string>();
    if (!IsRfc3339(text)) {
      // A long text is not repeated whole in the error.
      const std::string shown =
          text.size() > kMaxTimeText ? text.substr(0, kMaxTimeText) + "..." : text;
      throw std::invalid_argument("parsing time \"" + shown + "\" as RFC 3339 failed");
    }
    v.Ret.LudTime = text;
  }
  if (auto info = ret->find("info"); info != ret->end() && !info->is_null()) {
    if (!info->is_object()) throw std::invalid_argument("json: info is not an object");
    // A key sent again replaces its old value, and keys not sent stay. A value that is not a
    // string, null included, throws.
    for (const auto& [k, x] : info->items()) v.Ret.Info[k] = x.get<std::string>();
  }
}

void to_json(nlohmann::ordered_json& j, const HealthData& v) {
  j = {{"status_code", v.StatusCode},
       {"ret",
        {{"response_code", v.Ret.ResponseCode},
         {"response_msg", v.Ret.ResponseMsg},
         {"lud_time", v.Ret.LudTime.empty() ? std::string(kZeroTimeText) : v.Ret.LudTime},
         {"info", v.Ret.Info}}}};
}

HealthData GlHealthData() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_health;
}

void ResetHealthDataForTest() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_health = HealthData{};
  g_copies = Copies{};
}

cvnlib::Err GetHealthCheck() {
  // The reply is decoded over a copy of the record and the copy stored whole, so readers see
  // either the old or the new record.
  nlohmann::ordered_json reply;
  cvnlib::Err err = PostData(kPathHealthCheck, nullptr, JsonOut::Into(reply), kHealthTimeout);
  if (!err) {
    // Held from the copy to the store, so a merge running at the same time on another thread
    // cannot be lost.
    std::lock_guard<std::mutex> lk(g_mu);
    HealthData merged = g_health;
    try {
      from_json(reply, merged);
      // Reached only when the whole reply decoded; a throw above leaves g_health untouched.
      g_health = std::move(merged);
    } catch (const std::exception& e) {
      err = cvnlib::NewErrByCode("HTTP", "JSON_DECODE %s", std::string(e.what()));
    }
  }

  cvnlib::SetGlLogLevel("info");
  // Taken with the lock released: GlHealthData locks g_mu itself, and std::mutex cannot be taken
  // twice by one thread.
  const HealthData now = GlHealthData();
  cvnlib::LOGDebug("GlHealthData : [%+v]", cvnlib::MaskJson(nlohmann::ordered_json(now)).dump());
  const auto& info = now.Ret.Info;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // Filled from the merged record, not the bare reply, so a setting missing from this reply
    // keeps its earlier value.
    g_copies.tornelbank = cvnlib::ValueOf(info, kInfoTornelbankLoyalty);
    g_copies.qrVersion = cvnlib::ValueOf(info, kInfoQrStandartVersion);
    g_copies.mcc = cvnlib::ValueOf(info, kInfoMerchantCategoryCode);
    g_copies.region = cvnlib::ValueOf(info, kInfoMerchantRegion);
    g_copies.nameLatin = cvnlib::ValueOf(info, kInfoMerchantNameLatin);
    g_copies.nameUnicode = cvnlib::ValueOf(info, kInfoMerchantNameUnicode);
    g_copies.isAlipay = cvnlib::ValueOf(info, kInfoIsAlipay);
  }
  SetGlPubIsojsonBackends(cvnlib::ValueOf(info, kInfoBackend1),
                          cvnlib::ValueOf(info, kInfoBackend2));

  const std::string rovidezoz = cvnlib::ValueOf(info, kInfoIsRovidezoz);
  data::ChangeConfigNoSave([&](data::SysConfigData& c) {
    c.IsRovidezoz = rovidezoz;
    // A size already set is kept; the host's value only fills in a 0.
    if (c.PackageSize != 0) return;
    std::string size = cvnlib::ValueOf(info, kInfoPackageSize);
    // The second key is consulted only when the first gives an empty text.
    if (size.empty()) size = cvnlib::ValueOf(info, kInfoFlagsPackageSize);
    cvnlib::LOGDebug("GlHealthData Package Size [%s]", size);
    int64_t n = 0;
    const char* end = size.data() + size.size();
    // from_chars does not accept a leading plus, so one is skipped: "+512" gives 512. "12k" fails
    // because p stops before end, and an empty or overflowing text sets ec.
    auto [p, ec] = std::from_chars(size.data() + (size.starts_with('+') ? 1 : 0), end, n);
    // A chunk size must be positive; anything else leaves 0 so the next call tries again.
    if (ec == std::errc() && p == end && n > 0) c.PackageSize = n;
  });

  if (err) cvnlib::LOGError("Remote Connect Failed %v", err->Error());
  return err;
}

// Each getter copies the string while the lock is held, so a health call on another thread cannot
// change it during the copy.
#define LINVARRO_HEALTH_COPY(fn, member)  \
  std::string fn() {                      \
    std::lock_guard<std::mutex> lk(g_mu); \
    return g_copies.member;               \
  }
LINVARRO_HEALTH_COPY(GlIsTornelbankLoyalty, tornelbank)
LINVARRO_HEALTH_COPY(GlQrStandartVersion, qrVersion)
LINVARRO_HEALTH_COPY(GlMerchantCategoryCode, mcc)
LINVARRO_HEALTH_COPY(GlMerchantRegion, region)
LINVARRO_HEALTH_COPY(GlMerchantNameLatin, nameLatin)
LINVARRO_HEALTH_COPY(GlMerchantNameUnicode, nameUnicode)
LINVARRO_HEALTH_COPY(GlFlagsIsAlipay, isAlipay)
#undef LINVARRO_HEALTH_COPY

void SetGlFlagsIsAlipay(std::string v) {
  std::lock_guard<std::mutex> lk(g_mu);
  // Lasts until the next GetHealthCheck, which overwrites this copy from the record whatever the
  // call's outcome.
  g_copies.isAlipay = std::move(v);
}

}  // namespace app::util
