#include "server/tunnels/route_manager.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <tuple>

#include "common/acl/network_acl.h"
#include "common/conn/done_conn.h"
#include "common/conn/metrics_conn.h"
#include "common/httpserver/request_id.h"
#include "platform/base/defer.h"
#include "platform/base/wait_group.h"
#include "platform/net/copy.h"
#include "platform/net/hostport.h"
#include "platform/net/ip.h"
#include "platform/net/tcp.h"
#include "platform/net/wrapped_conn.h"
#include "platform/yamux/session.h"
#include "server/events/event_publisher.h"
#include "server/tunnels/metrics.h"
#include "server/tunnels/own_hops.h"
#include "server/tunnels/route_manager_events.h"
#include "server/tunnels/tunnel_info.h"
#include "tunnel/model/kinds.h"
#include "tunnel/model/schema.h"
#include "tunnel/model/type.h"
#include "tunnel/routing/bridge.h"

namespace brinmor::server::tunnels {

namespace pnet = platform::net;
namespace log = platform::log;

namespace {

constexpr std::string_view kDirectionReverse = "reverse";
constexpr std::string_view kPrincipalOnlyServiceType = "principal-only";
constexpr std::string_view kPrincipalOnlyVisibility = "public";
// How long a deregistration waits for the tunnel's connections, once it has closed them.
constexpr Duration kConnectionsStopBudget = 5 * Second;

// Where no route leads: every connection is closed at once.
class TCPProxyCloser final : public tunnel::routing::Target {
 public:
  asio::awaitable<void> HandleConn(Context, pnet::ConnPtr conn) override {
    conn->Close();
    co_return;
  }
  std::string String() const override { return "tcpProxyCloser"; }
};

// The public side of a tunnel stream: when the agent's side of the stream ends, the copy closes
// this side's writing half; the public connection is then closed whole, so that a client that
// keeps its own side open does not hold the connection for ever.
class CloseWriteConn final : public pnet::WrappedConn {
 public:
  using WrappedConn::WrappedConn;

  bool PassesBytesOn() const override { return true; }
  asio::awaitable<Status> CloseWrite() override { return CloseWhole(Wrapped()); }

 private:
  static asio::awaitable<Status> CloseWhole(pnet::ConnPtr conn) {
    conn->Close();
    co_return Ok();
  }
};

// Closes conn, with the outcome when the connection reports one.
Status CloseReporting(const pnet::ConnPtr& conn) {
  if (auto* p = pnet::TopLayer<tunnel::routing::Conn>(conn)) return common::conn::CloseConn(*p->Wrapped());
  return common::conn::CloseConn(*conn);
}

asio::awaitable<Result<pnet::ConnPtr>> OpenStream(std::shared_ptr<platform::yamux::Session> session,
                                                 log::Logger logger, std::string network, std::string address) {
  log::Logger request_logger = logger.With()
                                   .Str("network", network)
                                   .Str("address", address)
                                   .Str("request_id", common::httpserver::NewUUID())
                                   .Logger();
  request_logger.Debug().Msg("openRequest");
  // The stream belongs to the tunnel, not to the dial: the dial's context is not consulted.
  Result<pnet::ConnPtr> stream = co_await session->Open(Background());
  if (!stream) co_return stream.error();
  pnet::ConnPtr logged = common::conn::metrics::NewConnWithLogger(std::move(*stream), request_logger);
  co_return logged;
}

}  // namespace

namespace internal {

// The target of all of one tunnel's routes: counts and checks each public connection and
// bridges it into a new stream of the tunnel's session. Not changed after construction, but
// for Stop.
class AuthorisingTarget final : public tunnel::routing::Target {
 public:
  AuthorisingTarget(log::Logger logger, std::string service_type, std::shared_ptr<MetricsRecorder> metrics,
                    std::optional<asio::any_io_executor> loop,
                    std::shared_ptr<const common::acl::NetworkACL> authoriser, tunnel::routing::BridgeOptions bridge,
                    int64_t max_connections, std::shared_ptr<const OwnHops> hops)
      : logger_(logger),
        metrics_(std::move(metrics)),
        service_type_(std::move(service_type)),
        relay_hop_tlvs_(service_type_ == tunnel::model::kServiceTypeSOCKS5.String()),
        loop_(std::move(loop)),
        authoriser_(std::move(authoriser)),
        bridge_(std::move(bridge)),
        max_connections_(max_connections),
        hops_(std::move(hops)) {
    std::tie(ctx_, stop_) = WithCancel(log::WithLogger(Background(), logger));
  }

