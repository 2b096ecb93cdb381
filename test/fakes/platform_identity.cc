/*
 * Answers HTTP requests from a table the test fills in and keeps a record of them. The handler and
 * the object share one mutex-guarded Data, so answers can change while the server runs. A request
 * whose answer has Hold set waits on the current release event until Release, Stop or the
 * destructor sets it, or its own context ends.
 */
#include "test/fakes/platform_identity.h"

#include <functional>
#include <map>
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
  std::map<std::string, PlatformAnswer> answers;
  std::vector<PlatformRequest> requests;
  std::shared_ptr<Event> release = std::make_shared<Event>();
};

asio::awaitable<void> Serve(std::shared_ptr<Data> data, http::ResponseWriter& w, http::Request& r) {
  PlatformRequest seen{r.Method, r.RequestURI, r.Host, r.Header, {}};
  // When the read fails, the request is still recorded and answered, with an empty Body.
  auto body = co_await r.ReadBody(1 << 20);
  if (body) seen.Body = std::move(*body);
  const std::string route = r.Method + " " + r.URL.Path;
  std::optional<PlatformAnswer> answer;
  std::shared_ptr<Event> release;
  {
    // The request is recorded before any hold, so a test can see it in Requests() and then call
    // Release. The lock ends before the wait, as Release needs the same mutex.
    std::lock_guard lock(data->mu);
    data->requests.push_back(std::move(seen));
    if (auto it = data->answers.find(route); it != data->answers.end()) answer = it->second;
    release = data->release;
  }
  if (!answer) answer = PlatformAnswer{404, "not found: " + route, "text/plain", false};
  if (answer->Hold) {
    if (Status st = co_await release->Wait(r.Context()); !st) co_return;
  }
  w.Header().Set("Content-Type", answer->ContentType);
  w.WriteHeader(answer->Status);
  (void)co_await w.WriteString(std::move(answer->Body));
}

}  // namespace

struct PlatformIdentity::State {
  std::shared_ptr<Data> data = std::make_shared<Data>();
  std::shared_ptr<http::ServeMux> mux = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::Server> server;
};

Result<std::unique_ptr<PlatformIdentity>> PlatformIdentity::Start(TaskGroup& tasks, std::string network,
                                                                  std::string address) {
  BRINMOR_TRY_ASSIGN(auto listener, platform::net::Listen(tasks.Executor(), network, address));
  std::unique_ptr<PlatformIdentity> fake(new PlatformIdentity());
  fake->state_ = std::make_shared<State>();
  // Port 0 becomes a real number at bind, so the TCP URL comes from the listener, before that is
  // moved away.
  fake->url_ = network == "tcp" ? "http://" + listener->Address().Address : address;
  auto& s = *fake->state_;
  BRINMOR_TRY(s.mux->HandleFunc("/", std::bind_front(&Serve, s.data)));
  s.server = ServeHTTP(tasks, std::move(listener), s.mux);
  return fake;
}

PlatformIdentity::~PlatformIdentity() {
  if (!state_) return;
  state_->data->release->Set();
  // The server is still null when HandleFunc failed in Start.
  if (state_->server) state_->server->Close();
}

void PlatformIdentity::SetAnswer(std::string route, PlatformAnswer answer) {
  std::lock_guard lock(state_->data->mu);
  state_->data->answers[std::move(route)] = std::move(answer);
}

void PlatformIdentity::Release() {
  std::shared_ptr<Event> release;
  {
    std::lock_guard lock(state_->data->mu);
    // The fresh event limits this to requests held so far: two held ones go on, a third arriving
    // after the swap waits for the next Release.
    release = std::exchange(state_->data->release, std::make_shared<Event>());
  }
  release->Set();
}

std::vector<PlatformRequest> PlatformIdentity::Requests() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->requests;
}

asio::awaitable<void> PlatformIdentity::Stop() {
  // Held handlers are let go first, so they can finish within the 5 seconds Shutdown gets.
  Release();
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  (void)co_await state_->server->Shutdown(ctx);
  cancel();
}

}  // namespace brinmor::test::fakes
