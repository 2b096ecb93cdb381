/*
 * Fetches a token into a caller's variable and builds an HTTP client without connection reuse.
 */
#include "auth/oidc/testing/callers.h"

namespace brinmor::auth::oidc::testing {

boost::asio::awaitable<void> TokenInto(auth::TokenSourcePtr source, Result<auth::Token>* out,
                                       std::shared_ptr<WaitGroup> done) {
  *out = co_await source->Token(Background());
  // Comes after the write, so whoever waits on done finds *out filled.
  done->Done();
}

platform::http::Client OneShotClient() {
  platform::http::ClientConfig one_shot;
  one_shot.Proxy = nullptr;
  one_shot.DisableKeepAlives = true;
  return platform::http::Client(one_shot);
}

}  // namespace brinmor::auth::oidc::testing
