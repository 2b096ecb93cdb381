/*
 * Tests the Basic handler mostly from the outside: an Attempt is sent through Handler::Wrap, and
 * the recorded Answer shows the status, the headers and whether the inner handler was reached. A
 * hand-moved clock makes lockout and window edges exact, down to a nanosecond. The coroutine tests
 * occupy real pools to check that attempts are counted before comparison, and that a full queue or
 * a busy general pool has the intended effect. The last tests call Throttle, ClientKey and
 * ThrottledError directly.
 */
#include "auth/http/basic_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "auth/http/testing/serve.h"
#include "auth/http/testing/users_file.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/proxy.h"
#include "platform/http/recorder.h"

namespace brinmor::auth::http::basic {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using testing::Answer;
namespace phttp = platform::http;

using testing::kSecretHash;  // "secret"
constexpr const char* kOtherHash = "$2y$04$abcdefghijklmnopqrstuu0HtfOlPbTiymk5tcV.3TsFPDd3SYZqu";   // "other"

AuthMap Users() {
  AuthMap users;
  users.AddUserWithHashedPassword("alice", kSecretHash);
  return users;
}

// A clock that the test moves.
struct FakeClock {
  // The time is shared, so Advance also moves it for a throttle that already holds Func's result.
  // It starts well past the epoch, the value an unlocked entry has in LockedUntil.
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(TimePoint() + std::chrono::hours(1000));
  Throttle::ClockFunc Func() const {
    return [now = now] { return *now; };
  }
  // Writes without a lock while pool threads read the time in Admit, so it may be called only when
  // no request is in progress.
  void Advance(Duration d) { *now += d.Chrono(); }
};

struct Attempt {
  std::optional<std::string> authorization;
  std::string remote = "198.51.100.7:4000";
};

// bind_front copies the Handler, but copies share one state, so failures counted in one Send are
// still there for the next. If the request cannot be built, the default Answer comes back and the
// caller's expectations have to catch it.
asio::awaitable<Answer> Send(const Handler& handler, Attempt a) {
  auto r = phttp::NewServerRequest(Background(), "GET", "/");
  if (!r) co_return Answer{};
  r->RemoteAddr = a.remote;
  if (a.authorization) r->Header.Set("Authorization", *a.authorization);
  Answer answer = co_await testing::Serve(std::bind_front(&Handler::Wrap, handler), std::move(*r));
  co_return answer;
}

Answer SendNow(const Handler& handler, Attempt a) { return RunCoroutine(Send(handler, std::move(a))); }

std::string Basic(std::string_view user, std::string_view password) { return phttp::BasicAuth(user, password); }

const std::string kRight = Basic("alice", "secret");
const std::string kWrong = Basic("alice", "guess");

// Comparing the whole list of WWW-Authenticate values also proves that there is exactly one
// challenge. The missing Retry-After tells this answer from the 429 and 503 ones.
void ExpectUnauthorized(const Answer& a, std::string_view realm = kDefaultRealm) {
  EXPECT_EQ(a.Code, 401);
  EXPECT_FALSE(a.Passed);
  EXPECT_EQ(a.Header.Values("WWW-Authenticate"), std::vector<std::string>{"Basic realm=\"" + std::string(realm) + "\""});
  EXPECT_EQ(a.Body, "Unauthorized\n");
  EXPECT_EQ(a.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(a.Header.Has("Retry-After"));
}

// No challenge is expected: WriteFailure returns from its throttle branch before it reaches the
// code that adds one.
void ExpectLocked(const Answer& a, std::string_view retry_after) {
  EXPECT_EQ(a.Code, 429);
  EXPECT_FALSE(a.Passed);
  EXPECT_EQ(a.Header.Get("Retry-After"), retry_after);
  EXPECT_FALSE(a.Header.Has("WWW-Authenticate"));
  EXPECT_EQ(a.Body, "Too Many Requests\n");
}

TEST(BasicHandler, Credentials) {
  FakeClock clock;
  auto handler = NewHandlerWithMap(Users(), ServerConfig{}, Options{clock.Func()});
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    bool admitted;
  };
  // substr(6) drops the six characters of "Basic ", leaving the encoded pair to be put behind
  // another scheme.
  const Case cases[] = {
      {"right password", kRight, true},
      {"scheme in lower case", "basic " + kRight.substr(6), true},
      {"no header", std::nullopt, false},
      {"empty user", Basic("", "secret"), false},
      {"wrong password", kWrong, false},
      {"unknown user", Basic("mallory", "secret"), false},
      {"password of another hash", Basic("alice", "other"), false},
      {"bearer scheme", "Bearer " + kRight.substr(6), false},
      {"not base64", "Basic !!!!", false},
      {"no colon inside", "Basic " + kRight.substr(6, 8), false},
      {"user name is case sensitive", Basic("Alice", "secret"), false},
  };
  // The rows share one handler and one address, so their failures add up. Rows without usable
  // credentials never reach the throttle, and the counted ones stay below the default limit of 10;
  // many more failing rows would turn a 401 into a 429.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = SendNow(*handler, {c.authorization});
    if (c.admitted) {
      EXPECT_EQ(a.Code, 200);
      EXPECT_TRUE(a.Passed);
      EXPECT_EQ(a.Principal, "alice");
    } else {
      ExpectUnauthorized(a);
    }
  }
}

