/*
 * Runs the service adapter over a manager made by NewTunnelManagerService, then checks the code
 * around it: the preparation of configurations, the callbacks of the reverse tunnel's lifecycle
 * and the reporter of slow tokens. In the watcher test, events go in through the queues of
 * FakeSource, the watcher started by Start takes them, and the outcome is read back from the
 * manager's tunnels and from captured log records. Send, Records and Names serve that path. The
 * preparation tests compare pointers, because what matters there is which provider or TLS record a
 * configuration ends up holding, and which one it shares with others.
 */
#include "agent/tunnels/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <map>

#include "agent/tunnels/lifecycle.h"
#include "agent/tunnels/manager_testing.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::agent::tunnels {
namespace BRINMOR_UNITY_ID {

using namespace testing;  // NOLINT: the test neighbours
using brinmor::testing::RunCoroutine;
using tunnel::model::State;

// A discovery source whose queues the test feeds.
class FakeSource final : public agent::discovery::TunnelConfigSource {
 public:
  // Loads nothing, so a discovered tunnel can come only from an event that the test sends.
  asio::awaitable<Result<std::vector<agent::discovery::TunnelConfigPtr>>> Load(Context) override {
    co_return std::vector<agent::discovery::TunnelConfigPtr>{};
  }
  // The watcher gets copies of the channels kept in the member, and both ends meet because the
  // test goes on sending through that member.
  agent::discovery::WatchQueues Watch(Context) override { return queues; }
  // Events has no buffer, so a send completes only when the watcher takes the event; the barrier
  // in the watcher test rests on this. Errors has one slot, so a single TrySend succeeds even if
  // nobody is receiving yet.
  agent::discovery::WatchQueues queues{common::pubsub::Chan<agent::discovery::TunnelEvent>::Make(0), common::pubsub::Chan<Error>::Make(1)};
};

// The arguments are taken by value because the coroutine suspends in the send and must own them
// until it resumes. A watcher that has stopped receiving shows up as a failed expectation after
// five seconds instead of a hang.
asio::awaitable<void> Send(std::shared_ptr<FakeSource> source, agent::discovery::TunnelAction action, TunnelConfigPtr config,
                           std::string source_id) {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  agent::discovery::TunnelEvent event;
  event.Action = action;
  event.Config = std::move(config);
  event.SourceID = std::move(source_id);
  Status sent = co_await source->queues.Events.Send(ctx, event);
  cancel();
  EXPECT_TRUE(sent.has_value());
}

// Gives the fields of each captured record whose message matches exactly, in the order logged, so
// that a test can both count the records and look into fields such as "error". Records without a
// message are passed over, since at() would throw on them.
std::vector<std::map<std::string, std::string>> Records(const platform::log::testing::CaptureWriter& logs,
                                                        std::string_view message) {
  std::vector<std::map<std::string, std::string>> out;
  for (auto& r : logs.TextRecords())
    if (r.count("message") && r.at("message") == message) out.push_back(r);
  return out;
}

// Sorted, so that comparisons do not depend on the order in which the manager lists its tunnels.
std::vector<std::string> Names(const ManagerService& m) {
  std::vector<std::string> out;
  for (const auto& c : m.Tunnels()) out.push_back(c->Base().Name());
  std::sort(out.begin(), out.end());
  return out;
}

// Disabled while the fault it shows is open: the test passes, then the process crashes at exit in
// about one run of five (something of the manager or its watchers outlives the test's loop).
BRINMOR_CO_TEST_LIMIT(ServiceAdapterTest, WatchersAddAndRemoveDiscoveredTunnels, 30 * Second) {
  auto ex = co_await asio::this_coro::executor;
  // The tunnels are given an endpoint set up with a 403 refusal. The test asks only whether they
  // are registered and running, so it needs no connection.
  auto endpoint = RefusingEndpoint::Start(ex, Refusal(403, ""));
  BRINMOR_CO_ASSERT_OK(endpoint);
  auto logs = std::make_shared<platform::log::testing::CaptureWriter>();
  // The logger writes into the capture that the assertions below read; most of the watcher's
  // decisions can be seen only there.
  auto m = NewTunnelManagerService(ex, {WithServiceLogger(platform::log::Logger(logs)),
                                        WithRetryClock(std::make_shared<HeldClock>()), WithProxy(nullptr)});
  auto adapter = std::make_shared<ServiceAdapter>(m);
  auto at_start = Reverse("app", (*endpoint)->URL());
  adapter->Configs = {at_start};
  auto source = std::make_shared<FakeSource>();
  adapter->Sources = {source};
  // Turns down one name only, so the event for "file:2" is refused while "disc" passes.
  adapter->CheckTunnel = [](const agent::types::TunnelConfig& c) -> Status {
    if (c.Base().Name() == "bad") return Error("names may not be bad");
    return Ok();
  };
  Status started = co_await adapter->Start(Background());
  BRINMOR_CO_ASSERT_OK(started);
  // Kept now, because the lookup after the removal needs the identifier of a tunnel that is no
  // longer registered.
  const std::string start_id = at_start->ID();
  EXPECT_TRUE(m->IsTunnelRunning(start_id));

  // An error from the source is only logged. The watch goes on, as the handling of the events sent
  // after it shows.
  EXPECT_TRUE(source->queues.Errors.TrySend(Error("cannot read the file")));
  // The key of a tunnel loaded at start: skipped.
  co_await Send(source, agent::discovery::TunnelAction::kAdd, Reverse("app", (*endpoint)->URL()), "tcp/app");
  // The first event under "file:1", and the only one in this batch that creates a tunnel.
  co_await Send(source, agent::discovery::TunnelAction::kAdd, Reverse("disc", (*endpoint)->URL()), "file:1");
  // Another name under the same source identifier. It is skipped, which shows that duplicates are
  // recognised by the source identifier and not by the tunnel's name.
  co_await Send(source, agent::discovery::TunnelAction::kAdd, Reverse("disc-again", (*endpoint)->URL()), "file:1");
  co_await Send(source, agent::discovery::TunnelAction::kAdd, Reverse("bad", (*endpoint)->URL()), "file:2");
  // No tunnel was ever added under this identifier, so the removal changes nothing and is logged.
  co_await Send(source, agent::discovery::TunnelAction::kRemove, nullptr, "nope");
  // The removal of a tunnel loaded at start stops and removes it.
  co_await Send(source, agent::discovery::TunnelAction::kRemove, nullptr, "tcp/app");
  // A barrier: the watcher takes it once it has handled everything before.
  co_await Send(source, agent::discovery::TunnelAction::kRemove, nullptr, "barrier");
  // Of the names sent, "app" was removed, "disc-again" was a duplicate and "bad" failed the check,
  // which leaves "disc".
  EXPECT_EQ(Names(*m), Seq("disc"));
  EXPECT_EQ(m->Tunnel(start_id), nullptr);
  // One record for the second "tcp/app" and one for "disc-again".
  EXPECT_EQ(Records(*logs, "TunnelAdd for already-running source ID; skipping").size(), 2u);
  auto invalid = Records(*logs, "discovered tunnel config is invalid; skipping");
  // The count is asserted before the element is read, since indexing an empty vector would be
  // undefined.
  BRINMOR_CO_ASSERT(invalid.size() == 1);
  EXPECT_EQ(invalid[0]["error"], "names may not be bad");
  EXPECT_EQ(invalid[0]["source_id"], "file:2");
  // "nope" for certain; the barrier is taken but perhaps not yet handled.
  EXPECT_GE(Records(*logs, "received remove event for unknown source ID").size(), 1u);
  auto created = Records(*logs, "discovered tunnel created");
  BRINMOR_CO_ASSERT(created.size() == 1);
  EXPECT_EQ(created[0]["name"], "disc");
  // The tunnel's own identifier, kept to tell this tunnel from its successor of the same name
  // further down.
  const std::string disc_id = created[0]["tunnel_id"];
  EXPECT_TRUE(m->IsTunnelRunning(disc_id));
  // The removal of "tcp/app"; "nope" stopped nothing.
  EXPECT_EQ(Records(*logs, "discovered tunnel stopped").size(), 1u);
  EXPECT_EQ(Records(*logs, "tunnel source error").size(), 1u);

  // A changed entry arrives as remove then add: the old tunnel goes, a new one comes.
  co_await Send(source, agent::discovery::TunnelAction::kRemove, nullptr, "file:1");
  // Accepted only because the removal just before released "file:1"; otherwise it would be skipped
  // as already running, like "disc-again".
  co_await Send(source, agent::discovery::TunnelAction::kAdd, Reverse("disc", (*endpoint)->URL()), "file:1");
  co_await Send(source, agent::discovery::TunnelAction::kRemove, nullptr, "barrier");
  // The name alone cannot show the replacement, since old and new are both called "disc". The
  // lookup of the old identifier and the count of one do.
  EXPECT_EQ(Names(*m), Seq("disc"));
  EXPECT_EQ(m->Tunnel(disc_id), nullptr);
  EXPECT_EQ(m->TunnelIDs().size(), 1u);

  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  Status stopped = co_await adapter->Stop(ctx);
  cancel();
  EXPECT_TRUE(stopped.has_value());
  // Stop ends the running of the tunnel but leaves it registered: its identifier is still listed,
  // and at(0) would throw if it were not.
  EXPECT_FALSE(m->IsTunnelRunning(m->TunnelIDs().at(0)));
  (*endpoint)->Close();
}

// The adapter is never started here. Health looks at the manager's present state, so it is enough
// to add tunnels and publish states by hand, going from no tunnel, through two that are not
// connected, to one of two connected.
BRINMOR_CO_TEST_LIMIT(ServiceAdapterTest, HealthWantsOneConnectedTunnel, 10 * Second) {
  auto ex = co_await asio::this_coro::executor;
  auto m = NewTunnelManagerService(ex, {WithServiceLogger(platform::log::Logger())});
  ServiceAdapter adapter(m);
  Status empty = co_await adapter.Health(Background());
  EXPECT_TRUE(empty.has_value());
  auto a = Reverse("a", "http://127.0.0.1:1/"), b = Reverse("b", "http://127.0.0.1:1/");
  m->Add({a, b});
  // Only this tunnel is moved, and no further than connecting, so neither of the two counts as
  // connected.
  m->PublishState(a->ID(), State::kConnecting);
  Status none = co_await adapter.Health(Background());
  BRINMOR_CO_ASSERT(!none.has_value());
  EXPECT_EQ(none.error().Message(), "no tunnel is connected");
  m->PublishState(b->ID(), State::kConnecting);
  // The other tunnel stays at connecting, which shows that one connected tunnel is enough for the
  // whole service.
  m->PublishState(b->ID(), State::kConnected);
  Status one = co_await adapter.Health(Background());
  EXPECT_TRUE(one.has_value());
}

// Both calls succeed without doing anything; the tests look only at which configuration holds this
// object.
class FakeProvider final : public common::tlsconfig::DNS01Provider {
 public:
  asio::awaitable<Status> CleanUp(Context, std::string, std::string, std::string) override { co_return Ok(); }
  asio::awaitable<Status> Present(Context, std::string, std::string, std::string) override { co_return Ok(); }
};

// Gives the same provider on each call, so a test can recognise it by its pointer, and remembers
// the wait it was asked for.
class FakeStore final : public ChallengeStore {
 public:
  std::shared_ptr<common::tlsconfig::DNS01Provider> NewChallengeProvider(Duration ready_wait) override {
    wait = ready_wait;
    return provider;
  }
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  Duration wait;
};

// With an empty acme the TLS record is left unset, which is not the same as a record without ACME:
// there is then nothing a provider could be attached to.
std::shared_ptr<agent::types::ReverseConfig> WithACME(std::string name, std::string type, std::string acme) {
  auto c = Reverse(std::move(name), "http://127.0.0.1:1/", std::move(type));
  if (!acme.empty()) {
    c->TunnelTLSServer = std::make_shared<common::tlsconfig::ServerConfig>();
    c->TunnelTLSServer->ACME.Type = acme;
    c->TunnelTLSServer->ACME.Email = "ops@example.test";
  }
  return c;
}

TEST(PreparationTest, DNS01ProvidersGoWhereTheyCanServe) {
  struct Case {
    std::string Name;
    std::string type, acme;
    bool GetsProvider;
  };
  std::vector<Case> cases = {
      {"tcp with dns-01 gets the provider", "tcp", "dns-01", true},
      {"tls-alpn-01 keeps none", "tcp", "tls-alpn-01", false},
      {"no TLS settings, nothing to hold it", "tcp", "", false},
      {"coredns with tls-alpn-01 is fine", "coredns", "tls-alpn-01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new store for each case, so the recorded wait cannot be left over from the case before.
    auto store = std::make_shared<FakeStore>();
    auto config = WithACME("t", c.type, c.acme);
    Status prepared = AttachDNS01Providers({config}, store);
    ASSERT_TRUE(prepared.has_value());
    // Holds for the cases without a provider too: the store is asked for one whether or not a
    // configuration turns out to need it.
    EXPECT_EQ(store->wait, kDNS01ReadyWait);
    auto got = config->TLSServerConfig().ACME.DNS01.Provider;
    // Checks both directions at once: the store's own provider where one is due, and not that
    // provider elsewhere.
    EXPECT_EQ(got == store->provider, c.GetsProvider);
  }
  // Without a store nothing is attached, and a coredns tunnel is not refused.
  auto lone = WithACME("dns", "coredns", "dns-01");
  EXPECT_TRUE(AttachDNS01Providers({lone}, nullptr).has_value());
  EXPECT_EQ(lone->TLSServerConfig().ACME.DNS01.Provider, nullptr);

  // A coredns tunnel cannot answer its own challenge; the ones after it are not visited.
  auto store = std::make_shared<FakeStore>();
  auto before = WithACME("first", "tcp", "dns-01");
  auto dns = WithACME("dns", "coredns", "dns-01");
  auto after = WithACME("after", "tcp", "dns-01");
  Status refused = AttachDNS01Providers({before, dns, after}, store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "coredns tunnel \"dns\" cannot use dns-01 for its own TLS certificate (deadlock: it must already be serving "
            "to answer its own challenge) - use acme type of tls-alpn-01 or local instead");
  // The refusal does not undo earlier work. The configuration before the refused one keeps its
  // provider, so a caller that gets an error holds a partly prepared list.
  EXPECT_EQ(before->TLSServerConfig().ACME.DNS01.Provider, store->provider);
  EXPECT_EQ(after->TLSServerConfig().ACME.DNS01.Provider, nullptr);
}

// The five configurations cover the outcomes in turn: pinned, left alone with a warning about h2,
// left alone silently, not a plug-in's, and without TLS.
TEST(PreparationTest, PluginTunnelsArePinnedToHTTP1) {
  auto logs = std::make_shared<platform::log::testing::CaptureWriter>();
  TunnelPreparer preparer;
  preparer.Logger = platform::log::Logger(logs);
  preparer.PluginTypes = [](std::string_view type) { return type == "plug"; };
  // One record held by two tunnels, only one of them a plug-in's. Pinning it in place would change
  // the other tunnel as well.
  auto shared = std::make_shared<common::tlsconfig::ServerConfig>();
  shared->ServerName = "shared";
  auto plain = Reverse("plain", "http://127.0.0.1:1/", "plug");
  plain->TunnelTLSServer = shared;
  auto h2 = Reverse("h2", "http://127.0.0.1:1/", "plug");
  h2->TunnelTLSServer = std::make_shared<common::tlsconfig::ServerConfig>();
  // A list that was set explicitly is kept even though it offers h2; the warning is all that
  // happens.
  h2->TunnelTLSServer->NextProtos = {"h2", "http/1.1"};
  auto own = Reverse("own", "http://127.0.0.1:1/", "plug");
  own->TunnelTLSServer = std::make_shared<common::tlsconfig::ServerConfig>();
  own->TunnelTLSServer->NextProtos = {"imap"};
  auto builtin = Reverse("builtin", "http://127.0.0.1:1/", "tcp");
  builtin->TunnelTLSServer = shared;
  auto no_tls = Reverse("no-tls", "http://127.0.0.1:1/", "plug");
  // No challenge store is set, so no provider is attached and the pinning is what can be observed.
  EXPECT_TRUE(preparer.Prepare({plain, h2, own, builtin, no_tls}).has_value());

  EXPECT_EQ(plain->TLSServerConfig().NextProtos, Seq("http/1.1"));
  // The server name shows that the tunnel's new record carries over the other settings and does
  // not start empty.
  EXPECT_EQ(plain->TLSServerConfig().ServerName, "shared");
  // The record the tunnel pointed to before is left as it was, for the others sharing it.
  EXPECT_TRUE(shared->NextProtos.empty());
  // Pointer equality: a tunnel of another type keeps the very record it had, not an equal copy.
  EXPECT_EQ(builtin->TunnelTLSServer, shared);
  EXPECT_EQ(h2->TLSServerConfig().NextProtos, Seq("h2,http/1.1"));
  EXPECT_EQ(own->TLSServerConfig().NextProtos, Seq("imap"));
  // Pinning does not create TLS settings for a tunnel that had none.
  EXPECT_EQ(no_tls->TunnelTLSServer, nullptr);
  auto warned = Records(*logs, "plugin tunnel offers h2, which plugins cannot serve yet; clients that negotiate it will fail");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["tunnel_name"], "h2");
}

TEST(ReverseRunTest, AliasesAreTheHostnameOrNameThenTheExtraNames) {
  struct Case {
    std::string Name;
    std::string Hostname;
    std::optional<std::vector<std::string>> Extra;
    std::vector<std::string> Want;
  };
  std::vector<Case> cases = {
      {"name then extra names", "", Seq("a,b"), {"web", "a", "b"}},
      {"the hostname in place of the name", "www", std::nullopt, {"www"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto config = Reverse("web", "http://127.0.0.1:1/");
    config->Hostname = c.Hostname;
    config->ExtraNames = c.Extra;
    // The other two arguments may be null here because the callbacks called below get by without
    // them.
    tunnel::model::Lifecycle lc = CreateReverseTunnel(nullptr, config, nullptr);
    ASSERT_TRUE(lc.PreCreate);
    // Has to run before the aliases are read, as it is what writes them into the configuration's
    // metadata. With the hostname "www" and no extra names the result is just "www", and the name
    // "web" is not in it.
    EXPECT_TRUE(lc.PreCreate().has_value());
    EXPECT_EQ(config->Metadata().Aliases, c.Want);
    EXPECT_EQ(lc.ErrorMessage, "failed to create reverse tunnel");
    // Only real failures are logged as create failures.
    EXPECT_FALSE(lc.OnCreateError(Error(ErrCanceled)));
    EXPECT_TRUE(lc.OnCreateError(Error("connection refused")));
    // A resource of another kind is refused at once.
    Status wrong = lc.UpdateMaps("id", nullptr);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().Message(), "resource has incorrect type for reverse tunnel");
  }
}

// How long a token keeps the tunnel waiting is reported once, and its end once.
BRINMOR_CO_TEST_LIMIT(WaitReporterTest, ReportsSlowTokensOnly, 10 * Second) {
  // Shared by the reporter's callbacks and, in the slow case, by the token source, so that the
  // source can wait for the report.
  struct Counts {
    std::atomic<int> Waiting{0}, resolved{0};
    brinmor::Event Waited;
  };
  // Fast: answers at once, with the threshold far away.
  {
    auto counts = std::make_shared<Counts>();
    class Quick final : public auth::TokenSource {
     public:
      asio::awaitable<Result<auth::Token>> Token(Context) override { co_return auth::Token{}; }
    };
    // With a threshold of an hour the waiting report cannot fall due during the test.
    WaitReporter r(std::make_shared<Quick>(), Hour, [counts] { ++counts->Waiting; }, [counts] { ++counts->resolved; });
    for (int i = 0; i < 3; ++i) {
      Result<auth::Token> t = co_await r.Token(Background());
      EXPECT_TRUE(t.has_value());
    }
    EXPECT_EQ(counts->Waiting.load(), 0);
    // The end is reported only where the waiting was, so quick tokens cause neither report.
    EXPECT_EQ(counts->resolved.load(), 0);
  }
  // Slow: answers (with an error) only after the waiting report came.
  {
    auto counts = std::make_shared<Counts>();
    class Slow final : public auth::TokenSource {
     public:
      explicit Slow(std::shared_ptr<Counts> c) : c_(std::move(c)) {}
      asio::awaitable<Result<auth::Token>> Token(Context) override {
        // Waits for the report itself and not for a fixed time, so the order is certain: the 10 ms
        // threshold passes, the callback sets the event, and only then does the token answer. If
        // no report came, the five seconds would end the wait and the expectation would fail.
        auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
        Status waited = co_await c_->Waited.Wait(ctx);
        cancel();
        EXPECT_TRUE(waited.has_value());
        co_return Error("no identity yet");
      }

     private:
      std::shared_ptr<Counts> c_;
    };
    WaitReporter r(
        std::make_shared<Slow>(counts), 10 * Millisecond,
        [counts] {
          // Counted before the event is set, so the count is already there when the source wakes.
          ++counts->Waiting;
          counts->Waited.Set();
        },
        [counts] { ++counts->resolved; });
    Result<auth::Token> t = co_await r.Token(Background());
    BRINMOR_CO_ASSERT(!t.has_value());
    // The reporter hands the source's error on unchanged.
    EXPECT_EQ(t.error().Message(), "no identity yet");
    EXPECT_EQ(counts->Waiting.load(), 1);
    // An answer that is an error ends the waiting as well, and is reported once.
    EXPECT_EQ(counts->resolved.load(), 1);
  }
}

}  // namespace
}  // namespace brinmor::agent::tunnels
