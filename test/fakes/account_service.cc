/*
 * Answers HTTP requests on loopback with what the test scripted and keeps a record of them. Start
 * registers Serve for the path "/" and starts the server; Serve records the request, takes the
 * current answer and, if that is a held one, waits before writing it. The test's calls and the
 * handlers meet in one Data under its mutex.
 */
#include "test/fakes/account_service.h"

#include <functional>
#include <mutex>

#include "platform/base/event.h"
#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "platform/net/listen.h"
#include "test/fakes/serve.h"

namespace brinmor::test::fakes {

namespace http = platform::http;

namespace {

// What the handler reads and the test changes; the handler holds this only, so there is no
// cycle through the server.
struct Data {
  mutable std::mutex mu;
  AccountAnswer answer;
  std::vector<AccountRequest> requests;
  // Shared by the requests that arrive between two calls of Release.
  std::shared_ptr<Event> release = std::make_shared<Event>();
};

asio::awaitable<void> Serve(std::shared_ptr<Data> data, http::ResponseWriter& w, http::Request& r) {
  AccountRequest seen{r.Method, r.RequestURI, r.Header.Get("User-Agent"), r.Header.Get("Content-Type"),
                      r.ContentLength, {}, r.Header.Get("Authorization")};
  // If the body cannot be read, the request is still recorded, with an empty Body.
  auto body = co_await r.ReadBody(1 << 20);
  if (body) seen.Body = std::move(*body);
  AccountAnswer answer;
  std::shared_ptr<Event> release;
  {
    // Recording the request and taking the event are one step under the lock, so a request that
    // RequestCount already counts holds the event that the next Release sets. The lock ends before
    // the wait; held across it, it would block Release itself.
    std::lock_guard lock(data->mu);
    data->requests.push_back(std::move(seen));
    answer = data->answer;
    release = data->release;
  }
  if (answer.Hold) {
    // Ends on Release, or when the client goes away or the server stops.
    if (Status st = co_await release->Wait(r.Context()); !st) co_return;
  }
  w.Header().Set("Content-Type", "application/json");
  if (!answer.RetryAfter.empty()) w.Header().Set("Retry-After", answer.RetryAfter);
  w.WriteHeader(answer.Status);
  (void)co_await w.WriteString(std::move(answer.Body));
}

}  // namespace

struct AccountService::State {
  std::shared_ptr<Data> data = std::make_shared<Data>();
  std::shared_ptr<http::ServeMux> mux = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::Server> server;
};

Result<std::unique_ptr<AccountService>> AccountService::Start(TaskGroup& tasks) { return Start(tasks, nullptr); }

Result<std::unique_ptr<AccountService>> AccountService::Start(TaskGroup& tasks, std::shared_ptr<const platform::tls::ServerContext> tls) {
  BRINMOR_TRY_ASSIGN(auto listening, ListenLoopback(tasks, std::move(tls)));
  auto listener = std::move(listening.first);
  std::unique_ptr<AccountService> service(new AccountService());
  service->state_ = std::make_shared<State>();
  service->url_ = std::move(listening.second);
  auto& s = *service->state_;
  BRINMOR_TRY(s.mux->HandleFunc("/", std::bind_front(&Serve, s.data)));
  s.server = ServeHTTP(tasks, std::move(listener), s.mux);
  return service;
}

AccountService::~AccountService() {
  if (!state_) return;
  state_->data->release->Set();
  // The server is still null when Start gives up on registering the handler.
  if (state_->server) state_->server->Close();
}

void AccountService::SetAnswer(AccountAnswer answer) {
  std::lock_guard lock(state_->data->mu);
  state_->data->answer = std::move(answer);
}

// Swaps in a fresh event before setting the old one, so a held request that arrives afterwards
// waits for the next Release. Set runs after the lock is dropped, so nothing it wakes runs under
// mu.
void AccountService::Release() {
  std::shared_ptr<Event> release;
  {
    std::lock_guard lock(state_->data->mu);
    release = std::exchange(state_->data->release, std::make_shared<Event>());
  }
  release->Set();
}

std::vector<AccountRequest> AccountService::Requests() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->requests;
}

int AccountService::RequestCount() const {
  std::lock_guard lock(state_->data->mu);
  return static_cast<int>(state_->data->requests.size());
}

asio::awaitable<void> AccountService::Stop() {
  // Held handlers have to be let go first, so that they can finish within the time given to
  // Shutdown.
  Release();
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  (void)co_await state_->server->Shutdown(ctx);
  cancel();
}

}  // namespace brinmor::test::fakes
