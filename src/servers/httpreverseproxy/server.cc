/*
 * Builds and runs the HTTP server that passes a tunnel's requests on to its target. Settings are
 * checked twice: NewTunnelServer refuses at once what needs no waiting, and Server::Serve later
 * calls NewServer, which parses them again, resolves the target's name and assembles transport,
 * authentication and proxy. For a request, the proxy calls RewriteRequest to aim it at the target
 * and DialThrough to open a connection under the address guard. The rewrite and the dial hold
 * their own copies of the URL and the validator pointer, so they outlive the build.
 */
#include "servers/httpreverseproxy/server.h"

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>

#include "agent/types/typed_server_type.h"
#include "auth/authctx.h"
#include "auth/http/server.h"
#include "platform/base/format.h"
#include "platform/http/reverse_proxy.h"
#include "platform/net/hostport.h"
#include "platform/record/json.h"
#include "platform/tls/config.h"
#include "tunnel/model/metadata.h"
#include "tunnel/model/retry.h"

namespace brinmor::servers::httpreverseproxy {

namespace phttp = platform::http;
namespace pnet = platform::net;
using platform::log::Logger;

const platform::record::Record<Config>& Config::Fields() {
  static const auto fields = platform::record::Record<Config>()
      .Field(BRINMOR_FIELD(TargetURL), "target-url")
      .Doc("the target, an absolute http or https URL; its path and query are put before every request's")
      .Field(BRINMOR_FIELD(Authentication), "authentication").Doc("the authentication that guards the proxy; none by default")
      .Field(BRINMOR_FIELD(TLSClient), "tls-client").Doc("TLS towards an https target")
      .Field(BRINMOR_FIELD(AddressValidation), "address-validation").Doc("the ranges of addresses the proxy may connect to");
  return fields;
}

namespace {

// The target and the guard of its addresses: what needs no waiting to be checked.
struct Target {
  phttp::URL Url;
  AddressValidatorPtr Validator;
};

Result<Target> ParseTarget(const Config& config, LookupFunc lookup) {
  Result<phttp::URL> url = phttp::URL::Parse(config.TargetURL);
  if (!url) return Errorf("failed to parse target-url %q: %w", config.TargetURL, url.error());
  // A lowered copy is compared and then stored, so HTTPS in the settings becomes https for the
  // later steps, while the error for an unsupported scheme still shows the spelling as configured.
  std::string scheme = url->Scheme;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return Errorf("invalid target-url scheme %q: only http and https are supported", url->Scheme);
  url->Scheme = scheme;
  const AddressValidationConfig& av = config.AddressValidation;
  BRINMOR_TRY_ASSIGN(AddressValidatorPtr validator, NewAddressValidator(av.AllowedIPRanges, av.Enabled.value_or(true),
                                                                        av.AllowCloudMetadata, std::move(lookup)));
  return Target{std::move(*url), std::move(validator)};
}

// Shared by the early check and the one at start, so both refusals log and read alike. The log
// line takes the URL in its redacted form.
Error RefuseTarget(const Logger& logger, const phttp::URL& url, const Error& why) {
  logger.Error().Err(why).Str("target_url", url.Redacted()).Msg("target URL failed its initial validation check");
  return Errorf("target-url validation failed (SSRF protection): %w", why);
}

// Each line of the proxy engine is one message of its own, without a level.
void LogProxyLine(Logger logger, std::string_view line) { logger.Log().Str("source", "reverseproxy").Msg(line); }

// The validator comes by value, so the coroutine's frame keeps it alive for as long as the dial is
// waiting.
asio::awaitable<Result<pnet::ConnPtr>> DialThrough(AddressValidatorPtr validator, Context ctx, std::string network,
                                                   std::string address) {
  co_return co_await validator->DialContext(std::move(ctx), std::move(network), std::move(address));
}

// Go's path joining of a base and a request path: by exactly one slash.
std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
  // For example "/api/" and "/v1" give "/api/v1", as do "/api" and "v1". An empty second part
  // still adds the slash: "/api" and "" give "/api/".
  bool aslash = a.ends_with('/'), bslash = b.starts_with('/');
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// Joins the decoded and the escaped path side by side, so an encoded slash survives. With base
// "/api" and a request for "/a%2Fb", Path becomes "/api/a/b" and RawPath "/api/a%2Fb". When
// neither side has a RawPath, the decoded join is enough.
void JoinURLPath(const phttp::URL& a, const phttp::URL& b, phttp::URL& out) {
  if (a.RawPath.empty() && b.RawPath.empty()) {
    out.Path = SingleJoiningSlash(a.Path, b.Path);
    out.RawPath.clear();
    return;
  }
  std::string apath = a.EscapedPath(), bpath = b.EscapedPath();
  // The slashes are looked for in the escaped forms, where an encoded one does not count:
  // "/api%2F" and "/v1" join as "/api%2F/v1".
  bool aslash = apath.ends_with('/'), bslash = bpath.starts_with('/');
  if (aslash && bslash) {
    // The slash was seen in the escaped path, not in b.Path, so the length is capped: substr(1) on
    // an empty string would throw.
    out.Path = a.Path + b.Path.substr(std::min<size_t>(1, b.Path.size()));
    out.RawPath = apath + bpath.substr(1);
  } else if (!aslash && !bslash) {
    out.Path = a.Path + "/" + b.Path;
    out.RawPath = apath + "/" + bpath;
  } else {
    out.Path = a.Path + b.Path;
    out.RawPath = apath + bpath;
  }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<common::httpserver::Server>>> NewServer(Context ctx, Config config, Logger logger,
                                                                     LookupFunc lookup) {
  BRINMOR_CO_TRY_ASSIGN(Target target, ParseTarget(config, std::move(lookup)));
  // This test covers the addresses the name has now. The Dial set below repeats it for each
  // connection, as the name may resolve differently later.
  Status valid = co_await target.Validator->ValidateURL(ctx, target.Url);
  if (!valid) co_return RefuseTarget(logger, target.Url, valid.error());

  phttp::ReverseProxyOptions options;
  options.Rewrite = std::bind_front(&internal::RewriteRequest, target.Url);
  options.Transport.Dial = std::bind_front(&DialThrough, target.Validator);
  Result<std::optional<platform::tls::ClientConfig>> tls = co_await common::tlsconfig::NewClientTLSConfig(ctx, config.TLSClient);
  if (!tls) co_return tls.error();
  // The outer Result carries a failure, the inner optional whether there are client TLS settings
  // at all. Without them Transport.TLS keeps its default.
  if (*tls) {
    BRINMOR_CO_TRY_ASSIGN(options.Transport.TLS, platform::tls::ClientContext::New(std::move(**tls)));
  }
  options.ErrorLog = std::bind_front(&LogProxyLine, logger);
  options.IdleTimeout = kProxyIdleTimeout;

  common::httpserver::Options server_options;
  server_options.Logger = logger;
  std::shared_ptr<common::httpserver::Server> server = common::httpserver::NewServer(common::httpserver::Config{}, std::move(server_options));
  auth::http::ServerOption with_auth = auth::http::WithServerAuth(config.Authentication);
  // A failure here returns before the proxy's route is added, so a server whose authentication
  // could not be set up is not handed out.
  Status authenticated = co_await with_auth(ctx, server);
  if (!authenticated) co_return authenticated.error();
  server->AddHandler("/{path...}", phttp::NewReverseProxy(std::move(options)));
  co_return server;
}

asio::awaitable<Result<std::shared_ptr<common::httpserver::Server>>> NewServer(Context ctx, Config config, Logger logger) {
  // A null lookup makes the validator fall back to the system's resolver.
  co_return co_await NewServer(std::move(ctx), std::move(config), std::move(logger), nullptr);
}

Server::Server(Config config, Logger logger, LookupFunc lookup)
    : config_(std::move(config)), logger_(std::move(logger)), lookup_(std::move(lookup)) {}

asio::awaitable<Status> Server::Serve(Context ctx, pnet::ListenerPtr listener) {
  Result<std::shared_ptr<common::httpserver::Server>> built = co_await NewServer(ctx, config_, logger_, lookup_);
  if (!built) {
    // On this path the listener is not passed on to a server, so it is closed here. On success it
    // moves into the HTTP server's Serve.
    listener->Close();
    co_return tunnel::model::NewPermanentError(Errorf("failed to create tunnel server: %w", built.error()));
  }
  std::shared_ptr<common::httpserver::Server> server = std::move(*built);
  co_return co_await server->Serve(std::move(ctx), std::move(listener));
}

agent::types::ServerTypePtr NewServerType(std::string name) {
  return agent::types::NewServerType<Config>(std::move(name), internal::NewTunnelServer);
}

namespace internal {

Result<agent::types::ServerPtr> NewTunnelServer(Context ctx, agent::types::ReverseConfig& config, std::shared_ptr<Config> record) {
  Logger logger = platform::log::FromContext(ctx);
  agent::types::AnnounceTraffic(config, logger, platform::record::ToJson(*record), "https");
  // What can be refused without waiting is refused here; a target name is resolved and tested
  // when the server starts.
  BRINMOR_TRY_ASSIGN(Target target, ParseTarget(*record, nullptr));
  if (auto ip = pnet::IP::Parse(target.Url.Hostname())) {
    Status allowed = target.Validator->ValidateIP(*ip);
    if (!allowed) return RefuseTarget(logger, target.Url, allowed.error());
  }
  return agent::types::ServerPtr(std::make_shared<Server>(*record, logger, nullptr));
}

void AddForwardedHeaders(phttp::Request& out, const phttp::Request& in) {
  if (auto hp = pnet::SplitHostPort(in.RemoteAddr); hp && !hp->Host.empty()) {
    std::string client = hp->Host;
    if (in.Header.Has("X-Forwarded-For")) client = in.Header.Get("X-Forwarded-For") + ", " + client;
    out.Header.Set("X-Forwarded-For", client);
  }
  if (!in.URL.Scheme.empty()) out.Header.Set("X-Forwarded-Proto", in.URL.Scheme);
  if (!in.Host.empty()) out.Header.Set("X-Forwarded-Host", in.Host);
}

void AddAuthenticatedPrincipalHeader(phttp::Request& out, const phttp::Request& in) {
  // Removed first and unconditionally, so a value sent by the client cannot reach the target as
  // the authenticated user. The field is set again only from a non-empty principal in the
  // request's context.
  out.Header.Del("X-Forwarded-User");
  auto [principal, ok] = auth::AuthenticatedPrincipalFromContext(in.Context());
  if (ok && !principal.empty()) out.Header.Set("X-Forwarded-User", principal);
}

void RewriteRequest(const phttp::URL& target, phttp::Request& out, const phttp::Request& in) {
  out.URL.Scheme = target.Scheme;
  out.URL.Host = target.Host;
  // Opaque, user name, password and fragment are cleared and not filled from the target, so
  // credentials written in target-url do not enter the outbound URL here.
  out.URL.Opaque.clear();
  out.URL.Username.reset();
  out.URL.Password.reset();
  out.URL.Fragment.clear();
  JoinURLPath(target, in.URL, out.URL);
  // The "&" is added only between two non-empty queries: "a=1" and "b=2" give "a=1&b=2", and "a=1"
  // with none stays "a=1".
  if (target.RawQuery.empty() || in.URL.RawQuery.empty())
    out.URL.RawQuery = target.RawQuery + in.URL.RawQuery;
  else
    out.URL.RawQuery = target.RawQuery + "&" + in.URL.RawQuery;
  if (out.URL.RawPath.empty()) out.URL.RawPath = out.URL.Path;
  out.Host = target.Host;
  out.RequestURI.clear();
  AddForwardedHeaders(out, in);
  AddAuthenticatedPrincipalHeader(out, in);
}

}  // namespace internal

}  // namespace brinmor::servers::httpreverseproxy
