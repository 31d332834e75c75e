/*
 * Finds a host base address that answers, sends single requests to it without a bearer token, and
 * builds the result report and the sale completion on top. Control runs from RegisterFeedback or
 * CompleteTranasction through PostData to SendRemoteData, which pings by way of ServerChange
 * before the request itself goes out. The request types become JSON through their to_json
 * functions once the sealed member is filled in. The two failover addresses are shared state under
 * a mutex of their own. Failures come back as error values whose code tells the stage, such as
 * "URL", "HTTP" or "Encrypt".
 */
#include "app/util/host_helpers.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>

#include "app/crypto/envelope.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "cvnlib/mask.hpp"
#include "platform/random.hpp"

namespace app::util {

namespace {

constexpr const char* kContentJSON = "application/json";
constexpr const char* kContentForm = "application/x-www-form-urlencoded";
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// Guards both addresses below; the getters return copies, so no caller holds a reference to a
// string that another thread is assigning.
std::mutex g_backends_mu;
std::string g_backend1, g_backend2;

struct StatusRow {
  long status;
  const char* code;
  const char* argument;
};
// Statuses with a fixed text. 405 is handled apart in SendRemoteData because its message carries
// the method.
constexpr StatusRow kRemoteStatusTable[] = {
    {400, "HTTP_400", "400 Bad Request !!!"},    {401, "HTTP_401", "401 Authorization !!!"},
    {403, "HTTP_403", "403 Access Denied"},      {500, "HTTP_500", "500 Server Problem"},
    {502, "HTTP_502", "502 Techinical Problem"}, {504, "HTTP_504", "504 Server Timeout"},
};

bool IsMethodToken(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

std::string Rfc3339Utc(platform::Clock::WallTime t) {
  // A default-constructed time counts as not set and is written as year 1, so the epoch itself
  // cannot be expressed.
  if (t == platform::Clock::WallTime{}) return kZeroTime;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  const std::chrono::sys_seconds s{secs};
  // Splits the time into a date and the rest of that day: 90061 s is day 1 plus 3661 s, giving
  // 1970-01-02T01:01:01Z. Fractions of a second are already gone.
  const auto day = std::chrono::floor<std::chrono::days>(s);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{s - day};
  return cvnlib::Format("%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        hms.hours().count(), hms.minutes().count(),
                        static_cast<int64_t>(hms.seconds().count()));
}

// One GET of base + "/ping" with a client of its own: a fresh connection, 2 s to connect.
bool Ping(const std::string& base, HttpReply* reply, std::string* error) {
  CurlTransport::Options o;
  o.keep_alive = false;
  o.max_idle = 0;
  o.connect_timeout = kPingConnectTimeout;
  CurlTransport client(o);
  HttpRequest req;
  req.url = base + "/ping";
  req.timeout = kPingTimeout;
  // True means only that a reply came, whatever its status, so the caller must still look at
  // reply->status.
  return client.Send(req, reply, error);
}

}  // namespace

std::string GlPubIsojsonBackend1() {
  std::lock_guard<std::mutex> lk(g_backends_mu);
  return g_backend1;
}
std::string GlPubIsojsonBackend2() {
  std::lock_guard<std::mutex> lk(g_backends_mu);
  return g_backend2;
}
void SetGlPubIsojsonBackends(std::string backend1, std::string backend2) {
  std::lock_guard<std::mutex> lk(g_backends_mu);
  g_backend1 = std::move(backend1);
  g_backend2 = std::move(backend2);
}

cvnlib::Err ServerChange(std::string& base) {
  // Cleared first, so that after any error the caller holds an empty base and not an earlier
  // address.
  base.clear();
  const std::string main = HostBaseAddress();
  HttpReply reply;
  std::string error;
  if (!Ping(main, &reply, &error)) {
    cvnlib::LOGError("Backend Send ERR %s %s", error, main + "/ping");
    return cvnlib::NewErrByCode("005", "Connection Error %s, %+v", error);
  }
  // Another status than 200 moves on to the failover addresses: with 503 here and 200 from the
  // first of them, base becomes that first one.
  if (reply.status == 200) {
    base = main;
    return std::nullopt;
  }
  // A failover address must be https (the transport refuses anything else), so a health
  // reply cannot send the bridge's requests to a plain-text host.
  for (const std::string& alt : {GlPubIsojsonBackend1(), GlPubIsojsonBackend2()}) {
    // Both addresses were copied before the loop began, so a change made meanwhile counts from the
    // next search. An empty address gives the URL "/ping", which the transport refuses, and that
    // ends the search too.
    if (!Ping(alt, &reply, &error)) {
      cvnlib::LOGError("doErr %v", error);
      return cvnlib::NewErrByCode("005", "Connection Error %s, %+v", error);
    }
    if (reply.status == 200) {
      base = alt;
      return std::nullopt;
    }
  }
  return cvnlib::NewErrByCode("005", "Connection Error %s %s", reply.status_line);
}

cvnlib::Err SendRemoteData(std::string_view path, std::string_view method,
                           const nlohmann::ordered_json* body,
                           const std::map<std::string, std::string>* form, const JsonOut& out,
                           std::chrono::milliseconds timeout) {
  const bool debug = GlHTTPReqDebug();
  if (debug) cvnlib::LOGDebug("Sending %s %s", std::string(method), std::string(path));
  std::string base;
  // Every request is preceded by at least one ping. The search's own "005" is replaced here, so
  // callers see HTTP_500 when no address answers.
  if (auto err = ServerChange(base); err || base.empty())
    return cvnlib::NewErrByCode("HTTP_500", "500 Server Problem");

  HttpRequest req;
  req.method = std::string(method);
  // The path is appended as it stands: it must begin with a slash and already be escaped.
  req.url = cvnlib::Format("%s%s", base, path);
  req.timeout = timeout;
  if (!IsMethodToken(method))
    return cvnlib::NewErrByCode("URL", "%s", cvnlib::Format("net/http: invalid method %q", method));
  // dump() throws on a string that is not valid UTF-8; the handler turns that into a "URL" error
  // before anything is sent.
  try {
    if (body != nullptr) {
      req.body = body->dump();
      if (debug) cvnlib::LOGDebug("Remote REQ: %s", cvnlib::MaskJson(*body).dump());
      req.headers.Set("Content-Type", kContentJSON);
    } else if (method == "POST" && form != nullptr) {
      req.body = FormEncode(*form);
      if (debug) cvnlib::LOGDebug("Remote REQ: %s", FormEncode(cvnlib::MaskStringMap(*form)));
      req.headers.Set("Content-Type", kContentForm);
    }
  } catch (const std::exception& e) {
    return cvnlib::NewErrByCode("URL", "%s", std::string(e.what()));
  }
  std::string why;
  // Send would refuse a bad URL as well, but checking it here reports the code "URL" instead of
  // "HTTP".
  if (!ValidURL(req.url, &why)) return cvnlib::NewErrByCode("URL", "%s", why);
  SetRequestHeader(req.headers);

  HttpReply reply;
  std::string failure;
  if (!GlRemoteTransport()->Send(req, &reply, &failure))
    return cvnlib::NewErrByCode("HTTP", "%s", failure);
  if (debug) cvnlib::LOGDebug("data.GlHTTPReqDebug RESP: %s", reply.status_line);

  if (reply.status == 200) {
    // The status arrived but the body broke off or was too large, so what was collected must not
    // be parsed.
    if (!reply.body_error.empty()) return cvnlib::NewErrByCode("HTTP", "Read %s", reply.body_error);
    if (debug)
      cvnlib::LOGDebug("Remote [%s] RESP:  %s", std::string(path), MaskedJSONText(reply.body));
    // A caller that wants no value gets success without the body being parsed, so even a reply
    // that is not JSON passes.
    if (out.empty()) return std::nullopt;
    nlohmann::ordered_json value;
    std::string decodeError;
    bool ok = ParseFirstJSON(reply.body, &value, &decodeError);
    if (ok) {
      try {
        // Decode may throw from a from_json function when a member has the wrong type; that is
        // reported just like a syntax error.
        out.Decode(value);
      } catch (const std::exception& e) {
        ok = false;
        decodeError = e.what();
      }
    }
    if (!ok) {
      if (debug) cvnlib::LOGDebug("Decode Error: %s", decodeError);
      return cvnlib::NewErrByCode("HTTP", "JSON_DECODE %s", decodeError);
    }
    return std::nullopt;
  }
  for (const auto& row : kRemoteStatusTable)
    if (row.status == reply.status) return cvnlib::NewErrByCode(row.code, row.argument);
  if (reply.status == 405)
    return cvnlib::NewErrByCode("HTTP_405", "405 Wrong Method %s Not allowed", std::string(method));
  // Any other failure status is an error too, not a success with nothing decoded.
  if (reply.status >= 300)
    return cvnlib::NewErrByCode(cvnlib::Format("HTTP_%d", reply.status),
                                cvnlib::Format("HTTP Status %d", reply.status));
  // What is left is a status below 300 other than 200, such as 204: success, with out not decoded.
  return std::nullopt;
}

cvnlib::Err PostData(std::string_view path, const nlohmann::ordered_json* body, const JsonOut& out,
                     std::chrono::milliseconds timeout) {
  cvnlib::Err err = SendRemoteData(path, "POST", body, nullptr, out, timeout);
  if (err && (err->Code == "HTTP_401" || err->Code == "HTTP_403")) {
    cvnlib::LOGDebug("**** Call RefreshToken PsotData **** :%s", err->Code);
    // The second result is final, so a request is sent at most twice. ServerChange runs again too,
    // so the repeat may go to another address.
    err = SendRemoteData(path, "POST", body, nullptr, out, timeout);
  }
  return err;
}

void to_json(nlohmann::ordered_json& j, const RemoteCRReq& v) {
  j = nlohmann::ordered_json::object();
  j["cv_ref_no"] = v.CvRefNo;
  if (!v.TerminalID.empty()) j["terminal_id"] = v.TerminalID;
  if (!v.ServiceData.empty()) j["service_data"] = v.ServiceData;
  j["start_time"] = Rfc3339Utc(v.StartTime);
  if (!v.StartCmd.empty()) j["start_cmd"] = v.StartCmd;
}

void to_json(nlohmann::ordered_json& j, const SaleCompleteReq& v) {
  j = nlohmann::ordered_json::object();
  j["terminal_id"] = v.TerminalID;
  j["cv_ref_no"] = v.CvRefNo;
  j["trace_no"] = v.TraceNo;
  j["ddtd"] = v.Ddtd;
  j["service_data"] = v.ServiceData;
}

void to_json(nlohmann::ordered_json& j, const RemoteResponse& v) {
  j = nlohmann::ordered_json::object();
  nlohmann::ordered_json ret = nlohmann::ordered_json::object();
  // Ret holds json and the target is ordered_json, two types with different object containers, so
  // each value is carried over as text.
  for (const auto& [k, x] : v.Ret) ret[k] = nlohmann::ordered_json::parse(x.dump());
  j["ret"] = ret;
  j["status_code"] = v.StatusCode;
  if (!v.Msg.empty()) j["msg"] = v.Msg;
}

void from_json(const nlohmann::ordered_json& j, RemoteResponse& v) {
  if (!j.is_object()) throw std::invalid_argument("json: reply is not an object");
  // A member that is absent or null leaves v as it was, and keys already in v.Ret stay unless the
  // reply names them again.
  if (auto it = j.find("ret"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("json: ret is not an object");
    for (const auto& [k, x] : it->items()) v.Ret[k] = nlohmann::json::parse(x.dump());
  }
  if (auto it = j.find("status_code"); it != j.end() && !it->is_null())
    v.StatusCode = it->get<std::string>();
  if (auto it = j.find("msg"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("json: msg is not an object");
    for (const auto& [k, x] : it->items()) v.Msg[k] = x.get<std::string>();
  }
}

cvnlib::Err RegisterFeedback(std::string_view id,
                             const std::map<std::string, nlohmann::ordered_json>& fields) {
  const data::CurrentProc proc = data::GlCurrentProc().Snapshot();
  const data::InitTrcRespJSON reg = data::GlCvSettingData();
  std::map<std::string, nlohmann::ordered_json> m;  // keys in ascending order, as sent
  m["_id"] = id.empty() ? proc.HostID : std::string(id);
  // Runs after the id is set, so a field that is itself called "_id" replaces it.
  for (const auto& [k, v] : fields) m[k] = v;
  // ordered_json keeps insertion order, so filling it from the map fixes the order of the sealed
  // text: "Amount", then "_id", then "amount", by byte value.
  nlohmann::ordered_json plain = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) plain[k] = v;

  RemoteCRReq req;
  req.CvRefNo = proc.CvRefNo;
  req.TerminalID = reg.TerminalID;
  // Sealing comes before the request is turned into JSON, since body is a copy and would miss a
  // later ServiceData. If it fails, nothing is sent.
  if (auto err = crypto::EncryptIsoJSONv3(plain, reg.NetEncKey, req.ServiceData))
    return cvnlib::NewErrByCode("Encrypt", "Encrypt Err %s", err->Error());

  const nlohmann::ordered_json body = req;
  RemoteCRResp resp;
  if (auto err = PostData(kPathRegister, &body, JsonOut::Into(resp), kRegisterTimeout)) {
    cvnlib::LOGError("Remote Connect Failed %v", err->Error());
    return err;
  }
  return std::nullopt;
}

cvnlib::Err CompleteTranasction(std::string_view cvRefNo, std::string_view traceNo,
                                std::string_view billId, RemoteResponse& reply) {
  SaleCompleteReq r;
  r.TerminalID = data::ReadConfig().AppSettings.TerminalID;
  r.CvRefNo = std::string(cvRefNo);
  r.TraceNo = std::string(traceNo);
  r.Ddtd = std::string(billId);
  std::string sealed;
  // r is sealed while its ServiceData is still empty, so the sealed copy contains an empty
  // service_data. The result goes to a separate string and joins the clear members afterwards.
  if (auto err = crypto::EncryptIsoJSONv3(nlohmann::ordered_json(r),
                                          data::GlCvSettingData().NetEncKey, sealed))
    return cvnlib::NewErrByCode("Encrypt", "Encrypt Err %s", err->Error());
  r.ServiceData = sealed;
  const nlohmann::ordered_json body = r;
  // Success means the exchange worked and the reply decoded; the host's own status_code is left in
  // reply for the caller to judge.
  if (auto err = PostData(kPathComplete, &body, JsonOut::Into(reply), kCompleteTimeout)) {
    cvnlib::LOGError("Remote Connect Failed %v", err->Error());
    return err;
  }
  return std::nullopt;
}

std::string StructToJSON(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::optional<cvnlib::Bytes> GetRandom(size_t n) {
  cvnlib::Bytes out(n);
  std::string error;
  const size_t got = platform::GetRandomSource().SecureBytes(out.data(), n, &error);
  // A short count and an error text each count as failure, so a partly filled buffer is never
  // handed out.
  if (got != n || !error.empty()) {
    cvnlib::LOGDebug("size %d error: %s", got, error);
    return std::nullopt;
  }
  return out;
}

void JsonMarshalAndPrint(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    // The text is complete before anything is printed, so a value that cannot be encoded leaves
    // standard output untouched.
    text = value.dump(4);
  } catch (const std::exception& e) {
    cvnlib::LOGDebug("Json Builder Fail %s", std::string(e.what()));
    return;
  }
  std::cout << text << '\n' << std::flush;
}

}  // namespace app::util
