/*
 * Checks the metrics through the text a Prometheus scrape would get, not through the collectors'
 * own state. The fixture gives each test its own registry and a recorder whose clock is a plain
 * field, so ages come out as exact numbers. Tests record events or register a reader of invented
 * live tunnels, then scrape and look for whole lines of text. Only the mapping from errors to
 * result labels is tested without a registry.
 */
#include "server/tunnels/metrics.h"

#include <gtest/gtest.h>

#include "platform/prometheus/text.h"
#include "server/authz/authoriser.h"

namespace brinmor::server::tunnels {
namespace BRINMOR_UNITY_ID {

using namespace std::chrono_literals;

class MetricsTest : public ::testing::Test {
 protected:
  // The recorder is built here and not in a constructor because ASSERT_TRUE cannot be used in one.
  // A fatal failure in SetUp also keeps the test body from running with a null metrics pointer.
  void SetUp() override {
    // The clock reads the field at each scrape and does not advance by itself.
    auto m = NewMetricsCollector(registry, platform::log::Logger(), [this] { return now; });
    ASSERT_TRUE(m) << m.error().Message();
    metrics = std::move(*m);
  }
  // Gathers afresh on each call, so the live readers run again. A failed gather marks the test as
  // failed and yields empty text.
  std::string Scrape() {
    auto text = platform::prometheus::GatherText(registry);
    EXPECT_TRUE(text) << text.error().Message();
    return text ? *text : "";
  }
  // The added newline makes the value match to its end: a line ending in 100 is not found in one
  // ending in 1000.
  bool Has(const std::string& line) {
    std::string text = Scrape();
    return text.find(line + "\n") != std::string::npos;
  }

