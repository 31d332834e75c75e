// The HTTPS plumbing every client of the processing host shares: the transport seam with its
// libcurl implementation and connection pools, the client settings (host names by run mode,
// trusted CA file, OAuth client credentials), the bridge's standard request headers, the
// sealed-envelope records and the error made from a host's failure message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cvnlib/errors.hpp"

namespace app::util {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// --- settings ---

// The settings of the host clients. The host names and the client credentials come from the
// host's operator; the client secret is never written to a log.
struct HostClientSettings {
  std::string production_host = "api.linvarro.corvane.mn";
  std::string staging_host = "stage-api.linvarro.corvane.mn";
  // Extra trusted roots (PEM) besides the system's; certificate checks are never switched off.
  std::string ca_file;
  std::string client_id;      // 40 letters and digits
  std::string client_secret;  // 128 letters and digits
};

HostClientSettings GetHostClientSettings();
void SetHostClientSettings(HostClientSettings settings);

// The environment variables that override the settings at start.
inline constexpr const char* kEnvProductionHost = "LINVARRO_PRODUCTION_HOST";
inline constexpr const char* kEnvStagingHost = "LINVARRO_STAGING_HOST";
inline constexpr const char* kEnvCaFile = "LINVARRO_HOST_CA_FILE";
inline constexpr const char* kEnvClientId = "LINVARRO_CLIENT_ID";
inline constexpr const char* kEnvClientSecret = "LINVARRO_CLIENT_SECRET";
// Applies the variables that are set (and not empty) to the settings. The settings read them
// once by themselves before their first use; a later SetHostClientSettings replaces them.
void LoadHostClientSettingsFromEnv();

// The processing host of a run mode: production for "PROD", staging for every other mode.
std::string HostNameForRunMode(std::string_view runMode);

// GlScheme and GlRunServer: the base address of the processing host. Start-up sets it once;
// until then GlRunServer is the host of the build's run mode.
std::string GlScheme();
std::string GlRunServer();
void SetGlRunServer(std::string scheme, std::string host);
// "%s://%s" of the two.
std::string HostBaseAddress();

// The request and reply debug switches of the host clients; both on until the service start
// turns them off outside run mode "DEV".
bool GlHTTPReqDebug();
bool GlBackendHTTPDebug();
void SetHostDebugSwitches(bool httpReqDebug, bool backendHttpDebug);

// --- headers ---

// Caller values that the host's headers carry. A calling program's name is a product name:
// 64 bytes hold any real one (32 Cyrillic letters), keep the Program-Name header (with the
// mode and a sub-terminal name) far below the hosts' limits on one header line, and fit a
// terminal text element. A reference number has the till's rule of 18 bytes.
inline constexpr size_t kProgramNameMaxBytes = 64;
inline constexpr size_t kCvRefNoHeaderMaxBytes = 18;

// Valid UTF-8 without control characters (C0, DEL, C1); true for "".
bool IsPrintableText(std::string_view s);
// `s` without its control bytes, cut to at most `maxBytes` bytes between characters: a value
// that passed its check where it came in is unchanged.
std::string BoundedHeaderText(std::string_view s, size_t maxBytes);

// Request headers where setting a name replaces every earlier value of the same name, names
// compared without regard to case. Control bytes (CR, LF, NUL, ...) are dropped from names and
// values as they are set, so no value can add a header or end the request head.
class HeaderList {
 public:
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The value, empty when the header is not set.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const HttpHeaders& items() const { return items_; }

 private:
  HttpHeaders items_;
};

// Sets the bridge's standard headers (user agent, versions, program, terminal and date-time
// headers) from the configuration and the current operation.
void SetRequestHeader(HeaderList& headers);
// The same appended to a plain list (the log upload's hook).
void SetRequestHeader(HttpHeaders* headers);

// "map[Name:[value] ...]" of the headers with the Authorization value masked (its scheme word
// kept).
std::string HeadersDebugText(const HeaderList& headers);

// --- transport ---

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0: none
};

struct HttpReply {
  long status = 0;
  std::string status_line;  // "503 Service Unavailable" of the final reply
  std::string body;
  // Non-empty when the reply's status arrived but its body could not be read whole.
  std::string body_error;
};

