/*
 * Routes host calls through one core function, which builds the request, hands it to the shared
 * transport and turns transport failures, HTTP statuses and unreadable replies into coded errors.
 * The token wrappers first call GetAccessToken, which comes back into the core through
 * GetCorvaneHTTPResponse with an empty token. That plain wrapper must therefore never fetch a
 * token itself, or it would re-enter GetAccessToken while its mutex is held. The sealing wrapper
 * also encrypts the body under the current terminal's host key and opens the reply with the same
 * key.
 */
#include "app/backend/host_client.hpp"

#include <exception>

#include "app/backend/access_token.hpp"
#include "app/crypto/envelope.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"

namespace app::backend {

namespace {

constexpr const char* kContentJSON = "application/json";
constexpr const char* kContentForm = "application/x-www-form-urlencoded";
constexpr const char* kReadBodyText =
    "Интернэт сүлжээний алдаа. Интернэтээ шалгаад дахин оролдоно уу!";

struct StatusRow {
  long status;
  const char* code;
  const char* argument;
};
// The listed statuses; 500 and 502 to 504 are formed from the status.
constexpr StatusRow kStatusTable[] = {
    {400, "HTTP_400", "400 Bad Request !!!"},
    {401, "HTTP_401", "401 Authorization !!!"},
    {403, "HTTP_403", "403 Access Denied"},
    {404, "HTTP_404", "404 Not Found"},
    {405, "HTTP_405", "405 Wrong Method Not allowed"},
};

// Guarantees one slash between host and path: "ping" becomes "/ping", an empty path becomes "/",
// and "/ping" stays as it is.
std::string JoinPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/" + std::string(path);
  return std::string(path);
}

}  // namespace

// The comparison is exact and runs on the path before JoinPath touches it, so "ping" without its
// slash gets 90 s although it reaches the same URL as "/ping".
std::chrono::milliseconds DefaultTimeout(std::string_view path) {
  if (path == kPathAccessToken || path == kPathPing) return kShortTimeout;
  return kDefaultTimeout;
}

// The codes matter beyond logging: GetAccessToken falls back to a password grant only on
// "HTTP_400" and "HTTP_401". Examples: 401 is found in the table, 502 gives "HTTP_502" with the
// server error text, 204 gives no error.
cvnlib::Err StatusError(long status) {
  for (const auto& row : kStatusTable)
    if (row.status == status) return cvnlib::NewErrByCode(row.code, row.argument);
  // 501 is outside this range and takes the generic text below, still with the code "HTTP_501".
  if (status == 500 || (status >= 502 && status <= 504))
    return cvnlib::NewErrByCode(cvnlib::Format("HTTP_%d", status),
                                cvnlib::Format("Server Error Status: %d", status));
  // Every other status of 300 and above is a failure too, never a silent success.
  if (status >= 300 || status < 200)
    return cvnlib::NewErrByCode(cvnlib::Format("HTTP_%d", status),
                                cvnlib::Format("HTTP Status %d", status));
  return std::nullopt;
}

