/*
 * Runs the root's operations against real folders, most tests once with openat2 and once with the
 * element-by-element walk forced, so that both ways of resolving names must give the same results.
 * FsTestSandbox builds a root with a secret file beside it and links that lead in and out. The
 * confinement table runs each case on a sandbox of its own and compares what lies beside the root
 * before and after. The other tests pin down error texts, whole-file replacement, the read bound,
 * walk order and limits, removal, lexical cleaning and folder creation.
 */
#include "platform/fs/root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/testing/temp_dir.h"

namespace brinmor::platform::fs {
namespace BRINMOR_UNITY_ID {

namespace stdfs = std::filesystem;

// The names a folder holds, recursively, relative to it ("a", "a/b").
std::set<std::string> FsTestTree(const stdfs::path& top) {
  std::set<std::string> out;
  std::error_code ec;
  // The iterator does not descend through symbolic links by default, so "root/abs-link" is listed
  // as a name and the folder it points to is not listed again below it. If `top` cannot be opened,
  // the constructor sets `ec` and gives the end iterator, and the set stays empty.
  for (auto it = stdfs::recursive_directory_iterator(top, ec); it != stdfs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(top).string());
  return out;
}

// A root with something to protect beside it:
//   outside/secret                      the file nothing below the root may reach
//   root/inner/file.txt                 "inside"
//   root/inner/file-link -> file.txt    a link that stays inside
//   root/inner/link-out -> ../../outside
//   root/abs-link -> <absolute path of outside>
//   root/inside-link -> inner
class FsTestSandbox {
 public:
  FsTestSandbox() : dir_("fs-root") {
    stdfs::create_directories(dir_ / "outside");
    dir_.Write("outside/secret", "secret");
    // Has to come before the links: this write also brings root/inner into being, and
    // create_symlink needs the folder it puts a link in.
    dir_.Write("root/inner/file.txt", "inside");
    stdfs::create_symlink("file.txt", dir_ / "root/inner/file-link");
    // A relative target counts from the folder that holds the link: from root/inner, the first
    // ".." leads to root, the second to the folder beside it, and so to outside.
    stdfs::create_symlink("../../outside", dir_ / "root/inner/link-out");
    stdfs::create_symlink(dir_ / "outside", dir_ / "root/abs-link");
    stdfs::create_symlink("inner", dir_ / "root/inside-link");
  }
  std::string RootPath() const { return dir_.File("root"); }
  std::string Outside(std::string_view name) const { return dir_.File("outside/" + std::string(name)); }
  const brinmor::testing::TempDir& Dir() const { return dir_; }

