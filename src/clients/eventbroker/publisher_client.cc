/*
 * Delivers events to the broker, either through a buffer that a background task empties or
 * directly. Publish and PublishChan fill the buffer; without room the caller sends its own event,
 * except that Publish in non-blocking mode drops the oldest one. FlushLoop wakes on a timer or a
 * fill signal and runs Flush, which sends one group per topic and puts failed groups back as far
 * as they fit. PublishBatch goes around the buffer. Every publish ends in PublishImmediate, which
 * retries, counts and feeds the circuit breaker. Close stops the loop before it flushes what is
 * left.
 */
#include "clients/eventbroker/publisher_client.h"

#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "clients/eventbroker/readiness.h"
#include "platform/base/defer.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/cloudevents/event.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace brinmor::clients::eventbroker::publisher {

namespace http = platform::http;
namespace cloudevents = platform::cloudevents;

namespace {

inline constexpr Sentinel ErrClientClosed{"client is closed"};
inline constexpr Sentinel ErrCircuitOpen{"circuit breaker is open"};

// Answers are read to their end (so the connection is reused) up to this size.
constexpr size_t kMaxAnswerBody = 1 << 20;
// Bounds a flush's wait for its delivery tasks; they end with their context long before.
constexpr Duration kDeliveryWaitBudget = 24 * Hour;

// Closed and half-open both let calls through. They differ in the failure count: half-open still
// holds the old one, so a single further failure opens the breaker again, while a success clears
// it.
enum class CircuitState { kClosed = 0, kOpen = 1, kHalfOpen = 2 };

// The event is shared and constant, so copying an item for a send copies its topic and a pointer,
// not the event's data.
struct BufferedEvent {
  std::string Topic;
  std::shared_ptr<const clients::eventbroker::Event> Event;
};

// The events of one publish call within a flush. Topic is empty when they were grouped by event
// type.
struct PublishGroup {
  std::string Topic;
  std::vector<BufferedEvent> Events;
};

std::string Redacted(const std::string& url) {
  auto parsed = http::URL::Parse(url);
  return parsed ? parsed->Redacted() : url;
}

// The wait between tries that NewClient falls back on when the options bring none.
asio::awaitable<Status> RealSleep(Context ctx, Duration d) { return Sleep(std::move(ctx), d); }

}  // namespace

// Shared by the client and its running tasks, which hold it by shared pointer, so it can outlive
// the Client object. Mu is the outer lock: the others may be taken while it is held, but never
// inside one another. No lock is held across a co_await, since a coroutine may resume on another
// thread.
struct Client::State {
  // Where every exchange with the broker runs, so its connections live on one event loop
  // whichever thread asked.
  asio::any_io_executor Executor;
  publisher::Config Config;
  clients::eventbroker::HTTPClientPtr HttpClient;
  clients::eventbroker::SafeMetrics Metrics;
  clients::eventbroker::WallClock Now;
  clients::eventbroker::SleepFunc Sleep;
  platform::log::Logger Logger;

  std::mutex BufferMu;
  std::deque<BufferedEvent> Buffer;

  std::mutex SignalMu;
  std::shared_ptr<brinmor::Event> FlushNow = std::make_shared<brinmor::Event>();

  std::mutex CircuitMu;
  publisher::CircuitState CircuitState = CircuitState::kClosed;
  int64_t FailureCount = 0;
  std::chrono::system_clock::time_point LastFailureTime;

  std::shared_mutex Mu;
  // Guarded by Mu and never set back to false.
  bool Closed = false;
  // Set when the flush task has ended.
  brinmor::Event FlushTaskEnded;
  // Ends the flush task's waiting; a flush in progress still finishes.
  Context LoopCtx;
  CancelFunc StopLoop;
  // Bounds deliveries of the flush task: ended only when a Close runs out of time, or when the
  // client goes away. So Close does not cut a request short that the broker may already have
  // taken, which would send its events twice.
  Context DeliveryCtx;
  CancelFunc CutDeliveries;

