#pragma once

// Neighbours of the tunnel manager's tests: a tunnel endpoint that answers every upgrade with one
// scripted refusal, a retry clock whose waits the test sees and ends, and event readers.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/tunnels/manager.h"
#include "common/pubsub/chan.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/net/conn.h"
#include "platform/net/listen.h"
#include "platform/net/testing/read_request.h"
#include "tunnel/model/retry.h"

namespace brinmor::agent::tunnels::testing {


// Answers every request with `answer` (a whole HTTP response) and closes; counts requests.
class RefusingEndpoint {
 public:
  static Result<std::shared_ptr<RefusingEndpoint>> Start(asio::any_io_executor ex, std::string answer) {
    auto ln = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
    if (!ln.has_value()) return ln.error();
    auto e = std::make_shared<RefusingEndpoint>();
    e->ln_ = *ln;
    e->answer_ = std::move(answer);
    e->tasks_ = std::make_unique<TaskGroup>(ex);
    e->tasks_->Spawn(Serve(e));
    return e;
  }
  std::string URL() const { return "http://" + ln_->Address().Address + "/brinmor/tls"; }
  int Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Close() {
    ln_->Close();
    tasks_->Cancel();
  }

 private:
  static asio::awaitable<void> Serve(std::shared_ptr<RefusingEndpoint> self) {
    for (;;) {
      auto accepted = co_await self->ln_->Accept();
      if (!accepted.has_value()) co_return;
      platform::net::ConnPtr conn = *accepted;
      // The answer is the same whatever was asked; a short request is answered too.
      (void)co_await platform::net::testing::ReadRequest(conn);
      {
        std::lock_guard lock(self->mu_);
        ++self->requests_;
      }
      Status wrote = co_await conn->Write(platform::net::AsBytes(self->answer_));
      (void)wrote;
      conn->Close();
    }
  }

  mutable std::mutex mu_;
  int requests_ = 0;
  platform::net::ListenerPtr ln_;
  std::string answer_;
  std::unique_ptr<TaskGroup> tasks_;
};

inline std::string Refusal(int status, std::string body, std::string extra_headers = "") {
  return Sprintf("HTTP/1.1 %d Refused\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%sConnection: close\r\n\r\n%s",
                 status, static_cast<int>(body.size()), extra_headers, body);
}

// The retry loop's clock: real time, and waits that last until their context ends. Each wait's
// length is offered on Waits() as it begins.
class HeldClock final : public tunnel::model::RetryClock {
 public:
  TimePoint Now() const override { return Clock::now(); }
  asio::awaitable<Status> Sleep(Context ctx, Duration d) override {
    (void)waits_.TrySend(d);
    Error done = co_await WaitDone(ctx);
    co_return done;
  }
  const common::pubsub::Chan<Duration>& Waits() const { return waits_; }

 private:
  common::pubsub::Chan<Duration> waits_ = common::pubsub::Chan<Duration>::Make(64);
};

// Waits that end at once: the tunnel client's quick attempts follow each other without delay.
class InstantClock final : public tunnel::model::RetryClock {
 public:
  TimePoint Now() const override { return Clock::now(); }
  asio::awaitable<Status> Sleep(Context ctx, Duration) override {
    if (ctx.Err()) co_return ctx.Err();
    co_return Ok();
  }
};

// The next value of a channel within the limit; none when it did not come.
template <class T>
asio::awaitable<std::optional<T>> Next(common::pubsub::Chan<T> chan, Duration limit) {
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  Result<T> got = co_await chan.Receive(ctx);
  cancel();
  if (!got.has_value()) co_return std::nullopt;
  co_return std::move(*got);
}

// The comma-separated items as a list. (A braced list of string literals inside a coroutine is
// miscompiled by g++ 12; tests build their lists here instead.)
inline std::vector<std::string> Seq(std::string_view csv) {
  std::vector<std::string> out;
  while (!csv.empty()) {
    size_t comma = csv.find(',');
    out.emplace_back(csv.substr(0, comma));
    if (comma == std::string_view::npos) break;
    csv.remove_prefix(comma + 1);
  }
  return out;
}

// A short text of an event: the state, then "reason=..." or "retry" when it carries one.
inline std::string Describe(const StateEvent& e) {
  std::string s(tunnel::model::StateName(e.TunnelState));
  if (!e.Reason.empty()) s += " reason=" + e.Reason;
  if (!e.NextRetryAt.IsZero()) s += " retry";
  return s;
}

// The next n events of one tunnel, described.
inline asio::awaitable<std::vector<std::string>> NextEvents(common::pubsub::Chan<StateEvent> events, std::string id, size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    std::optional<StateEvent> e = co_await Next(events, 5 * Second);
    if (!e) break;
    if (e->ID == id) out.push_back(Describe(*e));
  }
  co_return out;
}

