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

#include "internal/cmd/agent/service/tunnel/manager.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/net/conn.h"
#include "platform/net/listen.h"
#include "pubsub/chan.h"
#include "sdk/tunnel/retry.h"

namespace brinmor::internal::cmd::agent::service::tunnel::testing {

namespace pnet = platform::net;

// Answers every request with `answer` (a whole HTTP response) and closes; counts requests.
class RefusingEndpoint {
 public:
  static Result<std::shared_ptr<RefusingEndpoint>> Start(asio::any_io_executor ex, std::string answer) {
    auto ln = pnet::Listen(ex, "tcp", "127.0.0.1:0");
    if (!ln.has_value()) return ln.error();
    auto e = std::make_shared<RefusingEndpoint>();
    e->ln_ = *ln;
    e->answer_ = std::move(answer);
    e->tasks_ = std::make_unique<TaskGroup>(ex);
    e->tasks_->Spawn(Serve(e));
    return e;
  }
  std::string URL() const { return "http://" + ln_->Address().address + "/brinmor/tls"; }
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
      pnet::ConnPtr conn = *accepted;
      std::string got;
      uint8_t buf[4096];
      size_t want = std::string::npos;
      while (want == std::string::npos || got.size() < want) {
        auto n = co_await conn->Read(buf);
        if (!n.has_value() || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buf), *n);
        size_t head_end = got.find("\r\n\r\n");
        if (want == std::string::npos && head_end != std::string::npos) {
          size_t at = got.find("Content-Length: ");
          size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
          want = head_end + 4 + length;
        }
      }
      {
        std::lock_guard lock(self->mu_);
        ++self->requests_;
      }
      Status wrote = co_await conn->Write(pnet::AsBytes(self->answer_));
      (void)wrote;
      conn->Close();
    }
  }

  mutable std::mutex mu_;
  int requests_ = 0;
  pnet::ListenerPtr ln_;
  std::string answer_;
  std::unique_ptr<TaskGroup> tasks_;
};

inline std::string Refusal(int status, std::string body, std::string extra_headers = "") {
  return Sprintf("HTTP/1.1 %d Refused\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%sConnection: close\r\n\r\n%s",
                 status, static_cast<int>(body.size()), extra_headers, body);
}

// The retry loop's clock: real time, and waits that last until their context ends. Each wait's
// length is offered on Waits() as it begins.
class HeldClock final : public sdk::tunnel::RetryClock {
 public:
  TimePoint Now() const override { return Clock::now(); }
  asio::awaitable<Status> Sleep(Context ctx, Duration d) override {
    (void)waits_.TrySend(d);
    Error done = co_await WaitDone(ctx);
    co_return done;
  }
  const pubsub::Chan<Duration>& Waits() const { return waits_; }

 private:
  pubsub::Chan<Duration> waits_ = pubsub::Chan<Duration>::Make(64);
};

// Waits that end at once: the tunnel client's quick attempts follow each other without delay.
class InstantClock final : public sdk::tunnel::RetryClock {
 public:
  TimePoint Now() const override { return Clock::now(); }
  asio::awaitable<Status> Sleep(Context ctx, Duration) override {
    if (ctx.Err()) co_return ctx.Err();
    co_return Ok();
  }
};

// The next value of a channel within the limit; none when it did not come.
template <class T>
asio::awaitable<std::optional<T>> Next(pubsub::Chan<T> chan, Duration limit) {
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  Result<T> got = co_await chan.Receive(ctx);
  cancel();
  if (!got.has_value()) co_return std::nullopt;
  co_return std::move(*got);
}

// A short text of an event: the state, then "reason=..." or "retry" when it carries one.
inline std::string Describe(const StateEvent& e) {
  std::string s(sdk::tunnel::StateName(e.TunnelState));
  if (!e.Reason.empty()) s += " reason=" + e.Reason;
  if (!e.NextRetryAt.IsZero()) s += " retry";
  return s;
}

// The next n events of one tunnel, described.
inline asio::awaitable<std::vector<std::string>> NextEvents(pubsub::Chan<StateEvent> events, std::string id, size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    std::optional<StateEvent> e = co_await Next(events, 5 * Second);
    if (!e) break;
    if (e->ID == id) out.push_back(Describe(*e));
  }
  co_return out;
}

inline std::shared_ptr<sdk::agent::tunnel::ReverseConfig> Reverse(std::string name, std::string endpoint,
                                                                  std::string type = "tcp") {
  auto c = std::make_shared<sdk::agent::tunnel::ReverseConfig>();
  c->TunnelName = std::move(name);
  c->TunnelType = std::move(type);
  c->TunnelEndpoint = std::move(endpoint);
  return c;
}

}  // namespace brinmor::internal::cmd::agent::service::tunnel::testing