// Calls AuthRequest directly to see the errors that Wrap would turn into the same 401. An unknown
// user gives ErrAuthenticationFailed, while a wrong password passes on the error of the hash
// comparison.
TEST(BasicHandler, AuthRequestErrors) {
  auto handler = NewHandlerWithMap(Users(), ServerConfig{}, Options{});
  struct Case {
    std::optional<std::string> authorization;
    const Sentinel* error;
  };
  const Case cases[] = {
      {std::nullopt, &ErrNoCredentials},
      {Basic("", "x"), &ErrNoCredentials},
      {Basic("mallory", "x"), &ErrAuthenticationFailed},
      {kWrong, &ErrMismatchedHashAndPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error->Text());
    auto r = phttp::NewServerRequest(Background(), "GET", "/");
    ASSERT_TRUE(r.has_value());
    if (c.authorization) r->Header.Set("Authorization", *c.authorization);
    Result<Context> got = RunCoroutine(handler->AuthRequest(*r));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(*c.error)) << got.error().Message();
  }
}

TEST(BasicHandler, TenFailuresLockTheAddressForFiveMinutes) {
  FakeClock clock;
  auto handler = NewHandlerWithMap(Users(), ServerConfig{}, Options{clock.Func()});
  // The failures fall at 0 s to 9 s. The tenth is still answered 401, because Admit checks the
  // lock before counting; its count then locks the address until 309 s. The clock stands at 10 s
  // after the loop, which leaves 299 s.
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    ExpectUnauthorized(SendNow(*handler, {kWrong}));
    clock.Advance(Second);
  }
  // Counting from the tenth failure; a right password is refused without being tested.
  ExpectLocked(SendNow(*handler, {kRight}), "299");
  // Requests without credentials are not throttled.
  ExpectUnauthorized(SendNow(*handler, {std::nullopt}));
  // Another address is not locked.
  EXPECT_EQ(SendNow(*handler, {kRight, "198.51.100.8:4000"}).Code, 200);
  // The same host from another port is.
  ExpectLocked(SendNow(*handler, {kRight, "198.51.100.7:5000"}), "299");
  // Moves the clock from 10 s to 308.8 s; the remaining 0.2 s is rounded up to 1.
  clock.Advance(Duration(298 * Second + 800 * Millisecond));
  ExpectLocked(SendNow(*handler, {kRight}), "1");
  // Exactly 309 s: the lock holds only while now is less than LockedUntil, so the address is open
  // at this instant.
  clock.Advance(200 * Millisecond);
  EXPECT_EQ(SendNow(*handler, {kRight}).Code, 200);
}

TEST(BasicHandler, RetryAfterRoundsUp) {
  FakeClock clock;
  auto handler = NewHandlerWithMap(Users(), ServerConfig{}, Options{clock.Func()});
  // All ten failures happen at the same instant, so the whole five minutes are left afterwards.
  for (int i = 0; i < 10; ++i) (void)SendNow(*handler, {kWrong});
  ExpectLocked(SendNow(*handler, {kWrong}), "300");
  // Leaves 199.999 s, sent as 200. The locked attempts in between do not lengthen the lockout,
  // since Admit or Check refuses them before anything is counted.
  clock.Advance(Duration(100 * Second + Millisecond));
  ExpectLocked(SendNow(*handler, {kWrong}), "200");
  // Now 299.801 s after the lock began: 0.199 s is left and is sent as 1, not 0.
  clock.Advance(Duration(199 * Second + 800 * Millisecond));
  ExpectLocked(SendNow(*handler, {kWrong}), "1");
}

