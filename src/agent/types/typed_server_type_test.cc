/*
 * Drives a typed server type through its two entry points, the configuration check and the server
 * build. HelloType wraps a constructor that notes each record and block it is handed in a shared
 * Seen, so the tests judge what reached the constructor rather than a running server. Findings are
 * read back from a collector, whose paths show where the type placed them.
 */
#include "agent/types/typed_server_type.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/config/finding.h"

namespace brinmor::agent::types {
namespace BRINMOR_UNITY_ID {

using common::config::Collector;
using common::config::Finding;
using common::config::NewCollector;
using ::testing::ElementsAre;
using platform::record::Record;

struct HelloConfig {
  std::string Message;
  int Port = 0;
  static const Record<HelloConfig>& Fields() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const auto fields =
        Record<HelloConfig>().Field(BRINMOR_FIELD(Message), "message").Field(BRINMOR_FIELD(Port), "port");
    return fields;
  }
};

// A record without fields: every key of its block is unknown.
struct NoSettings {
  static const Record<NoSettings>& Fields() {
    static const auto fields = Record<NoSettings>();
    return fields;
  }
};

class Built final : public Server {
 public:
  asio::awaitable<Status> Serve(Context, platform::net::ListenerPtr) override { co_return Ok(); }
};

// What the constructor was handed, call by call.
struct Seen {
  std::vector<std::shared_ptr<HelloConfig>> Records;
  std::vector<std::optional<ServerTypeSettings>> Blocks;
};

ServerTypePtr HelloType(std::shared_ptr<Seen> seen, std::vector<agent::types::Option<HelloConfig>> options) {
  NewServerFunc<HelloConfig> build = [seen](Context, ReverseConfig& config,
                                            std::shared_ptr<HelloConfig> record) -> Result<ServerPtr> {
    // Holding the shared pointer keeps each record alive, which lets a later test tell two records
    // apart by their addresses.
    seen->Records.push_back(record);
    // config refers to NewServer's own copy, which is gone once the call returns, so the block is
    // copied out here.
    seen->Blocks.push_back(config.TunnelConfig);
    return std::make_shared<Built>();
  };
  return NewServerType<HelloConfig>("hello", build, options);
}

std::shared_ptr<HelloConfig> HelloDefaults() {
  auto c = std::make_shared<HelloConfig>();
  c->Message = "hello";
  c->Port = 8080;
  return c;
}

TEST(TypedServerTypeTest, AnEntryWithoutABlockGetsTheDefaultsAndAnEmptyBlock) {
  auto seen = std::make_shared<Seen>();
  auto type = HelloType(seen, {agent::types::WithDefaults<HelloConfig>(HelloDefaults)});
  ReverseConfig config;
  config.TunnelType = "hello";
  ASSERT_TRUE(type->NewServer(Background(), config).has_value());
  ASSERT_EQ(seen->Records.size(), 1u);
  EXPECT_EQ(seen->Records[0]->Message, "hello");
  EXPECT_EQ(seen->Records[0]->Port, 8080);
  ASSERT_TRUE(seen->Blocks[0].has_value());
  EXPECT_TRUE(seen->Blocks[0]->empty());
  EXPECT_FALSE(config.TunnelConfig.has_value());  // the caller's configuration is untouched

  Collector root = NewCollector();
  // The check treats the absent block as an empty one too, and without keys or a validator there
  // is nothing to report.
  type->CheckConfig(config, root);
  EXPECT_TRUE(root.Findings().empty());
}

TEST(TypedServerTypeTest, AGivenKeyOverridesItsDefaultOnlyAndEachServerGetsARecordOfItsOwn) {
  auto seen = std::make_shared<Seen>();
  auto type = HelloType(seen, {agent::types::WithDefaults<HelloConfig>(HelloDefaults)});
  ReverseConfig config;
  // The block sets port alone, so Port becomes 9000 while Message keeps "hello" from the defaults.
  config.TunnelConfig = ServerTypeSettings{{"port", 9000}};
  ASSERT_TRUE(type->NewServer(Background(), config).has_value());
  ASSERT_TRUE(type->NewServer(Background(), config).has_value());
  ASSERT_EQ(seen->Records.size(), 2u);
  EXPECT_EQ(seen->Records[0]->Message, "hello");
  EXPECT_EQ(seen->Records[0]->Port, 9000);
  EXPECT_NE(seen->Records[0].get(), seen->Records[1].get());
}

TEST(TypedServerTypeTest, AnUnknownKeyIsAFindingBelowConfigAndFailsTheBuild) {
  auto seen = std::make_shared<Seen>();
  auto type = HelloType(seen, {});
  ReverseConfig config;
  config.TunnelConfig = ServerTypeSettings{{"mesage", "hi"}};

  Collector root = NewCollector();
  // The collector stands at tunnels[3]; the check adds config and then the misspelt key, giving
  // tunnels[3].config.mesage.
  type->CheckConfig(config, root.Field("tunnels").Index(3));
  EXPECT_THAT(root.Findings(), ElementsAre(Finding{"tunnels[3].config.mesage", "unknown key"}));

  auto built = type->NewServer(Background(), config);
  ASSERT_FALSE(built.has_value());
  // The build decodes the block with no collector position, so the path here is the bare key
  // without tunnels[3].config.
  EXPECT_EQ(built.error().Message(), "failed to decode hello server config: mesage: unknown key");
  EXPECT_NE(built.error().As<common::config::Error>(), nullptr);  // the decoder's error is kept
  // A failed decode returns before the constructor is called, so nothing was noted.
  EXPECT_TRUE(seen->Records.empty());
}

TEST(TypedServerTypeTest, ValidationRunsInTheCheckOnlyNeverWhenBuilding) {
  auto seen = std::make_shared<Seen>();
  // No defaults are given, so a block with message alone leaves Port at 0. That trips this
  // validator in CheckConfig, while NewServer below still succeeds with the same block.
  auto type = HelloType(seen, {agent::types::WithValidate<HelloConfig>([](const HelloConfig& c, const Collector& col) {
                          if (c.Port == 0) col.Field("port").Errorf("a port is required");
                        })});
  ReverseConfig config;
  config.TunnelConfig = ServerTypeSettings{{"message", "hi"}};
  Collector root = NewCollector();
  type->CheckConfig(config, root);
  EXPECT_THAT(root.Findings(), ElementsAre(Finding{"config.port", "a port is required"}));
  ASSERT_TRUE(type->NewServer(Background(), config).has_value());
  ASSERT_EQ(seen->Records.size(), 1u);
  EXPECT_EQ(seen->Records[0]->Message, "hi");
}

TEST(TypedServerTypeTest, ARecordWithoutFieldsTakesNoKeys) {
  NewServerFunc<NoSettings> build = [](Context, ReverseConfig&, std::shared_ptr<NoSettings>) -> Result<ServerPtr> {
    return std::make_shared<Built>();
  };
  auto type = NewServerType<NoSettings>("file-share-oneshot", build);
  ReverseConfig config;
  config.TunnelConfig = ServerTypeSettings{{"path", "/tmp"}};
  Collector root = NewCollector();
  type->CheckConfig(config, root);
  EXPECT_THAT(root.Findings(), ElementsAre(Finding{"config.path", "unknown key"}));
  // any_cast by value throws when another type is held, so this also pins the prototype to a
  // shared pointer to the record type.
  EXPECT_TRUE(std::any_cast<std::shared_ptr<NoSettings>>(type->ConfigPrototype()) != nullptr);
}

}  // namespace
}  // namespace brinmor::agent::types
