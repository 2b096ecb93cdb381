#include "common/tlsconfig/dns01.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/tlsconfig/testing_internal.h"
#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/wait_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/loops.h"
#include "platform/tls/self_signed.h"

namespace brinmor::common::tlsconfig::internal {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using platform::tls::KeyPairPtr;
using testing::ModeOf;
using testing::TempDir;
using Clock = std::chrono::system_clock;

constexpr auto kDay = std::chrono::hours(24);

class NoProvider final : public DNS01Provider {
 public:
  asio::awaitable<Status> CleanUp(Context, std::string, std::string, std::string) override { co_return Ok(); }
  asio::awaitable<Status> Present(Context, std::string, std::string, std::string) override { co_return Ok(); }
};

// A clock the test moves.
struct MovedClock {
  std::shared_ptr<std::atomic<int64_t>> Offset = std::make_shared<std::atomic<int64_t>>(0);
  void Advance(std::chrono::hours h) { *Offset += std::chrono::duration_cast<std::chrono::seconds>(h).count(); }
  std::function<Clock::time_point()> Func() const {
    auto o = Offset;
    return [o] { return Clock::now() + std::chrono::seconds(o->load()); };
  }
};

// An authority in process: each request gets a fresh self-signed certificate for the domains,
// valid for `validity` from the moment it is made, or the error set.
struct FakeAuthority {
  std::atomic<int> Requests{0};
  std::chrono::hours Validity = 90 * kDay;
  Error Fail;
  std::shared_ptr<Event> Hold;  // when set, requests wait for it
  std::shared_ptr<Event> Arrived = std::make_shared<Event>();
};

asio::awaitable<Result<ObtainedCert>> FakeObtain(std::shared_ptr<FakeAuthority> a, Context ctx, ACMEConfig config) {
  ++a->Requests;
  a->Arrived->Set();
  if (a->Hold) BRINMOR_CO_TRY(co_await a->Hold->Wait(ctx));
  if (a->Fail) co_return a->Fail;
  platform::tls::SelfSignedOptions o;
  o.DnsNames = config.Domains;
  o.Validity = Duration(a->Validity);
  BRINMOR_CO_TRY_ASSIGN(platform::tls::KeyPair pair, platform::tls::CreateSelfSigned(o));
  BRINMOR_CO_TRY_ASSIGN(std::string key, pair.Key.PEM());
  co_return ObtainedCert{pair.Leaf().PEM(), key};
}

certObtainFunc ObtainFrom(std::shared_ptr<FakeAuthority> a) {
  return [a](Context ctx, ACMEConfig config, DirCache, std::string) { return FakeObtain(a, ctx, config); };
}

ACMEConfig Config(const std::string& dir, std::vector<std::string> domains, const MovedClock& clock) {
  ACMEConfig c;
  c.Type = "dns-01";
  c.Email = "Ops@Example.test";
  c.Domains = std::move(domains);
  c.CacheDirectory = dir;
  c.DNS01.Provider = std::make_shared<NoProvider>();
  c.Hooks.Now = clock.Func();
  return c;
}

// What a start gave; the manager itself stays inside the event loop that ran it.
struct Started {
  Status Manager = Errorf("not started");
  std::string Serial;
};

asio::awaitable<void> Start(Context ctx, ACMEConfig config, std::shared_ptr<FakeAuthority> a, Started* out) {
  std::shared_ptr<DNS01Manager> m;
  auto built = co_await NewDNS01TLSConfigWith(ctx, config, ObtainFrom(a), 24 * Hour, &m);
  if (!built.has_value()) {
    out->Manager = built.error();
    co_return;
  }
  out->Manager = Ok();
  platform::tls::ClientHello hello;
  auto cert = (*built)->GetCertificate(hello);
  BRINMOR_CO_ASSERT_OK(cert);
  out->Serial = (*cert)->Leaf().SerialNumber();
}

Started StartOnce(ACMEConfig config, std::shared_ptr<FakeAuthority> a, Context ctx = Background()) {
  Started s;
  RunCoroutine(Start(ctx, std::move(config), std::move(a), &s));
  return s;
}

TEST(DNS01CacheKeyTest, OrderAndCaseOfDomainsDoNotMatterButTheDirectoryTextDoes) {
  EXPECT_EQ(DomainSetCacheKey({"b.example", "A.example"}), DomainSetCacheKey({"a.example", "B.example"}));
  EXPECT_NE(DomainSetCacheKey({"a.example"}), DomainSetCacheKey({"a.example", "b.example"}));
  EXPECT_EQ(DomainSetCacheKey({"a.example"}).size(), 16u);
  EXPECT_EQ(AccountCacheKey("Ops@Example.test", ""), AccountCacheKey("ops@example.test", ""));
  EXPECT_NE(AccountCacheKey("ops@example.test", ""),
            AccountCacheKey("ops@example.test", "https://acme-v02.api.letsencrypt.org/directory"));
}

TEST(DNS01ManagerTest, DueFromExactlyTheWindowBeforeExpiry) {
  const Clock::time_point expiry = Clock::time_point{} + 100 * kDay;
  EXPECT_TRUE(NeedsRenewal(expiry, expiry - 30 * kDay, 30 * 24 * Hour));
  EXPECT_FALSE(NeedsRenewal(expiry, expiry - 30 * kDay - std::chrono::seconds(1), 30 * 24 * Hour));
  EXPECT_TRUE(NeedsRenewal(expiry, expiry + kDay, 30 * 24 * Hour));
}

TEST(DNS01ManagerTest, CacheFilesAreWrittenPrivatelyAndReusedUntilDue) {
  TempDir dir;
  MovedClock clock;
  auto a = std::make_shared<FakeAuthority>();
  ACMEConfig config = Config(dir.File("cache"), {"a.test", "b.test"}, clock);
  Started first = StartOnce(config, a);
  ASSERT_TRUE(first.Manager.has_value()) << first.Manager.error().Message();
  EXPECT_EQ(a->Requests, 1);
  const std::string d = DomainSetCacheKey({"a.test", "b.test"});
  for (const std::string& name : {d + "+crt", d + "+key"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ModeOf(dir.File("cache/" + name)), 0600u);
  }

  struct Step {
    std::string Name;
    std::chrono::hours Advance;
    int Requests;  // after the start
  };
  // 90-day certificates: reused while more than 30 days remain.
  for (const auto& s : std::vector<Step>{{"a restart", std::chrono::hours(0), 1},
                                         {"59 days on: 31 days left", 59 * kDay, 1},
                                         {"60 days on: 30 days left", kDay, 2}}) {
    SCOPED_TRACE(s.Name);
    clock.Advance(s.Advance);
    Started again = StartOnce(config, a);
    ASSERT_TRUE(again.Manager.has_value()) << again.Manager.error().Message();
    EXPECT_EQ(a->Requests, s.Requests);
    if (s.Requests == 1) {
      EXPECT_EQ(again.Serial, first.Serial);
    } else {
      EXPECT_NE(again.Serial, first.Serial);
    }
  }
}

struct RenewStep {
  std::string Name;
  std::chrono::hours Advance;
  int Requests;  // after the check
};

asio::awaitable<void> RenewSteps(ACMEConfig config, std::shared_ptr<FakeAuthority> a, MovedClock clock,
                                 std::vector<RenewStep> steps) {
  std::shared_ptr<DNS01Manager> m;
  auto built = co_await NewDNS01TLSConfigWith(Background(), config, ObtainFrom(a), 24 * Hour, &m);
  BRINMOR_CO_ASSERT_OK(built);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Name);
    clock.Advance(step.Advance);
    Status st = co_await m->RenewIfDue(Background());
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(a->Requests, step.Requests);
  }
}

