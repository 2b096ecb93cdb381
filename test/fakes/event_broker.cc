/*
 * Takes requests on any path in one handler, which reads the body, decodes its events unless the
 * path is a readiness check, picks the status and records the request before answering. The test's
 * side sets the statuses, reads the record and waits for a number of publishes. Both sides meet in
 * Data, under its mutex, so a changed status applies from the next request that takes the lock.
 */
#include "test/fakes/event_broker.h"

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

constexpr std::string_view kReadyPath = "/health/ready";

// The count is a total since the broker started, not a number of further publishes from the moment
// of waiting.
struct Waiter {
  size_t count;
  std::shared_ptr<Event> reached;
};

struct Data {
  mutable std::mutex mu;
  bool ready = true;
  int publish_status = 200;
  std::vector<BrokerRequest> requests;
  size_t publishes = 0;
  std::vector<Waiter> waiters;
};

bool IsReadiness(const std::string& target) {
  // Without a '?' find gives npos and substr keeps the whole target. "/v1/health/ready?x=1" is cut
  // to "/v1/health/ready" and counts as readiness.
  std::string_view path(target);
  path = path.substr(0, path.find('?'));
  return path.ends_with(kReadyPath);
}

asio::awaitable<void> Serve(std::shared_ptr<Data> data, http::ResponseWriter& w, http::Request& r) {
  BrokerRequest seen{r.Method, r.RequestURI, r.Header, {}, {}, {}, 0};
  auto body = co_await r.ReadBody(8 << 20);
  // A body that cannot be read, or exceeds 8 MiB, leaves Body empty; the request is still recorded
  // and answered.
  if (body) seen.Body = std::move(*body);
  bool readiness = IsReadiness(seen.Target);
  if (!readiness) {
    auto events = platform::cloudevents::ReadRequest(seen.Header, seen.Body);
    if (events) seen.Events = std::move(*events);
    else seen.DecodeError = events.error().Message();
  }
  int status;
  std::vector<std::shared_ptr<Event>> reached;
  {
    // Status, record and count change in one step, so Requests() shows the status really chosen.
    // The block ends before the next co_await, since a mutex must not be held across a suspension.
    std::lock_guard lock(data->mu);
    status = readiness ? (data->ready ? 200 : 503) : data->publish_status;
    seen.AnsweredStatus = status;
    data->requests.push_back(std::move(seen));
    if (!readiness) {
      ++data->publishes;
      std::erase_if(data->waiters, [&](const Waiter& waiter) {
        if (data->publishes < waiter.count) return false;
        reached.push_back(waiter.reached);
        return true;
      });
    }
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)co_await w.WriteString(status < 400 ? R"({"status":"ok"})" : R"({"error":"refused"})");
  // Signalled after the answer is written, so a waiter sees its client's request settled soon.
  for (auto& e : reached) e->Set();
}

}  // namespace

struct EventBroker::State {
  std::shared_ptr<Data> data = std::make_shared<Data>();
  std::shared_ptr<http::ServeMux> mux = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::Server> server;
};

Result<std::unique_ptr<EventBroker>> EventBroker::Start(TaskGroup& tasks) { return Start(tasks, nullptr); }

Result<std::unique_ptr<EventBroker>> EventBroker::Start(TaskGroup& tasks, std::shared_ptr<const platform::tls::ServerContext> tls) {
  BRINMOR_TRY_ASSIGN(auto listening, ListenLoopback(tasks, std::move(tls)));
  auto listener = std::move(listening.first);
  std::unique_ptr<EventBroker> broker(new EventBroker());
  broker->state_ = std::make_shared<State>();
  broker->url_ = std::move(listening.second);
  auto& s = *broker->state_;
  // The handler gets the data and not the State, which owns the mux and would otherwise be kept
  // alive by its own handler.
  BRINMOR_TRY(s.mux->HandleFunc("/", std::bind_front(&Serve, s.data)));
  s.server = ServeHTTP(tasks, std::move(listener), s.mux);
  return broker;
}

EventBroker::~EventBroker() {
  // The server is still null when Start fails while adding the route.
  if (state_ && state_->server) state_->server->Close();
}

void EventBroker::SetReady(bool ready) {
  std::lock_guard lock(state_->data->mu);
  state_->data->ready = ready;
}

void EventBroker::SetPublishStatus(int status) {
  std::lock_guard lock(state_->data->mu);
  state_->data->publish_status = status;
}

std::vector<BrokerRequest> EventBroker::Requests() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->requests;
}

std::vector<BrokerRequest> EventBroker::Publishes() const {
  std::vector<BrokerRequest> out;
  // Requests() returns a copy, so moving its elements out leaves the record whole.
  for (auto& r : Requests())
    if (!IsReadiness(r.Target)) out.push_back(std::move(r));
  return out;
}

asio::awaitable<Status> EventBroker::WaitForPublishes(Context ctx, size_t n) {
  auto reached = std::make_shared<Event>();
  {
    std::lock_guard lock(state_->data->mu);
    // Checked under the same lock that adds the waiter, so no publish can slip in between and
    // leave it waiting. With 2 publishes counted, n = 2 returns at once and n = 3 waits for one
    // more.
    if (state_->data->publishes >= n) co_return Ok();
    state_->data->waiters.push_back({n, reached});
  }
  Status st = co_await reached->Wait(ctx);
  co_return st;
}

asio::awaitable<void> EventBroker::Stop() {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  (void)co_await state_->server->Shutdown(ctx);
  cancel();
}

}  // namespace brinmor::test::fakes