  // Metrics is declared before Now and is therefore initialised first, while clock still holds its
  // value. Swapping the two declarations would hand Metrics a clock that has been moved from.
  explicit State(clients::eventbroker::WallClock clock) : Metrics(clock), Now(std::move(clock)) {
    std::tie(LoopCtx, StopLoop) = WithCancel(Background());
    std::tie(DeliveryCtx, CutDeliveries) = WithCancel(Background());
  }

  // --- flush signal (capacity one: a pending signal absorbs later ones) ---
  void SignalFlush() {
    std::lock_guard lock(SignalMu);
    FlushNow->Set();
  }
  std::shared_ptr<brinmor::Event> CurrentSignal() {
    std::lock_guard lock(SignalMu);
    return FlushNow;
  }
  // Replaces the event only if it is still the one the flush task woke on. Run before the flush,
  // so a signal raised while the flush is under way lands on the new event and causes another
  // round.
  void ConsumeSignal(const std::shared_ptr<brinmor::Event>& seen) {
    std::lock_guard lock(SignalMu);
    if (FlushNow == seen) FlushNow = std::make_shared<brinmor::Event>();
  }

  // --- breaker ---
  void RecordFailure() {
    std::lock_guard lock(CircuitMu);
    ++FailureCount;
    LastFailureTime = Now();
    // The count covers failures in a row, as a success sets it to zero. One failure is a whole
    // publish call with all its retries: a threshold of 5 with 3 retries means up to 20 requests
    // before the breaker opens. Failures that arrive while it is open push LastFailureTime forward
    // and so lengthen the pause.
    if (FailureCount >= Config.FailureThreshold) {
      CircuitState = CircuitState::kOpen;
      Logger.Warn().Int("failure_count", FailureCount).Msg("Circuit breaker opened due to failures");
    }
  }
  void RecordSuccess() {
    std::lock_guard lock(CircuitMu);
    CircuitState = CircuitState::kClosed;
    FailureCount = 0;
  }
  // Also moves the breaker on: the first call made later than RecoveryTimeout after the last
  // failure turns open into half-open. No timer does this, so the state stays open until somebody
  // asks.
  bool isCircuitClosed() {
    std::lock_guard lock(CircuitMu);
    if (CircuitState == CircuitState::kOpen && Now() - LastFailureTime > Config.RecoveryTimeout.Chrono())
      CircuitState = CircuitState::kHalfOpen;
    return CircuitState != CircuitState::kOpen;
  }

  // --- buffer ---
  void AddDropOldest(BufferedEvent item) {
    bool signal = false;
    {
      std::lock_guard lock(BufferMu);
      int64_t removed = 0;
      // Makes room before adding, so the buffer does not exceed BufferSize. With a size of 3 and
      // three events waiting, the oldest is dropped and the new one becomes the third.
      while (!Buffer.empty() && static_cast<int64_t>(Buffer.size()) >= Config.BufferSize) {
        Buffer.pop_front();
        ++removed;
      }
      if (removed > 0) {
        Metrics.SubtractBuffered(removed);
        Metrics.IncrementDropped(removed);
      }
      Buffer.push_back(std::move(item));
      Metrics.IncrementBuffered();
      // Decided under the lock, where the size is exact, but raised after it is released. At or
      // above the threshold every further event signals again; those signals merge until the flush
      // task consumes one.
      signal = static_cast<int64_t>(Buffer.size()) >= Config.FlushThreshold;
    }
    if (signal) SignalFlush();
  }
  // False when there is no room (nothing changes).
  bool AddIfRoom(BufferedEvent& item) {
    bool signal = false;
    {
      std::lock_guard lock(BufferMu);
      // A BufferSize of zero always ends here, so each event is then sent directly. The item is
      // moved from only on success, which lets the caller still send it after a false.
      if (static_cast<int64_t>(Buffer.size()) >= Config.BufferSize) return false;
      Buffer.push_back(std::move(item));
      Metrics.IncrementBuffered();
      signal = static_cast<int64_t>(Buffer.size()) >= Config.FlushThreshold;
    }
    if (signal) SignalFlush();
    return true;
  }
  // Takes back the events of a failed group. In non-blocking mode they return to the front, as
  // they are older than what arrived meanwhile; otherwise they queue up behind the newer events.
  // What does not fit is dropped and counted.
  void rebuffer(std::vector<BufferedEvent> failed) {
    std::lock_guard lock(BufferMu);
    // Raised to zero before the cast, because a negative size would turn into a huge unsigned
    // capacity.
    const auto capacity = static_cast<size_t>(std::max<int64_t>(Config.BufferSize, 0));
    if (Config.NonBlocking) {
      int64_t failed_count = static_cast<int64_t>(failed.size());
      Buffer.insert(Buffer.begin(), std::make_move_iterator(failed.begin()), std::make_move_iterator(failed.end()));
      int64_t removed = 0;
      while (Buffer.size() > capacity) {
        Buffer.pop_front();
        ++removed;
      }
      // The oldest go first, and those are the failed events.
      Metrics.IncrementDropped(removed);
      // The flush had already subtracted these events, so only the survivors are added. With a
      // size of 5, three newer events and four failed ones, seven are cut to five: two are dropped
      // and 4 - 2 = 2 are added.
      Metrics.AddBuffered(failed_count - std::min(removed, failed_count));
      return;
    }
    for (auto& item : failed) {
      if (Buffer.size() < capacity) {
        Buffer.push_back(std::move(item));
        Metrics.IncrementBuffered();
      } else {
        Metrics.IncrementDropped(1);
      }
    }
  }
};