TEST(DNS01ManagerTest, ShortLivedCertificatesRenewAtAThirdOfTheirLifetime) {
  TempDir dir;
  MovedClock clock;
  auto a = std::make_shared<FakeAuthority>();
  a->Validity = 6 * kDay;
  RunCoroutine(RenewSteps(Config(dir.Path(), {"a.test"}, clock), a, clock,
                          {{"at once", std::chrono::hours(0), 1},
                           {"3 days on", 3 * kDay, 1},
                           {"4 days and an hour on: less than a third left", kDay + std::chrono::hours(1), 2}}));
}

TEST(DNS01ManagerTest, ACachedKeyThatDoesNotMatchIsIgnored) {
  TempDir dir;
  MovedClock clock;
  auto a = std::make_shared<FakeAuthority>();
  ACMEConfig config = Config(dir.Path(), {"a.test"}, clock);
  ASSERT_TRUE(StartOnce(config, a).Manager.has_value());
  const std::string key = dir.File(DomainSetCacheKey({"a.test"}) + "+key");
  testing::WriteText(key, testing::KeyPEM(testing::MakeKeyPair("other")));
  ASSERT_TRUE(StartOnce(config, a).Manager.has_value());
  EXPECT_EQ(a->Requests, 2);
}

asio::awaitable<void> FailedRenewal(ACMEConfig config, std::shared_ptr<FakeAuthority> a, MovedClock clock,
                                    std::shared_ptr<platform::log::testing::CaptureWriter> writer) {
  Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
  auto [life, stop] = WithCancel(ctx);
  std::shared_ptr<DNS01Manager> m;
  auto built = co_await NewDNS01TLSConfigWith(life, config, ObtainFrom(a), 20 * Millisecond, &m);
  BRINMOR_CO_ASSERT_OK(built);
  platform::tls::ClientHello hello;
  auto before = (*built)->GetCertificate(hello);
  BRINMOR_CO_ASSERT_OK(before);
  // Due, and the authority fails: each tick logs once and the old certificate stays.
  clock.Advance(80 * kDay);
  a->Fail = Errorf("authority down");
  a->Arrived = std::make_shared<Event>();
  a->Hold = std::make_shared<Event>();
  BRINMOR_CO_ASSERT((co_await a->Arrived->Wait(Background())).has_value());
  a->Hold->Set();
  a->Hold = nullptr;
  // Let a few more ticks fail.
  for (int i = 0; i < 2; ++i) {
    a->Arrived = std::make_shared<Event>();
    BRINMOR_CO_ASSERT((co_await a->Arrived->Wait(Background())).has_value());
  }
  stop();
  auto after = (*built)->GetCertificate(hello);
  BRINMOR_CO_ASSERT_OK(after);
  EXPECT_EQ((*after)->Leaf().SerialNumber(), (*before)->Leaf().SerialNumber());
}

