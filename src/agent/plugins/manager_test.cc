#include "agent/plugins/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::agent::plugins {
namespace BRINMOR_UNITY_ID {

using platform::log::testing::CaptureWriter;

struct Built {
  std::shared_ptr<plugins::Manager> Manager;
  std::vector<std::map<std::string, std::string>> Records;
};

Built Build(Config cfg) {
  auto out = std::make_shared<CaptureWriter>();
  auto manager = NewManager(std::move(cfg), platform::log::Logger(out));
  EXPECT_TRUE(manager.has_value()) << manager.error().Message();
  return {manager.has_value() ? *manager : nullptr, out->TextRecords()};
}

TEST(PluginManagerTest, WithoutADirectoryItHoldsNothing) {
  Built b = Build(Config{});
  ASSERT_NE(b.Manager, nullptr);
  EXPECT_TRUE(b.Manager->Discover().has_value());
  agent::types::Registry registry;
  b.Manager->RegisterTypes(registry);
  EXPECT_TRUE(registry.Types().empty());
  for (const char* type : {"tcp", "", "plugin-type"}) EXPECT_FALSE(b.Manager->IsPluginType(type)) << type;
  EXPECT_TRUE(brinmor::testing::RunCoroutine(b.Manager->Start(Background())).has_value());
  EXPECT_TRUE(brinmor::testing::RunCoroutine(b.Manager->Stop(Background())).has_value());
  EXPECT_TRUE(b.Records.empty());
}

// Settings that only matter with a directory are warned about once, when the manager is made.
TEST(PluginManagerTest, WarnsAboutSettingsWithoutADirectory) {
  struct Case {
    const char* Name;
    Config Cfg;
    bool Warned;
  };
  const std::vector<Case> cases = {
      {"cache-directory", {.CacheDirectory = "/var/cache/p"}, true},
      {"trusted-keys", {.TrustedKeys = {{.Name = "k", .PublicKey = "ed25519:AAAA"}}}, true},
      {"allow-unsigned", {.AllowUnsigned = {"p"}}, true},
      {"require-signature", {.RequireSignature = false}, false},
      {"env-allowlist", {.EnvAllowlist = std::vector<std::string>{"HOME"}}, false},
      {"an empty env-allowlist", {.EnvAllowlist = std::vector<std::string>{}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Built b = Build(c.Cfg);
    if (!c.Warned) {
      EXPECT_TRUE(b.Records.empty());
      continue;
    }
    ASSERT_EQ(b.Records.size(), 1u);
    EXPECT_EQ(b.Records[0]["level"], "warn");
    EXPECT_EQ(b.Records[0]["component"], "pluginhost");
    EXPECT_EQ(b.Records[0]["message"], "plugins is configured without a directory, so no plugins are loaded");
  }
}

TEST(PluginManagerTest, ADirectoryIsRefusedByDiscoverWithItsAbsolutePath) {
  Built b = Build({.Directory = "some/plugins", .TrustedKeys = {{.Name = "k", .PublicKey = "ed25519:AAAA"}}});
  ASSERT_NE(b.Manager, nullptr);
  EXPECT_TRUE(b.Records.empty());
  std::string dir = (std::filesystem::current_path() / "some/plugins").string();
  EXPECT_EQ(b.Manager->Dir(), dir);
  Status s = b.Manager->Discover();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "plugins directory " + dir +
                                     ": plugins are not supported by this build yet; remove plugins.directory to "
                                     "start without them");
}

TEST(PluginManagerTest, ADirectoryThatCannotBeExpanded) {
  auto manager = NewManager({.Directory = "~nobody/plugins"}, platform::log::Logger());
  ASSERT_FALSE(manager.has_value());
  EXPECT_TRUE(manager.error().Message().starts_with("expand plugins directory: ")) << manager.error().Message();
}

}  // namespace
}  // namespace brinmor::agent::plugins