namespace {

using StatePtr = std::shared_ptr<Client::State>;

// One try: a fresh request with the prepared head and body.
asio::awaitable<Status> SendOnce(StatePtr s, Context ctx, std::string url, http::Header header, std::string body) {
  // A request is used up by sending it, so each try builds its own from the same parts. The
  // parameters are taken by value because the coroutine can outlive the caller's variables.
  auto req = http::Request::New(ctx, "POST", url, std::move(body));
  if (!req) co_return Errorf("failed to create HTTP request from events: %w", req.error());
  for (const auto& [name, value] : header) req->Header.Add(name, value);
  auto resp = co_await s->HttpClient->Do(ctx, std::move(*req));
  if (!resp) co_return resp.error();
  auto drained = co_await resp->ReadBody(kMaxAnswerBody);
  // Trouble with reading the answer does not fail the try: the status has already arrived, and
  // another try could deliver the events twice.
  if (!drained && !drained.error().Is(http::ErrBodyTooLarge))
    s->Logger.Debug().Err(drained.error()).Msg("Failed to close publish response body");
  resp->Body->Close();
  // Any status below 400 counts as accepted.
  if (resp->StatusCode >= 400) {
    co_return Errorf("publish %s %s: %d %s", std::string("POST"), Redacted(url), resp->StatusCode,
                     std::string(http::StatusText(resp->StatusCode)));
  }
  co_return Ok();
}

// Sends all given events in a single request, repeated on failure. Every exit with an error adds
// one publish error and one breaker failure, whatever the number of events or tries. Nothing is
// put back here; that is left to the caller.
asio::awaitable<Status> PublishImmediate(StatePtr s, Context ctx, std::string topic,
                                         std::vector<BufferedEvent> events) {
  if (events.empty()) co_return Ok();
  std::vector<cloudevents::Event> wire;
  wire.reserve(events.size());
  for (const auto& item : events) {
    auto ce = item.Event->ToCloudEvent();
    if (!ce) {
      s->Metrics.IncrementPublishErrors();
      s->RecordFailure();
      co_return Errorf("failed to convert event to CloudEvent: %w", ce.error());
    }
    wire.push_back(std::move(*ce));
  }
  auto url = PublishURL(s->Config.Broker.BrokerURL, topic);
  if (!url) {
    s->Metrics.IncrementPublishErrors();
    s->RecordFailure();
    co_return url.error();
  }
  http::Request prepared;
  // A lone event goes out in the binary form, with its attributes in headers; two or more go as
  // one batch document.
  Status encoded = wire.size() == 1 ? cloudevents::WriteBinary(wire[0], prepared)
                                    : cloudevents::WriteBatch(wire, prepared);
  if (!encoded) {
    s->Metrics.IncrementPublishErrors();
    s->RecordFailure();
    co_return Errorf("failed to create HTTP request from events: %w", encoded.error());
  }
  // Comes after the encoding, so a configured header replaces one of the same name that the
  // encoder has set.
  clients::eventbroker::SetDefaultHeaders(prepared, s->Config.Broker);
  auto* body = dynamic_cast<const http::StringBody*>(prepared.Body.get());
  std::string payload = body ? body->Data() : std::string();
  http::Header header = prepared.Header;
  std::string target = *url;
  // The events are encoded once and every try sends the same bytes, so the event IDs stay the same
  // across retries.
  clients::eventbroker::Operation attempt = [s, ctx, target, header, payload] {
    return SendOnce(s, ctx, target, header, payload);
  };
  Status st = co_await clients::eventbroker::RetryWithBackoff(ctx, s->Config.Broker, attempt, s->Sleep, s->Logger);
  if (!st) {
    s->Metrics.IncrementPublishErrors();
    s->RecordFailure();
    co_return st;
  }
  s->Metrics.AddPublished(static_cast<int64_t>(events.size()));
  s->RecordSuccess();
  co_return Ok();
}

asio::awaitable<void> DeliverGroup(StatePtr s, Context ctx, PublishGroup group,
                                   std::shared_ptr<std::vector<Error>> errors, size_t index) {
  // Passes a copy of the items, because the originals are needed for the log and for rebuffer if
  // the send fails.
  Status st = co_await PublishImmediate(s, ctx, group.Topic, group.Events);
  if (st) co_return;
  s->Logger.Error()
      .Err(st.error())
      .Str("topic", group.Topic)
      .Int("event_count", static_cast<int64_t>(group.Events.size()))
      .Msg("Failed to flush events for topic");
  s->rebuffer(std::move(group.Events));
  (*errors)[index] = st.error();
}

// Stores the result where OnClientExecutor can pick it up, since a task in a group hands nothing
// back itself.
asio::awaitable<void> RunInto(clients::eventbroker::Operation op, std::shared_ptr<Status> out) {
  Status st = co_await op();
  *out = st;
}

// Runs op on the client's executor and waits for it.
asio::awaitable<Status> OnClientExecutor(StatePtr s, Context ctx, clients::eventbroker::Operation op) {
  // Starts as an error, so an operation that was never started is not taken for a success. Shared
  // ownership keeps the slot alive for a task that is still running after the wait has given up.
  auto out = std::make_shared<Status>(Error("client: operation did not run"));
  TaskGroup group(s->Executor, ctx);
  group.Spawn(RunInto(std::move(op), out));
  bool ended = co_await group.Wait(kDeliveryWaitBudget);
  if (!ended) co_return Error("client: operation did not end");
  co_return *out;
}

// Empties the buffer and delivers it, with groups sent side by side. With the breaker open and
// force unset it leaves the events where they are and reports success, so the flush task does not
// log an error on every tick.
asio::awaitable<Status> Flush(StatePtr s, Context ctx, bool force) {
  if (!force && !s->isCircuitClosed()) co_return Ok();
  std::deque<BufferedEvent> taken;
  {
    std::lock_guard lock(s->BufferMu);
    // Swapping keeps the lock short and gives these events to this flush alone. Events added from
    // now on wait for the next one.
    taken.swap(s->Buffer);
  }
  if (taken.empty()) co_return Ok();

  // Groups in order of first appearance; a topic-less event groups with its type.
  std::vector<PublishGroup> groups;
  std::map<std::pair<bool, std::string>, size_t> index;
  for (auto& item : taken) {
    // The flag keeps a topic and an event type of the same name apart. Events with topic "A", no
    // topic but type "A", and topic "A" again form two groups: the first with the third, and the
    // second alone.
    std::pair<bool, std::string> key = item.Topic.empty() ? std::make_pair(false, item.Event->Type)
                                                          : std::make_pair(true, item.Topic);
    auto [it, inserted] = index.emplace(std::move(key), groups.size());
    if (inserted) groups.push_back(PublishGroup{item.Topic, {}});
    groups[it->second].Events.push_back(std::move(item));
  }

  // One slot per group, sized beforehand, so the tasks write to separate elements and need no
  // lock. A slot left empty means that its group went out.
  auto errors = std::make_shared<std::vector<Error>>(groups.size());
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  TaskGroup deliveries(executor, ctx);
  for (size_t i = 0; i < groups.size(); ++i) {
    // Done before the task starts: from here the events are on their way and no longer waiting,
    // and rebuffer adds back those that return.
    s->Metrics.SubtractBuffered(static_cast<int64_t>(groups[i].Events.size()));
    deliveries.Spawn(DeliverGroup(s, ctx, std::move(groups[i]), errors, i));
  }
  bool all_ended = co_await deliveries.Wait(kDeliveryWaitBudget);
  if (!all_ended) co_return Error("flush: deliveries did not end");
  // Returns the first error in group order, not in order of time. DeliverGroup has already logged
  // each of them.
  for (const Error& e : *errors)
    if (e) co_return e;
  co_return Ok();
}

// Sends one event at once, in the caller's stead, on the client's executor.
asio::awaitable<Status> DeliverNow(StatePtr s, Context ctx, BufferedEvent item) {
  std::vector<BufferedEvent> single;
  single.push_back(std::move(item));
  std::string single_topic = single[0].Topic;
  auto shared_single = std::make_shared<std::vector<BufferedEvent>>(std::move(single));
  clients::eventbroker::Operation send = [s, ctx, single_topic, shared_single] {
    return PublishImmediate(s, ctx, single_topic, *shared_single);
  };
  Status st = co_await OnClientExecutor(s, ctx, send);
  co_return st;
}

// Waits on ctx; flushes with the delivery context.
asio::awaitable<void> FlushLoop(StatePtr s, Context ctx) {
  // Runs on every way out of the loop; without it Close would wait until its context ended.
  Defer ended([s] { s->FlushTaskEnded.Set(); });
  const auto interval = s->Config.FlushInterval.Chrono();
  TimePoint next_tick = Clock::now() + interval;
  while (!ctx.Err()) {
    std::shared_ptr<brinmor::Event> signal = s->CurrentSignal();
    auto [tick_ctx, cancel_tick] = WithDeadline(ctx, next_tick);
    Status woke = co_await signal->Wait(tick_ctx);
    cancel_tick();
    // The tick's context ends together with ctx, so a failed wait may mean shutdown and not a
    // tick. Close does the last flush itself.
    if (ctx.Err()) break;
    if (woke) {
      s->ConsumeSignal(signal);
    } else {
      next_tick += interval;
      // Ticks missed during a long flush are not made up one by one. With a 5 s interval, a tick
      // at 10 s and a flush lasting until 22 s, the next wake-up comes at once, and as 20 s is
      // already past, the following tick is set to 27 s.
      if (next_tick <= Clock::now()) next_tick = Clock::now() + interval;
    }
    Status flushed = co_await Flush(s, s->DeliveryCtx, false);
    if (!flushed) s->Logger.Error().Err(flushed.error()).Msg("Failed to flush buffer in routine");
  }
}

// A single try without retries. The outcome touches neither the counters nor the breaker, so a
// good answer does not close an open breaker.
asio::awaitable<Status> CheckReadiness(StatePtr s, Context ctx, std::string url) {
  auto req = http::Request::New(ctx, "GET", url);
  if (!req) co_return Errorf("failed to create health check request: %w", req.error());
  clients::eventbroker::SetDefaultHeaders(*req, s->Config.Broker);
  auto resp = co_await s->HttpClient->Do(ctx, std::move(*req));
  if (!resp) co_return Errorf("health check failed: %w", resp.error());
  resp->Body->Close();
  if (resp->StatusCode >= 400) {
    co_return Errorf("health check %s %s: %d %s", std::string("GET"), Redacted(url), resp->StatusCode,
                     std::string(http::StatusText(resp->StatusCode)));
  }
  co_return Ok();
}

}  // namespace

