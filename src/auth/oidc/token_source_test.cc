/*
 * Checks how tokens are obtained, stored, refreshed and chosen, against local fakes: a device
 * sign-in saved to files, refreshes of a stored token, retries while there is no token yet, and
 * the choice of a source from configuration. The file tests get a refresh token from the fake
 * issuer through a client, write it to a temporary file beside an access token of their own, then
 * ask a source for a token. Whether a refresh took place is read from the issuer's recorded
 * requests. Time moves through an injected clock or an expiry set in the past. Steps within a test
 * build on each other, since file, clock and issuer state carry over.
 */
#include "auth/oidc/token_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "auth/oidc/client.h"
#include "auth/oidc/testing/callers.h"
#include "auth/oidc/testing/env.h"
#include "auth/oidc/token_file.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/words.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/base/wait_group.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/net/loops.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"
#include "test/fakes/issuer.h"
#include "test/fakes/platform_identity.h"

namespace brinmor::auth::oidc {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using brinmor::testing::RunCoroutine;
using brinmor::testing::Words;
using test::fakes::Issuer;
using test::fakes::PlatformIdentity;
using ::testing::HasSubstr;

// A wall clock that runs with the system's, plus an offset in seconds. The offset is shared, so
// copies of a Clock and the functions it hands out move together.
struct Clock {
  std::shared_ptr<std::atomic<int64_t>> Offset = std::make_shared<std::atomic<int64_t>>(0);
  // The lambda holds its own reference to the offset, so it stays valid after the Clock is gone
  // and sees an Advance made after it was handed out. That is how a source built early in a test
  // notices time passing.
  auth::WallClock Fn() const {
    return [o = Offset] { return auth::SystemNow() + std::chrono::seconds(o->load()); };
  }
  // Const because it changes the shared number and not the pointer; atomic because the clock
  // function may be read on another thread.
  void Advance(int64_t s) const { *Offset += s; }
};

// The pauses a client asked for, in order, so that a test can check the polling rhythm.
struct Waits {
  std::vector<Duration> Seen;
};
// Stands in for the wait between polls: it notes the duration and returns success at once, so 30
// seconds of polling take no real time. The shared pointer is taken by value, which keeps the list
// alive while the coroutine runs.
asio::awaitable<Status> RecordWait(std::shared_ptr<Waits> w, Context, Duration d) {
  w->Seen.push_back(d);
  co_return Status();
}

ClientOptions Loopback() {
  ClientOptions o;
  o.HTTP = test::fakes::LoopbackClient();
  return o;
}

// The fake issuer, serving for the whole test.
using DeviceSignInTest = brinmor::testing::FakeFixture<Issuer>;
using FileTokenSourceTest = brinmor::testing::FakeFixture<Issuer>;

// The agent's sign-in: a device flow through "authorization_pending" and "slow_down", its token
// saved to a YAML and a JSON token file, mode 0600; another extension is refused.
BRINMOR_CO_TEST_F(DeviceSignInTest, PendingSlowDownThenSavedAsYAMLAndJSON) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  idp.SetDeviceAnswer({{"verification_uri_complete", idp.URL() + "/activate?code=WDJB-MJHT"}});
  // Three refusals are queued, so the fourth poll is the first that can get a token.
  idp.QueueTokenErrors(Words("authorization_pending slow_down authorization_pending"));