 private:
  brinmor::testing::TempDir dir_;
};

struct FsTestMode {
  const char* Name;
  bool Walk;
};
// False leaves the choice to the kernel, true forces the walk. The confinement test also compares
// this flag with Walks(), so its first mode passes only where the kernel has openat2.
const FsTestMode kFsTestModes[] = {{"openat2", false}, {"walk", true}};

using FsTestOp = std::function<Status(const Root&)>;

// A refused read leaves *out as it was, so the string keeps the content of the last read that
// succeeded. The bound of 1 MiB is far above the size of the sandbox's files, so ErrTooLarge
// cannot hide the error a case waits for.
Status FsTestRead(const Root& root, std::string name, std::string* out) {
  BRINMOR_TRY_ASSIGN(*out, root.ReadFile(name, 1 << 20));
  return Ok();
}

// Throws the value away and keeps only success or the error, so that ReadDir and Stat fit the same
// FsTestOp signature as the operations that return a Status.
template <class T>
Status FsTestDrop(Result<T> r) {
  if (!r) return r.error();
  return Ok();
}

// A link is reported as one, not followed.
Status FsTestIsLink(const Root& root, std::string name) {
  BRINMOR_TRY_ASSIGN(FileInfo info, root.Stat(name));
  if (info.Type != FileType::kSymlink) return Error("not reported as a link");
  return Ok();
}

TEST(FsRootTest, ConfinementHoldsInBothModes) {
  struct Case {
    const char* Name;
    FsTestOp Op;
    const Sentinel* Want;  // null: succeeds
  };
  // Shared by the reading cases through their reference captures, so it is declared before them
  // and outlives them. It is checked once, after both modes have run.
  std::string read;
  // The names leave the root in different ways. In "inner/../../outside/secret" the first ".."
  // only returns to the root and the second one leaves it. "inside-link/file.txt" would end
  // inside, yet it is refused, because links are refused wherever they lead. The name with a NUL
  // is built with its length, 14 + 1 + 8 = 23 bytes: without it the string would end at the NUL
  // and name inner/file.txt, which exists and would be read.
  const std::vector<Case> cases = {
      {"read a file inside", [&](const Root& r) { return FsTestRead(r, "inner/file.txt", &read); }, nullptr},
      {"read through .. above the root", [&](const Root& r) { return FsTestRead(r, "../outside/secret", &read); },
       &ErrEscapesRoot},
      {"read through .. after a folder", [&](const Root& r) { return FsTestRead(r, "inner/../../outside/secret", &read); },
       &ErrEscapesRoot},
      {"read an absolute name", [&](const Root& r) { return FsTestRead(r, "/etc/hostname", &read); }, &ErrEscapesRoot},
      {"read through an absolute link", [&](const Root& r) { return FsTestRead(r, "abs-link/secret", &read); },
       &ErrEscapesRoot},
      {"read through a relative link out", [&](const Root& r) { return FsTestRead(r, "inner/link-out/secret", &read); },
       &ErrEscapesRoot},
      {"read through a link that stays inside",
       [&](const Root& r) { return FsTestRead(r, "inside-link/file.txt", &read); }, &ErrEscapesRoot},
      {"read a final link", [&](const Root& r) { return FsTestRead(r, "inner/file-link", &read); }, &ErrEscapesRoot},
      {"read a name with a NUL",
       [&](const Root& r) { return FsTestRead(r, std::string("inner/file.txt\0/../../x", 23), &read); },
       &ErrInvalidName},
      {"read a missing file", [&](const Root& r) { return FsTestRead(r, "inner/missing", &read); }, &ErrNoEntry},
      {"write above the root", [](const Root& r) { return r.WriteFile("../x.pdf", "x", 0600); }, &ErrEscapesRoot},
      {"write through .. twice", [](const Root& r) { return r.WriteFile("inner/../../../x.pdf", "x", 0600); },
       &ErrEscapesRoot},
      {"write through an absolute link", [](const Root& r) { return r.WriteFile("abs-link/planted", "x", 0600); },
       &ErrEscapesRoot},
      {"write through a relative link",
       [](const Root& r) { return r.WriteFile("inner/link-out/planted", "x", 0600); }, &ErrEscapesRoot},
      {"write a name with a line break below the root",
       [](const Root& r) { return r.WriteFile("inner/a\nb.pdf", "x", 0600); }, nullptr},
      {"write a name ending in ..", [](const Root& r) { return r.WriteFile("inner/..", "x", 0600); }, &ErrInvalidName},
      {"mkdir above the root", [](const Root& r) { return r.MkdirAll("../made", 0700); }, &ErrEscapesRoot},
      {"mkdir through a link", [](const Root& r) { return r.MkdirAll("abs-link/made/deeper", 0700); }, &ErrEscapesRoot},
      {"mkdir past .. after new folders", [](const Root& r) { return r.MkdirAll("new/../../made", 0700); },
       &ErrEscapesRoot},
      {"mkdir an absolute name", [](const Root& r) { return r.MkdirAll("/tmp/made-by-fs-test", 0700); },
       &ErrEscapesRoot},
      {"mkdir inside", [](const Root& r) { return r.MkdirAll("a/b/c", 0700); }, nullptr},
      {"readdir through a link", [](const Root& r) { return FsTestDrop(r.ReadDir("abs-link")); }, &ErrEscapesRoot},
      {"remove through a link", [](const Root& r) { return r.Remove("abs-link/secret"); }, &ErrEscapesRoot},
      {"remove above the root", [](const Root& r) { return r.Remove("../outside/secret"); }, &ErrEscapesRoot},
      {"walk through a link",
       [](const Root& r) { return r.Walk("inner/link-out", [](const WalkEntry&) { return WalkStep::kContinue; }); },
       &ErrEscapesRoot},
      {"stat through a link", [](const Root& r) { return FsTestDrop(r.Stat("abs-link/secret")); }, &ErrEscapesRoot},
      {"stat a link itself", [](const Root& r) { return FsTestIsLink(r, "abs-link"); }, nullptr},
  };
  for (const FsTestMode& mode : kFsTestModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.Name) + ": " + c.Name);
      // A new sandbox for each case and mode, since the cases that succeed change the tree: "mkdir
      // inside" leaves a/b/c behind, which must not be there when the next mode makes it.
      FsTestSandbox box;
      const std::set<std::string> beside_before = FsTestTree(box.Dir().Path());
      auto root = Root::Open(box.RootPath(), Root::Options{.Walk = mode.Walk});
      ASSERT_TRUE(root.has_value()) << root.error().Message();
      Status got = c.Op(*root);
      if (c.Want) {
        // Must stop the test here, as the next line takes the error out of `got`, and there is
        // none if the operation succeeded.
        ASSERT_FALSE(got.has_value());
        // Looks for the sentinel behind the error instead of comparing texts, because the message
        // also carries the operation and the name, as in read "inner/missing": file does not
        // exist.
        EXPECT_TRUE(got.error().Is(*c.Want)) << got.error().Message();
      } else {
        EXPECT_TRUE(got.has_value()) << got.error().Message();
      }
      // Nothing changed outside the root, whatever the operation did inside it.
      std::set<std::string> beside_after = FsTestTree(box.Dir().Path());
      // Entries below the root may change when a case succeeds, so both listings drop them. What
      // remains to compare is "outside", "outside/secret" and "root" itself, which lacks the
      // slash; a stray "x.pdf" or "made" beside the root would show up as an extra name.
      std::erase_if(beside_after, [](const std::string& p) { return p.starts_with("root/"); });
      std::set<std::string> beside_expected = beside_before;
      std::erase_if(beside_expected, [](const std::string& p) { return p.starts_with("root/"); });
      EXPECT_EQ(beside_after, beside_expected);
      // The listings hold names only, so a secret overwritten in place would pass the comparison
      // above; its content needs a check of its own.
      EXPECT_EQ(box.Dir().Read("outside/secret"), "secret");
      // The absolute name in "mkdir an absolute name" lies outside the sandbox, where the two
      // listings do not look.
      EXPECT_FALSE(stdfs::exists("/tmp/made-by-fs-test"));
      // The mode asked for is the one that ran: the kernel's openat2 here, the walk when forced.
      EXPECT_EQ(root->Walks(), mode.Walk);
    }
  }
  // Of the cases that read, only the first succeeds, in either mode. Any other content here would
  // mean that a refused read had still handed out data.
  EXPECT_EQ(read, "inside");
}