// The error code tells how far the call got: "008" means nothing was sent, "503" that the
// transport failed, "HTTP_nnn" that the host answered with a failing status, and "009" that a 200
// reply could not be read or decoded.
cvnlib::Err GetCorvaneHTTPBackend(const nlohmann::ordered_json* body, const Form* form,
                                  std::string_view path, std::chrono::milliseconds timeout,
                                  std::string_view token, const JsonOut& out,
                                  const std::source_location& where) {
  const bool debug = util::GlBackendHTTPDebug();
  const std::string scheme = util::GlScheme();
  const std::string host = util::GlRunServer();
  const std::string fullURL = cvnlib::Format("%s://%s%s", scheme, host, JoinPath(path));

  util::HttpRequest req;
  req.url = fullURL;
  req.timeout = timeout;
  try {
    if (form != nullptr) {
      req.method = "POST";
      req.body = util::FormEncode(*form);
      req.headers.Set("Content-Type", kContentForm);
    } else if (body != nullptr) {
      req.method = "POST";
      req.body = body->dump();
      req.headers.Set("Content-Type", kContentJSON);
      if (debug)
        cvnlib::LOGDebug("*** GetCorvaneHTTPResponse fullURL : [%s] POSTDataJSON : %s\n", fullURL,
                         cvnlib::MaskJson(*body).dump());
    }
  } catch (const std::exception& e) {  // a body that cannot be encoded (bad UTF-8)
    cvnlib::LOGError("NewRequest Error fullURL : %s %+v", fullURL, std::string(e.what()));
    return cvnlib::NewErrByCode("008");
  }
  std::string why;
  // Checked before sending, so a malformed host name ends as "008" and does not mark the internet
  // connection as down, as a transport failure would.
  if (!util::ValidURL(fullURL, &why)) {
    cvnlib::LOGError("NewRequest Error fullURL : %s %+v", fullURL, why);
    return cvnlib::NewErrByCode("008");
  }

  req.headers.Set("Backend-Address", cvnlib::Format("%s://%s", scheme, host));
  SetRequestHeader(req.headers);
  // The version check goes out without a bearer token even when the caller passes one.
  if (path != kPathCheckVersion && !token.empty())
    req.headers.Set("Authorization", "Bearer " + std::string(token));
  if (debug) cvnlib::LOGDebug("SetRequestHeader %+v\n", util::HeadersDebugText(req.headers));

  util::HttpReply reply;
  std::string failure;
  // A failing HTTP status is not a failure here, because it arrives as a reply; only a failed Send
  // clears the internet status.
  if (!util::GlHTTPTransport()->Send(req, &reply, &failure)) {
    if (debug) cvnlib::LOGError("HTTP Err: %s", failure);
    data::GlDeviceInfo().SetLinvarInternetStatus(false);
    return cvnlib::NewErrByCode("503", cvnlib::Format("HTTP Err: %s", failure));
  }

  // The status is judged before body_error, so a failing status keeps its own code even if its
  // body broke off. A 204 returns success with `out` untouched.
  if (reply.status != 200) {
    cvnlib::Err err = StatusError(reply.status);
    if (err && debug) cvnlib::LOGError("HTTP Resp Status Code Err: %d", reply.status);
    return err;  // other 2xx: success, nothing decoded
  }
  if (!reply.body_error.empty()) {
    if (debug) cvnlib::LOGError("Read Body Err: %s", reply.body_error);
    return cvnlib::NewErrByCode("009", kReadBodyText);
  }
  if (debug && cvnlib::LogEnabled(cvnlib::LogLevel::Debug)) {
    cvnlib::LOGDebug("%s (RESP): %s", fullURL, util::MaskedJSONText(reply.body));
    cvnlib::LOGDebug("Call stack %s", cvnlib::GetFileAndLine(where));
  }
  // A caller that wants no reply data succeeds on any readable 200 body, even one that is not
  // JSON.
  if (out.empty()) return std::nullopt;
  nlohmann::ordered_json value;
  std::string decodeError;
  // Bad JSON is reported by the return value, while a value of the wrong shape makes Decode throw;
  // both end in the same "009" error below.
  bool decoded = util::ParseFirstJSON(reply.body, &value, &decodeError);
  if (decoded) {
    try {
      out.Decode(value);
    } catch (const std::exception& e) {
      decoded = false;
      decodeError = e.what();
    }
  }
  if (!decoded) {
    const std::string text = cvnlib::Format("*** decErr Err: %s", decodeError);
    if (debug) cvnlib::LOGError("%s", text);
    return cvnlib::NewErrByCode("009", text);
  }
  return std::nullopt;
}

cvnlib::Err GetCorvaneHTTPResponse(const nlohmann::ordered_json* body, const Form* form,
                                   std::string_view path, std::string_view token,
                                   const JsonOut& out, const std::source_location& where) {
  return GetCorvaneHTTPBackend(body, form, path, DefaultTimeout(path), token, out, where);
}

// `timeout` covers only the final request. A token grant before it runs under its own 5 s limit,
// and a refused refresh adds a second grant, so a 60 s call can take about 70 s, plus any wait for
// another caller's refresh.
cvnlib::Err GetCorvaneHTTPResponseTimeoutWithToken(const nlohmann::ordered_json* body,
                                                   const Form* form, std::string_view path,
                                                   std::chrono::milliseconds timeout,
                                                   const JsonOut& out,
                                                   const std::source_location& where) {
  std::string token;
  if (auto err = GetAccessToken(false, token, where)) {
    cvnlib::LOGError("accessToken Err: %s", err->Error());
    return err;
  }
  return GetCorvaneHTTPBackend(body, form, path, timeout, token, out, where);
}