  ClientConfig config;
  config.URL = idp.URL();
  config.ClientID = "agent";
  ClientOptions options = Loopback();
  auto waits = std::make_shared<Waits>();
  // Binds the list as the first argument, which leaves the context and duration for the client to
  // pass.
  options.PollWait = std::bind_front(&RecordWait, waits);
  auto shown = std::make_shared<std::string>();
  // The text goes into a shared string because the callback is stored in the client's options and
  // may outlive this scope's locals; the test compares it after the flow ends.
  options.DeviceUI = [shown](const platform::oauth2::DeviceAuthResponse& a) {
    *shown = DeviceCodeText(a);
    return Status();
  };
  auto client = co_await NewClientFromConfig(Background(), config, options);
  BRINMOR_CO_ASSERT_OK(client);
  auto t = co_await (*client)->DeviceToken(Background(), Words("openid offline_access"));
  BRINMOR_CO_ASSERT_OK(t);
  EXPECT_EQ(*shown, "Go to " + idp.URL() + "/activate?code=WDJB-MJHT\n");
  // There is one wait before each of the four polls. The first two last 5 s; slow_down, the answer
  // to the second poll, adds 5 s, and the larger interval stays in force after the next
  // authorization_pending: 5, 5, 10, 10.
  EXPECT_EQ(waits->Seen, (std::vector<Duration>{5 * Second, 5 * Second, 10 * Second, 10 * Second}));
  EXPECT_TRUE(t->HasExpiry());
  EXPECT_TRUE(t->IsBearer());
  // The PKCE verifier of the poll met the challenge of the device request (the fake checks it).
  EXPECT_FALSE(idp.TokenRequests().back().Get("code_verifier").empty());

