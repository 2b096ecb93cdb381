#include "tunnel/model/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/conn.h"
#include "platform/yamux/session.h"

namespace brinmor::tunnel::model {
namespace {

namespace log = platform::log;
using brinmor::testing::RunCoroutine;

using Records = platform::log::testing::CaptureWriter;

class FakeResource final : public Resource {
 public:
  explicit FakeResource(std::shared_ptr<Records> records) : logger_(log::Logger(std::move(records))) {
    auto [ctx, cancel] = WithCancel(Background());
    done_ = ctx;
    cancel_ = cancel;
  }
  brinmor::Status Close() override {
    if (closes_.fetch_add(1) > 0) return Error(platform::net::ErrClosed);
    cancel_();
    return close_error_ ? brinmor::Status(close_error_) : Ok();
  }
  Context Done() const override { return done_; }
  log::Logger Logger() const override { return logger_; }

  int Closes() const { return closes_.load(); }
  void FailCloseWith(Error e) { close_error_ = std::move(e); }

 private:
  log::Logger logger_;
  Context done_;
  CancelFunc cancel_;
  std::atomic<int> closes_{0};
  Error close_error_;
};

class Provider final : public MetadataProvider {
 public:
  TunnelIdentity Identity() const override {
    TunnelIdentity i;
    i.ID = "3c7e2a10-0000-4000-8000-000000000001";
    i.Name = "web";
    i.Type = "tcp";
    return i;
  }
  TunnelMetadata Metadata() const override { return {}; }
};

asio::awaitable<Result<ResourcePtr>> Create(ResourcePtr r, Error err) {
  if (err) co_return err;
  co_return r;
}

asio::awaitable<brinmor::Status> Finish(Error err) {
  if (err) co_return err;
  co_return Ok();
}

// Serves until the resource is closed, logging once through the context's logger; tells the
// test once it serves.
asio::awaitable<brinmor::Status> Serve(Context ctx, ResourcePtr r, CancelFunc serving) {
  log::FromContext(ctx).Info().Msg("serving");
  serving();
  co_await WaitDone(r->Done());
  co_return Error(platform::net::ErrClosed);
}

using States = std::vector<State>;
constexpr State kConnecting = State::kConnecting, kConnected = State::kConnected, kFailed = State::kFailed,
                kClosing = State::kClosing, kClosed = State::kClosed;

struct Case {
  const char* name;
  Error pre_create = Error();
  Error create = Error();
  bool decline_log = false;
  std::string error_message = "failed to create forward tunnel";
  Error update = Error();
  Error run = Error();
  Error cleanup = Error();
  // Expected:
  States states = {};
  std::string result = "";  // empty: no error
  bool create_called = true;
  int cleanups = 1;
  int closes = 1;
  bool create_logged = false;
};

TEST(ExecuteTest, StatesAndResults) {
  const Error boom("dial tcp 127.0.0.1:1: connection refused");
  const Case cases[] = {
      {.name = "orderly run", .states = {kConnecting, kConnected, kClosing, kClosed}},
      {.name = "PreCreate fails", .pre_create = Error("no token"), .states = {}, .result = "no token",
       .create_called = false, .cleanups = 0, .closes = 0},
      {.name = "creation fails", .create = boom, .states = {kConnecting, kFailed, kClosing, kClosed},
       .result = "failed to create forward tunnel: dial tcp 127.0.0.1:1: connection refused", .cleanups = 0,
       .closes = 0, .create_logged = true},
      {.name = "creation fails, empty prefix", .create = boom, .error_message = "",
       .states = {kConnecting, kFailed, kClosing, kClosed}, .result = ": dial tcp 127.0.0.1:1: connection refused",
       .cleanups = 0, .closes = 0, .create_logged = true},
      {.name = "a closed connection on creation is not logged", .create = Errorf("read: %w", platform::net::ErrClosed),
       .states = {kConnecting, kFailed, kClosing, kClosed},
       .result = "failed to create forward tunnel: read: use of closed network connection", .cleanups = 0,
       .closes = 0},
      {.name = "OnCreateError declines the log only", .create = boom, .decline_log = true,
       .states = {kConnecting, kFailed, kClosing, kClosed},
       .result = "failed to create forward tunnel: dial tcp 127.0.0.1:1: connection refused", .cleanups = 0,
       .closes = 0},
      {.name = "UpdateMaps fails", .update = Error("duplicate"), .states = {kConnecting, kFailed, kClosing, kClosed},
       .result = "failed to update service maps: duplicate"},
      {.name = "UpdateMaps and Cleanup fail", .update = Error("duplicate"), .cleanup = Error("cleanup"),
       .states = {kConnecting, kFailed, kClosing, kClosed}, .result = "failed to update service maps: duplicate"},
      {.name = "Cleanup fails after an orderly run", .cleanup = Error("cleanup"),
       .states = {kConnecting, kConnected, kClosing, kClosed}, .result = "cleanup"},
      {.name = "RunTunnel and Cleanup fail", .run = Error("stream reset"), .cleanup = Error("cleanup"),
       .states = {kConnecting, kConnected, kFailed, kClosing, kClosed}, .result = "stream reset"},
      {.name = "a cancelled context is an orderly end", .run = Errorf("accept: %w", ErrCanceled),
       .states = {kConnecting, kConnected, kClosing, kClosed}, .result = "accept: context canceled"},
      {.name = "a closed connection is an orderly end", .run = Error(platform::net::ErrClosed),
       .states = {kConnecting, kConnected, kClosing, kClosed}, .result = "use of closed network connection"},
      {.name = "a shut-down session is an orderly end", .run = Errorf("accept: %w", platform::yamux::ErrSessionShutdown),
       .states = {kConnecting, kConnected, kClosing, kClosed}, .result = "accept: session shutdown"},
      {.name = "a passed deadline is a failure", .run = Error(ErrDeadlineExceeded),
       .states = {kConnecting, kConnected, kFailed, kClosing, kClosed}, .result = "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = std::make_shared<Records>();
    auto resource = std::make_shared<FakeResource>(std::make_shared<Records>());
    States states;
    StateMachine machine;
    bool create_called = false;
    int cleanups = 0;
    Lifecycle lc;
    lc.OnStateChange = [&](State s) {
      states.push_back(s);
      EXPECT_TRUE(machine.TransitionTo(s).has_value()) << "outside the table: " << StateName(s);
    };
    if (c.pre_create) lc.PreCreate = [&] { return brinmor::Status(c.pre_create); };
    lc.CreateTunnel = [&](Context) {
      create_called = true;
      return Create(resource, c.create);
    };
    if (c.decline_log) lc.OnCreateError = [](const Error&) { return false; };
    lc.ErrorMessage = c.error_message;
    lc.UpdateMaps = [&](const std::string& id, const ResourcePtr& r) -> brinmor::Status {
      EXPECT_EQ(id, "3c7e2a10-0000-4000-8000-000000000001");
      EXPECT_EQ(r, resource);
      if (c.update) return c.update;
      return Ok();
    };
    lc.RunTunnel = [&](Context, std::string, ResourcePtr) { return Finish(c.run); };
    lc.Cleanup = [&](const std::string&, const ResourcePtr&) -> brinmor::Status {
      ++cleanups;
      EXPECT_EQ(resource->Closes(), 0) << "cleaned up after the close";
      if (c.cleanup) return c.cleanup;
      return Ok();
    };

    auto st = RunCoroutine(Execute(Background(), std::make_shared<Provider>(), log::Logger(records), lc));
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(st.has_value() ? "" : st.error().Message(), c.result);
    EXPECT_EQ(create_called, c.create_called);
    EXPECT_EQ(cleanups, c.cleanups);
    EXPECT_EQ(resource->Closes(), c.closes);
    if (c.create) {
      EXPECT_TRUE(st.error().Is(c.create)) << "the creation error stays reachable";
    }
    if (c.update) {
      EXPECT_TRUE(st.error().Is(c.update));
    }
    if (c.run) {
      EXPECT_TRUE(st.error().SameAs(c.run)) << "RunTunnel's error comes back unchanged";
    }
    if (c.pre_create) {
      EXPECT_TRUE(st.error().SameAs(c.pre_create));
    }

    auto lines = records->TextRecords();
    if (c.create_logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["level"], "error");
      EXPECT_EQ(lines[0]["message"], "failed to create tcp tunnel");
      EXPECT_EQ(lines[0]["error"], c.create.Message());
      EXPECT_EQ(lines[0]["tunnel_id"], "3c7e2a10-0000-4000-8000-000000000001");
      EXPECT_EQ(lines[0]["tunnel_type"], "tcp");
      EXPECT_EQ(lines[0]["tunnel_name"], "web");
    } else {
      EXPECT_TRUE(lines.empty()) << lines.size();
    }
  }
}

TEST(ExecuteTest, CancellingTheContextClosesTheServingTunnel) {
  auto resource_records = std::make_shared<Records>();
  auto resource = std::make_shared<FakeResource>(resource_records);
  resource->FailCloseWith(Error("close: broken listener"));
  auto [ctx, cancel] = WithCancel(Background());
  States states;
  Lifecycle lc;
  lc.OnStateChange = [&](State s) { states.push_back(s); };
  lc.CreateTunnel = [&](Context) { return Create(resource, Error()); };
  lc.RunTunnel = [&](Context run_ctx, std::string, ResourcePtr r) { return Serve(run_ctx, r, cancel); };
  auto st = RunCoroutine(Execute(ctx, std::make_shared<Provider>(), log::Logger(), lc), 10 * Second);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(platform::net::ErrClosed));
  EXPECT_EQ(states, (States{kConnecting, kConnected, kClosing, kClosed}));
  EXPECT_EQ(resource->Closes(), 2) << "once by the watcher, once when finishing";

