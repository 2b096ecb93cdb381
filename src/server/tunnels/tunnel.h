#pragma once

// The server's side of one agent connection after the upgrade: a yamux session over the
// taken-over connection, the tunnel's state machine, a round-trip measurement every 30 s and its
// statistics. A reverse tunnel opens streams toward the agent (public connections); a forward
// tunnel accepts the streams the agent opens.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/conn/done_conn.h"
#include "common/conn/metrics_conn.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "server/tunnels/tunnel_info.h"
#include "tunnel/model/kinds.h"
#include "tunnel/model/metadata.h"
#include "tunnel/model/provider.h"
#include "tunnel/model/state.h"

namespace brinmor::platform::yamux {
class Session;
struct Options;
}  // namespace brinmor::platform::yamux

namespace brinmor::server::tunnels {

namespace asio = boost::asio;

inline constexpr Sentinel ErrTunnelAlreadyStarted{"tunnel already started"};
inline constexpr Sentinel ErrTunnelAlreadyStopped{"tunnel already stopped"};
inline constexpr Sentinel ErrTunnelNotRunning{"tunnel not running"};

// The multiplexer settings of every server-side tunnel, each set explicitly; its own log lines
// go to standard error.
platform::yamux::Options SessionOptions();
// Those of a reverse tunnel, whose streams the server alone opens: the agent's are reset at once.
platform::yamux::Options ReverseSessionOptions();

// How often a tunnel measures its round trip; tunnel hosts post their updates as often.
inline constexpr Duration kPingPeriod = 30 * Second;

// The server's identifier of a tunnel: a random version 4 UUID.
struct TunnelUUID {
  std::array<uint8_t, 16> Bytes{};  // all zero: no identifier