  const brinmor::testing::TempDir tmp("oidc-sign-in");
  const fs::path& dir = tmp.Path();
  // The same token goes through both formats, so a field lost by either writer or reader shows up
  // under its file name in the trace.
  for (const char* name : {"auth.yaml", "auth.json"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    Status saved = SaveTokenToFile(*t, path);
    BRINMOR_CO_ASSERT(saved.has_value());
    struct stat st;
    BRINMOR_CO_ASSERT(::stat(path.c_str(), &st) == 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: read
    // and write for the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = ResolveTokenFromFile(path);
    BRINMOR_CO_ASSERT_OK(back);
    EXPECT_EQ(back->AccessToken.UnmaskedString(), t->AccessToken.UnmaskedString());
    EXPECT_EQ(back->RefreshToken.UnmaskedString(), t->RefreshToken.UnmaskedString());
  }
  // Reads the raw text as well, because a round trip alone would not notice a changed key spelling
  // or quoting. Other readers of the file depend on the lower-case key without a separator.
  std::ifstream yaml(dir / "auth.yaml");
  std::string first;
  std::getline(yaml, first);
  EXPECT_EQ(first, "accesstoken: \"" + t->AccessToken.UnmaskedString() + "\"");
  // The format is picked by extension, so the refusal has to name the whole path for the user to
  // find the setting at fault.
  Status other = SaveTokenToFile(*t, (dir / "auth.toml").string());
  BRINMOR_CO_ASSERT(!other.has_value());
  EXPECT_EQ(other.error().Message(), "unsupported file type: " + (dir / "auth.toml").string());
}

// Builds a bearer token with chosen parts. A default-constructed expiry means the token states
// none, and an empty refresh string means it cannot be refreshed.
auth::Token Stored(std::string access, std::string refresh, auth::WallTime expiry) {
  auth::Token t;
  t.AccessToken = auth::Secret(std::move(access));
  t.TokenType = "Bearer";
  t.RefreshToken = auth::Secret(std::move(refresh));
  t.Expiry = expiry;
  return t;
}

// A store over the token file that can be made to fail its saves.
class FlakyStore final : public TokenStore {
 public:
  // Loads and the key go straight to the real file store, so apart from failing saves a source
  // sees the same file as it would without the wrapper.
  explicit FlakyStore(std::string path) : file_(NewFileTokenStore(path)) {}
  asio::awaitable<Result<auth::Token>> LoadToken(Context ctx) override { return file_->LoadToken(ctx); }
  asio::awaitable<Status> SaveToken(Context ctx, auth::Token t) override {
    // Fails before touching the file, so the file still holds the token from before the refresh.
    if (fail_saves) co_return Error("disk full");
    co_return co_await file_->SaveToken(ctx, std::move(t));
  }
  std::string Key() const override { return file_->Key(); }
  // Public so that a test can switch failures on and off while the source already holds the store.
  bool fail_saves = false;

 private:
  TokenStorePtr file_;
};

BRINMOR_CO_TEST_F(FileTokenSourceTest, ExpiredTokenRefreshedAndFileRewritten) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  const brinmor::testing::TempDir tmp("oidc-refresh");
  const fs::path& dir = tmp.Path();
  const std::string path = (dir / "auth.yaml").string();

  // A token with a refresh token the provider knows: get one through the client.
  ClientConfig config;
  config.URL = idp.URL();
  config.ClientID = "agent";
  config.TokenFile = path;
  auto client = co_await NewClientFromConfig(Background(), config, Loopback());
  BRINMOR_CO_ASSERT_OK(client);
  // This token is wanted for its refresh token, which the issuer will accept later. A made-up one
  // would be refused, as the "rt-unknown" case below shows.
  auto issued = co_await (*client)->ClientCredentialsToken(Background());
  BRINMOR_CO_ASSERT_OK(issued);

  Clock clock;
  // The test keeps its own pointer to the store, through which it later makes saves fail inside
  // the running source.
  auto store = std::make_shared<FlakyStore>(path);
  TokenSourceOptions options{.Store = store, .Clock = clock.Fn(), .Client = Loopback()};
  auto source = NewTokenSourceFromConfigWithFactories(config, options);
  BRINMOR_CO_ASSERT_OK(source);

  // Still valid: handed out as stored, no request.
  const auth::WallTime now = clock.Fn()();
  // The file is written behind the source's back, after the source was built. The source must
  // therefore look at the file when asked and not rely on what it held at construction; the later
  // cases depend on this too.
  BRINMOR_CO_ASSERT(SaveTokenToFile(Stored("at-old", issued->RefreshToken.UnmaskedString(), now + std::chrono::seconds(60)), path)
                        .has_value());
  // Counts are compared with a starting value because getting the first token through the client
  // has already reached the issuer.
  const size_t before = idp.TokenRequests().size();
  auto t = co_await (*source)->Token(Background());
  BRINMOR_CO_ASSERT_OK(t);
  EXPECT_EQ(t->AccessToken.UnmaskedString(), "at-old");
  EXPECT_EQ(idp.TokenRequests().size(), before);

  // Expired by one second: refreshed, and the file rewritten with the rotated refresh token.
  clock.Advance(61);
  // The expiry was set at now + 60 and the clock now stands at now + 61 or a little later, so the
  // stored token is past its time.
  t = co_await (*source)->Token(Background());
  BRINMOR_CO_ASSERT_OK(t);
  EXPECT_NE(t->AccessToken.UnmaskedString(), "at-old");
  EXPECT_EQ(idp.TokenRequests().back().Get("grant_type"), "refresh_token");
  // No secret is configured. This line and the next together show that the parameter is sent with
  // an empty value and not left out.
  EXPECT_EQ(idp.TokenRequests().back().Get("client_secret"), "");
  EXPECT_TRUE(idp.TokenRequests().back().Has("client_secret"));
  auto file = ResolveTokenFromFile(path);
  BRINMOR_CO_ASSERT_OK(file);
  EXPECT_EQ(file->AccessToken.UnmaskedString(), t->AccessToken.UnmaskedString());
  // The issuer replaces the refresh token on use, so keeping the old one in the file would make
  // the next refresh fail.
  EXPECT_NE(file->RefreshToken.UnmaskedString(), issued->RefreshToken.UnmaskedString());
  EXPECT_TRUE(idp.RefreshTokenLive(file->RefreshToken.UnmaskedString()));

  // An answer without a refresh token keeps the one in force.
  idp.SetTokenAnswer({{"refresh_token", nullptr}});
  // Copied before the next refresh, because file is assigned anew below.
  const auto kept = file->RefreshToken;
  // The step has to outlast the lifetime of the token from the previous refresh. Otherwise the
  // source would hand out the stored token and the case would test nothing.
  clock.Advance(3601);
  t = co_await (*source)->Token(Background());
  BRINMOR_CO_ASSERT_OK(t);
  EXPECT_EQ(t->RefreshToken.UnmaskedString(), kept.UnmaskedString());
  file = ResolveTokenFromFile(path);
  BRINMOR_CO_ASSERT_OK(file);
  // The file is checked as well as the returned token: a save that dropped the missing field would
  // lose the sign-in at the next expiry.
  EXPECT_EQ(file->RefreshToken.UnmaskedString(), kept.UnmaskedString());
  // Makes answers carry a refresh token again, so the null of the last case does not leak into the
  // following ones.
  idp.SetTokenAnswer({{"refresh_token", "rt-fixed"}});

  // A refresh whose save fails still hands out the fresh token, and says so in the log.
  auto capture = std::make_shared<platform::log::testing::CaptureWriter>();
  // The logger travels in the context, so the capture receives what is logged for the call that is
  // given this context.
  Context logged = platform::log::WithLogger(Background(), platform::log::Logger(capture));
  store->fail_saves = true;
  clock.Advance(3601);
  // Read before the call to have the old access token at hand; comparing with it proves that the
  // caller received a new token although nothing could be written.
  const auto stale = ResolveTokenFromFile(path);
  t = co_await (*source)->Token(logged);
  BRINMOR_CO_ASSERT_OK(t);
  EXPECT_NE(t->AccessToken.UnmaskedString(), stale->AccessToken.UnmaskedString());
  // Exactly one record is expected, so a failure that is swallowed and one that is reported twice
  // both fail the test.
  auto records = capture->WithMessage("failed to save the refreshed token");
  BRINMOR_CO_ASSERT(records.size() == 1);
  EXPECT_EQ(records[0]["error"], "disk full");
  // The secret itself is never logged.
  for (const auto& line : capture->Lines()) EXPECT_EQ(line.find(t->AccessToken.UnmaskedString()), std::string::npos);
  // Saving works again, so the refresh in the last case below goes through the store normally.
  store->fail_saves = false;

  // Expired and refused by the provider, or expired without a refresh token: errors, never the
  // stale token.
  BRINMOR_CO_ASSERT(SaveTokenToFile(Stored("at-x", "rt-unknown", clock.Fn()() - std::chrono::seconds(1)), path).has_value());
  // The issuer never handed out "rt-unknown", so the refresh is refused and its error must reach
  // the caller.
  t = co_await (*source)->Token(Background());
  BRINMOR_CO_ASSERT(!t.has_value());
  EXPECT_THAT(t.error().Message(), HasSubstr("invalid_grant"));
  BRINMOR_CO_ASSERT(SaveTokenToFile(Stored("at-x", "", clock.Fn()() - std::chrono::seconds(1)), path).has_value());
  t = co_await (*source)->Token(Background());
  BRINMOR_CO_ASSERT(!t.has_value());
  // The message names the file and the remedy, since no retry can help a token that has no refresh
  // token.
  EXPECT_EQ(t.error().Message(), "the token of " + path + " has expired and holds no refresh token: sign in again");

  // No expiry but a refresh token: refreshed on every call.
  auto fresh = co_await (*client)->ClientCredentialsToken(Background());
  BRINMOR_CO_ASSERT_OK(fresh);
  BRINMOR_CO_ASSERT(SaveTokenToFile(Stored("at-y", fresh->RefreshToken.UnmaskedString(), {}), path).has_value());
  // Taken after the client's own request for the fresh token, so the difference of one below
  // belongs to the source alone.
  const size_t n = idp.TokenRequests().size();
  t = co_await (*source)->Token(Background());
  BRINMOR_CO_ASSERT_OK(t);
  // Without an expiry the source cannot tell whether "at-y" is still good, so it spends a request
  // instead of handing the token out.
  EXPECT_EQ(idp.TokenRequests().size(), n + 1);

}

// Callers find the token expired at once, on several event loops: one refresh, whose rotated
// token all get. Without the lock another would spend the refresh token the first has already
// rotated.
BRINMOR_CO_TEST_F(FileTokenSourceTest, ConcurrentRefreshesOfOneFileShareOne) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  const brinmor::testing::TempDir tmp("oidc-concurrent");
  const fs::path& dir = tmp.Path();
  ClientConfig config;
  config.URL = idp.URL();
  config.ClientID = "agent";
  config.TokenFile = (dir / "auth.json").string();
  auto client = co_await NewClientFromConfig(Background(), config, Loopback());
  BRINMOR_CO_ASSERT_OK(client);
  auto issued = co_await (*client)->ClientCredentialsToken(Background());
  BRINMOR_CO_ASSERT_OK(issued);
  // No clock is injected in this test, so the expiry is set one second behind the system time to
  // make the token stale from the start.
  BRINMOR_CO_ASSERT(SaveTokenToFile(Stored("at-old", issued->RefreshToken.UnmaskedString(),
                                           auth::SystemNow() - std::chrono::seconds(1)),
                                    config.TokenFile)
                        .has_value());
  TokenSourceOptions options{.Client = Loopback()};
  options.Client.HTTP = testing::OneShotClient();
  // Sources of one file, as the tunnels of one agent have, each used from its own loop.
  platform::net::Loops loops(3);
  loops.Start();
  std::vector<auth::TokenSourcePtr> sources;
  // The sources are separate objects with the same configuration. What ties them together is the
  // token file, so a lock kept inside one source would not be enough to pass.
  for (size_t i = 0; i < loops.Size(); ++i) {
    auto source = NewTokenSourceFromConfigWithFactories(config, options);
    BRINMOR_CO_ASSERT_OK(source);
    sources.push_back(*source);
  }
  const size_t before = idp.TokenRequests().size();
  constexpr size_t kCallers = 6;
  // Filled with errors first, so a caller that never ran is reported as "not called". The vector
  // has its full size before tasks start, because they keep pointers into it and growth would move
  // the elements.
  std::vector<Result<auth::Token>> results(kCallers, Error("not called"));
  auto done = std::make_shared<WaitGroup>();
  // All callers are counted before the first is spawned; otherwise the count could drop to zero
  // early and end the wait while some are still to start.
  done->Add(kCallers);
  for (size_t i = 0; i < kCallers; ++i) {
    // Six callers on three loops land on 0, 1, 2, 0, 1, 2. Each source thus has two callers on its
    // own loop and competes with two other sources, which covers both kinds of contention.
    const size_t loop = i % loops.Size();
    Tasks().Spawn(loops.Get(loop), testing::TokenInto(sources[loop], &results[i], done));
  }
  // The results are written on other loops and may be read only after this wait has succeeded.
  BRINMOR_CO_ASSERT((co_await done->Wait(Background())).has_value());
  for (const auto& r : results) {
    BRINMOR_CO_ASSERT_OK(r);
    EXPECT_EQ(r->AccessToken.UnmaskedString(), results[0]->AccessToken.UnmaskedString());
  }
  // Equal tokens could also come from a repeated answer, so the request count is what proves a
  // single refresh.
  EXPECT_EQ(idp.TokenRequests().size(), before + 1);
}

