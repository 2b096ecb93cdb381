/*
 * Drives a tunnel manager against a local endpoint that refuses connections, and compares the
 * events, states, reasons, waits, log records and metrics that come out with fixed expectations.
 * The usual path is to build a harness, add a tunnel, start the manager, read the requested wait
 * from a substitute clock, then compare the recorded events with short text descriptions. Because
 * the clocks are substitutes, a wait of minutes costs the test no real time. Tests that need
 * another clock, a blocking token source, several event streams or no endpoint build their own
 * manager instead.
 */
#include "agent/tunnels/manager.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/tunnels/manager_testing.h"
#include "agent/tunnels/search.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/log/testing/scoped_log_state.h"
#include "platform/prometheus/registry.h"
#include "tunnel/client/errors.h"

namespace brinmor::agent::tunnels {
namespace BRINMOR_UNITY_ID {

using namespace testing;  // NOLINT: the test neighbours
using brinmor::testing::RunCoroutine;
using tunnel::model::State;
namespace prometheus = platform::prometheus;

// Returns the value of the first metric in the family that carries the label value, whatever that
// label's key is. A missing family or label gives 0, the same as a counter that was never raised,
// so callers use a fresh registry and expect a nonzero value.
double Counted(const prometheus::Registry& reg, const std::string& name, const std::string& label) {
  for (const auto& f : reg.Gather().Families) {
    if (f.Name != name) continue;
    for (const auto& m : f.Metrics)
      for (const auto& l : m.Labels)
        if (l.Value == label) return m.Value;
  }
  return 0;
}

// The wrapped cases matter most: the typed error sits below a plain message, so both functions
// have to walk the error chain instead of looking at the outermost error. An error of no known
// type falls back to "error".
TEST(ConnectResultTest, TheFirstKnownRefusalInTheChainNamesTheResult) {
  struct Case {
    std::string Name;
    Error Err;
    std::string WantResult;
    std::string WantReason;
  };
  std::vector<Case> cases = {
      {"denied", Error::Make<tunnel::client::DeniedError>(403, "no", "quota_exceeded"), "denied", "quota_exceeded"},
      {"denied, wrapped", Errorf("failed to create reverse tunnel: %w",
                                 Error::Make<tunnel::client::DeniedError>(401, "no", "")),
       "denied", ""},
      {"rate limited", Error::Make<tunnel::client::RateLimitError>("slow down", std::nullopt), "rate_limited", ""},
      {"server error", Error::Make<tunnel::client::ServerError>(503, "busy", std::nullopt), "server_error", ""},
      {"rejected, with its reason", Errorf("x: %w", Error::Make<tunnel::client::ConfigurationError>(400, "bad", "bad_name")),
       "rejected", "bad_name"},
      {"anything else", Error("connection refused"), "error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ConnectResult(c.Err), c.WantResult);
    EXPECT_EQ(ErrorReason(c.Err), c.WantReason);
  }
}

// The clock, registry and log writer are shared with the manager, so a test can go on reading them
// while the manager writes. Events is declared after M and therefore destroyed before it, which
// matters because the recorder is built from a reference to the manager.
struct Harness {
  std::shared_ptr<RefusingEndpoint> Endpoint;
  std::shared_ptr<HeldClock> Clock = std::make_shared<HeldClock>();
  std::shared_ptr<prometheus::Registry> Metrics = std::make_shared<prometheus::Registry>();
  std::shared_ptr<platform::log::testing::CaptureWriter> Logs = std::make_shared<platform::log::testing::CaptureWriter>();
  ManagerServicePtr M;
  std::unique_ptr<EventRecorder> Events;

  // The records with the message, as text fields.
  std::vector<std::map<std::string, std::string>> Records(std::string_view message) const {
    std::vector<std::map<std::string, std::string>> out;
    // The count comes first because at() throws on a record that has no message field.
    for (auto& r : Logs->TextRecords())
      if (r.count("message") && r.at("message") == message) out.push_back(r);
    return out;
  }
  bool Logged(std::string_view message) const { return !Records(message).empty(); }
};

// On false, M and Events are still null, so the caller has to check the answer before it touches
// the harness. The recorder is attached here, before a test can add a tunnel, so that the
// "registered" event is recorded too.
asio::awaitable<bool> Make(Harness* h, std::string answer) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = RefusingEndpoint::Start(ex, std::move(answer));
  if (!endpoint.has_value()) co_return false;
  h->Endpoint = *endpoint;
  // Two clocks are replaced: the held one takes the manager's waits between attempts, where tests
  // read them, and the instant one takes the waits of the tunnel client.
  h->M = NewTunnelManagerService(ex, {WithServiceLogger(platform::log::Logger(h->Logs)), WithMetricsRegisterer(h->Metrics),
                                      WithRetryClock(h->Clock), WithClientRetryClock(std::make_shared<InstantClock>()),
                                      WithProxy(nullptr)});
  h->Events = std::make_unique<EventRecorder>(*h->M, ex);
  co_return true;
}

// A harness whose endpoint refuses with 403, with the reverse tunnel "app" added: the tunnel's
// id, empty when the endpoint did not start.
asio::awaitable<std::string> MakeWithApp(Harness* h) {
  if (!co_await Make(h, Refusal(403, ""))) co_return "";
  auto tunnel = Reverse("app", h->Endpoint->URL());
  // Added but not started: the tests built on this publish the states themselves, so no lifecycle
  // mixes its own events into the sequence.
  h->M->Add({tunnel});
  co_return tunnel->ID();
}

// Stops the manager first, for at most five seconds, and then drops the recorder and closes the
// endpoint. The manager itself stays alive, so a test can still ask for a tunnel's state after
// this returns.
asio::awaitable<void> Finish(Harness* h) {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  Status stopped = co_await h->M->StopAll(ctx);
  cancel();
  EXPECT_TRUE(stopped.has_value());
  h->Events.reset();
  h->Endpoint->Close();
}

// Each kind of refusal: the states of the attempt, the delay before the next one, the reason
// and the count by result.
struct RefusalCase {
  std::string Name;
  std::string Answer;
  // The label value under which the attempt is expected in agent_tunnel_connect_total.
  std::string Result;
  std::optional<Duration> min_wait, max_wait;  // none: the lifecycle ends, no wait
  // When empty, no reason event is expected after the retry event.
  std::string Reason;
};

// Equal bounds pin the wait exactly: with Retry-After: 7 the wait must be both at least and at
// most 7 s. The denial gives a range, since its delay is not a single fixed number.
std::vector<RefusalCase> RefusalCases() {
  return {
      {"a denial waits minutes and keeps the server's reason", Refusal(403, R"({"reason":"quota_exceeded"})"),
       "denied", 5 * Minute, 20 * Minute, "quota_exceeded"},
      {"a rate limit waits as asked", Refusal(429, "", "Retry-After: 7\r\n"), "rate_limited", 7 * Second, 7 * Second,
       ""},
      {"unavailable waits as asked", Refusal(503, "", "Retry-After: 9\r\n"), "server_error", 9 * Second, 9 * Second,
       ""},
      {"a rejection ends the lifecycle with its reason", Refusal(400, R"({"reason":"bad_name"})"), "rejected",
       std::nullopt, std::nullopt, "bad_name"},
  };
}

BRINMOR_CO_TEST_LIMIT(ManagerServiceTest, RefusedAttempts, 60 * Second) {
  std::vector<RefusalCase> cases = RefusalCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new harness for every case, so that the request count and the connect counter start from
    // zero.
    Harness h;
    bool made = co_await Make(&h, c.Answer);
    BRINMOR_CO_ASSERT(made);
    auto tunnel = Reverse("app", h.Endpoint->URL());
    h.M->Add({tunnel});
    const std::string id = tunnel->ID();
    h.M->StartAll(Background());
    if (c.min_wait) {
      // The wait is requested after the attempt has failed, so receiving it also tells the test
      // that the attempt is over.
      std::optional<Duration> wait = co_await Next(h.Clock->Waits(), 10 * Second);
      BRINMOR_CO_ASSERT(wait.has_value());
      EXPECT_GE(*wait, *c.min_wait);
      EXPECT_LE(*wait, *c.max_wait);
      // Six events for a refusal without a reason. The denial adds "closed reason=quota_exceeded"
      // as the seventh, and the size of the list tells the recorder how many events to wait for.
      std::vector<std::string> want = Seq("registered,connecting,failed,closing,closed,closed retry");
      if (!c.Reason.empty()) want.push_back("closed reason=" + c.Reason);
      std::vector<std::string> got = co_await h.Events->Of(id, want.size());
      EXPECT_EQ(got, want);
      // Between attempts the tunnel is closed but its lifecycle goes on, so it still counts as
      // running.
      EXPECT_TRUE(h.M->IsTunnelRunning(id));
      // Some time has passed since the retry was scheduled, so the remaining time is a little
      // shorter than the wait. One second of slack covers that: for the 7 s case more than 6 s
      // must be left.
      auto due = h.M->TunnelNextRetryAt(id).Point() - std::chrono::system_clock::now();
      EXPECT_GT(due, std::chrono::duration_cast<std::chrono::system_clock::duration>((*c.min_wait - Second).Chrono()));
      // The state itself is closed here, as checked below, yet the user is shown a tunnel that is
      // still trying to connect.
      EXPECT_EQ(UserStateString(h.M->TunnelCurrentState(id), true), "connecting");
    } else {
      // Wait succeeds although the tunnel failed for good: the failure is reported through the
      // reason, the events and the log, not through this status.
      Status ended = co_await h.M->Wait(Background());
      EXPECT_TRUE(ended.has_value());
      // Five states and the reason make six events; there is no "closed retry" among them because
      // no further attempt is planned.
      std::vector<std::string> got = co_await h.Events->Of(id, 6);
      std::vector<std::string> want = Seq("registered,connecting,failed,closing,closed");
      want.push_back("closed reason=" + c.Reason);
      EXPECT_EQ(got, want);
      EXPECT_FALSE(h.M->IsTunnelRunning(id));
      EXPECT_TRUE(h.M->TunnelNextRetryAt(id).IsZero());
      EXPECT_TRUE(h.Logged("tunnel lifecycle ended with error"));
      // A single request shows that the rejection was not retried.
      EXPECT_EQ(h.Endpoint->Requests(), 1);
    }
    EXPECT_EQ(h.M->TunnelReason(id), c.Reason);
    EXPECT_EQ(h.M->TunnelCurrentState(id), State::kClosed);
    EXPECT_EQ(Counted(*h.Metrics, "agent_tunnel_connect_total", c.Result), 1.0);
    co_await Finish(&h);
    // Stopped: not running, no retry due.
    EXPECT_FALSE(h.M->IsTunnelRunning(id));
    EXPECT_TRUE(h.M->TunnelNextRetryAt(id).IsZero());
  }
}

// Counts matches that do not overlap, as each search resumes after the previous match: "aa" occurs
// once in "aaa". The part must not be empty, or the search would never advance.
size_t Occurrences(std::string_view line, std::string_view part) {
  size_t n = 0;
  for (size_t at = line.find(part); at != std::string_view::npos; at = line.find(part, at + part.size())) ++n;
  return n;
}

// Each line of `message` names the tunnel "app" of type tcp at `endpoint` once per field.
void ExpectTheTunnelNamedOnce(const std::vector<std::string>& lines, const std::string& endpoint) {
  // The last message comes from giving up on a permanent error, so the caller needs a refusal that
  // ends the lifecycle.
  const std::vector<std::string> messages = {"creating reverse tunnel", "failed to create reverse tunnel",
                                             "aborting retry loop due to permanent error"};
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"tunnel_type", "tcp"}, {"tunnel_name", "app"}, {"tunnel_endpoint", endpoint}};
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    size_t seen = 0;
    for (const std::string& line : lines) {
      // The raw text is searched instead of a parsed record, because parsing into an object would
      // hide a key that was written twice.
      if (line.find("\"message\":\"" + message + "\"") == std::string::npos) continue;
      ++seen;
      for (const auto& [key, value] : fields) {
        // Two counts are needed: the first finds a repeated key even when its second value
        // differs, the second makes sure that the one value present is the expected one.
        EXPECT_EQ(Occurrences(line, "\"" + key + "\":"), 1u) << line;
        EXPECT_EQ(Occurrences(line, "\"" + key + "\":\"" + value + "\""), 1u) << line;
      }
    }
    // Without this a message that was never logged would pass, as the loop above would have had
    // nothing to check.
    EXPECT_GE(seen, 1u);
  }
}

