// A signed plug-in release served by the real agent through the real server: a TLS client gets its
// bytes echoed by the plug-in's tunnel type, half-close included; a killed plug-in process is
// launched again; one that never starts, or dies during every instance creation, ends with its
// restart budget; its console extension sees the console's credentials stripped; and a binary
// swapped after the agent verified the release never runs.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/agent_setup.h"
#include "test/e2e/process.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using std::chrono::seconds;

// What one TLS session through the tunnel got back: the bytes read until the peer's close, and
// whether the peer ended its side with a TLS close (the plug-in's half-close passed on).
struct EchoResult {
  bool Connected = false;
  std::string Received;
  bool PeerClosedCleanly = false;
  std::string Err;
};

// Connects to the traffic port with the tunnel's name, writes `data`, ends its own sending side
// with a TLS close, and reads until the peer closes.
EchoResult EchoThrough(int port, const std::string& host, const std::string& ca_file, const std::string& data) {
  EchoResult out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int fd = ConnectLoopback(port, seconds(10));
  if (fd < 0) {
    SSL_CTX_free(ctx);
    out.Err = "connect failed";
    return out;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  if (SSL_connect(ssl) == 1) {
    out.Connected = true;
    if (SSL_write(ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size())) {
      SSL_shutdown(ssl);  // our close_notify: the plug-in sees a close-write and may still send
      char buf[4096];
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          out.Received.append(buf, static_cast<size_t>(n));
          continue;
        }
        out.PeerClosedCleanly = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        break;
      }
    }
  }
  if (!out.Connected) {
    char err[256];
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    out.Err = err;
  }
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

// Echoes until the answer is the whole of `data` or the limit passes.
EchoResult EchoUntil(int port, const std::string& host, const std::string& ca_file, const std::string& data,
                     seconds limit) {
  const auto deadline = Clock::now() + limit;
  EchoResult last = EchoThrough(port, host, ca_file, data);
  while (last.Received != data && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    last = EchoThrough(port, host, ca_file, data);
  }
  return last;
}

// The processes whose parent is `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) out.push_back(child);
  }
  return out;
}

class AgentPluginTest : public AgentE2ETest {
 protected:
  void ExpectTheRestartBudgetEnds(const char* mode, const char* want);
  void SetUp() override {
    AgentE2ETest::SetUp();
    // A tunnel that is not up yet closes the connection under a write: an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    plugins_ = dir_ / "plugins";
    fs::create_directories(plugins_);
    ::chmod(plugins_.c_str(), 0755);
  }
  void TearDown() override {
    ::unsetenv("BRINMOR_TEST_PLUGIN_MODE");
    AgentE2ETest::TearDown();
  }

  ProcessResult Brinmor(const std::vector<std::string>& args) {
    return RunProcess(BrinmorBinary(), args, {{"HOME", (dir_ / "home").string()}, {"BRINMOR_PLUGIN_SIGNING_KEY", ""}});
  }

  // The echo plug-in's release, signed with a fresh key; the key's public text.
  std::string SignedRelease() {
    release_ = plugins_ / "echo-plugin";
    fs::create_directories(release_);
    ::chmod(release_.c_str(), 0755);
    binary_ = release_ / "brinmor-plugin-echo-plugin_linux_amd64";
    fs::copy_file(BRINMOR_ECHO_PLUGIN, binary_, fs::copy_options::overwrite_existing);
    ::chmod(binary_.c_str(), 0755);
    ProcessResult keygen = Brinmor({"plugin", "keygen", "--out", (dir_ / "signer").string()});
    EXPECT_EQ(keygen.ExitCode, 0) << keygen.Err;
    ProcessResult sign = Brinmor({"plugin", "sign", "--dir", release_.string(), "--version", "1.0.0", "--type",
                                  "plugin-echo", "--type", "plugin-echo2", "--key", (dir_ / "signer.key").string()});
    EXPECT_EQ(sign.ExitCode, 0) << sign.Err << sign.Out;
    for (const char* f : {"manifest.json", "manifest.json.sig"}) ::chmod((release_ / f).c_str(), 0644);
    std::string pub = ReadFile(dir_ / "signer.pub");
    if (!pub.empty() && pub.back() == '\n') pub.pop_back();
    return pub;
  }

