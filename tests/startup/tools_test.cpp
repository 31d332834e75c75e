// The commands under tools/ as a person runs them: the key material and the maintenance PIN of
// a production bridge, and the simulators' command lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/crypto/keys.hpp"
#include "app/crypto/maintenance_pin.hpp"
#include "subprocess.hpp"
#include "support/files.hpp"

namespace {

using namespace std::chrono_literals;
using startup_test::BuiltPath;
using startup_test::Child;
using startup_test::RunBinary;
using startup_test::TempDir;

// These paths start with LINVARRO_BINARY_DIR, which has to be absolute: Child changes into the
// test's folder before execve, so a relative path would be looked up there.
std::string Keygen() { return BuiltPath("tools/keygen/linvarro-keygen"); }
std::string Pin() { return BuiltPath("tools/pin/linvarro-pin"); }
std::string HostSim() { return BuiltPath("tools/host-sim/host-sim"); }
std::string KioskSim() { return BuiltPath("tools/kiosk-sim/kiosk-sim"); }
std::string TerminalSim() { return BuiltPath("tools/terminal-sim/terminal-sim"); }
std::string PrepareConfig() { return BuiltPath("tools/prepare-config/prepare-config"); }

// A loopback port nothing listens on just now.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  // Port 0 lets the kernel choose a free port, and getsockname reads the choice back in network
  // byte order. The result stays 0 if either call fails.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  // Nothing holds the port from here on, so the caller should bind it soon.
  close(fd);
  return port;
}

// One HTTP request on the loopback; the whole reply, empty when nothing listens.
std::string Request(uint16_t port, const std::string& method, const std::string& path,
                    const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  // The Connection: close header is what ends the read loop below: the reply has no length check
  // and is read until the server closes its side.
  const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

// The word after `key` in `text` (up to a blank or the line's end).
std::string WordAfter(const std::string& text, const std::string& key) {
  // For the text "A=b c" and the key "A=" this gives "b". When no blank or line end follows, the
  // length passed to substr exceeds what is left and the word runs to the end of the text; a
  // missing key gives an empty string.
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return text.substr(from, text.find_first_of(" \n", from) - from);
}

// Keeps just the permission bits. A file that can't be examined gives 0, which fails a comparison
// with 0600.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// KeyMaterialFromText returns something false on success. The check is an EXPECT because ASSERT
// can't be used in a function that returns a value, so after a failure the caller goes on with
// whatever m holds.
app::crypto::KeyMaterial Material(const std::string& path) {
  app::crypto::KeyMaterial m;
  EXPECT_FALSE(app::crypto::KeyMaterialFromText(support::ReadFile(path), m)) << path;
  return m;
}

// Runs the tool three times on one file: to create the set, to be refused, and to replace it with
// --force. The text and the parsed material of the first run are kept for comparison with the
// later ones.
TEST(Keygen, WritesEveryDeviceSecretFreshAndReplacesASetOnlyWhenAsked) {
  TempDir dir;
  const std::string file = dir.path() + "/keys.json";
  const auto first = RunBinary({"-o", file}, dir.path(), {}, Keygen());
  ASSERT_EQ(first.code, 0) << first.all();
  EXPECT_EQ(ModeOf(file), 0600u);
  const std::string text = support::ReadFile(file);
  const app::crypto::KeyMaterial m = Material(file);
  EXPECT_FALSE(m.IsTestSet);

  // Each secret in the form its reader takes, and none the published TEST value.
  const std::string hex = "0123456789ABCDEF", digits = "0123456789";
  // The size counts characters, so 48 hex digits stand for 24 bytes. The alphabet is a reference
  // to one of the two strings above, which have to outlive the list.
  struct Want {
    std::string name;
    size_t size;
    const std::string& alphabet;
  };
  std::vector<Want> wants = {
      {app::crypto::kSecretZtFixedMacKey, 48, hex},
      {app::crypto::kSecretZtFixedAuthKey, 48, hex},
      {app::crypto::kSecretEppMutualCheckKey, 32, hex},
      {"ped_initial_working_key", 32, hex},
      {app::crypto::kSecretMaintenancePin, 64, hex},
      {app::crypto::kSecretDummyPedTestPin, 4, digits},
  };
  for (int i = 1; i <= 5; ++i) wants.push_back({app::crypto::ZtPasswordSecretName(i), 16, digits});
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(m.Secrets.count(w.name), 1u);
    const std::string& v = m.Secrets.at(w.name);
    EXPECT_EQ(v.size(), w.size);
    EXPECT_EQ(v.find_first_not_of(w.alphabet), std::string::npos) << v;
    // Guards the next check, which any non-empty secret would pass if the TEST value were empty.
    ASSERT_FALSE(app::crypto::TestSecretValue(w.name).empty()) << "a secret the code reads";
    EXPECT_NE(v, app::crypto::TestSecretValue(w.name));
  }
  // The ZT598's factory password is the maker's, which set-up has to type.
  EXPECT_EQ(m.Secrets.at(app::crypto::kSecretZtFactoryPassword),
            app::crypto::TestSecretValue(app::crypto::kSecretZtFactoryPassword));
  // Six listed secrets and five ZT passwords make 11, and the factory password 12. A secret added
  // to the tool fails here until it is listed above.
  EXPECT_EQ(m.Secrets.size(), wants.size() + 1);

  // A second run leaves the set alone: configurations sealed under it stay readable.
  const auto again = RunBinary({"-o", file}, dir.path(), {}, Keygen());
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
  EXPECT_EQ(support::ReadFile(file), text);

  const auto forced = RunBinary({"--force", "-o", file}, dir.path(), {}, Keygen());
  ASSERT_EQ(forced.code, 0) << forced.all();
  EXPECT_EQ(ModeOf(file), 0600u);
  const app::crypto::KeyMaterial next = Material(file);
  // A forced run has to draw new values, not rewrite the old ones: both the table key and a secret
  // are compared with the first set.
  EXPECT_NE(next.TableKey, m.TableKey);
  EXPECT_NE(next.Secrets.at(app::crypto::kSecretMaintenancePin),
            m.Secrets.at(app::crypto::kSecretMaintenancePin));
}