// A source that fails a given number of times and then succeeds. The call is counted before the
// comparison, so with 3 failures calls 1 to 3 fail and call 4 returns a token.
class CountingSource final : public auth::TokenSource {
 public:
  explicit CountingSource(int failures) : failures_(failures) {}
  asio::awaitable<Result<auth::Token>> Token(Context) override {
    ++calls;
    if (calls <= failures_) co_return Error("not yet");
    co_return Stored("at", "", {});
  }
  int calls = 0;

 private:
  int failures_;
};

BRINMOR_CO_TEST(WaitingTokenSource, RetriesUntilATokenTheTimeoutOrTheEnd) {
  auto flaky = std::make_shared<CountingSource>(3);
  // A zero Duration as the last argument means no time limit, so the three failures are simply
  // waited out. The temporary source lives until the end of the full expression, which includes
  // the co_await.
  auto t = co_await NewWaitingTokenSource(flaky, Millisecond, Duration())->Token(Background());
  BRINMOR_CO_ASSERT_OK(t);
  EXPECT_EQ(flaky->calls, 4);

  // So many failures that no call within the test can succeed.
  auto never = std::make_shared<CountingSource>(1 << 30);
  t = co_await NewWaitingTokenSource(never, Millisecond, 20 * Millisecond)->Token(Background());
  BRINMOR_CO_ASSERT(!t.has_value());
  // The last error of the inner source is kept in the message, which tells the user why the wait
  // was in vain.
  EXPECT_EQ(t.error().Message(), "timeout waiting for token: not yet");
  // More than one call shows that the source retried during the 20 ms and did not sleep through
  // them after a single try.
  EXPECT_GT(never->calls, 1);

  // This time the limit comes from the caller's context and the source has none of its own. The
  // error must then be the context's deadline error and not the timeout message above.
  auto [ctx, cancel] = WithTimeout(Background(), 20 * Millisecond);
  t = co_await NewWaitingTokenSource(never, Millisecond, Duration())->Token(ctx);
  cancel();
  BRINMOR_CO_ASSERT(!t.has_value());
  EXPECT_TRUE(t.error().Is(ErrDeadlineExceeded));

  // A missing source is reported when a token is asked for; building the waiting source does not
  // fail.
  t = co_await NewWaitingTokenSource(nullptr, Millisecond, Duration())->Token(Background());
  EXPECT_EQ(t.error().Message(), "no token source provided");
}