Result<std::string> PublishURL(const std::string& broker_url, const std::string& topic) {
  auto url = http::URL::Parse(broker_url);
  if (!url) return Errorf("invalid broker URL: %w", url.error());
  std::string path = url->Path;
  std::string escaped = url->EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!escaped.empty() && escaped.back() == '/') escaped.pop_back();
  path += "/events";
  escaped += "/events";
  if (!topic.empty()) {
    path += "/" + topic;
    escaped += "/" + http::PathEscape(topic);
  }
  url->Path = path;
  url->RawPath = escaped;
  return url->String();
}

Result<std::unique_ptr<Client>> NewClient(asio::any_io_executor executor, Config config) {
  return NewClient(std::move(executor), std::move(config), Options{});
}

// Checks the settings before creating anything, so a failure leaves no task behind. It may read
// certificate files, so it can block the calling thread.
Result<std::unique_ptr<Client>> NewClient(asio::any_io_executor executor, Config config, Options options) {
  if (Status valid = clients::eventbroker::ValidateConfig(&config.Broker); !valid)
    return Errorf("invalid config: %w", valid.error());
  // AddDropOldest always adds its event after making room, so even a size of zero would end up
  // holding one.
  if (config.NonBlocking && config.BufferSize <= 0)
    return Error("invalid config: non_blocking needs a buffer_size above zero");
  auto http_client = ResolveHTTPClient(config);
  if (!http_client) return Errorf("failed to create HTTP client: %w", http_client.error());

  clients::eventbroker::WallClock now = options.Now ? std::move(options.Now) : [] { return std::chrono::system_clock::now(); };
  auto state = std::make_shared<Client::State>(std::move(now));
  state->Executor = executor;
  state->Config = std::move(config);
  state->HttpClient = std::move(*http_client);
  state->Sleep = options.Sleep ? std::move(options.Sleep) : clients::eventbroker::SleepFunc(RealSleep);
  state->Logger = options.Logger ? std::move(*options.Logger) : platform::log::Default();
  // The state must be complete by now, as the constructor starts the flush task, which reads it.
  return std::make_unique<Client>(std::move(executor), std::move(state));
}

