/*
 * Fetches the signed-in user's account summary from the tunnel server with one authenticated GET.
 * The asynchronous factory turns TLS client settings into options once, and the finished object is
 * const, so each request works from its own copy of the HTTP settings. A request goes through URL,
 * TLS and token in that order, and a failure at any step returns before anything is sent.
 */
#include "agent/account/service.h"

#include "auth/cleartext.h"
#include "platform/base/format.h"
#include "platform/http/url.h"
#include "platform/log/logger.h"

namespace brinmor::agent::account {

Service::Service(Options options) : options_(std::move(options)) {}

asio::awaitable<Result<std::shared_ptr<const Service>>> Service::New(Context ctx, Options options,
                                                                       common::tlsconfig::ClientConfig tls_client) {
  auto tls = co_await common::tlsconfig::NewClientTLSConfig(ctx, std::move(tls_client));
  if (!tls) co_return Errorf("failed to build account service TLS config: %w", tls.error());
  // An empty result leaves options.TLS as the caller set it.
  if (*tls) options.TLS = std::move(**tls);
  co_return std::make_shared<const Service>(std::move(options));
}

bool Service::Available() const { return !options_.ServerURL.empty() && options_.TokenSource != nullptr; }

asio::awaitable<Result<Summary>> Service::GetSummary(Context ctx) const {
  auto server = platform::http::URL::Parse(options_.ServerURL);
  if (!server) co_return Errorf("failed to parse server URL %q: %w", options_.ServerURL, server.error());
  // Only the scheme and the host with its port: the endpoint's path, query and user go nowhere.
  platform::http::URL url;
  url.Scheme = server->Scheme;
  url.Host = server->Host;
  url.Path = kSummaryPath;

  platform::http::ClientConfig config = options_.HTTP;
  // A negative timeout is replaced as well as a zero one; a positive one is kept.
  if (config.Timeout <= Duration()) config.Timeout = kSummaryTimeout;
  if (options_.TLS) {
    auto context = platform::tls::ClientContext::New(*options_.TLS);
    if (!context) co_return Errorf("failed to build account service TLS context: %w", context.error());
    config.TLS = *context;
  }
  // Callers may get here without asking Available(), so the null source is caught before it is
  // dereferenced.
  if (!options_.TokenSource) co_return Errorf("no token source for the account summary");
  // The token is taken when the request is made: without one nothing is sent.
  auto token = co_await options_.TokenSource->Token(ctx);
  if (!token) co_return token.error();

  auto request = platform::http::Request::New(ctx, "GET", url.String());
  if (!request) co_return request.error();
  // This only warns; the request still goes out.
  auth::WarnIfTokenSentInTheClear(url, platform::log::FromContext(ctx));
  request->Header.Set("Authorization", "Bearer " + token->AccessToken.UnmaskedString());
  platform::http::Client client(config);
  auto answer = co_await client.Do(ctx, std::move(*request));
  if (!answer) co_return answer.error();
  auto body = co_await answer->ReadBody(kMaxSummaryBytes);
  // Closed before the read's result is checked, so a failed read closes the body too.
  answer->Body->Close();
  if (!body) co_return body.error();
  co_return Summary{.StatusCode = answer->StatusCode, .Body = std::move(*body)};
}

}  // namespace brinmor::agent::account