// The lines of one tunnel, from the tunnel client and from the manager's retry loop alike, name
// the tunnel once each: the record is JSON, and a key written twice is a broken record.
BRINMOR_CO_TEST_LIMIT(ManagerServiceTest, TunnelLinesNameTheirTunnelOnce, 30 * Second) {
  Harness h;
  // A 400 ends the lifecycle by itself, which produces the "aborting retry loop" line and lets the
  // Wait below return without a stop.
  bool made = co_await Make(&h, Refusal(400, R"({"reason":"bad_name"})"));
  BRINMOR_CO_ASSERT(made);
  const std::string endpoint = h.Endpoint->URL();
  auto tunnel = Reverse("app", endpoint);
  h.M->Add({tunnel});
  h.M->StartAll(Background());
  Status ended = co_await h.M->Wait(Background());
  EXPECT_TRUE(ended.has_value());
  co_await Finish(&h);
  ExpectTheTunnelNamedOnce(h.Logs->Lines(), endpoint);
}

// Lets the first `free` waits pass at once, each recorded, and holds every later one until its
// context ends.
class FirstWaitsClock final : public tunnel::model::RetryClock {
 public:
  explicit FirstWaitsClock(size_t free) : free_(free) {}
  TimePoint Now() const override { return Clock::now(); }
  // The duration is sent before anything is awaited, so the test sees a held wait as well as those
  // that pass. A held wait returns the error of its context, which is how stopping the manager
  // gets out of it.
  asio::awaitable<Status> Sleep(Context ctx, Duration d) override {
    (void)waits_.TrySend(d);
    if (free_ > 0) {
      --free_;
      co_return Ok();
    }
    Error done = co_await WaitDone(ctx);
    co_return done;
  }
  const common::pubsub::Chan<Duration>& Waits() const { return waits_; }

