/*
 * Exercises a file store on real temporary directories, checking the names, modes and log lines it
 * leaves as well as the values it returns. The usual path is that FileStoreTestSandbox makes a
 * root, FileStoreTestOpen opens a store on it, SaveNow files what FileStoreTestAttachment built,
 * and GetNow or ListNow reads it back. Some tests change the tree by hand between these steps, so
 * the order of planting, opening, saving and reading matters. Each test makes its own directories,
 * so no files pass from one test to the next.
 */
#include "mail/attachment/file_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::mail::attachment {
namespace BRINMOR_UNITY_ID {

namespace stdfs = std::filesystem;

// 2024-03-05 10:00:00 UTC.
const TimePoint kFileStoreTestMarch = TimePoint(std::chrono::seconds(1709632800));

// The fixed sender and filing time decide the folder under the default template: id "a1" lands in
// "sender.example/2024/03/a1". Tests below spell that path out, so changing either value here
// changes what they must expect.
Attachment FileStoreTestAttachment(std::string id, std::string filename, std::string data) {
  Attachment a;
  a.ID = std::move(id);
  a.From = "a@sender.example";
  a.Recipients = {"files@example.org"};
  a.Subject = "the papers";
  a.Filename = std::move(filename);
  a.ContentType = "application/pdf";
  // The length is taken before data is moved into a.Data, since a moved-from string has no content
  // to rely on.
  a.Size = static_cast<int64_t>(data.size());
  a.ReceivedAt = kFileStoreTestMarch;
  a.Data = std::move(data);
  return a;
}

// Every name below `top`, links listed and not followed, with "@" after a link.
std::set<std::string> FileStoreTestTree(const stdfs::path& top) {
  std::set<std::string> out;
  // With the error code, a missing top gives an iterator that is already at its end, and so an
  // empty set instead of an exception. The code covers only this first step; an error met while
  // advancing still throws.
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(top, ec); it != stdfs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(top).string() + (it->is_symlink() ? "@" : ""));
  return out;
}

// Permission bits of the name itself: lstat does not follow a link, and the mask drops the file
// type bits. A name that cannot be examined gives 0, which equals none of the modes expected
// below, so a missing file fails the comparison.
mode_t FileStoreTestMode(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A root directory with a folder beside it that nothing filed may reach.
class FileStoreTestSandbox {
 public:
  FileStoreTestSandbox() : dir_("attachment-store") {
    dir_.Write("outside/keep", "keep");
    stdfs::create_directories(dir_ / "root");
  }
  std::string Root() const { return dir_.File("root"); }
  stdfs::path RootPath() const { return dir_ / "root"; }
  std::string Outside() const { return dir_.File("outside"); }
  // Drops what lies below the root but keeps "root" itself, which lacks the trailing slash.
  // Comparing this set before and after a save shows names added, removed or turned into links
  // outside the root; it does not show a change in a file's contents.
  std::set<std::string> Beside() const {
    std::set<std::string> all = FileStoreTestTree(dir_.Path());
    std::erase_if(all, [](const std::string& p) { return p.starts_with("root/"); });
    return all;
  }

 private:
  brinmor::testing::TempDir dir_;
};

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function. A
// failed open is therefore reported here but handed on as null, and the caller has to ASSERT_TRUE
// the pointer before using it.
std::shared_ptr<FileStore> FileStoreTestOpen(const std::string& root, std::string tmpl = std::string(kDefaultPathTemplate),
                                             std::vector<FileStoreOption> options = {}) {
  auto store = NewFileStore(root, std::move(tmpl), std::move(options));
  EXPECT_TRUE(store.has_value()) << store.error().Message();
  return store ? *store : nullptr;
}

TEST(AttachmentFileStoreTest, FilesBySenderDomainYearAndMonthWithRecordAndData) {
  FileStoreTestSandbox box;
  auto store = FileStoreTestOpen(box.Root());
  ASSERT_TRUE(store);
  const std::string id = "6f1c2a9e-0d4b-4c3e-9a7f-1b2c3d4e5f60";
  // The explicit length keeps the bytes after the embedded NUL, where a plain C string would end.
  // The literal has 18 characters (8 + newline + NUL + 0xff + 7), so 19 takes in its closing NUL
  // too.
  const std::string pdf = std::string("%PDF-1.7\n\0\xff binary", 19);
  ASSERT_TRUE(store->SaveNow(platform::log::Logger(), FileStoreTestAttachment(id, "invoice.pdf", pdf)).has_value());

  const std::string folder = "sender.example/2024/03/" + id;
  // The comparison is with the exact set of names, so a temporary file left over from writing
  // would fail it as surely as a missing one.
  EXPECT_EQ(FileStoreTestTree(box.RootPath()),
            (std::set<std::string>{"sender.example", "sender.example/2024", "sender.example/2024/03", folder,
                                   folder + "/invoice.pdf", folder + "/meta.json"}));
  for (const std::string& f : {std::string("sender.example"), std::string("sender.example/2024"), folder}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(FileStoreTestMode(box.RootPath() / f), 0700u);
  }
  EXPECT_EQ(FileStoreTestMode(box.RootPath() / folder / "invoice.pdf"), 0600u);
  EXPECT_EQ(FileStoreTestMode(box.RootPath() / folder / "meta.json"), 0600u);

  auto got = store->GetNow(platform::log::Logger(), id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // GetNow answers on two levels: an error in the result, or a pointer that is null when no
  // attachment was found. Both have to be checked before the data is read.
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->Data, pdf);
  EXPECT_EQ((*got)->Filename, "invoice.pdf");
  EXPECT_EQ((*got)->ReceivedAt, kFileStoreTestMarch);
  auto listed = store->ListNow(platform::log::Logger());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, id);
  EXPECT_EQ((*listed)[0].Recipients, std::vector<std::string>{"files@example.org"});
}

