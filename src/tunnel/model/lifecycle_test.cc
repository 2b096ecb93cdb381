/*
 * Runs Execute with scripted callbacks and checks what a caller can observe: the order of states,
 * the returned status, which callbacks ran, how often the resource was closed and what was logged.
 * A table covers the outcomes of the callbacks, and the later tests cancel the context during or
 * after the run and count closes. The fake resource links the two sides: its first Close ends its
 * Done context, which is what a serving tunnel waits on.
 */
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
namespace BRINMOR_UNITY_ID {

namespace log = platform::log;
using brinmor::testing::RunCoroutine;

using Records = platform::log::testing::CaptureWriter;

// Counts Close calls and ends its own context on the first one. It logs to the writer it is given,
// so a test can tell records made through the resource's logger from those made through the logger
// passed to Execute.
class FakeResource final : public Resource {
 public:
  explicit FakeResource(std::shared_ptr<Records> records) : logger_(log::Logger(std::move(records))) {
    auto [ctx, cancel] = WithCancel(Background());
    done_ = ctx;
    cancel_ = cancel;
  }
  brinmor::Status Close() override {
    // fetch_add returns the count before this call: the first close sees 0 and goes on, the second
    // sees 1 and gets ErrClosed. Refused closes are counted too, so Closes() can reach 2.
    if (closes_.fetch_add(1) > 0) return Error(platform::net::ErrClosed);
    // Ends Done before the outcome is chosen, so a close that reports close_error_ still releases
    // a coroutine waiting on the resource.
    cancel_();
    return close_error_ ? brinmor::Status(close_error_) : Ok();
  }
  Context Done() const override { return done_; }
  log::Logger Logger() const override { return logger_; }

  int Closes() const { return closes_.load(); }
  // Set this before the first Close: later closes return ErrClosed whatever is stored here, and
  // the field, unlike the counter, is not atomic.
  void FailCloseWith(Error e) { close_error_ = std::move(e); }

