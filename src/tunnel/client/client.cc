/*
 * Opens tunnels to the server: one HTTP request per attempt, answered by 101 when the connection
 * becomes the tunnel and by any other status when it is refused. CreateReverseTunnel and
 * CreateForwardTunnel build the request body and pass it to CreateTunnel, which repeats
 * MakeTunnelConnection with pauses until it succeeds, runs out of attempts or meets an error that
 * fast retries cannot help. The granted metadata then goes into the connection and the tunnel's
 * config, and a listener or a multiplexer session is set up on top. Client::New must have filled
 * in the defaults first, since the other methods use the settings unchecked.
 */
#include "tunnel/client/client.h"

#include <nlohmann/json.hpp>

#include "auth/cleartext.h"
#include "common/conn/done_conn.h"
#include "common/conn/metrics_conn.h"
#include "common/tlsconfig/client_config.h"
#include "platform/base/format.h"
#include "platform/http/conn_client.h"
#include "platform/net/ip.h"
#include "platform/record/json.h"
#include "tunnel/client/errors.h"
#include "tunnel/model/lifecycle.h"

namespace brinmor::tunnel::client {

namespace http = platform::http;
namespace log = platform::log;
namespace pnet = platform::net;

namespace {

// Stands in for a handshake or answer timeout that is zero or negative.
constexpr Duration kDefaultTimeout = 30 * Second;
// A refusal's body is read before it is classified, bounded in size and time.
constexpr size_t kRefusalBodyLimit = 64 * 1024;
// A limit of its own, because DoRequest lifts the answer deadline before the body is read.
constexpr Duration kRefusalBodyTimeout = 5 * Second;
constexpr uint32_t kAnswerHeadLimit = 64 * 1024;

// The connection stays next to the answer because a refusal leaves it to the caller to close;
// after a 101 the stream to use is the answer's Upgraded.
struct Exchange {
  pnet::ConnPtr Conn;
  http::ConnResponse Answer;
};

nlohmann::ordered_json HeaderJson(const http::Header& h) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // A new key starts as null, which push_back turns into an array, so repeated headers are kept
  // side by side.
  for (const auto& [k, v] : h) out[k].push_back(v);
  return out;
}

// One exchange: dial, write the request, read the answer's head. On every failure the
// connection is closed before the error is returned.
asio::awaitable<Result<Exchange>> DoRequest(Context ctx, Request req, ProxyFunc proxy, Duration handshake_timeout,
                                            Duration answer_timeout) {
  // Nothing is dialled yet, so a failure in these two steps leaves nothing to close.
  BRINMOR_CO_TRY_ASSIGN(http::Request hr, co_await req.HTTPRequest(ctx));
  BRINMOR_CO_TRY_ASSIGN(platform::tls::ClientConfig tls, co_await req.TLSConfig(ctx));
  auto dialled = co_await DialServer(ctx, req.EndpointURL(), std::move(tls), std::move(proxy), handshake_timeout);
  // The URL is redacted because a password in it would otherwise end up in logs through this
  // error.
  if (!dialled) co_return Errorf("error requesting %v: %w", req.EndpointURL().Redacted(), dialled.error());
  pnet::ConnPtr conn = *dialled;
  log::Logger logger = log::FromContext(ctx);
  // Closing the connection is what makes a pending write or read return when the context ends. The
  // callback holds its own copies of the connection and logger, so it does not depend on this
  // frame.
  auto tie = ctx.OnDone([conn, logger] {
    Status st = common::conn::CloseConn(*conn);
    if (!st && !common::conn::IsBenignConnCloseError(st.error()))
      logger.Error().Err(st.error()).Msg("error closing connection after context cancelled");
  });
  auto wire = http::SerializeRequest(hr);
  if (!wire) {
    conn->Close();
    co_return Errorf("failed to write request: %w", wire.error());
  }
  // Head and body leave in one write: the buffered writer's flush.
  if (Status st = co_await conn->Write(pnet::AsBytes(*wire)); !st) {
    conn->Close();
    co_return Errorf("failed to flush request: %w", st.error());
  }
  // Counted from the end of the write, so time spent on dialling does not shorten the wait for the
  // answer.
  conn->SetReadDeadline(Clock::now() + answer_timeout.Chrono());
  auto answer = co_await http::ReadResponse(conn, "POST", kAnswerHeadLimit);
  // From here the context no longer closes the connection through this callback; an accepted
  // connection is tied to it again by TieTo.
  tie.Release();
  if (!answer) {
    conn->Close();
    // After a cancellation the read fails only because the callback closed the connection, so the
    // context's error is reported as the cause. CreateReverseTunnel relies on that to recognise
    // ErrCanceled.
    Error why = ctx.Err() ? ctx.Err() : answer.error();
    co_return Errorf("error reading http response: %w", why);
  }
  // The connection may live on as a tunnel, and a deadline left in place would fail its reads
  // later.
  conn->SetReadDeadline(std::nullopt);
  co_return Exchange{conn, std::move(*answer)};
}

// What a refusal's body says, read within its bounds; empty when it cannot be read.
asio::awaitable<std::string> ReadRefusalBody(pnet::ConnPtr conn, http::BodyPtr body, log::Logger logger, int status) {
  // The deadline is not lifted afterwards, since the caller closes the connection next.
  conn->SetReadDeadline(Clock::now() + kRefusalBodyTimeout.Chrono());
  auto text = co_await http::ReadAll(body, kRefusalBodyLimit);
  body->Close();
  if (!text) {
    logger.Error().Err(text.error()).Int("status_code", status).Msg("failed to read error response body");
    co_return std::string();
  }
  co_return std::move(*text);
}

}  // namespace

