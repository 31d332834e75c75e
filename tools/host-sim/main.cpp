// host-sim: the simulated processing host as a command, for running the service by hand.
// It listens on 127.0.0.1 with a certificate of a CA made at start (written as ca.pem), issues
// and checks bearer tokens, opens and seals envelopes with the test key material, answers from
// an optional script file and prints one line per request.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "sim/host_sim.hpp"
#include "sim/host_sim_update.hpp"

namespace {

// Reads the options, starts a simulated host, configures it and then reports its traffic until a
// signal arrives. Options that the host's constructor needs go straight into its Options object;
// the others wait in local variables until the host has started. Each input problem reported here
// ends the process with status 2, and a failed start with status 1. After set-up the main thread
// only polls the host's request list and prints what is new. The signal handler and that loop
// share one atomic flag, which ends the loop and leads to Stop.
std::atomic<bool> g_stop{false};
// Only stores the flag: printing or stopping the host here would not be safe inside a signal
// handler.
void OnSignal(int) { g_stop = true; }

constexpr const char* kUsage =
    "usage: host-sim [options]\n"
    "  --port N               listen on 127.0.0.1:N (default: a free port)\n"
    "  --dir DIR              write ca.pem into DIR (default: a temporary folder)\n"
    "  --script FILE          scripted replies: {\"/path\": reply | [reply, ...], ...}\n"
    "                         reply: {\"status\":200, \"json\":{...} | \"body\":\"text\",\n"
    "                                 \"sealed\":{...}, \"delay_ms\":0, \"drop\":false,\n"
    "                                 \"trailing\":\"text\", \"content_type\":\"...\",\n"
    "                                 \"headers\":{...}}  (a list is used up in order,\n"
    "                         a single reply answers every request of the path)\n"
    "  --client ID:SECRET     client credentials the token path expects (default: any;\n"
    "                         the pair to give the service is printed at start)\n"
    "  --account USER:PASS    an account of the password grant (default: any user)\n"
    "  --host-key TID=HEX     the host key of a terminal id (repeatable)\n"
    "  --default-host-key HEX the host key of every other terminal\n"
    "  --health-info JSON     the info object of the health reply\n"
    "  --update-dir DIR       serve every file below DIR at its path, without a token\n"
    "                         (the update server: DIR/up/linvarro/linvarro.json ...)\n"
    "  --no-bearer            accept requests without a bearer token\n"
    "  --quiet                print no line per request\n";

// Leaves *out untouched when the file cannot be opened. An empty file still gives true and an
// empty string, which LoadScript's JSON parser then rejects.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

// Builds one reply from its script object. A member of the wrong type, or a j that is no object,
// makes the JSON library throw; LoadScript catches that.
sim::HostReply ReplyOf(const nlohmann::ordered_json& j) {
  sim::HostReply r;
  r.status = j.value("status", 200);
  if (j.contains("json")) r.body = j["json"].dump();
  // Comes after "json", so "body" wins when both are given.
  if (j.contains("body")) {
    r.body = j["body"].get<std::string>();
    r.content_type = "text/plain";
  }
  // Must follow the "body" step, which sets text/plain: {"body":"<p>","content_type":"text/html"}
  // ends as text/html.
  if (j.contains("content_type")) r.content_type = j["content_type"].get<std::string>();
  if (j.contains("sealed")) r.sealed = j["sealed"];
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.drop = j.value("drop", false);
  r.trailing = j.value("trailing", std::string());
  if (j.contains("headers"))
    for (const auto& [k, v] : j["headers"].items()) r.headers.emplace_back(k, v.get<std::string>());
  return r;
}

// Installs replies while it walks the script, so entries ahead of a bad one are already on the
// host when it returns false; main then exits.
bool LoadScript(sim::HostSim& host, const std::string& path, std::string* error) {
  std::string text;
  if (!ReadFile(path, &text)) {
    *error = "cannot read " + path;
    return false;
  }
  try {
    const auto j = nlohmann::ordered_json::parse(text);
    for (const auto& [p, v] : j.items()) {
      // A list with a single element still goes to Script, so it is used up, unlike the same reply
      // written without brackets.
      if (v.is_array()) {
        std::vector<sim::HostReply> list;
        for (const auto& r : v) list.push_back(ReplyOf(r));
        host.Script(p, std::move(list));
      } else {
        host.SetReply(p, ReplyOf(v));
      }
    }
  } catch (const std::exception& e) {
    *error = path + ": " + e.what();
    return false;
  }
  return true;
}

// A port number: decimal digits only, 0 (a free port) to 65535.
bool ParsePort(const std::string& s, uint16_t* port) {
  // The digit test keeps out signs and blanks, which std::stoul would accept. Five digits at most
  // means the value cannot exceed 99999, so stoul cannot overflow; "65536" gets this far and fails
  // the range test below.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long n = std::stoul(s);
  if (n > 65535) return false;
  *port = static_cast<uint16_t>(n);
  return true;
}

// Cuts at the first separator, so "id:a:b" gives "id" and "a:b", and a password may hold a colon.
// Either half may be empty. Without a separator, *a and *b keep their old values.
bool Split(const std::string& s, char sep, std::string* a, std::string* b) {
  const size_t i = s.find(sep);
  if (i == std::string::npos) return false;
  *a = s.substr(0, i);
  *b = s.substr(i + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sim::HostSim::Options options;
  std::string script, client, healthInfo, updateDir;
  std::vector<std::string> accounts, hostKeys;
  std::string defaultKey;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument whatever it looks like, so "--dir --quiet" names a folder
    // "--quiet". It advances the loop's own i, which keeps the value from being read as an option.
    // Since it must return a string, a missing value ends the process here.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      const std::string v = next();
      // Checked at once because the port has to be in options before the host is constructed.
      if (!ParsePort(v, &options.port)) {
        std::cerr << "host-sim: --port wants a number from 0 to 65535, not \"" << v << "\"\n"
                  << kUsage;
        return 2;
      }
    } else if (a == "--dir") {
      options.dir = next();
    } else if (a == "--script") {
      script = next();
    } else if (a == "--client") {
      client = next();
    } else if (a == "--account") {
      accounts.push_back(next());
    } else if (a == "--host-key") {
      hostKeys.push_back(next());
    } else if (a == "--default-host-key") {
      defaultKey = next();
    } else if (a == "--health-info") {
      healthInfo = next();
    } else if (a == "--update-dir") {
      updateDir = next();
    } else if (a == "--no-bearer") {
      options.require_bearer = false;
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      std::cerr << kUsage;
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }

  sim::HostSim host(options);
  std::string error;
  if (!host.Start(&error)) {
    std::cerr << "host-sim: " << error << "\n";
    return 1;
  }
  std::string x, y;
  // The credentials to give the service: the expected ones, or (any being taken) a pair of ours.
  std::string clientId = "host-sim-client", clientSecret = "host-sim-secret";
  if (!client.empty()) {
    // The comma operator prints the message and then makes 2 the returned value.
    if (!Split(client, ':', &x, &y)) return std::cerr << "--client wants ID:SECRET\n", 2;
    host.SetClientCredentials(x, y);
    clientId = x;
    clientSecret = y;
  }
  for (const auto& acc : accounts) {
    if (!Split(acc, ':', &x, &y)) return std::cerr << "--account wants USER:PASS\n", 2;
    host.AddAccount(x, y);
  }
  for (const auto& hk : hostKeys) {
    if (!Split(hk, '=', &x, &y)) return std::cerr << "--host-key wants TID=HEX\n", 2;
    host.SetHostKey(x, y);
  }
  if (!defaultKey.empty()) host.SetDefaultHostKey(defaultKey);
  if (!healthInfo.empty()) {
    try {
      host.SetHealthInfo(nlohmann::ordered_json::parse(healthInfo));
    } catch (const std::exception& e) {
      std::cerr << "--health-info: " << e.what() << "\n";
      return 2;
    }
  }
  if (!script.empty() && !LoadScript(host, script, &error)) {
    std::cerr << "host-sim: " << error << "\n";
    return 2;
  }

  // Only a negative result counts as failure; zero is accepted.
  if (!updateDir.empty() && sim::ServeUpdateFiles(host, updateDir, &error) < 0) {
    std::cerr << "host-sim: " << error << "\n";
    return 2;
  }

  // Installed after set-up, so until here an interrupt has its default effect and simply ends the
  // process.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::cout << "host-sim listening on " << host.base_url() << "\n"
            << "CA certificate: " << host.ca_file() << "\n"
            << "run the service against it with:\n"
            << "  LINVARRO_HOST_CA_FILE=" << host.ca_file()
            << " LINVARRO_STAGING_HOST=" << host.host()
            << " LINVARRO_PRODUCTION_HOST=" << host.host()
            << (updateDir.empty() ? "" : " LINVARRO_UPDATE_HOST=" + host.host())
            << " LINVARRO_CLIENT_ID=" << clientId << " LINVARRO_CLIENT_SECRET=" << clientSecret
            << " linvarro ...\n"
            << std::flush;

  // Index of the first request not yet printed. With shown at 3 and five requests in the list, a
  // pass prints entries 3 and 4. This relies on the list only growing at its end.
  size_t shown = 0;
  while (!g_stop) {
    // Bounds how long a stop signal waits to be noticed. The flag is tested again only after the
    // pass below, so requests recorded before the snapshot are still printed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (quiet) continue;
    // A local copy, so its size and entries stay fixed while the pass prints.
    const auto all = host.Requests();
    for (; shown < all.size(); ++shown) {
      const auto& r = all[shown];
      std::cout << r.method << " " << r.path;
      // Shows only that a token came with the request, not its value.
      if (!r.bearer.empty()) std::cout << " bearer";
      if (!r.opened.is_null()) std::cout << " opened=" << r.opened.dump();
      if (!r.open_error.empty()) std::cout << " open_error=" << r.open_error;
      if (!r.form.empty()) std::cout << " form=" << r.form_order;
      for (const auto& p : r.header_problems) std::cout << " [" << p << "]";
      std::cout << "\n" << std::flush;
    }
  }
  host.Stop();
  return 0;
}
