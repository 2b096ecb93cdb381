/*
 * Checks TempDir against the real file system: that folders are distinct and vanish with their
 * content, that bytes come back as written, and that file modes are exact. Each test makes its own
 * folders, so none depends on another.
 */
#include "platform/base/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace brinmor::testing {
namespace BRINMOR_UNITY_ID {

mode_t ModeOf(const std::string& path) {
  // Returns the permission bits with setuid, setgid and sticky, without the file type; 0 stands
  // for a failed stat and equals none of the modes tested.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(TempDirTest, AFreshFolderOfItsOwnRemovedWithItsContent) {
  std::filesystem::path kept;
  {
    // Two folders with the same prefix alive together show that the prefix alone does not make the
    // name. The inner scope ends both before the last check.
    TempDir a("brinmor-temp-dir-test");
    TempDir b("brinmor-temp-dir-test");
    ASSERT_FALSE(a.Path().empty());
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_TRUE(std::filesystem::is_directory(a.Path()));
    EXPECT_EQ(a.Path().filename().string().rfind("brinmor-temp-dir-test-", 0), 0u) << a.Path();
    EXPECT_TRUE(std::filesystem::is_empty(a.Path()));
    a.Write("deep/er/file.txt", "x");
    kept = a.Path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept)) << kept;
}

TEST(TempDirTest, WritesReadsAndNamesFiles) {
  TempDir dir;
  // The length is given because the text holds a NUL; without it the string would end after "one".
  const std::string path = dir.Write("sub/a.txt", std::string("one\0two", 7));
  EXPECT_EQ(path, dir.File("sub/a.txt"));
  EXPECT_EQ(path, (dir / "sub/a.txt").string());
  EXPECT_EQ(dir.Read("sub/a.txt"), std::string("one\0two", 7));
  // A second write replaces the content.
  dir.Write("sub/a.txt", "short");
  EXPECT_EQ(dir.Read("sub/a.txt"), "short");
  EXPECT_EQ(dir.Read("missing"), "");
}

TEST(TempDirTest, WritesAFileWithTheModeAsked) {
  TempDir dir;
  // Each pass rewrites the same file, so the mode has to change on an existing file too. All four
  // let the owner write, which the next pass needs.
  for (mode_t mode : {mode_t(0600), mode_t(0644), mode_t(0640), mode_t(0604)}) {
    SCOPED_TRACE(mode);
    const std::string path = dir.Write("f", "secret", mode);
    EXPECT_EQ(ModeOf(path), mode);
    EXPECT_EQ(dir.Read("f"), "secret");
  }
}

}  // namespace
}  // namespace brinmor::testing