Client::Client(asio::any_io_executor executor, std::shared_ptr<State> state)
    : state_(std::move(state)), tasks_(std::move(executor)) {
  tasks_.Spawn(FlushLoop(state_, state_->LoopCtx));
}

// Does not flush: events still in the buffer are lost unless Close has run before. Tasks that are
// still ending keep the state alive.
Client::~Client() {
  state_->StopLoop();
  state_->CutDeliveries();
  tasks_.Cancel();
}

asio::awaitable<Status> Client::Publish(Context ctx, std::string topic, clients::eventbroker::Event event) {
  BufferedEvent item{std::move(topic), std::make_shared<const clients::eventbroker::Event>(std::move(event))};
  {
    // Held while the event goes in, so that Close never leaves one behind in a closed buffer.
    std::shared_lock closed_lock(state_->Mu);
    if (state_->Closed) co_return Errorf("failed to publish: %w", Error(ErrClientClosed));
    // Checked ahead of the breaker: non-blocking mode accepts events while the breaker is open and
    // keeps them for a later flush.
    if (state_->Config.NonBlocking) {
      state_->AddDropOldest(std::move(item));
      co_return Ok();
    }
    if (!state_->isCircuitClosed()) co_return Errorf("failed to publish: %w", Error(ErrCircuitOpen));
    if (state_->AddIfRoom(item)) co_return Ok();
  }
  // The buffer is full, so the caller waits for its own delivery, which slows it to the broker's
  // pace. The lock is released by now, and the event can overtake those in the buffer.
  Status st = co_await DeliverNow(state_, ctx, std::move(item));
  co_return st;
}