TEST(AttachmentFileStoreTest, HostileNamesAndPlantedLinksStayInsideTheRoot) {
  struct Case {
    const char* Name;
    std::string Filename;
    std::function<void(const FileStoreTestSandbox&)> Plant;  // may be empty
    // Empty stands for the default template.
    std::string Template;
    std::string WantError;  // empty: filed
    std::string WantDataFile;  // below the attachment's folder, when filed
  };
  const std::string id = "0b9d3f5e-7a1c-4e2b-8d6f-9a0b1c2d3e4f";
  const std::string folder = "sender.example/2024/03/" + id;
  // The first five cases show how a name is reduced: the part after the last slash stays, so "x",
  // NUL, "../../y.pdf" gives "y.pdf"; the two characters of a line break become one underscore;
  // and a name equal to "meta.json" but for case gets a leading underscore, so the data cannot
  // take the record's place. The remaining cases must be refused, with the folder named relative
  // to the root.
  const std::vector<Case> cases = {
      {"parent steps in the file name", "../../x.pdf", {}, "", "", "x.pdf"},
      {"absolute file name", "/etc/passwd", {}, "", "", "passwd"},
      {"a NUL in the file name", std::string("x\0../../y.pdf", 13), {}, "", "", "y.pdf"},
      {"a line break in the file name", "a\r\nb.pdf", {}, "", "", "a_b.pdf"},
      {"a file name that reads as the record", "Meta.Json", {}, "", "", "_Meta.Json"},
      {"a link planted as the sender's folder",
       "x.pdf",
       [](const FileStoreTestSandbox& b) { stdfs::create_symlink(b.Outside(), b.RootPath() / "sender.example"); },
       "",
       "creating attachment directory: mkdir \"" + folder + "\": path resolves outside the root",
       ""},
      {"a relative link planted deeper",
       "x.pdf",
       [](const FileStoreTestSandbox& b) {
         stdfs::create_directories(b.RootPath() / "sender.example");
         // A relative link is resolved from the directory that holds it. From root/sender.example,
         // the first ".." leads to the root and the second to the sandbox's top, so the link ends
         // at the "outside" folder.
         stdfs::create_symlink("../../outside", b.RootPath() / "sender.example/2024");
       },
       "",
       "creating attachment directory: mkdir \"" + folder + "\": path resolves outside the root",
       ""},
      {"a link planted as the attachment's folder",
       "x.pdf",
       [id](const FileStoreTestSandbox& b) {
         // The parents have to exist before a link can be made in them. Only the last step, the
         // folder named after the id, is a link here.
         stdfs::create_directories(b.RootPath() / "sender.example/2024/03");
         stdfs::create_symlink(b.Outside(), b.RootPath() / "sender.example/2024/03" / id);
       },
       "",
       "creating attachment directory: mkdir \"" + folder + "\": path resolves outside the root",
       ""},
      {"a template that climbs out", "x.pdf", {}, "../{{.Year}}",
       "creating attachment directory: mkdir \"../2024/" + id + "\": path resolves outside the root", ""},
  };
  // The whole table runs without and with WithWalkedNames, against the same expectations. Both
  // settings must therefore agree on the stored names and on the exact text of each refusal.
  for (bool walked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(walked ? "walked: " : "openat2: ") + c.Name);
      FileStoreTestSandbox box;
      // Calling an empty std::function throws, so cases without a plant are skipped.
      if (c.Plant) c.Plant(box);
      // Taken after planting, so that the test's own changes are part of the baseline and only
      // what the store does can make a difference.
      const std::set<std::string> beside = box.Beside();
      std::vector<FileStoreOption> options;
      if (walked) options.push_back(WithWalkedNames());
      // The template that climbs out is accepted at this point: "../{{.Year}}" is well formed and
      // opens. It is refused only when SaveNow turns it into "../2024/" plus the id.
      auto store = FileStoreTestOpen(box.Root(), c.Template.empty() ? std::string(kDefaultPathTemplate) : c.Template,
                                     std::move(options));
      ASSERT_TRUE(store);
      Status saved = store->SaveNow(platform::log::Logger(), FileStoreTestAttachment(id, c.Filename, "data"));
      // Checked before the outcome is looked at, so a refused save must leave the surroundings
      // unchanged just as a successful one must.
      EXPECT_EQ(box.Beside(), beside);
      if (!c.WantError.empty()) {
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().Message(), c.WantError);
        continue;
      }
      ASSERT_TRUE(saved.has_value()) << saved.error().Message();
      const std::set<std::string> in_folder = [&] {
        std::set<std::string> out;
        for (const auto& e : stdfs::directory_iterator(box.RootPath() / folder)) out.insert(e.path().filename().string());
        return out;
      }();
      EXPECT_EQ(in_folder, (std::set<std::string>{c.WantDataFile, "meta.json"}));
      auto got = store->GetNow(platform::log::Logger(), id);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      ASSERT_NE(*got, nullptr);
      EXPECT_EQ((*got)->Data, "data");
      // The stored file name is reduced, but the record keeps the original, including its NUL,
      // line break or parent steps. Code that takes Filename from a loaded attachment must not
      // treat it as a path.
      EXPECT_EQ((*got)->Filename, c.Filename);  // the name as the message gave it
    }
  }
}