TEST(DNS01ManagerTest, AFailedRenewalLogsAndKeepsServingTheOldCertificate) {
  TempDir dir;
  MovedClock clock;
  auto a = std::make_shared<FakeAuthority>();
  ACMEConfig config = Config(dir.Path(), {"a.test"}, clock);
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  RunCoroutine(FailedRenewal(config, a, clock, writer));
  auto lines = writer->WithMessage("dns-01: certificate renewal failed, will retry next tick");
  EXPECT_GE(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.value("level", ""), "error");
}

asio::awaitable<void> Reissue(std::shared_ptr<DNS01Manager> m, Status* out) { *out = co_await m->Reissue(Background()); }

asio::awaitable<void> SharedRequest(ACMEConfig one, ACMEConfig two, std::shared_ptr<FakeAuthority> a,
                                    std::string* first, std::string* second) {
  auto executor = co_await asio::this_coro::executor;
  auto m1 = NewDNS01Manager(one, executor, ObtainFrom(a));
  auto m2 = NewDNS01Manager(two, executor, ObtainFrom(a));
  BRINMOR_CO_ASSERT_OK(m1);
  BRINMOR_CO_ASSERT_OK(m2);
  Status s1 = Ok(), s2 = Ok();
  TaskGroup tasks(executor);
  // Tasks start in order: the second reissue joins before the first request reaches the
  // authority, which then answers.
  tasks.Spawn(Reissue(*m1, &s1));
  tasks.Spawn(Reissue(*m2, &s2));
  BRINMOR_CO_ASSERT((co_await a->Arrived->Wait(Background())).has_value());
  a->Hold->Set();
  EXPECT_TRUE(co_await tasks.Wait(10 * Second));
  BRINMOR_CO_ASSERT_OK(s1);
  BRINMOR_CO_ASSERT_OK(s2);
  platform::tls::ClientHello hello;
  *first = (*(*m1)->GetCertificate(hello))->Leaf().SerialNumber();
  *second = (*(*m2)->GetCertificate(hello))->Leaf().SerialNumber();
}

TEST(DNS01ManagerTest, ManagersOfOneFolderAndDomainSetShareOneRequest) {
  TempDir dir;
  MovedClock clock;
  auto a = std::make_shared<FakeAuthority>();
  a->Hold = std::make_shared<Event>();
  std::string first, second;
  RunCoroutine(SharedRequest(Config(dir.Path(), {"b.example", "A.example"}, clock),
                             Config(dir.Path(), {"a.example", "B.example"}, clock), a, &first, &second));
  EXPECT_EQ(a->Requests, 1);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
}

