#include "app/backend/access_token.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include "app/backend/host_client.hpp"
#include "app/crypto/ciphers.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "app/data/records.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "platform/clock.hpp"
#include "platform/json_decode.hpp"

namespace app::backend {

namespace {

constexpr const char* kDateTimeFormat = "%04d-%02d-%02d %02d:%02d:%02d";
// The longest lifetime taken from a reply (ten years), so that no sum of times can overflow.
constexpr double kMaxExpiresIn = 10.0 * 365 * 24 * 3600;

// One token refresh at a time; a caller that waited finds the token just stored.
std::mutex g_token_mu;

// The stored token last opened (under g_token_mu): every host call of a sale asks for the same
// stored text, and opening it (key, 3DES, JSON) costs more than the rest of the check.
struct OpenedToken {
  std::string stored;
  crypto::Bytes key;  // the settings key it was opened with
  TokenDataJSON token;
};
OpenedToken g_opened;

void PutText(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void GetText(const nlohmann::ordered_json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string())
    throw std::invalid_argument(cvnlib::Format(
        "json: cannot unmarshal %s into Go struct field TokenDataJSON.%s of type string",
        std::string(it->type_name()), key));
  into = it->get<std::string>();
}

// "YYYY-MM-DD hh:mm:ss" with digits where digits belong.
bool IsDateTimeText(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i])
      return false;
  }
  return true;
}