namespace internal {

// Counts the retries after the first attempt, so the 3 used for an unset value means up to four
// attempts. A negative number turns retries off, and 25 is cut to 10.
int ResolveRetryAttempts(int n) {
  if (n == 0) return 3;
  if (n < 0) return 0;
  return std::min(n, 10);
}

// Zero means unset and gives 2 seconds; other values are held between 100 milliseconds and 30
// seconds. A negative delay is below the lower bound and becomes 100 milliseconds.
Duration ResolveRetryDelay(Duration d) {
  if (d == Duration()) return 2 * Second;
  if (d < 100 * Millisecond) return 100 * Millisecond;
  if (d > 30 * Second) return 30 * Second;
  return d;
}

// An empty Error means that CreateTunnel may go on retrying. Otherwise the cause is wrapped with
// %w, so callers can still ask for its type.
Error AbortFastRetries(const Error& err, const log::Logger& logger) {
  if (IsConfigurationError(err)) {
    logger.Error().Err(err).Msg("aborting tunnel connection retries due to configuration error");
    return Errorf("tunnel configuration error: %w", err);
  }
  // A ServerError without a RetryAfter does not stop here and, unless it counts as a denial below,
  // is retried at the usual pace.
  if (const auto* server = err.As<ServerError>(); server && server->RetryAfter) {
    logger.Warn().Err(err).Dur("retry_after", *server->RetryAfter).Msg(
        "abandoning fast tunnel connection retries; server asked for a delay");
    return Errorf("tunnel server unavailable: %w", err);
  }
  if (IsDeniedError(err)) {
    logger.Warn().Err(err).Msg("abandoning fast tunnel connection retries after denial; caller will retry slowly");
    return Errorf("tunnel request denied: %w", err);
  }
  return Error();
}

// Takes one literal address and gives it back in its normal form. "fe80::1%eth0" is split into
// "fe80::1" and "%eth0"; the zone keeps its percent sign, so the two can simply be joined again.
Result<std::vector<std::string>> GetAddrListFromStatic(std::string_view text) {
  std::string_view addr = text, zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    addr = text.substr(0, pct);
    zone = text.substr(pct);
  }
  auto ip = pnet::IP::Parse(addr);
  if (!ip || (!zone.empty() && (zone.size() == 1 || ip->Is4()))) {
    // The address itself may have parsed while the zone is wrong; there is no parse error to pass
    // on then, so the general one is used.
    Error why = ip ? Error(pnet::ErrParseIP) : ip.error();
    return Errorf("invalid IP address format: %w", why);
  }
  return std::vector<std::string>{ip->String() + std::string(zone)};
}

}  // namespace internal

