/*
 * Runs a SOCKS5 proxy on a listener. `Serve` accepts connections and starts one `ServeStream` task
 * for each; that reads the principal, then gives the protocol engine callbacks for allowing,
 * resolving and dialling. `Rules` settles a request by command, address, policy and quota, and
 * `DialDestination` checks the literal address again before connecting. A dialled connection is
 * wrapped so that closing it writes the access log line. Streams of one `Serve` call share a
 * single quota.
 */
#include "servers/socks5/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/types/announced_server_type.h"
#include "platform/base/format.h"
#include "platform/net/dial.h"
#include "platform/record/json.h"
#include "tunnel/model/metadata.h"
#include "tunnel/model/schema.h"

namespace brinmor::servers::socks5 {

namespace {

namespace pnet = platform::net;
namespace engine = platform::socks5;
using platform::log::Logger;

// What every stream of one served listener shares.
struct ConnServer {
  internal::DestinationPolicy Policy;
  std::shared_ptr<internal::Quota> Quota;
};

// The principal named by the stream's PROXY header, or empty.
asio::awaitable<std::string> ConnPrincipal(Context ctx, pnet::ConnPtr conn, Logger logger) {
  Context logged = platform::log::WithLogger(ctx, logger);
  std::pair<tunnel::model::Values, Error> extracted = co_await tunnel::model::TunnelTLVSchema().Extract(logged, conn);
  if (extracted.second) {
    logger.Warn().Err(extracted.second).Msg("error reading proxy protocol TLVs");
    // An unreadable header is treated like a missing principal: the stream goes on, and is refused
    // later only if a quota is on.
    co_return std::string();
  }
  auto it = extracted.first.find("principal");
  co_return it == extracted.first.end() ? std::string() : it->second;
}

std::string_view TrimNewlines(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

asio::awaitable<void> ServeStream(Context ctx, pnet::ConnPtr conn, std::shared_ptr<const ConnServer> shared,
                                  Logger logger, Options options) {
  // Read before the engine starts, because both the quota and the log lines below need the
  // principal.
  std::string principal = co_await ConnPrincipal(ctx, conn, logger);
  if (!principal.empty()) logger = logger.With().Str("principal", principal).Logger();

  // The Allow callback holds this by shared pointer, so the rules live as long as the engine keeps
  // the callback.
  auto rules = std::make_shared<internal::Rules>();
  rules->Policy = shared->Policy;
  rules->Quota = shared->Quota;
  rules->Principal = principal;
  rules->Logger = logger;

  engine::Options o;
  o.ErrorLog = [logger](std::string_view line) { logger.Error().Msg(TrimNewlines(line)); };
  o.Allow = [rules](Context, const engine::Request& request) { return rules->Allow(request); };
  // A copy of its own, so the Dial callback depends on neither `shared` nor `rules`.
  const internal::DestinationPolicy policy = shared->Policy;
  o.Dial = [policy, logger](Context c, std::string network, std::string address, engine::Request request) {
    return internal::DialDestination(std::move(c), policy, logger, std::move(network), std::move(address), std::move(request));
  };
  o.Resolve = options.Resolve;
  Status served = co_await engine::ServeConn(ctx, conn, std::move(o));
  if (!served) logger.Error().Err(served.error()).Msg("socks connection failed");
}

std::string DstAddr(const engine::Request& request) { return request.Destination(); }

}  // namespace

Server::Server(std::shared_ptr<const Config> config, Logger logger, Options options)
    : config_(std::move(config)), logger_(std::move(logger)), options_(std::move(options)) {}

Server::~Server() = default;

std::shared_ptr<Server> NewServer(std::shared_ptr<const Config> config, Logger logger) {
  return NewServer(std::move(config), std::move(logger), Options{});
}

std::shared_ptr<Server> NewServer(std::shared_ptr<const Config> config, Logger logger, Options options) {
  Logger tagged = logger.With().Str("component", "socks5").Logger();
  return std::make_shared<Server>(std::move(config), std::move(tagged), std::move(options));
}

asio::awaitable<Status> Server::Serve(Context ctx, pnet::ListenerPtr listener) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup* sessions = nullptr;
  {
    // Guards the creation of the task group, which later Serve calls on this server reuse. The
    // group belongs to the server, so the raw pointer stays usable after the lock is released.
    std::lock_guard lock(mu_);
    if (!sessions_) sessions_ = std::make_unique<TaskGroup>(ex);
    sessions = sessions_.get();
  }
  auto shared = std::make_shared<ConnServer>();
  shared->Policy.AllowedPorts = config_->AllowedPorts;
  shared->Policy.BlockPrivate = config_->BlockPrivateDestinations;
  internal::WallClock now = options_.Now;
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  // Made anew for each Serve call, so counts and suspensions are not carried from one listener to
  // another or over a restart.
  shared->Quota = std::make_shared<internal::Quota>(config_->Quota, std::move(now));
  std::shared_ptr<const ConnServer> frozen = shared;

