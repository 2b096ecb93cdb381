/*
 * Exercises the registry from registration to built server, with fakes in place of real servers.
 * Builds makes a constructor whose server carries a tag, Tunnel makes a configuration that asks
 * for a type by name, and TagOf reads the tag back through the TunnelServer wrapper, so a test can
 * tell which constructor ran. Plain tests run GetServer to its end with RunCoroutine. The test of
 * a waiting constructor is itself a coroutine and uses two events: one lets the constructor go on,
 * the other reports that the build is over.
 */
#include "agent/types/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "agent/types/typed_server_type.h"
#include "common/config/finding.h"
#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::agent::types {
namespace BRINMOR_UNITY_ID {

using common::config::Collector;
using common::config::Finding;
using common::config::NewCollector;
using ::testing::ElementsAre;
using platform::record::Record;

// Serve ends at once and ignores the listener; only the tag matters, as it tells which constructor
// made the server.
class FakeServer final : public Server {
 public:
  explicit FakeServer(std::string tag) : tag(std::move(tag)) {}
  asio::awaitable<Status> Serve(Context, platform::net::ListenerPtr) override { co_return Ok(); }
  std::string tag;
};

// Tests compare only the pointer to it, so a null handler is enough.
class FakeResource final : public common::httpserver::Resource {
 public:
  platform::http::HandlerPtr Handler() override { return nullptr; }
};

ServerFunc Builds(std::string tag) {
  // The tag is captured by value because the registry keeps the function after Builds has
  // returned.
  return [tag](Context, const ReverseConfig&) -> Result<ServerPtr> { return std::make_shared<FakeServer>(tag); };
}

// Each cast has its own failure text, so a failed comparison shows whether the wrapper or the
// server inside it was of the wrong type.
std::string TagOf(const ServerPtr& server) {
  auto* built = dynamic_cast<TunnelServer*>(server.get());
  if (built == nullptr) return "not a TunnelServer";
  auto* fake = dynamic_cast<FakeServer*>(built->Inner().get());
  return fake ? fake->tag : "not a FakeServer";
}

ReverseConfig Tunnel(std::string type) {
  ReverseConfig c;
  c.TunnelName = "web";
  c.TunnelType = std::move(type);
  return c;
}

TEST(RegistryTest, ASecondRegistrationOfANameIsRefusedAndTheFirstStays) {
  Registry registry;
  ASSERT_TRUE(registry.Register(UntypedServerType("tcp", Builds("first"))).has_value());
  struct Case {
    std::string Name;
    Status Second;
  };
  // Both attempts run while the array is being filled, after "first" is stored, so each Status
  // already holds its outcome.
  Case cases[] = {
      {"Register", registry.Register(UntypedServerType("tcp", Builds("second")))},
      {"RegisterServerIfAbsent", registry.RegisterServerIfAbsent("tcp", Builds("second"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_FALSE(c.Second.has_value());
    EXPECT_TRUE(c.Second.error().Is(ErrTunnelTypeAlreadyRegistered));
    EXPECT_EQ(c.Second.error().Message(), "tunnel type already registered: \"tcp\"");
  }
  // The tag of a built server shows which constructor is stored, which the refusals alone would
  // not prove.
  auto built = brinmor::testing::RunCoroutine(registry.GetServer(Background(), Tunnel("tcp")));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  EXPECT_EQ(TagOf(built->Server), "first");
  // Names are compared byte for byte; the empty name is a name like any other.
  EXPECT_EQ(registry.Get("TCP"), nullptr);
  EXPECT_TRUE(registry.Register(UntypedServerType("", Builds("empty"))).has_value());
  EXPECT_NE(registry.Get(""), nullptr);
}

TEST(RegistryTest, ConcurrentRegistrationsOfOneNameLetExactlyOneThrough) {
  Registry registry;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value since the loop goes on changing it. The lookups after the
    // registration make readers compete with writers for the lock.
    threads.emplace_back([&registry, &accepted, i] {
      if (registry.Register(UntypedServerType("echo", Builds(std::to_string(i))))) accepted++;
      (void)registry.Get("echo");
      (void)registry.Types();
    });
  }
  // Once all threads are joined the counts are final: eight attempts, one success, one entry.
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(registry.Types().size(), 1u);
}

TEST(RegistryTest, GetServerFailures) {
  Registry registry;
  // The constructor captures a copy of this error, so the last assertion can compare identity as
  // well as text.
  auto failure = Error("port taken");
  // This is a success that holds a null pointer, which GetServer has to turn into an error of its
  // own.
  ASSERT_TRUE(registry.RegisterServerIfAbsent("nothing", [](Context, const ReverseConfig&) -> Result<ServerPtr> {
    return ServerPtr();
  }));
  ASSERT_TRUE(registry.RegisterServerIfAbsent("failing", [failure](Context, const ReverseConfig&) -> Result<ServerPtr> {
    return failure;
  }));
  struct Case {
    std::string Type;
    std::string Message;
  };
  // One case for each way GetServer ends without a server: no type found, a null server, an error
  // from the constructor.
  const Case cases[] = {
      {"nope", "no tunnel type registered for \"nope\""},
      {"nothing", "server does not implement the Server interface"},
      {"failing", "port taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type);
    auto built = brinmor::testing::RunCoroutine(registry.GetServer(Background(), Tunnel(c.Type)));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().Message(), c.Message);
  }
  // The constructor's error comes back unchanged, not wrapped.
  auto failed = brinmor::testing::RunCoroutine(registry.GetServer(Background(), Tunnel("failing")));
  EXPECT_TRUE(failed.error().SameAs(failure));
}

TEST(RegistryTest, AnExtensionServerYieldsItsExtension) {
  Registry registry;
  auto extension = std::make_shared<FakeResource>();
  ASSERT_TRUE(registry.RegisterServerIfAbsent("dynamichello", [extension](Context, const ReverseConfig&) -> Result<ServerPtr> {
    return std::make_shared<ExtensionServer>(std::make_shared<FakeServer>("ext"), extension);
  }));
  ASSERT_TRUE(registry.RegisterServerIfAbsent("hello", Builds("plain")));

  auto with = brinmor::testing::RunCoroutine(registry.GetServer(Background(), Tunnel("dynamichello")));
  ASSERT_TRUE(with.has_value());
  // The build result and the TunnelServer both carry the extension, and both must give the very
  // object that the constructor was handed.
  EXPECT_EQ(with->Extension, extension);
  EXPECT_EQ(with->Server->Extension(), extension);
  auto without = brinmor::testing::RunCoroutine(registry.GetServer(Background(), Tunnel("hello")));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->Extension, nullptr);
  // The configuration was a temporary moved into GetServer, so this name comes from the one the
  // TunnelServer keeps.
  EXPECT_EQ(without->Server->Config().TunnelName, "web");
}

TEST(RegistryTest, TypesAreSortedByName) {
  Registry registry;
  // The names are registered out of order, so insertion order could not pass for sorting.
  for (const char* name : {"tcp", "echo", "socks5"}) ASSERT_TRUE(registry.RegisterServerIfAbsent(name, Builds(name)));
  std::vector<std::string> names;
  for (const auto& t : registry.Types()) names.push_back(t->Name());
  EXPECT_THAT(names, ElementsAre("echo", "socks5", "tcp"));
}

// The server constructor of the waiting kind: it finishes once `go` is set, and writes into the
// tunnel's metadata through the copy of the configuration it was given.
asio::awaitable<Result<ServerPtr>> BuildsOnceGo(std::shared_ptr<Event> go, ReverseConfig config) {
  Status waited = co_await go->Wait(brinmor::testing::Bounded());
  if (!waited) co_return waited.error();
  tunnel::model::TunnelMetadata added;
  added.BaseDomain = "granted.example";
  // `config` is this coroutine's own copy, so the domain can reach the test's tunnel only through
  // the metadata that the copies share.
  config.MergeMetadata(added);
  co_return ServerPtr(std::make_shared<FakeServer>(config.TunnelName));
}

// The registry and `out` are plain pointers and must outlive the task. `done` is set after the
// result is stored, so whoever waits for it finds `out` complete.
asio::awaitable<void> StoreServer(const Registry* registry, ReverseConfig tunnel, Result<TunnelServerBuild>* out,
                                  std::shared_ptr<Event> done) {
  *out = co_await registry->GetServer(Background(), std::move(tunnel));
  done->Set();
}

// A constructor that waits keeps the loop free meanwhile, and its copy of the configuration
// shares the tunnel's metadata.
BRINMOR_CO_TEST(RegistryTest, AWaitingConstructorBuildsWithoutHoldingTheLoop) {
  Registry registry;
  auto go = std::make_shared<Event>();
  // The lambda is not a coroutine itself. It passes `go` and the configuration by value to
  // BuildsOnceGo, whose frame then owns them.
  AsyncServerFunc build = [go](Context, ReverseConfig config) { return BuildsOnceGo(go, std::move(config)); };
  BRINMOR_CO_ASSERT(registry.RegisterServerIfAbsent("plugged", build).has_value());
  // The same name is refused whichever kind of constructor asks for it.
  Status again = registry.RegisterServerIfAbsent("plugged", build);
  BRINMOR_CO_ASSERT(!again.has_value());
  EXPECT_TRUE(again.error().Is(ErrTunnelTypeAlreadyRegistered));

  tunnel::model::TunnelMetadata granted;
  granted.ID = "t1";
  ReverseConfig tunnel = NewReverseConfigWithMetadata(Tunnel("plugged"), granted);
  // Starting from an error means that a value seen later can only come from StoreServer.
  Result<TunnelServerBuild> built = Error("not built");
  auto done = std::make_shared<Event>();
  TaskGroup tasks(co_await asio::this_coro::executor);
  tasks.Spawn(StoreServer(&registry, tunnel, &built, done));
  // The loop goes on while the constructor waits: this test's own task runs.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // Nobody has set `go` yet, so the build cannot have finished.
  EXPECT_FALSE(done->IsSet());
  // From here the constructor resumes, GetServer wraps its server, and StoreServer fills `built`
  // and sets `done`. `built` must not be read before that.
  go->Set();
  BRINMOR_CO_ASSERT((co_await done->Wait(brinmor::testing::Bounded())).has_value());
  BRINMOR_CO_ASSERT(built.has_value());
  EXPECT_EQ(TagOf(built->Server), "web");
  EXPECT_EQ(tunnel.BaseDomain(), "granted.example");
  EXPECT_EQ(built->Server->Config().BaseDomain(), "granted.example");

  // Such a type has nothing to give where no one can wait.
  Result<ServerPtr> sync = registry.Get("plugged")->NewServer(Background(), tunnel);
  BRINMOR_CO_ASSERT(!sync.has_value());
  EXPECT_EQ(sync.error().Message(), "tunnel type \"plugged\" builds its servers only asynchronously");
  (void)co_await tasks.Stop(Second);
}

struct TcpLike {
  std::string TargetAddress;
  int ProxyProtocolVersion = 0;
  static const Record<TcpLike>& Fields() {
    static const auto fields = Record<TcpLike>()
                                   .Field(BRINMOR_FIELD(TargetAddress), "target-address")
                                   .Field(BRINMOR_FIELD(ProxyProtocolVersion), "proxy-protocol-version");
    return fields;
  }
};

TEST(RegistryTest, ConfigurationCheckOfATunnelEntry) {
  Registry registry;
  ASSERT_TRUE(registry.RegisterServerIfAbsent("echo", Builds("echo")));
  // The configuration check builds no server, so this function is never called here; the type just
  // needs one.
  NewServerFunc<TcpLike> build = [](Context, ReverseConfig&, std::shared_ptr<TcpLike>) -> Result<ServerPtr> {
    return std::make_shared<FakeServer>("tcp");
  };
  ASSERT_TRUE(registry.Register(NewServerType<TcpLike>("tcp", build)));

  ReverseConfig unknown = Tunnel("tpc");
  ReverseConfig untyped = Tunnel("echo");
  untyped.TunnelConfig = ServerTypeSettings{{"anything", 1}};
  ReverseConfig typed = Tunnel("tcp");
  // The key is one letter short of "target-address", so the record does not know it.
  typed.TunnelConfig = ServerTypeSettings{{"target-adress", "127.0.0.1:80"}};

  Collector root = NewCollector();
  registry.CheckConfig(unknown, root.Field("tunnels").Index(0));
  registry.CheckConfig(untyped, root.Field("tunnels").Index(1));  // an untyped type finds nothing
  registry.CheckConfig(typed, root.Field("tunnels").Index(2));
  // Entry 1 adds nothing, so the paths go from index 0 to index 2. The first finding stands at the
  // entry's `type`, the second below its `config`.
  EXPECT_THAT(root.Findings(), ElementsAre(Finding{"tunnels[0].type", "unknown tunnel type \"tpc\""},
                                           Finding{"tunnels[2].config.target-adress", "unknown key"}));
  EXPECT_FALSE(registry.Get("echo")->ConfigPrototype().has_value());
}

}  // namespace
}  // namespace brinmor::agent::types