asio::awaitable<Status> Client::PublishChan(Context ctx, std::string topic,
                                            common::pubsub::Chan<clients::eventbroker::Event> events) {
  {
    std::shared_lock closed_lock(state_->Mu);
    if (state_->Closed) co_return Errorf("failed to publish from channel: %w", Error(ErrClientClosed));
  }
  // Asked once, before the first event. If the breaker opens later, events still go into the
  // buffer while there is room.
  if (!state_->isCircuitClosed()) co_return Errorf("failed to publish from channel: %w", Error(ErrCircuitOpen));
  for (;;) {
    Result<clients::eventbroker::Event> next = co_await events.Receive(ctx);
    if (!next) {
      // A closed channel is the normal end. Events taken from it may still be in the buffer at
      // that point, so success means accepted, not delivered.
      if (next.error().Is(common::pubsub::ErrChanClosed)) co_return Ok();
      co_return next.error();
    }
    BufferedEvent item{topic, std::make_shared<const clients::eventbroker::Event>(std::move(*next))};
    {
      // Checked per event as Publish does: a client closed meanwhile would never send what
      // went into its buffer.
      std::shared_lock closed_lock(state_->Mu);
      if (state_->Closed) co_return Errorf("failed to publish event from channel: %w", Error(ErrClientClosed));
      if (state_->AddIfRoom(item)) continue;
    }
    Status st = co_await DeliverNow(state_, ctx, std::move(item));
    if (!st) co_return Errorf("failed to publish event from channel: %w", st.error());
  }
}

