// The same switches as the packaged library was built with.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include "sim/host_sim.hpp"

#include <httplib.h>
#include <openssl/pem.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/crypto/envelope.hpp"
#include "app/crypto/keys.hpp"
#include "sim/thread_cpu.hpp"

namespace sim {

namespace {

// Paths that the bridge calls without a bearer token (a token, when sent, is still checked).
const char* const kTokenFreePaths[] = {"/v1/access_token", "/ping",        "/v1/health_check",
                                       "/v1/register",     "/v1/complete", "/v1/api/check_version",
                                       "/v1/write_log"};

// The standard headers that every bridge request carries with a value (the server drops
// headers whose value is empty, so those cannot be told apart from absent ones).
const char* const kStandardHeaders[] = {"User-Agent", "CVNVERSION", "APPNAME", "Program-Name"};

// Header names are compared without regard to case. The casts matter: std::tolower is undefined
// for the negative values a plain char can hold.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// "a+b%41" becomes "a bA". A '%' without two characters after it is copied as it stands, and an
// escape that is not hex yields a zero byte, because strtol then returns 0.
std::string UrlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Extensions {
  std::mutex mu;
  std::vector<std::pair<std::string, HostSimInstaller>> list;
};
// Created on first use and not destroyed, so static initialisers in other source files can
// register in any order and nothing depends on the order of destruction at exit.
Extensions& Registry() {
  static Extensions* e = new Extensions();
  return *e;
}

// What a test has set up for one path. Answer tries the script first, one reply per request, then
// the fixed reply, then the route.
struct PathReplies {
  std::deque<HostReply> script;
  std::optional<HostReply> fixed;
  HostRoute route;
};

}  // namespace

// The result lets a registration stand as the initialiser of a static variable. Names are not
// checked for duplicates, and a simulator that is already running does not pick up later entries.
bool RegisterHostSimRoutes(const char* name, HostSimInstaller installer) {
  std::lock_guard<std::mutex> lk(Registry().mu);
  Registry().list.emplace_back(name, installer);
  return true;
}

// --- replies ---

HostReply HostReply::Json(const nlohmann::ordered_json& body, int status) {
  HostReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}
HostReply HostReply::Text(std::string body, int status, std::string type) {
  HostReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}
HostReply HostReply::Status(int status) { return Text("", status); }
HostReply HostReply::Sealed(nlohmann::ordered_json inner) {
  // Only the inner value is kept here. Send makes the body, because the key depends on the
  // terminal named in the request.
  HostReply r;
  r.sealed = std::move(inner);
  return r;
}
HostReply HostReply::Ng(const nlohmann::ordered_json& msg) {
  return Json({{"status_code", "ng"}, {"ret", nlohmann::ordered_json::object()}, {"msg", msg}});
}
HostReply HostReply::Redirect(std::string location, int status) {
  HostReply r = Text("", status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Gives the first match. An absent header and an empty one both come back as empty text; HasHeader
// tells them apart.
std::string HostRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return std::string();
}
bool HostRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return true;
  return false;
}

// --- the host ---

struct HostSim::Impl {
  Options options;
  TestPki pki;
  std::string dir;
  bool own_dir = false;
  std::string ca_path;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  app::crypto::KeySet keys;

  mutable std::mutex mu;
  // Wakes replies that are waiting out their delay, so that Stop does not have to sit through
  // them.
  std::condition_variable stop_cv;
  // Not reset after a stop; the server object is kept as well, so a stopped simulator refuses a
  // second Start.
  bool stopping = false;
  std::map<std::string, PathReplies> replies;
  std::vector<HostRequest> records;
  std::map<std::string, std::string> host_keys;
  std::string default_key = "00112233445566778899AABBCCDDEEFF";
  std::string client_id, client_secret;
  std::map<std::string, std::string> accounts;
  // Held as JSON so that a test can hand out a number, a text or null.
  nlohmann::ordered_json expires_in = 3600;
  std::set<std::string> accepted;
  // Each of these is good for one grant: TokenGrant erases it when it is used.
  std::set<std::string> refresh_tokens;
  std::vector<std::string> issued;
  int next_token = 1;
  std::set<std::string> token_free{std::begin(kTokenFreePaths), std::end(kTokenFreePaths)};
  nlohmann::ordered_json health_info = nlohmann::ordered_json::object();

