#include "agent/types/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/types/typed_server_type.h"
#include "common/config/finding.h"

namespace brinmor::agent::types {
namespace BRINMOR_UNITY_ID {

using common::config::Collector;
using common::config::Finding;
using common::config::NewCollector;
using ::testing::ElementsAre;
using platform::record::Record;

class FakeServer final : public Server {
 public:
  explicit FakeServer(std::string tag) : tag(std::move(tag)) {}
  asio::awaitable<Status> Serve(Context, platform::net::ListenerPtr) override { co_return Ok(); }
  std::string tag;
};

class FakeResource final : public common::httpserver::Resource {
 public:
  platform::http::HandlerPtr Handler() override { return nullptr; }
};

ServerFunc Builds(std::string tag) {
  return [tag](Context, const ReverseConfig&) -> Result<ServerPtr> { return std::make_shared<FakeServer>(tag); };
}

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
  auto built = registry.GetServer(Background(), Tunnel("tcp"));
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
    threads.emplace_back([&registry, &accepted, i] {
      if (registry.Register(UntypedServerType("echo", Builds(std::to_string(i))))) accepted++;
      (void)registry.Get("echo");
      (void)registry.Types();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(registry.Types().size(), 1u);
}

TEST(RegistryTest, GetServerFailures) {
  Registry registry;
  auto failure = Error("port taken");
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
  const Case cases[] = {
      {"nope", "no tunnel type registered for \"nope\""},
      {"nothing", "server does not implement the Server interface"},
      {"failing", "port taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type);
    auto built = registry.GetServer(Background(), Tunnel(c.Type));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().Message(), c.Message);
  }
  // The constructor's error comes back unchanged, not wrapped.
  EXPECT_TRUE(registry.GetServer(Background(), Tunnel("failing")).error().SameAs(failure));
}

TEST(RegistryTest, AnExtensionServerYieldsItsExtension) {
  Registry registry;
  auto extension = std::make_shared<FakeResource>();
  ASSERT_TRUE(registry.RegisterServerIfAbsent("dynamichello", [extension](Context, const ReverseConfig&) -> Result<ServerPtr> {
    return std::make_shared<ExtensionServer>(std::make_shared<FakeServer>("ext"), extension);
  }));
  ASSERT_TRUE(registry.RegisterServerIfAbsent("hello", Builds("plain")));

  auto with = registry.GetServer(Background(), Tunnel("dynamichello"));
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->Extension, extension);
  EXPECT_EQ(with->Server->Extension(), extension);
  auto without = registry.GetServer(Background(), Tunnel("hello"));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->Extension, nullptr);
  EXPECT_EQ(without->Server->Config().TunnelName, "web");
}

TEST(RegistryTest, TypesAreSortedByName) {
  Registry registry;
  for (const char* name : {"tcp", "echo", "socks5"}) ASSERT_TRUE(registry.RegisterServerIfAbsent(name, Builds(name)));
  std::vector<std::string> names;
  for (const auto& t : registry.Types()) names.push_back(t->Name());
  EXPECT_THAT(names, ElementsAre("echo", "socks5", "tcp"));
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
  NewServerFunc<TcpLike> build = [](Context, ReverseConfig&, std::shared_ptr<TcpLike>) -> Result<ServerPtr> {
    return std::make_shared<FakeServer>("tcp");
  };
  ASSERT_TRUE(registry.Register(NewServerType<TcpLike>("tcp", build)));

  ReverseConfig unknown = Tunnel("tpc");
  ReverseConfig untyped = Tunnel("echo");
  untyped.TunnelConfig = ServerTypeSettings{{"anything", 1}};
  ReverseConfig typed = Tunnel("tcp");
  typed.TunnelConfig = ServerTypeSettings{{"target-adress", "127.0.0.1:80"}};

  Collector root = NewCollector();
  registry.CheckConfig(unknown, root.Field("tunnels").Index(0));
  registry.CheckConfig(untyped, root.Field("tunnels").Index(1));  // an untyped type finds nothing
  registry.CheckConfig(typed, root.Field("tunnels").Index(2));
  EXPECT_THAT(root.Findings(), ElementsAre(Finding{"tunnels[0].type", "unknown tunnel type \"tpc\""},
                                           Finding{"tunnels[2].config.target-adress", "unknown key"}));
  EXPECT_FALSE(registry.Get("echo")->ConfigPrototype().has_value());
}

}  // namespace
}  // namespace brinmor::agent::types
