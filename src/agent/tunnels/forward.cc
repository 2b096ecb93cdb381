/*
 * Runs the local side of a forward tunnel: a listener whose accepted connections are each carried
 * over a stream of one tunnel connection. CreateForwardTunnel builds lifecycle callbacks that
 * share one ForwardTunnelRun; creation stores the route there and running reads it, so creation
 * must come first. The ping loop, the dialer's error callback and the proxy's watcher report into
 * the route's ErrorQueue. RunProxyRoute waits for that queue, the connection's end or the context,
 * then tears the route down, and cleanup may close it again without effect.
 */
#include "agent/tunnels/forward.h"

#include <boost/asio/this_coro.hpp>
#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "common/acl/listener.h"
#include "common/conn/metrics_conn.h"
#include "common/httpserver/request_id.h"
#include "common/util/adapter.h"
#include "platform/base/format.h"
#include "platform/net/listen.h"

namespace brinmor::agent::tunnels {

namespace log = platform::log;
namespace pnet = platform::net;
using agent::types::ForwardConfig;
using tunnel::model::ResourcePtr;

namespace {

// The dynamic type of an error's detail, for the close-failure log lines.
std::string TypeName(const Error& err) {
  const ErrorDetail* d = err.Detail();
  // Without this check, typeid on the dereferenced null pointer would throw std::bad_typeid.
  if (d == nullptr) return "error";
  int status = 0;
  // The demangler allocates the buffer with malloc, so it must be released with free, and only
  // after the text has been copied into out. If demangling fails, the raw type name is used.
  char* name = abi::__cxa_demangle(typeid(*d).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : typeid(*d).name();
  std::free(name);
  return out;
}

// The proxy's lines, at warn level on the tunnel's logger.
tunnel::routing::Logger WarnLines(const log::Logger& logger) {
  brinmor::common::util::Adapter adapter(logger, log::Level::Warn);
  return [adapter](std::string_view line) { adapter.Write(line); };
}

Error NewListenError(const std::string& address, const Error& cause) {
  // The ListenError detail is what RunProxyRoute looks for to tell a listener failure from a
  // failed ping or stream.
  return Error::FromDetail(std::make_shared<const ListenError>(address, cause.Message()), {cause});
}

asio::awaitable<void> PingLoop(Context ctx, std::shared_ptr<ForwardPingConn> conn, Duration interval,
                               ErrorQueuePtr errors) {
  // One context that ends with either ctx or the connection, so both a ping in flight and the
  // sleep between pings are cut short by whichever comes first.
  auto [wait_ctx, stop_waiting] = WithCancel(ctx);
  Context::Registration ended = conn->Done().OnDone(stop_waiting);
  for (;;) {
    Result<Duration> rtt = co_await conn->Ping(wait_ctx);
    if (!rtt.has_value()) {
      // A ping cut short by the end of the attempt reports nothing: the route already ends.
      if (!wait_ctx.Done()) errors->Report(rtt.error());
      break;
    }
    // The interval runs from the end of one ping to the start of the next: with 5 seconds and a
    // 200 ms round trip, pings start 5.2 seconds apart. A sleep that is cut short leaves the loop
    // without a report.
    Status slept = co_await Sleep(wait_ctx, interval);
    if (!slept.has_value()) break;
  }
  // After a failed ping neither parent context need have ended, so the callback is detached and
  // the derived context cancelled here.
  ended.Release();
  stop_waiting();
}

asio::awaitable<Result<pnet::ConnPtr>> OpenStream(Context ctx, std::shared_ptr<ForwardDialConn> conn,
                                                  std::string network) {
  // Each stream gets a fresh request_id, so the log lines of one local connection can be told
  // apart from those of others on the same tunnel.
  log::Logger logger = log::FromContext(ctx).With().Str("network", network).Str("request_id", common::httpserver::NewUUID()).Logger();
  logger.Debug().Msg("openRequest");
  Result<pnet::ConnPtr> stream = co_await conn->Open(ctx);
  if (!stream.has_value()) co_return stream.error();
  co_return pnet::ConnPtr(common::conn::metrics::NewConnWithLogger(*stream, logger));
}

void OnDialError(const log::Logger& logger, const std::shared_ptr<ForwardDialConn>& conn, const ErrorQueuePtr& errors,
                 const pnet::ConnPtr& local, const Error& err) {
  local->Close();  // a local socket's close cannot fail
  Status closed = conn->Close();
  // A failed close is only logged; the dial error that led here is still the one reported.
  if (!closed.has_value()) {
    logger.Error()
        .AnErr("dial_error", err)
        .Str("dial_error_type", TypeName(err))
        .AnErr("close_error", closed.error())
        .Str("close_error_type", TypeName(closed.error()))
        .Msg("closeSessionError");
  }
  // The result is ignored: when several streams fail together, the first error held is enough to
  // end the route.
  errors->Report(err);
}

// Serving ends only with an error (a closed listener is the orderly one): the route goes, and a
// real failure ends the attempt, since nothing listens any more.
asio::awaitable<void> WatchProxy(Context ctx, ForwardRoutePtr route, log::Logger logger) {
  // A copy of the pointer is needed because CloseForwardRoute resets route->Proxy while this
  // coroutine may be suspended in Wait.
  std::shared_ptr<tunnel::routing::Proxy> proxy = route->Proxy;
  Status served = co_await proxy->Wait(ctx);
  if (served.has_value() || ctx.Done()) co_return;
  const Error& err = served.error();
  // Only the route entry goes here. route->Proxy stays set, so CloseForwardRoute still closes the
  // proxy later.
  proxy->RemoveRouteById(route->ListenAddress, route->RouteID);
  if (tunnel::model::IsExpectedCloseError(err)) co_return;
  logger.Error().Err(err).Msg("proxyRun");
  route->Errors->Report(NewListenError(route->ListenAddress, err));
}

}  // namespace

std::string ListenError::Message() const { return Sprintf("local listener on %s failed: %s", Address, Cause); }

// ---- the resource ----

asio::awaitable<tunnel::model::TunnelStatus> ForwardResource::StatsWithPing(Context ctx) const {
  // The copy lives in the coroutine frame and keeps the connection alive across the suspension,
  // even if this object is released meanwhile. The object itself must live until the body first
  // runs, since an awaitable starts suspended.
  tunnel::client::ConnectionPtr conn = conn_;
  tunnel::model::TunnelStatus st = co_await conn->StatsWithPing(ctx);
  co_return st;
}

asio::awaitable<Result<Duration>> ForwardResource::Ping(Context ctx) const {
  // Held in the frame for the same reason as in StatsWithPing.
  tunnel::client::ConnectionPtr conn = conn_;
  Result<Duration> rtt = co_await conn->Ping(ctx);
  co_return rtt;
}

asio::awaitable<Result<pnet::ConnPtr>> ForwardResource::Open(Context ctx) const {
  tunnel::client::ConnectionPtr conn = conn_;
  Result<common::conn::DoneConnPtr> stream = co_await conn->Open(ctx);
  if (!stream.has_value()) co_return stream.error();
  co_return pnet::ConnPtr(*stream);
}

// ---- the error queue ----

bool ErrorQueue::Report(Error err) {
  {
    std::lock_guard lock(mu_);
    // A non-empty held_ marks the slot as taken, so err must be a real error: an empty one would
    // wake Take and still leave the slot free.
    if (held_) return false;
    held_ = std::move(err);
  }
  // Set only after held_ is stored, so a woken Take finds the error, and outside the lock, so it
  // need not wait for this thread to release it.
  ready_.Set();
  return true;
}

asio::awaitable<Error> ErrorQueue::Take(Context ctx) const {
  Status ready = co_await ready_.Wait(ctx);
  if (!ready.has_value()) co_return Error();
  std::lock_guard lock(mu_);
  // The error is copied, not removed. The slot stays full for the rest of the attempt and later
  // reports keep being dropped.
  co_return held_;
}

// ---- the parts of one attempt ----

void StartPingLoop(TaskGroup& group, Context ctx, std::shared_ptr<ForwardPingConn> conn, Duration interval,
                   ErrorQueuePtr errors) {
  // PingLoop takes its arguments by value, so its frame shares ownership of the connection and the
  // queue after this function returns.
  group.Spawn(PingLoop(std::move(ctx), std::move(conn), interval, std::move(errors)));
}

std::shared_ptr<tunnel::routing::DialProxy> NewForwardDialer(Context ctx, std::shared_ptr<ForwardDialConn> conn,
                                                      ErrorQueuePtr errors) {
  auto dialer = std::make_shared<tunnel::routing::DialProxy>();
  // The address is not used: the tunnel server decides where a stream goes.
  dialer->DialContext = [ctx, conn](Context, std::string network, std::string) {
    // A plain lambda calls a coroutine that takes its arguments by value, so the frame does not
    // depend on this closure staying alive while a stream is being opened.
    return OpenStream(ctx, conn, std::move(network));
  };
  log::Logger logger = log::FromContext(ctx);
  // Captures the queue and the connection, not the route: the route owns the dialer, and a
  // reference back to it would form a cycle that keeps both alive.
  dialer->OnDialError = [logger, conn, errors](pnet::ConnPtr local, Error err) {
    OnDialError(logger, conn, errors, local, err);
  };
  dialer->Logger = WarnLines(logger);
  return dialer;
}

Result<ForwardRoutePtr> OpenForwardRoute(asio::any_io_executor executor, Context ctx,
                                         std::shared_ptr<ForwardDialConn> conn, std::string listen_address,
                                         std::optional<common::acl::NetworkACLConfig> acl) {
  ForwardListenFunc listen = [executor](std::string_view address) -> Result<pnet::ListenerPtr> {
    pnet::ListenOptions options;
    options.Tcp.KeepAlive = tunnel::routing::kDefaultKeepAlivePeriod;
    return pnet::Listen(executor, "tcp", address, options);
  };
  return OpenForwardRoute(executor, std::move(ctx), std::move(conn), std::move(listen_address), std::move(acl),
                          std::move(listen));
}

Result<ForwardRoutePtr> OpenForwardRoute(asio::any_io_executor executor, Context ctx,
                                         std::shared_ptr<ForwardDialConn> conn, std::string listen_address,
                                         std::optional<common::acl::NetworkACLConfig> acl, ForwardListenFunc listen) {
  log::Logger logger = log::FromContext(ctx);
  std::shared_ptr<const common::acl::NetworkACL> authoriser;
  if (acl) {
    // Built before anything is bound, so a bad ACL fails with a plain error, not a ListenError,
    // and leaves no listener to undo.
    auto built = common::acl::NewNetworkACL(*acl);
    if (!built.has_value()) return Errorf("failed to create network ACL: %w", built.error());
    authoriser = std::make_shared<const common::acl::NetworkACL>(std::move(*built));
  }
  auto route = std::make_shared<ForwardRoute>();
  route->ListenAddress = listen_address;
  // Must exist before the dialer is made, because the dialer copies this pointer. A null copy
  // would fail at the first dial error.
  route->Errors = std::make_shared<ErrorQueue>();
  route->Dialer = NewForwardDialer(ctx, std::move(conn), route->Errors);

  tunnel::routing::Proxy::Options options;
  options.Logger = WarnLines(logger);
  options.ListenFunc = [listen, authoriser, logger](std::string_view, std::string_view address) -> Result<pnet::ListenerPtr> {
    BRINMOR_TRY_ASSIGN(pnet::ListenerPtr ln, listen(address));
    // Wrapping inside ListenFunc puts the ACL in front of whatever listener listen returns,
    // including one supplied by a caller of this overload.
    if (authoriser) ln = common::acl::NewListener(ln, authoriser, logger);
    return ln;
  };
  route->Proxy = std::make_shared<tunnel::routing::Proxy>(executor, std::move(options));
  // Added before Start, so the proxy has a target for the address by the time it accepts. The id
  // is kept because removal needs it together with the address.
  route->RouteID = route->Proxy->AddRoute(listen_address, route->Dialer);
  Status started = route->Proxy->Start();
  if (!started.has_value()) {
    // The route was already added, so a failed start is undone here; the caller receives only the
    // error and has nothing to close.
    CloseForwardRoute(*route);
    return NewListenError(listen_address, started.error());
  }
  logger.Debug().Str("listen_address", listen_address).Msg("forward listener opened");
  return route;
}

void CloseForwardRoute(ForwardRoute& route) {
  if (!route.Proxy) return;
  route.Proxy->RemoveRouteById(route.ListenAddress, route.RouteID);
  (void)route.Proxy->Close();
  // Null marks the route as closed and makes the next call return early. Code that took its own
  // copy of the pointer, as RunProxyRoute and WatchProxy do, can still use the proxy.
  route.Proxy.reset();
}

asio::awaitable<Status> RunProxyRoute(Context ctx, ForwardRoutePtr route, Context done) {
  log::Logger logger = log::FromContext(ctx);
  auto executor = co_await asio::this_coro::executor;
  TaskGroup watchers(executor, ctx);
  if (route->Proxy) watchers.Spawn(WatchProxy(watchers.Ctx(), route, logger));

  // Merges the two ways of ending without a report, ctx and done, into one context for Take.
  auto [wait_ctx, stop_waiting] = WithCancel(ctx);
  Context::Registration on_done = done.OnDone(stop_waiting);
  // An empty result means ctx or done ended the wait; both lead to Ok below.
  Error reported = co_await route->Errors->Take(wait_ctx);
  on_done.Release();
  stop_waiting();

  Error ended_with;
  if (reported) {
    // A failed ping or stream is logged but leaves ended_with empty, so the attempt returns Ok; a
    // ListenError is passed on.
    logger.Debug().Err(reported).Msg("forward route ended by its connection");
    // The connection is dead or the listener failed; only the latter is the attempt's error.
    if (reported.As<ListenError>() != nullptr) ended_with = reported;
  }
  // The local connections end with the route: each is closed, and waited for.
  std::shared_ptr<tunnel::routing::Proxy> proxy = route->Proxy;
  // Closed first, so no new local connection arrives while Stop waits for the existing ones. The
  // copy above is needed because this call resets route->Proxy.
  CloseForwardRoute(*route);
  if (proxy) {
    bool served = co_await proxy->Stop(Second);
    (void)served;
  }
  // The watcher is stopped last. Anything it reports during the teardown goes unread, since Take
  // has already returned.
  bool stopped = co_await watchers.Stop(Second);
  (void)stopped;
  if (ended_with) co_return ended_with;
  co_return Ok();
}

asio::awaitable<Status> RunForwardTunnel(Context ctx, ResourcePtr resource, std::string id, ForwardRoutePtr route,
                                         Duration ping_interval) {
  log::Logger logger = log::FromContext(ctx).With().Str("tunnel_id", id).Logger();
  // Replacing the logger in ctx before the tasks start gives the ping loop's and the route's log
  // lines the tunnel_id field.
  ctx = log::WithLogger(ctx, logger);
  auto conn = std::dynamic_pointer_cast<ForwardTunnelConn>(resource);
  // The cast also gives null for a null resource, so that case ends here too.
  if (!conn) co_return Error("resource is not a forward tunnel connection");
  if (!route) co_return Error("forward tunnel has no local listener");

  auto executor = co_await asio::this_coro::executor;
  TaskGroup pings(executor, ctx);
  // The pings report into the route's own queue, which is how a failed ping wakes RunProxyRoute.
  StartPingLoop(pings, pings.Ctx(), conn, ping_interval, route->Errors);
  Status routed = co_await RunProxyRoute(ctx, route, conn->Done());
  // Reached once the route has ended for whatever reason. The ping task may still be sleeping, so
  // it is stopped here, and routed stays the result whether or not it stops within the second.
  bool stopped = co_await pings.Stop(Second);
  (void)stopped;
  co_return routed;
}

// ---- the callbacks ----

namespace {

asio::awaitable<Result<ResourcePtr>> CreateForward(std::shared_ptr<ForwardTunnelRun> run, Context ctx) {
  std::shared_ptr<ForwardConfig> config = run->TunnelConfig;
  Result<tunnel::client::ConnectionPtr> conn = co_await run->Client->CreateForwardTunnel(ctx, config);
  if (!conn.has_value()) co_return conn.error();
  // A successful result can still hold a null pointer, which ForwardResource would dereference in
  // its methods.
  if (!*conn) co_return Error("connection is nil");
  auto resource = std::make_shared<ForwardResource>(*conn);
  // The listener is bound before the tunnel is reported connected.
  log::Logger logger = resource->Logger().With().Str("tunnel_id", config->ID()).Logger();
  Context route_ctx = log::WithLogger(ctx, logger);
  std::optional<common::acl::NetworkACLConfig> acl;
  // An unset ACL must stay nullopt: a default config in its place would refuse every local client
  // instead of admitting them.
  if (config->TunnelNetworkACL) acl = *config->TunnelNetworkACL;
  auto executor = co_await asio::this_coro::executor;
  Result<ForwardRoutePtr> route = OpenForwardRoute(executor, route_ctx, resource, config->ListenAddress, std::move(acl));
  if (!route.has_value()) {
    // The tunnel connection is already up when binding fails. The caller gets the error instead of
    // the resource, so the connection has to be closed here.
    Status closed = resource->Close();
    if (!closed.has_value()) logger.Warn().Err(closed.error()).Msg("error closing connection after listen failed");
    co_return route.error();
  }
  // Stored for RunForward and Cleanup. The route's dialer holds the resource, so the run keeps the
  // connection object alive as well.
  run->Route = *route;
  co_return ResourcePtr(resource);
}

asio::awaitable<Status> RunForward(std::shared_ptr<ForwardTunnelRun> run, Context ctx, std::string id,
                                   ResourcePtr resource) {
  Status ran = co_await RunForwardTunnel(ctx, std::move(resource), std::move(id), run->Route, run->PingInterval);
  co_return ran;
}

}  // namespace

tunnel::model::Lifecycle CreateForwardTunnel(ManagerServicePtr service, std::shared_ptr<ForwardConfig> config,
                                           std::shared_ptr<const tunnel::client::Client> client) {
  // Read before service is moved into the run below; afterwards the pointer would be null.
  Duration interval = service ? service->ForwardPingInterval() : kForwardPingInterval;
  auto run = std::make_shared<ForwardTunnelRun>(
      ForwardTunnelRun{std::move(service), std::move(config), std::move(client), interval, nullptr});
  tunnel::model::Lifecycle lc;
  lc.CreateTunnel = [run](Context ctx) { return CreateForward(run, ctx); };
  // An expected close during creation, such as one caused by stopping, gives false here.
  lc.OnCreateError = [](const Error& err) { return err && !tunnel::model::IsExpectedCloseError(err); };
  lc.ErrorMessage = "failed to create forward tunnel";
  lc.UpdateMaps = [run](const std::string& id, const ResourcePtr& resource) -> Status {
    // Checked even when there is no service, so a resource of the wrong kind is refused either
    // way.
    auto stats = std::dynamic_pointer_cast<CloseableStatser>(resource);
    if (!stats) return Error("forward tunnel resource does not implement required Stats() and Close() methods");
    if (run->Service) run->Service->UpdateStatsMap(id, stats);
    return Ok();
  };
  lc.RunTunnel = [run](Context ctx, std::string id, ResourcePtr resource) {
    return RunForward(run, ctx, std::move(id), std::move(resource));
  };
  // A run that never started (its registration failed) still closes its listener here, before
  // the tunnel is reported closing.
  lc.Cleanup = [run](const std::string&, const ResourcePtr&) -> Status {
    // Route is null when creation failed. After a normal run RunProxyRoute has already closed it,
    // and this call does nothing.
    if (run->Route) CloseForwardRoute(*run->Route);
    return Ok();
  };
  return lc;
}

}  // namespace brinmor::agent::tunnels