  asio::awaitable<void> HandleConn(Context ctx, pnet::ConnPtr conn) override;
  std::optional<asio::any_io_executor> Loop() const override { return loop_; }
  std::string String() const override { return "authorizingTarget"; }

  // Ends every connection it carries (each is closed on its loop) and waits for them, within
  // budget: true when all have ended. A connection that comes later is closed at once.
  asio::awaitable<bool> Stop(Duration budget);

 private:
  static asio::awaitable<void> Serve(AuthorisingTarget* self, pnet::ConnPtr conn);
  // Whether conn may go on; a refused connection is closed.
  static asio::awaitable<bool> Authorise(AuthorisingTarget* self, pnet::ConnPtr conn);
  // The extension fields a SOCKS5 tunnel's stream carries: the forward service that conn's header
  // named, and the principal of this server's own forward tunnel when conn is its hop (never the
  // one a header names: any client may write that). None for other tunnels, and when there are
  // none to relay.
  static asio::awaitable<std::vector<platform::proxyproto::TLV>> HopTLVs(AuthorisingTarget* self,
                                                                         pnet::ConnPtr conn);

  log::Logger logger_;
  Context ctx_;  // carries logger_; ends with Stop, which ends every bridge under it
  CancelFunc stop_;
  std::shared_ptr<MetricsRecorder> metrics_;
  std::string service_type_;
  bool relay_hop_tlvs_ = false;
  std::optional<asio::any_io_executor> loop_;
  std::shared_ptr<const common::acl::NetworkACL> authoriser_;  // null: every connection may go on
  tunnel::routing::BridgeOptions bridge_;
  int64_t max_connections_ = 0;  // 0 or less: no cap
  std::atomic<int64_t> open_{0};  // public connections carried now (or being let in)
  std::atomic<int64_t> refused_{0};  // connections closed at the cap so far
  std::shared_ptr<const OwnHops> hops_;  // whose hops this server's forward tunnels dial; may be null
  WaitGroup carried_;  // the connections being served
};

asio::awaitable<void> AuthorisingTarget::HandleConn(Context, pnet::ConnPtr conn) {
  // Done last, after the metrics: once Stop's wait is over, every ended connection is counted.
  carried_.Add();
  Defer carried([this] { carried_.Done(); });
  // One agent that answers nothing must not hold every descriptor of the server: past the cap a
  // connection is closed before it costs a stream.
  if (open_.fetch_add(1, std::memory_order_relaxed) >= max_connections_ && max_connections_ > 0) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    if (metrics_) metrics_->RecordTunnelConnectionError(kDirectionReverse, service_type_);
    // The first refusal and every 1000th after it: a flood gives a few lines, not one per connection.
    if (int64_t refused = refused_.fetch_add(1, std::memory_order_relaxed); refused % 1000 == 0) {
      logger_.Warn()
          .Int("max_connections", max_connections_)
          .Int("refused", refused + 1)
          .Str("remote_addr", conn->RemoteAddr().String())
          .Msg("tunnel connection limit reached; closing public connection");
    }
    conn->Close();
    co_return;
  }
  if (metrics_) metrics_->IncrActiveConnections(kDirectionReverse, service_type_);
  const auto start = std::chrono::steady_clock::now();
  Defer count_end([this, start] {
    if (!metrics_) return;
    metrics_->DecrActiveConnections(kDirectionReverse, service_type_);
    metrics_->RecordProxyConnectionDuration(std::chrono::steady_clock::now() - start, kDirectionReverse,
                                            service_type_);
  });
  // Before the metrics: an ended connection that is counted has made room already.
  Defer open([this] { open_.fetch_sub(1, std::memory_order_relaxed); });
  co_await Serve(this, std::move(conn));
}

asio::awaitable<void> AuthorisingTarget::Serve(AuthorisingTarget* self, pnet::ConnPtr conn) {
  bool allowed = co_await Authorise(self, conn);
  if (!allowed) co_return;
  std::vector<platform::proxyproto::TLV> tlvs = co_await HopTLVs(self, conn);
  // Stopped meanwhile: no stream is opened for a connection that would be closed at once.
  if (self->ctx_.Done()) {
    conn->Close();
    co_return;
  }
  co_await tunnel::routing::Bridge(self->ctx_, &self->bridge_, std::make_shared<CloseWriteConn>(std::move(conn)),
                                   std::move(tlvs));
}

asio::awaitable<bool> AuthorisingTarget::Stop(Duration budget) {
  stop_();
  auto [wait_ctx, cancel] = WithTimeout(Background(), budget);
  Status ended = co_await carried_.Wait(wait_ctx);
  cancel();
  co_return ended.has_value();
}

asio::awaitable<bool> AuthorisingTarget::Authorise(AuthorisingTarget* self, pnet::ConnPtr conn) {
  if (!self->authoriser_) co_return true;
  Status allowed = co_await common::acl::AuthoriseConnection(self->ctx_, self->authoriser_, conn);
  if (allowed) co_return true;
  const Error& err = allowed.error();
  auto event = err.Is(common::acl::ErrDenied) ? self->logger_.Warn() : self->logger_.Error();
  event.Err(err).Str("remote_addr", conn->RemoteAddr().String());
  if (auto* routed = pnet::FindLayer<tunnel::routing::Conn>(conn); routed && !routed->HostName().empty()) {
    event.Str("sni_endpoint", routed->HostName());
  }
  event.Msg(err.Is(common::acl::ErrDenied) ? "network ACL denied connection" : "network ACL check failed");
  if (Status closed = CloseReporting(conn); !closed && !common::conn::IsBenignConnCloseError(closed.error())) {
    self->logger_.Error().Err(closed.error()).Msg("networkAuthorizerCloseError");
  }
  co_return false;
}

asio::awaitable<std::vector<platform::proxyproto::TLV>> AuthorisingTarget::HopTLVs(AuthorisingTarget* self,
                                                                                   pnet::ConnPtr conn) {
  if (!self->relay_hop_tlvs_) co_return std::vector<platform::proxyproto::TLV>();
  const auto& schema = tunnel::model::TunnelTLVSchema();
  std::pair<tunnel::model::Values, Error> extracted = co_await schema.Extract(self->ctx_, conn);
  const Error& extract_err = extracted.second;
  tunnel::model::Values& values = extracted.first;
  if (extract_err) {
    self->logger_.Warn().Err(extract_err).Msg("error extracting proxy protocol TLVs");
    co_return std::vector<platform::proxyproto::TLV>();
  }
  values.erase("principal");
  if (self->hops_) {
    // The connection's own ends, under any PROXY header's claims.
    const pnet::Conn* socket = pnet::FindLayer<pnet::TcpConn>(conn);
    if (socket != nullptr) {
      std::optional<std::string> principal =
          self->hops_->PrincipalOf(socket->RemoteAddr().Address, socket->LocalAddr().Address);
      if (principal) values["principal"] = std::move(*principal);
    }
  }
  if (values.empty()) co_return std::vector<platform::proxyproto::TLV>();
  Result<std::vector<platform::proxyproto::TLV>> tlvs = schema.Encode(self->ctx_, values);
  if (!tlvs) {
    self->logger_.Warn().Err(tlvs.error()).Msg("error encoding proxy protocol TLVs");
    co_return std::vector<platform::proxyproto::TLV>();
  }
  co_return std::move(*tlvs);
}

}  // namespace internal

