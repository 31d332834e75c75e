// A simulated processing host: HTTPS on 127.0.0.1 with a certificate from a CA made at run
// time, envelopes opened and sealed with the test key material, bearer tokens issued and
// checked, every path answered from per-path scripted replies, every request recorded.
//
// Other files add paths with Route() or, for every host made, with RegisterHostSimRoutes()
// from a static initialiser (name such files host_sim_<topic>.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// A CA and a server certificate for 127.0.0.1 and localhost, all PEM.
struct TestPki {
  std::string ca_cert;
  std::string ca_key;
  std::string server_cert;
  std::string server_key;
};
// Makes a fresh CA (common name `ca_name`) and a server certificate it signs.
[[nodiscard]] bool MakeTestPki(TestPki* out, std::string* error,
                               const std::string& ca_name = "linvarro test CA");

// One reply of the host.
struct HostReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before the reply goes out
  // The status and headers go out, then the connection is closed halfway through the body.
  bool drop = false;
  std::string trailing;  // appended to the body ("JSON followed by text")
  // When set, the reply is {"status_code":"ok","ret":{"iso_data_1":<sealed>},"msg":{}} with
  // this value sealed under the host key of the request's terminal.
  std::optional<nlohmann::ordered_json> sealed;

  static HostReply Json(const nlohmann::ordered_json& body, int status = 200);
  static HostReply Text(std::string body, int status = 200, std::string type = "text/plain");
  static HostReply Status(int status);
  static HostReply Sealed(nlohmann::ordered_json inner);
  // {"status_code":"ng","msg":{...}} with the given message members.
  static HostReply Ng(const nlohmann::ordered_json& msg);
  static HostReply Redirect(std::string location, int status = 302);
};

struct HostFile {
  std::string name, filename, content_type, content;
};

// One request as the host received it.
struct HostRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  nlohmann::ordered_json json;               // the body as JSON, null when it is not
  std::map<std::string, std::string> form;   // a form-encoded body
  std::string form_order;                    // the form's keys as they came, comma-separated
  std::vector<HostFile> files;               // multipart parts
  nlohmann::ordered_json opened;             // the opened service_data, null when none
  std::string open_error;                    // why service_data could not be opened
  std::string bearer;                        // the bearer token, empty when none
  std::vector<std::string> header_problems;  // standard headers missing or malformed

  // Header lookup without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HostSim;
using HostRoute = std::function<HostReply(const HostRequest&, HostSim&)>;
using HostSimInstaller = void (*)(HostSim&);

// Adds routes to every host made from now on (a static initialiser of a host_sim_*.cpp file;
// the file must be linked, e.g. the sim library linked whole). Returns true.
bool RegisterHostSimRoutes(const char* name, HostSimInstaller installer);

class HostSim {
 public:
  struct Options {
    std::string dir;  // where ca.pem goes; empty: a temporary folder removed with the host
    uint16_t port = 0;
    std::string ca_name = "linvarro test CA";
    // Requests without a bearer token to paths outside the token-free set get 401.
    bool require_bearer = true;
    bool strict_headers = false;  // a request with header problems gets 400
    bool install_extensions = true;
  };

  HostSim();
  explicit HostSim(Options options);
  ~HostSim();
  HostSim(const HostSim&) = delete;
  HostSim& operator=(const HostSim&) = delete;

  [[nodiscard]] bool Start(std::string* error = nullptr);
  void Stop();  // refuses new connections afterwards

  uint16_t port() const;
  std::string host() const;      // "127.0.0.1:<port>", for GlRunServer
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  std::string ca_file() const;   // the CA's certificate (PEM file)
  const TestPki& pki() const;

  // --- replies ---
  // Replies for a path, consumed one per request in order.
  void Script(const std::string& path, std::vector<HostReply> replies);
  void Push(const std::string& path, HostReply reply);
  // The reply for every request of a path once its script is used up.
  void SetReply(const std::string& path, HostReply reply);
  // A computed reply for a path (used when no scripted or fixed reply applies).
  void Route(const std::string& path, HostRoute route);
  size_t Pending(const std::string& path) const;  // scripted replies not yet used
  void ClearReplies();

  // --- records ---
  std::vector<HostRequest> Requests() const;
  std::vector<HostRequest> Requests(const std::string& path) const;
  size_t Count(const std::string& path) const;
  std::optional<HostRequest> Last(const std::string& path) const;
  void ClearRequests();
  // The time spent answering requests since the start: from a request read to its reply
  // written, plus the CPU spent reading the request (what the host adds to a caller's wait;
  // the benchmarks subtract it).
  std::chrono::nanoseconds BusyTime() const;

  // --- keys ---
  // The host key (hex) of a terminal id; requests of other terminals use the default key.
  void SetHostKey(const std::string& terminal_id, const std::string& key_hex);
  void SetDefaultHostKey(const std::string& key_hex);
  std::string HostKeyFor(const std::string& terminal_id) const;
  [[nodiscard]] bool Seal(const nlohmann::ordered_json& value, const std::string& key_hex,
                          std::string* envelope, std::string* error = nullptr) const;
  [[nodiscard]] bool Open(const std::string& envelope, const std::string& key_hex,
                          nlohmann::ordered_json* value, std::string* error = nullptr) const;

  // --- tokens ---
  // The client credentials the token path expects (empty: any).
  void SetClientCredentials(std::string id, std::string secret);
  // Accounts of the password grant (none: any non-empty user name).
  void AddAccount(std::string user, std::string password);
  // The expires_in value of issued tokens (a number of seconds, 3600 by default).
  void SetTokenExpiresIn(nlohmann::ordered_json value);
  // A bearer token the host accepts.
  void AcceptToken(std::string token);
  void RevokeTokens();
  // The tokens issued so far, oldest first.
  std::vector<std::string> IssuedTokens() const;
  // Paths that need no bearer token.
  void SetTokenFree(const std::string& path, bool free);

  // --- health ---
  // The info map of the default health reply.
  void SetHealthInfo(nlohmann::ordered_json info);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
