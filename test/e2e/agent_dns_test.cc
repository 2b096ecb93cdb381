// The agent's DNS tunnels end to end: a server and an agent on loopback, kdig asking over DNS
// over TLS through the server's traffic listener (routed by the name the client sends), curl
// asking over DNS over HTTPS, and the answers gone once the agent has stopped.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/jose/base64url.h"
#include "test/e2e/agent_setup.h"
#include "test/e2e/process.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

constexpr const char* kKdig = "/usr/bin/kdig";

// A query without EDNS for `name` of record type `type`, in the wire format (id 0, recursion
// desired).
std::string DNSQuery(const std::string& name, uint16_t type) {
  std::string q = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += '\0';
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xff);
  q += std::string{0, 1};  // class IN
  return q;
}

class AgentDNSTest : public AgentE2ETest {
 protected:
  // A DNS tunnel: its name, the DNS server's local port, and its listen protocol ("" for DNS
  // over TLS with the local services' certificate; "http" for DNS over HTTPS behind the agent's
  // TLS).
  std::string DNSTunnel(const std::string& name, int port, const std::string& protocol) const {
    std::string out = "    - name: " + name + "\n      type: coredns\n      endpoint: " + Endpoint() +
                      "\n      tls-client:\n        root-ca-file: " + control_cert_.Cert + "\n";
    if (!protocol.empty())
      out += "      tls-server:\n        local:\n          cert: " + cert_.Cert + "\n          key: " + cert_.Key + "\n";
    out += "      config:\n        listen-address: 127.0.0.1:" + std::to_string(port) + "\n";
    if (protocol.empty()) {
      out += "        tls-server:\n          local:\n            cert: " + cert_.Cert + "\n            key: " + cert_.Key +
             "\n";
    } else {
      out += "        listen-protocol: " + protocol + "\n";
    }
    return out;
  }

