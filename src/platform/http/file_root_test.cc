/*
 * Runs FileRoot against a real folder tree and against /proc/self, once with openat2 and once with
 * the component walk. Tree builds files, links and a FIFO, with a secret beside the served root;
 * the table kCases gives the expected outcome of each name for both ways of opening. Errors are
 * checked by their sentinel cause, and for FileRoot::Open by the whole message.
 */
#include "platform/http/file_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/testing/temp_dir.h"

namespace brinmor::platform::http {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// test opens it.
void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// An error ends the loop just as the end of the file does, so a failed read shows up as missing
// text.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// top/root is served; top/outside holds what must never be reached from it.
class Tree {
 public:
  Tree() {
    fs::create_directories(root() / "sub" / "deeper");
    fs::create_directories(top_ / "outside");
    WriteFile(root() / "a.txt", "inside a");
    WriteFile(root() / "sub" / "b.txt", "inside b");
    WriteFile(top_ / "outside" / "secret.txt", "SECRET");
    // A relative target is resolved from the folder of the link, here top/root, so this one leads
    // to top/outside. The target of up_in, seen from sub, is a.txt inside the root.
    fs::create_symlink("../outside/secret.txt", root() / "link_out");
    fs::create_symlink(top_ / "outside" / "secret.txt", root() / "abs_link");
    fs::create_symlink("../outside", root() / "dir_out");
    fs::create_symlink("a.txt", root() / "link_in");
    fs::create_symlink("../a.txt", root() / "sub" / "up_in");
    ::mkfifo((root() / "fifo").c_str(), 0600);
  }
  fs::path root() const { return top_ / "root"; }
  fs::path top() const { return top_; }

 private:
  // Has to stay declared before top_, which is initialized from it.
  brinmor::testing::TempDir tmp_{"file-root"};
  const fs::path top_ = tmp_.Path();
};

// kContent also compares the bytes read; kOpened stops at a successful open, for the root folder
// and the FIFO, which have no content to compare.
enum class Want { kContent, kNotExist, kOutside, kOpened };

struct Case {
  const char* Name;
  const char* Path;
  enum Want Want;         // with openat2
  enum Want WantWalked;  // walking component by component (every symbolic link refused)
  // Set for kContent rows only, nullptr in the others.
  const char* Content;
};

// The two expectations differ only for link_in and sub/up_in: their targets lie inside the root,
// so openat2 follows them, while the walk refuses them as links.
const Case kCases[] = {
    {"plain file", "a.txt", Want::kContent, Want::kContent, "inside a"},
    {"leading slashes stay inside", "//a.txt", Want::kContent, Want::kContent, "inside a"},
    {"dot-dot that stays inside", "sub/deeper/../../a.txt", Want::kContent, Want::kContent, "inside a"},
    {"dot components", "./sub/./b.txt", Want::kContent, Want::kContent, "inside b"},
    {"the root itself", "", Want::kOpened, Want::kOpened, nullptr},
    {"dot-dot above the root", "../outside/secret.txt", Want::kOutside, Want::kOutside, nullptr},
    {"dot-dot above the root from below", "sub/../../outside/secret.txt", Want::kOutside, Want::kOutside, nullptr},
    {"dot-dot alone", "..", Want::kOutside, Want::kOutside, nullptr},
    {"relative link out", "link_out", Want::kOutside, Want::kOutside, nullptr},
    {"absolute link", "abs_link", Want::kOutside, Want::kOutside, nullptr},
    {"link to a folder outside", "dir_out/secret.txt", Want::kOutside, Want::kOutside, nullptr},
    {"link inside the root", "link_in", Want::kContent, Want::kOutside, "inside a"},
    {"link up but inside", "sub/up_in", Want::kContent, Want::kOutside, "inside a"},
    {"absolute name is below the root", "/etc/passwd", Want::kNotExist, Want::kNotExist, nullptr},
    {"missing", "nothing.txt", Want::kNotExist, Want::kNotExist, nullptr},
    {"file used as a folder", "a.txt/x", Want::kNotExist, Want::kNotExist, nullptr},
    {"NUL in the name", "a.txt\0/../link_out", Want::kNotExist, Want::kNotExist, nullptr},
    {"FIFO opens without blocking", "fifo", Want::kOpened, Want::kOpened, nullptr},
};

// The parameter is Options::Walk: true forces the walk, false leaves openat2 to be tried.
class FileRootTest : public ::testing::TestWithParam<bool> {};

TEST_P(FileRootTest, OpensOnlyBelowTheRoot) {
  Tree tree;
  FileRoot::Options options;
  options.Walk = GetParam();
  auto root = FileRoot::Open(tree.root().string(), options);
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  // Asked before the first OpenFile, when no ENOSYS answer can have changed it, so it shows the
  // option alone.
  EXPECT_EQ((*root)->Walks(), GetParam());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::string path = c.Path;
    // The conversion from const char* above stops at the NUL and would leave plain "a.txt", which
    // exists. The explicit length keeps all of it: 5 characters, the NUL and 12 more make 18.
    if (std::string_view(c.Name) == "NUL in the name") path = std::string("a.txt\0/../link_out", 18);
    Result<OwnedFd> fd = (*root)->OpenFile(path);
    // Chosen by the parameter and not by Walks(), so the false run needs a kernel with openat2;
    // after a fallback link_in would be refused.
    Want want = GetParam() ? c.WantWalked : c.Want;
    switch (want) {
      case Want::kContent:
        ASSERT_TRUE(fd.has_value()) << fd.error().Message();
        EXPECT_EQ(ReadAll(fd->Get()), c.Content);
        break;
      case Want::kOpened:
        EXPECT_TRUE(fd.has_value()) << fd.error().Message();
        break;
      case Want::kNotExist:
        ASSERT_FALSE(fd.has_value());
        EXPECT_TRUE(fd.error().Is(ErrNoSuchFile)) << fd.error().Message();
        break;
      case Want::kOutside:
        // Reading the descriptor into the message shows which file was reached by mistake.
        ASSERT_FALSE(fd.has_value()) << "opened " << ReadAll(fd->Get());
        EXPECT_TRUE(fd.error().Is(ErrOutsideRoot)) << fd.error().Message();
        break;
    }
  }
}

