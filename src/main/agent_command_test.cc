#include "main/agent_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "auth/oidc/testing/env.h"
#include "common/cli/paths.h"

namespace brinmor::main {
namespace {

namespace fs = std::filesystem;

using auth::oidc::testing::ScopedEnv;

TEST(DefaultAgentConfigFile, TheVariablesMoveItAndTheFallbackStandsInForAMissingFile) {
  const fs::path dir = fs::temp_directory_path() / ("agent-command-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string present = (dir / "present.yaml").string();
  const std::string absent = (dir / "absent.yaml").string();
  const std::string fallback = (dir / "fallback.yaml").string();
  std::ofstream(present) << "{}\n";
  std::ofstream(fallback) << "{}\n";
  Result<std::string> settings = common::cli::DefaultConfigFile("quarn", "brinmor", "agent");
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  struct Case {
    const char* Name;
    std::optional<std::string> Writable;
    std::optional<std::string> Fallback;
    std::string WantWritable;
    std::string WantDefault;
  };
  const Case cases[] = {
      {"neither variable: agent.yaml in the settings folder", std::nullopt, std::nullopt, *settings, *settings},
      {"an empty variable counts as unset", "", "", *settings, *settings},
      {"the writable file moved", present, std::nullopt, present, present},
      {"a fallback for a missing writable file", absent, fallback, absent, fallback},
      {"an existing writable file wins over the fallback", present, fallback, present, present},
      {"a missing fallback leaves the writable file", absent, (dir / "none.yaml").string(), absent, absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedEnv env({{"BRINMOR_AGENT_CONFIG_FILE", c.Writable}, {"BRINMOR_AGENT_FALLBACK_CONFIG_FILE", c.Fallback}});
    EXPECT_EQ(WritableAgentConfigFile("quarn", "brinmor").value_or("error"), c.WantWritable);
    EXPECT_EQ(DefaultAgentConfigFile("quarn", "brinmor").value_or("error"), c.WantDefault);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brinmor::main
