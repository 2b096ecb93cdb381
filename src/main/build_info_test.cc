/*
 * Runs the script that generates the build information against a small git checkout and reads back
 * the source it writes. The tests check the version, commit and date in that source, and that it
 * is rewritten only when the checkout or the version changes. The file's change time serves as the
 * sign of a rewrite. The generated file lies beside the checkout and not in it, so writing it does
 * not itself count as a change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brinmor::main {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;

// Runs the build's generator over a scratch git checkout, as the build runs it.
class BuildInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    dir_ = fs::temp_directory_path() / ("build-info-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
    out_ = (dir_ / "build_info.cc").string();
    // The name and address are set in this checkout alone, so the commits work on a machine with
    // no git identity configured.
    ASSERT_EQ(Sh("git init -q && git config user.email t@example.test && git config user.name t"), 0);
    Write("a.txt", "one\n");
    ASSERT_EQ(Sh("git add a.txt && git commit -q -m one"), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  int Sh(const std::string& command) {
    // The braces make the redirection cover the whole chain of commands, and the result is 0 only
    // if the change of folder and the chain both succeed.
    return std::system(("cd '" + (dir_ / "src").string() + "' && { " + command + "; } >/dev/null 2>&1").c_str());
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / "src" / name) << text; }
  std::string Head() {
    // Written outside src, so that asking for the commit does not add a new file to the checkout
    // under test.
    std::string path = (dir_ / "head").string();
    Sh("git rev-parse HEAD > '" + path + "'");
    std::ifstream in(path);
    std::string head;
    std::getline(in, head);
    return head;
  }

  // Runs the generator; the file it leaves.
  std::string Generate(const std::string& version = "1.2.3") {
    std::string command = "cmake -DSOURCE_DIR='" + (dir_ / "src").string() + "' -DOUTPUT='" + out_ +
                          "' -DVERSION=" + version + " -P '" BRINMOR_SOURCE_DIR "/src/main/build_info.cmake'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The file's change time in nanoseconds.
  int64_t Changed() {
    struct stat st{};
    EXPECT_EQ(::stat(out_.c_str(), &st), 0);
    // Widened to 64 bits before multiplying: 2 seconds and 5 nanoseconds give 2000000005, which
    // would not fit a 32-bit signed integer.
    return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  }

  fs::path dir_;
  std::string out_;
};

TEST_F(BuildInfoTest, TakenAtBuildTimeAndWrittenOnlyWhenTheCheckoutChanges) {
  std::string first = Generate();
  EXPECT_NE(first.find("kBuildCommit[] = \"" + Head() + "\";"), std::string::npos) << first;
  EXPECT_NE(first.find("kBuildVersion[] = \"1.2.3\";"), std::string::npos) << first;
  // The exact time cannot be known in advance, so only the start of the year is checked.
  EXPECT_NE(first.find("kBuildDate[] = \"20"), std::string::npos) << first;
  int64_t written = Changed();

  // Nothing changed: the file is left as it was, so nothing recompiles.
  ::usleep(20000);
  EXPECT_EQ(Generate(), first);
  // Equal text alone would not show this, as a file rewritten with the same content still gets a
  // new change time. The pause before the second run keeps the two times apart.
  EXPECT_EQ(Changed(), written);

  struct Step {
    const char* Name;
    std::string Command;  // run in the checkout before the next build
  };
  // The steps run in order on the same checkout. The first two leave HEAD where it was, so for
  // them only the change time can show that the file was written again.
  const Step steps[] = {
      {"an edit", "echo two >> a.txt"},
      {"a new file", "echo new > b.txt"},
      {"a commit", "git add -A && git commit -q -m two"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    written = Changed();
    ::usleep(20000);
    ASSERT_EQ(Sh(step.Command), 0);
    std::string text = Generate();
    EXPECT_NE(Changed(), written);
    // HEAD is read after the step, so the commit step expects the new commit and the others the
    // old one.
    EXPECT_NE(text.find("kBuildCommit[] = \"" + Head() + "\";"), std::string::npos) << text;
  }
  // Another version is another build.
  written = Changed();
  ::usleep(20000);
  EXPECT_NE(Generate("2.0.0").find("kBuildVersion[] = \"2.0.0\";"), std::string::npos);
  EXPECT_NE(Changed(), written);
}

TEST_F(BuildInfoTest, OutsideACheckoutTheCommitIsEmpty) {
  // The fixture has already made a commit, so removing .git leaves the same sources with no
  // checkout around them.
  fs::remove_all(dir_ / "src" / ".git");
  std::string text = Generate();
  EXPECT_NE(text.find("kBuildCommit[] = \"\";"), std::string::npos) << text;
  EXPECT_NE(text.find("kBuildDate[] = \"20"), std::string::npos) << text;
}

}  // namespace
}  // namespace brinmor::main
