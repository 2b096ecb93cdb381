/*
 * Assembles the two outgoing clients from the configuration: each section's TLS settings become a
 * context, both clients get the same timeout, and a configured identity adds one shared token
 * source. The first step that fails ends the build, and its error names the step.
 */
#include "server/http_clients.h"

#include "auth/bearer.h"
#include "auth/oidc/token_source.h"
#include "common/tlsconfig/client_config.h"
#include "platform/record/zero.h"
#include "platform/tls/config.h"

namespace brinmor::server {

namespace {

using TLSContextPtr = std::shared_ptr<const platform::tls::ClientContext>;

// The TLS of one client, or null (the system's roots) when every key is empty.
asio::awaitable<Result<TLSContextPtr>> ClientTLS(Context ctx, common::tlsconfig::ClientConfig settings) {
  auto made = co_await common::tlsconfig::NewClientTLSConfig(ctx, std::move(settings));
  if (!made) co_return made.error();
  // A null context is a success here, so callers must test the Result and not the pointer.
  if (!made->has_value()) co_return TLSContextPtr();
  auto context = platform::tls::ClientContext::New(**made);
  if (!context) co_return context.error();
  co_return *context;
}

platform::http::ClientConfig BaseClient(TLSContextPtr tls) {
  platform::http::ClientConfig config;
  config.Timeout = kOutgoingRequestTimeout;
  config.TLS = std::move(tls);
  return config;
}

}  // namespace

asio::awaitable<Result<HTTPClients>> BuildHTTPClients(Context ctx, Config cfg) {
  auto events_tls = co_await ClientTLS(ctx, cfg.Events.TLSClient);
  if (!events_tls) co_return Errorf("failed to create event TLS config: %w", events_tls.error());
  auto identity_tls = co_await ClientTLS(ctx, cfg.Identity.TLSClient);
  if (!identity_tls) co_return Errorf("failed to create identity TLS config: %w", identity_tls.error());
  platform::http::ClientConfig privilege = BaseClient(*identity_tls);
  platform::http::ClientConfig event = BaseClient(*events_tls);
  // An identity section with nothing set means the server has no identity, and both clients then
  // send their requests without a bearer token.
  if (!platform::record::IsZero(cfg.Identity)) {
    auto source = auth::oidc::NewTokenSourceFromConfig(cfg.Identity);
    if (!source) co_return Errorf("failed to create token source: %w", source.error());
    // One source for both: a token fetched for one call serves the other's too.
    auto shared = auth::NewReuseTokenSource(*source, nullptr);
    // Each config is moved through WithBearerToken and assigned back, so the timeout and TLS set
    // by BaseClient must already be in place.
    privilege = auth::WithBearerToken(std::move(privilege), shared);
    event = auth::WithBearerToken(std::move(event), shared);
  }
  co_return HTTPClients{platform::http::Client(std::move(privilege)), std::make_shared<platform::http::Client>(std::move(event))};
}

}  // namespace brinmor::server