  HostSim* self = nullptr;
  // Atomic because the library serves connections on several worker threads, each adding its own
  // time.
  std::atomic<int64_t> busy_ns{0};

  HostRequest Parse(const httplib::Request& req) const;
  HostReply Answer(const HostRequest& r);
  HostReply TokenGrant(const HostRequest& r);
  HostReply Health(const HostRequest& r);
  void Send(const HostRequest& r, HostReply reply, httplib::Response& res);
  void Handle(const httplib::Request& req, httplib::Response& res);
};

HostSim::HostSim() : HostSim(Options{}) {}

HostSim::HostSim(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->self = this;
}

// The server is stopped before its directory goes. A directory the caller named in the options is
// left alone; one made by mkdtemp is removed, with errors ignored because a destructor must not
// throw.
HostSim::~HostSim() {
  Stop();
  if (impl_->own_dir && !impl_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

// Makes the certificates and the key set, writes the CA file for clients, sets up the TLS server
// and its handlers, installs the extensions, then binds and starts the listening thread. On
// failure it returns false and puts the reason in `error` if that is given. Once the server object
// exists, a further call is refused, even when a later step failed.
bool HostSim::Start(std::string* error) {
  auto fail = [&](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  Impl& m = *impl_;
  if (m.server) return fail("already started");
  std::string why;
  if (!MakeTestPki(&m.pki, &why, m.options.ca_name)) return fail(why);

  if (auto err = app::crypto::BuildKeySet(app::crypto::TestKeyMaterial(), m.keys))
    return fail("key set: " + err->Error());

  m.dir = m.options.dir;
  if (m.dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "host-sim-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the real directory name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) return fail("mkdtemp failed");
    m.dir = tmpl;
    m.own_dir = true;
  }
  m.ca_path = (std::filesystem::path(m.dir) / "ca.pem").string();
  {
    std::ofstream f(m.ca_path, std::ios::binary | std::ios::trunc);
    f << m.pki.ca_cert;
    if (!f) return fail("cannot write " + m.ca_path);
  }

  BIO* cb = BIO_new_mem_buf(m.pki.server_cert.data(), static_cast<int>(m.pki.server_cert.size()));
  BIO* kb = BIO_new_mem_buf(m.pki.server_key.data(), static_cast<int>(m.pki.server_key.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  // Either pointer may be null here; the OpenSSL free functions accept that.
  if (cert == nullptr || key == nullptr) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return fail("cannot read the server certificate");
  }
  m.server = std::make_unique<httplib::SSLServer>(cert, key);
  // The server's TLS context holds its own references to both, so these are released at once.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!m.server->is_valid()) return fail("TLS server set-up failed");

  // One handler takes every path of the methods below; which reply fits is decided in Answer, not
  // by the library's routing.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->Handle(req, res);
  };
  m.server->Get(".*", handler);
  m.server->Post(".*", handler);
  m.server->Put(".*", handler);
  m.server->Delete(".*", handler);
  m.server->Patch(".*", handler);
  // Replies go out at once (no wait for a delayed acknowledgement between their parts), and a
  // client's connection is kept for its next calls, as a real host does.
  m.server->set_tcp_nodelay(true);
  // A request's answering time: from its head and body read to its reply written (the logger
  // runs after the write, on the same thread), plus the CPU the thread spent reading the request
  // since its previous reply (the library reads a head a byte at a time; waiting for the
  // caller's bytes costs no CPU, so it is left out).
  struct Answering {
    std::chrono::steady_clock::time_point start;
    std::chrono::nanoseconds reading{0};
    std::optional<std::chrono::nanoseconds> done_cpu;  // at the previous reply written
  };
  // Each worker thread keeps its own record, so simultaneous connections do not mix their times.
  // Static storage also lets the captureless lambda below use it.
  static thread_local Answering answering;
  m.server->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    answering.start = std::chrono::steady_clock::now();
    // With 5 ms of thread CPU noted at the previous reply and 7 ms now, reading counts as 2 ms. A
    // thread's first request has no earlier mark and counts 0.
    answering.reading =
        answering.done_cpu ? ThreadCpuTime() - *answering.done_cpu : std::chrono::nanoseconds(0);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  m.server->set_logger([this](const httplib::Request&, const httplib::Response&) {
    // Wall time from the start mark, so a scripted delay counts as busy time too. With 10 ms of
    // answering and 2 ms of reading, 12 ms are added.
    const auto spent = std::chrono::steady_clock::now() - answering.start + answering.reading;
    impl_->busy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
    // Taken last, so the next request on this thread is charged just for the CPU used after this
    // point.
    answering.done_cpu = ThreadCpuTime();
  });
  m.server->set_keep_alive_max_count(1000);
  m.server->set_keep_alive_timeout(30);

  if (m.options.install_extensions) {
    std::vector<std::pair<std::string, HostSimInstaller>> list;
    {
      // The list is copied so that the installers run without the registry lock; one that
      // registers something itself would otherwise deadlock.
      std::lock_guard<std::mutex> lk(Registry().mu);
      list = Registry().list;
    }
    // Installed before the port is bound, so their routes are there for the first request. For the
    // same reason port() still gives 0 and base_url() is not usable inside an installer.
    for (const auto& [name, install] : list) install(*this);
  }

  if (m.options.port != 0) {
    if (!m.server->bind_to_port("127.0.0.1", m.options.port))
      return fail("cannot bind 127.0.0.1:" + std::to_string(m.options.port));
    m.port = m.options.port;
  } else {
    // The system picks a free port, which lets several simulators run side by side; callers learn
    // it from port().
    m.port = m.server->bind_to_any_port("127.0.0.1");
    if (m.port <= 0) return fail("cannot bind 127.0.0.1");
  }
  m.thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // Waits up to a second (500 times 2 ms) for the accept loop to run, so that a Stop straight
  // after Start finds it running. Start returns true even if the wait runs out.
  for (int i = 0; i < 500 && !m.server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

// Does nothing before a server exists, and may be called again after a stop. The flag is set and
// the waiters woken before the join; otherwise the join would last as long as the longest scripted
// delay.
void HostSim::Stop() {
  Impl& m = *impl_;
  if (!m.server) return;
  {
    // Set under the mutex so that a reply just about to wait cannot miss both the flag and the
    // wake-up.
    std::lock_guard<std::mutex> lk(m.mu);
    m.stopping = true;
  }
  m.stop_cv.notify_all();
  m.server->stop();
  if (m.thread.joinable()) m.thread.join();
}

// Summed over the worker threads, so with parallel requests it can exceed the time elapsed.
std::chrono::nanoseconds HostSim::BusyTime() const {
  return std::chrono::nanoseconds(impl_->busy_ns.load());
}

uint16_t HostSim::port() const { return static_cast<uint16_t>(impl_->port); }
std::string HostSim::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string HostSim::base_url() const { return "https://" + host(); }
std::string HostSim::ca_file() const { return impl_->ca_path; }
const TestPki& HostSim::pki() const { return impl_->pki; }

// Replaces whatever is still queued for the path, where Push adds to the end. The fixed reply and
// the route are left as they are and take over once the queue is empty.
void HostSim::Script(const std::string& path, std::vector<HostReply> replies) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto& s = impl_->replies[path].script;
  s.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}
void HostSim::Push(const std::string& path, HostReply reply) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->replies[path].script.push_back(std::move(reply));
}
void HostSim::SetReply(const std::string& path, HostReply reply) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->replies[path].fixed = std::move(reply);
}
// The route runs after the token and header checks, and just when no scripted or fixed reply
// applies. It takes precedence over the built-in answers.
void HostSim::Route(const std::string& path, HostRoute route) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->replies[path].route = std::move(route);
}
size_t HostSim::Pending(const std::string& path) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->replies.find(path);
  return it == impl_->replies.end() ? 0 : it->second.script.size();
}
// Routes stay, so what the extensions installed survives a reset between tests.
void HostSim::ClearReplies() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto& [path, r] : impl_->replies) {
    r.script.clear();
    r.fixed.reset();
  }
}

