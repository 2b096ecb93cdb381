/*
 * Checks both sides of the marker file: the fixed folders when it exists, and the name errors when
 * it does not. Each test redirects the process-wide marker path and restores it through a deferred
 * call, so the outcome does not depend on whether the tests themselves run in a container. The
 * home folder is never reached, because the bad names are refused first.
 */
#include "common/cli/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/base/defer.h"
#include "platform/base/testing/temp_dir.h"

namespace brinmor::common::cli {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;

TEST(PathsTest, InsideAContainerTheFixedFoldersAreUsedAndNothingIsCreated) {
  const brinmor::testing::TempDir dir("cli-paths");
  Defer cleanup([] { internal::SetDockerMarkerForTesting(""); });
  internal::SetDockerMarkerForTesting((dir / "dockerenv").string());
  // The path is set but the file is not there yet: existence decides, not the setting.
  EXPECT_FALSE(IsDocker());
  std::ofstream(dir / "dockerenv").put('\n');
  ASSERT_TRUE(IsDocker());

  EXPECT_EQ(DefaultConfigPath("quarn", "brinmor").value(), "/config");
  EXPECT_EQ(DefaultPersistencePath("quarn", "brinmor").value(), "/persist");
  EXPECT_EQ(DefaultConfigFile("quarn", "brinmor", "agent").value(), "/config/agent.yaml");
  EXPECT_EQ(DefaultPersistenceFile("quarn", "brinmor", "auth").value(), "/persist/auth.yaml");
  // Inside a container the names are not checked for the persistence folder either.
  EXPECT_EQ(DefaultPersistencePath("quarn", "bad#app").value(), "/persist");
}

TEST(PathsTest, BadNamesFailBeforeAnyFolderIsMade) {
  // This path must not exist: with a marker present the fixed folders would come back and the
  // names would go unchecked.
  internal::SetDockerMarkerForTesting("/nonexistent/dockerenv");
  Defer restore([] { internal::SetDockerMarkerForTesting(""); });
  Result<std::string> bad = DefaultConfigFile("quarn ", "brinmor", "agent");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "error validating org and app name: invalid orgName: name must not end with a space");
  Result<std::string> persist = DefaultPersistencePath("quarn", "bad#app");
  ASSERT_FALSE(persist.has_value());
  EXPECT_EQ(persist.error().Message(),
            "error validating org and app name: invalid appName: name must not contain special characters "
            "like #");
}

}  // namespace
}  // namespace brinmor::common::cli
