#pragma once

// The agent's identity: which identity client settings are in force (the configured ones, or the
// built-in sign-in when none are configured), and the one token source every tunnel shares,
// which logs the sign-in once, warns while it waits for one and keeps the sign-in state that the
// status file shows.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/signin/signin.h"
#include "auth/oidc/config.h"
#include "auth/token.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/lock_wait.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::agent {

namespace asio = boost::asio;

// The built-in sign-in is the one `agent auth` performs (agent/signin).
inline constexpr std::string_view kDefaultOIDCIssuer = signin::kDefaultOIDCIssuer;
inline constexpr std::string_view kOIDCIssuerEnv = signin::kOIDCIssuerEnv;
inline constexpr std::string_view kBuiltInClientID = signin::kOIDCClientID;
// The public tunnel server the maker runs: the endpoint that a configuration made by
// `agent init` names.
inline constexpr std::string_view kDefaultTunnelEndpoint = "https://tunnel.quarn.io/brinmor/https";
// Where the token file is looked for when the persistence folder cannot be found (no home folder).
inline constexpr std::string_view kBuiltInTokenFile = "~/.config/quarn/brinmor/auth.yaml";

// BRINMOR_AGENT_OIDC_ISSUER when set and not empty, else kDefaultOIDCIssuer.
std::string DefaultOIDCIssuer();

// The built-in identity: type "oidc", the default issuer, client id "brinmor-cli" and the token
// file that `agent auth` writes by default (auth.yaml in the persistence folder: /persist in a
// container, else the settings folder; kBuiltInTokenFile when that cannot be found); nothing
// else.
auth::oidc::ClientConfig BuiltInIdentityConfig();

// The configured section unchanged when any of its fields is set, else the built-in identity. A
// partly filled section is never completed from the built-in values.
auth::oidc::ClientConfig EffectiveIdentityConfig(const auth::oidc::ClientConfig& configured);

// The sign-in state of the shared token source, as the status file shows it.
struct IdentityStatus {
  bool SignedIn = false;  // the last Token call succeeded
  // When the current wait for a sign-in began; absent unless waiting.
  std::optional<std::chrono::system_clock::time_point> WaitingSince;
};

// The token source every tunnel shares. States: initial (not signed in, not waiting), waiting
// (since the failure that began it), signed in; the change callback runs on each transition,
// outside the lock. Warnings are thinned to the 1st and every 12th failure over the life of the
// source. The token itself is never logged.
class LoggingTokenSource final : public auth::TokenSource {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // A null clock reads the system clock.
  LoggingTokenSource(auth::TokenSourcePtr inner, platform::log::Logger logger, WallClock clock = {});

  asio::awaitable<Result<auth::Token>> Token(Context ctx) override;

  IdentityStatus Status() const;
  // Replaces the change callback; an empty one removes it.
  void SetOnChange(std::function<void()> on_change);

 private:
  auth::TokenSourcePtr inner_;
  platform::log::Logger logger_;
  WallClock clock_;
  std::once_flag log_success_;
  mutable SampledMutex mu_;  // its waits feed the block profile
  int64_t failures_ = 0;
  bool signed_in_ = false;
  std::optional<std::chrono::system_clock::time_point> waiting_since_;
  std::function<void()> on_change_;
};

// The warning of a failed Token call goes out on the first failure and on every 12th.
inline constexpr int64_t kTokenWarningEvery = 12;

// Adds token_expiry, and token_issuer and token_subject when the access token is a JWT whose
// payload names them (the signature is not checked: the fields serve the log alone).
platform::log::Event& TokenAuditEvent(platform::log::Event& event, std::string_view access_token,
                                      std::chrono::system_clock::time_point expiry);

// What a tunnel client's token source is made of: a fresh waiting source over the shared one,
// polling every 5 s, for at most 300 s without a management console and without limit with one.
inline constexpr Duration kTokenPollInterval = 5 * Second;
inline constexpr Duration kTokenWaitWithoutConsole = 300 * Second;
using TunnelTokenSourceFactory = std::function<auth::TokenSourcePtr(Context ctx)>;
TunnelTokenSourceFactory NewTunnelTokenSourceFactory(std::shared_ptr<LoggingTokenSource> shared, bool has_console);

// The shared identity source of an agent, or none. With neither an identity section nor a
// management console there is none (tunnels then connect without a token); otherwise the source
// built from the effective identity, "failed to create OIDC token source: %w" when it cannot be.
struct AgentIdentity {
  auth::oidc::ClientConfig Config;  // the effective identity: the configured section or the built-in one
  std::shared_ptr<LoggingTokenSource> Source;  // the shared source; its Status feeds the status file
  TunnelTokenSourceFactory TunnelSource;       // a waiting source over Source for each tunnel client
};
Result<std::optional<AgentIdentity>> NewAgentIdentity(const auth::oidc::ClientConfig& configured,
                                                      std::string_view management_listen_address,
                                                      platform::log::Logger logger);

}  // namespace brinmor::agent