TEST(BasicHandler, ASuccessClearsTheCount) {
  FakeClock clock;
  auto handler = NewHandlerWithMap(Users(), ServerConfig{}, Options{clock.Func()});
  // Without the reset, these three and the nine below would make twelve failures and lock the
  // address.
  for (int i = 0; i < 3; ++i) ExpectUnauthorized(SendNow(*handler, {kWrong}));
  EXPECT_EQ(SendNow(*handler, {kRight}).Code, 200);
  for (int i = 0; i < 9; ++i) ExpectUnauthorized(SendNow(*handler, {kWrong}));
  // This login is the tenth attempt since the reset, so Admit counts it and even sets the lock.
  // RecordSuccess then erases the entry, and the lock goes with it.
  EXPECT_EQ(SendNow(*handler, {kRight}).Code, 200);
}

TEST(BasicHandler, TheWindowIsFixedFromTheFirstFailure) {
  struct Case {
    const char* name;
    Duration gap;  // between the ninth and the tenth failure
    bool locked;
  };
  // The nine failures fall at time zero. Expired compares with "greater than", so a gap of exactly
  // 5 minutes still belongs to the window and makes ten, while one nanosecond more resets the
  // count and the late failure becomes the first.
  const Case cases[] = {
      {"tenth within the window", 4 * Minute, true},
      {"tenth at the window's end still counts", 5 * Minute, true},
      {"tenth after the window starts a new count", 5 * Minute + Nanosecond, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto handler = NewHandlerWithMap(Users(), ServerConfig{}, Options{clock.Func()});
    for (int i = 0; i < 9; ++i) (void)SendNow(*handler, {kWrong});
    clock.Advance(c.gap);
    // This failure gets 401 in each case, even when it sets the lock; only the request after it
    // can show the difference.
    ExpectUnauthorized(SendNow(*handler, {kWrong}));
    Answer next = SendNow(*handler, {kRight});
    EXPECT_EQ(next.Code, c.locked ? 429 : 200);
  }
}

TEST(BasicHandler, ThrottleSettings) {
  struct Case {
    const char* name;
    ThrottleConfig throttle;
    int failures;
    int code_after;  // of a right password after that many failures
    const char* retry_after;
  };
  // The clock stands still within a case, so Retry-After shows the full lockout: 60 for one
  // minute, 300 for the default.
  const Case cases[] = {
      {"disabled: never locks", {.Disabled = true}, 30, 200, ""},
      {"max-failures 3 locks on the third", {.MaxFailures = 3}, 3, 429, "300"},
      {"max-failures 3: two failures do not lock", {.MaxFailures = 3}, 2, 200, ""},
      {"negative max-failures means 10", {.MaxFailures = -1}, 9, 200, ""},
      {"lockout 1m", {.MaxFailures = 2, .Lockout = Minute}, 2, 429, "60"},
      {"negative lockout means 5m", {.MaxFailures = 2, .Lockout = -Minute}, 2, 429, "300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ServerConfig config;
    config.Throttle = c.throttle;
    auto handler = NewHandlerWithMap(Users(), config, Options{clock.Func()});
    for (int i = 0; i < c.failures; ++i) ExpectUnauthorized(SendNow(*handler, {kWrong}));
    // Where one failure is missing to the limit, as with two of 3 or nine of 10, this attempt is
    // itself counted up to the limit by Admit. It still gets 200, because the lock is checked
    // before the count and success erases the entry.
    Answer a = SendNow(*handler, {kRight});
    EXPECT_EQ(a.Code, c.code_after);
    if (c.code_after == 429) ExpectLocked(a, c.retry_after);
  }
}

TEST(BasicHandler, WindowSetting) {
  FakeClock clock;
  ServerConfig config;
  config.Throttle.MaxFailures = 2;
  config.Throttle.Window = 10 * Second;
  auto handler = NewHandlerWithMap(Users(), config, Options{clock.Func()});
  (void)SendNow(*handler, {kWrong});
  // 11 s is more than the 10 s window, so the next failure starts again at one. Without this step
  // it would be the second of two and lock the address.
  clock.Advance(11 * Second);
  (void)SendNow(*handler, {kWrong});
  EXPECT_EQ(SendNow(*handler, {kRight}).Code, 200) << "the first failure fell out of the 10 s window";
}

TEST(BasicHandler, RealmAndAnEarlierHeader) {
  ServerConfig config;
  config.Realm = "ops \"console\"";
  auto handler = NewHandlerWithMap(Users(), config, Options{});
  ExpectUnauthorized(SendNow(*handler, {kWrong}), "ops \"console\"");

  // A header set by an outer layer stays beside ours.
  auto r = phttp::NewServerRequest(Background(), "GET", "/");
  // Built by hand because Send offers no way to set a response header beforehand. The request has
  // no credentials, so WriteFailure runs and must add its challenge behind "Bearer" instead of
  // replacing it.
  ASSERT_TRUE(r.has_value());
  phttp::ResponseRecorder w;
  w.Header().Set("WWW-Authenticate", "Bearer");
  phttp::HandlerPtr wrapped = handler->Wrap(testing::Recorder(std::make_shared<Answer>()));
  RunCoroutine(wrapped->ServeHTTP(w, *r));
  EXPECT_EQ(w.Code(), 401);
  EXPECT_EQ(w.ResultHeader().Values("WWW-Authenticate"),
            (std::vector<std::string>{"Bearer", "Basic realm=\"ops \"console\"\""}));
}

TEST(BasicHandler, SetAuthMapTakesEffectForTheNextRequest) {
  auto handler = NewHandlerWithMap(Users(), ServerConfig{}, Options{});
  const std::string bob = Basic("bob", "other");
  ExpectUnauthorized(SendNow(*handler, {bob}));
  // The published map is const and shared with running requests, so a change is made on a copy,
  // which then replaces it as a whole.
  AuthMap next = *handler->AuthMap();
  next.AddUserWithHashedPassword("bob", kOtherHash);
  handler->SetAuthMap(next);
  Answer a = SendNow(*handler, {bob});
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Principal, "bob");
  EXPECT_TRUE(handler->AuthMap()->UserExists("bob"));
}

TEST(BasicHandler, NewHandlerLoadsTheUsersFile) {
  // The content stays the same throughout, so the file mode alone decides: 0644 is refused with
  // the mode named in the message, and 0600 loads.
  testing::UsersFile users(std::string("alice:") + kSecretHash + "\n", 0644);
  ServerConfig config;
  config.HTPasswdFile = users.Path();
  auto refused = RunCoroutine(NewHandler(Background(), config));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("-rw-r--r--"), std::string::npos) << refused.error().Message();
  users.Chmod(0600);
  auto handler = RunCoroutine(NewHandler(Background(), config));
  ASSERT_TRUE(handler.has_value()) << handler.error().Message();
  EXPECT_EQ(SendNow(**handler, {kRight}).Code, 200);
}

