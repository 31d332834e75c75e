/*
 * Builds the headers of host calls, carries requests over libcurl and converts host messages to
 * and from JSON. Callers fill a HeaderList with SetRequestHeader and hand the request to one of
 * two transport slots, each of which creates a CurlTransport on first use. Inside it, Send borrows
 * a handle with Take, collects the reply through two callbacks and returns the handle with Give.
 * Settings and the server override share one mutex, the slots another, and each transport locks
 * its own idle handles. Environment variables are applied before the settings are first read or
 * replaced, so values set by code then stay until the environment is loaded again.
 */
#include "app/util/host_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"
#include "cvnlib/strings.hpp"
#include "platform/clock.hpp"
#include "platform/json_decode.hpp"

namespace app::util {

namespace {

// --- wire constants ---
constexpr const char* kScheme = "https";
constexpr const char* kUserAgentFormat =
    "Corvane linvarro/%s (%s; %s; Build: %s; Terminal-Id: %s; Serial-No: %s)";
constexpr const char* kAgentOs = "windows";
constexpr const char* kAgentArch = "386";
constexpr const char* kAppName = "CvnProlin";
constexpr const char* kModelNotDefined = "NotDefined";
constexpr const char* kDateTimeFormat = "%04d-%02d-%02d %02d:%02d:%02d";
constexpr const char* kAuthorization = "Authorization";
constexpr const char* kMask = "****";
constexpr long kMaxRedirects = 10;
// A reply body larger than this is refused rather than held in memory.
constexpr size_t kMaxReplyBody = 64u << 20;

// Guards the three variables below. It is not recursive, so a function holding it must not call
// GetHostClientSettings or GlScheme.
std::mutex g_settings_mu;
HostClientSettings g_settings;
std::string g_scheme = kScheme;
std::optional<std::string> g_run_server;  // unset: the host of the build's run mode

// Atomic, so that each request can read the switches without taking the settings lock.
std::atomic<bool> g_http_req_debug{true};
std::atomic<bool> g_backend_http_debug{true};

// Reached from the transport's constructor and from ValidURL, because a URL may be checked before
// any transport exists. The once flag lets threads race to it.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string LocalDateTimeNow() {
  const platform::LocalTime t = platform::ToLocal(platform::GetClock().WallNow());
  return cvnlib::Format(kDateTimeFormat, t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Go-style method word of a transport error ("Get", "Post").
std::string MethodWord(std::string_view method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    w += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                  : std::tolower(static_cast<unsigned char>(c)));
  }
  return w;
}

}  // namespace

// --- settings ---

namespace {
// Call with g_settings_mu held.
void ApplyEnvLocked() {
  auto env = [](const char* name, std::string& into) {
    // A variable that is unset or empty leaves the present value alone, so the environment can
    // replace a setting but not blank it.
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') into = v;
  };
  env(kEnvProductionHost, g_settings.production_host);
  env(kEnvStagingHost, g_settings.staging_host);
  env(kEnvCaFile, g_settings.ca_file);
  env(kEnvClientId, g_settings.client_id);
  env(kEnvClientSecret, g_settings.client_secret);
}
// The environment is read once, before the first use of the settings.
std::once_flag g_env_once;
// Call with g_settings_mu held. ApplyEnvLocked takes no lock itself, which is what allows it to
// run inside this call.
void EnsureEnvLocked() { std::call_once(g_env_once, ApplyEnvLocked); }
}  // namespace

HostClientSettings GetHostClientSettings() {
  std::lock_guard<std::mutex> lk(g_settings_mu);
  EnsureEnvLocked();
  return g_settings;
}

void SetHostClientSettings(HostClientSettings settings) {
  std::lock_guard<std::mutex> lk(g_settings_mu);
  // Uses up the one automatic read of the environment first; otherwise the next reader would
  // trigger it and overwrite the settings stored here.
  EnsureEnvLocked();
  g_settings = std::move(settings);
}

void LoadHostClientSettingsFromEnv() {
  std::lock_guard<std::mutex> lk(g_settings_mu);
  EnsureEnvLocked();
  // Reads the environment again even if that was done before, so non-empty variables win over
  // values set by code since then.
  ApplyEnvLocked();
}