// A magic link (the process's own folders under /proc) leads wherever it points: refused
// whichever way names are opened, though the link itself lies inside the root.
TEST_P(FileRootTest, RefusesMagicLinks) {
  FileRoot::Options options;
  options.Walk = GetParam();
  auto root = FileRoot::Open("/proc/self", options);
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  // cwd and root are passed through as folders, while exe is the last component, so the walk meets
  // a link both in its folder step and in its final open.
  for (const char* name : {"cwd/CMakeLists.txt", "root/etc/hostname", "exe"}) {
    SCOPED_TRACE(name);
    Result<OwnedFd> fd = (*root)->OpenFile(name);
    ASSERT_FALSE(fd.has_value());
    EXPECT_TRUE(fd.error().Is(ErrOutsideRoot)) << fd.error().Message();
  }
  // An ordinary file under the same root still opens, so the refusals above come from the links
  // and not from /proc as such.
  Result<OwnedFd> plain = (*root)->OpenFile("status");
  EXPECT_TRUE(plain.has_value()) << plain.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, FileRootTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Walk" : "Openat2"; });

TEST(FileRootOpenTest, RefusesWhatIsNoFolder) {
  Tree tree;
  struct Row {
    std::string Name;
    std::string Path;
    std::string Message;
  };
  // The first message ends in the text of ErrNoSuchFile, the second in the text FileRoot::Open has
  // for ENOTDIR.
  const Row rows[] = {
      {"missing", (tree.top() / "nope").string(), "open " + (tree.top() / "nope").string() + ": file does not exist"},
      {"a file", (tree.root() / "a.txt").string(),
       "open " + (tree.root() / "a.txt").string() + ": not a directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    auto root = FileRoot::Open(r.Path);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().Message(), r.Message);
  }
}

}  // namespace
}  // namespace brinmor::platform::http
