#pragma once

// GitHub tokens: checked with GitHub as the OAuth application on every request, then the user's
// profile and primary e-mail address fetched with the token itself.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "auth/authctx.h"
#include "auth/http/github_config.h"
#include "auth/token.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/client.h"

namespace brinmor::auth::http::github {

namespace asio = boost::asio;

using GitHubUserInfo = auth::GitHubUserInfo;

inline constexpr Sentinel ErrPrimaryEmailNotFound{"not found"};
inline constexpr std::string_view kDefaultBaseURL = "https://api.github.com";

class TokenAuthenticator {
 public:
  virtual ~TokenAuthenticator() = default;
  virtual asio::awaitable<Result<GitHubUserInfo>> AuthenticateToken(Context ctx, std::string token) const = 0;
};

struct Options {
  // GitHub's REST API; empty: kDefaultBaseURL. Tests point it at a fake.
  std::string BaseURL;
  // none: a client of its own.
  std::optional<platform::http::Client> Client;
};

// A fixed access token, sent as a bearer token.
class TokenSource final : public auth::TokenSource {
 public:
  explicit TokenSource(std::string access_token) : AccessToken(auth::Secret(std::move(access_token))) {}
  asio::awaitable<Result<auth::Token>> Token(Context ctx) override;

  const common::util::MaskedString AccessToken;  // handed out unchanged, with no expiry
};

class Authenticator final : public TokenAuthenticator {
 public:
  Authenticator(ServerConfig config, Options options);

  // The token's user, when GitHub confirms that the token was issued to the application.
  asio::awaitable<Result<GitHubUserInfo>> AuthenticateToken(Context ctx, std::string token) const override;
  // The user's view, asked with the user's own token: profile and the primary e-mail entry of the
  // first page of at most 10 addresses ("not found" without one).
  asio::awaitable<Result<GitHubUserInfo>> FetchUserInfo(Context ctx, std::string token) const;

  const ServerConfig Config;  // the OAuth application's client ID and secret, as constructed

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

std::unique_ptr<Authenticator> NewGitHubAuthenticator(ServerConfig config, Options options = {});

}  // namespace brinmor::auth::http::github