asio::awaitable<Result<std::shared_ptr<Client>>> Client::New(Context ctx, ClientConfig prototype) {
  if (!prototype.EndpointURL) co_return Error("EndpointURL must not be nil");
  auto tls = co_await common::tlsconfig::NewClientTLSConfig(ctx, prototype.TLSClientConfig);
  if (!tls) co_return Errorf("failed to create TLS config: %w", tls.error());
  // Warns only for https, where switching verification off gives up a check that would otherwise
  // be made.
  if (*tls && (*tls)->InsecureSkipVerify && prototype.EndpointURL->Scheme == "https") {
    prototype.Logger.Warn()
        .Str("endpoint_host", prototype.EndpointURL->Hostname())
        .Msg("tls certificate verification is disabled for this endpoint; the server is not authenticated");
  }
  http::ClientConfig health;
  health.Timeout = 10 * Second;
  // Health checks go to the endpoint directly, even when tunnels are dialled through
  // config_.Proxy.
  health.Proxy = nullptr;
  // Every check opens a new connection, so a success shows that the endpoint can be reached now
  // and not that an old connection is still open.
  health.DisableKeepAlives = true;
  if (*tls) {
    // The same context as the tunnel's dials (the server name goes with each connection).
    auto context = platform::tls::ClientContext::Shared(**tls);
    if (!context) co_return Errorf("failed to create TLS config: %w", context.error());
    health.TLS = *context;
  }
  // Resolved once here, so CreateTunnel can count on 0 to 10 retries and a delay within bounds.
  prototype.RetryAttempts = internal::ResolveRetryAttempts(prototype.RetryAttempts);
  prototype.RetryDelay = internal::ResolveRetryDelay(prototype.RetryDelay);
  if (!prototype.Clock) prototype.Clock = tunnel::model::SystemRetryClock();
  // Zero and negative both count as unset, so a config cannot switch the two time limits off.
  if (prototype.HandshakeTimeout <= Duration()) prototype.HandshakeTimeout = kDefaultTimeout;
  if (prototype.AnswerTimeout <= Duration()) prototype.AnswerTimeout = kDefaultTimeout;
  co_return std::make_shared<Client>(std::move(prototype), std::make_shared<http::Client>(std::move(health)));
}

// Makes a single attempt. On success the returned connection is open and tied to ctx; on every
// other path it has been closed and the error says why.
asio::awaitable<Result<TunnelConnection>> Client::MakeTunnelConnection(Context ctx, std::string body) const {
  BRINMOR_CO_TRY_ASSIGN(Request req, Request::New(*config_.EndpointURL));
  req.WithTokenSource(config_.TokenSource).WithTLSClientConfig(config_.TLSClientConfig).WithBody(std::move(body));
  log::Logger logger = config_.Logger.With().Str("request_id", req.ID()).Logger();
  logger.Debug().Str("endpoint", config_.EndpointURL->Redacted()).Msg("establishing connection");
  // DoRequest takes its logger from the context, so this puts the request ID on its lines as well.
  ctx = log::WithLogger(ctx, logger);
  auto ex = co_await DoRequest(ctx, std::move(req), config_.Proxy, config_.HandshakeTimeout, config_.AnswerTimeout);
  if (!ex) {
    logger.Error().Err(ex.error()).Msg("connection request failed");
    co_return Errorf("connection request failed: %w", ex.error());
  }
  // A reference into ex, which must therefore stay in place until the headers are moved out.
  http::Response& r = ex->Answer.Answer;
  // The level is checked first because HeaderJson would otherwise copy all headers for a line
  // nobody writes.
  if (logger.Enabled(log::Level::Trace))
    logger.Trace().Any("headers", HeaderJson(r.Header)).Int("status_code", r.StatusCode).Msg("received response headers");
  if (r.StatusCode == 101) {
    pnet::ConnPtr upgraded = r.Upgraded;
    logger.Debug()
        .Str("local_addr", upgraded->LocalAddr().String())
        .Str("remote_addr", upgraded->RemoteAddr().String())
        .Msg("connection established");
    auto conn = std::make_shared<Connection>(common::conn::metrics::NewConnWithLogger(upgraded, logger), logger);
    // Takes over from the callback that DoRequest released, so that ending ctx still closes the
    // tunnel.
    conn->TieTo(ctx);
    co_return TunnelConnection{std::move(conn), std::move(r.Header)};
  }
  std::string text;
  // A 429 is judged without its body, so text stays empty and no time goes into reading it.
  if (r.StatusCode != 429) text = co_await ReadRefusalBody(ex->Conn, r.Body, logger, r.StatusCode);
  r.Body->Close();
  Status closed = common::conn::CloseConn(*ex->Conn);
  if (!closed && !common::conn::IsBenignConnCloseError(closed.error()))
    logger.Warn().Err(closed.error()).Msg("error closing connection after unexpected status response");
  // The current time is passed along because Retry-After may hold a date instead of a number of
  // seconds.
  Error refusal = ClassifyRefusal(r.StatusCode, r.Header, text, std::chrono::system_clock::now());
  if (r.StatusCode == 429) {
    Duration delay;
    // Relies on ClassifyRefusal giving a RateLimitError for each 429; the pointer is not checked.
    // Without a Retry-After the logged delay is zero.
    if (auto d = refusal.As<RateLimitError>()->RetryAfter) delay = *d;
    logger.Warn().Dur("retry_after", delay).Msg("rate limited by server");
  } else if (!text.empty()) {
    logger.Error().Int("status_code", r.StatusCode).Str("response_body", text).Msg(
        "connection request failed with error response");
  } else {
    logger.Error().Int("status_code", r.StatusCode).Msg("connection request failed with unexpected status code");
  }
  co_return refusal;
}

