/*
 * Checks which findings a socks5 tunnel's config block draws. Each case puts a block into a
 * ReverseConfig, runs the server type's CheckConfig with a collector positioned at tunnels[0], and
 * compares what the root collector gathered. The paths in the findings therefore join the position
 * chosen here with the keys that the check itself adds.
 */
#include "sdk/agent/server/socks5/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/configcheck/collector.h"
#include "sdk/agent/server/socks5/server.h"

namespace brinmor::sdk::agent::server::socks5 {
namespace {

using config::configcheck::Finding;
using config::configcheck::NewCollector;
using ::testing::ElementsAreArray;

TEST(Socks5ConfigTest, TheChecksOfATunnelsBlock) {
  struct Case {
    std::string name;
    tunnel::ServerTypeSettings block;
    std::vector<Finding> findings;
  };
  // Findings quote the parsed duration, not the text as configured: "-5m" is reported as -5m0s.
  // With both quota values negative, each gets its own finding and the "no effect" message does
  // not appear.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"every key",
       {{"allowed-ports", {443, 80}},
        {"block-private-destinations", true},
        {"quota", {{"connections-per-day", 10}, {"suspend-for", "1h"}}}},
       {}},
      {"ports are not checked", {{"allowed-ports", {-1, 70000}}}, {}},
      {"negative connections",
       {{"quota", {{"connections-per-day", -1}}}},
       {{"tunnels[0].config.quota.connections-per-day", "must not be negative, got -1"}}},
      {"negative suspension",
       {{"quota", {{"connections-per-day", 5}, {"suspend-for", "-5m"}}}},
       {{"tunnels[0].config.quota.suspend-for", "must not be negative, got -5m0s"}}},
      {"suspension without a quota",
       {{"quota", {{"suspend-for", "10m"}}}},
       {{"tunnels[0].config.quota.suspend-for", "has no effect without connections-per-day"}}},
      {"both negative",
       {{"quota", {{"connections-per-day", -3}, {"suspend-for", "-1s"}}}},
       {{"tunnels[0].config.quota.connections-per-day", "must not be negative, got -3"},
        {"tunnels[0].config.quota.suspend-for", "must not be negative, got -1s"}}},
      {"unknown key", {{"allowed-port", {443}}}, {{"tunnels[0].config.allowed-port", "unknown key"}}},
  };
  tunnel::ServerTypePtr type = NewServerType("socks5");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel::ReverseConfig entry;
    entry.TunnelType = "socks5";
    entry.TunnelConfig = c.block;
    auto root = NewCollector();
    // The ".config" part of the expected paths comes from CheckConfig, since the test descends
    // only to tunnels[0].
    type->CheckConfig(entry, root.Field("tunnels").Index(0));
    // The comparison is ordered, so "both negative" needs the connections finding before the
    // suspension one; an empty list demands no findings.
    EXPECT_THAT(root.Findings(), ElementsAreArray(c.findings));
  }
}

}  // namespace
}  // namespace brinmor::sdk::agent::server::socks5