TEST(FsRootTest, ErrorsNameTheOperationAndTheName) {
  for (const FsTestMode& mode : kFsTestModes) {
    SCOPED_TRACE(mode.Name);
    FsTestSandbox box;
    auto root = Root::Open(box.RootPath(), Root::Options{.Walk = mode.Walk});
    ASSERT_TRUE(root.has_value());
    auto read = root->ReadFile("../outside/secret", 100);
    ASSERT_FALSE(read.has_value());
    // The name appears in quotes as the caller gave it, with its ".." and not in a cleaned form.
    EXPECT_EQ(read.error().Message(), R"(read "../outside/secret": path resolves outside the root)");
    Status made = root->MkdirAll("abs-link/x", 0700);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Message(), R"(mkdir "abs-link/x": path resolves outside the root)");
  }
  // Open puts the path without quotes, unlike the operations below a root, and gives the reason in
  // the words of ErrNoEntry, not in the system's own text.
  auto missing = Root::Open("/nonexistent-fs-root-folder");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open /nonexistent-fs-root-folder: file does not exist");
}

TEST(FsRootTest, WriteFileReplacesWholeWithTheModeAndLeavesNoTemporaryFile) {
  for (const FsTestMode& mode : kFsTestModes) {
    SCOPED_TRACE(mode.Name);
    FsTestSandbox box;
    auto root = Root::Open(box.RootPath(), Root::Options{.Walk = mode.Walk});
    ASSERT_TRUE(root.has_value());
    ASSERT_TRUE(root->MkdirAll("d/e", 0700).has_value());
    ASSERT_TRUE(root->WriteFile("d/e/f.bin", std::string(10000, 'a'), 0600).has_value());
    // The second write is shorter and has another mode on purpose. Writing over the old bytes
    // without cutting the file would leave 10000 bytes instead of 5, and keeping the old file's
    // mode would show 0600 instead of 0640.
    ASSERT_TRUE(root->WriteFile("d/e/f.bin", "short", 0640).has_value());
    EXPECT_EQ(box.Dir().Read("root/d/e/f.bin"), "short");
    auto info = root->Stat("d/e/f.bin");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Type, FileType::kRegular);
    EXPECT_EQ(info->Size, 5);
    EXPECT_EQ(info->Mode, 0640u);
    auto folder = root->Stat("d/e");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->Type, FileType::kFolder);
    EXPECT_EQ(folder->Mode, 0700u);
    auto entries = root->ReadDir("d/e");
    ASSERT_TRUE(entries.has_value());
    // The temporary file is made in this same folder, so one left behind by either write would be
    // counted as a second entry.
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].Name, "f.bin");
    // A final link is replaced as a name; what it pointed to is not written.
    ASSERT_TRUE(root->WriteFile("inner/file-link", "new", 0600).has_value());
    EXPECT_EQ(box.Dir().Read("root/inner/file.txt"), "inside");
    // The rename put a regular file in the link's place, so the name is no longer a link, while
    // file.txt keeps its content.
    EXPECT_FALSE(stdfs::is_symlink(box.Dir() / "root/inner/file-link"));
  }
}