// Returns a copy, which stays valid while further requests arrive or ClearRequests is called.
std::vector<HostRequest> HostSim::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->records;
}
std::vector<HostRequest> HostSim::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<HostRequest> out;
  for (const auto& r : impl_->records)
    if (r.path == path) out.push_back(r);
  return out;
}
size_t HostSim::Count(const std::string& path) const { return Requests(path).size(); }
std::optional<HostRequest> HostSim::Last(const std::string& path) const {
  auto list = Requests(path);
  if (list.empty()) return std::nullopt;
  return list.back();
}
void HostSim::ClearRequests() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->records.clear();
}

void HostSim::SetHostKey(const std::string& terminal_id, const std::string& key_hex) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->host_keys[terminal_id] = key_hex;
}
void HostSim::SetDefaultHostKey(const std::string& key_hex) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->default_key = key_hex;
}
// Takes the mutex itself, so it must not be called with mu held; std::mutex does not lock twice on
// one thread.
std::string HostSim::HostKeyFor(const std::string& terminal_id) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->host_keys.find(terminal_id);
  return it == impl_->host_keys.end() ? impl_->default_key : it->second;
}

// Uses the key set that Start builds, so the simulator has to be started first. Returns false with
// the reason in `error`, which may be null.
bool HostSim::Seal(const nlohmann::ordered_json& value, const std::string& key_hex,
                   std::string* envelope, std::string* error) const {
  if (auto err = app::crypto::EncryptIsoJSONv3(impl_->keys, value, key_hex, *envelope)) {
    if (error != nullptr) *error = err->Error();
    return false;
  }
  return true;
}
bool HostSim::Open(const std::string& envelope, const std::string& key_hex,
                   nlohmann::ordered_json* value, std::string* error) const {
  if (auto err = app::crypto::DecryptIsoJSONv3(impl_->keys, envelope, key_hex, *value)) {
    if (error != nullptr) *error = err->Error();
    return false;
  }
  return true;
}

