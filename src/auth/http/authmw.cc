/*
 * Puts an authenticator in front of a handler: a request either reaches the next handler with its
 * new context or ends in the failure writer.
 */
#include "auth/http/authmw.h"

#include <string>

namespace brinmor::auth::http {

namespace phttp = platform::http;

namespace {

asio::awaitable<void> Serve(AuthRequestFunc authenticate, FailureFunc on_failure, phttp::HandlerPtr next,
                            phttp::ResponseWriter& w, phttp::Request& r) {
  Result<Context> ctx = co_await authenticate(r);
  if (!ctx) co_return co_await on_failure(w, r, ctx.error());
  // Made after authenticate has run, so that changes it made to r carry over; it lives in this
  // coroutine's frame until next finishes.
  phttp::Request inner = r.WithContext(*ctx);
  co_await next->ServeHTTP(w, inner);
}

}  // namespace

phttp::HandlerPtr Wrap(AuthRequestFunc authenticate, FailureFunc on_failure, phttp::HandlerPtr next) {
  // Serve takes all three by value, so a suspended request holds its own.
  return phttp::MakeHandler(std::bind_front(&Serve, std::move(authenticate), std::move(on_failure), std::move(next)));
}

asio::awaitable<void> WriteStatus(phttp::ResponseWriter& w, int code) {
  co_await phttp::WriteError(w, std::string(phttp::StatusText(code)), code);
}

asio::awaitable<void> Unauthorized(phttp::ResponseWriter& w, phttp::Request&, Error) { co_await WriteStatus(w, 401); }

}  // namespace brinmor::auth::http