TEST(AttachmentFileStoreTest, ListAndGetSkipWhatTheyCannotTrust) {
  FileStoreTestSandbox box;
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  const platform::log::Logger logger(writer);
  auto store = FileStoreTestOpen(box.Root());
  ASSERT_TRUE(store);
  // The id serves as the data too, so the "a1" wanted from GetNow further down is the content of
  // a1.pdf.
  for (const char* id : {"a1", "b2", "c3", "d4"})
    ASSERT_TRUE(store->SaveNow(logger, FileStoreTestAttachment(id, std::string(id) + ".pdf", id)).has_value());
  const stdfs::path month = box.RootPath() / "sender.example/2024/03";
  // b2's record is damaged; c3's record is a link to a record outside; d4's data is gone.
  {
    // The text stops before its braces close, so it does not parse as JSON. The stream is a
    // temporary that is closed at the end of this statement, which puts the bytes in the file
    // before the store reads it.
    std::ofstream(month / "b2/meta.json", std::ios::trunc) << "{\"meta\": {\"id\": \"b2\"";
  }
  // The copy comes first so that the link leads to a complete, valid record. That way c3 can only
  // be skipped because of where the link leads, not because of what it holds. The original must
  // then be removed, as a link cannot be made over an existing name.
  stdfs::copy_file(month / "c3/meta.json", stdfs::path(box.Outside()) / "meta.json");
  stdfs::remove(month / "c3/meta.json");
  stdfs::create_symlink(stdfs::path(box.Outside()) / "meta.json", month / "c3/meta.json");
  // Only the data goes and the record stays. ListNow still lists d4, since it reports from
  // records, while GetNow needs the data and returns an error.
  stdfs::remove(month / "d4/d4.pdf");

  auto listed = store->ListNow(logger);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const Meta& m : *listed) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "d4"}));
  // Collected before the GetNow calls below, which use the same logger, so nothing they write can
  // enter the count.
  const auto warnings = writer->WithMessage("skipping unreadable attachment metadata");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["path"], "sender.example/2024/03/b2/meta.json");
  EXPECT_EQ(warnings[1]["path"], "sender.example/2024/03/c3/meta.json");
  EXPECT_EQ(warnings[1]["error"],
            "reading attachment metadata sender.example/2024/03/c3/meta.json: read \"sender.example/2024/03/c3/meta.json\": "
            "path resolves outside the root");

  struct Case {
    std::string ID;
    std::string Want;  // the data, "none", or the error
  };
  const std::vector<Case> cases = {
      {"a1", "a1"},
      {"b2", "none"},
      {"c3", "none"},
      {"d4", "reading attachment data: read \"sender.example/2024/03/d4/d4.pdf\": file does not exist"},
      {"unknown", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ID);
    auto got = store->GetNow(logger, c.ID);
    // The order of the tests matters: the result may be dereferenced only when it holds no error,
    // and the pointer only when it is not null. A damaged or redirected record reads as "none",
    // the same as an unknown id, whereas missing data is an error.
    EXPECT_EQ(!got ? got.error().Message() : *got == nullptr ? "none" : (*got)->Data, c.Want);
  }
}

