#include "agent/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/config_testing.h"
#include "common/config/file_error.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

using ::testing::ElementsAre;

using testing::FindingLines;

std::vector<std::string> Lines(const brinmor::Error& err) { return FindingLines(err); }

template <class T>
T Decoded(std::string_view yaml) {
  T out;
  Status s = testing::DecodeYamlText(yaml, &out);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return out;
}

// An exec type whose own check reports every entry it sees.
class NamingExecType final : public exec::ExecType {
 public:
  NamingExecType() : ExecType("maddy") {}
  void CheckConfig(const exec::ExecConfig& config, const common::config::Collector& c) const override {
    c.Field("config").Errorf("checked %s", config.Name);
  }
  std::any ConfigPrototype() const override { return {}; }
  Result<exec::ExecPtr> NewExec(Context, const exec::ExecConfig&) const override { return Error("unused"); }
};

struct Registries {
  types::Registry Servers;
  exec::Registry Execs;
};

std::unique_ptr<Registries> Builtin() {
  auto r = std::make_unique<Registries>();
  Status s = RegisterTypes(r->Servers, r->Execs);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return r;
}

TEST(RegisterTypesTest, RegistersTheBuiltInTypes) {
  auto r = Builtin();
  std::vector<std::string> names;
  for (const auto& t : r->Servers.Types()) names.push_back(t->Name());
  EXPECT_THAT(names, ElementsAre("dummy", "dynamichello", "echo", "file", "hello", "httpreverseproxy", "socks5", "tcp",
                                 "webhookdebug"));
  // The type registered is the real one: it checks a tunnel's settings.
  auto cfg = Decoded<Config>("traffic: {tunnels: [{name: web, type: tcp, config: {target-address: 'h:1', proxy: 2}}]}");
  const common::config::Collector c = common::config::NewCollector();
  CheckTunnel(c.Field("t"), r->Servers, true, *cfg.Traffic.Tunnels[0]);
  EXPECT_THAT(Lines(c.Err()), ElementsAre("t.config.proxy: unknown key"));
}

TEST(RegisterTypesTest, TriesEveryTypeAndJoinsTheFailures) {
  types::Registry servers;
  exec::Registry execs;
  ASSERT_TRUE(servers.Register(types::UntypedServerType("tcp", nullptr)).has_value());
  Status s = RegisterTypes(servers, execs);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(types::ErrTunnelTypeAlreadyRegistered));
  EXPECT_EQ(s.error().Message(), "tunnel type already registered: \"tcp\"");
}

TEST(CheckTypesTest, UnknownTypesOnlyWhenAsked) {
  auto r = Builtin();
  ASSERT_TRUE(r->Execs.Register(std::make_shared<NamingExecType>()).has_value());
  auto cfg = Decoded<Config>(
      "traffic: {tunnels: [{name: a, type: tcp, config: {bogus: 1}}, {name: b, type: nope}], forward-tunnels: "
      "[{name: c, type: nope}]}\n"
      "services: {exec: [{name: m, type: maddy}, {name: f, type: foo}]}");
  struct Case {
    bool ReportUnknown;
    std::vector<std::string> Want;
  };
  const std::vector<Case> cases = {
      {false, {"traffic.tunnels[0].config.bogus: unknown key", "services.exec[0].config: checked m"}},
      {true,
       {"traffic.tunnels[0].config.bogus: unknown key", "traffic.tunnels[1].type: unknown tunnel type \"nope\"",
        "services.exec[0].config: checked m", "services.exec[1].type: unknown exec type \"foo\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ReportUnknown);
    const common::config::Collector col = common::config::NewCollector();
    CheckTypes(col, cfg.Traffic.Tunnels, r->Servers, r->Execs, cfg.Service.Exec, c.ReportUnknown);
    EXPECT_EQ(Lines(col.Err()), c.Want);
  }
}

TEST(CheckTypesTest, ValidateDoesNotReportUnknownTypes) {
  auto cfg = Decoded<Config>("traffic: {tunnels: [{name: b, type: nope, endpoint: 'https://t.example.test/brinmor/x'}]}\nservices: {exec: [{name: f, type: foo}]}");
  EXPECT_TRUE(cfg.Validate().has_value());
}

std::string FileErrorText(const brinmor::Error& err) {
  const auto* file = err.As<common::config::FileError>();
  return file == nullptr ? "" : file->Path + "|" + file->Err.Message();
}

TEST(CheckDiscoveredTrafficTest, AFileNamesItselfAroundItsFindings) {
  auto r = Builtin();
  auto traffic = Decoded<agent::types::TrafficConfig>(
      "tunnels: [{name: web, type: nope}, {name: web, type: nope}]\nforward-tunnels: [{name: db, listen-address: x}]");
  Status s = CheckDiscoveredTraffic("tunnels.yaml", traffic.Tunnels, traffic.ForwardTunnels, r->Servers);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "tunnels.yaml:\n"
            "traffic.tunnels[0].type: unknown tunnel type \"nope\"\n"
            "traffic.tunnels[1].type: unknown tunnel type \"nope\"\n"
            "traffic.tunnels[1].name: " +
                std::string("nope tunnel \"web\" is already defined at traffic.tunnels[0]; give each tunnel a unique "
                            "name, and set hostname on tunnels that register the same endpoint name\n") +
                "traffic.forward-tunnels[0].listen-address: \"x\": address x: missing port in address");
  EXPECT_EQ(FileErrorText(s.error()).substr(0, 13), "tunnels.yaml|");
  EXPECT_EQ(Lines(s.error()).size(), 4u);

  auto clean = Decoded<agent::types::TrafficConfig>("tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}]");
  EXPECT_TRUE(CheckDiscoveredTraffic("clean.yaml", clean.Tunnels, clean.ForwardTunnels, r->Servers).has_value());
}

TEST(CheckRegisteredTypesTest, TheFileAndEachDiscoveredFileInOrder) {
  auto r = Builtin();
  auto cfg = Decoded<Config>(
      "traffic: {tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}, {name: x, type: plugin-type}], forward-tunnels: [{name: f, type: "
      "anything}]}\nservices: {exec: [{name: f, type: foo}]}");
  // Each file has its own uniqueness maps: the same tunnel in two files is no duplicate.
  std::vector<DiscoveredTraffic> files;
  for (const auto& [path, yaml] : std::vector<std::pair<std::string, std::string>>{
           {"a.yaml", "tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}]"},
           {"b.yaml", "tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}, {name: q, type: nope}]"},
           {"c.yaml", "tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}]"}}) {
    auto traffic = Decoded<agent::types::TrafficConfig>(yaml);
    files.push_back({path, traffic.Tunnels, traffic.ForwardTunnels});
  }
  Status s = CheckRegisteredTypes(cfg, files, r->Servers, r->Execs);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "traffic.tunnels[1].type: unknown tunnel type \"plugin-type\"\n"
            "services.exec[0].type: unknown exec type \"foo\"\n"
            "b.yaml:\n"
            "traffic.tunnels[1].type: unknown tunnel type \"nope\"");

  auto good = Decoded<Config>("traffic: {tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}]}");
  EXPECT_TRUE(CheckRegisteredTypes(good, {files[0], files[2]}, r->Servers, r->Execs).has_value());
}

}  // namespace
}  // namespace brinmor::agent
