/*
 * Carries the streams of a forward tunnel to their targets. TlsForwarder runs a proxy over the
 * session's listener and passes accepted streams to ForwardMatcher::HandleConn. That finds a
 * target, builds the PROXY header and the TLS context, and leaves dialling and copying to the
 * bridge through a bound dial function. A failure before the bridge goes through Fail, which logs,
 * counts and closes; one while dialling comes back through the bridge's logger. Streams share the
 * matcher's fixed parts and its kept TLS context, the one member that changes, under a mutex.
 */
#include "server/tunnels/forward_matcher.h"

#include <boost/asio/this_coro.hpp>

#include "common/conn/done_conn.h"
#include "common/conn/metrics_conn.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/net/dial.h"
#include "platform/proxyproto/conn.h"
#include "platform/tls/conn.h"
#include "tunnel/model/schema.h"

namespace brinmor::server::tunnels {

namespace log = platform::log;
namespace pnet = platform::net;
namespace pp = platform::proxyproto;

namespace {
// How long a forwarder that has stopped accepting waits for the streams it still carries.
constexpr Duration kStreamsStopBudget = 5 * Second;
}  // namespace

std::shared_ptr<ForwardMatcher> NewForwardMatcher(ForwardMatcher::Parts parts) {
  return std::make_shared<ForwardMatcher>(std::move(parts));
}

void ForwardMatcher::Keep(std::shared_ptr<const platform::tls::ClientContext> tls) {
  // Streams may reach this at the same time, so the swap is locked. Replacing the pointer drops
  // just the matcher's own hold; a connection still using the earlier context keeps it alive.
  std::lock_guard lock(kept_mu_);
  kept_tls_ = std::move(tls);
}

void ForwardMatcher::Fail(pnet::Conn& conn, const Error& err, std::string_view message) const {
  auto record = parts_.Logger.Error();
  // An empty Error leaves the error field out, as when the stream is not a DoneConn and there is
  // no cause to name.
  if (err) record.Err(err);
  record.Msg(message);
  if (parts_.Metrics)
    parts_.Metrics->RecordTunnelConnectionError(parts_.DirectionType.String(), parts_.ServiceType.String());
  Status closed = common::conn::CloseConn(conn);
  // A stream that is already closed, say because its closing ended the search, is not logged as a
  // second failure.
  if (!closed && !closed.error().Is(pnet::ErrClosed))
    parts_.Logger.Error().Err(closed.error()).Msg("closeConnError");
}

std::optional<pp::Header> ForwardMatcher::BuildProxyHeader(Context ctx, const ForwardTunnelTarget& target,
                                                           const pnet::Conn& stream) const {
  if (!target.RequiresProxyProtocol) return std::nullopt;
  // Works on a copy so that the target stays as it was found. The matcher's principal replaces a
  // "principal" value the target may carry, while an empty one leaves that value alone.
  tunnel::model::Values values = target.TLVValues;
  if (!parts_.Principal.empty()) values["principal"] = parts_.Principal;
  std::vector<pp::TLV> tlvs;
  if (auto encoded = tunnel::model::TunnelTLVSchema().Encode(ctx, values)) {
    tlvs = std::move(*encoded);
  } else {
    // Encoding trouble does not refuse the stream: tlvs stays empty and the header goes out with
    // the addresses alone.
    parts_.Logger.Warn().Err(encoded.error()).Msg("error encoding proxy protocol TLVs");
  }
  tunnel::model::BuiltHeader built = tunnel::model::BuildHeader(stream.RemoteAddr(), stream.LocalAddr(), tlvs);
  if (built.Err) parts_.Logger.Warn().Err(built.Err).Msg("error setting proxy protocol TLVs");
  return std::move(built.Header);
}

asio::awaitable<Result<std::shared_ptr<const platform::tls::ClientContext>>> BuildTLSConfig(
    Context ctx, common::tlsconfig::ClientConfig settings) {
  auto made = co_await common::tlsconfig::NewClientTLSConfig(ctx, std::move(settings));
  if (!made) co_return made.error();
  if (!*made) co_return Error("got nil TLS client config");
  platform::tls::ClientConfig config = std::move(**made);
  // Each stream's target name goes with its connection, so that the streams share one context.
  config.ServerName.clear();
  auto built = platform::tls::ClientContext::Shared(std::move(config));
  co_return built;
}

namespace {

// The first five arguments are bound by ProxyProtocolTLSDialContext; the bridge supplies the
// context, network and address when it dials. The order is fixed by the protocol: the header
// travels in clear, so it must be written before the handshake's first byte.
asio::awaitable<Result<pnet::ConnPtr>> DialProxyProtocolTLS(std::optional<pp::Header> header,
                                                             std::shared_ptr<const platform::tls::ClientContext> tls,
                                                             std::string server_name, std::shared_ptr<OwnHops> hops,
                                                             std::string principal, Context ctx, std::string network,
                                                             std::string address) {
  Result<pnet::ConnPtr> dialled = co_await pnet::Dial(ctx, network, address);
  if (!dialled) co_return Errorf("failed to dial %s %s: %w", network, address, dialled.error());
  pnet::ConnPtr raw = std::move(*dialled);
  // Recorded before the header goes out: the listener looks only once it has read the header.
  if (hops) raw = hops->Add(std::move(raw), std::move(principal));
  if (header) {
    Status wrote = co_await pp::WriteHeader(raw, std::move(*header));
    if (!wrote) {
      // The caller receives an error and no connection, so the dialled one has to be closed here,
      // and likewise when the handshake fails.
      raw->Close();
      co_return Errorf("writing proxy protocol header: %w", wrote.error());
    }
  }
  if (!tls) co_return raw;
  // The shared context carries no server name, so the target's host name is given to the
  // connection itself.
  auto conn = platform::tls::Conn::Client(raw, tls, std::move(server_name));
  Status shook = co_await conn->Handshake(ctx);
  if (!shook) {
    raw->Close();
    co_return shook.error();
  }
  co_return pnet::ConnPtr(conn);
}

std::string TargetText(const ForwardTunnelTarget& t) { return Sprintf("%s (%s)", t.Hostname, t.ServiceAddress); }

}  // namespace

tunnel::routing::DialFunc ProxyProtocolTLSDialContext(std::optional<pp::Header> header,
                                               std::shared_ptr<const platform::tls::ClientContext> tls,
                                               std::string server_name, std::shared_ptr<OwnHops> hops,
                                               std::string principal) {
  return std::bind_front(&DialProxyProtocolTLS, std::move(header), std::move(tls), std::move(server_name),
                         std::move(hops), std::move(principal));
}

// The passed context is ignored: the stream's lifetime hangs on ServerCtx and on the stream's own
// end.
asio::awaitable<void> ForwardMatcher::HandleConn(Context, pnet::ConnPtr conn) {
  // Both labels are declared before the Defer that captures them by reference, so they are
  // destroyed after it has run.
  const std::string direction = parts_.DirectionType.String();
  const std::string service = parts_.ServiceType.String();
  const TimePoint began = Clock::now();
  if (parts_.Metrics) parts_.Metrics->IncrActiveConnections(direction, service);
  // Runs on each way out, so a refused stream also lowers the active gauge and has its duration
  // recorded.
  Defer finish([this, &direction, &service, began] {
    if (!parts_.Metrics) return;
    parts_.Metrics->DecrActiveConnections(direction, service);
    parts_.Metrics->RecordProxyConnectionDuration(Duration(Clock::now() - began), direction, service);
  });

  // Without Done() the search could not be stopped when the stream closes, so a plain connection
  // is refused.
  auto done = std::dynamic_pointer_cast<common::conn::DoneConn>(conn);
  if (!done) {
    Fail(*conn, Error(), "error converting conn to DoneConn");
    co_return;
  }
  // The search of this stream stops as soon as the stream closes or the host stops.
  auto [stream_ctx, cancel] = WithCancel(parts_.ServerCtx);
  Defer cancel_stream(cancel);
  // The registration has to stay in scope until the end of the coroutine, since it also covers the
  // TLS build and the bridge.
  Context::Registration watch = done->Done().OnDone(cancel);

  const TimePoint searching = Clock::now();
  Result<ForwardTunnelTarget> target = co_await parts_.TargetFunc(stream_ctx);
  {
    auto record = parts_.Logger.Debug();
    // Written before the result is checked, so failed searches are timed too, with an empty
    // target.
    record.Str("target", target ? TargetText(*target) : std::string()).Dur("duration", Duration(Clock::now() - searching));
    record.Msg("targetFuncTime");
  }
  if (!target) {
    Fail(*conn, target.error(), "error finding forward target");
    co_return;
  }

  std::optional<pp::Header> header = BuildProxyHeader(stream_ctx, *target, *conn);
  // Built before anything is dialled, so unusable TLS settings refuse the stream without the
  // target seeing a connection.
  auto tls = co_await BuildTLSConfig(stream_ctx, parts_.TlsClientConfig);
  if (!tls) {
    Fail(*conn, tls.error(), "error creating TLS client config");
    co_return;
  }
  Keep(*tls);
  tunnel::routing::BridgeOptions bridge;
  // The bridge options live in this coroutine's frame, which outlasts the awaited Bridge call that
  // takes their address.
  bridge.Addr = target->ServiceAddress;
  bridge.DialContext =
      ProxyProtocolTLSDialContext(std::move(header), *tls, target->Hostname, parts_.Hops, parts_.Principal);
  log::Logger logger = parts_.Logger;
  // Dial, header and handshake failures surface here as warnings. They bypass Fail and so leave
  // the connection error count unchanged.
  bridge.Logger = [logger](std::string_view line) { logger.Warn().Msg(line); };
  co_await tunnel::routing::Bridge(stream_ctx, &bridge, conn);
}

// ---- the streams of a forward tunnel ----

namespace {

class StreamListener final : public pnet::Listener {
 public:
  StreamListener(std::shared_ptr<platform::yamux::Session> session, log::Logger logger)
      : session_(std::move(session)), logger_(std::move(logger)) {}