int Digits(std::string_view s, size_t from, size_t count) {
  int v = 0;
  for (size_t i = from; i < from + count; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// A real date and time of the calendar in the fixed shape ("2026-02-30 10:00:00" is none).
bool IsCalendarDateTime(std::string_view s) {
  if (!IsDateTimeText(s)) return false;
  const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last && hour <= 23 && minute <= 59 && second <= 59;
}

// Whether a stored expiry lets the token be used as it is: a real local date and time more
// than the margin ahead, and no further ahead than any reply can put it (a lifetime of at most
// kMaxExpiresIn, plus a day for clock and daylight-saving changes). Both texts have one fixed
// shape, so their order is the order of the times. Anything else counts as long past.
bool ExpiryStillAhead(std::string_view expiry) {
  if (!IsCalendarDateTime(expiry)) return false;
  const auto furthest =
      std::chrono::seconds(static_cast<int64_t>(kMaxExpiresIn)) + std::chrono::hours(24);
  return expiry > LocalDateTimeIn(kTokenReuseMargin) && expiry <= LocalDateTimeIn(furthest);
}

// The sub-terminal map as it is stored in cv_settings.other.
std::string SubTerminalMapText(const std::map<std::string, data::InitTrcRespJSON>& entries) {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& [name, e] : entries) map[name] = e;
  return map.dump(1);
}

// A member of the token reply as text: strings as they are, other values in their JSON form.
std::string RetText(const std::map<std::string, nlohmann::json>& ret, const char* key) {
  auto it = ret.find(key);
  if (it == ret.end() || it->second.is_null()) return std::string();
  if (it->second.is_string()) return it->second.get<std::string>();
  return it->second.dump();
}

struct TokenSource {
  std::string stored;  // the encrypted token text
  std::string user;
  std::string pass;
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const TokenDataJSON& v) {
  j = nlohmann::ordered_json::object();
  PutText(j, "expires_in", v.ExpiresIn);
  PutText(j, "access_token", v.AccessToken);
  PutText(j, "refresh_token", v.RefreshToken);
  PutText(j, "scope", v.Scope);
  PutText(j, "token_type", v.TokenType);
}

void from_json(const nlohmann::ordered_json& j, TokenDataJSON& v) {
  if (!j.is_object()) throw std::invalid_argument("json: token data is not an object");
  GetText(j, "expires_in", v.ExpiresIn);
  GetText(j, "access_token", v.AccessToken);
  GetText(j, "refresh_token", v.RefreshToken);
  GetText(j, "scope", v.Scope);
  GetText(j, "token_type", v.TokenType);
}

std::string LocalDateTimeIn(std::chrono::seconds ahead) {
  const auto when = platform::GetClock().WallNow() + ahead;
  const platform::LocalTime t = platform::ToLocal(when);
  return cvnlib::Format(kDateTimeFormat, t.year, t.month, t.day, t.hour, t.minute, t.second);
}

cvnlib::Err EncryptTokenData(const TokenDataJSON& token, std::string& stored) {
  const nlohmann::ordered_json j = token;
  return data::EncryptWithSettingsKey(data::ReadConfig(), j.dump(), stored);
}

cvnlib::Err GetAccessToken(bool force, std::string& token, const std::source_location& where) {
  std::lock_guard<std::mutex> serial(g_token_mu);
  token.clear();

  const std::string prg = data::GlCurrentProc().Snapshot().PrgName;
  // Without an entry the grant would go out with empty credentials, and two refusals of it
  // would wipe the bridge's own registration.
  if (auto err = CheckSubTerminalProgram(prg)) return err;

  TokenSource src;
  const data::SysConfigData cfg = data::ReadConfig();
  if (!prg.empty()) {
    const data::InitTrcRespJSON entry = data::FindCvOtherSetting(prg).value();
    src = {entry.TokenData, entry.AuthUser, entry.AuthPass};
  } else {
    const data::InitTrcRespJSON reg = data::GlCvSettingData();
    src = {cfg.TokenSettings.TokenData, reg.AuthUser, reg.AuthPass};
  }
  if (cvnlib::LogEnabled(cvnlib::LogLevel::Debug))
    cvnlib::LOGDebug("GetAccessToken Called. Call Stack %s", cvnlib::GetFileAndLine(where));

  const util::HostClientSettings settings = util::GetHostClientSettings();
  Form form;
  auto passwordGrant = [&] {
    form["username"] = src.user;
    form["password"] = src.pass;
    form["grant_type"] = "password";
    form["client_id"] = settings.client_id;
    form["client_secret"] = settings.client_secret;
  };

  if (src.stored.empty() || force) {
    passwordGrant();
  } else {
    TokenDataJSON stored;
    crypto::Bytes key = crypto::GetPublicKey(cfg.AppSettings.Indexes);
    if (!key.empty() && g_opened.stored == src.stored && g_opened.key == key) {
      stored = g_opened.token;  // opened before: the stored text and its key are the same
    } else {
      try {
        from_json(platform::DecodeOrderedJson(data::DecryptWithSettingsKey(cfg, src.stored)),
                  stored);
      } catch (const std::exception& e) {
        std::fill(key.begin(), key.end(), 0);
        return cvnlib::NewErrByCode("003", "2 Json convert Problem %s", std::string(e.what()));
      }
      std::fill(g_opened.key.begin(), g_opened.key.end(), 0);
      g_opened = {src.stored, key, stored};
    }
    std::fill(key.begin(), key.end(), 0);
    if (ExpiryStillAhead(stored.ExpiresIn)) {
      token = stored.AccessToken;
      return std::nullopt;
    }
    form["refresh_token"] = stored.RefreshToken;
    form["grant_type"] = "refresh_token";
    form["client_id"] = settings.client_id;
    form["secret"] = settings.client_secret;
    form["client_secret"] = settings.client_secret;
  }

  data::BaseResponseJSON resp;
  if (auto err = GetCorvaneHTTPResponse(nullptr, &form, kPathAccessToken, "", JsonOut::Into(resp),
                                        where)) {
    cvnlib::LOGError("Access Token авч чадсангүй %s", err->Error());
    if (err->Code != "HTTP_400" && err->Code != "HTTP_401") return err;
    passwordGrant();  // into the same form: refresh members stay
    resp = data::BaseResponseJSON{};
    if (auto again = GetCorvaneHTTPResponse(nullptr, &form, kPathAccessToken, "",
                                            JsonOut::Into(resp), where)) {
      cvnlib::LOGError("reHTTPErr Err: %s ERROR_CODE: [%s]", again->Error(), again->Code);
      // Only a refusal of real stored credentials revokes anything: for the bridge's own
      // terminal the whole registration, for a sub-terminal program only its stored token.
      if (again->Code == "HTTP_400" && !src.user.empty() && !src.pass.empty()) {
        if (prg.empty()) {
          cvnlib::LOGError("reHTTPErr Err: Harakiri");
          // The erased file is kept aside (and logged): a refusal by mistake must not lose the
          // registration for good.
          (void)data::ResetConfigsKeepingFile();
        } else {
          cvnlib::LOGError("reHTTPErr Err: the token of sub-terminal program %s is cleared", prg);
          (void)data::UpdateConfigGroup([&](data::SysConfigData& c, data::CvSettingState& cv) {
            auto it = cv.OtherSettingData.find(prg);
            if (it == cv.OtherSettingData.end()) return;
            it->second.TokenData.clear();
            c.CvSettings.Other = SubTerminalMapText(cv.OtherSettingData);
          });  // a failed save is logged by the save
        }
      }
      return again;
    }
  }
  if (resp.StatusCode == data::StatusNG) return HostMessageError(resp.Msg);

  auto exp = resp.Ret.find("expires_in");
  if (exp == resp.Ret.end() || !exp->second.is_number())
    return cvnlib::NewErrByCode(
        "009", cvnlib::Format("Token expires_in [%s]",
                              exp == resp.Ret.end() ? std::string() : exp->second.dump()));
  double seconds = exp->second.get<double>();
  if (!(seconds > 0)) seconds = 0;  // NaN and negatives: already expired
  seconds = std::min(seconds, kMaxExpiresIn);

  TokenDataJSON fresh;
  fresh.AccessToken = RetText(resp.Ret, "access_token");
  fresh.RefreshToken = RetText(resp.Ret, "refresh_token");
  fresh.Scope = RetText(resp.Ret, "scope");
  fresh.TokenType = RetText(resp.Ret, "token_type");
  fresh.ExpiresIn =
      LocalDateTimeIn(std::chrono::seconds(static_cast<int64_t>(std::floor(seconds))));

  std::string sealed;
  if (auto err = EncryptTokenData(fresh, sealed))
    return cvnlib::NewErrByCode("003", "Encrypt Error : %s", err->Error());

  bool ownToken = false;
  (void)data::UpdateConfigGroup([&](data::SysConfigData& c, data::CvSettingState& cv) {
    if (!prg.empty()) {
      cv.OtherSettingData[prg].TokenData = sealed;
      c.CvSettings.Other = SubTerminalMapText(cv.OtherSettingData);
    } else {
      c.TokenSettings.TokenData = sealed;
    }
    ownToken = !c.TokenSettings.TokenData.empty();
  });  // a failed save is not this call's failure
  if (ownToken) {
    data::GlDeviceInfo().SetLinvarHasSync(true);
    data::GlDeviceInfo().SetLinvarNeedAccessToken(false);
  }
  token = fresh.AccessToken;
  return std::nullopt;
}

}  // namespace app::backend