  static TunnelUUID New();
  // 36 characters, lower-case hexadecimal with hyphens.
  std::string String() const;
  bool IsZero() const;
  friend bool operator==(const TunnelUUID&, const TunnelUUID&) = default;
  friend auto operator<=>(const TunnelUUID&, const TunnelUUID&) = default;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// What tests move; the defaults are the server's.
struct TunnelOptions {
  Duration PingPeriod = kPingPeriod;  // between round-trip measurements
  // The wall clock of ping times and health; the system clock when unset.
  WallClock Now;
};

// A server-side tunnel as the tunnel host, the lifecycle runner (as a MetadataProvider and a
// Resource), the route manager, the forward-target search and the metrics see it: what reverse
// and forward tunnels share, everything but the endpoints and the request summary's own kind.
// Made only through the two constructors below, as a shared object: the ping loop keeps a weak
// reference to it. Every method may be called from any thread.
class Tunnel : public tunnel::model::MetadataProvider,
               public tunnel::model::Resource,
               public std::enable_shared_from_this<Tunnel> {
 public:
  // The multiplexer's role: a reverse tunnel opens the streams (Client), a forward tunnel
  // accepts the agent's (Server).
  enum class Role { kClient, kServer };

  ~Tunnel() override;

  tunnel::model::TunnelIdentity Identity() const override;
  tunnel::model::TunnelMetadata Metadata() const override { return {}; }
  brinmor::Status Close() override;
  Context Done() const override;
  platform::log::Logger Logger() const override { return logger_; }

  // A copy of the request summary the tunnel was made from.
  server::tunnels::BaseTunnelInfo Info() const { return info_; }
  tunnel::model::DirectionKind DirectionType() const { return info_.DirectionType; }
  // The names routed to the tunnel: a reverse tunnel's endpoint domains; none for a forward one.
  virtual const std::vector<std::string>& Endpoints() const = 0;
  // TunnelID as text.
  std::string ID() const { return tunnel_id_.String(); }
  // Connected, and a ping answered within the last two ping periods.
  bool IsHealthy() const;
  // The counters of the tunnel's connection, or null.
  std::shared_ptr<common::conn::metrics::ConnMetrics> Metrics() const { return metrics_; }
  // The principal: server-side tunnels are named by their owner.
  std::string Name() const { return info_.Principal; }
  // One ping over the session; the round trip, or zero when it failed.
  asio::awaitable<Duration> Ping();
  platform::net::Addr RemoteAddr() const { return conn_->RemoteAddr(); }
  tunnel::model::ServiceKind ServiceType() const { return info_.ServiceType; }
  // "registered" -> "connecting" -> "connected", with the ping loop bound to ctx and one ping.
  asio::awaitable<brinmor::Status> Start(Context ctx);
  tunnel::model::State CurrentState() const { return state_machine_.Current(); }
  tunnel::model::TunnelStatus Status() const;
  // Closes the session and the connection; the state ends in "closed".
  brinmor::Status Stop(Context ctx);
  const std::vector<std::string>& Tags() const { return info_.Tags; }
  std::string TrafficProtocol() const { return {}; }
  TunnelUUID TunnelID() const { return tunnel_id_; }
  std::string Type() const { return info_.Type; }
  tunnel::model::VisibilityKind VisibilityType() const { return info_.VisibilityType; }

  // The multiplexed session over the agent's connection.
  const std::shared_ptr<platform::yamux::Session>& Session() const { return session_; }

  // The wrapped connection and its session, made before the tunnel itself.
  struct Parts {
    common::conn::DoneConnPtr Conn;  // the agent's connection, counting and signalling its end
    std::shared_ptr<common::conn::metrics::ConnMetrics> Metrics;  // the byte counts and times of Conn
    std::shared_ptr<platform::yamux::Session> Session;  // over Conn
  };
  // Wraps conn in the counting, done-signalling connection that logs its statistics when
  // closed, and starts the session in the given role over it. A failure is the session's,
  // unchanged; nothing is closed then.
  static Result<Parts> MakeParts(platform::net::ConnPtr conn, Role role, const platform::log::Logger& logger);

 protected:
  Tunnel(Parts parts, server::tunnels::BaseTunnelInfo info, platform::log::Logger logger, TunnelOptions options);

 private:
  std::chrono::system_clock::time_point Now() const;
  void CloseResources();
  static asio::awaitable<void> PingLoop(std::weak_ptr<Tunnel> self, Context ctx, Context conn_done,
                                        Context ticker, Duration period, TimePoint first_tick);

  const TunnelUUID tunnel_id_;
  const server::tunnels::BaseTunnelInfo info_;
  const platform::log::Logger logger_;
  Duration last_ping_{};
  std::chrono::system_clock::time_point last_ping_time_{};
  const common::conn::DoneConnPtr conn_;
  const std::shared_ptr<common::conn::metrics::ConnMetrics> metrics_;
  const std::shared_ptr<platform::yamux::Session> session_;
  // The ticker: it starts with the tunnel and is stopped (cancelled) with its resources.
  const TimePoint ticker_start_;
  Context ticker_;
  CancelFunc stop_ticker_;
  tunnel::model::StateMachine state_machine_;
  mutable std::shared_mutex ping_mu_;  // over last_ping_ and last_ping_time_
  const TunnelOptions options_;
  std::unique_ptr<TaskGroup> ping_group_;  // the ping loop; last, so it goes first
};

using TunnelPtr = std::shared_ptr<Tunnel>;

class ReverseTunnel final : public Tunnel {
 public:
  ReverseTunnel(Parts parts, std::shared_ptr<const ReverseTunnelInfo> info, platform::log::Logger logger,
                TunnelOptions options);
  const std::vector<std::string>& Endpoints() const override { return tunnel_info_->EndpointDomains; }
  const std::shared_ptr<const ReverseTunnelInfo>& TunnelInfo() const { return tunnel_info_; }

 private:
  std::shared_ptr<const ReverseTunnelInfo> tunnel_info_;
};

class ForwardTunnel final : public Tunnel {
 public:
  ForwardTunnel(Parts parts, std::shared_ptr<const ForwardTunnelInfo> info, platform::log::Logger logger,
                TunnelOptions options);
  const std::vector<std::string>& Endpoints() const override;
  const std::shared_ptr<const ForwardTunnelInfo>& TunnelInfo() const { return tunnel_info_; }

 private:
  std::shared_ptr<const ForwardTunnelInfo> tunnel_info_;
};

using ReverseTunnelPtr = std::shared_ptr<ReverseTunnel>;
using ForwardTunnelPtr = std::shared_ptr<ForwardTunnel>;

// The tunnel over an agent's taken-over connection; this side opens the streams.
Result<ReverseTunnelPtr> NewReverseTunnelWithLogger(platform::net::ConnPtr conn,
                                                    std::shared_ptr<const ReverseTunnelInfo> info,
                                                    platform::log::Logger logger, TunnelOptions options = {});
// The tunnel over an agent's taken-over connection; the agent opens the streams.
Result<ForwardTunnelPtr> NewForwardTunnelWithLogger(platform::net::ConnPtr conn,
                                                    std::shared_ptr<const ForwardTunnelInfo> info,
                                                    platform::log::Logger logger, TunnelOptions options = {});

}  // namespace brinmor::server::tunnels