// Separates two kinds of bad news: an error means that no answer was obtained, false that the
// endpoint answered with a status outside 200 to 299.
asio::awaitable<Result<bool>> Client::HealthCheck(Context ctx) const {
  config_.Logger.Debug().Msg("performing health check");
  auto req = http::Request::New(ctx, "GET", config_.EndpointURL->String());
  if (!req) co_return Errorf("failed to create health check request: %w", req.error());
  if (config_.TokenSource) {
    auto token = co_await config_.TokenSource->Token(ctx);
    if (!token) co_return Errorf("failed to get token for health check: %w", token.error());
    // Comes before the header is set, so the warning is logged before the token leaves.
    auth::WarnIfTokenSentInTheClear(*config_.EndpointURL, config_.Logger);
    req->Header.Set("Authorization", AuthorizationValue(*token));
  }
  auto resp = co_await health_->Do(ctx, std::move(*req));
  if (!resp) {
    config_.Logger.Error().Err(resp.error()).Msg("health check failed");
    co_return Errorf("health check request failed: %w", resp.error());
  }
  // Only the status counts, so the body is closed unread.
  resp->Body->Close();
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) {
    config_.Logger.Debug().Int("status_code", resp->StatusCode).Msg("health check successful");
    co_return true;
  }
  config_.Logger.Warn().Int("status_code", resp->StatusCode).Msg("health check failed with non-2xx status code");
  co_return false;
}

// Sleeps before each check, the first included, so even a healthy endpoint costs one interval.
asio::awaitable<Status> Client::WaitForHealthy(Context ctx, Duration interval) const {
  config_.Logger.Info().Dur("interval", interval).Msg("waiting for endpoint to become healthy");
  for (;;) {
    // The only way out without success: a failed Sleep, as when the context has ended, is returned
    // to the caller.
    BRINMOR_CO_TRY(co_await config_.Clock->Sleep(ctx, interval));
    auto healthy = co_await HealthCheck(ctx);
    if (!healthy) {
      // A failed check does not end the wait. If the cause was the end of the context, the next
      // Sleep reports it.
      config_.Logger.Debug().Err(healthy.error()).Msg("health check failed, retrying");
      continue;
    }
    if (*healthy) co_return Ok();
  }
}

// The server's own delay is used as it is, without the 30-second bound of the configured one: a
// Retry-After of 120 seconds is waited out in full. Otherwise the pause is the same each time and
// does not grow.
Duration Client::RetryDelay(const Error& last, int attempt) const {
  if (const auto* limit = last.As<RateLimitError>(); limit && limit->RetryAfter) {
    config_.Logger.Info().Int("attempt", attempt).Dur("delay", *limit->RetryAfter).Msg(
        "retrying tunnel connection after rate limit (respecting Retry-After)");
    return *limit->RetryAfter;
  }
  config_.Logger.Info().Int("attempt", attempt).Dur("delay", config_.RetryDelay).Msg("retrying tunnel connection");
  return config_.RetryDelay;
}