asio::awaitable<Status> Client::PublishBatch(Context ctx, std::string topic, std::vector<clients::eventbroker::Event> events) {
  {
    std::shared_lock closed_lock(state_->Mu);
    if (state_->Closed) co_return Errorf("failed to publish batch: %w", Error(ErrClientClosed));
  }
  if (!state_->isCircuitClosed()) co_return Errorf("failed to publish batch: %w", Error(ErrCircuitOpen));
  // At least one, as a step of zero would never advance. With a MaxBatchSize of 100, 250 events go
  // out as 100, 100 and 50.
  const size_t step = static_cast<size_t>(std::max<int64_t>(state_->Config.MaxBatchSize, 1));
  for (size_t start = 0, index = 0; start < events.size(); start += step, ++index) {
    std::vector<BufferedEvent> slice;
    for (size_t i = start; i < std::min(events.size(), start + step); ++i)
      slice.push_back({topic, std::make_shared<const clients::eventbroker::Event>(std::move(events[i]))});
    auto shared_slice = std::make_shared<std::vector<BufferedEvent>>(std::move(slice));
    clients::eventbroker::Operation send = [s = state_, ctx, topic, shared_slice] {
      return PublishImmediate(s, ctx, topic, *shared_slice);
    };
    Status st = co_await OnClientExecutor(state_, ctx, send);
    // Stops at the first slice that fails. The slices before it have been delivered, and the
    // zero-based index tells the caller how many that was.
    if (!st) co_return Errorf("failed to publish batch %d: %w", index, st.error());
  }
  co_return Ok();
}

asio::awaitable<Status> Client::Health(Context ctx) {
  {
    std::shared_lock closed_lock(state_->Mu);
    if (state_->Closed) co_return Error(ErrClientClosed);
  }
  // An open breaker is reported without asking the broker.
  if (!state_->isCircuitClosed()) co_return Error(ErrCircuitOpen);
  auto url = clients::eventbroker::ReadinessURL(state_->Config.Broker.BrokerURL);
  if (!url) co_return url.error();
  std::string target = *url;
  clients::eventbroker::Operation check = [s = state_, ctx, target] { return CheckReadiness(s, ctx, target); };
  Status st = co_await OnClientExecutor(state_, ctx, check);
  co_return st;
}

asio::awaitable<Status> Client::Close(Context ctx) {
  {
    std::unique_lock lock(state_->Mu);
    // A second call returns at once, even while the first is still flushing.
    if (state_->Closed) co_return Ok();
    state_->Closed = true;
  }
  // Order matters: Closed is already set, so Publish and PublishChan add nothing more, and the
  // flush task must end before the last flush, or events it puts back after a failed delivery
  // could be missed.
  state_->StopLoop();
  Status stopped = co_await state_->FlushTaskEnded.Wait(ctx);
  if (!stopped) {
    // The caller's time is up, so the flush in progress is cut short and the final flush does not
    // take place.
    state_->CutDeliveries();
    Error ended = ctx.Err();
    co_return ended ? ended : stopped.error();
  }
  // The events that did not go out are lost with the client: the caller must hear of it.
  Status flushed = co_await Flush(state_, ctx, true);
  if (!flushed) co_return Errorf("failed to flush buffer during close: %w", flushed.error());
  co_return Ok();
}

clients::eventbroker::EventMetrics Client::GetMetrics() const { return state_->Metrics.GetMetrics(); }

}  // namespace brinmor::clients::eventbroker::publisher
