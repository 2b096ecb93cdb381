/*
 * Builds the scene the agent's end-to-end tests run in. SetUp picks a folder, ports, a token and
 * certificates and writes the server's YAML from them. The start methods then run the binary on
 * files in that folder, and the text builders produce the YAML that tests pass in. A test starts
 * the server, then its agents, and stops them with StopCleanly. The status readers poll the folder
 * that StatusSection names in an agent's file.
 */
#include "test/e2e/agent_setup.h"

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace brinmor::e2e {

void AgentE2ETest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process id keeps test processes running side by side out of each other's folders.
  dir_ = std::filesystem::temp_directory_path() / ("e2e-agent-" + std::to_string(::getpid()) + "-" + info->name());
  // A failed test leaves its folder behind, and a later process may get the same id, so old
  // content goes first.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_ / "home");
  // The ports are fixed before anything listens because the YAML files must name them, and a
  // restarted server comes back on the same ones.
  control_ = FreePort();
  mgmt_ = FreePort();
  traffic_ = FreePort();
  base_domain_ = PrincipalBaseDomain(kPrincipal, kDefaultDomain);
  token_file_ = dir_ / "token.json";
  WriteTokenFile(token_file_, MintToken(dir_, kPrincipal));
  // The wildcard stands for one label, so it covers Host("mx") but not a name two levels down.
  cert_ = MakeCertificate(dir_, "local", {"*." + base_domain_});
  control_cert_ = MakeCertificate(dir_, "control", {}, {"127.0.0.1"});
  // Last, because ServerFile reads the ports and control_cert_ set above. A derived fixture may
  // overwrite the file until StartServer runs.
  WriteFile(dir_ / "server.yaml", ServerFile(""));
}

std::string AgentE2ETest::ServerFile(const std::string& extra) const {
  // No drain delay: a stopped server goes at once, as a crashed one would.
  return TestServerFile({.Control = control_,
                         .Mgmt = mgmt_,
                         .DrainDelay = "0s",
                         .ControlTls = control_cert_,
                         .TrafficAddress = "127.0.0.1:" + std::to_string(traffic_),
                         .RequestsPerSecond = "100",
                         .Burst = 100,
                         .Extra = extra});
}

void AgentE2ETest::TearDown() {
  // After a failure the folder stays, with the configuration the processes ran on.
  if (!HasFailure()) std::filesystem::remove_all(dir_);
}

std::string AgentE2ETest::ForwardService(const std::string& type, const std::string& name, int port,
                                         const std::string& targets) {
  return "    - service-type: " + type + "\n"
         "      name: " + name + "\n"
         "      direction: forward\n"
         "      listen-address: 127.0.0.1:" + std::to_string(port) + "\n"
         "      rate-limiter:\n        requests-per-second: 100\n        burst: 100\n"
         "      config:\n" + targets;
}

std::unique_ptr<Child> AgentE2ETest::StartServer(const std::string& name) {
  auto server = std::make_unique<Child>(dir_, name, std::vector<std::string>{"server", "-c", (dir_ / "server.yaml").string()});
  // EXPECT, since ASSERT cannot be used in a function that returns a value: the caller gets the
  // child even when the start failed.
  EXPECT_TRUE(server->Started());
  std::string ready = AskUntil(mgmt_, Get("/health/ready"), "HTTP/1.1 200 ", std::chrono::seconds(20));
  EXPECT_TRUE(ready.starts_with("HTTP/1.1 200 ")) << ready << server->Log();
  return server;
}

std::unique_ptr<Child> AgentE2ETest::StartAgent(const std::string& rest, const std::string& shutdown_timeout) {
  return StartNamedAgent("agent", rest, shutdown_timeout);
}

