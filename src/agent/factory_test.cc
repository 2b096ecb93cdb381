/*
 * Tests the cross-checks between tunnels and exec entries, the run-time tunnel checker and the
 * building of Docker and file sources. The helpers Reverse and Exec make small entries, and Lines
 * turns an error into finding strings, so the tests compare exact text and order. The source tests
 * call ServiceFactory directly with null registries, which works because building the sources does
 * not dereference them. Their io_context only supplies an executor; the tests do not run it
 * themselves.
 */
#include "agent/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/config/finding.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "servers/tcp/server.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

using ::testing::ElementsAreArray;

std::vector<std::string> Lines(const Error& err) {
  if (!err) return {};
  const auto* findings = err.As<common::config::Error>();
  // An error of another kind becomes one marked line, so a comparison with expected findings fails
  // and shows the message instead of dereferencing a null pointer.
  if (findings == nullptr) return {"not findings: " + err.Message()};
  std::vector<std::string> out;
  for (const auto& f : findings->Findings) out.push_back(f.String());
  return out;
}

// The result is typed as the base pointer, but the object is a ReverseConfig; tests that fill its
// config block cast it back with static_pointer_cast.
TunnelConfigPtr Reverse(std::string type, std::string name) {
  auto c = std::make_shared<agent::types::ReverseConfig>();
  c->TunnelType = std::move(type);
  c->TunnelName = std::move(name);
  c->TunnelEndpoint = "http://127.0.0.1:1/brinmor/tls";
  return c;
}

// Dependencies keep their order, so the position in deps is the index that a finding shows in
// depends-on.
agent::exec::ExecConfig Exec(std::string name, std::string type, std::vector<std::pair<std::string, std::string>> deps) {
  agent::exec::ExecConfig e;
  e.Name = std::move(name);
  e.Type = std::move(type);
  for (auto& [dep_type, dep_name] : deps) {
    agent::exec::Dependency d;
    d.Type = dep_type;
    d.Name = dep_name;
    e.DependsOn.push_back(d);
  }
  return e;
}

TEST(CrossChecks, OverEveryLoadedTunnel) {
  struct Case {
    const char* Name;
    std::vector<TunnelConfigPtr> Tunnels;
    std::vector<agent::exec::ExecConfig> Execs;
    bool Accounts = false;
    bool MaddyAcme = false;
    std::vector<std::string> Want = {};
  };
  // In the second row exec "m" is entry 1 and its dependency on tcp "db" is item 1, hence
  // services.exec[1].depends-on[1]; its item 0, tcp "web", is declared and adds nothing. Rows that
  // leave out Want expect no findings.
  const Case cases[] = {
      {"a dependency on a loaded tunnel passes", {Reverse("tcp", "web")}, {Exec("m", "maddy", {{"tcp", "web"}})}},
      {"a dependency on an undeclared tunnel, at its item's path",
       {Reverse("tcp", "web")},
       {Exec("a", "maddy", {}), Exec("m", "maddy", {{"tcp", "web"}, {"tcp", "db"}})},
       false,
       false,
       {"services.exec[1].depends-on[1]: exec \"m\" depends on tcp tunnel \"db\", which is not declared in any "
        "discovery.file source"}},
      {"type and name both count", {Reverse("tcp", "web")}, {Exec("m", "maddy", {{"httpreverseproxy", "web"}})}, false,
       false,
       {"services.exec[0].depends-on[0]: exec \"m\" depends on httpreverseproxy tunnel \"web\", which is not declared "
        "in any discovery.file source"}},
      {"acme-dns accounts without a coredns tunnel", {Reverse("tcp", "web")}, {}, true, false,
       {"acme-dns.accounts: configured but no \"coredns\" tunnel found in any discovery.file source - the acme-dns API "
        "has nothing to publish challenge records to"}},
      {"a maddy entry with acme-dns and no coredns tunnel", {}, {}, false, true,
       {"services.exec: has a \"maddy\" entry with config.acme-dns.enable but no \"coredns\" tunnel found in any "
        "discovery.file source - the acme-dns API has nothing to publish challenge records to"}},
      {"a coredns tunnel satisfies both", {Reverse("coredns", "dns")}, {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both checks run for each row and their findings are joined, exec dependencies first, so a
    // row aimed at one check also proves that the other stays silent.
    std::vector<std::string> got = Lines(ValidateExecDependenciesAgainst(c.Tunnels, c.Execs).Err());
    std::vector<std::string> acme = Lines(ValidateACMEDNSRequiresCoreDNSTunnelAgainst(c.Tunnels, c.Accounts, c.MaddyAcme).Err());
    got.insert(got.end(), acme.begin(), acme.end());
    EXPECT_THAT(got, ElementsAreArray(c.Want));
  }
}

TEST(CrossChecks, MailsupportNeedsAMaddyExecAmongEveryTunnel) {
  std::vector<TunnelConfigPtr> with_mailsupport = {Reverse("tcp", "web"), Reverse("mailsupport", "mail")};
  EXPECT_THAT(Lines(ValidateMailsupportExecDependency(with_mailsupport, {}).Err()),
              ElementsAreArray({"services.exec: has no entry of type \"maddy\" for the \"mailsupport\" tunnel in any "
                                "traffic or discovery.file source - mailsupport manages that maddy's accounts"}));
  // The entry satisfies the rule by its type, with no dependencies declared; without a mailsupport
  // tunnel, as in the next case, no exec is needed at all.
  EXPECT_TRUE(ValidateMailsupportExecDependency(with_mailsupport, {Exec("m", "maddy", {})}).has_value());
  EXPECT_TRUE(ValidateMailsupportExecDependency({Reverse("tcp", "web")}, {}).has_value());
}

TEST(TunnelChecker, ChecksReverseTunnelsArrivingAtRunTime) {
  auto servers = std::make_shared<agent::types::Registry>();
  ASSERT_TRUE(servers->Register(servers::tcp::NewServerType("tcp")).has_value());
  agent::tunnels::TunnelCheck check = NewTunnelChecker(servers);

  auto good = std::static_pointer_cast<agent::types::ReverseConfig>(Reverse("tcp", "web"));
  good->Config()["target-address"] = "127.0.0.1:2";
  EXPECT_TRUE(check(*good).has_value()) << check(*good).Err().Message();

  auto unknown = Reverse("nosuch", "odd");
  EXPECT_THAT(Lines(check(*unknown).Err()), ElementsAreArray({"type: unknown tunnel type \"nosuch\""}));

  // The type's own check and the entry rules report into one collector.
  auto bad = std::static_pointer_cast<agent::types::ReverseConfig>(Reverse("tcp", ""));
  // The config block holds an unknown key and the name is empty, one mistake for each of the two
  // checks; both must be reported, the type's finding first.
  bad->Config()["bogus"] = 1;
  std::vector<std::string> lines = Lines(check(*bad).Err());
  EXPECT_THAT(lines, ElementsAreArray({"config.bogus: unknown key", "name: is required"}));

  // The same unregistered type name is refused for a reverse entry above; here the checker's cast
  // to ReverseConfig yields null and the entry passes before any lookup.
  agent::types::ForwardConfig forward;
  forward.TunnelType = "nosuch";
  EXPECT_TRUE(check(forward).has_value()) << "a forward entry names no server type";
}

}  // namespace
}  // namespace brinmor::agent

