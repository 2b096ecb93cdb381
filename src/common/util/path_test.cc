/*
 * Runs the path helpers against the real file system, with HOME pointed at a temporary folder by a
 * global test environment, so that "~" paths do not touch the user's own home. Expected paths are
 * built at run time from Home and Cwd, since both differ between machines and runs. Most error
 * checks compare the whole message, which also fixes the order in which the layers add their
 * prefixes.
 */
#include "common/util/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/util/home.h"
#include "platform/base/testing/temp_dir.h"

namespace brinmor::common::util {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;

// The home folder of these tests is a fresh temporary folder, set before anything asks for it.
class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<brinmor::testing::TempDir>("util-home");
    ::setenv("HOME", dir_->Path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<brinmor::testing::TempDir> dir_;
};
// The initializer registers the environment before main runs, and GoogleTest calls its SetUp
// before the first test. GoogleTest also takes ownership, so nothing here deletes the object, and
// the pointer is kept just to have something to initialize.
[[maybe_unused]] ::testing::Environment* const kTempHome = ::testing::AddGlobalTestEnvironment(new TempHome);

std::string Home() { return HomeDir().value(); }
std::string Cwd() { return fs::current_path().string(); }

TEST(ExpandPathTest, Cases) {
  ::setenv("BRINMOR_UTIL_T", "/opt/t", 1);
  ::setenv("BRINMOR_UTIL_TILDE", "~", 1);
  ::unsetenv("BRINMOR_UTIL_NOT_SET");
  // The rows with "~" and "$HOME" share one expected value, which holds only if HomeDir answers
  // with the folder set by TempHome.
  ASSERT_EQ(Home(), std::getenv("HOME"));
  struct Case {
    std::string path, want;
  };
  // An empty path cleans to "." and so ends as the working folder. An unset variable leaves "/x",
  // which is already absolute, so the working folder is not added. In "$BRINMOR_UTIL_T.d" the name
  // ends at the dot, because a dot is not a name character.
  const Case cases[] = {
      {"~", Home()},
      {"~/", Home()},
      {"~/a/../b", Home() + "/b"},
      {"~/logs/a.log", Home() + "/logs/a.log"},
      {"", Cwd()},
      {".", Cwd()},
      {"a//./b/", Cwd() + "/a/b"},
      {"../x", fs::current_path().parent_path().string() + "/x"},
      {"$BRINMOR_UTIL_NOT_SET/x", "/x"},
      {"${BRINMOR_UTIL_T}/y/", "/opt/t/y"},
      {"$BRINMOR_UTIL_T.d", "/opt/t.d"},
      {"$HOME/x", Home() + "/x"},
      {"/a/$", "/a/$"},
      {"/a$/b", "/a$/b"},    // a "$" that no name follows stays
      {"/a/${b", "/a/b"},    // an unclosed brace drops the "${"
      {"~\\x", Home() + "/\\x"},
      {"/a/${}b", "/a/b"},
      {"/$BRINMOR_UTIL_TILDE/a", "/~/a"},  // a "~" from a variable is not expanded
      {"/../../etc", "/etc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ExpandPath(c.path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ExpandPathTest, UserHomeIsRefused) {
  auto got = ExpandPath("~bob/x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "failed to expand home directory: cannot expand user-specific home dir");
}

TEST(CleanPathTest, Cases) {
  struct Case {
    const char *in, *want;
  };
  // In "a/../.." the first ".." removes "a" and the second is kept, as a relative path may climb
  // above its start. In "/.." there is nothing above the root, so it is dropped.
  const Case cases[] = {
      {"", "."},         {"/", "/"},       {"//a//b//", "/a/b"}, {"a/./b/.", "a/b"}, {"a/../..", ".."},
      {"../../a", "../../a"}, {"/..", "/"}, {"a/b/../../c", "c"}, {"./", "."},       {"a/..", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::CleanPath(c.in), c.want);
  }
}

TEST(CreateDirPathTest, FallbackUnderHomeAndModes) {
  // The umask belongs to the whole process and is cleared from the mode of new folders. With 022
  // the requested 0750 comes through unchanged, while 077 would leave 0700. The old mask is
  // restored before the first assertion can leave the test.
  const mode_t old_mask = ::umask(022);
  auto got = CreateDirPath("", "~/.cache/x");
  ::umask(old_mask);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, Home() + "/.cache/x");
  for (const std::string& dir : {Home() + "/.cache", Home() + "/.cache/x"}) {
    SCOPED_TRACE(dir);
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
  // The second call meets folders that exist and must succeed with the same path.
  auto again = CreateDirPath("", "~/.cache/x");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *got);

  // The path wins over the fallback.
  const brinmor::testing::TempDir tmp("mkdir");
  const fs::path& base = tmp.Path();
  auto explicit_path = CreateDirPath((base / "p/q").string(), "~/unused");
  ASSERT_TRUE(explicit_path.has_value()) << explicit_path.error().Message();
  EXPECT_TRUE(fs::is_directory(base / "p/q"));
  EXPECT_FALSE(fs::exists(Home() + "/unused"));
}

TEST(CreateDirPathTest, Failures) {
  const brinmor::testing::TempDir tmp("mkdir-fail");
  const fs::path& base = tmp.Path();
  std::ofstream(base / "file") << "x";
  auto under_file = CreateDirPath((base / "file/sub").string(), "");
  ASSERT_FALSE(under_file.has_value());
  // The message names "file" and not "file/sub": the recursion reaches the parent first and finds
  // that it exists but is no folder.
  EXPECT_EQ(under_file.error().Message(),
            "failed to create directory: mkdir " + (base / "file").string() + ": Not a directory");

  auto bad = CreateDirPath("", "~bob");
  ASSERT_FALSE(bad.has_value());
  // The fallback is expanded like a given path, so its error carries both prefixes, the outermost
  // added by CreateDirPath.
  EXPECT_EQ(bad.error().Message(),
            "failed to expand path: failed to expand home directory: cannot expand user-specific home dir");
}

TEST(CleanOpenTest, OpensExpandedPathForReading) {
  fs::create_directories(Home() + "/conf");
  std::ofstream(Home() + "/conf/t.txt") << "hello";
  auto f = CleanOpen("~/conf/../conf/t.txt");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  // Zeroed, so the 5 bytes read are followed by a terminator for the string comparison.
  char buf[16] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f->get()), 5u);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(std::fputc('x', f->get()), EOF);  // read only

  auto missing = CleanOpen("~/conf/none.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + Home() + "/conf/none.txt: No such file or directory");

  auto bad = CleanOpen("~bob/t.txt");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "failed to expand path: failed to expand home directory: cannot expand user-specific home dir");
}

TEST(FilesExistTest, AllMustExist) {
  const brinmor::testing::TempDir tmp("exist");
  const fs::path& base = tmp.Path();
  std::ofstream(base / "a") << "a";
  fs::create_directories(base / "d");
  struct Case {
    const char* Name;
    std::vector<std::string> Paths;
    bool Want;
  };
  // The missing path sits in the middle, so checking just the first or the last one would not
  // pass. In "a/b" the parent is a regular file, which makes stat fail like a missing entry. The
  // "~" row looks for an entry of that name in the working folder and relies on there being none.
  const Case cases[] = {
      {"no paths", {}, true},
      {"file and folder", {(base / "a").string(), (base / "d").string()}, true},
      {"one missing among several", {(base / "a").string(), (base / "missing").string(), (base / "d").string()}, false},
      {"through a file", {(base / "a/b").string()}, false},
      {"not expanded", {"~"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(FilesExist(c.Paths), c.Want);
  }
}

}  // namespace
}  // namespace brinmor::common::util
