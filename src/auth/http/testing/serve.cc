/*
 * Puts a recording handler behind a middleware and collects both sides of one exchange in a shared
 * Answer. The handler fills in what got through, and Serve adds the response once the call has
 * ended.
 */
#include "auth/http/testing/serve.h"

#include <functional>

#include "auth/authctx.h"

namespace brinmor::auth::http::testing {

namespace phttp = platform::http;

namespace {

asio::awaitable<void> Record(std::shared_ptr<Answer> answer, phttp::ResponseWriter& w, phttp::Request& r) {
  // Set first, so it stays false only when the middleware answered by itself.
  answer->Passed = true;
  auto [name, present] = auth::AuthenticatedPrincipalFromContext(r.Context());
  if (present) answer->Principal = name;
  answer->GitHub = auth::GitHubUserInfoFromContext(r.Context());
  // Reads at most 64 << 20 = 67,108,864 bytes; on a read error BodySeen stays empty.
  auto body = co_await r.ReadBody(64 << 20);
  if (body) answer->BodySeen = *body;
  (void)co_await w.WriteString("ok");
}

}  // namespace

Result<phttp::Request> NewRequest(Context ctx, std::string authorization, std::string cookie) {
  BRINMOR_TRY_ASSIGN(phttp::Request r, phttp::NewServerRequest(std::move(ctx), "GET", "/"));
  if (!authorization.empty()) r.Header.Set("Authorization", std::move(authorization));
  if (!cookie.empty()) r.Header.Set("Cookie", std::move(cookie));
  return r;
}

phttp::HandlerPtr Recorder(std::shared_ptr<Answer> answer) {
  // The bound pointer keeps the Answer alive as long as the handler.
  return phttp::MakeHandler(std::bind_front(&Record, std::move(answer)));
}

asio::awaitable<Answer> Serve(std::function<phttp::HandlerPtr(phttp::HandlerPtr)> wrap, phttp::Request r) {
  auto answer = std::make_shared<Answer>();
  phttp::HandlerPtr handler = wrap(Recorder(answer));
  phttp::ResponseRecorder w;
  co_await handler->ServeHTTP(w, r);
  answer->Code = w.Code();
  answer->Header = w.ResultHeader();
  answer->Body = w.Body();
  co_return *answer;
}

}  // namespace brinmor::auth::http::testing
