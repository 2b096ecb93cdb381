/*
 * Chooses the identity settings in force and builds from them one token source that the tunnels
 * share. NewAgentIdentity wraps the source made from those settings in a LoggingTokenSource, then
 * makes a factory whose waiting sources poll that wrapper. Each Token call asks the inner source
 * and moves the sign-in state to signed in or waiting under a mutex, and Status reads that state
 * back. Log lines and the change callback run outside the lock.
 */
#include "agent/identity.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "auth/oidc/token_source.h"
#include "platform/jose/base64url.h"
#include "platform/record/zero.h"

namespace brinmor::agent {

namespace {

constexpr std::string_view kWaitingMessage = "waiting for agent identity token, tunnels connect once signed in";
constexpr std::string_view kSignInHint = "sign in from the management console, or with the agent's auth command";

// The two claims read from an access token for the log.
struct JwtRegisteredClaims {
  std::string Issuer;
  std::string Subject;
};

std::optional<JwtRegisteredClaims> ReadRegisteredClaims(std::string_view access_token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Cuts at the first two dots only, and whatever remains becomes the last part. "a.b" ends with
  // two parts; "a.b.c.d" ends with three, the last being "c.d", which the search for a further dot
  // rejects.
  while (parts.size() < 2) {
    size_t dot = access_token.find('.', start);
    if (dot == std::string_view::npos) break;
    parts.push_back(access_token.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(access_token.substr(start));
  if (parts.size() != 3 || parts[2].find('.') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> payload = platform::jose::Base64URLDecode(parts[1]);
  if (!payload) return std::nullopt;
  // With exceptions switched off, text that is not JSON comes back as a discarded value, which the
  // next check turns into nullopt.
  nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  JwtRegisteredClaims out;
  // A claim of another type than text makes the payload unreadable as registered claims.
  for (auto [key, field] : {std::pair{"iss", &out.Issuer}, std::pair{"sub", &out.Subject}}) {
    auto it = claims.find(key);
    // An absent or null claim leaves its field empty, and TokenAuditEvent leaves empty fields out
    // of the log.
    if (it == claims.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace

std::string DefaultOIDCIssuer() { return signin::DefaultOIDCIssuer(); }

auth::oidc::ClientConfig BuiltInIdentityConfig() {
  auth::oidc::ClientConfig config;
  config.Type = "oidc";
  config.URL = DefaultOIDCIssuer();
  config.ClientID = std::string(kBuiltInClientID);
  // Where `agent auth` saves the token, so that a sign-in from the terminal reaches the agent,
  // in a container too.
  Result<std::string> file = signin::DefaultTokenFile();
  config.TokenFile = file ? *file : std::string(kBuiltInTokenFile);
  return config;
}

auth::oidc::ClientConfig EffectiveIdentityConfig(const auth::oidc::ClientConfig& configured) {
  if (!platform::record::IsZero(configured)) return configured;
  return BuiltInIdentityConfig();
}

LoggingTokenSource::LoggingTokenSource(auth::TokenSourcePtr inner, platform::log::Logger logger,
                                       WallClock clock)
    : inner_(std::move(inner)), logger_(std::move(logger)), clock_(std::move(clock)) {
  // Token calls the clock without testing it, so an empty one has to be replaced here.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

asio::awaitable<Result<auth::Token>> LoggingTokenSource::Token(Context ctx) {
  Result<auth::Token> got = co_await inner_->Token(ctx);
  if (!got) {
    int64_t before = 0;
    bool began_wait = false;
    std::function<void()> notify;
    {
      std::lock_guard lock(mu_);
      // Counted under the lock, so tunnels that fail at the same moment each get their own number.
      before = failures_++;
      // Only a failure that begins a wait sets the time. Later failures find waiting_since_ set
      // and keep it, so the status shows how long the whole wait has lasted.
      if (signed_in_ || !waiting_since_) {
        signed_in_ = false;
        waiting_since_ = clock_();
        began_wait = true;
      }
      // Copied here and called after the lock is released, because a callback that asks for Status
      // or calls SetOnChange takes mu_ itself.
      notify = on_change_;
    }
    if (began_wait && notify) notify();
    // before is the count without this failure: 0 warns as the 1st, 11 warns as the 12th, 12 stays
    // quiet.
    if (before == 0 || (before + 1) % kTokenWarningEvery == 0)
      logger_.Warn().Err(got.error()).Str("hint", kSignInHint).Msg(kWaitingMessage);
    co_return got.error();
  }
  // Several tunnels may get their first token at once, and the flag lets one of them write the
  // line. A sign-in after a later wait is not logged again.
  std::call_once(log_success_, [&] {
    platform::log::Event event = logger_.Info();
    TokenAuditEvent(event, got->AccessToken.UnmaskedString(), got->Expiry).Msg("obtained agent identity token");
  });
  bool was_signed_in = false;
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    // The old value must be read before it is overwritten: it limits the callback to the change
    // into signed in, not each token fetched.
    was_signed_in = signed_in_;
    signed_in_ = true;
    waiting_since_.reset();
    notify = on_change_;
  }
  if (!was_signed_in && notify) notify();
  co_return got;
}

IdentityStatus LoggingTokenSource::Status() const {
  std::lock_guard lock(mu_);
  return IdentityStatus{.SignedIn = signed_in_, .WaitingSince = waiting_since_};
}

void LoggingTokenSource::SetOnChange(std::function<void()> on_change) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(on_change);
}

platform::log::Event& TokenAuditEvent(platform::log::Event& event, std::string_view access_token,
                                      std::chrono::system_clock::time_point expiry) {
  // Added before the token is read, so an opaque token still gets its expiry logged.
  event.Time("token_expiry", expiry);
  std::optional<JwtRegisteredClaims> claims = ReadRegisteredClaims(access_token);
  if (!claims) return event;
  if (!claims->Issuer.empty()) event.Str("token_issuer", claims->Issuer);
  if (!claims->Subject.empty()) event.Str("token_subject", claims->Subject);
  return event;
}

TunnelTokenSourceFactory NewTunnelTokenSourceFactory(std::shared_ptr<LoggingTokenSource> shared, bool has_console) {
  // A console can sign the agent in at any time, so its tunnels wait for as long as they run.
  const Duration timeout = has_console ? Duration() : kTokenWaitWithoutConsole;
  // The closure owns a reference to the shared source, which therefore lives as long as the
  // factory does.
  return [shared = std::move(shared), timeout](Context) -> auth::TokenSourcePtr {
    return auth::oidc::NewWaitingTokenSource(shared, kTokenPollInterval, timeout);
  };
}

Result<std::optional<AgentIdentity>> NewAgentIdentity(const auth::oidc::ClientConfig& configured,
                                                      std::string_view management_listen_address,
                                                      platform::log::Logger logger) {
  const bool has_console = !management_listen_address.empty();
  // Tests the configured section, not the effective one: the latter always has at least a type, so
  // the case without an identity would never be met.
  if (platform::record::IsZero(configured) && !has_console) return std::optional<AgentIdentity>();
  AgentIdentity identity;
  identity.Config = EffectiveIdentityConfig(configured);
  Result<auth::TokenSourcePtr> inner = auth::oidc::NewTokenSourceFromConfig(identity.Config);
  if (!inner) return Errorf("failed to create OIDC token source: %w", inner.error());
  identity.Source = std::make_shared<LoggingTokenSource>(std::move(*inner), std::move(logger));
  identity.TunnelSource = NewTunnelTokenSourceFactory(identity.Source, has_console);
  return std::optional<AgentIdentity>(std::move(identity));
}

}  // namespace brinmor::agent
