#pragma once

// A metrics recorder for the tests of public connections: it counts the connections, collects
// (and may check) their labels, and ignores the tunnel calls.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/base/event.h"
#include "platform/net/loops.h"
#include "server/tunnels/metrics.h"

namespace brinmor::server::tunnels::testing {

class ConnectionMetrics final : public MetricsRecorder {
 public:
  ConnectionMetrics() = default;
  // Each call must carry this "direction/service type" label.
  explicit ConnectionMetrics(std::string want_label) : want_label_(std::move(want_label)) {}

  // Connections open now, opened in all, ended with their duration recorded, and failed on the way.
  std::atomic<int> Active{0}, Opened{0}, Durations{0}, ConnectionErrors{0};
  std::mutex Mu;                 // guards Labels
  std::set<std::string> Labels;  // every "direction/service type" label recorded
  Event FirstEnded;              // a connection's handling has ended
  // Where handling ran: a loop whose thread is checked when a connection is counted.
  std::optional<platform::net::LoopExecutor> ExpectedLoop;
  std::atomic<bool> OnExpectedLoop{false};

  void IncrActiveConnections(std::string_view d, std::string_view s) override {
    if (ExpectedLoop) OnExpectedLoop = platform::net::Loops::RunningIn(*ExpectedLoop);
    Label(d, s);
    ++Active;
    ++Opened;
  }
  void DecrActiveConnections(std::string_view d, std::string_view s) override {
    Label(d, s);
    --Active;
  }
  void RecordProxyConnectionDuration(Duration, std::string_view d, std::string_view s) override {
    Label(d, s);
    ++Durations;
    FirstEnded.Set();
  }
  void RecordTunnelConnectionError(std::string_view d, std::string_view s) override {
    Label(d, s);
    ++ConnectionErrors;
  }
  void DecrActiveTunnels(std::string_view, std::string_view) override {}
  void IncrActiveTunnels(std::string_view, std::string_view) override {}
  void RecordTunnelBytes(uint64_t, uint64_t, std::string_view, std::string_view) override {}
  void RecordTunnelCreation(Duration, const Error&, std::string_view, std::string_view) override {}
  void RecordTunnelDeletion(Duration, const Error&, std::string_view, std::string_view) override {}
  void RecordTunnelLifetime(Duration, std::string_view, std::string_view) override {}
  void RegisterLiveTunnelReader(LiveTunnelReader) override {}

 private:
  void Label(std::string_view d, std::string_view s) {
    std::string label = std::string(d) + "/" + std::string(s);
    if (want_label_) {
      EXPECT_EQ(label, *want_label_);
    }
    std::lock_guard lock(Mu);
    Labels.insert(std::move(label));
  }

  std::optional<std::string> want_label_;
};

}  // namespace brinmor::server::tunnels::testing