// An empty name stands for the bridge's own terminal and passes without a lookup.
cvnlib::Err CheckSubTerminalProgram(std::string_view prgName) {
  if (prgName.empty() || data::FindCvOtherSetting(prgName)) return std::nullopt;
  cvnlib::LOGError("Sub terminal program [%s] is not registered", std::string(prgName));
  return cvnlib::NewErrByCode("003", cvnlib::Format("Sub Terminal [%s] Not Registered", prgName));
}

// Id and key must belong to the same terminal, since the id travels in the envelope beside the
// data sealed with that key. A sub-terminal program has both in its map entry; the bridge's own id
// is in the configuration and its key in the registration data.
cvnlib::Err CurrentHostKey(std::string& terminalId, std::string& hostKey) {
  const data::CurrentProc proc = data::GlCurrentProc().Snapshot();
  if (!proc.PrgName.empty()) {
    const auto entry = data::FindCvOtherSetting(proc.PrgName);
    if (!entry) return CheckSubTerminalProgram(proc.PrgName);
    terminalId = entry->TerminalID;
    hostKey = entry->NetEncKey;
    return std::nullopt;
  }
  terminalId = data::ReadConfig().AppSettings.TerminalID;
  hostKey = data::GlCvSettingData().NetEncKey;
  return std::nullopt;
}

cvnlib::Err GetCorvaneHTTPResponseTimeoutWithTokenAndEncryption(
    const nlohmann::ordered_json* body, const Form* form, std::string_view path,
    std::chrono::milliseconds timeout, const JsonOut& out, const std::source_location& where) {
  const data::CurrentProc proc = data::GlCurrentProc().Snapshot();
  // An unknown sub-terminal program fails here, before a token grant with empty credentials
  // could be sent for it.
  if (auto err = CheckSubTerminalProgram(proc.PrgName)) return err;

  std::string token;
  if (auto err = GetAccessToken(false, token, where)) {
    cvnlib::LOGError("accessToken Err: %s", err->Error());
    return err;
  }
  // Only ServiceData is encrypted; the reference number and terminal id are set as plain members
  // beside it.
  HdrISOJSON envelope;
  envelope.CvRefNo = proc.CvRefNo;
  std::string hostKey;
  if (auto err = CurrentHostKey(envelope.TerminalID, hostKey)) return err;

  // A missing body is sealed as JSON null, so without a form the call is still a POST carrying an
  // envelope.
  const nlohmann::ordered_json plain = body != nullptr ? *body : nlohmann::ordered_json();
  if (auto err = crypto::EncryptIsoJSONv3(plain, hostKey, envelope.ServiceData)) {
    cvnlib::LOGError("ISO encrypt Error : %s", err->Error());
    return cvnlib::NewErrByCode("003", cvnlib::Format("ISO encrypt Error : %s", err->Error()));
  }

  nlohmann::ordered_json sealed = envelope;
  RemoteCRResp resp;
  if (auto err =
          GetCorvaneHTTPBackend(&sealed, form, path, timeout, token, JsonOut::Into(resp), where)) {
    cvnlib::LOGError("Backend Error: %s", err->Error());
    return err;
  }
  // HTTP 200 alone is not acceptance: any StatusCode other than StatusOK becomes the host's
  // message error, and iso_data_1 is not opened.
  if (resp.StatusCode != data::StatusOK) return HostMessageError(resp.Msg);

  nlohmann::ordered_json opened;
  // The reply is opened even when `out` is empty, so one that does not decrypt under the host key
  // fails the call. A decryption error keeps its own code; opened data that does not fit `out`
  // gives "301".
  cvnlib::Err err = crypto::DecryptIsoJSONv3(resp.IsoData1, hostKey, opened);
  if (!err && !out.empty()) {
    try {
      out.Decode(opened);
    } catch (const std::exception& e) {
      err = cvnlib::NewErrByCode("301", "Fail");
      cvnlib::LOGError("JSON Panic : %s", std::string(e.what()));
    }
  }
  if (err) {
    cvnlib::LOGError("DecryptIsoJSONv3 Error : %s", err->Error());
    return err;
  }
  return std::nullopt;
}

// Belongs before the first host call, because token grants take client_id and client_secret from
// these settings.
void InitHostClients() { util::LoadHostClientSettingsFromEnv(); }

}  // namespace app::backend