std::string HostNameForRunMode(std::string_view runMode) {
  const HostClientSettings s = GetHostClientSettings();
  // The comparison is exact: "prod", an empty mode or any other text selects the staging host.
  return runMode == "PROD" ? s.production_host : s.staging_host;
}

std::string GlScheme() {
  std::lock_guard<std::mutex> lk(g_settings_mu);
  return g_scheme;
}

std::string GlRunServer() {
  {
    // The lock ends with this block, because HostNameForRunMode takes the same mutex further down
    // and would deadlock.
    std::lock_guard<std::mutex> lk(g_settings_mu);
    if (g_run_server) return *g_run_server;
  }
  return HostNameForRunMode(data::GlRunMode());
}

void SetGlRunServer(std::string scheme, std::string host) {
  std::lock_guard<std::mutex> lk(g_settings_mu);
  g_scheme = std::move(scheme);
  // From here on the run mode no longer chooses the host. Even an empty host counts as set, since
  // the optional then holds a value.
  g_run_server = std::move(host);
}

std::string HostBaseAddress() { return cvnlib::Format("%s://%s", GlScheme(), GlRunServer()); }

bool GlHTTPReqDebug() { return g_http_req_debug.load(); }
bool GlBackendHTTPDebug() { return g_backend_http_debug.load(); }
void SetHostDebugSwitches(bool httpReqDebug, bool backendHttpDebug) {
  g_http_req_debug = httpReqDebug;
  g_backend_http_debug = backendHttpDebug;
}

// --- headers ---

bool IsPrintableText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (cvnlib::WellFormedUTF8Length(s, i) == 0) return false;
    const char32_t c = cvnlib::NextRune(s, i);
    // Refuses the C0 controls, tab and line breaks included, then DEL and the C1 range up to 0x9F.
    // Empty text passes.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

std::string BoundedHeaderText(std::string_view s, size_t maxBytes) {
  std::string out = cvnlib::WithoutControlBytes(s);
  if (out.size() <= maxBytes) return out;
  // With maxBytes 4, "abcé" has 5 bytes and the cut falls on the second byte of "é"; it moves back
  // to 3 and leaves "abc". out[cut] exists because the text is longer than maxBytes.
  size_t cut = maxBytes;
  // Back to the start of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

void HeaderList::Set(std::string_view name, std::string_view value) {
  // Values come from the terminal and the configuration too: a CR or LF would end the header
  // and start another one of the sender's choosing.
  std::string clean = cvnlib::WithoutControlBytes(name);
  // Removing the name first keeps one entry per name, whatever its case. A replaced header moves
  // to the end of the list.
  Del(clean);
  items_.emplace_back(std::move(clean), cvnlib::WithoutControlBytes(value));
}

void HeaderList::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return cvnlib::EqualFold(kv.first, name); });
}

std::string HeaderList::Get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (cvnlib::EqualFold(k, name)) return v;
  return std::string();
}

bool HeaderList::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& kv) { return cvnlib::EqualFold(kv.first, name); });
}