 private:
  log::Logger logger_;
  Context done_;
  CancelFunc cancel_;
  std::atomic<int> closes_{0};
  Error close_error_;
};

// Supplies a fixed identity. Its id, name and type come back in the UpdateMaps check and in the
// expected log fields, so change them together.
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

// Parameters are taken by value so that the coroutine frame owns them. The lambdas that call this
// are plain functions whose own arguments are gone by the time the coroutine runs. When err is set
// the resource is not handed out.
asio::awaitable<Result<ResourcePtr>> Create(ResourcePtr r, Error err) {
  if (err) co_return err;
  co_return r;
}

// Stands in for a run that ends at once with the given outcome; an empty err means success.
asio::awaitable<brinmor::Status> Finish(Error err) {
  if (err) co_return err;
  co_return Ok();
}

// Serves until the resource is closed, logging once through the context's logger; tells the
// test once it serves.
asio::awaitable<brinmor::Status> Serve(Context ctx, ResourcePtr r, CancelFunc serving) {
  log::FromContext(ctx).Info().Msg("serving");
  // In the cancellation test this is the cancel function of the context given to Execute, so the
  // call also starts the shutdown.
  serving();
  // Waits on the resource's context and not on ctx: cancelling ctx alone does not end this
  // coroutine, somebody has to close the resource.
  co_await WaitDone(r->Done());
  co_return Error(platform::net::ErrClosed);
}

using States = std::vector<State>;
constexpr State kConnecting = State::kConnecting, kConnected = State::kConnected, kFailed = State::kFailed,
                kClosing = State::kClosing, kClosed = State::kClosed;

// One row of the table. The defaults describe an orderly run, so a row names only what differs.
// Designated initialisers must follow declaration order, which fixes where a new member can go.
struct Case {
  const char* Name;
  Error PreCreate = Error();
  Error Create = Error();
  bool DeclineLog = false;
  // Prefix of the returned creation error. The separator stays even when the prefix is empty: ""
  // gives ": dial tcp ...".
  std::string ErrorMessage = "failed to create forward tunnel";
  Error Update = Error();
  Error Run = Error();
  Error Cleanup = Error();
  // Expected:
  std::vector<State> States = {};
  std::string Result = "";  // empty: no error
  bool CreateCalled = true;
  // Rows without a resource, because PreCreate or the creation failed, expect 0 here and for
  // Closes. Once a resource exists both are 1, even if UpdateMaps fails.
  int Cleanups = 1;
  int Closes = 1;
  bool CreateLogged = false;
};

TEST(ExecuteTest, StatesAndResults) {
  const Error boom("dial tcp 127.0.0.1:1: connection refused");
  // An orderly end concerns the states only: those rows skip kFailed but still expect the run's
  // error as the result. The errors are partly wrapped with %w, so they must be recognised through
  // the chain and not by their text. When two steps fail, the earlier error wins over the one from
  // Cleanup.
  const Case cases[] = {
      {.Name = "orderly run", .States = {kConnecting, kConnected, kClosing, kClosed}},
      {.Name = "PreCreate fails", .PreCreate = Error("no token"), .States = {}, .Result = "no token",
       .CreateCalled = false, .Cleanups = 0, .Closes = 0},
      {.Name = "creation fails", .Create = boom, .States = {kConnecting, kFailed, kClosing, kClosed},
       .Result = "failed to create forward tunnel: dial tcp 127.0.0.1:1: connection refused", .Cleanups = 0,
       .Closes = 0, .CreateLogged = true},
      {.Name = "creation fails, empty prefix", .Create = boom, .ErrorMessage = "",
       .States = {kConnecting, kFailed, kClosing, kClosed}, .Result = ": dial tcp 127.0.0.1:1: connection refused",
       .Cleanups = 0, .Closes = 0, .CreateLogged = true},
      {.Name = "a closed connection on creation is not logged", .Create = Errorf("read: %w", platform::net::ErrClosed),
       .States = {kConnecting, kFailed, kClosing, kClosed},
       .Result = "failed to create forward tunnel: read: use of closed network connection", .Cleanups = 0,
       .Closes = 0},
      {.Name = "OnCreateError declines the log only", .Create = boom, .DeclineLog = true,
       .States = {kConnecting, kFailed, kClosing, kClosed},
       .Result = "failed to create forward tunnel: dial tcp 127.0.0.1:1: connection refused", .Cleanups = 0,
       .Closes = 0},
      {.Name = "UpdateMaps fails", .Update = Error("duplicate"), .States = {kConnecting, kFailed, kClosing, kClosed},
       .Result = "failed to update service maps: duplicate"},
      {.Name = "UpdateMaps and Cleanup fail", .Update = Error("duplicate"), .Cleanup = Error("cleanup"),
       .States = {kConnecting, kFailed, kClosing, kClosed}, .Result = "failed to update service maps: duplicate"},
      {.Name = "Cleanup fails after an orderly run", .Cleanup = Error("cleanup"),
       .States = {kConnecting, kConnected, kClosing, kClosed}, .Result = "cleanup"},
      {.Name = "RunTunnel and Cleanup fail", .Run = Error("stream reset"), .Cleanup = Error("cleanup"),
       .States = {kConnecting, kConnected, kFailed, kClosing, kClosed}, .Result = "stream reset"},
      {.Name = "a cancelled context is an orderly end", .Run = Errorf("accept: %w", ErrCanceled),
       .States = {kConnecting, kConnected, kClosing, kClosed}, .Result = "accept: context canceled"},
      {.Name = "a closed connection is an orderly end", .Run = Error(platform::net::ErrClosed),
       .States = {kConnecting, kConnected, kClosing, kClosed}, .Result = "use of closed network connection"},
      {.Name = "a shut-down session is an orderly end", .Run = Errorf("accept: %w", platform::yamux::ErrSessionShutdown),
       .States = {kConnecting, kConnected, kClosing, kClosed}, .Result = "accept: session shutdown"},
      {.Name = "a passed deadline is a failure", .Run = Error(ErrDeadlineExceeded),
       .States = {kConnecting, kConnected, kFailed, kClosing, kClosed}, .Result = "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto records = std::make_shared<Records>();
    // The resource gets a separate writer, so the records checked below hold only what went
    // through the logger passed to Execute.
    auto resource = std::make_shared<FakeResource>(std::make_shared<Records>());
    States states;
    StateMachine machine;
    bool create_called = false;
    int cleanups = 0;
    Lifecycle lc;
    // Checks the order twice: against the row's list afterwards, and here against the transitions
    // that StateMachine allows.
    lc.OnStateChange = [&](State s) {
      states.push_back(s);
      EXPECT_TRUE(machine.TransitionTo(s).has_value()) << "outside the table: " << StateName(s);
    };
    // Left unset in the other rows, which therefore also cover a lifecycle without this callback.
    // The same holds for OnCreateError below.
    if (c.PreCreate) lc.PreCreate = [&] { return brinmor::Status(c.PreCreate); };
    lc.CreateTunnel = [&](Context) {
      create_called = true;
      return Create(resource, c.Create);
    };
    if (c.DeclineLog) lc.OnCreateError = [](const Error&) { return false; };
    lc.ErrorMessage = c.ErrorMessage;
    // The explicit return type lets both an Error and Ok() convert to a status.
    lc.UpdateMaps = [&](const std::string& id, const ResourcePtr& r) -> brinmor::Status {
      EXPECT_EQ(id, "3c7e2a10-0000-4000-8000-000000000001");
      EXPECT_EQ(r, resource);
      if (c.Update) return c.Update;
      return Ok();
    };
    lc.RunTunnel = [&](Context, std::string, ResourcePtr) { return Finish(c.Run); };
    lc.Cleanup = [&](const std::string&, const ResourcePtr&) -> brinmor::Status {
      ++cleanups;
      // Cleanup must see the resource still open, so the count has to be 0 at this point.
      EXPECT_EQ(resource->Closes(), 0) << "cleaned up after the close";
      if (c.Cleanup) return c.Cleanup;
      return Ok();
    };

    auto st = RunCoroutine(Execute(Background(), std::make_shared<Provider>(), log::Logger(records), lc));
    EXPECT_EQ(states, c.States);
    // Success is mapped to empty text, so one comparison covers both outcomes.
    EXPECT_EQ(st.has_value() ? "" : st.error().Message(), c.Result);
    EXPECT_EQ(create_called, c.CreateCalled);
    EXPECT_EQ(cleanups, c.Cleanups);
    EXPECT_EQ(resource->Closes(), c.Closes);
    // Is rather than SameAs, because the creation error comes back wrapped in the ErrorMessage
    // prefix.
    if (c.Create) {
      EXPECT_TRUE(st.error().Is(c.Create)) << "the creation error stays reachable";
    }
    if (c.Update) {
      EXPECT_TRUE(st.error().Is(c.Update));
    }
    // SameAs is the stricter check. In the row where RunTunnel and Cleanup both fail it also shows
    // that the run's error is the one returned.
    if (c.Run) {
      EXPECT_TRUE(st.error().SameAs(c.Run)) << "RunTunnel's error comes back unchanged";
    }
    if (c.PreCreate) {
      EXPECT_TRUE(st.error().SameAs(c.PreCreate));
    }

    auto lines = records->TextRecords();
    if (c.CreateLogged) {
      // Must be an ASSERT, since lines[0] is read next. A failure here leaves the whole test, so
      // later rows do not run.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["level"], "error");
      // Independent of ErrorMessage: the row with an empty prefix expects this same text, and the
      // error field holds the unprefixed message.
      EXPECT_EQ(lines[0]["message"], "failed to create tcp tunnel");
      EXPECT_EQ(lines[0]["error"], c.Create.Message());
      EXPECT_EQ(lines[0]["tunnel_id"], "3c7e2a10-0000-4000-8000-000000000001");
      EXPECT_EQ(lines[0]["tunnel_type"], "tcp");
      EXPECT_EQ(lines[0]["tunnel_name"], "web");
    } else {
      EXPECT_TRUE(lines.empty()) << lines.size();
    }
  }
}

// Serve cancels the context it runs under, the watcher closes the resource, Done ends and Serve
// returns ErrClosed. Execute then closes once more on its way out.
TEST(ExecuteTest, CancellingTheContextClosesTheServingTunnel) {
  auto resource_records = std::make_shared<Records>();
  auto resource = std::make_shared<FakeResource>(resource_records);
  // Gives the watcher's close, the first one, an error to log. The second close returns ErrClosed
  // instead.
  resource->FailCloseWith(Error("close: broken listener"));
  auto [ctx, cancel] = WithCancel(Background());
  States states;
  Lifecycle lc;
  lc.OnStateChange = [&](State s) { states.push_back(s); };
  lc.CreateTunnel = [&](Context) { return Create(resource, Error()); };
  lc.RunTunnel = [&](Context run_ctx, std::string, ResourcePtr r) { return Serve(run_ctx, r, cancel); };
  // Execute gets a default logger here, so the records compared below can only come from the
  // resource's own.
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

// Nothing is awaited between the cancel and the return, so the run ends without giving queued work
// a turn in between.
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
  // The one close is made when the run finishes. A second attempt would show as 2, because the
  // fake counts refused closes as well.
  EXPECT_EQ(resource->Closes(), 1);
}

TEST(ExecuteTest, AfterTheRunTheWatcherClosesNothing) {
  auto resource = std::make_shared<FakeResource>(std::make_shared<Records>());
  auto [ctx, cancel] = WithCancel(Background());
  Lifecycle lc;
  lc.CreateTunnel = [&](Context) { return Create(resource, Error()); };
  lc.RunTunnel = [&](Context, std::string, ResourcePtr) { return Finish(Error()); };
  ASSERT_TRUE(RunCoroutine(Execute(ctx, std::make_shared<Provider>(), log::Logger(), lc)).has_value());
  // Cancelled only after Execute has returned, so a watcher still tied to ctx would add a close to
  // the one already made.
  cancel();
  EXPECT_EQ(resource->Closes(), 1);
}

}  // namespace
}  // namespace brinmor::tunnel::model
