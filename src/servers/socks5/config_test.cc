/*
 * Passes configuration blocks to the server type's `CheckConfig`, as the first entry of a tunnels
 * list, and compares the findings left in the collector. Going through the type, and not calling
 * `Validate` directly, also covers the key names, unknown keys and the full path of each finding.
 */
#include "servers/socks5/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/config/collector.h"
#include "servers/socks5/server.h"

namespace brinmor::servers::socks5 {
namespace BRINMOR_UNITY_ID {

using common::config::Finding;
using common::config::NewCollector;
using ::testing::ElementsAreArray;

TEST(Socks5ConfigTest, TheChecksOfATunnelsBlock) {
  struct Case {
    std::string Name;
    agent::types::ServerTypeSettings Block;
    std::vector<Finding> Findings;
  };
  // In "both negative" the count comes first because Validate checks it first. A suspend-for of
  // -1s is not above zero, so the "has no effect" finding stays out.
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
  agent::types::ServerTypePtr type = NewServerType("socks5");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    agent::types::ReverseConfig entry;
    entry.TunnelType = "socks5";
    entry.TunnelConfig = c.Block;
    // A new collector for each case keeps the findings of one case out of the next.
    auto root = NewCollector();
    type->CheckConfig(entry, root.Field("tunnels").Index(0));
    // ElementsAreArray compares number and order, so an extra finding fails the case too.
    EXPECT_THAT(root.Findings(), ElementsAreArray(c.Findings));
  }
}

}  // namespace
}  // namespace brinmor::servers::socks5