  // The plugins section trusting `public_key`, passing the test mode variable on.
  std::string PluginsSection(const std::string& public_key) const {
    return "plugins:\n  directory: " + plugins_.string() + "\n  cache-directory: " + (dir_ / "cache").string() +
           "\n  trusted-keys:\n    - name: test\n      public-key: \"" + public_key +
           "\"\n  env-allowlist: [HOME, BRINMOR_TEST_PLUGIN_MODE]\n";
  }

  // A tunnel of the plug-in's type that terminates TLS with the test's certificate.
  std::string PluginTunnel(const std::string& name, const std::string& type = "plugin-echo") const {
    return "    - name: " + name + "\n      type: " + type + "\n      tls-server:\n        local:\n          cert: " +
           cert_.Cert + "\n          key: " + cert_.Key + "\n";
  }

  fs::path plugins_, release_, binary_;
};

TEST_F(AgentPluginTest, TheTunnelTypeOfASignedPluginEchoesThroughTheServerWithHalfClose) {
  const std::string pub = SignedRelease();
  auto server = StartServer();
  auto agent = StartAgent(PluginsSection(pub) + TunnelDefaults() + "traffic:\n  tunnels:\n" + PluginTunnel("echo"));

  const std::string data = "bytes for the plug-in to send back\n";
  EchoResult echo = EchoUntil(traffic_, Host("echo"), cert_.Cert, data, seconds(60));
  ASSERT_TRUE(echo.Connected) << echo.Err << agent->Log() << server->Log();
  EXPECT_EQ(echo.Received, data) << agent->Log();
  // The client's close reached the plug-in as a half-close: it still sent its answer, then ended
  // its own side, which the agent passed on as a TLS close.
  EXPECT_TRUE(echo.PeerClosedCleanly) << agent->Log();

  // A larger answer than one frame of the stream goes through whole.
  std::string big(200 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  EchoResult large = EchoThrough(traffic_, Host("echo"), cert_.Cert, big);
  EXPECT_EQ(large.Received.size(), big.size());
  EXPECT_TRUE(large.Received == big);

  EXPECT_NE(agent->Log().find("plugin verified"), std::string::npos);
  EXPECT_NE(agent->Log().find("plugin started"), std::string::npos);
  StopCleanly(*agent);
  StopCleanly(*server);
}

TEST_F(AgentPluginTest, AKilledPluginIsLaunchedAgainAndTheTunnelServesAgain) {
  const std::string pub = SignedRelease();
  auto server = StartServer();
  auto agent = StartAgent(PluginsSection(pub) + TunnelDefaults() + "traffic:\n  tunnels:\n" + PluginTunnel("echo"));
  const std::string data = "first\n";
  ASSERT_EQ(EchoUntil(traffic_, Host("echo"), cert_.Cert, data, seconds(60)).Received, data) << agent->Log();

  std::vector<pid_t> plugins = ChildrenOf(agent->Pid());
  ASSERT_EQ(plugins.size(), 1u) << agent->Log();
  ::kill(plugins[0], SIGKILL);

  const std::string again = "after the crash\n";
  EchoResult echo = EchoUntil(traffic_, Host("echo"), cert_.Cert, again, seconds(60));
  EXPECT_EQ(echo.Received, again) << agent->Log();
  std::vector<pid_t> now = ChildrenOf(agent->Pid());
  ASSERT_EQ(now.size(), 1u) << agent->Log();
  EXPECT_NE(now[0], plugins[0]);
  EXPECT_NE(agent->Log().find("plugin process exited"), std::string::npos) << agent->Log();
  StopCleanly(*agent);
  StopCleanly(*server);
}

// A plug-in that never starts, and one that dies during every instance creation: each is tried
// again after a growing wait (0.5 + 1 + 2 + 4 s) and ended for good at its fifth failure.
// A plug-in that fails the same way on every try ends with the restart budget while the agent
// keeps running. One test per way, so that each has the whole time limit on a busy machine
// (every try starts a process: five of them take long when the cores are all taken).
void AgentPluginTest::ExpectTheRestartBudgetEnds(const char* mode, const char* want) {
  const std::string pub = SignedRelease();
  ::setenv("BRINMOR_TEST_PLUGIN_MODE", mode, 1);
  auto server = StartServer(std::string("server-") + mode);
  auto agent = StartNamedAgent(std::string("agent-") + mode,
                               PluginsSection(pub) + TunnelDefaults() + "traffic:\n  tunnels:\n" + PluginTunnel("echo"));
  const auto deadline = Clock::now() + seconds(100);
  while (agent->Log().find("plugin failed permanently") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string log = agent->Log();
  EXPECT_NE(log.find(want), std::string::npos) << log;
  // The agent itself keeps running.
  EXPECT_FALSE(agent->WaitExit(std::chrono::milliseconds(0)).has_value()) << log;
  StopCleanly(*agent);
  StopCleanly(*server);
}

TEST_F(AgentPluginTest, APluginThatNeverStartsEndsWithTheRestartBudget) {
  ExpectTheRestartBudgetEnds("fail-start",
                             "plugin failed permanently: plugin echo-plugin failed to start 5 times within 5m0s");
}

TEST_F(AgentPluginTest, APluginThatDiesOnEveryCreationEndsWithTheRestartBudget) {
  ExpectTheRestartBudgetEnds("crash-create",
                             "plugin failed permanently: plugin echo-plugin died while creating an instance 5 times "
                             "within 5m0s");
}

TEST_F(AgentPluginTest, ABinarySwappedAfterVerificationNeverRuns) {
  const std::string pub = SignedRelease();
  auto server = StartServer();
  const fs::path later = dir_ / "later.yaml";
  WriteFile(later, "traffic:\n  tunnels: []\n");
  auto agent = StartAgent(PluginsSection(pub) + TunnelDefaults() + "traffic:\n  tunnels: []\ndiscovery:\n  file:\n    - path: " +
                          later.string() + "\n");
  const auto verified_by = Clock::now() + seconds(30);
  while (agent->Log().find("plugin verified") == std::string::npos && Clock::now() < verified_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(agent->Log().find("plugin verified"), std::string::npos) << agent->Log();

  // A script in place of the verified executable, renamed over it as an attacker would.
  const fs::path marker = dir_ / "swapped-binary-ran";
  const fs::path swap = release_ / ".swap";
  WriteFile(swap, "#!/bin/sh\ntouch " + marker.string() + "\nexec sleep 30\n");
  ::chmod(swap.c_str(), 0755);
  fs::rename(swap, binary_);

  WriteFile(later, "traffic:\n  tunnels:\n" + PluginTunnel("echo"));
  const auto deadline = Clock::now() + seconds(30);
  while (agent->Log().find("the signed manifest says") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string log = agent->Log();
  EXPECT_NE(log.find("plugin failed permanently: plugin echo-plugin binary brinmor-plugin-echo-plugin_linux_amd64 has sha256"),
            std::string::npos)
      << log;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(marker));
  StopCleanly(*agent);
  StopCleanly(*server);
}

TEST_F(AgentPluginTest, TheConsoleExtensionSeesThePrincipalAndPrefixButNoCredentials) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  const std::string pub = SignedRelease();
  const fs::path users = dir_ / "home" / ".config" / "quarn" / "brinmor" / "htpasswd";
  fs::create_directories(users.parent_path());
  // "open-sesame" at bcrypt's least cost.
  WriteFile(users, "admin:$2b$04$abcdefghijklmnopqrstuuXcjcm5avyCiJoD2uS24xa2lb6fjMB3G\n");
  ::chmod(users.c_str(), 0600);
  const int console = FreePort();
  auto server = StartServer();
  auto agent = StartAgent("management:\n  listen-address: 127.0.0.1:" + std::to_string(console) + "\n" +
                          PluginsSection(pub) + TunnelDefaults() + "traffic:\n  tunnels:\n" + PluginTunnel("echo"));
  const std::string base = "http://127.0.0.1:" + std::to_string(console);
  auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", "--max-time", "10", "-u", "admin:open-sesame"});
    return RunProcess("/usr/bin/curl", args, {}, seconds(15));
  };
  // The tunnel's id, once the tunnel has its extension.
  std::string id;
  const auto deadline = Clock::now() + seconds(60);
  ProcessResult element;
  while (Clock::now() < deadline) {
    nlohmann::json list = nlohmann::json::parse(curl({base + "/api/tunnels"}).Out, nullptr, false);
    if (list.is_array()) {
      for (const nlohmann::json& t : list) {
        if (t["tunnel_config"].value("name", "") == "echo") id = t["metadata"].value("id", "");
      }
    }
    if (!id.empty()) {
      element = curl({base + "/extensions/" + id + "/ui/element.js"});
      if (element.ExitCode == 0 && element.Out.find("customElements") != std::string::npos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(id.empty()) << agent->Log();
  ASSERT_NE(element.Out.find("customElements"), std::string::npos) << element.Out << agent->Log();

  ProcessResult echoed = curl({"-H", "Cookie: session=console-secret", "-H", "X-Forwarded-For: 203.0.113.9",
                               "-H", "X-Forwarded-Host: evil.example", "-H", "Forwarded: for=203.0.113.9",
                               "-H", "X-Brinmor-Principal: mallory", "-H", "Proxy-Authorization: Basic eA==",
                               base + "/extensions/" + id + "/api/echo?x=1"});
  ASSERT_EQ(echoed.ExitCode, 0) << echoed.Err;
  nlohmann::json seen = nlohmann::json::parse(echoed.Out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << echoed.Out;
  EXPECT_EQ(seen.value("path", ""), "/api/echo");
  EXPECT_EQ(seen.value("query", ""), "x=1");
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : seen["headers"].items()) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[lower] = value.is_array() ? value[0].get<std::string>() : value.get<std::string>();
  }
  for (const char* gone : {"cookie", "authorization", "proxy-authorization", "forwarded", "x-forwarded-for",
                           "x-forwarded-host"}) {
    EXPECT_EQ(headers.count(gone), 0u) << gone << ": " << echoed.Out;
  }
  EXPECT_EQ(headers["x-brinmor-principal"], "admin") << echoed.Out;
  EXPECT_EQ(headers["x-forwarded-prefix"], "/extensions/" + id) << echoed.Out;
  StopCleanly(*agent);
  StopCleanly(*server);
}

// The check registers the types of the plug-in directory's releases without running them: a
// plug-in's tunnel type is known, a type no one provides is not, and a directory that fails its
// checks is a problem of the plugins section.
TEST_F(AgentPluginTest, ConfigValidateKnowsThePluginTypesWithoutRunningThem) {
  const std::string pub = SignedRelease();
  const std::string head = "identity:\n  token-file: token\n" + TunnelDefaults();
  const fs::path file = dir_ / "check.yaml";
  WriteFile(file, head + PluginsSection(pub) + "traffic:\n  tunnels:\n" + PluginTunnel("echo") +
                      PluginTunnel("other", "plugin-missing"));
  ProcessResult r = Brinmor({"agent", "config", "validate", "-c", file.string()});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, file.string() + ":\n  traffic.tunnels[1].type: unknown tunnel type \"plugin-missing\"\n");
  // The plug-in host says what it accepted, plainly on a pipe, before the verdict.
  EXPECT_TRUE(r.Err.starts_with("INF plugin verified component=pluginhost ")) << r.Err;
  EXPECT_TRUE(r.Err.ends_with("\nError: " + file.string() + ": 1 configuration problem(s) found\n")) << r.Err;
  EXPECT_FALSE(fs::exists(dir_ / "cache")) << "a plug-in was prepared for a run";

  // The same types with the directory open to every user: no plug-in is accepted, and so neither type.
  ::chmod(plugins_.c_str(), 0777);
  ProcessResult open = Brinmor({"agent", "config", "validate", "-c", file.string()});
  ::chmod(plugins_.c_str(), 0755);
  EXPECT_EQ(open.ExitCode, 1);
  EXPECT_TRUE(open.Out.starts_with(file.string() + ":\n  plugins: plugins directory: ")) << open.Out;
  EXPECT_NE(open.Out.find("\n  traffic.tunnels[0].type: unknown tunnel type \"plugin-echo\"\n"), std::string::npos)
      << open.Out;
}

}  // namespace
}  // namespace brinmor::e2e