void SetRequestHeader(HeaderList& h) {
  // Both are taken once at the start, so all headers of a request describe the same configuration
  // and the same transaction.
  const data::SysConfigData cfg = data::ReadConfig();
  const data::CurrentProc proc = data::GlCurrentProc().Snapshot();
  const auto& app = cfg.AppSettings;

  h.Set("User-Agent", cvnlib::Format(kUserAgentFormat, data::GlVersion(), kAgentOs, kAgentArch,
                                     data::GlBuildDate(), app.TerminalID, app.TerminalSN));
  h.Set("VERSION", app.ProlinVersion);
  h.Set("CVNVERSION", data::ConnVersion());
  h.Set("APPNAME", kAppName);
  // The caller's values are checked where they come in; bounded here again, so that one that
  // got past cannot make the host refuse every call, the token renewal's among them.
  const std::string caller = BoundedHeaderText(proc.ProgramName, kProgramNameMaxBytes);
  const std::string prg = BoundedHeaderText(proc.PrgName, kProgramNameMaxBytes);
  // With caller "Till", mode "X" and prg "P" the result is "Till [X] Prg: P"; without a caller it
  // starts with "- [X]". The dash keeps the first field from being blank.
  std::string program = caller.empty()
                            ? cvnlib::Format("- [%s]", cfg.MspSettings.InitMode)
                            : cvnlib::Format("%s [%s]", caller, cfg.MspSettings.InitMode);
  if (!prg.empty()) program += cvnlib::Format(" Prg: %s", prg);
  h.Set("Program-Name", program);
  h.Set("build", data::GlBuildDate());
  h.Set("AppVersion", app.ProlinVersion);

  // Terminal details are sent once the set-up is done or a transaction has named its terminal;
  // before that, Model alone is sent, as NotDefined.
  if (cfg.IsInitialised() || !proc.TerminalID.empty()) {
    const std::string now = LocalDateTimeNow();  // one reading for both
    h.Set("TERMINALDATETIME", now);
    h.Set("Terminal-Date-Time", now);
    // The reference number decides the source: with one, the details come from the running
    // transaction, else from the stored settings. A terminal id in proc alone is not enough.
    if (!proc.CvRefNo.empty()) {
      h.Set("Model", proc.Model);
      // Names match without regard to case, so this takes the place of the VERSION header set
      // above. TERMINALID and Terminal-Id differ by a hyphen and are both sent.
      h.Set("Version", proc.TermAppVersion);
      h.Set("TERMAPPNAME", proc.TermAppName);
      h.Set("Term-App-Name", proc.TermAppName);
      h.Set("Pos-Firmware", proc.PosFirmware);
      h.Set("Cv-Ref-No", BoundedHeaderText(proc.CvRefNo, kCvRefNoHeaderMaxBytes));
      h.Set("TERMINALID", proc.TerminalID);
      h.Set("Terminal-Id", proc.TerminalID);
      h.Set("READERID", proc.ReaderID);
      h.Set("Reader-Id", proc.ReaderID);
    } else {
      h.Set("TERMAPPNAME", app.TermAppName);
      h.Set("Term-App-Name", app.TermAppName);
      h.Set("Model", app.Model);
      h.Set("Version", app.TermAppVersion);
      h.Set("TERMINALID", app.TerminalID);
      h.Set("Terminal-Id", app.TerminalID);
      h.Set("READERID", app.TerminalSN);
      h.Set("Reader-Id", app.TerminalSN);
    }
  } else {
    h.Set("Model", kModelNotDefined);
  }
}

void SetRequestHeader(HttpHeaders* headers) {
  if (headers == nullptr) return;
  // Going through a HeaderList gives the caller's headers the same treatment as the standard ones:
  // control bytes are dropped and of repeated names the last one stays.
  HeaderList list;
  for (const auto& [k, v] : *headers) list.Set(k, v);
  SetRequestHeader(list);
  *headers = list.items();
}

std::string HeadersDebugText(const HeaderList& headers) {
  std::vector<std::pair<std::string, std::string>> sorted = headers.items();
  for (auto& [k, v] : sorted) {
    if (!cvnlib::EqualFold(k, kAuthorization)) continue;
    // The word before the first blank stays readable: "Bearer abc" becomes "Bearer ****". A value
    // without a blank is masked whole.
    const size_t blank = v.find(' ');
    v = blank == std::string::npos ? kMask : v.substr(0, blank + 1) + kMask;
  }
  // Sorting makes the log text independent of the order in which headers were set, for example
  // "map[A:[1] B:[2]]".
  std::sort(sorted.begin(), sorted.end());
  std::string out = "map[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ' ';
    out += sorted[i].first + ":[" + sorted[i].second + "]";
  }
  return out + "]";
}

// --- transport ---