 private:
  // How many more waits may pass at once; at zero every further wait is held.
  size_t free_;
  // The send does not wait for a reader and its result is dropped, so the buffer has to be larger
  // than the number of waits a test provokes.
  common::pubsub::Chan<Duration> waits_ = common::pubsub::Chan<Duration>::Make(64);
};

// While the server cannot be reached, the waits grow as the retry policy says: from 100 ms, at
// most doubling, up to 30 s (here at the top of each jitter range); every failure says when the
// next attempt comes.
BRINMOR_CO_TEST_LIMIT(ManagerServiceTest, DuringAnOutageTheWaitsGrowAndEachNamesTheNextAttempt, 30 * Second) {
  // Enough to reach the cap and stay there: doubling from 100 ms gives 25.6 s at index 8 and would
  // give 51.2 s at index 9, so indexes 9 to 11 are held to 30 s.
  constexpr size_t kWaits = 12;
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port; listening and then closing yields an address with no
  // listener behind it.
  auto gone = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT(gone.has_value());
  const std::string endpoint = "http://" + (*gone)->Address().Address + "/brinmor/https";
  (*gone)->Close();  // nothing answers there: every attempt is refused
  // Eleven waits pass and the twelfth is held, so the retry loop stands still until StopAll while
  // the test collects its twelve durations.
  auto clock = std::make_shared<FirstWaitsClock>(kWaits - 1);
  auto logs = std::make_shared<platform::log::testing::CaptureWriter>();
  platform::log::testing::ScopedLogState log_state;
  platform::log::SetTimeFieldFormat(platform::log::TimeFormat::RFC3339);
  // A wall clock that stands still: each line's next attempt is its own wait from this instant.
  const std::chrono::system_clock::time_point wall_now{std::chrono::seconds(1'700'000'000)};
  // The fixed random value puts every wait just below the top of its jitter range, which makes the
  // growth predictable enough to check within one percent.
  ManagerServicePtr m = NewTunnelManagerService(
      ex, {WithServiceLogger(platform::log::Logger(logs)), WithRetryClock(clock),
           WithClientRetryClock(std::make_shared<InstantClock>()), WithRetryRandom([] { return 0.999999; }),
           WithWallClock([wall_now] { return wall_now; }), WithProxy(nullptr)});
  m->Add({Reverse("app", endpoint)});
  m->StartAll(Background());
  std::vector<Duration> waits;
  for (size_t i = 0; i < kWaits; ++i) {
    std::optional<Duration> wait = co_await Next(clock->Waits(), 10 * Second);
    BRINMOR_CO_ASSERT(wait.has_value());
    waits.push_back(*wait);
  }
  auto [stop_ctx, cancel] = WithTimeout(Background(), 5 * Second);
  Status stopped = co_await m->StopAll(stop_ctx);
  cancel();
  EXPECT_TRUE(stopped.has_value());

  for (size_t k = 0; k < waits.size(); ++k) {
    SCOPED_TRACE(k);
    // The upper bound doubles with the index: 100 ms at 0, 800 ms at 3, and 30 s from 9 on.
    const Duration bound = std::min(Duration(100 * Millisecond) * (int64_t{1} << k), Duration(30 * Second));
    EXPECT_LE(waits[k], bound);
    // 99 percent of the bound in whole nanoseconds: for 100 ms, 100,000,000 / 100 * 99 is 99 ms.
    EXPECT_GE(waits[k], Duration(bound.Nanoseconds() / 100 * 99));
  }
  std::vector<nlohmann::ordered_json> told = logs->WithMessage("tunnel connection failed; retrying");
  EXPECT_GE(told.size(), kWaits);
  // The loop below indexes the records directly, so the test has to end here if there are too few.
  BRINMOR_CO_ASSERT(told.size() >= kWaits);
  for (size_t k = 0; k < kWaits; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(told[k]["level"], "warn");
    EXPECT_EQ(told[k]["tunnel_name"], "app");
    // retry_in is a number of milliseconds with fractions: a wait of 250,000,000 ns is logged as
    // 250.
    EXPECT_DOUBLE_EQ(told[k]["retry_in"].get<double>(), static_cast<double>(waits[k].Nanoseconds()) / 1e6);
    EXPECT_EQ(told[k]["next_retry_at"],
              platform::log::FormatTime(wall_now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                       waits[k].Chrono())));
  }
}

// A plain void function because ASSERT_FALSE leaves with a bare return, which a coroutine body
// does not allow. That early exit also keeps error() from being called on a success.
void ExpectError(const Status& got, const std::string& want, const Sentinel& sentinel) {
  ASSERT_FALSE(got.has_value()) << want;
  EXPECT_EQ(got.error().Message(), want);
  EXPECT_TRUE(got.error().Is(sentinel));
}

BRINMOR_CO_TEST_LIMIT(ManagerServiceTest, OperationsAnswerTheirErrors, 60 * Second) {
  Harness h;
  bool made = co_await Make(&h, Refusal(403, ""));
  BRINMOR_CO_ASSERT(made);
  auto early = Reverse("early", h.Endpoint->URL());
  // The call before StartAll must fail and also leave nothing behind, hence the check for an empty
  // id list.
  Result<std::string> before = co_await h.M->CreateAndStartTunnel(early);
  BRINMOR_CO_ASSERT(!before.has_value());
  EXPECT_TRUE(before.error().Is(ErrManagerNotStarted));
  EXPECT_TRUE(h.M->TunnelIDs().empty());
  // The id is unknown as well, so this shows that the check for a started manager comes before the
  // lookup.
  Status start_early = h.M->StartTunnel("whatever");
  EXPECT_TRUE(start_early.error().Is(ErrManagerNotStarted));

  auto idle = Reverse("idle", h.Endpoint->URL());
  h.M->Add({idle});
  h.M->StartAll(Background());
  const std::string idle_id = idle->ID();
  // From here on the tunnel is parked between two attempts: running, with one request made.
  std::optional<Duration> first_wait = co_await Next(h.Clock->Waits(), 10 * Second);
  BRINMOR_CO_ASSERT(first_wait.has_value());

  ExpectError(h.M->StartTunnel("nope"), "tunnel not found: nope", ErrTunnelNotFound);
  ExpectError(h.M->StopTunnel("nope"), "tunnel not found: nope", ErrTunnelNotFound);
  ExpectError(h.M->RemoveTunnel("nope"), "tunnel not found: nope", ErrTunnelNotFound);
  ExpectError(h.M->StartTunnel(idle_id), "tunnel is already running: " + idle_id, ErrTunnelAlreadyRunning);

  // Stopping does not wait: until the lifecycle has ended the tunnel still runs.
  Status stopped = h.M->StopTunnel(idle_id);
  EXPECT_TRUE(stopped.has_value());
  Status restart = h.M->StartTunnel(idle_id);
  BRINMOR_CO_ASSERT(!(restart.has_value()));
  EXPECT_TRUE(restart.error().Is(ErrTunnelAlreadyRunning));
  EXPECT_TRUE(h.M->IsTunnelRunning(idle_id));
  // Returns once no lifecycle runs, although the manager has not been stopped and still knows the
  // tunnel.
  Status ended = co_await h.M->Wait(Background());
  EXPECT_TRUE(ended.has_value());
  EXPECT_FALSE(h.M->IsTunnelRunning(idle_id));
  Status not_running = h.M->StopTunnel(idle_id);
  EXPECT_EQ(not_running.error().Message(), "tunnel is not running: " + idle_id);
  EXPECT_TRUE(not_running.error().Is(ErrTunnelIsNotRunning));
  // Startable again; the new lifecycle runs a new attempt.
  Status again = h.M->StartTunnel(idle_id);
  EXPECT_TRUE(again.has_value());
  std::optional<Duration> second_wait = co_await Next(h.Clock->Waits(), 10 * Second);
  EXPECT_TRUE(second_wait.has_value());
  // One request from each of the two lifecycles, as neither gets past its first wait.
  EXPECT_EQ(h.Endpoint->Requests(), 2);

  // A tunnel that is not running is removed at once; a running one is stopped and removed. Each
  // removal (and no failed one) calls the removal hook, which lists of tunnels follow since no
  // event announces it.
  std::vector<size_t> left_at_hook;
  // The hook calls back into the manager, so the sizes show what the list holds at that moment.
  // Removing "other" leaves 1, the failed removal adds no entry, and removing the idle tunnel
  // leaves 0.
  h.M->SetOnRemove([&] { left_at_hook.push_back(h.M->TunnelIDs().size()); });
  auto other = Reverse("other", h.Endpoint->URL());
  h.M->Add({other});
  Status removed_idle = h.M->RemoveTunnel(other->ID());
  EXPECT_TRUE(removed_idle.has_value());
  ExpectError(h.M->RemoveTunnel("nope"), "tunnel not found: nope", ErrTunnelNotFound);
  Status removed_running = h.M->RemoveTunnel(idle_id);
  EXPECT_TRUE(removed_running.has_value());
  EXPECT_TRUE(h.M->TunnelIDs().empty());
  EXPECT_EQ(left_at_hook, (std::vector<size_t>{1, 0})) << "called after each removal, with the tunnel gone";
  // The hook refers to a local vector that is destroyed before the harness, so it must not stay
  // installed.
  h.M->SetOnRemove({});
  // RemoveTunnel returned without being awaited; this lets the lifecycle of the tunnel that was
  // running come to its end.
  Status gone = co_await h.M->Wait(Background());
  EXPECT_TRUE(gone.has_value());

  // CreateAndStartTunnel once started.
  auto late = Reverse("late", h.Endpoint->URL());
  Result<std::string> created = co_await h.M->CreateAndStartTunnel(late);
  BRINMOR_CO_ASSERT_OK(created);
  EXPECT_EQ(*created, late->ID());
  EXPECT_TRUE(h.M->IsTunnelRunning(*created));
  co_await Finish(&h);
}

// A tunnel removed while its lifecycle still reports: nothing more is published for it.
BRINMOR_CO_TEST_LIMIT(ManagerServiceTest, NoEventAfterRemoval, 30 * Second) {
  Harness h;
  const std::string id = co_await MakeWithApp(&h);
  BRINMOR_CO_ASSERT(!id.empty());
  h.M->PublishState(id, State::kConnecting);
  Status removed = h.M->RemoveTunnel(id);
  EXPECT_TRUE(removed.has_value());
  // These four calls stand for a lifecycle that has not noticed the removal yet, one for each kind
  // of report.
  h.M->PublishState(id, State::kConnected);
  h.M->PublishReason(id, "why");
  h.M->PublishRetryDelay(id, Second);
  h.M->PublishServerReady(id);
  // A marker of another tunnel shows when everything before it has been published.
  auto marker = Reverse("marker", h.Endpoint->URL());
  h.M->Add({marker});
  // One event is enough, as adding the marker publishes its "registered".
  std::vector<std::string> marked = co_await h.Events->Of(marker->ID(), 1);
  BRINMOR_CO_ASSERT(marked.size() == 1);
  std::vector<std::string> got = h.Events->Described(id);
  EXPECT_EQ(got, Seq("registered,connecting"));
  co_await Finish(&h);
}

BRINMOR_CO_TEST_LIMIT(ManagerServiceTest, ReasonsAndRefusedMoves, 30 * Second) {
  Harness h;
  const std::string id = co_await MakeWithApp(&h);
  BRINMOR_CO_ASSERT(!id.empty());
  h.M->ClearReason(id);              // nothing recorded: no event
  h.M->PublishReason(id, "");        // empty: nothing
  h.M->PublishState(id, State::kClosing);  // refused from registered: logged, no event
  // Setting a reason and clearing it each publish an event that repeats the current state, first
  // with the reason and then without it.
  h.M->SyncReason(id, "waiting_for_identity");
  h.M->SyncReason(id, "");
  h.M->PublishState(id, State::kConnecting);
  std::vector<std::string> got = co_await h.Events->Of(id, 4);
  // The first three calls add nothing to this list. That "connecting" is still accepted at the end
  // shows that the refused move left the state at registered.
  EXPECT_EQ(got, Seq("registered,registered reason=waiting_for_identity,registered,connecting"));
  EXPECT_TRUE(h.Logged("invalid tunnel state transition"));
  EXPECT_EQ(h.M->TunnelReason(id), "");
  co_await Finish(&h);
}

BRINMOR_CO_TEST_LIMIT(ManagerServiceTest, ABadEndpointEndsTheLifecycleWithoutAnAttempt, 30 * Second) {
  Harness h;
  bool made = co_await Make(&h, Refusal(403, ""));
  BRINMOR_CO_ASSERT(made);
  // The bracket of the IPv6 host is never closed, so the URL cannot be parsed.
  auto tunnel = Reverse("app", "http://[::1");
  h.M->Add({tunnel});
  h.M->StartAll(Background());
  Status ended = co_await h.M->Wait(Background());
  EXPECT_TRUE(ended.has_value());
  EXPECT_FALSE(h.M->IsTunnelRunning(tunnel->ID()));
  // The client could not be built, so the tunnel never moved on to connecting.
  EXPECT_EQ(h.M->TunnelCurrentState(tunnel->ID()), State::kRegistered);
  auto lines = h.Records("failed to create tunnel client");
  // Exactly one record: the failure is not retried, and lines[0] below exists.
  BRINMOR_CO_ASSERT((lines.size()) == (1u));
  EXPECT_TRUE(lines[0]["error"].starts_with("failed to parse tunnel endpoint URL: ")) << lines[0]["error"];
  EXPECT_EQ(lines[0]["tunnel_id"], tunnel->ID());
  co_await Finish(&h);
}

// A token source that answers only when the test says so, whatever its context.
class HeldTokens final : public auth::TokenSource {
 public:
  // The context is ignored on purpose, so cancelling the lifecycle does not unblock it. Setting
  // entered first tells the test that the call is now stuck, and once released it ends in an error
  // instead of a token.
  asio::awaitable<Result<auth::Token>> Token(Context) override {
    entered.Set();
    Status released = co_await release.Wait(Background());
    (void)released;
    co_return Error("no token");
  }
  brinmor::Event entered;
  brinmor::Event release;
};

BRINMOR_CO_TEST_LIMIT(ManagerServiceTest, StopAllGivesUpAtItsDeadline, 30 * Second) {
  auto ex = co_await asio::this_coro::executor;
  auto tokens = std::make_shared<HeldTokens>();
  auto endpoint = RefusingEndpoint::Start(ex, Refusal(403, ""));
  BRINMOR_CO_ASSERT_OK(endpoint);
  auto m = NewTunnelManagerService(
      ex, {WithProxy(nullptr), WithServiceLogger(platform::log::Logger()),
           WithTokenSourceFactory([tokens](Context) -> auth::TokenSourcePtr { return tokens; })});
  auto tunnel = Reverse("app", (*endpoint)->URL());
  m->Add({tunnel});
  m->StartAll(Background());
  // StopAll must not be called before the lifecycle is inside the token source, or it could finish
  // in time and the deadline would not be tested.
  Status entered = co_await tokens->entered.Wait(Background());
  BRINMOR_CO_ASSERT_OK(entered);
  auto [ctx, cancel] = WithTimeout(Background(), 100 * Millisecond);
  Status stopped = co_await m->StopAll(ctx);
  cancel();
  BRINMOR_CO_ASSERT(!(stopped.has_value()));
  EXPECT_EQ(stopped.error().Message(), "timeout waiting for tunnels to stop: context deadline exceeded");
  // Giving up on the wait does not forget the tunnel.
  EXPECT_EQ(m->TunnelIDs().size(), 1u);
  // The stop request outlives the StopAll that gave up: once the source returns, the lifecycle
  // ends instead of trying again.
  tokens->release.Set();
  Status ended = co_await m->Wait(Background());
  EXPECT_TRUE(ended.has_value());
  EXPECT_FALSE(m->IsTunnelRunning(tunnel->ID()));
  (*endpoint)->Close();
}

BRINMOR_CO_TEST_LIMIT(ManagerServiceTest, TwoStreamsSeeEveryEventAndEndWithTheirContext, 30 * Second) {
  auto ex = co_await asio::this_coro::executor;
  auto m = NewTunnelManagerService(ex, {WithServiceLogger(platform::log::Logger())});
  auto [one_ctx, stop_one] = WithCancel(Background());
  auto [two_ctx, stop_two] = WithCancel(Background());
  // Both streams are opened before any tunnel is added, so they see the "registered" events as
  // well.
  common::pubsub::Chan<StateEvent> one = m->TypedEvents(one_ctx);
  common::pubsub::Chan<StateEvent> two = m->TypedEvents(two_ctx);
  std::vector<TunnelConfigPtr> configs;
  for (int i = 0; i < 5; ++i) configs.push_back(Reverse(Sprintf("t%d", i), "http://127.0.0.1:1/"));
  m->Add(configs);
  for (const auto& c : configs) m->PublishState(c->Base().ID(), State::kConnecting);
  std::vector<std::string> seen_one, seen_two;
  // Five tunnels with two events each make ten events per stream.
  for (int i = 0; i < 10; ++i) {
    std::optional<StateEvent> a = co_await Next(one, 5 * Second);
    BRINMOR_CO_ASSERT(a.has_value());
    seen_one.push_back(a->Config->Base().Name() + " " + Describe(*a));
    std::optional<StateEvent> b = co_await Next(two, 5 * Second);
    BRINMOR_CO_ASSERT(b.has_value());
    seen_two.push_back(b->Config->Base().Name() + " " + Describe(*b));
  }
  // All the "registered" events come before the first "connecting", as the five tunnels were added
  // in one call before any state was published.
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) want.push_back(Sprintf("t%d registered", i));
  for (int i = 0; i < 5; ++i) want.push_back(Sprintf("t%d connecting", i));
  EXPECT_EQ(seen_one, want);
  EXPECT_EQ(seen_two, want);
  // Released with its context: the stream closes; the other still works.
  stop_one();
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  // The error tells the two outcomes apart: a stream left open would run into the five second
  // deadline, a released one reports a closed channel.
  Result<StateEvent> after = co_await one.Receive(ctx);
  cancel();
  BRINMOR_CO_ASSERT(!(after.has_value()));
  EXPECT_TRUE(after.error().Is(common::pubsub::ErrChanClosed));
  // The untyped stream carries the same values, and is released with its context too.
  auto [raw_ctx, stop_raw] = WithCancel(Background());
  common::pubsub::Chan<common::pubsub::Event> raw = m->Events(raw_ctx);
  m->PublishState(configs[0]->Base().ID(), State::kConnected);
  std::optional<StateEvent> still = co_await Next(two, 5 * Second);
  BRINMOR_CO_ASSERT(still.has_value());
  EXPECT_EQ(still->TunnelState, State::kConnected);
  std::optional<common::pubsub::Event> untyped = co_await Next(raw, 5 * Second);
  BRINMOR_CO_ASSERT(untyped.has_value() && untyped->Is<StateEvent>());
  EXPECT_EQ(untyped->As<StateEvent>()->ID, configs[0]->Base().ID());
  stop_raw();
  auto [raw_wait, raw_cancel] = WithTimeout(Background(), 5 * Second);
  Result<common::pubsub::Event> raw_after = co_await raw.Receive(raw_wait);
  raw_cancel();
  BRINMOR_CO_ASSERT(!raw_after.has_value());
  EXPECT_TRUE(raw_after.error().Is(common::pubsub::ErrChanClosed));
  stop_two();
}

