/*
 * Tests how the built-in tunnel and exec types are registered, and the checks that hold a decoded
 * configuration against those registries. The usual path is YAML text through Decoded, then one of
 * the check functions, then the findings turned into text lines by Lines and compared in order.
 * Builtin supplies filled registries where a check takes them as arguments; CheckReferences is
 * given only the configuration and a collector. Findings about the configuration itself and those
 * about discovered files are told apart by their path or by the file error around them.
 */
#include "agent/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/config_testing.h"
#include "common/config/file_error.h"
#include "platform/base/testing/temp_dir.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

using ::testing::ElementsAre;

using testing::FindingLines;

std::vector<std::string> Lines(const brinmor::Error& err) { return FindingLines(err); }

template <class T>
T Decoded(std::string_view yaml) {
  // A decoding failure is recorded but does not stop the test, since the fatal gtest assertions
  // cannot be used in a function that returns a value. The streamed message is evaluated only on
  // failure, so s.error() is not touched after a success.
  T out;
  Status s = testing::DecodeYamlText(yaml, &out);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return out;
}

// An exec type whose own check reports every entry it sees.
class NamingExecType final : public exec::ExecType {
 public:
  NamingExecType() : ExecType("naming") {}
  void CheckConfig(const exec::ExecConfig& config, const common::config::Collector& c) const override {
    // The entry's name goes into the text, so the expected lines show which entries reached this
    // type's own check.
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
  // RegisterTypes fills both registries in place; returning the pointer then hands them over
  // without moving either one.
  auto r = std::make_unique<Registries>();
  Status s = RegisterTypes(r->Servers, r->Execs);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return r;
}

TEST(RegisterTypesTest, RegistersTheBuiltInTypes) {
  auto r = Builtin();
  std::vector<std::string> names;
  for (const auto& t : r->Servers.Types()) names.push_back(t->Name());
  // ElementsAre compares order as well as content. The expected names are in alphabetical order,
  // so a new built-in type needs its name added at the matching position.
  EXPECT_THAT(names, ElementsAre("coredns", "dummy", "dynamichello", "echo", "file", "hello", "httpreverseproxy", "mailrouter", "mta-sts", "socks5", "tcp",
                                 "webhookdebug"));
  // The type registered is the real one: it checks a tunnel's settings.
  auto cfg = Decoded<Config>("traffic: {tunnels: [{name: web, type: tcp, config: {target-address: 'h:1', proxy: 2}}]}");
  const common::config::Collector c = common::config::NewCollector();
  CheckTunnel(c.Field("t"), r->Servers, true, *cfg.Traffic.Tunnels[0]);
  EXPECT_THAT(Lines(c.Err()), ElementsAre("t.config.proxy: unknown key"));
  std::vector<std::string> exec_names;
  for (const auto& t : r->Execs.Types()) exec_names.push_back(t->Name());
  EXPECT_THAT(exec_names, ElementsAre("maddy"));
  auto with_exec = Decoded<Config>("services: {exec: [{name: mail, type: maddy, config: {acme-dns: {bogus: 1}}}]}");
  const common::config::Collector ec = common::config::NewCollector();
  // The tunnel list is empty, so the exec entries alone are checked. The finding's path goes down
  // through the nested acme-dns block to the unknown key.
  CheckTypes(ec, {}, r->Servers, r->Execs, with_exec.Service.Exec, true);
  EXPECT_THAT(Lines(ec.Err()), ElementsAre("services.exec[0].config.acme-dns.bogus: unknown key"));
}

TEST(RegisterTypesTest, TheMailRouterKnowsTheMailHandlerTypes) {
  auto r = Builtin();
  // Routes 0 to 2 use known handler types and give no finding; only route 3, with the extra x, is
  // reported. A handler type that was not registered would add a line of its own.
  auto cfg = Decoded<Config>(
      "traffic: {tunnels: [{name: mail, type: mailrouter, config: {routes: [{type: dmarc}, {type: attachment}, "
      "{type: tls-rpt}, {type: dmarcx}]}}]}");
  const common::config::Collector c = common::config::NewCollector();
  CheckTunnel(c.Field("t"), r->Servers, true, *cfg.Traffic.Tunnels[0]);
  EXPECT_THAT(Lines(c.Err()), ElementsAre(R"(t.config.routes[3].type: unknown mail handler type "dmarcx")"));
}

TEST(RegisterTypesTest, TriesEveryTypeAndJoinsTheFailures) {
  types::Registry servers;
  exec::Registry execs;
  // Takes the name tcp before the built-in types arrive, so exactly one registration clashes. The
  // null function does not matter because no server is built.
  ASSERT_TRUE(servers.Register(types::UntypedServerType("tcp", nullptr)).has_value());
  Status s = RegisterTypes(servers, execs);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(types::ErrTunnelTypeAlreadyRegistered));
  // The whole message is compared, so a second failing type would show up as additional text.
  EXPECT_EQ(s.error().Message(), "tunnel type already registered: \"tcp\"");
}