TEST(AttachmentFileStoreTest, ARecordNamesOnlyAFileBesideIt) {
  FileStoreTestSandbox box;
  auto store = FileStoreTestOpen(box.Root());
  ASSERT_TRUE(store);
  // The file a1/a.pdf really exists, so the edited path "../a1/a.pdf" would lead from b2's folder
  // to readable data. The failure expected at the end must therefore come from the check of the
  // name, not from a missing file.
  ASSERT_TRUE(store->SaveNow(platform::log::Logger(), FileStoreTestAttachment("a1", "a.pdf", "a")).has_value());
  ASSERT_TRUE(store->SaveNow(platform::log::Logger(), FileStoreTestAttachment("b2", "b.pdf", "b")).has_value());
  // A record edited by hand to point at another attachment's data.
  const stdfs::path record = box.RootPath() / "sender.example/2024/03/b2/meta.json";
  std::string text;
  {
    std::ifstream in(record);
    // Reads a single line, which relies on the store writing the record without line breaks up to
    // the text replaced below.
    std::getline(in, text);
  }
  // The 8 characters are the quoted name and the brace: 1 + 5 + 1 + 1. The brace picks a name that
  // ends its object. If the record's layout changed and the text were not found, replace would
  // throw and the test would fail instead of passing unedited.
  text.replace(text.find("\"b.pdf\"}"), 8, "\"../a1/a.pdf\"}");
  std::ofstream(record, std::ios::trunc) << text;
  auto got = store->GetNow(platform::log::Logger(), "b2");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), R"(reading attachment data: invalid data file name "../a1/a.pdf")");
}