  // kdig over TLS to the traffic listener, naming `host` in the handshake.
  ProcessResult Kdig(const std::string& host, const std::string& qname, const std::string& type) const {
    return RunProcess(kKdig,
                      {"@127.0.0.1", "-p", std::to_string(traffic_), "+tls", "+tls-sni=" + host, "+timeout=2",
                       "+retry=0", qname, type},
                      {}, std::chrono::seconds(10));
  }
  // `kdig +short` of the name and type through the DNS tunnel `host`.
  ProcessResult KdigShort(const std::string& host, const std::string& qname, const std::string& type) const {
    return RunProcess(kKdig,
                      {"@127.0.0.1", "-p", std::to_string(traffic_), "+tls", "+tls-sni=" + host, "+timeout=2",
                       "+retry=0", "+short", qname, type},
                      {}, std::chrono::seconds(10));
  }
  // Asks until the output holds `want` or the deadline passes; the last result.
  ProcessResult KdigUntil(const std::string& host, const std::string& qname, const std::string& want,
                          seconds limit) const {
    const auto deadline = Clock::now() + limit;
    ProcessResult r;
    for (;;) {
      r = Kdig(host, qname, "TXT");
      if (r.Out.find(want) != std::string::npos || Clock::now() >= deadline) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
};

TEST_F(AgentDNSTest, AnswersOverTLSAndHTTPSThroughTheTunnelUntilTheAgentStops) {
  if (!HaveTool(kKdig) || !HaveTool("/usr/bin/curl")) GTEST_SKIP() << "kdig or curl is missing";
  const int dot_port = FreePort(), doh_port = FreePort();
  ASSERT_NE(dot_port, 0);
  ASSERT_NE(doh_port, 0);
  auto server = StartServer();
  auto agent = StartAgent("traffic:\n  tunnels:\n" + DNSTunnel("dns", dot_port, "") + DNSTunnel("doh", doh_port, "http"));

  // The test record answers for the tunnel's base domain, which the server granted.
  const std::string want = "60\tIN\tTXT\t\"quarn-test\"";
  ProcessResult txt = KdigUntil(Host("dns"), "_quarn-test." + base_domain_, want, seconds(30));
  ASSERT_NE(txt.Out.find(want), std::string::npos) << txt.Out << txt.Err << agent->Log() << server->Log();
  EXPECT_NE(txt.Out.find("Flags: qr aa"), std::string::npos) << txt.Out;
  EXPECT_NE(txt.Out.find("status: NOERROR"), std::string::npos) << txt.Out;
  EXPECT_NE(txt.Out.find("\n_quarn-test." + base_domain_ + ". "), std::string::npos) << txt.Out;

  // A type no plug-in answers: NOERROR, authoritative, nothing.
  ProcessResult caa = Kdig(Host("dns"), "www." + base_domain_, "CAA");
  EXPECT_NE(caa.Out.find("Flags: qr aa"), std::string::npos) << caa.Out;
  EXPECT_NE(caa.Out.find("status: NOERROR"), std::string::npos) << caa.Out;
  EXPECT_NE(caa.Out.find("ANSWER: 0"), std::string::npos) << caa.Out;

  // DNS over HTTPS: the agent terminates TLS, the proxy passes the query to the DNS server.
  const std::string encoded = platform::jose::Base64URLEncode(DNSQuery("_quarn-test." + base_domain_, 16));
  CurlResult doh = CurlPath(Host("doh"), traffic_, cert_.Cert, "/dns-query?dns=" + encoded, {});
  for (int i = 0; i < 50 && doh.Body.find("quarn-test") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    doh = CurlPath(Host("doh"), traffic_, cert_.Cert, "/dns-query?dns=" + encoded, {});
  }
  EXPECT_EQ(doh.ExitCode, 0) << doh.Body << agent->Log();
  EXPECT_NE(doh.Body.find("quarn-test"), std::string::npos) << doh.Body << agent->Log();

  // Ending the tunnels ends the answers: the server lets the names go with the agent, and the
  // DNS servers' local ports close.
  StopCleanly(*agent);
  ProcessResult gone = Kdig(Host("dns"), "_quarn-test." + base_domain_, "TXT");
  EXPECT_EQ(gone.Out.find("quarn-test\""), std::string::npos) << gone.Out;
  for (int port : {dot_port, doh_port}) {
    ProcessResult direct = RunProcess(kKdig, {"@127.0.0.1", "-p", std::to_string(port), "+tcp", "+timeout=1",
                                              "+retry=0", "_quarn-test." + base_domain_, "TXT"});
    EXPECT_EQ(direct.Out.find("quarn-test\""), std::string::npos) << direct.Out;
  }
  StopCleanly(*server);
}

// Another tunnel's `dns` block is published by the DNS tunnel under that tunnel's endpoint
// domain, and taken back once that tunnel goes (at the DNS server's next build of its records,
// within its 30-second lifetime).
TEST_F(AgentDNSTest, PublishesAnotherTunnelsRecordsWhileThatTunnelRuns) {
  if (!HaveTool(kKdig)) GTEST_SKIP() << "kdig is missing";
  const int dot_port = FreePort(), app_port = FreePort();
  ASSERT_NE(dot_port, 0);
  const std::filesystem::path file = dir_ / "tunnels" / "app.yaml";
  std::filesystem::create_directories(file.parent_path());
  const std::string app = "traffic:\n  tunnels:\n    - name: app\n      type: tcp\n"
                          "      custom-domains: [app.example.test]\n"
                          "      dns:\n        mx:\n          - priority: 10\n"
                          "      config:\n        target-address: 127.0.0.1:" + std::to_string(app_port) + "\n";
  WriteFile(file, app);
  auto server = StartServer();
  auto agent = StartAgent(TunnelDefaults() + "traffic:\n  tunnels:\n" + DNSTunnel("dns", dot_port, "") +
                          "discovery:\n  file:\n    - path: " + file.string() + "\n");

  const std::string want = "10 app.example.test.\n";
  const auto deadline = Clock::now() + seconds(45);
  ProcessResult mx;
  do {
    mx = KdigShort(Host("dns"), "app.example.test", "MX");
    if (mx.Out == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (Clock::now() < deadline);
  ASSERT_EQ(mx.Out, want) << mx.Err << agent->Log() << server->Log();

  ReplaceFile(file, "traffic:\n  tunnels: []\n");
  const auto gone_deadline = Clock::now() + seconds(45);
  ProcessResult gone;
  do {
    gone = KdigShort(Host("dns"), "app.example.test", "MX");
    if (gone.ExitCode == 0 && gone.Out.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (Clock::now() < gone_deadline);
  EXPECT_EQ(gone.ExitCode, 0) << gone.Err << agent->Log();
  EXPECT_EQ(gone.Out, "") << agent->Log();
  // The DNS tunnel itself still answers: the record went, not the server.
  ProcessResult txt = KdigShort(Host("dns"), "_quarn-test." + base_domain_, "TXT");
  EXPECT_EQ(txt.Out, "\"quarn-test\"\n") << txt.Err << agent->Log();
  StopCleanly(*agent);
  StopCleanly(*server);
}

}  // namespace
}  // namespace brinmor::e2e
