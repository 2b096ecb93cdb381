/*
 * Checks which default paths the agent commands get, using real files in a scratch folder and
 * environment variables set for one case at a time. The first test covers the choice between the
 * writable and the fallback configuration file. The second checks that the sign-in's default token
 * file is the one the built-in identity reads, inside and outside a container. Folder names
 * include the process id, so test processes running at the same time do not share files.
 */
#include "main/agent_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/identity.h"
#include "auth/oidc/testing/env.h"
#include "common/cli/paths.h"

namespace brinmor::main {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;

using auth::oidc::testing::ScopedEnv;

TEST(DefaultAgentConfigFile, TheVariablesMoveItAndTheFallbackStandsInForAMissingFile) {
  const fs::path dir = fs::temp_directory_path() / ("agent-command-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string present = (dir / "present.yaml").string();
  // Only the path is made; the file is never created, which is what lets the fallback cases apply.
  const std::string absent = (dir / "absent.yaml").string();
  const std::string fallback = (dir / "fallback.yaml").string();
  std::ofstream(present) << "{}\n";
  std::ofstream(fallback) << "{}\n";
  Result<std::string> settings = common::cli::DefaultConfigFile("quarn", "brinmor", "agent");
  // The table below dereferences the result, so the test has to stop here if there is none.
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
    // A failed lookup turns into the text "error", which matches no expected path and so shows up
    // as an ordinary mismatch.
    EXPECT_EQ(WritableAgentConfigFile("quarn", "brinmor").value_or("error"), c.WantWritable);
    EXPECT_EQ(DefaultAgentConfigFile("quarn", "brinmor").value_or("error"), c.WantDefault);
  }
  fs::remove_all(dir);
}


TEST(DefaultAuthFile, TheBuiltInIdentityReadsWhereAgentAuthWrites) {
  const fs::path dir = fs::temp_directory_path() / ("agent-auth-file-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string plain = (dir / "plain.yaml").string();
  const std::string named = (dir / "named.yaml").string();
  const std::string broken = (dir / "broken.yaml").string();
  const std::string marker = (dir / "dockerenv").string();
  // This file is valid but has no identity section, so the lookup has to go on to the persistence
  // folder.
  std::ofstream(plain) << "management:\n  listen-address: 127.0.0.1:4444\n";
  std::ofstream(named) << "identity:\n  token-file: /elsewhere/token.json\n";
  // The bracket is never closed, so parsing fails.
  std::ofstream(broken) << "identity: [\n";
  std::ofstream(marker) << "";
  // The machine running the test may itself be a container.
  common::cli::internal::SetDockerMarkerForTesting((dir / "no-marker").string());
  // Taken while the marker points to a file that does not exist, so this is the path outside a
  // container even when the machine is one.
  Result<std::string> persisted = common::cli::DefaultPersistenceFile("quarn", "brinmor", "auth");
  ASSERT_TRUE(persisted.has_value()) << persisted.error().Message();
  struct Case {
    const char* Name;
    std::string ConfigFile;
    bool InContainer;
    std::string Want;
  };
  const Case cases[] = {
      {"no token file configured: the persistence folder's", plain, false, *persisted},
      {"in a container: /persist", plain, true, "/persist/auth.yaml"},
      {"a file that does not parse counts as naming none", broken, false, *persisted},
      {"no configuration file at all", (dir / "absent.yaml").string(), true, "/persist/auth.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedEnv env({{"BRINMOR_AGENT_CONFIG_FILE", c.ConfigFile}, {"BRINMOR_AGENT_FALLBACK_CONFIG_FILE", std::nullopt}});
    // Has to be set before both checks below, since each of them works out the persistence folder
    // for itself.
    common::cli::internal::SetDockerMarkerForTesting(c.InContainer ? marker : (dir / "no-marker").string());
    EXPECT_EQ(DefaultAuthFile("quarn", "brinmor").value_or("error"), c.Want);
    // An agent without an identity section signs in with the file `agent auth` wrote.
    EXPECT_EQ(agent::BuiltInIdentityConfig().TokenFile, c.Want);
  }
  common::cli::internal::SetDockerMarkerForTesting("");
  {
    // This case stays out of the table because the table also compares the built-in identity,
    // while this file configures an identity of its own.
    ScopedEnv env({{"BRINMOR_AGENT_CONFIG_FILE", named}, {"BRINMOR_AGENT_FALLBACK_CONFIG_FILE", std::nullopt}});
    // A configured token file is where the configured identity reads, so the sign-in writes it there.
    EXPECT_EQ(DefaultAuthFile("quarn", "brinmor").value_or("error"), "/elsewhere/token.json");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brinmor::main