// Returns without waiting for tunnels to register, so callers must retry their first requests.
// `rest` begins at the left margin, as top-level YAML sections. Two agents with one name would
// share a file.
std::unique_ptr<Child> AgentE2ETest::StartNamedAgent(const std::string& name, const std::string& rest,
                                                     const std::string& shutdown_timeout) {
  const std::filesystem::path file = dir_ / (name + ".yaml");
  WriteFile(file, "log:\n  level: debug\n"
                  "identity:\n  token-file: " + token_file_.string() + "\n"
                  "shutdown-timeout: " + shutdown_timeout + "\n" + rest);
  auto agent = std::make_unique<Child>(dir_, name, std::vector<std::string>{"agent", "-c", file.string()});
  EXPECT_TRUE(agent->Started());
  return agent;
}

void AgentE2ETest::StopCleanly(Child& child, std::chrono::seconds limit) {
  child.Signal(SIGTERM);
  auto code = child.WaitExit(limit);
  // A failed ASSERT leaves only this function, which keeps `*code` below from reading an empty
  // optional; the calling test goes on.
  ASSERT_TRUE(code.has_value()) << "still running " << limit.count() << " s after SIGTERM" << child.Log();
  EXPECT_EQ(*code, 0) << child.Log();
}

std::string AgentE2ETest::Endpoint() const { return "https://127.0.0.1:" + std::to_string(control_) + "/brinmor/tls"; }

std::string AgentE2ETest::TunnelItems(const std::vector<TunnelEntry>& tunnels, int indent) const {
  // With indent 4, as under "traffic:" and "  tunnels:", the dash lands in column 4, the other
  // keys in 6 and the target address in 8.
  const std::string pad(static_cast<size_t>(indent), ' ');
  std::string out;
  for (const TunnelEntry& t : tunnels) {
    out += pad + "- name: " + t.Name + "\n";
    out += pad + "  type: tcp\n";
    // Without these lines the entry works only if the file also holds TunnelDefaults().
    if (!t.FromDefaults) {
      out += pad + "  endpoint: " + Endpoint() + "\n";
      out += pad + "  tls-client:\n" + pad + "    root-ca-file: " + control_cert_.Cert + "\n";
    }
    out += pad + "  config:\n";
    out += pad + "    target-address: 127.0.0.1:" + std::to_string(t.TargetPort) + "\n";
    // Version 0 leaves the key out, so the agent's own default applies.
    if (t.ProxyProtocolVersion != 0)
      out += pad + "    proxy-protocol-version: " + std::to_string(t.ProxyProtocolVersion) + "\n";
  }
  return out;
}

std::string AgentE2ETest::TunnelDefaults() const {
  return "tunnel-defaults:\n  endpoint: " + Endpoint() + "\n  tls-client:\n    root-ca-file: " + control_cert_.Cert + "\n";
}

std::vector<nlohmann::json> AgentE2ETest::StatusDocuments() const {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  // With `ec`, a folder that does not exist yet yields an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(StatusDir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("agent-") || !name.ends_with(".json")) continue;
    // Parsing without exceptions marks bad JSON as discarded, so a file caught half-written is
    // skipped and a later poll can pick it up.
    nlohmann::json doc = nlohmann::json::parse(ReadFile(entry.path()), nullptr, false);
    if (!doc.is_discarded()) out.push_back(std::move(doc));
  }
  return out;
}

// At the deadline this returns the last single document even though `want` rejected it, so callers
// must check the content again. Empty means no poll ever found exactly one.
std::optional<nlohmann::json> AgentE2ETest::DocumentUntil(const std::function<bool(const nlohmann::json&)>& want,
                                                          std::chrono::seconds limit) const {
  const auto deadline = Clock::now() + limit;
  std::optional<nlohmann::json> last;
  while (true) {
    std::vector<nlohmann::json> docs = StatusDocuments();
    if (docs.size() == 1) {
      last = docs.front();
      if (want(*last)) return last;
    }
    // Checked after the read, so even a zero limit looks once.
    if (Clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<std::string> AgentE2ETest::StatusFiles() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(StatusDir(), ec))
    out.push_back(entry.path().filename().string());
  return out;
}

}  // namespace brinmor::e2e