struct CurlTransport::Handle {
  // Owned by this struct and released with it. It is null when curl_easy_init failed, which Send
  // checks for.
  CURL* curl = nullptr;
  std::chrono::steady_clock::time_point last_used;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

namespace {

// State of one transfer, shared by the two callbacks. It lives on the stack of Send, and reply
// must be set before the transfer starts.
struct Exchange {
  HttpReply* reply = nullptr;
  bool in_headers = false;
  bool headers_done = false;  // the blank line after the last status line's headers came
  bool too_large = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // "HTTP/1.1 502 Bad Gateway" leaves "502 Bad Gateway" as the status line. Clearing headers_done
  // matters: after a redirect, a failed second hop must not pass for a reply with headers.
  if (line.starts_with("HTTP/")) {
    // A new reply (after a redirect or an interim reply): only the last one counts.
    ex->reply->status_line.clear();
    ex->reply->body.clear();
    ex->headers_done = false;
    ex->in_headers = true;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      ex->reply->status_line = std::string(rest);
    }
  } else if (line.empty() && ex->in_headers) {
    ex->headers_done = true;
    ex->in_headers = false;
  }
  // libcurl takes any other count than the one it passed in as an error and aborts the transfer.
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  // Checked before appending, so the body never grows beyond 67108864 bytes; a reply of exactly
  // that size still passes.
  if (ex->reply->body.size() + len > kMaxReplyBody) {
    ex->too_large = true;
    return 0;  // aborts the transfer
  }
  ex->reply->body.append(data, len);
  return len;
}

}  // namespace

CurlTransport::CurlTransport() : CurlTransport(Options{}) {}

CurlTransport::CurlTransport(Options options) : options_(options) { CurlGlobalInit(); }

CurlTransport::~CurlTransport() = default;

size_t CurlTransport::IdleCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return idle_.size();
}

std::unique_ptr<CurlTransport::Handle> CurlTransport::Take() {
  const auto now = std::chrono::steady_clock::now();
  std::unique_ptr<Handle> h;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Handles idle for longer than the idle time-out lose their connections.
    std::erase_if(idle_, [&](const std::unique_ptr<Handle>& x) {
      return now - x->last_used > options_.idle_timeout;
    });
    if (!idle_.empty()) {
      h = std::move(idle_.back());  // the most recently used keeps the warmest connection
      idle_.pop_back();
    }
  }
  if (!h) {
    h = std::make_unique<Handle>();
    // Created outside the lock, so that other threads can take or return handles meanwhile.
    h->curl = curl_easy_init();
  }
  return h;
}

void CurlTransport::Give(std::unique_ptr<Handle> h) {
  // Returning without storing the handle destroys it and closes its connection. The same happens
  // below when max_idle handles are already waiting.
  if (!options_.keep_alive) return;
  h->last_used = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(mu_);
  if (idle_.size() < options_.max_idle) idle_.push_back(std::move(h));
}