// One request to a host. Send returns false with the failure's text when no reply came
// (connection refused, TLS failure, time-out before the status, redirect refused).
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  [[nodiscard]] virtual bool Send(const HttpRequest& request, HttpReply* reply,
                                  std::string* error) = 0;
};

// The libcurl transport: HTTPS only (redirects too), the host's certificate and name always
// verified against the system's roots plus the configured CA file, no proxy whatever the
// environment says, no compressed replies asked for, HTTP/1.1, at most 10 redirects.
// Connections are kept in a pool of handles shared by every call of the transport.
class CurlTransport : public HttpTransport {
 public:
  struct Options {
    size_t max_idle = 10;                          // idle connections kept in total
    std::chrono::seconds idle_timeout{60};         // an idle connection is dropped after this
    std::chrono::milliseconds connect_timeout{0};  // 0: bounded by the request's time-out only
    bool keep_alive = true;                        // false: a fresh connection per request
  };

  CurlTransport();
  explicit CurlTransport(Options options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  [[nodiscard]] bool Send(const HttpRequest& request, HttpReply* reply,
                          std::string* error) override;

  // Idle handles in the pool (tests).
  size_t IdleCount() const;

 private:
  struct Handle;
  std::unique_ptr<Handle> Take();
  void Give(std::unique_ptr<Handle> h);

  Options options_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

// The pool of the host client (GlHTTPTransport) and the pool of the request client of the host
// helpers; each can be replaced (tests), nullptr restoring the default. Returns the previous.
std::shared_ptr<HttpTransport> GlHTTPTransport();
std::shared_ptr<HttpTransport> SetGlHTTPTransport(std::shared_ptr<HttpTransport> transport);
std::shared_ptr<HttpTransport> GlRemoteTransport();
std::shared_ptr<HttpTransport> SetGlRemoteTransport(std::shared_ptr<HttpTransport> transport);

// Checks a URL as the transport would take it; false with the reason otherwise.
bool ValidURL(std::string_view url, std::string* why);

// "k1=v1&k2=v2" with the keys in ascending order, keys and values percent-encoded.
std::string FormEncode(const std::map<std::string, std::string>& form);

// --- the first JSON value of a reply ---

// Parses the first JSON value of `text`; text after it is ignored. False with the parser's
// message when there is none.
bool ParseFirstJSON(std::string_view text, nlohmann::ordered_json* out, std::string* error);

// Where a reply is decoded to: a record or map with a from_json (unknown members ignored).
class JsonOut {
 public:
  JsonOut() = default;
  template <class T>
  static JsonOut Into(T& target) {
    JsonOut o;
    o.decode_ = [&target](const nlohmann::ordered_json& j) {
      if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
        target = j;
      } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        target = nlohmann::json::parse(j.dump());
      } else {
        if (j.is_null()) return;  // null leaves the value as it was
        j.get_to(target);
      }
    };
    return o;
  }
  bool empty() const { return !decode_; }
  // Throws on a value that does not fit.
  void Decode(const nlohmann::ordered_json& j) const { decode_(j); }

 private:
  std::function<void(const nlohmann::ordered_json&)> decode_;
};

// --- envelopes and host messages ---

// The sealed request envelope; every member left out when empty.
struct HdrISOJSON {
  std::string CvRefNo;      // cv_ref_no
  std::string TerminalID;   // terminal_id
  std::string ServiceData;  // service_data
  std::string IsoData;      // iso_data
};
void to_json(nlohmann::ordered_json& j, const HdrISOJSON& v);
void from_json(const nlohmann::ordered_json& j, HdrISOJSON& v);

// The reply to a sealed call.
struct RemoteCRResp {
  std::string StatusCode;   // status_code
  std::string IsoData1;     // ret.iso_data_1
  cvnlib::MessageData Msg;  // msg
};
void to_json(nlohmann::ordered_json& j, const RemoteCRResp& v);
void from_json(const nlohmann::ordered_json& j, RemoteCRResp& v);

// The error of a host reply that carries a failure in `msg`: its code ("301" when empty), body,
// module (the module name and "??" when empty), form error and level ("8" when empty).
cvnlib::BaseErrorType HostMessageError(const cvnlib::MessageData& msg);

// The value's JSON with the secret members masked, for debug lines; a text that is not JSON
// is shown as it is.
std::string MaskedJSONText(std::string_view text);

}  // namespace app::util