int64_t ServicePort(std::string_view listen_address) {
  auto split = pnet::SplitHostPort(listen_address);
  if (!split) return 0;
  if (!split->Host.empty() && !pnet::IP::Parse(split->Host)) return 0;
  int64_t port = 0;
  if (split->Port.empty() || split->Port.size() > 5) return 0;
  for (char c : split->Port) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

// ---- the transport ----

TunnelTransport::TunnelTransport(std::shared_ptr<tunnel::routing::Proxy> proxy, std::string listen_address,
                                 int64_t external_port, bool enable_proxy_protocol)
    : proxy_(std::move(proxy)),
      listen_address_(std::move(listen_address)),
      external_port_(external_port),
      enable_proxy_protocol_(enable_proxy_protocol) {}

Status TunnelTransport::Start() {
  proxy_->SetDefaultTarget(listen_address_, std::make_shared<TCPProxyCloser>());
  proxy_->EnableProxyProtocol(listen_address_, enable_proxy_protocol_);
  return proxy_->Start();
}

std::unique_ptr<TunnelTransport> NewTunnelTransport(asio::any_io_executor executor, pnet::Loops* loops,
                                                    log::Logger logger, std::string listen_address,
                                                    int64_t external_port, bool enable_proxy_protocol) {
  tunnel::routing::Proxy::Options options;
  options.Loops = loops;
  options.Logger = [logger](std::string_view line) { logger.Warn().Msg(line); };
  auto proxy = std::make_shared<tunnel::routing::Proxy>(std::move(executor), std::move(options));
  return std::make_unique<TunnelTransport>(std::move(proxy), std::move(listen_address), external_port,
                                           enable_proxy_protocol);
}

// ---- the route manager ----

TunnelRouteManager::TunnelRouteManager(const TunnelControlInfo& control, std::shared_ptr<const ReverseTunnelInfo> info,
                                       std::shared_ptr<platform::yamux::Session> session, log::Logger logger,
                                       std::shared_ptr<internal::AuthorisingTarget> target)
    : info_(std::move(info)),
      tcp_proxy_(control.TCPProxy),
      listen_address_(control.ListenAddress),
      service_type_(control.ServiceType),
      visibility_type_(control.VisibilityType),
      event_publisher_(control.EventPublisher),
      metrics_(control.Metrics),
      logger_(std::move(logger)),
      session_(std::move(session)),
      tcp_proxy_target_(std::move(target)) {}

bool TunnelRouteManager::AddRoute(const std::string& domain, tunnel::routing::RouteId& id) {
  std::lock_guard lock(mu_);
  if (deregistration_started_) return false;
  for (const RouteEntry& e : route_map_) {
    if (e.Domain == domain) return false;
  }
  // Server names are DNS names: a ClientHello for the name in other letter case is this tunnel's.
  id = tcp_proxy_->AddSNIRoute(listen_address_, domain, tcp_proxy_target_);
  route_map_.push_back(RouteEntry{domain, id});
  return true;
}

asio::awaitable<void> TunnelRouteManager::RegisterRoutes(Context ctx) {
  {
    std::lock_guard lock(mu_);
    if (registration_started_ || deregistration_started_) co_return;
    registration_started_ = true;
  }
  Defer done([this] { registration_done_.Set(); });

  for (const std::string& domain : info_->EndpointDomains) {
    tunnel::routing::RouteId id;
    if (!AddRoute(domain, id)) continue;
    logger_.Debug()
        .Str("sni_endpoint", domain)
        .Str("traffic_listen_address", listen_address_)
        .Strs("tags", info_->Tags)
        .Str("route_id", id.String())
        .Msg("addedSNIRoute");
    internal::EndpointPost post{tunnel::model::kEndpointRegistered, domain, service_type_, visibility_type_, true};
    Status posted = co_await internal::PostEndpointEvent(ctx, event_publisher_, info_, listen_address_, post);
    if (!posted && !posted.error().Is(events::ErrSkippedPostEvent)) {
      logger_.Warn()
          .Err(posted.error())
          .Str("sni_endpoint", domain)
          .Str("traffic_listen_address", listen_address_)
          .Strs("tags", info_->Tags)
          .Str("route_id", id.String())
          .Msg("failed to post EndpointRegistered event");
    }
  }

  for (const std::string& domain : info_->PrincipalOnlyDomains) {
    {
      std::lock_guard lock(mu_);
      if (deregistration_started_) break;
    }
    internal::EndpointPost post{tunnel::model::kEndpointRegistered, domain, std::string(kPrincipalOnlyServiceType),
                                std::string(kPrincipalOnlyVisibility), false};
    Status posted = co_await internal::PostEndpointEvent(ctx, event_publisher_, info_, listen_address_, post);
    if (!posted && !posted.error().Is(events::ErrSkippedPostEvent)) {
      logger_.Warn()
          .Err(posted.error())
          .Str("principal_only_domain", domain)
          .Msg("failed to post EndpointRegistered event for principal-only domain");
    }
  }
}

asio::awaitable<void> TunnelRouteManager::DeregisterRoutes(Context ctx) {
  bool wait_for_registration = false;
  {
    std::lock_guard lock(mu_);
    if (deregistration_started_) co_return;
    deregistration_started_ = true;
    wait_for_registration = registration_started_;
  }
  if (wait_for_registration) {
    // The registration adds no route from now on; the one it may be adding is waited for.
    Status waited = co_await registration_done_.Wait(Background());
    (void)waited;
  }
  std::vector<RouteEntry> routes;
  {
    std::lock_guard lock(mu_);
    routes = route_map_;
  }

  for (const RouteEntry& route : routes) {
    tcp_proxy_->RemoveRouteById(listen_address_, route.Id);
    logger_.Debug()
        .Str("traffic_listen_address", listen_address_)
        .Str("route_id", route.Id.String())
        .Str("sni_endpoint", route.Domain)
        .Msg("removedSNIRoute");
    internal::EndpointPost post{tunnel::model::kEndpointDeregistered, route.Domain, service_type_, visibility_type_, true};
    Status posted = co_await internal::PostEndpointEvent(ctx, event_publisher_, info_, listen_address_, post);
    if (posted || posted.error().Is(events::ErrSkippedPostEvent)) continue;
    if (posted.error().Is(ErrEventTargetNotFound)) {
      logger_.Debug()
          .Str("traffic_listen_address", listen_address_)
          .Str("route_id", route.Id.String())
          .Str("sni_endpoint", route.Domain)
          .Msg("endpoint already deregistered");
      continue;
    }
    logger_.Warn()
        .Err(posted.error())
        .Str("sni_endpoint", route.Domain)
        .Str("traffic_listen_address", listen_address_)
        .Str("route_id", route.Id.String())
        .Msg("failed to post EndpointDeregistered event");
  }

  // No route leads to the tunnel any more: the connections it still carries end here, so that a
  // tunnel's end waits for them.
  bool ended = co_await tcp_proxy_target_->Stop(kConnectionsStopBudget);
  if (!ended) {
    logger_.Warn()
        .Str("traffic_listen_address", listen_address_)
        .Msg("tunnel connections still open after deregistration");
  }

  for (const std::string& domain : info_->PrincipalOnlyDomains) {
    internal::EndpointPost post{tunnel::model::kEndpointDeregistered, domain, std::string(kPrincipalOnlyServiceType),
                                std::string(kPrincipalOnlyVisibility), false};
    Status posted = co_await internal::PostEndpointEvent(ctx, event_publisher_, info_, listen_address_, post);
    if (posted || posted.error().Is(events::ErrSkippedPostEvent)) continue;
    if (posted.error().Is(ErrEventTargetNotFound)) {
      logger_.Debug().Str("principal_only_domain", domain).Msg("endpoint already deregistered");
      continue;
    }
    logger_.Warn()
        .Err(posted.error())
        .Str("principal_only_domain", domain)
        .Msg("failed to post EndpointDeregistered event for principal-only domain");
  }
}

Result<std::unique_ptr<TunnelRouteManager>> NewTunnelRouteManager(const TunnelControlInfo& control,
                                                                  std::shared_ptr<const ReverseTunnelInfo> info,
                                                                  std::shared_ptr<platform::yamux::Session> session) {
  log::Logger logger = control.Logger.With()
                           .Str("principal", info->Principal)
                           .Str("connection_id", info->ConnectionID)
                           .Logger();
  std::shared_ptr<const common::acl::NetworkACL> authoriser;
  const common::acl::NetworkACLConfig& acl = info->NetworkACL;
  if (!acl.AllowedNets.empty() || !acl.DeniedNets.empty() || acl.AllowByDefault) {
    Result<common::acl::NetworkACL> built = common::acl::NewNetworkACL(acl);
    if (!built) return Errorf("invalid network ACL: %w", built.error());
    authoriser = std::make_shared<const common::acl::NetworkACL>(std::move(*built));
  }

  tunnel::routing::BridgeOptions bridge;
  bridge.ProxyProtocolVersion = 2;
  bridge.DialContext = [session, logger](Context, std::string network, std::string address) {
    return OpenStream(session, logger, std::move(network), std::move(address));
  };
  std::shared_ptr<MetricsRecorder> metrics = control.Metrics;
  std::string service_type = control.ServiceType;
  bridge.OnDialError = [metrics, service_type, logger](pnet::ConnPtr incoming, Error err) {
    if (metrics) metrics->RecordTunnelConnectionError(kDirectionReverse, service_type);
    Status closed = CloseReporting(incoming);
    auto event = logger.Error();
    event.Err(err);
    if (!closed && !common::conn::IsBenignConnCloseError(closed.error())) event.AnErr("close_error", closed.error());
    event.Msg("closeRequestError");
  };
  bridge.Logger = [logger](std::string_view line) { logger.Warn().Msg(line); };
  bridge.IdleTimeout = control.Limits.IdleTimeout;
  bridge.HalfCloseTimeout = control.Limits.HalfCloseTimeout;
  auto target = std::make_shared<internal::AuthorisingTarget>(logger, control.ServiceType, control.Metrics,
                                                              session->Executor(), std::move(authoriser),
                                                              std::move(bridge), control.Limits.MaxConnections,
                                                              control.Hops);

  return std::make_unique<TunnelRouteManager>(control, std::move(info), std::move(session), std::move(logger),
                                              std::move(target));
}

RouteManagerFactory NewTCPProxyRouteManagerFactory(TunnelControlInfo control) {
  return [control = std::move(control)](std::shared_ptr<const ReverseTunnelInfo> info,
                                        std::shared_ptr<platform::yamux::Session> session)
             -> Result<std::unique_ptr<RouteManager>> {
    BRINMOR_TRY_ASSIGN(std::unique_ptr<TunnelRouteManager> manager,
                       NewTunnelRouteManager(control, std::move(info), std::move(session)));
    return std::unique_ptr<RouteManager>(std::move(manager));
  };
}

}  // namespace brinmor::server::tunnels
