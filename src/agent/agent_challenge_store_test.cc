// The agent's one store of ACME DNS-01 values as NewAgent wires it: a value presented through
// the tunnel service's store is answered by a DNS tunnel's server of the agent's own type.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <memory>
#include <regex>
#include <string>

#include "agent/agent.h"
#include "agent/tunnels/adapter.h"
#include "common/cli/config.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/listen.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

// A free loopback port (free again when this returns).
int ChallengeStoreFreePort(asio::any_io_executor ex) {
  // Port 0 asks the kernel for an unused port; the address then holds the real one.
  auto l = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  // 0 stands for failure, which the caller rules out before it uses the port.
  if (!l) return 0;
  const std::string& a = (*l)->Address().Address;
  int port = std::stoi(a.substr(a.rfind(':') + 1));
  (*l)->Close();
  return port;
}

// What kdig gets over DNS over TLS from the agent's DNS tunnel for the challenge name, after a
// value was presented through the tunnel service's store.
asio::awaitable<void> ChallengeStoreAnswer(std::string agent_file, std::string cert, std::string key, std::string* out) {
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
  Config cfg;
  Status decoded = common::cli::DecodeConfigFile(agent_file, &cfg);
  BRINMOR_CO_ASSERT(decoded.has_value());
  // Decoding does not set the path; it is filled in by hand, as the command does before it runs an
  // agent.
  cfg.ConfigFilePath = agent_file;
  cfg.Status.Disabled = true;
  // NewAgent starts nothing, so the tcp tunnel in the file never dials its endpoint; the DNS
  // server below is the only one that runs.
  Result<std::unique_ptr<Agent>> agent = co_await NewAgent(ctx, std::move(cfg), {});
  BRINMOR_CO_ASSERT_OK(agent);
  auto tunnels = (*agent)->Services().GetAs<agent::tunnels::ServiceAdapter>(agent::tunnels::ServiceAdapter::kKind,
                                                                            "not the tunnel service");
  BRINMOR_CO_ASSERT_OK(tunnels);
  BRINMOR_CO_ASSERT((*tunnels)->ChallengeStore != nullptr);

  const int port = ChallengeStoreFreePort(co_await asio::this_coro::executor);
  BRINMOR_CO_ASSERT(port != 0);
  // The DNS tunnel is put together by hand rather than read from the agent file, because its port
  // and certificate are known only at run time.
  auto dns = std::make_shared<types::ReverseConfig>();
  dns->TunnelName = "dns";
  dns->TunnelType = "coredns";
  types::ServerTypeSettings settings;
  settings["listen-address"] = "127.0.0.1:" + std::to_string(port);
  settings["tls-server"] = nlohmann::ordered_json{{"local", {{"cert", cert}, {"key", key}}}};
  dns->TunnelConfig = settings;
  // The metadata gives the tunnel its base domain, example.test, under which the challenge name
  // asked for below lies. It is merged before the server is built from the config.
  tunnel::model::TunnelMetadata md;
  md.OriginAddr = "127.0.0.1:1";
  md.BaseDomain = "example.test";
  dns->MergeMetadata(md);
  // The type has to come from the agent's own registry: SetUpTypes gave that instance the agent's
  // challenge store. A type created here would have no link to the store the value is presented
  // to.
  types::ServerTypePtr type = (*agent)->ServerTypes().Get("coredns");
  BRINMOR_CO_ASSERT(type != nullptr);
  // The server gets a context of its own, so that it can be ended after the query without touching
  // ctx.
  auto [server_ctx, stop] = WithCancel(ctx);
  Result<types::ServerPtr> server = co_await type->NewServerAsync(server_ctx, dns);
  BRINMOR_CO_ASSERT_OK(server);

  // The 5 seconds come back as the TTL of the TXT record, which the test's pattern checks.
  auto provider = (*tunnels)->ChallengeStore->NewChallengeProvider(5 * Second);
  // The last argument is the key authorization. DNS-01 publishes its SHA-256 digest in unpadded
  // base64url, not the text itself, under _acme-challenge. plus the domain; this is the name kdig
  // asks for.
  BRINMOR_CO_ASSERT_OK(co_await provider->Present(ctx, "web.example.test", "tok", "tok.thumbprint"));
  *out = co_await testing::RunCommandOffLoop("kdig @127.0.0.1 -p " + std::to_string(port) +
                                                 " +tls +timeout=5 +retry=0 _acme-challenge.web.example.test TXT 2>&1",
                                             30 * Second);
  // Reached only after kdig has returned, since the server must still be up to answer it.
  stop();
}

// Presents a value on one side and queries the other with a real DNS client, so it passes only if
// both sides share one store. Two separate stores would leave the query without the record.
TEST(AgentChallengeStoreTest, TheTunnelServicesStoreIsTheOneTheDNSTunnelsAnswerFrom) {
  if (testing::RunCommand("command -v kdig").empty()) BRINMOR_PEER_MISSING() << "kdig is not installed";
  if (testing::RunCommand("command -v openssl").empty()) BRINMOR_PEER_MISSING() << "openssl is not installed";
  testing::TempDir folder{"agent-store"};
  const std::string cert = folder.File("dns.crt"), key = folder.File("dns.key");
  // A self-signed certificate made for this run, valid for one day and for the loopback address
  // the server listens on.
  testing::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                      " -days 1 -subj /CN=dns.test -addext subjectAltName=IP:127.0.0.1 2>/dev/null");
  const std::string file = folder.Write("agent.yaml",
                                        "traffic:\n  tunnels:\n    - name: web\n      type: tcp\n      endpoint: "
                                        "http://127.0.0.1:1/brinmor/tls\n      config:\n        target-address: "
                                        "127.0.0.1:2\n");
  std::string answer;
  testing::RunCoroutine(ChallengeStoreAnswer(file, cert, key, &answer));
  // The digest of "tok.thumbprint", TTL 5, authoritative.
  EXPECT_TRUE(std::regex_search(
      answer, std::regex(R"(\n_acme-challenge\.web\.example\.test\.\s+5\s+IN\s+TXT\s+"yKCudOCZgG8qQwi5ThOINd5az0OzxPY3veFsqLGDCA0")")))
      << answer;
  // The aa flag marks the answer as authoritative: the server speaks for the name itself and does
  // not pass on another server's reply.
  EXPECT_NE(answer.find("Flags: qr aa"), std::string::npos) << answer;
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::agent
