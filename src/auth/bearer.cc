/*
 * Puts a token source's token on outgoing requests and lets one token serve many calls. A request
 * passes through SetBearer, which asks its source; a reusing source answers from its kept token or
 * asks the inner one.
 */
#include "auth/bearer.h"

#include <functional>
#include <mutex>
#include <optional>

namespace brinmor::auth {

namespace {

class ReusingTokenSource final : public TokenSource {
 public:
  ReusingTokenSource(TokenSourcePtr inner, WallClock clock) : inner_(std::move(inner)), clock_(std::move(clock)) {}

  asio::awaitable<Result<auth::Token>> Token(Context ctx) override {
    {
      std::lock_guard lock(mu_);
      if (current_ && usable(*current_)) co_return *current_;
    }
    // The lock is released before this wait, because a mutex must not be held across a suspension.
    // Overlapping calls may therefore each ask inner, and the last to finish is kept.
    auto fresh = co_await inner_->Token(ctx);
    if (!fresh) co_return fresh.error();
    if (fresh->AccessToken.UnmaskedString().empty()) co_return Error("token source gave a token without an access token");
    std::lock_guard lock(mu_);
    current_ = *fresh;
    co_return *fresh;
  }

 private:
  bool usable(const auth::Token& t) const {
    // With a 10 second margin, a token expiring at 12:00:00 is last reused just before 11:59:50.
    return !t.HasExpiry() || clock_() + kReuseExpiryMargin.Chrono() < t.Expiry;
  }

  TokenSourcePtr inner_;
  WallClock clock_;
  std::mutex mu_;
  std::optional<auth::Token> current_;
};

asio::awaitable<Status> SetBearer(TokenSourcePtr source, Context ctx, platform::http::Request* request) {
  auto t = co_await source->Token(ctx);
  if (!t) co_return t.error();
  const std::string type = t->IsBearer() ? std::string("Bearer") : t->TokenType;
  request->Header.Set("Authorization", type + " " + t->AccessToken.UnmaskedString());
  co_return Ok();
}

}  // namespace

TokenSourcePtr NewReuseTokenSource(TokenSourcePtr inner, WallClock clock) {
  if (!clock) clock = &SystemNow;
  return std::make_shared<ReusingTokenSource>(std::move(inner), std::move(clock));
}

platform::http::ClientConfig WithBearerToken(platform::http::ClientConfig config, TokenSourcePtr source) {
  config.EditRequest = std::bind_front(&SetBearer, std::move(source));
  return config;
}

}  // namespace brinmor::auth
