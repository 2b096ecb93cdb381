/*
 * Runs the built binary as a child process and checks its exit code, standard output and standard
 * error. Each test goes through Run, which passes a HOME directory made in SetUp and removed in
 * TearDown. The cases cover the plain and JSON version output, failing command lines and the help.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "test/e2e/process.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;

class BrinmorCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    home_ = fs::temp_directory_path() / ("e2e-home-" + std::to_string(::getpid()));
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  ProcessResult Run(const std::vector<std::string>& args) {
    return RunProcess(BrinmorBinary(), args, {{"HOME", home_.string()}});
  }
  fs::path home_;
};

TEST_F(BrinmorCommandLineTest, VersionPrintsOneLine) {
  ProcessResult r = Run({"version"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "quarn brinmor dev\n");
  EXPECT_EQ(r.Err, "");
}

TEST_F(BrinmorCommandLineTest, VersionJsonHoldsTheBuildInfo) {
  ProcessResult r = Run({"version", "--json"});
  // A failed run has to stop here, because parse throws on output that is not JSON.
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  // ordered_json keeps the keys as printed; nlohmann::json would sort them, and the order check
  // below would prove nothing.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.Out);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"commit", "date", "version"}));
  EXPECT_EQ(doc["version"], "dev");
  // The build date is an RFC 3339 time.
  std::string date = doc["date"];
  // YYYY-MM-DDTHH:MM:SSZ has 10 + 1 + 8 + 1 = 20 characters, so a fraction of a second or a
  // numeric offset fails here.
  EXPECT_EQ(date.size(), 20u) << date;
  EXPECT_EQ(date.substr(10, 1), "T") << date;
  EXPECT_EQ(date.back(), 'Z') << date;
  // Indented by two spaces, ending with a newline.
  EXPECT_EQ(r.Out.substr(0, 13), "{\n  \"commit\":");
  EXPECT_EQ(r.Out.back(), '\n');
}

TEST_F(BrinmorCommandLineTest, FailuresPrintErrorOnStandardErrorAndExitOne) {
  struct Case {
    std::vector<std::string> Args;
    std::string WantErr;
  };
  const Case cases[] = {
      {{"version", "extra"}, "Error: \"brinmor version\" accepts no arguments, received 1\n"},
      {{"bogus"}, "Error: unknown command \"bogus\" for \"brinmor\"\n"},
      {{"version", "--bogus"}, ""},  // the parser's wording
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    ProcessResult r = Run(c.Args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(r.Err.starts_with("Error: ")) << r.Err;
    // With an empty WantErr the "Error: " prefix is the whole check on the text.
    if (!c.WantErr.empty()) {
      EXPECT_EQ(r.Err, c.WantErr);
    }
  }
}

TEST_F(BrinmorCommandLineTest, HelpSucceeds) {
  ProcessResult root = Run({});
  EXPECT_EQ(root.ExitCode, 0) << root.Err;
  EXPECT_NE(root.Out.find("version"), std::string::npos) << root.Out;
  ProcessResult help = Run({"version", "--help"});
  EXPECT_EQ(help.ExitCode, 0) << help.Err;
  EXPECT_NE(help.Out.find("Output version information as JSON"), std::string::npos) << help.Out;
}

}  // namespace
}  // namespace brinmor::e2e