// The expected answer is computed in the test with the secret each case should lead to, so a wrong
// choice of secret shows up as a wrong answer.
TEST(Pin, AnswersFromTheFilesSecretAndWarnsWhenTheTestOneIsUsed) {
  TempDir dir;
  const std::string file = dir.path() + "/keys.json";
  ASSERT_EQ(RunBinary({"-o", file}, dir.path(), {}, Keygen()).code, 0);
  app::crypto::KeyMaterial bare = Material(file);
  const std::string own = bare.Secrets.at(app::crypto::kSecretMaintenancePin);
  // Leaves otherwise valid key material without secrets, to show that the tool then falls back on
  // the TEST secret and says so.
  bare.Secrets.clear();
  const std::string bareFile = dir.path() + "/bare.json";
  support::WriteFile(bareFile, app::crypto::KeyMaterialToText(bare));
  const std::string test = app::crypto::TestSecretValue(app::crypto::kSecretMaintenancePin);

  const struct {
    const char* name;
    std::string material;  // LINVARRO_KEY_MATERIAL
    std::string secret;
    bool warns;
  } cases[] = {
      {"no key material", "", test, true},
      {"keygen's file", file, own, false},
      {"a file without the secret", bareFile, test, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty LINVARRO_KEY_MATERIAL still replaces an inherited one, since ServiceEnvironment
    // drops each variable that extra_env names.
    const auto r = RunBinary({"7"}, dir.path(), {{"LINVARRO_KEY_MATERIAL", c.material}}, Pin());
    ASSERT_EQ(r.code, 0) << r.all();
    // Standard output is compared whole, so a warning has to go to standard error and leave the
    // answer alone on its line.
    EXPECT_EQ(r.out, app::crypto::MaintenancePinAnswer(c.secret, 7) + "\n");
    EXPECT_EQ(r.err.find("TEST") != std::string::npos, c.warns) << r.err;
  }
}

TEST(HostSim, RefusesAPortThatIsNoPortNumber) {
  TempDir dir;
  // 65536 is the first number past the range, and "80x" begins with a valid number, so a parser
  // that stops at the first odd character would let it through.
  for (const char* port : {"abc", "99999", "65536", "-1", "", "80x"}) {
    SCOPED_TRACE(port);
    const auto r = RunBinary({"--port", port, "--dir", dir.path()}, dir.path(), {}, HostSim());
    // A port accepted by mistake would leave the simulator serving until Wait kills it after 30
    // seconds, and the code would be 137 (128 + 9) instead of 2.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--port wants a number from 0 to 65535"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("listening"), std::string::npos);
  }
}

TEST(HostSim, PrintsTheClientVariablesWithAndWithoutClient) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    // The blanks at both ends make the match cover whole words: a secret printed as s3cret2 would
    // not pass for s3cret.
    const char* line;
  } cases[] = {
      {{}, " LINVARRO_CLIENT_ID=host-sim-client LINVARRO_CLIENT_SECRET=host-sim-secret "},
      {{"--client", "bridge-7:s3cret"},
       " LINVARRO_CLIENT_ID=bridge-7 LINVARRO_CLIENT_SECRET=s3cret "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--quiet", "--dir", dir.path()});
    Child sim(args, dir.path(), {}, HostSim());
    ASSERT_TRUE(sim.WaitForOutput(" linvarro ...", 60s)) << sim.all();
    EXPECT_NE(sim.out().find(c.line), std::string::npos) << sim.out();
    kill(sim.pid(), SIGTERM);
    // Zero means the simulator handled SIGTERM and ended by itself; killed by the signal, it would
    // give 143 (128 + 15).
    EXPECT_EQ(sim.Wait(), 0);
  }
}