// Its type is its mark: the selection test recognises the machine source by a dynamic cast to this
// class.
class NamedSource final : public auth::TokenSource {
 public:
  asio::awaitable<Result<auth::Token>> Token(Context) override { co_return Stored("machine", "", {}); }
};

TEST(NewTokenSourceFromConfig, ChoosesBySettings) {
  // This table replaces the default one and registers just "aws", which is why "flyio" counts as
  // unknown in the last row.
  TokenSourceFactories factories;
  factories["aws"] = [](const ClientConfig&) -> Result<auth::TokenSourcePtr> { return std::make_shared<NamedSource>(); };
  struct Case {
    const char* Name;
    ClientConfig Config;
    std::string Error;  // empty: a source
    bool Machine = false;
  };
  // Lets a row set the fields it is about and leave the others at their defaults.
  auto with = [](auto&& fill) {
    ClientConfig c;
    fill(c);
    return c;
  };
  // The rows spell out the precedence: a registered machine type, then a token file, then client
  // credentials. Two secrets conflict where client credentials would be used, but not beside a
  // token file. The test creates none of the named files, so building a source must not depend on
  // them.
  const Case cases[] = {
      {"machine identity wins over everything",
       with([](ClientConfig& c) {
         c.Type = "aws";
         c.TokenFile = "/tmp/x.yaml";
         c.ClientID = "id";
         c.ClientSecret = auth::Secret("s");
       }),
       "", true},
      {"token file with both secrets",
       with([](ClientConfig& c) {
         c.TokenFile = "/tmp/x.yaml";
         c.ClientSecret = auth::Secret("s");
         c.ClientSecretFile = "/tmp/s";
       }),
       ""},
      {"client credentials", with([](ClientConfig& c) {
         c.URL = "http://127.0.0.1:1";
         c.ClientID = "id";
         c.ClientSecretFile = "/tmp/s";
       }),
       ""},
      {"both secrets", with([](ClientConfig& c) {
         c.ClientID = "id";
         c.ClientSecret = auth::Secret("s");
         c.ClientSecretFile = "/tmp/s";
       }),
       "client-secret and client-secret-file are mutually exclusive"},
      {"id without secret", with([](ClientConfig& c) { c.ClientID = "id"; }), "no identity information found in config"},
      {"machine type that is not registered", with([](ClientConfig& c) { c.Type = "flyio"; }),
       "no identity information found in config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The table is passed by pointer and has to stay alive during the call; it is a local of this
    // test.
    auto source = NewTokenSourceFromConfigWithFactories(c.Config, {.Factories = &factories});
    if (!c.Error.empty()) {
      ASSERT_FALSE(source.has_value());
      EXPECT_EQ(source.error().Message(), c.Error);
      continue;
    }
    ASSERT_TRUE(source.has_value()) << source.error().Message();
    // Checked in both directions: a machine row must yield the registered source, and the other
    // rows must not.
    EXPECT_EQ(dynamic_cast<NamedSource*>(source->get()) != nullptr, c.Machine);
  }
  // The plain entry point puts its own prefix before the same error, so users see which step
  // failed.
  auto wrapped = NewTokenSourceFromConfig(ClientConfig{});
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().Message(), "failed to create token source from config: no identity information found in config");
  // The table handed out is a copy.
  auto copy = DefaultTokenSourceFactories();
  copy["x"] = factories["aws"];
  EXPECT_FALSE(DefaultTokenSourceFactories().contains("x"));
}