bool CurlTransport::Send(const HttpRequest& request, HttpReply* reply, std::string* error) {
  HttpReply scratch;
  if (reply == nullptr) reply = &scratch;
  *reply = HttpReply{};
  std::string why;
  auto fail = [&](const std::string& text) {
    if (error != nullptr)
      *error = cvnlib::Format("%s %q: %s", MethodWord(request.method), request.url, text);
    return false;
  };
  if (!ValidURL(request.url, &why)) return fail(why);

  std::unique_ptr<Handle> handle = Take();
  CURL* c = handle->curl;
  if (c == nullptr) return fail("no transfer handle");
  // Several options below are set only under a condition, so without the reset a time-out or
  // method word of the previous request would carry over.
  curl_easy_reset(c);  // keeps the handle's connections

  const HostClientSettings settings = GetHostClientSettings();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.reply = reply;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would not work in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kScheme);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, kScheme);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // The Authorization header stays with the host it was meant for (libcurl drops custom
  // Authorization headers on a redirect to another host unless this is set).
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Zero or less sets no limit on the whole exchange. Otherwise this limit includes the time spent
  // connecting.
  if (request.timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (options_.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  if (options_.keep_alive) {
    // One connection per handle is enough, as a handle serves one request at a time; parallel
    // requests take separate handles.
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
  } else {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A POST without a body still needs these options, with size 0, or libcurl would try to read
    // the body from its input callback. For PUT and the like they supply the body while
    // CUSTOMREQUEST supplies the word.
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      // libcurl keeps only the pointer, so request.body must stay unchanged until the transfer is
      // over. The explicit size lets it contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_slist* list = nullptr;
  for (const auto& [k, v] : request.headers.items()) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // A name with nothing after the colon removes the header libcurl would add by itself, here its
  // default Accept.
  if (!request.headers.Has("Accept")) list = curl_slist_append(list, "Accept:");
  // Removes the Expect: 100-continue that libcurl may add to larger bodies, which would make it
  // wait for an interim reply.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Must be read before Give, after which another thread may take the handle and start a new
  // transfer on it.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle can outlive this call in the idle list, so its pointers to the header list and to
  // errbuf are withdrawn before both go away.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);
  // The buffer holds the more precise message but may stay empty; the general text for the code
  // stands in then.
  const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  Give(std::move(handle));

  if (rc == CURLE_OK) {
    reply->status = status;
    return true;
  }
  // The final reply's status and headers came but its body did not: a reply whose body
  // cannot be read. A failure while a redirect was being followed is no reply.
  const bool redirecting = status >= 300 && status < 400;
  // A time-out in the middle of a 200 body therefore returns true with body_error set, while one
  // before the blank line after the headers is a failure.
  if (status > 0 && ex.headers_done && !redirecting) {
    reply->status = status;
    reply->body_error = ex.too_large ? std::string("reply body too large") : text;
    return true;
  }
  // Removes what a broken attempt collected, so a failed call leaves no half reply behind.
  reply->status = 0;
  reply->status_line.clear();
  reply->body.clear();
  return fail(text);
}

namespace {
std::mutex g_transport_mu;
std::shared_ptr<HttpTransport> g_host_transport;
std::shared_ptr<HttpTransport> g_remote_transport;

std::shared_ptr<HttpTransport> Ensure(std::shared_ptr<HttpTransport>& slot) {
  // Held while creating, so two first callers get the same transport. The returned copy keeps it
  // alive for a running request even if the slot is replaced.
  std::lock_guard<std::mutex> lk(g_transport_mu);
  if (!slot) slot = std::make_shared<CurlTransport>();
  return slot;
}
std::shared_ptr<HttpTransport> Swap(std::shared_ptr<HttpTransport>& slot,
                                    std::shared_ptr<HttpTransport> next) {
  std::lock_guard<std::mutex> lk(g_transport_mu);
  // Hands the previous transport back, possibly null, so that it can be restored later. Storing
  // null makes the next Ensure create a new one.
  std::swap(slot, next);
  return next;
}
}  // namespace

std::shared_ptr<HttpTransport> GlHTTPTransport() { return Ensure(g_host_transport); }
std::shared_ptr<HttpTransport> SetGlHTTPTransport(std::shared_ptr<HttpTransport> transport) {
  return Swap(g_host_transport, std::move(transport));
}
std::shared_ptr<HttpTransport> GlRemoteTransport() { return Ensure(g_remote_transport); }
std::shared_ptr<HttpTransport> SetGlRemoteTransport(std::shared_ptr<HttpTransport> transport) {
  return Swap(g_remote_transport, std::move(transport));
}

bool ValidURL(std::string_view url, std::string* why) {
  // A sale checks the same few host addresses several times over: the last good ones of this
  // thread are known good (the check depends on the text alone).
  thread_local std::array<std::string, 8> known;
  // Counts up and is taken modulo 8, so the ninth good URL replaces the first. Refused URLs are
  // not stored and are checked anew each time.
  thread_local size_t next_known = 0;
  for (const std::string& k : known)
    if (!k.empty() && k == url) return true;
  CurlGlobalInit();
  auto no = [&](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  if (url.empty()) return no("empty URL");
  // The length 5 is given because the list begins with a zero byte. This must precede the parse,
  // where c_str() would end at such a byte and leave the rest unchecked.
  if (url.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string_view::npos)
    return no(cvnlib::Format("invalid character in URL %q", url));
  CURLU* u = curl_url();
  if (u == nullptr) return no("out of memory");
  const std::string copy(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, copy.c_str(), 0);
  std::string scheme, host;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
    curl_free(part);
    // The pointer was just freed; clearing it means that a failed second query cannot lead to
    // freeing it again.
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return no(cvnlib::Format("parse %q: %s", url, curl_url_strerror(rc)));
  if (scheme != kScheme) return no(cvnlib::Format("unsupported protocol scheme %q", scheme));
  if (host.empty()) return no("no Host in request URL");
  known[next_known++ % known.size()] = std::string(url);
  return true;
}

std::string FormEncode(const std::map<std::string, std::string>& form) {
  auto escape = [](std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: isalnum must not get a negative value, and c >> 4 has to stay
    // within 0 to 15 as an index.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        // High half first: "&" is 0x26 and becomes "%26". The pair a = "1 2" and b = "&" yields
        // "a=1+2&b=%26".
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : form) {  // std::map: ascending keys
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

bool ParseFirstJSON(std::string_view text, nlohmann::ordered_json* out, std::string* error) {
  return platform::TryDecodeFirstJson(text, out, error);
}

// --- envelopes and host messages ---

void to_json(nlohmann::ordered_json& j, const HdrISOJSON& v) {
  j = nlohmann::ordered_json::object();
  if (!v.CvRefNo.empty()) j["cv_ref_no"] = v.CvRefNo;
  if (!v.TerminalID.empty()) j["terminal_id"] = v.TerminalID;
  if (!v.ServiceData.empty()) j["service_data"] = v.ServiceData;
  if (!v.IsoData.empty()) j["iso_data"] = v.IsoData;
}

namespace {
void TextMember(const nlohmann::ordered_json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  // An absent or null member keeps what the target held, so decoding into a used object mixes old
  // and new values.
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string())
    throw std::invalid_argument(cvnlib::Format("json: cannot unmarshal %s into %s of type string",
                                               std::string(it->type_name()), key));
  into = it->get<std::string>();
}
}  // namespace

void from_json(const nlohmann::ordered_json& j, HdrISOJSON& v) {
  if (!j.is_object()) throw std::invalid_argument("json: envelope is not an object");
  TextMember(j, "cv_ref_no", v.CvRefNo);
  TextMember(j, "terminal_id", v.TerminalID);
  TextMember(j, "service_data", v.ServiceData);
  TextMember(j, "iso_data", v.IsoData);
}

void to_json(nlohmann::ordered_json& j, const RemoteCRResp& v) {
  j = nlohmann::ordered_json::object();
  j["status_code"] = v.StatusCode;
  nlohmann::ordered_json ret = nlohmann::ordered_json::object();
  if (!v.IsoData1.empty()) ret["iso_data_1"] = v.IsoData1;
  // ret is written even when empty, as {}, while iso_data_1 inside it is left out when it has no
  // text.
  j["ret"] = ret;
  nlohmann::ordered_json msg;
  cvnlib::to_json(msg, v.Msg);
  j["msg"] = msg;
}

void from_json(const nlohmann::ordered_json& j, RemoteCRResp& v) {
  if (!j.is_object()) throw std::invalid_argument("json: reply is not an object");
  TextMember(j, "status_code", v.StatusCode);
  if (auto it = j.find("ret"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("json: ret is not an object");
    TextMember(*it, "iso_data_1", v.IsoData1);
  }
  if (auto it = j.find("msg"); it != j.end() && !it->is_null()) cvnlib::from_json(*it, v.Msg);
}

cvnlib::BaseErrorType HostMessageError(const cvnlib::MessageData& msg) {
  cvnlib::BaseErrorType e;
  e.Code = msg.Code.empty() ? "301" : msg.Code;
  e.Message = msg.Body;
  e.Module = msg.Module.empty() ? cvnlib::GlModuleName() + "??" : msg.Module;
  e.FormError = msg.FormError;
  e.Level = msg.Level.empty() ? "8" : msg.Level;
  return e;
}

std::string MaskedJSONText(std::string_view text) {
  nlohmann::ordered_json j;
  // Masking works on parsed members, so text that is not JSON comes back unchanged. Otherwise the
  // result is a compact re-encoding of the first value, not the original bytes.
  if (!ParseFirstJSON(text, &j, nullptr)) return std::string(text);
  return cvnlib::MaskJson(j).dump();
}

}  // namespace app::util