// An empty id switches the client check off.
void HostSim::SetClientCredentials(std::string id, std::string secret) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->client_id = std::move(id);
  impl_->client_secret = std::move(secret);
}
// The first account ends the default in which any non-empty user name is accepted. Adding a user
// again changes the password.
void HostSim::AddAccount(std::string user, std::string password) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->accounts[std::move(user)] = std::move(password);
}
void HostSim::SetTokenExpiresIn(nlohmann::ordered_json value) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->expires_in = std::move(value);
}
void HostSim::AcceptToken(std::string token) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->accepted.insert(std::move(token));
}
// Refresh tokens go too, so a client has to come back with a password grant. IssuedTokens still
// lists the old ones.
void HostSim::RevokeTokens() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->accepted.clear();
  impl_->refresh_tokens.clear();
}
std::vector<std::string> HostSim::IssuedTokens() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->issued;
}
void HostSim::SetTokenFree(const std::string& path, bool free) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (free)
    impl_->token_free.insert(path);
  else
    impl_->token_free.erase(path);
}
void HostSim::SetHealthInfo(nlohmann::ordered_json info) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->health_info = std::move(info);
}

// --- request handling ---

HostRequest HostSim::Impl::Parse(const httplib::Request& req) const {
  HostRequest r;
  r.method = req.method;
  r.path = req.path;
  // req.path has no query part, so it is cut from the raw target. It stays URL-encoded.
  if (const size_t q = req.target.find('?'); q != std::string::npos)
    r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = req.body;
  r.json = nlohmann::ordered_json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  // A body that is not JSON is stored as null instead of throwing, so form posts and deliberately
  // broken bodies are recorded like others.
  if (r.json.is_discarded()) r.json = nullptr;

  const std::string type = r.Header("Content-Type");
  // Compared as a prefix, so a charset parameter after the type does no harm.
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    std::string_view rest(req.body);
    // "a=1&b=%20" gives a = "1", b = " " and the order "a,b". Splitting comes before decoding, so
    // an encoded '&' or '=' stays inside its value. A repeated name keeps its last value but
    // appears twice in the order.
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      const size_t eq = pair.find('=');
      const std::string key = UrlDecode(pair.substr(0, eq));
      r.form[key] = eq == std::string_view::npos ? "" : UrlDecode(pair.substr(eq + 1));
      r.form_order += (r.form_order.empty() ? "" : ",") + key;
    }
  }
  for (const auto& [name, f] : req.files)
    r.files.push_back(HostFile{f.name, f.filename, f.content_type, f.content});

  const std::string auth = r.Header("Authorization");
  // The prefix is matched exactly, case and space included. Another scheme leaves bearer empty,
  // and Answer then refuses the request because an Authorization header is present.
  if (auth.rfind("Bearer ", 0) == 0) r.bearer = auth.substr(7);

  // The ping carries no headers of its own.
  if (r.path != "/ping")
    for (const char* h : kStandardHeaders)
      if (!r.HasHeader(h)) r.header_problems.push_back(std::string("missing ") + h);
  // An absent User-Agent fails here as well, but its "missing" entry comes first, and the first
  // entry is the one Answer reports.
  if (r.path != "/ping" && r.Header("User-Agent").rfind("Corvane linvarro/", 0) != 0)
    r.header_problems.push_back("User-Agent is not the bridge's");
  if (r.HasHeader("APPNAME") && r.Header("APPNAME") != "CvnProlin")
    r.header_problems.push_back("APPNAME is not CvnProlin");

  if (r.json.is_object()) {
    // An envelope is opened with the key of the request's terminal_id, or the default key if the
    // terminal has none. A failure is just noted in open_error, with opened left null, so a test
    // can inspect the request and still script the reply.
    auto sd = r.json.find("service_data");
    if (sd != r.json.end() && sd->is_string() && !sd->get<std::string>().empty()) {
      std::string tid;
      if (auto t = r.json.find("terminal_id"); t != r.json.end() && t->is_string())
        tid = t->get<std::string>();
      std::string key = default_key;
      if (auto k = host_keys.find(tid); k != host_keys.end()) key = k->second;
      nlohmann::ordered_json opened;
      if (auto err = app::crypto::DecryptIsoJSONv3(keys, sd->get<std::string>(), key, opened))
        r.open_error = err->Error();
      else
        r.opened = std::move(opened);
    }
  }
  return r;
}