TEST(CheckTypesTest, UnknownTypesOnlyWhenAsked) {
  auto r = Builtin();
  ASSERT_TRUE(r->Execs.Register(std::make_shared<NamingExecType>()).has_value());
  auto cfg = Decoded<Config>(
      "traffic: {tunnels: [{name: a, type: tcp, config: {bogus: 1}}, {name: b, type: nope}], forward-tunnels: "
      "[{name: c, type: nope}]}\n"
      "services: {exec: [{name: m, type: naming}, {name: f, type: foo}]}");
  struct Case {
    bool ReportUnknown;
    std::vector<std::string> Want;
  };
  // The flag affects only types that no registry knows: tunnel b and exec f appear in the second
  // case alone. Known types run their own checks in both cases, which is why the bogus key and
  // "checked m" are in both lists. Tunnel findings come before exec findings.
  const std::vector<Case> cases = {
      {false, {"traffic.tunnels[0].config.bogus: unknown key", "services.exec[0].config: checked m"}},
      {true,
       {"traffic.tunnels[0].config.bogus: unknown key", "traffic.tunnels[1].type: unknown tunnel type \"nope\"",
        "services.exec[0].config: checked m", "services.exec[1].type: unknown exec type \"foo\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ReportUnknown);
    const common::config::Collector col = common::config::NewCollector();
    // The forward tunnels are not passed, so forward tunnel c yields no line even though its type
    // is also nope.
    CheckTypes(col, cfg.Traffic.Tunnels, r->Servers, r->Execs, cfg.Service.Exec, c.ReportUnknown);
    EXPECT_EQ(Lines(col.Err()), c.Want);
  }
}

TEST(CheckTypesTest, ValidateDoesNotReportUnknownTypes) {
  auto cfg = Decoded<Config>("traffic: {tunnels: [{name: b, type: nope, endpoint: 'https://t.example.test/brinmor/x'}]}\nservices: {exec: [{name: f, type: foo}]}");
  // Validate is given no registry, and neither the unknown tunnel type nor the unknown exec type
  // makes it fail.
  EXPECT_TRUE(cfg.Validate().has_value());
}

std::string FileErrorText(const brinmor::Error& err) {
  // As gives null when the error holds no FileError; the empty text then fails the caller's
  // comparison instead of dereferencing null.
  const auto* file = err.As<common::config::FileError>();
  return file == nullptr ? "" : file->Path + "|" + file->Err.Message();
}

TEST(CheckDiscoveredTrafficTest, AFileNamesItselfAroundItsFindings) {
  auto r = Builtin();
  auto traffic = Decoded<agent::types::TrafficConfig>(
      "tunnels: [{name: web, type: nope}, {name: web, type: nope}]\nforward-tunnels: [{name: db, listen-address: x}]");
  // The text decoded above has no outer traffic key, yet the finding paths start with traffic.
  // Both type findings come before the duplicate name, so the order is not simply tunnel by
  // tunnel. The duplicate is reported at the second web and points back to the first.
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
  // The prefix is 13 characters long: 12 for tunnels.yaml and one for the bar.
  EXPECT_EQ(FileErrorText(s.error()).substr(0, 13), "tunnels.yaml|");
  // The file's heading line is not counted as a finding: two types, one name and one address make
  // four.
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
  // Only b.yaml has something wrong, its second tunnel q, so a.yaml and c.yaml must leave no trace
  // in the message.
  for (const auto& [path, yaml] : std::vector<std::pair<std::string, std::string>>{
           {"a.yaml", "tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}]"},
           {"b.yaml", "tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}, {name: q, type: nope}]"},
           {"c.yaml", "tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}]"}}) {
    auto traffic = Decoded<agent::types::TrafficConfig>(yaml);
    files.push_back({path, traffic.Tunnels, traffic.ForwardTunnels});
  }
  Status s = CheckRegisteredTypes(cfg, files, r->Servers, r->Execs);
  ASSERT_FALSE(s.has_value());
  // Findings of the configuration itself come first and without a heading; b.yaml follows under
  // its own name. The forward tunnel's type "anything" is not reported.
  EXPECT_EQ(s.error().Message(),
            "traffic.tunnels[1].type: unknown tunnel type \"plugin-type\"\n"
            "services.exec[0].type: unknown exec type \"foo\"\n"
            "b.yaml:\n"
            "traffic.tunnels[1].type: unknown tunnel type \"nope\"");

  auto good = Decoded<Config>("traffic: {tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}]}");
  EXPECT_TRUE(CheckRegisteredTypes(good, {files[0], files[2]}, r->Servers, r->Execs).has_value());
}


// The checks of a configuration file that need every type and the discovery files: unknown
// types are reported even where Validate keeps quiet, and each discovery file is read as the
// agent reads it, with its own defaults.
TEST(CheckReferencesTest, UnknownTypesAndEveryDiscoveryFile) {
  brinmor::testing::TempDir dir;
  const std::string unknown_key = dir.Write("unknown-key.yaml", "traffic: {tunnels: [{name: a, type: tcp, bogus: 1}]}\n");
  const std::string unknown_type = dir.Write("unknown-type.yaml", "traffic: {tunnels: [{name: a, type: nope, endpoint: 'https://t.example.test/brinmor/https'}]}\n");
  const std::string not_yaml = dir.Write("not-yaml.yaml", "traffic: [unclosed\n");
  // No endpoint of their own: the entry's defaults give one, else tunnel-defaults' (a bad one).
  const std::string endpointless = dir.Write(
      "endpointless.yaml", "traffic: {tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}]}\n");
  // This path is only named and no file is written there, so reading it must fail.
  const std::string missing = dir.File("missing.yaml");
  // The discovery entries are, by index: 0 unknown key, 1 missing file, 2 unknown type, 3 broken
  // YAML, 4 and 5 the endpointless file with a good default, 6 the same file without one. The
  // expectations below depend on this order.
  auto cfg = Decoded<Config>(Sprintf(
      "tunnel-defaults: {endpoint: 'ftp://bad'}\n"
      "traffic:\n"
      "  tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}, {name: x, type: plugin-type}]\n"
      "  forward-tunnels: [{name: f, type: anything, listen-address: '127.0.0.1:1'}]\n"
      "services: {exec: [{name: f, type: foo}]}\n"
      "discovery:\n"
      "  file:\n"
      "    - {path: %s}\n"
      "    - {path: %s}\n"
      "    - {path: %s}\n"
      "    - {path: %s}\n"
      "    - {path: %s, defaults: {endpoint: 'https://t.example.test/brinmor/https'}}\n"
      "    - {path: %s, defaults: {endpoint: 'https://t.example.test/brinmor/https'}}\n"
      "    - {path: %s}\n",
      unknown_key, missing, unknown_type, not_yaml, endpointless, endpointless, endpointless));
  const common::config::Collector c = common::config::NewCollector();
  // Results leave by two ways. The collector receives findings about cfg, including discovery
  // paths that cannot be read or parsed, while the returned status carries what is wrong inside
  // the files that could be.
  Status s = CheckReferences(cfg, c);

  std::vector<std::string> own = Lines(c.Err());
  ASSERT_EQ(own.size(), 4u) << ::testing::PrintToString(own);
  EXPECT_EQ(own[0], "traffic.tunnels[1].type: unknown tunnel type \"plugin-type\"");
  EXPECT_EQ(own[1], "services.exec[0].type: unknown exec type \"foo\"");
  // Only the start is compared, which leaves the wording of the read failure open; the same goes
  // for the parse failure at index 3.
  EXPECT_TRUE(own[2].starts_with("discovery.file[1].path: ")) << own[2];
  EXPECT_TRUE(own[3].starts_with("discovery.file[3].path: ")) << own[3];

  ASSERT_FALSE(s.has_value());
  std::vector<std::string> files;
  for (const brinmor::Error& part : s.error().Causes()) {
    const auto* file = part.As<common::config::FileError>();
    // This has to be a fatal assertion, because file is dereferenced on the next line.
    ASSERT_NE(file, nullptr) << part.Message();
    for (const std::string& line : Lines(file->Err)) files.push_back(file->Path + " | " + line);
  }
  EXPECT_THAT(files, ElementsAre(unknown_key + " | traffic.tunnels[0].bogus: unknown key",
                                 unknown_type + " | traffic.tunnels[0].type: unknown tunnel type \"nope\"",
                                 ::testing::StartsWith(endpointless + " | traffic.tunnels[0].endpoint: ")));
}

TEST(CheckReferencesTest, ACleanFileHasNoFinding) {
  brinmor::testing::TempDir dir;
  const std::string tunnels = dir.Write(
      "tunnels.yaml", "traffic: {tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}]}\n");
  // The same tunnel stands in the configuration and in a file listed twice, and none of these
  // counts as a duplicate. The file's tunnel has no endpoint, so it relies on the one in
  // tunnel-defaults.
  auto cfg = Decoded<Config>(Sprintf(
      "tunnel-defaults: {endpoint: 'https://t.example.test/brinmor/https'}\n"
      "traffic: {tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}]}\n"
      "discovery: {file: [{path: %s}, {path: %s}]}\n",
      tunnels, tunnels));
  const common::config::Collector c = common::config::NewCollector();
  Status s = CheckReferences(cfg, c);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_THAT(Lines(c.Err()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace brinmor::agent