  // The end of the context closes the listener, which ends the accept below.
  auto closing = ctx.OnDone([listener, ex] { asio::post(ex, [listener] { listener->Close(); }); });
  while (true) {
    Result<pnet::ConnPtr> accepted = co_await listener->Accept();
    // Any accept error ends the loop, including the one caused by closing the listener when the
    // context ends, so Serve finishes with an error and not with Ok.
    if (!accepted) {
      listener->Close();
      co_return accepted.error();
    }
    pnet::ConnPtr conn = std::move(*accepted);
    // Taken before the call below, because the order in which arguments are evaluated is
    // unspecified and conn is moved in one of them.
    auto conn_executor = conn->Executor();
    // Streams get the group's context and not ctx, so the end of ctx stops the accepting but does
    // not by itself reach them through their own context.
    sessions->Spawn(conn_executor, ServeStream(sessions->Ctx(), std::move(conn), frozen, logger_, options_));
  }
}

agent::types::ServerTypePtr NewServerType(std::string name) {
  return agent::types::NewAnnouncedServerType<Config>(
      std::move(name), "tls", [](agent::types::ReverseConfig&, std::shared_ptr<Config> record, Logger logger) {
        return Result<agent::types::ServerPtr>(NewServer(std::move(record), std::move(logger)));
      });
}

namespace internal {

// The parameters are taken by value because the coroutine suspends while dialling and needs them
// afterwards, for the log wrapper or the error text.
asio::awaitable<Result<pnet::ConnPtr>> DialDestination(Context ctx, internal::DestinationPolicy policy, Logger logger,
                                                       std::string network, std::string address,
                                                       engine::Request request) {
  Error failure;
  // Checks the address that is really about to be dialled, so a destination that differs from the
  // one Rules approved still has to pass the policy.
  Status allowed = policy.Control(network, address);
  if (!allowed) {
    failure = allowed.error();
  } else {
    Result<pnet::ConnPtr> conn = co_await pnet::Dial(ctx, network, address);
    if (conn) co_return pnet::ConnPtr(internal::NewAccessLogConn(*conn, logger, request));
    failure = conn.error();
  }
  // Policy refusals and network errors share this wrapper; %w keeps the cause, so
  // ErrDestinationNotAllowed can still be recognised.
  co_return Errorf("failed to dial %s %s: %w", network, address, failure);
}

// The cheap checks come first and the quota last, so a request refused for its command, address or
// port uses up none of the principal's connections.
Status Rules::Decide(const engine::Request& request) const {
  if (request.Command != engine::kCommandConnect)
    return Errorf("%w: only connect is supported", Error(ErrDestinationNotAllowed));
  // The policy judges addresses, so a request that carries none cannot be decided and is refused.
  if (!request.Address.Is4() && !request.Address.Is6())
    return Errorf("%w: no address for %s", Error(ErrDestinationNotAllowed), DstAddr(request));
  BRINMOR_TRY(Policy.Check(request.Address, request.Port));
  Quota::Admission admission = Quota->Admit(Principal);
  // Set only on the request that starts the suspension, so this warning appears once for each
  // suspension and not for every refusal during it.
  if (admission.Suspended) {
    Logger.Warn()
        .Int("connections_per_day", Quota->Settings().ConnectionsPerDay)
        .Msg("principal suspended for exceeding connection quota");
  }
  return admission.Err;
}

// Wraps Decide so that each refusal, whatever its reason, is logged in one place with the same
// fields.
Status Rules::Allow(const engine::Request& request) const {
  Status decided = Decide(request);
  if (!decided) {
    Logger.Warn()
        .Err(decided.error())
        .Str("socks_command", request.CommandName())
        .Str("src_addr", request.Client.Address)
        .Str("dst_addr", DstAddr(request))
        .Msg("socks request refused");
  }
  return decided;
}

AccessLogConn::AccessLogConn(common::conn::metrics::ConnPtr conn, Logger logger, uint8_t command, std::string src_addr,
                             std::string dst_addr)
    : WrappedConn(conn),
      conn_(conn.get()),
      logger_(std::move(logger)),
      command_(command),
      src_addr_(std::move(src_addr)),
      dst_addr_(std::move(dst_addr)) {}

void AccessLogConn::Close() {
  conn_->Close();
  // Close may be called more than once, and each call is passed on, but the log line is written
  // only the first time. It comes after the close so that the end time and duration describe a
  // finished connection.
  std::call_once(logged_, [this] {
    // A throwaway request that turns the stored command number into its name, giving the same text
    // as the refusal log.
    engine::Request named;
    named.Command = command_;
    logger_.Info()
        .Str("socks_command", named.CommandName())
        .Str("src_addr", src_addr_)
        .Str("dst_addr", dst_addr_)
        .Uint("bytes_from_dst", conn_->BytesRead())
        .Uint("bytes_to_dst", conn_->BytesWritten())
        .Time("start_time", conn_->StartTime())
        .Time("end_time", conn_->EndTime())
        .Dur("duration", conn_->Duration())
        .Msg("accessLog");
  });
}

std::shared_ptr<AccessLogConn> NewAccessLogConn(pnet::ConnPtr conn, Logger logger, const engine::Request& request) {
  // The start time is taken here, after the dial has succeeded, so the logged duration leaves out
  // the time spent connecting.
  common::conn::metrics::ConnPtr counted = common::conn::metrics::NewConnWithStartTime(std::move(conn), std::chrono::system_clock::now());
  return std::make_shared<AccessLogConn>(std::move(counted), std::move(logger), request.Command, request.Client.Address,
                                         DstAddr(request));
}

}  // namespace internal

}  // namespace brinmor::servers::socks5