HostReply HostSim::Impl::TokenGrant(const HostRequest& r) {
  // Ng builds the usual error body; the HTTP status is set on top so that it agrees with the code
  // inside.
  auto refuse = [](int status, const char* why) {
    HostReply reply = HostReply::Ng({{"code", std::to_string(status)}, {"body", why}});
    reply.status = status;
    return reply;
  };
  const auto field = [&](const char* k) {
    auto it = r.form.find(k);
    return it == r.form.end() ? std::string() : it->second;
  };
  // Held for the whole grant, so two simultaneous refreshes cannot both spend one token or draw
  // the same number. Answer has released the mutex before it calls this.
  std::lock_guard<std::mutex> lk(mu);
  if (!client_id.empty() &&
      (field("client_id") != client_id || field("client_secret") != client_secret))
    return refuse(401, "invalid client");
  const std::string grant = field("grant_type");
  if (grant == "password") {
    const std::string user = field("username");
    // Without accounts any non-empty user name will do. With accounts the count comes first,
    // because accounts[user] would add an unknown user with an empty password.
    if (accounts.empty() ? user.empty()
                         : (accounts.count(user) == 0 || accounts[user] != field("password")))
      return refuse(400, "invalid grant");
  } else if (grant == "refresh_token") {
    // Erasing is both the check and the use: a second request with the same refresh token finds
    // nothing and gets 401.
    if (refresh_tokens.erase(field("refresh_token")) == 0) return refuse(401, "invalid refresh");
  } else {
    return refuse(400, "unsupported grant type");
  }
  // The first grant hands out sim-access-1 and sim-refresh-1, so tests can predict the names.
  // Access tokens from earlier grants remain accepted until RevokeTokens.
  const int n = next_token++;
  const std::string access = "sim-access-" + std::to_string(n);
  const std::string refresh = "sim-refresh-" + std::to_string(n);
  accepted.insert(access);
  refresh_tokens.insert(refresh);
  issued.push_back(access);
  return HostReply::Json({{"status_code", "ok"},
                          {"ret",
                           {{"access_token", access},
                            {"refresh_token", refresh},
                            {"scope", "all"},
                            {"token_type", "Bearer"},
                            {"expires_in", expires_in}}},
                          {"msg", nlohmann::ordered_json::object()}});
}

HostReply HostSim::Impl::Health(const HostRequest&) {
  std::lock_guard<std::mutex> lk(mu);
  return HostReply::Json({{"status_code", "ok"},
                          {"ret",
                           {{"response_code", "000"},
                            {"response_msg", "Success"},
                            {"lud_time", "2026-12-01T10:00:00+08:00"},
                            {"info", health_info}}},
                          {"msg", nlohmann::ordered_json::object()}});
}