// The io_context is never run, so the gauge has to follow Add and PublishState directly, without
// help from a coroutine.
TEST(ManagerServiceTest, TheStateGaugeCountsEveryStateEvenWithNoTunnels) {
  boost::asio::io_context ioc;
  auto reg = std::make_shared<prometheus::Registry>();
  auto m = NewTunnelManagerService(ioc.get_executor(), {WithMetricsRegisterer(reg)});
  // Gathers anew on every call and maps the first label's value, the state, to the number of
  // tunnels in it.
  auto gauge = [&] {
    std::map<std::string, double> out;
    for (const auto& f : reg->Gather().Families)
      if (f.Name == "agent_tunnel_state")
        for (const auto& metric : f.Metrics) out[metric.Labels.at(0).Value] = metric.Value;
    return out;
  };
  // Comparing whole maps requires a series for each of the six states, so one that is left out
  // fails just like a wrong count.
  std::map<std::string, double> zero = {{"registered", 0}, {"connecting", 0}, {"connected", 0},
                                        {"closing", 0},    {"closed", 0},     {"failed", 0}};
  EXPECT_EQ(gauge(), zero);
  auto a = Reverse("a", "http://127.0.0.1:1/"), b = Reverse("b", "http://127.0.0.1:1/");
  m->Add({a, b});
  m->PublishState(b->ID(), State::kConnecting);
  auto want = zero;
  want["registered"] = 1;
  want["connecting"] = 1;
  EXPECT_EQ(gauge(), want);
  // A second manager in the process shares the counter and takes over the gauge.
  auto m2 = NewTunnelManagerService(ioc.get_executor(), {WithMetricsRegisterer(reg)});
  // The first manager still has two tunnels, so all zeros means that the gauge now reads the
  // second one.
  EXPECT_EQ(gauge(), zero);
  m2->Add({Reverse("c", "http://127.0.0.1:1/")});
  want = zero;
  want["registered"] = 1;
  EXPECT_EQ(gauge(), want);
  // With its manager destroyed the gauge reports zeros; it does not go back to the counts of the
  // first manager.
  m2.reset();
  EXPECT_EQ(gauge(), zero);
}

}  // namespace
}  // namespace brinmor::agent::tunnels
