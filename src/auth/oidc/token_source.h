#pragma once

// Token sources from an identity configuration: a machine identity by type, else the token file
// with refresh, else client credentials; and the waiting source that retries until a token is
// available.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "auth/oidc/client.h"
#include "auth/oidc/config.h"
#include "auth/token.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"

namespace brinmor::auth::oidc {

// Makes the machine-identity source of a configuration.
using TokenSourceFactory = std::function<Result<auth::TokenSourcePtr>(const ClientConfig&)>;
using TokenSourceFactories = std::map<std::string, TokenSourceFactory, std::less<>>;

// A copy of the machine-identity factories by identity type ("aws", "flyio", "githubactions").
TokenSourceFactories DefaultTokenSourceFactories();

// Where a file token source keeps its token.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual asio::awaitable<Result<auth::Token>> LoadToken(Context ctx) = 0;
  virtual asio::awaitable<Status> SaveToken(Context ctx, auth::Token t) = 0;
  // Names the token for the lock that serialises its refreshes; stores of one file share it.
  virtual std::string Key() const = 0;
};
using TokenStorePtr = std::shared_ptr<TokenStore>;

// The token file at path, read and written on the blocking pool.
TokenStorePtr NewFileTokenStore(std::string path);

// What NewTokenSourceFromConfigWithFactories may be given; every member may be left empty.
struct TokenSourceOptions {
  // null: DefaultTokenSourceFactories().
  const TokenSourceFactories* Factories = nullptr;
  // null: the token file of the configuration.
  TokenStorePtr Store = {};
  auth::WallClock Clock = {};
  // The options of the clients that refresh and fetch tokens (tests pass a loopback client).
  ClientOptions Client = {};
};

Result<auth::TokenSourcePtr> NewTokenSourceFromConfig(const ClientConfig& config);
Result<auth::TokenSourcePtr> NewTokenSourceFromConfigWithFactories(const ClientConfig& config,
                                                                    TokenSourceOptions options);

// Asks inner until it gives a token, waiting interval between attempts; with a positive timeout
// it gives up with "timeout waiting for token: %w" on the first failure after the timeout.
auth::TokenSourcePtr NewWaitingTokenSource(auth::TokenSourcePtr inner, Duration interval, Duration timeout);

}  // namespace brinmor::auth::oidc