// The Docker sources built from discovery.docker.
namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

TEST(DockerSources, OneSourcePerEntryAndOneWarningPerWidenedEntry) {
  boost::asio::io_context io;
  auto config = std::make_shared<Config>();
  // Entry 0 keeps the default types, entry 1 adds socks5 and file to tcp, and entry 2 only narrows
  // the defaults, so a single warning with index 1 is expected.
  config->Discovery.Docker.resize(3);
  config->Discovery.Docker[1].AllowedTypes = {"tcp", "socks5", "file"};
  config->Discovery.Docker[2].Socket = "unix:///run/other.sock";
  config->Discovery.Docker[2].AllowedTypes = {"httpreverseproxy"};
  auto log = std::make_shared<platform::log::testing::CaptureWriter>();
  ServiceFactory factory(platform::log::Logger(log), config, nullptr, nullptr);
  Result<std::vector<agent::discovery::TunnelConfigSourcePtr>> sources = factory.BuildDiscoverySources(io.get_executor());
  ASSERT_TRUE(sources.has_value()) << sources.error().Message();
  EXPECT_EQ(sources->size(), 3u);
  // The literal is split at another place than in the factory but joins to the same text, so the
  // two must change together.
  std::vector<nlohmann::ordered_json> warned = log->WithMessage(
      "docker discovery lets container labels select server types beyond tcp and httpreverseproxy; labels then "
      "reach those types' settings");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_EQ(warned[0]["index"], 1);
  EXPECT_EQ(warned[0]["types"], "[socks5 file]");

  // The factory shares this Config object, so the edit reaches the next call. Entries 0 and 1
  // still build, but the failure of entry 2 discards them and puts its index into the message.
  config->Discovery.Docker[2].Socket = "docker.sock";
  Result<std::vector<agent::discovery::TunnelConfigSourcePtr>> refused = factory.BuildDiscoverySources(io.get_executor());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "discovery.docker[2]: failed to create docker client: unable to parse docker host \"docker.sock\"");
}

TEST(FileSources, AConfigurationWithoutAFileKeepsItsOwnTunnels) {
  boost::asio::io_context io;
  struct Row {
    const char* name;
    bool tunnels;
    size_t sources;
  };
  for (const Row& r : {Row{"tunnels made in code", true, 1}, Row{"nothing to run", false, 0}}) {
    SCOPED_TRACE(r.name);
    auto config = std::make_shared<Config>();
    if (r.tunnels) {
      auto tunnel = std::make_shared<agent::types::ReverseConfig>();
      tunnel->TunnelName = "share";
      tunnel->TunnelType = "tcp";
      tunnel->TunnelEndpoint = "http://127.0.0.1:1/brinmor/tls";
      config->Traffic.Tunnels.push_back(tunnel);
    }
    ServiceFactory factory(platform::log::Logger(), config, nullptr, nullptr);
    Result<std::vector<FileSource>> sources = factory.BuildFileSources(io.get_executor());
    ASSERT_TRUE(sources.has_value()) << sources.error().Message();
    ASSERT_EQ(sources->size(), r.sources);
    // Calling front() on an empty vector is undefined, so the row without sources ends here.
    if (r.sources == 0) continue;
    EXPECT_EQ(sources->front().Path, "");
    // There is no file to read, so the tunnel can only come from the traffic handed to the source
    // when it was built.
    Result<std::vector<TunnelConfigPtr>> loaded =
        brinmor::testing::RunCoroutine(factory.LoadFileSourceConfigs(Background(), *sources));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0]->Base().Name(), "share");
  }
}

}  // namespace
}  // namespace brinmor::agent