// Both pointers are borrowed, so the caller must keep the handler and the answer alive until the
// task group has finished.
asio::awaitable<void> SendInto(const Handler* handler, Attempt a, Answer* out) {
  *out = co_await Send(*handler, std::move(a));
}

// Work that holds a pool thread until released.
asio::awaitable<void> HoldThread(BlockingPool* pool, std::shared_ptr<Event> started, std::shared_ptr<Event> release) {
  // Setting started tells the caller that the work occupies a thread and is not merely queued. The
  // 10 s limit gives the thread back even if release is never set.
  std::function<Status()> hold = [started, release] {
    started->Set();
    (void)release->WaitBlocking(10 * Second);
    return Ok();
  };
  (void)co_await pool->Run(Background(), hold);
}

// Attempts that arrive together are each counted before their password is compared, so no more
// than the limit ever reach the comparison and the address is locked for the right password too.
BRINMOR_CO_TEST(BasicHandler, ConcurrentAttemptsCannotOutrunTheThrottle) {
  FakeClock clock;
  BlockingPool pool(2);
  auto handler = NewHandlerWithMap(Users(), ServerConfig{}, Options{clock.Func(), &pool});
  // The counter may already have been raised by earlier comparisons, so only the difference is
  // meaningful.
  const uint64_t compared_before = internal::BcryptComparisons();
  std::vector<Answer> answers(61);
  {
    TaskGroup group(co_await asio::this_coro::executor);
    const Attempt wrong{kWrong};
    for (Answer& a : answers) group.Spawn(SendInto(handler.get(), wrong, &a));
    BRINMOR_CO_ASSERT(co_await group.Wait(20 * Second));
  }
  int refused = 0;
  int locked = 0;
  for (const Answer& a : answers) {
    if (a.Code == 401) ++refused;
    if (a.Code == 429) ++locked;
  }
  // The first ten admitted attempts are compared and fail, and the tenth count sets the lock. The
  // other 51 are refused by Check or by Admit, depending on when they get there. Together that is
  // all 61, so none was turned away by a full queue.
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(locked, 51);
  // Shows that the locked attempts cost no hash comparison, which the status codes alone would not
  // prove.
  EXPECT_EQ(internal::BcryptComparisons() - compared_before, 10u);
  Attempt right{kRight};
  Answer after = co_await Send(*handler, right);
  ExpectLocked(after, "300");
}

