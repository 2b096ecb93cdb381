#pragma once

// One tunnel's runs: the attempt callbacks of a reverse tunnel (build the aliases, create the
// tunnel, record its listener, serve it with the tunnel's server type, clean up; forward.h has
// the other direction), and the identity wait reporter of the tunnel client's token source.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/tunnels/manager.h"
#include "agent/tunnels/registry.h"
#include "agent/types/config.h"
#include "auth/token.h"
#include "platform/base/duration.h"
#include "tunnel/client/client.h"
#include "tunnel/client/connection.h"
#include "tunnel/model/lifecycle.h"

namespace brinmor::agent::tunnels {

// A reverse tunnel's listener as the lifecycle runner, the registry (as listener and statistics
// source) and the server type hold it.
class ReverseResource final : public tunnel::model::Resource, public CloseableStatser, public TunnelListener {
 public:
  explicit ReverseResource(tunnel::client::ListenerPtr listener) : ln_(std::move(listener)) {}

  Status Close() override { return ln_->Shutdown(); }
  Context Done() const override { return ln_->Tunnel()->Done(); }
  platform::log::Logger Logger() const override { return ln_->Tunnel()->Logger(); }
  tunnel::model::TunnelStatus Stats() const override { return ln_->Tunnel()->Stats(); }
  asio::awaitable<tunnel::model::TunnelStatus> StatsWithPing(Context ctx) const override;

  const tunnel::client::ListenerPtr& Listener() const { return ln_; }

 private:
  tunnel::client::ListenerPtr ln_;
};

// The state of one reverse attempt.
struct ReverseTunnelRun {
  ManagerServicePtr Service;  // builds and serves the local server, keeps the tunnel's stats
  std::shared_ptr<agent::types::ReverseConfig> TunnelConfig;  // the tunnel's; its metadata is merged in
  std::shared_ptr<const tunnel::client::Client> Client;       // asks the server for each connection
  ExtensionPtr Extension;  // of the local server this attempt created
};

// The callbacks of one reverse attempt.
tunnel::model::Lifecycle CreateReverseTunnel(ManagerServicePtr service,
                                           std::shared_ptr<agent::types::ReverseConfig> config,
                                           std::shared_ptr<const tunnel::client::Client> client);

// A token source that says when a token keeps the tunnel waiting: onWaiting once when a call has
// not returned within the threshold, onResolved when such a call returns. The two never overlap.
class WaitReporter final : public auth::TokenSource {
 public:
  static constexpr Duration kThreshold = Second;

  WaitReporter(auth::TokenSourcePtr inner, Duration threshold, std::function<void()> on_waiting,
               std::function<void()> on_resolved)
      : inner_(std::move(inner)),
        threshold_(threshold),
        onWaiting_(std::move(on_waiting)),
        onResolved_(std::move(on_resolved)) {}

  asio::awaitable<Result<auth::Token>> Token(Context ctx) override;

 private:
  auth::TokenSourcePtr inner_;
  Duration threshold_;
  std::function<void()> onWaiting_;
  std::function<void()> onResolved_;
};

}  // namespace brinmor::agent::tunnels