// Runs up to n + 1 attempts with a pause before each but the first: with n = 3 there are four
// attempts and three pauses.
asio::awaitable<Result<ConnectionPtr>> Client::CreateTunnel(Context ctx, std::string body) const {
  const int n = config_.RetryAttempts;
  Error last;
  for (int attempt = 0; attempt <= n; ++attempt) {
    if (attempt > 0) {
      Duration delay = RetryDelay(last, attempt);
      if (Status st = co_await config_.Clock->Sleep(ctx, delay); !st)
        co_return Errorf("context canceled during retry delay: %w", st.error());
    }
    // The body is passed as a copy, since a later attempt needs it again.
    auto made = co_await MakeTunnelConnection(ctx, body);
    if (made) {
      auto granted = tunnel::model::UnmarshalConnectHeaders(made->Header);
      if (!granted) {
        (void)made->Conn->Close();
        // Not retried: the server accepted the tunnel, but its headers cannot be read. The
        // connection is closed here because nobody else will get hold of it.
        co_return Errorf("failed to unmarshal tunnel metadata headers: %w", granted.error());
      }
      // Set before the connection is handed out, because both kinds of tunnel read the metadata
      // right afterwards.
      made->Conn->SetMetadata(granted->ToTunnelMetadata());
      co_return made->Conn;
    }
    last = made.error();
    config_.Logger.Warn().Err(last).Int("attempt", attempt + 1).Int("max_attempts", n + 1).Msg(
        "tunnel connection attempt failed");
    // Checked after the warning, so the attempt that ends the loop is logged too.
    if (Error stop = internal::AbortFastRetries(last, config_.Logger)) co_return stop;
  }
  // The loop runs at least once because n is never negative after New, so last always holds an
  // error here.
  co_return Errorf("all connection attempts failed: %w", last);
}

// The setting is "auto", "ipv4", "ipv6" or a literal address. The first three look addresses up;
// everything else goes to GetAddrListFromStatic, where a misspelt word comes back as an invalid
// address.
asio::awaitable<Result<std::vector<std::string>>> Client::GetPublicIPs(Context ctx, std::string setting) const {
  common::conn::IPLookupFunc v4 = config_.IPv4Lookup, v6 = config_.IPv6Lookup;
  // Lookups from the config win; the built-in ones only fill the gaps.
  if (!v4) v4 = [](Context c) { return common::conn::GetMyIPv4(std::move(c)); };
  if (!v6) v6 = [](Context c) { return common::conn::GetMyIPv6(std::move(c)); };
  std::vector<common::conn::IPLookupFunc> lookups;
  if (setting == "auto")
    lookups = {v6, v4};
  else if (setting == "ipv4")
    lookups = {v4};
  else if (setting == "ipv6")
    lookups = {v6};
  else
    co_return internal::GetAddrListFromStatic(setting);
  auto found = co_await common::conn::GetMyIPsFromFuncs(ctx, std::move(lookups));
  if (!found) co_return Errorf("failed to get IP addresses: %w", found.error());
  std::vector<std::string> out;
  for (const auto& ip : *found) out.push_back(ip.String());
  co_return out;
}

asio::awaitable<Result<std::string>> Client::NewReverseTunnelRequestBody(Context ctx,
                                                                         const agent::types::ReverseConfig& config) const {
  ReverseTunnelRequestBody body;
  body.Type = config.Type();
  // The tunnel's own endpoint name comes first and the extra names follow in their configured
  // order.
  body.Endpoints.push_back(config.EndpointName());
  if (config.ExtraNames) body.Endpoints.insert(body.Endpoints.end(), config.ExtraNames->begin(), config.ExtraNames->end());
  body.CustomDomains = config.CustomDomains;
  body.Subdomain = config.Subdomain;
  body.NetworkACL = config.NetworkACL();
  body.Tags = config.TunnelTags;
  // An empty setting means that no addresses are published, so no lookup is made. A failed lookup
  // fails the whole request, before any tunnel is opened.
  if (!config.PublishPublicIP.empty()) {
    auto ips = co_await GetPublicIPs(ctx, config.PublishPublicIP);
    if (!ips) co_return Errorf("failed to get public IP addresses: %w", ips.error());
    body.PublicIPAddresses = std::move(*ips);
  }
  co_return EncodeBody(body);
}

namespace {

// The tunnel's type, name and endpoint are already on the client's logger: the agent builds one
// client per tunnel, from a logger that carries them for its own lines as well, and a logger
// appends a field again however often it is given.
log::Logger TunnelLogger(const log::Logger& base, const agent::types::BaseTunnelConfig& config) {
  return base.With().Str("tunnel_id", config.ID()).Logger();
}

log::Logger WithConnection(const log::Logger& logger, const Connection& conn) {
  return logger.With()
      .Str("remote_addr", conn.Conn()->RemoteAddr().String())
      .Str("connection_id", conn.ID())
      .Logger();
}

}  // namespace