  asio::awaitable<Result<pnet::ConnPtr>> Accept() override {
    // An Accept error is passed on as it is; it is what lets the proxy in TlsForwarder notice that
    // the session has ended.
    Result<pnet::ConnPtr> stream = co_await session_->Accept();
    if (!stream) co_return stream.error();
    co_return pnet::ConnPtr(common::conn::metrics::NewConnWithLogger(std::move(*stream), logger_));
  }
  // The session belongs to its tunnel, which closes it.
  void Close() override {}
  pnet::Addr Address() const override { return session_->Address(); }

 private:
  std::shared_ptr<platform::yamux::Session> session_;
  log::Logger logger_;
};

}  // namespace

pnet::ListenerPtr NewStreamListener(std::shared_ptr<platform::yamux::Session> session, log::Logger logger) {
  return std::make_shared<StreamListener>(std::move(session), std::move(logger));
}

asio::awaitable<Status> TlsForwarder(asio::any_io_executor executor, pnet::ListenerPtr listener,
                                     std::shared_ptr<ForwardMatcher> matcher) {
  tunnel::routing::Proxy::Options options;
  log::Logger logger = matcher->Pieces().Logger;
  options.Logger = [logger](std::string_view line) { logger.Warn().Msg(line); };
  // The network and address are ignored and the given listener is returned, so the empty route
  // name below serves as a key and not as an address to listen on.
  options.ListenFunc = [listener](std::string_view, std::string_view) -> Result<pnet::ListenerPtr> { return listener; };
  tunnel::routing::Proxy proxy(executor, std::move(options));
  tunnel::routing::RouteId route = proxy.AddRoute("", matcher);
  Status served = proxy.Start();
  // Waits without a deadline, and just when Start succeeded. A failed Start still goes through the
  // removal and stop below, and its error is the result.
  if (served) served = co_await proxy.Wait(Background());
  proxy.RemoveRouteById("", route);
  // The session has ended: its streams still being carried end with the proxy, not after it.
  bool stopped = co_await proxy.Stop(kStreamsStopBudget);
  (void)stopped;
  co_return served;
}

}  // namespace brinmor::server::tunnels