TEST(AttachmentFileStoreTest, ListFollowsTheLexicalOrderOfTheTree) {
  FileStoreTestSandbox box;
  auto store = FileStoreTestOpen(box.Root());
  ASSERT_TRUE(store);
  struct Filed {
    const char* ID;
    const char* From;
  };
  // The expected order differs both from the order of filing (z9, m5, a0) and from the order of
  // the ids alone (a0, m5, z9). The sender's folder is compared first, so a.example comes before
  // b.example, and the id decides within b.example.
  for (const Filed& f : {Filed{"z9", "x@b.example"}, Filed{"m5", "x@a.example"}, Filed{"a0", "x@b.example"}}) {
    Attachment a = FileStoreTestAttachment(f.ID, "f.pdf", "d");
    a.From = f.From;
    ASSERT_TRUE(store->SaveNow(platform::log::Logger(), a).has_value());
  }
  auto listed = store->ListNow(platform::log::Logger());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const Meta& m : *listed) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"m5", "a0", "z9"}));
  // An empty tree lists nothing, without error.
  FileStoreTestSandbox empty;
  auto none = FileStoreTestOpen(empty.Root())->ListNow(platform::log::Logger());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(AttachmentFileStoreTest, SubjectPatternsChooseTheFolder) {
  // Fields without a value leave no empty folder behind: a subject that matches nothing gives just
  // "id1", and a pattern with a provider but no vendor gives "mine/ABC123/id1".
  const std::string tmpl = "{{.Provider}}/{{.Vendor}}/{{.InvoiceID}}";
  struct Case {
    const char* Name;
    std::string Subject;
    std::vector<FileStoreOption> Options;
    std::string WantFolder;
    std::string WantPattern;  // the debug log's subject_pattern; empty: none logged
  };
  std::vector<Case> cases;
  cases.push_back({"a well-known invoice", "Your Microsoft invoice ABC123 is ready", {}, "microsoft/Microsoft/ABC123/id1",
                   "microsoft/invoice"});
  cases.push_back({"no pattern matches", "Lunch?", {}, "id1", ""});
  // This pattern does not match the subject, but its group makes InvoiceID a field the template
  // may use. A template naming a group that no pattern supplies is refused at construction, as the
  // ReceiptID case in the next test shows.
  cases.push_back({"the well-known left out", "Your Microsoft invoice ABC123 is ready",
                   {WithoutWellKnownSubjectPatterns(),
                    WithSubjectPatterns({{.Name = "other", .Pattern = "^never (?P<InvoiceID>x)"}})},
                   "id1", ""});
  // Both this pattern and the well-known one fit the subject. The folder starts with "mine" and
  // one match is logged, so the first match settles the fields and the later pattern is not used.
  cases.push_back({"a configured one first", "Your Microsoft invoice ABC123 is ready",
                   {WithSubjectPatterns({{.Name = "own", .Provider = "mine", .Pattern = "invoice (?P<InvoiceID>\\w+)"}})},
                   "mine/ABC123/id1", "own"});
  // The reference is not const because each case's options are moved into the store.
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FileStoreTestSandbox box;
    auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
    auto store = FileStoreTestOpen(box.Root(), tmpl, std::move(c.Options));
    ASSERT_TRUE(store);
    Attachment a = FileStoreTestAttachment("id1", "f.pdf", "d");
    a.Subject = c.Subject;
    ASSERT_TRUE(store->SaveNow(platform::log::Logger(writer), a).has_value());
    EXPECT_TRUE(stdfs::exists(box.RootPath() / c.WantFolder / "meta.json"));
    const auto matched = writer->WithMessage("matched attachment subject-pattern");
    if (c.WantPattern.empty()) {
      EXPECT_TRUE(matched.empty());
    } else {
      ASSERT_EQ(matched.size(), 1u);
      EXPECT_EQ(matched[0]["subject_pattern"], c.WantPattern);
      EXPECT_EQ(matched[0]["level"], "debug");
    }
  }
}

