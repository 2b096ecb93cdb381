/*
 * Runs the version command under a root command, as a command line would, and compares the
 * captured output, the returned status and the help texts with exact strings.
 */
#include "common/cli/version.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brinmor::common::cli {
namespace BRINMOR_UNITY_ID {

// Executes one command line while being constructed and keeps the results for the assertions.
// Members are initialised before the constructor body runs, so the stream exists when its address
// is handed to the root, although it is declared after it.
struct VersionRun {
  explicit VersionRun(std::vector<std::string> args) {
    Root.SetOut(&Out);
    Root.AddCommand(NewVersionCommand("quarn", "brinmor",
                                      BuildInfo{.Version = "1.2.3", .Commit = "abc123", .Date = "2024-05-01T10:00:00Z"}));
    Status = Root.Execute(Background(), args);
  }
  Command Root{"brinmor"};
  std::ostringstream Out;
  brinmor::Status Status;
};

TEST(VersionCommandTest, PrintsOneLineOrTheBuildInfoAsJson) {
  VersionRun line({"version"});
  ASSERT_TRUE(line.Status.has_value()) << line.Status.Err().Message();
  EXPECT_EQ(line.Out.str(), "quarn brinmor 1.2.3\n");

  VersionRun json({"version", "--json"});
  ASSERT_TRUE(json.Status.has_value()) << json.Status.Err().Message();
  EXPECT_EQ(json.Out.str(),
            "{\n"
            "  \"commit\": \"abc123\",\n"
            "  \"date\": \"2024-05-01T10:00:00Z\",\n"
            "  \"version\": \"1.2.3\"\n"
            "}\n");
}

TEST(VersionCommandTest, TakesNoArguments) {
  // The command's own name is not counted, so one extra word is reported as 1. The empty output
  // below shows that the handler printed nothing.
  VersionRun run({"version", "extra"});
  ASSERT_FALSE(run.Status.has_value());
  EXPECT_EQ(run.Status.error().Message(), "\"brinmor version\" accepts no arguments, received 1");
  EXPECT_EQ(run.Out.str(), "");
}

TEST(VersionCommandTest, HelpTexts) {
  // Empty build info is enough here, because the help texts do not use it.
  auto cmd = NewVersionCommand("quarn", "brinmor", {});
  EXPECT_EQ(cmd->Use(), "version");
  EXPECT_EQ(cmd->Short(), "Show version information (use --json for detailed output)");
  EXPECT_EQ(cmd->Long(),
            "Show version information.\n\n"
            "By default, this prints a single human-readable line with the application version.\n"
            "Use --json to print detailed version information (including version, commit, and date)\n"
            "as a JSON object.");
  const Flag* json = cmd->LookupFlag("json");
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(json->Spec().Usage, "Output version information as JSON");
  EXPECT_FALSE(json->Bool());
}

}  // namespace
}  // namespace brinmor::common::cli