asio::awaitable<void> ReissueAndCount(std::shared_ptr<DNS01Manager> m, Status* out, std::shared_ptr<WaitGroup> done) {
  *out = co_await m->Reissue(Background());
  done->Done();
}

// Managers on two event loops: the second joins the request the first has under way, and is
// woken on its own loop when the authority answers on the other.
TEST(DNS01ManagerTest, ManagersOnTwoLoopsShareOneRequest) {
  TempDir dir;
  MovedClock clock;
  auto a = std::make_shared<FakeAuthority>();
  a->Hold = std::make_shared<Event>();
  platform::net::Loops loops(2);
  loops.Start();
  auto m1 = NewDNS01Manager(Config(dir.Path(), {"a.example"}, clock), loops.Get(0), ObtainFrom(a));
  auto m2 = NewDNS01Manager(Config(dir.Path(), {"A.example"}, clock), loops.Get(1), ObtainFrom(a));
  ASSERT_TRUE(m1.has_value() && m2.has_value());
  TaskGroup tasks(loops.Get(0));
  Status s1 = Errorf("not run"), s2 = Errorf("not run");
  auto done = std::make_shared<WaitGroup>();
  done->Add(2);
  tasks.Spawn(loops.Get(0), ReissueAndCount(*m1, &s1, done));
  ASSERT_TRUE(a->Arrived->WaitBlocking(10 * Second));
  // The second reissue runs on its loop up to its wait for the request under way before the
  // handler posted behind it lets the authority answer.
  tasks.Spawn(loops.Get(1), ReissueAndCount(*m2, &s2, done));
  asio::post(loops.Get(1), [hold = a->Hold] { hold->Set(); });
  ASSERT_TRUE(done->WaitBlocking(10 * Second));
  ASSERT_TRUE(s1.has_value()) << s1.error().Message();
  ASSERT_TRUE(s2.has_value()) << s2.error().Message();
  EXPECT_EQ(a->Requests, 1);
  platform::tls::ClientHello hello;
  EXPECT_EQ((*(*m1)->GetCertificate(hello))->Leaf().SerialNumber(), (*(*m2)->GetCertificate(hello))->Leaf().SerialNumber());
  EXPECT_TRUE(tasks.StopBlocking(5 * Second));
}

asio::awaitable<void> CancelledFirstRequest(ACMEConfig config, std::shared_ptr<FakeAuthority> a, Error* out) {
  auto [ctx, cancel] = WithCancel(Background());
  TaskGroup tasks(co_await asio::this_coro::executor);
  Started s;
  tasks.Spawn(Start(ctx, config, a, &s));
  BRINMOR_CO_ASSERT((co_await a->Arrived->Wait(Background())).has_value());
  cancel();
  EXPECT_TRUE(co_await tasks.Wait(5 * Second));
  *out = s.Manager.has_value() ? Error() : s.Manager.error();
  a->Hold->Set();
}

TEST(DNS01ManagerTest, ACancelledFirstRequestEndsTheBuildAtOnce) {
  TempDir dir;
  MovedClock clock;
  auto a = std::make_shared<FakeAuthority>();
  a->Hold = std::make_shared<Event>();
  Error err;
  RunCoroutine(CancelledFirstRequest(Config(dir.Path(), {"a.test"}, clock), a, &err));
  EXPECT_EQ(err.Message(),
            "error obtaining initial certificate: error obtaining certificate via acme dns-01: context canceled");
  EXPECT_TRUE(err.Is(ErrCanceled));
}

TEST(DNS01ManagerTest, AccountKeyIsMadeOnceAndReadBack) {
  TempDir dir;
  DirCache cache(dir.Path());
  auto made = RunCoroutine(LoadOrCreateAccountKey(Background(), cache, "k+account"));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  std::string pem = testing::ReadText(dir.File("k+account"));
  EXPECT_TRUE(pem.starts_with("-----BEGIN EC PRIVATE KEY-----")) << pem;
  EXPECT_EQ(ModeOf(dir.File("k+account")), 0600u);
  auto read = RunCoroutine(LoadOrCreateAccountKey(Background(), cache, "k+account"));
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read->PublicKeyDER(), *made->PublicKeyDER());
  testing::WriteText(dir.File("bad+account"), "no pem here");
  auto bad = RunCoroutine(LoadOrCreateAccountKey(Background(), cache, "bad+account"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid PEM in account key bad+account");
}

}  // namespace
}  // namespace brinmor::common::tlsconfig::internal
