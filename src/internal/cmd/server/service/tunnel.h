#pragma once

// The server's side of one agent connection after the upgrade: a yamux session over the
// taken-over connection, the tunnel's state machine, a round-trip measurement every 30 s and its
// statistics. A reverse tunnel opens streams toward the agent (public connections); a forward
// tunnel accepts the streams the agent opens.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/cmd/server/service/tunnel_info.h"
#include "net/done_conn.h"
#include "net/metrics/conn.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "sdk/tunnel/kinds.h"
#include "sdk/tunnel/metadata.h"
#include "sdk/tunnel/provider.h"
#include "sdk/tunnel/state.h"

namespace brinmor::platform::yamux {
class Session;
struct Options;
}  // namespace brinmor::platform::yamux

namespace brinmor::internal::cmd::server::service {

namespace asio = boost::asio;

inline constexpr Sentinel ErrTunnelAlreadyStarted{"tunnel already started"};
inline constexpr Sentinel ErrTunnelAlreadyStopped{"tunnel already stopped"};
inline constexpr Sentinel ErrTunnelNotRunning{"tunnel not running"};

// How often a tunnel measures its round trip; tunnel hosts post their updates as often.
inline constexpr Duration kPingPeriod = 30 * Second;

// The server's identifier of a tunnel: a random version 4 UUID.
struct TunnelUUID {
  std::array<uint8_t, 16> bytes{};

  static TunnelUUID New();
  // 36 characters, lower-case hexadecimal with hyphens.
  std::string String() const;
  bool IsZero() const;
  friend bool operator==(const TunnelUUID&, const TunnelUUID&) = default;
  friend auto operator<=>(const TunnelUUID&, const TunnelUUID&) = default;
};

// A server-side tunnel as the tunnel host, the lifecycle runner (as a MetadataProvider and a
// Resource), the route manager, the forward-target search and the metrics see it. Every method
// may be called from any thread.
class Tunnel : public sdk::tunnel::MetadataProvider, public sdk::tunnel::Resource {
 public:
  // A copy of the request summary the tunnel was made from.
  virtual service::BaseTunnelInfo Info() const = 0;
  virtual sdk::tunnel::DirectionKind DirectionType() const = 0;
  // The names routed to the tunnel: a reverse tunnel's endpoint domains; none for a forward one.
  virtual const std::vector<std::string>& Endpoints() const = 0;
  // TunnelID as text.
  virtual std::string ID() const = 0;
  // Connected, and a ping answered within the last two ping periods.
  virtual bool IsHealthy() const = 0;
  // The counters of the tunnel's connection, or null.
  virtual std::shared_ptr<net::metrics::ConnMetrics> Metrics() const = 0;
  // The principal: server-side tunnels are named by their owner.
  virtual std::string Name() const = 0;
  // One ping over the session; the round trip, or zero when it failed.
  virtual asio::awaitable<Duration> Ping() = 0;
  virtual platform::net::Addr RemoteAddr() const = 0;
  virtual sdk::tunnel::ServiceKind ServiceType() const = 0;
  // "registered" -> "connecting" -> "connected", with the ping loop bound to ctx and one ping.
  virtual asio::awaitable<brinmor::Status> Start(Context ctx) = 0;
  virtual sdk::tunnel::State CurrentState() const = 0;
  virtual sdk::tunnel::TunnelStatus Status() const = 0;
  // Closes the session and the connection; the state ends in "closed".
  virtual brinmor::Status Stop(Context ctx) = 0;
  virtual const std::vector<std::string>& Tags() const = 0;
  virtual std::string TrafficProtocol() const = 0;
  virtual TunnelUUID TunnelID() const = 0;
  virtual std::string Type() const = 0;
  virtual sdk::tunnel::VisibilityKind VisibilityType() const = 0;
};

using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace brinmor::internal::cmd::server::service