// Every thread of the process's general pool is taken and more work waits there: a login is
// still answered, from the password pool.
BRINMOR_CO_TEST(BasicHandler, PasswordChecksDoNotWaitBehindOtherBlockingWork) {
  auto handler = NewHandlerWithMap(Users(), ServerConfig{}, Options{});
  auto release = std::make_shared<Event>();
  TaskGroup group(co_await asio::this_coro::executor);
  // Each task gets a started event that nobody waits for, but they share one release, so a single
  // Set frees them all.
  for (int i = 0; i < 8; ++i) group.Spawn(HoldThread(&BlockingPool::Default(), std::make_shared<Event>(), release));
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // all eight are queued

  // The deadline is shorter than the 10 s for which HoldThread may block. A login stuck behind
  // that work would therefore fail at 5 s instead of succeeding late.
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  auto r = phttp::NewServerRequest(ctx, "GET", "/");
  BRINMOR_CO_ASSERT(r.has_value());
  r->Header.Set("Authorization", kRight);
  Result<Context> got = co_await handler->AuthRequest(*r);
  // Released before the group is awaited; otherwise the held threads would run until their own 10
  // s limit.
  release->Set();
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(co_await group.Wait(10 * Second));
}

// With the queue full a request is answered 503 at once, and the attempt, never tried, is not
// counted against the address.
BRINMOR_CO_TEST(BasicHandler, AFullPasswordQueueAnswers503) {
  // One thread and one waiting place. The pool is declared before the handler, which only borrows
  // it and so must be destroyed first.
  BlockingPool pool(1, 1);
  ServerConfig config;
  config.Throttle.MaxFailures = 2;
  auto handler = NewHandlerWithMap(Users(), config, Options{nullptr, &pool});
  auto started = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  TaskGroup group(co_await asio::this_coro::executor);
  group.Spawn(HoldThread(&pool, started, release));
  // Waits until the first task is on the thread. If it were still in the queue, the second task
  // could find the only place taken.
  BRINMOR_CO_ASSERT((co_await started->Wait(Background())).has_value());
  group.Spawn(HoldThread(&pool, std::make_shared<Event>(), release));
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // the queue is full

  Attempt first{kWrong};
  Answer busy = co_await Send(*handler, first);
  EXPECT_EQ(busy.Code, 503);
  EXPECT_FALSE(busy.Passed);
  EXPECT_EQ(busy.Header.Get("Retry-After"), "1");
  EXPECT_FALSE(busy.Header.Has("WWW-Authenticate"));
  EXPECT_EQ(busy.Body, "Service Unavailable\n");
  release->Set();
  // Both tasks must be finished before the next attempts, or these could meet a full queue as
  // well.
  BRINMOR_CO_ASSERT(co_await group.Wait(10 * Second));

  // One failure more would lock had the refused attempt been counted.
  Attempt wrong{kWrong};
  Answer refused = co_await Send(*handler, wrong);
  ExpectUnauthorized(refused);
  Attempt right{kRight};
  Answer admitted = co_await Send(*handler, right);
  EXPECT_EQ(admitted.Code, 200);
}