  // The run logged through the resource's logger, which the context carried; the watcher's
  // close failure was logged at debug level, the closed-connection error of the second close not.
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& l : resource_records->TextRecords()) got.emplace_back(l["level"], l["message"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"info", "serving"},
                     {"debug", "resource close error during context cancellation"},
                 }));
}

asio::awaitable<brinmor::Status> CancelAndReturn(CancelFunc cancel) {
  cancel();
  co_return Ok();
}

TEST(ExecuteTest, AContextEndingAsTheRunReturnsClosesOnce) {
  // The watcher's close is queued behind the run's own end; once the run is over it is skipped.
  auto resource = std::make_shared<FakeResource>(std::make_shared<Records>());
  auto [ctx, cancel] = WithCancel(Background());
  Lifecycle lc;
  lc.CreateTunnel = [&](Context) { return Create(resource, Error()); };
  lc.RunTunnel = [&](Context, std::string, ResourcePtr) { return CancelAndReturn(cancel); };
  ASSERT_TRUE(RunCoroutine(Execute(ctx, std::make_shared<Provider>(), log::Logger(), lc)).has_value());
  EXPECT_EQ(resource->Closes(), 1);
}

TEST(ExecuteTest, AfterTheRunTheWatcherClosesNothing) {
  auto resource = std::make_shared<FakeResource>(std::make_shared<Records>());
  auto [ctx, cancel] = WithCancel(Background());
  Lifecycle lc;
  lc.CreateTunnel = [&](Context) { return Create(resource, Error()); };
  lc.RunTunnel = [&](Context, std::string, ResourcePtr) { return Finish(Error()); };
  ASSERT_TRUE(RunCoroutine(Execute(ctx, std::make_shared<Provider>(), log::Logger(), lc)).has_value());
  cancel();
  EXPECT_EQ(resource->Closes(), 1);
}

}  // namespace
}  // namespace brinmor::tunnel::model