TEST(FsRootTest, ReadFileKeepsItsBoundAndRefusesWhatIsNoRegularFile) {
  FsTestSandbox box;
  box.Dir().Write("root/ten", "0123456789");
  // Nothing ever opens this FIFO for writing. An ordinary blocking open for reading would wait for
  // a writer and hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(box.Dir().File("root/fifo").c_str(), 0600), 0);
  auto root = Root::Open(box.RootPath());
  ASSERT_TRUE(root.has_value());
  struct Case {
    const char* Name;
    std::string File;
    int64_t Max;
    std::string Want;  // content, or the error message
  };
  // The bound is inclusive: the ten bytes of "ten" pass with 10 and fail with 9. The FIFO and the
  // folder are refused for their type, whatever the bound.
  const std::vector<Case> cases = {
      {"exactly the bound", "ten", 10, "0123456789"},
      {"one byte over", "ten", 9, R"(read "ten": file too large)"},
      {"a FIFO does not block", "fifo", 10, R"(read "fifo": not a regular file)"},
      {"a folder", "inner", 10, R"(read "inner": not a regular file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = root->ReadFile(c.File, c.Max);
    // Folds both outcomes into one string, so a case that should fail but reads something is shown
    // with the content it got.
    EXPECT_EQ(got ? *got : got.error().Message(), c.Want);
  }
}

TEST(FsRootTest, WalkVisitsInLexicalOrderAndNeverFollowsLinks) {
  for (const FsTestMode& mode : kFsTestModes) {
    SCOPED_TRACE(mode.Name);
    brinmor::testing::TempDir dir("fs-walk");
    for (const char* f : {"b/2", "b/10", "a", "B", "c/x/y", "c/w"}) dir.Write(std::string("t/") + f, f);
    // Points at the folder b by its absolute path. If the walk followed it, b's files would turn
    // up a second time as "bl/10" and "bl/2".
    stdfs::create_symlink(dir / "t/b", dir / "t/bl");
    auto root = Root::Open(dir.File("t"), Root::Options{.Walk = mode.Walk});
    ASSERT_TRUE(root.has_value());
    std::vector<std::string> seen;
    Status walked = root->Walk(".", [&](const WalkEntry& e) {
      // Marks folders with "/" and links with "@", so that one list checks order and types
      // together.
      seen.push_back(e.Path + (e.Type == FileType::kFolder ? "/" : e.Type == FileType::kSymlink ? "@" : ""));
      return WalkStep::kContinue;
    });
    ASSERT_TRUE(walked.has_value()) << walked.error().Message();
    // The order goes by bytes, not by letter case or number: "B" comes before "a", and "b/10"
    // before "b/2" because '1' sorts before '2'. Sorting is done folder by folder, so everything
    // in b comes between "b/" and its sibling "bl@".
    const std::vector<std::string> want = {"B", "a", "b/", "b/10", "b/2", "bl@", "c/", "c/w", "c/x/", "c/x/y"};
    EXPECT_EQ(seen, want);

    seen.clear();
    // Paths stay relative to the root even when the walk starts lower, hence "c/w" and not "w".
    // Stopping at the folder "c/x" keeps "c/x/y" from being visited, and a stop asked for by the
    // visitor counts as success.
    walked = root->Walk("c", [&](const WalkEntry& e) {
      seen.push_back(e.Path);
      return e.Path == "c/x" ? WalkStep::kStop : WalkStep::kContinue;
    });
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{"c/w", "c/x"}));
  }
}