// The two elements sit in a root with an arbitrary name, so the reader has to find them by their
// own names.
constexpr char kSTSAnswer[] =
    "<R><WebIdentityToken>machine-jwt</WebIdentityToken><Expiration>2026-12-15T18:00:00Z</Expiration></R>";

// The configuration's identity type picks the machine source, with the configured audience.
BRINMOR_CO_TEST(NewTokenSourceFromConfig, MachineIdentityByType) {
  // Runs the fake on the test's own executor; the group has to be stopped before the coroutine
  // ends.
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto sts = PlatformIdentity::Start(tasks);
  BRINMOR_CO_ASSERT_OK(sts);
  (*sts)->SetAnswer("POST /", {.Body = kSTSAnswer, .ContentType = "text/xml"});
  // Points the STS client at the fake and supplies static credentials. The entries without a value
  // and the disabled metadata service keep settings of the machine running the test from changing
  // the outcome.
  testing::ScopedEnv env({{"AWS_REGION", "eu-west-1"},
                          {"AWS_ENDPOINT_URL_STS", (*sts)->URL()},
                          {"AWS_ENDPOINT_URL", std::nullopt},
                          {"AWS_ACCESS_KEY_ID", "AKID"},
                          {"AWS_SECRET_ACCESS_KEY", "secret"},
                          {"AWS_SESSION_TOKEN", std::nullopt},
                          {"AWS_EC2_METADATA_DISABLED", "true"}});
  ClientConfig config;
  config.Type = "aws";
  config.Audience = "https://tunnel.test";
  // A token file that cannot be read: had the source been chosen by this field instead of the
  // type, asking for a token would fail.
  config.TokenFile = "/nonexistent/token.yaml";
  auto source = NewTokenSourceFromConfig(config);
  BRINMOR_CO_ASSERT_OK(source);
  auto got = co_await (*source)->Token(Background());
  BRINMOR_CO_ASSERT_OK(got);
  auto seen = (*sts)->Requests();
  // One request and no more, so the form checked next is the one that produced the token.
  BRINMOR_CO_ASSERT(seen.size() == 1);
  auto form = platform::http::ParseQuery(seen[0].Body).Values;
  EXPECT_EQ(form.Get("Audience.member.1"), "https://tunnel.test");
  // The fake is stopped before its task group, so that its tasks can end within the five seconds
  // the group is given.
  co_await (*sts)->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

TEST(DefaultTokenSourceFactories, HoldTheThreeMachineIdentities) {
  auto factories = DefaultTokenSourceFactories();
  std::vector<std::string> names;
  for (const auto& [name, factory] : factories) {
    names.push_back(name);
    // An empty configuration must be enough to build each source; missing settings may show up
    // later, when a token is requested.
    auto source = factory(ClientConfig{});
    EXPECT_TRUE(source.has_value() && *source) << name;
  }
  // The names are compared in iteration order, so the table has to yield them alphabetically.
  EXPECT_EQ(names, (std::vector<std::string>{"aws", "flyio", "githubactions"}));
}

}  // namespace
}  // namespace brinmor::auth::oidc