TEST(Throttle, TableStaysBounded) {
  FakeClock clock;
  ThrottleConfig config;
  // Longer than the 6 minutes skipped at the end, so that the locked entry is still locked then.
  config.Lockout = Hour;
  Throttle throttle(config, clock.Func());
  throttle.RecordFailure("locked");
  // Starts at 1 because "locked" already takes one place, which makes exactly kMaxThrottleEntries.
  // The millisecond between keys gives each its own window start, so the oldest does not depend on
  // map order. The whole loop covers about 10 s, far inside the 5-minute window.
  for (size_t i = 1; i < kMaxThrottleEntries; ++i) {
    clock.Advance(Millisecond);
    throttle.RecordFailure("k" + std::to_string(i));
  }
  ASSERT_EQ(throttle.Entries(), kMaxThrottleEntries);
  // "locked" began first, but locking it starts its window again: k1 is the oldest now.
  for (int i = 1; i < 10; ++i) throttle.RecordFailure("locked");
  ASSERT_FALSE(throttle.Check("locked").has_value());
  clock.Advance(Second);
  // The table is full and nothing has expired, so adding this key pushes out the entry with the
  // earliest window start.
  throttle.RecordFailure("new");
  EXPECT_EQ(throttle.Entries(), kMaxThrottleEntries);
  EXPECT_FALSE(throttle.Check("locked").has_value());
  // k1 went, so its count starts again: nine more failures do not lock it (with its first one
  // kept they would).
  for (int i = 0; i < 9; ++i) throttle.RecordFailure("k1");
  EXPECT_TRUE(throttle.Check("k1").has_value());
  // Bringing k1 back pushed out the next oldest entry in turn, so the size is unchanged.
  EXPECT_EQ(throttle.Entries(), kMaxThrottleEntries);

  // Once the window has passed every unlocked entry is expired, and all go at the next new key.
  clock.Advance(6 * Minute);
  throttle.RecordFailure("fresh");
  EXPECT_EQ(throttle.Entries(), 2u) << "the fresh entry and the locked one";
  EXPECT_FALSE(throttle.Check("locked").has_value());
}

// One throttle serves every event loop: failures counted on several threads at once all count.
TEST(Throttle, CountsEveryFailureFromSeveralThreads) {
  FakeClock clock;
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  ThrottleConfig config;
  // The limit is 4 * 50 = 200, the exact number of failures for "at the limit": a single lost
  // update would leave 199 and no lock.
  config.MaxFailures = kThreads * kEach;
  Throttle throttle(config, clock.Func());
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "own " + std::to_string(t);
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        throttle.RecordFailure("at the limit");
        // Thread 0 leaves out its first round, so this key gets 199 failures. It would lock if one
        // were counted twice.
        if (t > 0 || i > 0) throttle.RecordFailure("one short");
        throttle.RecordFailure(own);
        EXPECT_TRUE(throttle.Check(own).has_value());
      }
      throttle.RecordSuccess(own);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(throttle.Check("at the limit").has_value()) << "a failure was lost";
  EXPECT_TRUE(throttle.Check("one short").has_value());
  // Each thread's own key reached only 50 and was erased by RecordSuccess, which leaves the two
  // shared keys.
  EXPECT_EQ(throttle.Entries(), 2u);
}

// An address that does not split into host and port, such as "@unix", is used whole as the key.
TEST(ClientKey, Forms) {
  struct Case {
    const char* remote;
    const char* key;
  };
  const Case cases[] = {
      {"192.0.2.1:1234", "192.0.2.1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"192.0.2.1", "192.0.2.1"},
      {"@unix", "@unix"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientKey(c.remote), c.key) << c.remote;
}

// The error must answer both ways of asking: Is finds the sentinel, and As yields the detail whose
// RetryAfter WriteFailure needs for its header.
TEST(ThrottledError, MatchesItsSentinel) {
  Error err = NewThrottledError(3 * Second);
  EXPECT_EQ(err.Message(), "too many failed login attempts");
  EXPECT_TRUE(err.Is(ErrTooManyFailedLogins));
  ASSERT_NE(err.As<ThrottledError>(), nullptr);
  EXPECT_EQ(err.As<ThrottledError>()->RetryAfter, 3 * Second);
}

}  // namespace
}  // namespace brinmor::auth::http::basic