// Checks the token, then the headers, then looks for a reply: script, fixed, route, built-in path,
// and last a plain "ok". A refused request returns before the script is touched, so it uses up no
// scripted reply.
HostReply HostSim::Impl::Answer(const HostRequest& r) {
  HostRoute route;
  {
    std::lock_guard<std::mutex> lk(mu);
    const bool free = token_free.count(r.path) > 0;
    // A token that was sent must be known, even on a token-free path. Without one, the request is
    // refused if the path needs a token, or if an Authorization header came that held no usable
    // bearer token.
    if (!r.bearer.empty() ? accepted.count(r.bearer) == 0
                          : (options.require_bearer && !free) || r.HasHeader("Authorization")) {
      HostReply reply = HostReply::Ng({{"code", "401"}, {"body", "invalid or missing token"}});
      reply.status = 401;
      return reply;
    }
    if (options.strict_headers && !r.header_problems.empty()) {
      HostReply reply = HostReply::Ng({{"code", "400"}, {"body", r.header_problems.front()}});
      reply.status = 400;
      return reply;
    }
    auto it = replies.find(r.path);
    if (it != replies.end()) {
      if (!it->second.script.empty()) {
        // Moved out and popped under one lock, so parallel requests each get a reply of their own.
        HostReply reply = std::move(it->second.script.front());
        it->second.script.pop_front();
        return reply;
      }
      if (it->second.fixed) return *it->second.fixed;
      // The route is copied here and called after the lock is released, since it receives the
      // simulator and may call methods that lock mu.
      route = it->second.route;
    }
  }
  if (route) return route(r, *self);
  if (r.path == "/v1/access_token") return TokenGrant(r);
  if (r.path == "/v1/health_check") return Health(r);
  if (r.path == "/ping")
    return HostReply::Json({{"status_code", "ok"}, {"ret", {{"ping", "pong"}}}});
  // A request whose envelope was opened gets an empty sealed object back, so the caller's
  // decryption step has something to work on.
  if (!r.opened.is_null()) return HostReply::Sealed(nlohmann::ordered_json::object());
  return HostReply::Json({{"status_code", "ok"},
                          {"ret", nlohmann::ordered_json::object()},
                          {"msg", nlohmann::ordered_json::object()}});
}

void HostSim::Impl::Send(const HostRequest& r, HostReply reply, httplib::Response& res) {
  if (reply.delay.count() > 0) {
    // The wait gives the mutex up, so other requests go on meanwhile, and it ends early when Stop
    // sets the flag.
    std::unique_lock<std::mutex> lk(mu);
    stop_cv.wait_for(lk, reply.delay, [&] { return stopping; });
  }
  // Seals under the key of the terminal that asked, by the same lookup as Parse. The mutex is free
  // again here, as HostKeyFor needs. Status, headers and trailing text of the scripted reply are
  // kept.
  if (reply.sealed) {
    std::string tid;
    if (r.json.is_object())
      if (auto t = r.json.find("terminal_id"); t != r.json.end() && t->is_string())
        tid = t->get<std::string>();
    std::string envelope, why;
    if (!self->Seal(*reply.sealed, self->HostKeyFor(tid), &envelope, &why)) {
      // The error takes the place of the whole scripted reply, so its headers, trailing text and
      // drop setting no longer apply.
      reply = HostReply::Ng({{"code", "301"}, {"body", "seal failed: " + why}});
    } else {
      reply.body = nlohmann::ordered_json({{"status_code", "ok"},
                                           {"ret", {{"iso_data_1", envelope}}},
                                           {"msg", nlohmann::ordered_json::object()}})
                       .dump();
    }
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  // The trailing text follows the finished body, so it can put extra bytes after a valid JSON
  // document or envelope.
  std::string body = reply.body + reply.trailing;
  if (reply.drop) {
    // Promise the whole body, send half of it, then give up: the connection is closed.
    const size_t full = std::max<size_t>(body.size(), 2);
    // Shared ownership, because the library calls the provider after this function has returned.
    auto data = std::make_shared<std::string>(body.substr(0, body.size() / 2));
    res.set_content_provider(full, reply.content_type,
                             [data](size_t offset, size_t, httplib::DataSink& sink) {
                               // The first call, at offset 0, writes the half. The next call comes
                               // with a later offset and returns false, which makes the library
                               // give up on the reply.
                               if (offset == 0 && !data->empty()) {
                                 sink.write(data->data(), data->size());
                                 return true;
                               }
                               return false;
                             });
    return;
  }
  res.set_content(body, reply.content_type);
}

// The request is recorded before it is answered, so refused and still delayed requests are visible
// to the test, and a route finds its own request already in the list.
void HostSim::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  HostRequest r = Parse(req);
  {
    std::lock_guard<std::mutex> lk(mu);
    records.push_back(r);
  }
  Send(r, Answer(r), res);
}

}  // namespace sim
