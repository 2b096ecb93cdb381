/*
 * Runs a real service manager with the agent's options over services that append "start:kind" and
 * "stop:kind" to one shared journal, so a single vector shows the order across services. The tests
 * cover a full start and stop, a start that fails partway, and the typed lookup of the tunnel
 * service. Each manager is built afresh from ServiceOptions, so no registration carries over
 * between cases.
 */
#include "agent/services.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/service/testing/journal_service.h"
#include "platform/base/testing/run.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;

// Records its starts and stops, and the time its stop's context had left.
using KindService = common::service::testing::JournalService;

TEST(ServiceOptions, KindsStartInTheirOrderAndStopWithinTheirBudgets) {
  struct Case {
    const char* Name;
    bool Budgets;
    // Each kind's bound: its stop's remaining time lies in (bound - 1 s, bound]; none: no deadline.
    std::map<std::string, std::optional<Duration>> Bound;
  };
  const Case cases[] = {
      {"without budgets every stop gets the caller's context",
       false,
       {{"operations", std::nullopt},
        {"management", std::nullopt},
        {"acme-dns", std::nullopt},
        {"exec", std::nullopt},
        {"plugin", std::nullopt},
        {"tunnel", std::nullopt}}},
      {"the default budgets",
       true,
       {{"operations", 5 * Second},
        {"management", 5 * Second},
        {"acme-dns", 5 * Second},
        {"exec", 22 * Second},
        {"plugin", 3 * Second},
        {"tunnel", 5 * Second}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    common::service::Manager services(platform::log::Logger(), ServiceOptions(c.Budgets));
    std::vector<std::string> journal;
    std::map<std::string, std::shared_ptr<KindService>> by_kind;
    // Registered in exactly the reverse of the start order, so the journal can match only if the
    // options decide the order. "discovery" is outside that order and must leave neither a start
    // nor a stop entry.
    for (std::string kind : {"tunnel", "plugin", "exec", "acme-dns", "management", "operations", "discovery"}) {
      by_kind[kind] = std::make_shared<KindService>(kind, &journal);
      services.Register(by_kind[kind]);
    }
    ASSERT_TRUE(RunCoroutine(services.StartAll(Background())));
    ASSERT_TRUE(RunCoroutine(services.StopAll(Background())));
    EXPECT_EQ(journal, (std::vector<std::string>{"start:operations", "start:management", "start:acme-dns",
                                                 "start:exec", "start:plugin", "start:tunnel", "stop:tunnel",
                                                 "stop:plugin", "stop:exec", "stop:acme-dns", "stop:management",
                                                 "stop:operations"}));
    for (const auto& [kind, bound] : c.Bound) {
      SCOPED_TRACE(kind);
      // Some time passes between setting the deadline and recording what is left, hence a window
      // instead of equality: for exec's 22 s, 21.9 s passes, while 21 s or 22.1 s fails.
      std::optional<Duration> seen = by_kind.at(kind)->StopRemaining;
      // Background() carries no deadline of its own, so a deadline seen here could only have come
      // from a budget.
      if (!bound) {
        EXPECT_FALSE(seen.has_value());
        continue;
      }
      ASSERT_TRUE(seen.has_value());
      EXPECT_LE(*seen, *bound);
      EXPECT_GT(*seen, *bound - Second);
    }
  }
}

TEST(ServiceOptions, AFailedStartIsWordedByKindAndLeftForStopStarted) {
  common::service::Manager services(platform::log::Logger(), ServiceOptions(false));
  std::vector<std::string> journal;
  auto refusing = std::make_shared<KindService>("acme-dns", &journal);
  refusing->StartError = Error("address in use");
  // The failing service is registered first, yet operations must start before it.
  services.Register(refusing);
  services.Register(std::make_shared<KindService>("operations", &journal));
  Status started = RunCoroutine(services.StartAll(Background()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "failed to start acme-dns service: address in use");
  EXPECT_EQ(journal, (std::vector<std::string>{"start:operations", "start:acme-dns"}));
  // acme-dns is stopped although its own start failed: StopStarted covers what was attempted, not
  // just what succeeded, and walks it backwards.
  ASSERT_TRUE(RunCoroutine(services.StopStarted(Background())));
  EXPECT_EQ(journal, (std::vector<std::string>{"start:operations", "start:acme-dns", "stop:acme-dns",
                                               "stop:operations"}));
}

TEST(GetTunnelService, FindsOnlyTheTunnelServiceAdapter) {
  common::service::Manager services(platform::log::Logger(), ServiceOptions(false));
  Result<std::shared_ptr<agent::tunnels::ServiceAdapter>> missing = GetTunnelService(services);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "service of type tunnel not found");

  std::vector<std::string> journal;
  // This service has the right kind but the wrong concrete type, so the lookup gets past the
  // not-found error and fails on the type.
  services.Register(std::make_shared<KindService>("tunnel", &journal));
  Result<std::shared_ptr<agent::tunnels::ServiceAdapter>> wrong = GetTunnelService(services);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "service is not a tunnel service adapter");

  auto adapter = std::make_shared<agent::tunnels::ServiceAdapter>(nullptr);
  // Registering "tunnel" a second time relies on ReplaceSameName: the adapter takes the journal
  // service's place, and the same lookup now succeeds.
  services.Register(adapter);
  Result<std::shared_ptr<agent::tunnels::ServiceAdapter>> found = GetTunnelService(services);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, adapter);
}

}  // namespace
}  // namespace brinmor::agent
