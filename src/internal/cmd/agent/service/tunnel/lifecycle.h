#pragma once

// One tunnel's runs: the attempt callbacks of a reverse tunnel (build the aliases, create the
// tunnel, record its listener, serve it with the tunnel's server type, clean up; forward.h has
// the other direction), and the identity wait reporter of the tunnel client's token source.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "auth/token/token.h"
#include "internal/cmd/agent/service/tunnel/manager.h"
#include "internal/cmd/agent/service/tunnel/registry.h"
#include "platform/base/duration.h"
#include "sdk/agent/tunnel/config.h"
#include "sdk/client/client.h"
#include "sdk/client/connection.h"
#include "sdk/tunnel/lifecycle.h"

namespace brinmor::internal::cmd::agent::service::tunnel {

// A reverse tunnel's listener as the lifecycle runner, the registry (as listener and statistics
// source) and the server type hold it.
class ReverseResource final : public sdk::tunnel::Resource, public CloseableStatser, public TunnelListener {
 public:
  explicit ReverseResource(sdk::client::ListenerPtr listener) : ln_(std::move(listener)) {}

  Status Close() override { return ln_->Shutdown(); }
  Context Done() const override { return ln_->Tunnel()->Done(); }
  platform::log::Logger Logger() const override { return ln_->Tunnel()->Logger(); }
  sdk::tunnel::TunnelStatus Stats() const override { return ln_->Tunnel()->Stats(); }
  asio::awaitable<sdk::tunnel::TunnelStatus> StatsWithPing(Context ctx) const override;

  const sdk::client::ListenerPtr& Listener() const { return ln_; }

 private:
  sdk::client::ListenerPtr ln_;
};

// The state of one reverse attempt.
struct ReverseTunnelRun {
  ManagerServicePtr service;
  std::shared_ptr<sdk::agent::tunnel::ReverseConfig> tunnelConfig;
  std::shared_ptr<const sdk::client::Client> client;
  ExtensionPtr extension;  // of the local server this attempt created
};

// The callbacks of one reverse attempt.
sdk::tunnel::Lifecycle createReverseTunnel(ManagerServicePtr service,
                                           std::shared_ptr<sdk::agent::tunnel::ReverseConfig> config,
                                           std::shared_ptr<const sdk::client::Client> client);

// A token source that says when a token keeps the tunnel waiting: onWaiting once when a call has
// not returned within the threshold, onResolved when such a call returns. The two never overlap.
class WaitReporter final : public auth::token::TokenSource {
 public:
  static constexpr Duration kThreshold = Second;

  WaitReporter(auth::token::TokenSourcePtr inner, Duration threshold, std::function<void()> on_waiting,
               std::function<void()> on_resolved)
      : inner_(std::move(inner)),
        threshold_(threshold),
        onWaiting_(std::move(on_waiting)),
        onResolved_(std::move(on_resolved)) {}

  asio::awaitable<Result<auth::token::Token>> Token(Context ctx) override;

 private:
  auth::token::TokenSourcePtr inner_;
  Duration threshold_;
  std::function<void()> onWaiting_;
  std::function<void()> onResolved_;
};

}  // namespace brinmor::internal::cmd::agent::service::tunnel