// Works in a fixed order: request body, connection, config update, listener. Up to the connection
// there is nothing to undo; after it, a failure has to close the connection as well.
asio::awaitable<Result<ListenerPtr>> Client::CreateReverseTunnel(Context ctx,
                                                                 std::shared_ptr<agent::types::ReverseConfig> config) const {
  if (!config) co_return Error("reverse tunnel config cannot be nil");
  log::Logger logger = TunnelLogger(config_.Logger, *config);
  logger.Debug().Msg("creating reverse tunnel");
  auto body = co_await NewReverseTunnelRequestBody(ctx, *config);
  if (!body) {
    logger.Error().Err(body.error()).Msg("failed to create reverse tunnel request body");
    co_return Errorf("failed to create reverse tunnel request body: %w", body.error());
  }
  auto conn = co_await CreateTunnel(ctx, std::move(*body));
  if (!conn) {
    // A cancelled context is the caller's own doing, so it is returned but not logged as an error.
    if (!conn.error().Is(ErrCanceled)) logger.Error().Err(conn.error()).Msg("failed to create reverse tunnel");
    co_return Errorf("failed to create reverse tunnel: %w", conn.error());
  }
  ConnectionPtr c = *conn;
  logger = WithConnection(logger, *c);
  // The config takes in the granted metadata first; the endpoints, TLS settings and metadata used
  // below are read from it afterwards.
  config->Update(c->Metadata(), logger);
  std::vector<std::string> domains = config->Endpoints();
  std::string joined;
  // A comma goes in front of every name but the first, so "a" and "b" give "a,b".
  for (const auto& d : domains) joined += (joined.empty() ? "" : ",") + d;
  logger = logger.With().Str("domains", domains.empty() ? "unknown" : joined).Logger();
  ctx = log::WithLogger(ctx, logger);
  // A copy, so the listener does not depend on the config's own ACL; it stays empty when the
  // config has none.
  std::optional<common::acl::NetworkACLConfig> acl;
  if (config->TunnelNetworkACL) acl = *config->TunnelNetworkACL;
  auto ln = co_await ExtractListenerFromReverseTunnel(ctx, c, config->TLSServerConfig(), std::move(acl));
  // The connection is passed along with the error because this is the last place that can close
  // it.
  if (!ln) co_return CloseAndWrapError(*c, "failed to extract listener from reverse tunnel", ln.error(), logger);
  logger.Info().Any("metadata", platform::record::ToJson(config->Metadata())).Msg("reverse tunnel established");
  co_return *ln;
}

// Differs from the reverse case in what it returns: the connection itself, carrying a multiplexer
// session, where the other gives a listener.
asio::awaitable<Result<ConnectionPtr>> Client::CreateForwardTunnel(Context ctx,
                                                                   std::shared_ptr<agent::types::ForwardConfig> config) const {
  if (!config) co_return Error("forward tunnel config cannot be nil");
  log::Logger logger = TunnelLogger(config_.Logger, *config);
  logger.Debug().Msg("creating forward tunnel");
  ForwardTunnelRequestBody body;
  body.Type = config->Type();
  body.Tags = config->TunnelTags;
  auto conn = co_await CreateTunnel(ctx, EncodeBody(body));
  if (!conn) {
    logger.Error().Err(conn.error()).Msg("failed to create forward tunnel");
    co_return Errorf("failed to create forward tunnel: %w", conn.error());
  }
  ConnectionPtr c = *conn;
  logger = WithConnection(logger, *c);
  config->Update(c->Metadata(), logger);
  // This end takes the client role of yamux, so the peer has to take the server role; the two
  // sides number their streams differently.
  auto session = platform::yamux::Client(c->Conn(), SessionOptions());
  if (!session) {
    Status closed = c->Close();
    if (!closed) {
      logger.Warn().Err(closed.error()).Msg("error closing connection after multiplexer creation failed");
      // Both errors are wrapped, the failed close first, so neither hides the other from a caller
      // that checks for it.
      co_return Errorf("error creating multiplexer and closing connection: %w: %w", closed.error(), session.error());
    }
    co_return Errorf("error creating multiplexer: %w", session.error());
  }
  // The session is handed over before the connection is returned, so a caller never sees a forward
  // tunnel without one.
  c->SetSession(std::move(*session), true);
  c->SetLogger(logger);
  logger.Info().Msg("forward tunnel established");
  co_return c;
}

}  // namespace brinmor::tunnel::client