// Reads a manager's typed events as they come (a reader that stalls would miss some) and keeps
// them; the test asks for them when it wants them.
class EventRecorder {
 public:
  EventRecorder(ManagerService& m, asio::any_io_executor ex) : tasks_(std::make_unique<TaskGroup>(ex)) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    tasks_->Spawn(Record(m.TypedEvents(ctx), state_));
  }
  ~EventRecorder() { cancel_(); }

  // The events of the tunnel recorded so far, described.
  std::vector<std::string> Described(const std::string& id) const {
    std::vector<std::string> got;
    std::lock_guard lock(state_->Mu);
    for (const auto& e : state_->Events)
      if (e.ID == id) got.push_back(Describe(e));
    return got;
  }

  // Waits up to 20 s until the tunnel has had `count` events in the state; false when not.
  asio::awaitable<bool> WaitFor(std::string id, tunnel::model::State want, size_t count) {
    std::shared_ptr<State> state = state_;
    for (;;) {
      size_t seen = 0;
      {
        std::lock_guard lock(state->Mu);
        for (const auto& e : state->Events) seen += e.ID == id && e.TunnelState == want;
      }
      if (seen >= count) co_return true;
      std::optional<bool> rang = co_await Next(state->Doorbell, 20 * Second);
      if (!rang) co_return false;
    }
  }

  // The first n events of the tunnel, described, waiting up to 10 s for them.
  asio::awaitable<std::vector<std::string>> Of(std::string id, size_t n) {
    std::shared_ptr<State> state = state_;
    for (;;) {
      std::vector<std::string> got;
      {
        std::lock_guard lock(state->Mu);
        for (const auto& e : state->Events)
          if (e.ID == id && got.size() < n) got.push_back(Describe(e));
      }
      if (got.size() >= n) co_return got;
      std::optional<bool> rang = co_await Next(state->Doorbell, 10 * Second);
      if (!rang) co_return got;
    }
  }

 private:
  struct State {
    std::mutex Mu;                   // guards Events
    std::vector<StateEvent> Events;  // every state change received, in order
    // Rung (without waiting) after each one; one ring is kept while no waiter reads it.
    common::pubsub::Chan<bool> Doorbell = common::pubsub::Chan<bool>::Make(1);
  };
  static asio::awaitable<void> Record(common::pubsub::Chan<StateEvent> events, std::shared_ptr<State> state) {
    for (;;) {
      Result<StateEvent> e = co_await events.Receive(Background());
      if (!e.has_value()) co_return;
      {
        std::lock_guard lock(state->Mu);
        state->Events.push_back(std::move(*e));
      }
      (void)state->Doorbell.TrySend(true);
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  CancelFunc cancel_;
  std::unique_ptr<TaskGroup> tasks_;
};

inline std::shared_ptr<agent::types::ReverseConfig> Reverse(std::string name, std::string endpoint,
                                                                  std::string type = "tcp") {
  auto c = std::make_shared<agent::types::ReverseConfig>();
  c->TunnelName = std::move(name);
  c->TunnelType = std::move(type);
  c->TunnelEndpoint = std::move(endpoint);
  return c;
}

}  // namespace brinmor::agent::tunnels::testing