TEST(AttachmentFileStoreTest, ConstructionFailsOnWhatCannotServe) {
  FileStoreTestSandbox box;
  brinmor::testing::TempDir other("attachment-store");
  const std::string file = other.Write("a-file", "x");
  struct Case {
    const char* Name;
    std::string Root;
    std::string Template;
    std::vector<FileStoreOption> Options;
    std::string Want;
  };
  std::vector<Case> cases;
  cases.push_back({"a root that cannot be expanded", "~nobody-such/x", "x", {},
                   "expanding attachment root directory: "});
  // The message names the existing file that stands in the way, not the longer path that was asked
  // for.
  cases.push_back({"a root below a file", file + "/sub", "x", {},
                   "creating attachment root directory: mkdir " + file + ": not a directory"});
  cases.push_back({"a reserved group", box.Root(), "x",
                   {WithSubjectPatterns({{.Name = "y", .Pattern = "(?P<Year>\\d+)"}})},
                   "invalid attachment subject-patterns: subject-pattern \"y\": named group \"Year\" collides with a "
                   "reserved path-template field"});
  cases.push_back({"a template that does not parse", box.Root(), "{{.Year", {}, "parsing attachment path-template: "});
  cases.push_back({"an unknown field", box.Root(), "{{.Nope}}", {}, "invalid attachment path-template: "});
  // ReceiptID is known only through a well-known pattern, so leaving those out makes it an unknown
  // field. The template at the end of this test uses the same field with the patterns in place,
  // and is accepted.
  cases.push_back({"a group of a pattern left out", box.Root(), "{{.ReceiptID}}", {WithoutWellKnownSubjectPatterns()},
                   "invalid attachment path-template: "});
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Calls NewFileStore directly, because FileStoreTestOpen would report the expected failure as
    // a test failure.
    auto got = NewFileStore(c.Root, c.Template, std::move(c.Options));
    ASSERT_FALSE(got.has_value());
    // Only the start is compared, as some wanted texts end where the detail of the underlying
    // error begins. The full message is printed on a mismatch.
    EXPECT_TRUE(got.error().Message().starts_with(c.Want)) << got.error().Message();
  }
  // The fields of the table, and the groups of the well-known patterns, all serve.
  auto every = NewFileStore(box.Root(),
                            "{{.Year}}{{.Month}}{{.Day}}{{.Sender}}{{.SenderDomain}}{{.SenderLocalPart}}{{.ID}}"
                            "{{.Filename}}{{.ContentType}}{{.Provider}}{{.Vendor}}{{.AccountID}}{{.AccountAlias}}"
                            "{{.ReceiptID}}{{.InvoiceID}}");
  EXPECT_TRUE(every.has_value()) << every.error().Message();
}

TEST(AttachmentFileStoreTest, TheRootIsCreatedPrivate) {
  brinmor::testing::TempDir dir("attachment-store");
  auto store = NewFileStore(dir.File("new/root"), std::string(kDefaultPathTemplate));
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_EQ(FileStoreTestMode(dir / "new/root"), 0700u);
  // Both levels were missing, and the parent made along the way must be as private as the root
  // itself.
  EXPECT_EQ(FileStoreTestMode(dir / "new"), 0700u);
}

// The child files an attachment and is killed between the data and the record; whatever the
// crash leaves, no record may name data that is not there.
TEST(AttachmentFileStoreDeathTest, ACrashBetweenDataAndRecordLeavesNoRecord) {
  // The "fast" style forks without starting the program again, so the child shares this sandbox
  // and this open store. The "threadsafe" style would run the test from its beginning in the
  // child, with a sandbox of its own, and the checks on the folder below would find nothing.
  GTEST_FLAG_SET(death_test_style, "fast");
  FileStoreTestSandbox box;
  // SIGKILL cannot be caught, so no destructor or cleanup runs in the child. The parent holds the
  // same hook and must not save through this store, or the test run itself would be killed.
  auto store = FileStoreTestOpen(box.Root(), std::string(kDefaultPathTemplate),
                                 {WithHookBetweenDataAndRecord([] { ::raise(SIGKILL); })});
  ASSERT_TRUE(store);
  const Attachment a = FileStoreTestAttachment("crash-1", "x.pdf", "all of it");
  // If SaveNow returned, the child would exit with status 0, which does not satisfy
  // KilledBySignal, so a hook that is not called fails the test. _Exit also skips destructors,
  // which keeps the child from tearing down objects the parent still uses.
  EXPECT_EXIT(
      {
        (void)store->SaveNow(platform::log::Logger(), a);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // The child got as far as the data.
  const stdfs::path folder = box.RootPath() / "sender.example/2024/03/crash-1";
  // Only the data file may be there, with neither a record nor a temporary name beside it. Bytes
  // already handed to the kernel outlive a killed process, so this checks the order of writing,
  // not survival of a power failure.
  EXPECT_EQ(FileStoreTestTree(folder), std::set<std::string>{"x.pdf"});
  auto listed = store->ListNow(platform::log::Logger());
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  auto got = store->GetNow(platform::log::Logger(), "crash-1");
  ASSERT_TRUE(got.has_value());
  // Data without a record counts as not found, not as an error.
  EXPECT_EQ(*got, nullptr);
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::mail::attachment