  platform::prometheus::Registry registry;
  // Well past the epoch, because the epoch itself marks an unconnected tunnel; now less a few
  // seconds must not come near it.
  WallTime now = WallTime{} + 1000000s;
  std::unique_ptr<MetricsCollector> metrics;
};

TEST_F(MetricsTest, NamesAndHelpTextsInTheExposition) {
  metrics->IncrActiveTunnels("reverse", "tcp");
  // Both creations take 20 ms, above the 0.01 bound and below 0.05, so the first bucket shows 0
  // and the second 2. The failed one is timed as well but left out of the created total.
  metrics->RecordTunnelCreation(20 * Millisecond, {}, "reverse", "tcp");
  metrics->RecordTunnelDeletion(20 * Millisecond, Error(authz::ErrNoAuthorisation), "reverse", "tcp");
  metrics->RecordTunnelCreation(20 * Millisecond, Error(authz::ErrNoAuthorisation), "reverse", "tcp");
  // Two seconds lie between the bounds 1 and 5, hence 0 and 1 in those buckets.
  metrics->RecordTunnelLifetime(2 * Second, "reverse", "tcp");
  metrics->RecordTunnelBytes(1, 2, "reverse", "tcp");
  metrics->IncrActiveConnections("reverse", "tcp");
  metrics->RecordProxyConnectionDuration(1 * Second, "reverse", "tcp");
  metrics->RecordAuthorizationAttempt(1 * Millisecond, {});
  metrics->RecordQuotaExceeded();
  metrics->RecordTunnelConnectionError("reverse", "tcp");
  metrics->RegisterLiveTunnelReader([this] {
    return std::vector<LiveTunnelInfo>{{now - 5s, 0, 0, "reverse", "tcp"}};
  });
  std::string text = Scrape();
  // Long entries are split into adjacent literals that the compiler joins, so a comma ends each
  // expected line. Dropping one would merge two entries into a text that is never found.
  const char* lines[] = {
      "# HELP brinmor_tunnel_active Current number of active tunnels",
      "# TYPE brinmor_tunnel_active gauge",
      "# HELP brinmor_tunnel_created_total Total number of tunnels created",
      "# TYPE brinmor_tunnel_created_total counter",
      "# HELP brinmor_tunnel_creation_duration_seconds Time taken to create a tunnel",
      "# TYPE brinmor_tunnel_creation_duration_seconds histogram",
      "# HELP brinmor_tunnel_deletion_duration_seconds Time taken to delete a tunnel",
      "# HELP brinmor_tunnel_creation_errors_total Total number of tunnel creation errors",
      "# HELP brinmor_tunnel_deletion_errors_total Total number of tunnel deletion errors",
      "# HELP brinmor_tunnel_lifetime_seconds Lifetime of each tunnel from connected to disconnected",
      "# HELP brinmor_tunnel_bytes_received_total Total bytes received from agents over tunnels, including currently "
      "active tunnels.",
      "# TYPE brinmor_tunnel_bytes_received_total counter",
      "# HELP brinmor_tunnel_bytes_sent_total Total bytes sent to agents over tunnels, including currently active "
      "tunnels.",
      "# HELP brinmor_tunnel_current_age_seconds Total elapsed seconds of currently active tunnel connections, "
      "aggregated by direction and service type.",
      "# TYPE brinmor_tunnel_current_age_seconds gauge",
      "# HELP brinmor_active_connections Current number of in-flight proxied connections through tunnels",
      "# HELP brinmor_proxy_connection_duration_seconds Duration of individual proxied connections through tunnels",
      "# HELP brinmor_authorization_duration_seconds Time taken to authorize a request",
      "# HELP brinmor_authorization_total Total number of authorization attempts",
      "# HELP brinmor_authorization_results_total Authorization attempts by result: granted, denied, "
      "quota_exceeded, unavailable, unauthenticated or error.",
      "# HELP brinmor_quota_exceeded_total Total number of tunnel-connect attempts denied for exceeding account quota",
      "# HELP brinmor_tunnel_connection_errors_total Total number of tunnel connection errors",
      "brinmor_tunnel_created_total{direction=\"reverse\",service_type=\"tcp\"} 1",
      "brinmor_tunnel_creation_errors_total{direction=\"reverse\",service_type=\"tcp\"} 1",
      "brinmor_tunnel_creation_duration_seconds_count{direction=\"reverse\",service_type=\"tcp\"} 2",
      "brinmor_tunnel_creation_duration_seconds_bucket{direction=\"reverse\",service_type=\"tcp\",le=\"0.01\"} 0",
      "brinmor_tunnel_creation_duration_seconds_bucket{direction=\"reverse\",service_type=\"tcp\",le=\"0.05\"} 2",
      "brinmor_tunnel_deletion_errors_total{direction=\"reverse\",service_type=\"tcp\"} 1",
      "brinmor_tunnel_lifetime_seconds_bucket{direction=\"reverse\",service_type=\"tcp\",le=\"1\"} 0",
      "brinmor_tunnel_lifetime_seconds_bucket{direction=\"reverse\",service_type=\"tcp\",le=\"5\"} 1",
      "brinmor_tunnel_current_age_seconds{direction=\"reverse\",service_type=\"tcp\"} 5",
      "brinmor_authorization_results_total{result=\"granted\"} 1",
      "brinmor_quota_exceeded_total 1",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << text;
  }
}

// The total has to read 100 before and after the tunnel ends: first 0 committed plus 100 live,
// then 100 committed plus 0 live. Counting the tunnel in both places would show 200.
TEST_F(MetricsTest, BytesOfAnEndedTunnelAreCountedOnce) {
  bool live = true;
  // Captures live by reference, so clearing the flag empties the reader's answer at the next
  // scrape.
  metrics->RegisterLiveTunnelReader([&] {
    std::vector<LiveTunnelInfo> out;
    if (live) out.push_back({now - 10s, 100, 100, "reverse", "http"});
    return out;
  });
  const std::string received = "brinmor_tunnel_bytes_received_total{direction=\"reverse\",service_type=\"http\"} 100";
  const std::string sent = "brinmor_tunnel_bytes_sent_total{direction=\"reverse\",service_type=\"http\"} 100";
  EXPECT_TRUE(Has(received));
  EXPECT_TRUE(Has(sent));
  // The tunnel leaves its host's registry, then its counts are committed.
  live = false;
  metrics->RecordTunnelBytes(100, 100, "reverse", "http");
  EXPECT_TRUE(Has(received));
  EXPECT_TRUE(Has(sent));
  // Ages come from live tunnels alone, so the sample goes away with the tunnel. The brace limits
  // the search to samples, as HELP and TYPE lines have a space after the name.
  EXPECT_EQ(Scrape().find("brinmor_tunnel_current_age_seconds{"), std::string::npos);
}

TEST_F(MetricsTest, AgesSumOverLiveTunnelsAndSkipUnconnectedOnes) {
  // The reverse ages add up to 10 + 20 = 30, with the unconnected tunnel left out. Its bytes still
  // count: 1 + 1 + 5 = 7 received and 2 + 2 + 5 = 9 sent.
  metrics->RegisterLiveTunnelReader([this] {
    return std::vector<LiveTunnelInfo>{{now - 10s, 1, 2, "reverse", "tcp"},
                                       {now - 20s, 1, 2, "reverse", "tcp"},
                                       {WallTime{}, 5, 5, "reverse", "tcp"},
                                       {WallTime{}, 7, 0, "forward", "tcp"}};
  });
  EXPECT_TRUE(Has("brinmor_tunnel_current_age_seconds{direction=\"reverse\",service_type=\"tcp\"} 30"));
  EXPECT_TRUE(Has("brinmor_tunnel_bytes_received_total{direction=\"reverse\",service_type=\"tcp\"} 7"));
  EXPECT_TRUE(Has("brinmor_tunnel_bytes_sent_total{direction=\"reverse\",service_type=\"tcp\"} 9"));
  EXPECT_TRUE(Has("brinmor_tunnel_bytes_received_total{direction=\"forward\",service_type=\"tcp\"} 7"));
  // The only forward tunnel is unconnected, so its pair has byte samples but no age sample, not
  // even a zero.
  EXPECT_EQ(Scrape().find("brinmor_tunnel_current_age_seconds{direction=\"forward\""), std::string::npos);
}

// The joined error is the one case that matches two results, and it lists the denial first to show
// that the order of tests in AuthorizationResult decides, not the order in the join. The cases
// built with %w check that a wrapped error is still recognised.
TEST(AuthorizationResultTest, FirstMatchingRowWins) {
  struct Case {
    const char* Name;
    Error Err;
    std::string_view Want;
  } cases[] = {
      {"none", {}, "granted"},
      {"quota", Errorf("x: %w", Error(authz::ErrAccountQuotaExceeded)), "quota_exceeded"},
      {"unavailable over denied", Join({Error(authz::ErrNoAuthorisation), Error(authz::ErrAuthoriserUnavailable)}), "unavailable"},
      {"unauthenticated", Errorf("x: %w", Error(authz::ErrRequestNotAuthenticated)), "unauthenticated"},
      {"denied", Error(authz::ErrNoAuthorisation), "denied"},
      {"other", Errorf("other"), "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(AuthorizationResult(c.Err), c.Want);
  }
}

// Each recorder reports one quota refusal, and a total of 2 shows that both write to the same
// counter. The bytes go through the second recorder alone, so finding 3 in the scrape shows that
// its live collector was replaced by the registered one too.
TEST_F(MetricsTest, SecondCollectorOnOneRegistryUsesTheRegisteredMetrics) {
  auto second = NewMetricsCollector(registry, platform::log::Logger(), [this] { return now; });
  ASSERT_TRUE(second) << second.error().Message();
  (*second)->RecordQuotaExceeded();
  (*second)->RecordTunnelBytes(3, 4, "reverse", "tcp");
  metrics->RecordQuotaExceeded();
  EXPECT_TRUE(Has("brinmor_quota_exceeded_total 2"));
  EXPECT_TRUE(Has("brinmor_tunnel_bytes_received_total{direction=\"reverse\",service_type=\"tcp\"} 3"));
}

// One granted and one denied attempt: both are counted and timed, but only the denied one raises
// the error counter.
TEST_F(MetricsTest, AuthorizationAttemptsCountErrors) {
  metrics->RecordAuthorizationAttempt(1 * Millisecond, {});
  metrics->RecordAuthorizationAttempt(1 * Millisecond, Error(authz::ErrNoAuthorisation));
  std::string text = Scrape();
  EXPECT_NE(text.find("brinmor_authorization_total 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("brinmor_authorization_errors_total 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("brinmor_authorization_results_total{result=\"denied\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("brinmor_authorization_duration_seconds_count 2\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace brinmor::server::tunnels
