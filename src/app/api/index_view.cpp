#include "app/api/index_view.hpp"

#include <cctype>
#include <exception>

#include "app/api/requests.hpp"
#include "app/api/responses.hpp"
#include "app/api/service_table.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/operation_lock.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"
#include "platform/json_decode.hpp"

namespace app::api {

using data::ojson;

namespace {

// Keys compared without regard to letter case: the request records take a member whose name
// differs only in case, so "PAN" is as much a card number as "pan". Card numbers are shown with
// their first six and last four digits, other secrets as asterisks.
std::string Lower(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
bool IsCardNumberKey(const std::string& lower) { return cvnlib::IsCardNumberJsonKey(lower); }
bool IsSecretKey(const std::string& key, const std::string& lower) {
  return cvnlib::IsSecretJsonKey(key) || cvnlib::IsSecretJsonKey(lower);
}

template <class J>
std::string Dump(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// A terminal's BLOCK element reaches a reply as JSON object text inside a string, a nested
// block as such text inside that text; the log masks the members of that text too. Block texts
// nest four levels at most; a text nested deeper, or one that is no JSON object within the
// bounds, is logged as the string it is.
constexpr int kMaxEmbeddedLevels = 8;
constexpr int kMaxEmbeddedDepth = 16;
constexpr size_t kMaxEmbeddedBytes = 256 * 1024;

template <class J>
J MaskForLog(const J& j, int level = 0);

// The JSON object held in a string value, masked; nothing when the string holds none.
template <class J>
std::optional<J> MaskedEmbeddedObject(const std::string& text, int level) {
  if (level >= kMaxEmbeddedLevels || text.size() < 2 || text.size() > kMaxEmbeddedBytes ||
      text.front() != '{' || text.back() != '}')
    return std::nullopt;
  bool too_deep = false;
  J inner = J::parse(
      text,
      [&](int depth, typename J::parse_event_t, J&) {
        if (depth > kMaxEmbeddedDepth) too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep || !inner.is_object()) return std::nullopt;
  return J(Dump(MaskForLog(inner, level + 1)));
}

template <class J>
J MaskForLog(const J& j, int level) {
  return cvnlib::MaskJsonWith(j, [level](const std::string& key, const J& v) -> std::optional<J> {
    const std::string lower = Lower(key);
    if (IsCardNumberKey(lower) && v.is_string())
      return J(cvnlib::MaskPan(v.template get<std::string>()));
    if (IsSecretKey(key, lower) && !v.is_null())
      return v.is_string() ? J(cvnlib::MaskValue(v.template get<std::string>())) : J("****");
    if (v.is_string())
      return MaskedEmbeddedObject<J>(v.template get_ref<const typename J::string_t&>(), level);
    return std::nullopt;
  });
}

constexpr const char* kLineRequest = "*** [%s]-RequestJSON : %+v\n";
constexpr const char* kLineUnlisted = "Error-Response *** : %+v\n";

// The lock refusal goes out in the internal-result form, not the envelope.
ojson LockRefusal(const cvnlib::BaseErrorType& err) {
  ojson msg = ojson::object();
  msg["body"] = err.Message;
  msg["code"] = err.Code;
  ojson j = ojson::object();
  j["status_code"] = data::StatusNG;
  j["msg"] = std::move(msg);
  return j;
}

}  // namespace

std::string LogJSONText(const ojson& value) { return Dump(MaskForLog(value)); }
std::string LogJSONText(const nlohmann::json& value) { return Dump(MaskForLog(value)); }

std::string CallerProgramName(const Context& c) {
  std::string name = c.Header(kHeaderProgramName);
  if (name.empty()) name = c.Header(kHeaderProgramNameAlt);
  return name;
}

cvnlib::Err CheckCallerProgramName(std::string_view name) {
  return checkProgramName(name, kHeaderProgramName);
}

void IndexView(Context& c) {
  ServiceRequest in;
  in.Started = platform::GetClock().SteadyNow();

  // Decoding: a body that is no request envelope is refused before anything else happens.
  data::BaseOperationReqJSON req;
  {
    ojson body;
    try {
      body = platform::DecodeOrderedJson(c.Body());
    } catch (const std::exception& e) {
      c.String(400, e.what());
      return;
    }
    if (const std::string why = data::DecodeRecord(body, req); !why.empty()) {
      c.String(400, why);
      return;
    }
  }
  in.ServiceName = req.ServiceName;
  in.ServiceParams = req.ServiceParams;
  cvnlib::LOGInfo(kLineRequest, req.ServiceName, LogJSONText(data::EncodeRecord(req)));

  data::OperationLockGuard lock(req.ServiceName);
  if (!lock.Owns()) {
    // The lock belongs to the operation in progress and stays with it.
    c.JSON(200, LockRefusal(*lock.Error()));
    return;
  }
  // From here the guard releases the lock on every way out, also when a service throws (the
  // server then answers 500).
  ojson reply;
  data::GlCurrentProc().Update([&](data::CurrentProc& p) { p.ServiceName = req.ServiceName; });

  const ojson cvRefNo =
      req.ServiceParams.is_object() ? req.ServiceParams.value("cv_ref_no", ojson()) : ojson();
  in.ProgramName = CallerProgramName(c);
  if (auto err = checkCvRefNoParams(cvRefNo)) {
    reply = data::ToJSON(ErrorToResponse(*err));
  } else if (auto bad = CheckCallerProgramName(in.ProgramName)) {
    reply = data::ToJSON(ErrorToResponse(*bad));
  } else {
    if (const ServiceFn* service = FindService(req.ServiceName)) {
      reply = (*service)(in);
    } else {
      reply = UnlistedServiceReply(req.ServiceName);
      cvnlib::LOGError(kLineUnlisted, LogJSONText(reply));
    }
  }
  c.JSON(200, reply);
}

void AddIndexRoutes(Router& router) { router.POST("/", IndexView, "IndexView"); }

}  // namespace app::api