TEST(FsRootTest, WalkStopsAtAFolderItCannotRead) {
  // The superuser is not held back by permission bits, so the locked folder would be read and the
  // walk would not fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  brinmor::testing::TempDir dir("fs-walk");
  dir.Write("t/a/locked/x", "x");
  dir.Write("t/b", "b");
  // Taken back right after the walk and before its result is checked: a failing ASSERT leaves the
  // test at once and would otherwise leave a folder behind that cannot be read.
  ASSERT_EQ(::chmod(dir.File("t/a/locked").c_str(), 0), 0);
  auto root = Root::Open(dir.File("t"));
  ASSERT_TRUE(root.has_value());
  std::vector<std::string> seen;
  Status walked = root->Walk(".", [&](const WalkEntry& e) {
    seen.push_back(e.Path);
    return WalkStep::kContinue;
  });
  ::chmod(dir.File("t/a/locked").c_str(), 0700);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().Message(), R"(readdir "a/locked": permission denied)");
  // The locked folder is itself visited, because a folder is reported before it is read. "b" sorts
  // after "a" and is missing, which shows that the walk ended there and did not skip the folder.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/locked"}));
}

TEST(FsRootTest, WalkStopsBelowItsDepthBound) {
  brinmor::testing::TempDir dir("fs-walk");
  std::string deep = "t";
  // Runs from 0 to 128 and so nests 129 folders below t, one more than the bound.
  for (int i = 0; i < Root::kMaxWalkDepth + 1; ++i) deep += "/d";
  stdfs::create_directories(dir / deep);
  auto root = Root::Open(dir.File("t"));
  ASSERT_TRUE(root.has_value());
  int seen = 0;
  Status walked = root->Walk(".", [&](const WalkEntry&) {
    ++seen;
    return WalkStep::kContinue;
  });
  ASSERT_FALSE(walked.has_value());
  // Looks for a part of the message only, so whatever stands around the reason is left open.
  EXPECT_NE(walked.error().Message().find("folder tree deeper than 128 levels"), std::string::npos)
      << walked.error().Message();
  // The 128 folders within the bound are all visited before the error; the 129th is not.
  EXPECT_EQ(seen, Root::kMaxWalkDepth);
}

TEST(FsRootTest, RemoveTakesFilesLinksAndEmptyFolders) {
  FsTestSandbox box;
  box.Dir().Write("root/full/x", "x");
  stdfs::create_directories(box.Dir() / "root/empty");
  auto root = Root::Open(box.RootPath());
  ASSERT_TRUE(root.has_value());
  // Leaves inner/file-link pointing at nothing. The link is still an entry of its own and is
  // expected in the listing below.
  EXPECT_TRUE(root->Remove("inner/file.txt").has_value());
  // Takes away the link alone. That the folder it points to was not touched is checked at the end,
  // through the secret.
  EXPECT_TRUE(root->Remove("abs-link").has_value());
  EXPECT_TRUE(root->Remove("empty").has_value());
  Status full = root->Remove("full");
  ASSERT_FALSE(full.has_value());
  // "full" is still there with its file, so the refused removal did not empty it first.
  EXPECT_EQ(FsTestTree(box.Dir() / "root"),
            (std::set<std::string>{"full", "full/x", "inner", "inner/file-link", "inner/link-out", "inside-link"}));
  EXPECT_EQ(box.Dir().Read("outside/secret"), "secret");
}

TEST(FsRootTest, CleanIsLexical) {
  // In "x/../../y/z" the first ".." takes away "x"; the second has nothing left before it and
  // stays, giving "../y/z". In "/../x" the same ".." is dropped, because nothing lies above "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},         {"a//b/./c/", "a/b/c"}, {"a/../..", ".."}, {"../../x", "../../x"},
      {"/../x", "/x"},   {"a/b/../../c", "c"},   {"/", "/"},        {"./.", "."},
      {"x/../../y/z", "../y/z"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Clean(in), want);
  }
}

TEST(FsRootTest, CreateFoldersMakesParentsWithTheModeAndRefusesAFile) {
  brinmor::testing::TempDir dir("fs-create");
  ASSERT_TRUE(CreateFolders(dir.File("a/b/c"), 0700).has_value());
  // The same call again must succeed, since the folders now exist.
  ASSERT_TRUE(CreateFolders(dir.File("a/b/c"), 0700).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. The folder checked is a/b, a parent made on
  // the way, so the mode has to reach more than the last folder.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  dir.Write("file", "x");
  Status on_file = CreateFolders(dir.File("file/sub"), 0700);
  ASSERT_FALSE(on_file.has_value());
  // The message names the element that stood in the way, "file", and not the whole path that was
  // asked for.
  EXPECT_EQ(on_file.error().Message(), "mkdir " + dir.File("file") + ": not a directory");
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::platform::fs
