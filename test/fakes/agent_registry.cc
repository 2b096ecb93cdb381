/*
 * Answers each request with one body and status chosen by the test, or with a 503 while it is set
 * not ready. Start binds a loopback listener, routes "/" to Serve and starts the server. Serve
 * reads the body, then chooses the answer and records the request; the setters and Requests reach
 * the same Data through its mutex.
 */
#include "test/fakes/agent_registry.h"

#include <functional>
#include <mutex>

#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "test/fakes/serve.h"

namespace brinmor::test::fakes {

namespace http = platform::http;

namespace {

struct Data {
  mutable std::mutex mu;
  // Kept apart from status and body, so that SetReady(true) brings back the answer set before, or
  // one set in the meantime.
  bool ready = true;
  int status = 200;
  std::string body = "[]";
  std::vector<RegistryRequest> requests;
};

asio::awaitable<void> Serve(std::shared_ptr<Data> data, http::ResponseWriter& w, http::Request& r) {
  RegistryRequest seen{r.Method, r.RequestURI, r.Header, {}, 0};
  auto body = co_await r.ReadBody(1 << 20);
  // An unreadable body is recorded as empty, and the request is answered all the same.
  if (body) seen.Body = std::move(*body);
  int status;
  std::string answer;
  {
    // The choice of answer and the record are made under one lock, so AnsweredStatus matches what
    // is sent even if the test calls SetReady or SetAnswer meanwhile.
    std::lock_guard lock(data->mu);
    status = data->ready ? data->status : 503;
    answer = data->ready ? data->body : R"({"error":"not ready"})";
    seen.AnsweredStatus = status;
    data->requests.push_back(std::move(seen));
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)co_await w.WriteString(answer);
}

}  // namespace

struct AgentRegistry::State {
  std::shared_ptr<Data> data = std::make_shared<Data>();
  std::shared_ptr<http::ServeMux> mux = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::Server> server;
};

Result<std::unique_ptr<AgentRegistry>> AgentRegistry::Start(TaskGroup& tasks) {
  BRINMOR_TRY_ASSIGN(auto listening, ListenLoopback(tasks, nullptr));
  std::unique_ptr<AgentRegistry> registry(new AgentRegistry());
  registry->state_ = std::make_shared<State>();
  registry->url_ = std::move(listening.second);
  auto& s = *registry->state_;
  BRINMOR_TRY(s.mux->HandleFunc("/", std::bind_front(&Serve, s.data)));
  s.server = ServeHTTP(tasks, std::move(listening.first), s.mux);
  return registry;
}

AgentRegistry::~AgentRegistry() {
  if (state_ && state_->server) state_->server->Close();
}

void AgentRegistry::SetReady(bool ready) {
  std::lock_guard lock(state_->data->mu);
  state_->data->ready = ready;
}

void AgentRegistry::SetAnswer(std::string body, int status) {
  std::lock_guard lock(state_->data->mu);
  state_->data->body = std::move(body);
  state_->data->status = status;
}

// Returns a copy, which later requests do not change.
std::vector<RegistryRequest> AgentRegistry::Requests() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->requests;
}

asio::awaitable<void> AgentRegistry::Stop() {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  (void)co_await state_->server->Shutdown(ctx);
  cancel();
}

}  // namespace brinmor::test::fakes