// Started with nothing on standard input (in the background, from a script), it serves until
// it is stopped.
TEST(KioskSim, RunsOnWhenStandardInputHasEndedUntilASignal) {
  TempDir dir;
  // Child connects standard input to /dev/null, so the simulator's first read meets the end of
  // input.
  Child sim({}, dir.path(), {}, KioskSim());
  ASSERT_TRUE(sim.WaitForOutput("standard input ended", 60s)) << sim.all();
  // Its closing line would come at once if the end of input ended it.
  EXPECT_FALSE(sim.WaitForOutput(" frames, ups ", 2s)) << sim.all();
  kill(sim.pid(), SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  // Wait drains the pipes after the exit, so the closing line is in the captured output by now.
  EXPECT_NE(sim.out().find(" frames, ups "), std::string::npos) << sim.out();
}

TEST(KioskSim, NamesTheScriptsMistakeAndListsEveryCommand) {
  TempDir dir;
  const std::string file = dir.path() + "/script.json";
  // Each script has one mistake, at the top level or inside a section, and the message has to name
  // the misspelt key. In the last one the brace after the trailing comma is the 29th character,
  // hence column 29.
  const struct {
    const char* script;
    const char* said;
  } cases[] = {
      {R"({"dispenser": {"stakcer": 1}})", "dispenser: unknown key \"stakcer\""},
      {R"({"dispnser": {"stacker": 1}})", "unknown key \"dispnser\""},
      {R"({"ups": {"faults": [{"kind": "raw", "hexx": "00"}]}})", "ups: unknown key \"hexx\""},
      {R"({"creator": {"track3": ";1?"}})", "card reader: unknown key \"track3\""},
      {"{\"dispenser\": {\"stacker\": 1,}}", "parse error at line 1, column 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    support::WriteFile(file, c.script);
    const auto r = RunBinary({"--script", file}, dir.path(), {}, KioskSim());
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  // The help text is expected on standard error although the exit code is 0.
  const auto help = RunBinary({"--help"}, dir.path(), {}, KioskSim());
  EXPECT_EQ(help.code, 0);
  for (const char* command : {"creator JSON", "creator-insert", "sankyo JSON", "keys KEYS"})
    EXPECT_NE(help.err.find(command), std::string::npos) << command;
}

// The README's walk-through of the page actions: each shipped terminal script, with host-sim
// and a configuration of prepare-config, gives the service's action its answer.
TEST(TerminalScripts, EachPageActionAnswersWithItsScript) {
  const struct {
    const char* script;
    const char* method;
    const char* path;
    const char* body;
    const char* code;
  } cases[] = {
      {"echo.json", "GET", "/ajax/echo", "", "000"},
      {"key-download.json", "GET", "/ajax/skey", "", "000"},
      // The host-sim has no newer terminal software: "no update needed".
      {"version-check.json", "POST", "/ajax/orvik-version", R"({"port_num": ""})", "D06"},
  };
  const char* source = std::getenv("LINVARRO_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "set by ctest";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Declared before the children, so it is destroyed after them: the folder is removed only once
    // the processes using it have ended.
    TempDir dir;
    // The order of starts follows the data: the terminal's port name goes into the configuration,
    // and the host's address into the service's environment.
    Child terminal({"--script", std::string(source) + "/tools/terminal-sim/scripts/" + c.script},
                   dir.path(), {}, TerminalSim());
    ASSERT_TRUE(terminal.WaitForOutput("terminal-sim: port ", 60s)) << terminal.all();
    // The label can be read before the rest of its line, and WordAfter would then cut the port
    // name short. Waiting for a line break prevents that as long as nothing was printed on an
    // earlier line.
    ASSERT_TRUE(terminal.WaitForOutput("\n", 5s));
    const std::string pts = WordAfter(terminal.out(), "terminal-sim: port ");
    const std::string config = dir.path() + "/cvnConf.json";
    const auto prepared =
        RunBinary({"--port", pts, "--out", config}, dir.path(), {}, PrepareConfig());
    ASSERT_EQ(prepared.code, 0) << prepared.all();
    Child host({"--dir", dir.path(), "--quiet", "--account", "bridge-user:bridge-pass-Secret1",
                "--host-key", "13100101=0123456789ABCDEFFEDCBA9876543210"},
               dir.path(), {}, HostSim());
    ASSERT_TRUE(host.WaitForOutput(" linvarro ...", 60s)) << host.all();
    const std::string address = WordAfter(host.out(), "LINVARRO_PRODUCTION_HOST=");
    const uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    // Both host variables point at the simulator, so the service reaches it whichever of the two
    // it uses. The CA file is taken from the folder host-sim got as --dir.
    Child service({"-config", config, "-address", "127.0.0.1", "-port", std::to_string(port)},
                  dir.path(),
                  {{"LINVARRO_HOST_CA_FILE", dir.path() + "/ca.pem"},
                   {"LINVARRO_STAGING_HOST", address},
                   {"LINVARRO_PRODUCTION_HOST", address},
                   {"LINVARRO_KEY_MATERIAL", ""}});
    // The port opens after the start-up status check, which the script answers first.
    std::string reply;
    // An empty reply means the port isn't open yet. 600 tries with 100 ms between them allow about
    // a minute; after that the request below is made anyway and the missing header end fails the
    // test.
    for (int i = 0; i < 600 && Request(port, "GET", "/", "").empty(); ++i)
      std::this_thread::sleep_for(100ms);
    reply = Request(port, c.method, c.path, c.body);
    const size_t head = reply.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << reply << service.all();
    // The body starts 4 characters after the header end found above. With exceptions turned off,
    // bad JSON gives a discarded value that is no object, so the test fails with the reply printed
    // instead of throwing.
    const auto json = nlohmann::json::parse(reply.substr(head + 4), nullptr, false);
    ASSERT_TRUE(json.is_object()) << reply;
    // The defaults turn a missing "ret" or "response_code" into an empty string, which then shows
    // as a plain mismatch with the expected code.
    EXPECT_EQ(json.value("ret", nlohmann::json::object()).value("response_code", ""), c.code)
        << reply;
    // The script played to its end without a step that failed.
    EXPECT_TRUE(terminal.WaitForOutput(" received, 0 failures", 30s)) << terminal.out();
    // The service is stopped and waited for while both simulators still run; its exit code is not
    // checked here.
    kill(service.pid(), SIGTERM);
    service.Wait();
  }
}

}  // namespace
