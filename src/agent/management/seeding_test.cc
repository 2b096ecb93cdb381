/*
 * Runs the seeding against real files in a temporary folder, with fake environments in place of
 * the process's. Most tests take a table of cases through SeedAdminPassword and then look at its
 * traces: the store, the users file read again from disk, the notice stream and the other files in
 * the folder. A generated password is either predicted from fixed draws or recognised by splitting
 * it into list words. The terminal test swaps the process's own standard output and puts it back,
 * and the last test checks the seeding's place in mounting the management routes.
 */
#include "agent/management/seeding.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/management/api_testing.h"
#include "agent/management/server.h"
#include "auth/http/basic_auth_map.h"
#include "auth/http/testing/users_file.h"
#include "common/httpserver/server.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/diceware/diceware.h"
#include "platform/diceware/testing/draws.h"

namespace brinmor::agent::management {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
namespace basic = brinmor::auth::http::basic;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Owned strings, because a string_view does not convert implicitly to the std::string keys of the
// case tables.
const std::string kPw(kAdminPasswordEnv);
const std::string kPwFile(kAdminPasswordFileEnv);
const std::string kPwGenerate(kAdminPasswordGenerateEnv);

// `password` read as exactly `want` list words joined by "-", the words of the first such
// reading; none when there is no such reading. Some list words hold a "-" themselves
// ("drop-down"), so counting the separators is not enough.
bool SeedingReadWords(std::string_view rest, size_t want, const std::set<std::string, std::less<>>& words,
                      std::vector<std::string>& out) {
  if (want == 0) return rest.empty();
  // Tries each "-" as the end of the first word, shortest candidate first. For "drop-down-tree"
  // and two words, "drop" is tried with "down-tree" as the one word left; if that fails, end moves
  // from 4 to 9 and "drop-down" is tried with "tree".
  for (size_t end = rest.find('-');; end = rest.find('-', end + 1)) {
    const std::string_view word = rest.substr(0, end);
    if (words.contains(word)) {
      out.emplace_back(word);
      // With no separator left, the word is the last one, which fits only if exactly one was still
      // wanted.
      if (end == std::string_view::npos ? want == 1 : SeedingReadWords(rest.substr(end + 1), want - 1, words, out))
        return true;
      // Takes back a word whose remainder could not be read, so out holds only the words of the
      // reading that succeeds.
      out.pop_back();
    }
    if (end == std::string_view::npos) return false;
  }
}

std::vector<std::string> SeedingListWords(const std::string& password, size_t want) {
  const auto list = platform::diceware::WordList();
  // The transparent comparison lets the search look up string_view pieces without building a
  // string for each.
  std::set<std::string, std::less<>> words;
  for (const auto& w : list) words.emplace(w);
  std::vector<std::string> out;
  // No reading gives an empty vector, so callers that compare the size with 6 see 0 and fail.
  if (!SeedingReadWords(password, want, words, out)) return {};
  return out;
}
const std::string kBanner = "==== first run ====\n";
// Spelled out rather than built from the constants, so a changed variable name or wording shows up
// as a failure.
const std::string kOwnInstead =
    "Set BRINMOR_AGENT_ADMIN_PASSWORD (or BRINMOR_AGENT_ADMIN_PASSWORD_FILE) to provide your own instead.\n";

using EnvVars = std::map<std::string, std::string, std::less<>>;

// The returned function owns its variables, so it may outlive the case it was made from. A name
// not in the map gives "", the same as an unset variable.
GetenvFunc FakeEnv(EnvVars vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// A file that cannot be opened reads as "", just like an empty one, so where absence matters the
// tests ask fs::exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder of the test's own with the users file "htpasswd" (not there until written).
class AdminPasswordSeedingTest : public ::testing::Test {
 protected:
  std::string In(std::string_view name) const { return tmp_.File(name); }
  std::string Users() const { return In("htpasswd"); }
  std::string PasswordFile() const { return In("admin-password"); }

  static void Write(const std::string& path, const std::string& content, mode_t mode = 0600) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // mode is set. The explicit chmod gives the exact mode whatever the umask, also on a file that
    // was there already.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
  }

  std::shared_ptr<LiveStore> Open(const std::string& path) {
    Result<std::shared_ptr<LiveStore>> store = NewLiveStore(path, {});
    // EXPECT and not ASSERT, because a fatal assertion can only return from a function without a
    // result.
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store ? *store : nullptr;
  }

  // What the next start reads: a store with an account, and "admin" signing in with password.
  static void ExpectAdminSignsInWith(const std::string& users, const std::string& password) {
    // Starts again from the file instead of asking the store that did the seeding, which proves
    // that the account reached the disk and not just memory.
    Result<std::shared_ptr<LiveStore>> reopened = NewLiveStore(users, {});
    ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
    EXPECT_TRUE((*reopened)->HasUsers());
    Result<basic::AuthMap> map = basic::LoadBasicAuthFromFile(users);
    ASSERT_TRUE(map.has_value()) << map.error().Message();
    // One entry: the seed adds "admin" and nothing beside it.
    EXPECT_EQ(map->size(), 1u);
    Result<bool> ok = map->Authenticate("admin", password);
    EXPECT_TRUE(ok.has_value() && *ok) << "admin does not sign in with \"" << password << "\"";
  }

  // Files in the folder other than the users file (left-over temporary files included).
  std::vector<std::string> OtherFiles() const {
    std::vector<std::string> names;
    // The iteration order is unspecified, so the result is fit for comparing with nothing or with
    // a single name, but not with a longer ordered list.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename() != "htpasswd") names.push_back(entry.path().filename().string());
    }
    return names;
  }

  brinmor::testing::TempDir tmp_{"seed"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.Path().string();
};

// Covers both halves of the rule: which values count as a request, and that an environment without
// one leaves no trace.
TEST_F(AdminPasswordSeedingTest, OnlyTheThreeVariablesAskForASeed) {
  struct Case {
    const char* Name;
    EnvVars Vars;
    bool Want;
  };
  // The near misses of "true" pin an exact comparison without trimming or case folding. "/nowhere"
  // counts as a request although no such file exists, because the check does not open it.
  const std::vector<Case> cases = {
      {"nothing set", {}, false},
      {"all three empty", {{kPw, ""}, {kPwFile, ""}, {kPwGenerate, ""}}, false},
      {"a password", {{kPw, "pw"}}, true},
      {"a password of one blank", {{kPw, " "}}, true},
      {"a password file", {{kPwFile, "/nowhere"}}, true},
      {"generate true", {{kPwGenerate, "true"}}, true},
      {"generate TRUE", {{kPwGenerate, "TRUE"}}, false},
      {"generate True", {{kPwGenerate, "True"}}, false},
      {"generate 1", {{kPwGenerate, "1"}}, false},
      {"generate yes", {{kPwGenerate, "yes"}}, false},
      {"generate with a blank", {{kPwGenerate, "true "}}, false},
      {"another variable", {{"BRINMOR_AGENT_ADMIN_PASSWORD_X", "pw"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(AdminPasswordSeedRequested(FakeEnv(c.Vars)), c.Want);
    // And what it decides is what the seeding does on an empty store.
    if (c.Want) continue;
    auto store = Open(Users());
    std::ostringstream out;
    ASSERT_TRUE(SeedAdminPassword(*store, out, false, {FakeEnv(c.Vars), nullptr}).has_value());
    EXPECT_FALSE(store->HasUsers());
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(fs::exists(Users()));
    EXPECT_THAT(OtherFiles(), ::testing::IsEmpty());
  }
}

// Requests that would create an account, and ones that would fail, must both come back as success
// without touching anything once alice exists.
TEST_F(AdminPasswordSeedingTest, AnExistingAccountIsLeftAloneWhateverTheEnvironmentSays) {
  const std::string line = std::string("alice:") + brinmor::auth::http::testing::kSecretHash + "\n";
  struct Case {
    const char* Name;
    EnvVars Vars;
  };
  // The conflicting and unreadable requests would fail on an empty store.
  const std::vector<Case> cases = {
      {"a password", {{kPw, "new-password"}}},
      {"both variables", {{kPw, "new-password"}, {kPwFile, "/nowhere"}}},
      {"an unreadable file", {{kPwFile, "/nowhere"}}},
      {"generate", {{kPwGenerate, "true"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Written anew for each case, so a change made by one case cannot hide in the next.
    Write(Users(), line);
    auto store = Open(Users());
    std::ostringstream out;
    // Without a terminal, a password generated by mistake would leave a file behind, which the
    // check of the folder would catch.
    Status seeded = SeedAdminPassword(*store, out, false, {FakeEnv(c.Vars), nullptr});
    ASSERT_TRUE(seeded.has_value()) << seeded.error().Message();
    EXPECT_EQ(out.str(), "");
    // Compared byte for byte, so even a rewrite that keeps alice but changes the text is noticed.
    EXPECT_EQ(ReadAll(Users()), line);
    EXPECT_THAT(OtherFiles(), ::testing::IsEmpty());
  }
}

TEST_F(AdminPasswordSeedingTest, AFailedRequestStopsTheStartAndCreatesNothing) {
  // Holds only white space, so it has a size but is empty after trimming; "nothing" is empty from
  // the start, and both must give the same message.
  Write(In("blank"), " \t\n \r\n");
  Write(In("nothing"), "");
  // One byte over the limit, 65537 in all: the smallest size that is refused.
  Write(In("huge"), std::string(kMaxAdminPasswordFileBytes + 1, 'x'));
  struct Case {
    const char* Name;
    EnvVars Vars;
    std::string Want;  // the whole message
  };
  // The conflict cases name the blank file, which would give its own "is empty" error if it were
  // read; getting the conflict message shows that this check comes before any reading. The folder
  // case fails at "read" and not at "open", since a folder can be opened read-only.
  const std::vector<Case> cases = {
      {"both variables",
       {{kPw, "pw"}, {kPwFile, In("blank")}},
       "admin password seeding: BRINMOR_AGENT_ADMIN_PASSWORD and BRINMOR_AGENT_ADMIN_PASSWORD_FILE are both set - "
       "set only one"},
      {"both variables and generate",
       {{kPw, "pw"}, {kPwFile, In("blank")}, {kPwGenerate, "true"}},
       "admin password seeding: BRINMOR_AGENT_ADMIN_PASSWORD and BRINMOR_AGENT_ADMIN_PASSWORD_FILE are both set - "
       "set only one"},
      {"a file of white space",
       {{kPwFile, In("blank")}},
       "admin password seeding: BRINMOR_AGENT_ADMIN_PASSWORD_FILE (" + In("blank") + ") is empty"},
      {"an empty file",
       {{kPwFile, In("nothing")}},
       "admin password seeding: BRINMOR_AGENT_ADMIN_PASSWORD_FILE (" + In("nothing") + ") is empty"},
      {"a missing file",
       {{kPwFile, In("missing")}},
       "admin password seeding: could not read BRINMOR_AGENT_ADMIN_PASSWORD_FILE: open " + In("missing") +
           ": No such file or directory"},
      {"a folder for a file",
       {{kPwFile, dir_}},
       "admin password seeding: could not read BRINMOR_AGENT_ADMIN_PASSWORD_FILE: read " + dir_ +
           ": Is a directory"},
      {"a file beyond the limit",
       {{kPwFile, In("huge")}},
       "admin password seeding: could not read BRINMOR_AGENT_ADMIN_PASSWORD_FILE: " + In("huge") +
           " is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto store = Open(Users());
    std::ostringstream out;
    Status seeded = SeedAdminPassword(*store, out, false, {FakeEnv(c.Vars), nullptr});
    ASSERT_FALSE(seeded.has_value());
    EXPECT_EQ(seeded.error().Message(), c.Want);
    // The error alone is not enough: a refused request must also leave the store, the folder and
    // the notice as they were, so that the next start can try again.
    EXPECT_FALSE(store->HasUsers());
    EXPECT_FALSE(fs::exists(Users()));
    EXPECT_FALSE(fs::exists(PasswordFile()));
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(AdminPasswordSeedingTest, AGivenPasswordIsSetAsGivenOrTrimmedFromItsFile) {
  // White space of several kinds at both ends must go, while the blanks between the words must
  // stay.
  Write(In("pw-file"), "\n  from the file \t\r\n\n");
  struct Case {
    const char* Name;
    EnvVars Vars;
    std::string Want;     // the password admin signs in with
    std::string NotThis;  // a near miss that must not sign in
  };
  // The same surrounding blanks are kept in a variable and dropped from a file. The last two cases
  // leave the generate variable at "true" to show that an explicit password wins without an error.
  const std::vector<Case> cases = {
      {"a password keeps its blanks", {{kPw, "  spaced out  "}}, "  spaced out  ", "spaced out"},
      {"a file's password is trimmed", {{kPwFile, In("pw-file")}}, "from the file", "  from the file \t"},
      {"a password overrides generate", {{kPw, "given"}, {kPwGenerate, "true"}}, "given", ""},
      {"a file overrides generate", {{kPwFile, In("pw-file")}, {kPwGenerate, "true"}}, "from the file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Without this, the second case would find the first one's account and the seeding would do
    // nothing.
    fs::remove(Users());
    auto store = Open(Users());
    std::ostringstream out;
    Status seeded = SeedAdminPassword(*store, out, false, {FakeEnv(c.Vars), nullptr});
    ASSERT_TRUE(seeded.has_value()) << seeded.error().Message();
    EXPECT_TRUE(store->HasUsers());
    // Nothing to hand over: no notice and no password file.
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(fs::exists(PasswordFile()));
    ExpectAdminSignsInWith(Users(), c.Want);
    // An empty NotThis means that the case has no near miss to try.
    if (!c.NotThis.empty()) {
      Result<basic::AuthMap> map = basic::LoadBasicAuthFromFile(Users());
      ASSERT_TRUE(map.has_value());
      Result<bool> wrong = map->Authenticate("admin", c.NotThis);
      // An error and a plain "no" both count as a refusal; only a successful sign-in fails the
      // test.
      EXPECT_FALSE(wrong.has_value() && *wrong);
    }
  }
}

// Takes the phrase from three sides: the real random source, a fixed one, and one that runs dry.
TEST_F(AdminPasswordSeedingTest, AGeneratedPasswordIsSixWordsFromTheList) {
  ResolvedAdminPassword got;
  {
    // The null Random selects the cryptographic source, so the words cannot be predicted, only
    // looked up in the list.
    Result<ResolvedAdminPassword> resolved = ResolveAdminPassword({FakeEnv({{kPwGenerate, "true"}}), nullptr});
    ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
    got = *resolved;
  }
  EXPECT_TRUE(got.Generated);
  EXPECT_EQ(SeedingListWords(got.Password, 6).size(), 6u) << got.Password << " is not six list words";
  const auto list = platform::diceware::WordList();

  // Drawn from the source handed in, and its failure is the generator's.
  const auto drawn = ResolveAdminPassword(
      {FakeEnv({{kPwGenerate, "true"}}), platform::diceware::testing::Draws({0, 1, 2, 3, 4, 5})});
  ASSERT_TRUE(drawn.has_value());
  // Draws 0 to 5 must give the first six list words in that order, which shows that the source
  // handed in is the one used.
  EXPECT_EQ(drawn->Password, std::string(list[0]) + "-" + std::string(list[1]) + "-" + std::string(list[2]) + "-" +
                                 std::string(list[3]) + "-" + std::string(list[4]) + "-" + std::string(list[5]));
  auto store = Open(Users());
  std::ostringstream out;
  // Six words are needed but only two draws are supplied, so the phrase fails on its third word,
  // before anything is delivered or set.
  Status failed = SeedAdminPassword(*store, out, true,
                                    {FakeEnv({{kPwGenerate, "true"}}), platform::diceware::testing::Draws({1, 2})});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "admin password seeding: could not generate admin password: failed to draw a word: entropy exhausted");
  EXPECT_FALSE(store->HasUsers());
  EXPECT_EQ(out.str(), "");
}

TEST_F(AdminPasswordSeedingTest, OnATerminalTheGeneratedPasswordIsShownAndNoFileWritten) {
  const auto list = platform::diceware::WordList();
  // The draws 7, 6, 5, 4, 3, 2 used below pick these words, so the whole notice can be compared as
  // one text.
  const std::string password = std::string(list[7]) + "-" + std::string(list[6]) + "-" + std::string(list[5]) + "-" +
                               std::string(list[4]) + "-" + std::string(list[3]) + "-" + std::string(list[2]);
  auto store = Open(Users());
  std::ostringstream out;
  Status seeded = SeedAdminPassword(*store, out, true,
                                    {FakeEnv({{kPwGenerate, "true"}}), platform::diceware::testing::Draws({7, 6, 5, 4, 3, 2})});
  ASSERT_TRUE(seeded.has_value()) << seeded.error().Message();
  EXPECT_EQ(out.str(), kBanner + "Generated an admin password for user \"admin\" - it will not be shown again:\n" +
                           password + "\n" + kOwnInstead + kBanner);
  // The terminal was the handover; a file as well would leave a second copy of the password on
  // disk.
  EXPECT_THAT(OtherFiles(), ::testing::IsEmpty());
  ExpectAdminSignsInWith(Users(), password);
}

TEST_F(AdminPasswordSeedingTest, WithoutATerminalTheGeneratedPasswordGoesToAFileBesideTheUsers) {
  struct Case {
    const char* Name;
    std::string Users;  // relative to the test's folder
    bool OldFile;       // an admin-password file there already, readable by all
  };
  // The old file is longer than a new password and readable by all. Writing into it in place could
  // leave its tail or its 0644 mode behind; the rename replaces both. The nested case needs two
  // folders that do not exist yet.
  const std::vector<Case> cases = {
      {"beside an absent users file", "htpasswd", false},
      {"over an old file, whose mode goes", "htpasswd", true},
      {"in a folder not made yet", "deeper/still/htpasswd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string users = In(c.Users);
    const std::string folder = fs::path(users).parent_path().string();
    const std::string password_file = folder + "/admin-password";
    // Goes straight to the path, so it stands there before the seeding starts.
    if (c.OldFile) Write(password_file, "an old password that is much longer than any new one\n", 0644);
    auto store = Open(users);
    std::ostringstream out;
    Status seeded = SeedAdminPassword(*store, out, false, {FakeEnv({{kPwGenerate, "true"}}), nullptr});
    ASSERT_TRUE(seeded.has_value()) << seeded.error().Message();

    const std::string content = ReadAll(password_file);
    ASSERT_TRUE(content.ends_with("\n")) << content;
    // The password came from the real random source, so the file is the only place to learn it;
    // without its line feed it is what the account was given.
    const std::string password = content.substr(0, content.size() - 1);
    EXPECT_EQ(SeedingListWords(password, 6).size(), 6u) << password << " is not six list words";
    struct stat st {};
    ASSERT_EQ(::stat(password_file.c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the permission bits along with set-id and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Only folders that the seeding made itself must be 0700; in the other cases the folder is the
    // test's own and was there before.
    if (c.Users != "htpasswd") {
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }

    EXPECT_EQ(out.str(), kBanner + "Generated an admin password for user \"admin\" and wrote it to " + password_file +
                             ".\nRead it, then delete the file: it is not written again.\n" + kOwnInstead + kBanner);
    // Output that is no terminal may end up in a log, so the notice names the file but must not
    // repeat the password.
    EXPECT_THAT(out.str(), ::testing::Not(HasSubstr(password)));
    ExpectAdminSignsInWith(users, password);
    // Only the two files: no temporary file stays behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("htpasswd", "admin-password"));
    // Clears the account for the next case, which would otherwise find one and skip the seeding.
    // The nested case drops its whole tree, and the remove after it then finds nothing, which is
    // no error.
    fs::remove_all(folder == dir_ ? users : In("deeper"));
    fs::remove(password_file);
  }
}

TEST_F(AdminPasswordSeedingTest, AGeneratedPasswordThatCannotBeHandedOverCreatesNoAccount) {
  // A folder where the file would go: the rename over it fails.
  fs::create_directory(PasswordFile());
  // The users file is absent, so the store opens without accounts and the seeding gets as far as
  // the handover.
  auto store = Open(Users());
  std::ostringstream out;
  Status seeded = SeedAdminPassword(*store, out, false, {FakeEnv({{kPwGenerate, "true"}}), nullptr});
  ASSERT_FALSE(seeded.has_value());
  // Only the beginning is compared, because the text after "rename " holds the temporary file's
  // random name.
  EXPECT_THAT(seeded.error().Message(),
              StartsWith("admin password seeding: could not write the generated password to " + PasswordFile() +
                         " (set BRINMOR_AGENT_ADMIN_PASSWORD or BRINMOR_AGENT_ADMIN_PASSWORD_FILE instead): rename "));
  EXPECT_FALSE(store->HasUsers());
  EXPECT_FALSE(fs::exists(Users()));
  EXPECT_EQ(out.str(), "");
  // The one entry is the folder made above: the temporary file was written in full before the
  // rename failed, and the cleanup removed it.
  EXPECT_THAT(OtherFiles(), ::testing::ElementsAre("admin-password"));
  EXPECT_TRUE(fs::is_directory(PasswordFile()));
}

TEST_F(AdminPasswordSeedingTest, TheWrittenPasswordIsRemovedWhenTheAccountCannotBeMade) {
  // The store must be opened before the folder is made, so that it sees an absent file and counts
  // as empty; the obstacle then appears only when the account is written.
  auto store = Open(Users());
  // Opened as empty; now a folder stands where the users file goes, so the account's write fails.
  fs::create_directory(Users());
  std::ostringstream out;
  Status seeded = SeedAdminPassword(*store, out, false, {FakeEnv({{kPwGenerate, "true"}}), nullptr});
  ASSERT_FALSE(seeded.has_value());
  EXPECT_THAT(seeded.error().Message(), StartsWith("admin password seeding: failed to write htpasswd file"));
  EXPECT_FALSE(store->HasUsers());
  EXPECT_EQ(out.str(), "");
  // The password file was written before the account was tried, so an empty list shows that it was
  // taken away again. OtherFiles leaves out the name "htpasswd", which here is the obstructing
  // folder.
  EXPECT_THAT(OtherFiles(), ::testing::IsEmpty());
}

TEST_F(AdminPasswordSeedingTest, StandardOutputIsATerminalOnlyWhenATerminal) {
  struct Case {
    const char* Name;
    std::string Path;  // what fd 1 becomes; empty: closed
    bool Want;
  };
  std::vector<Case> cases = {
      {"a regular file", In("out"), false},
      {"a character device that is no terminal", "/dev/null", false},
      {"closed", "", false},
  };
  // A pseudo-terminal's far end, when the machine has them.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  // The far end can be opened only after grantpt and unlockpt. If a step fails, the terminal case
  // is left out instead of failing the test.
  if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 && ::ptsname(master) != nullptr) {
    cases.push_back({"a terminal", ::ptsname(master), true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Text still buffered for the real output must leave before descriptor 1 changes, or it would
    // go to the case's file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ::close(STDOUT_FILENO);
    // With an empty path descriptor 1 stays closed; isatty then fails and returns 0, which must
    // read as "no terminal".
    if (!c.Path.empty()) {
      // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
      // process.
      const int fd = ::open(c.Path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
      ASSERT_GE(fd, 0);
      // open returns the lowest free number, which is 1 itself when descriptor 0 is in use; only
      // otherwise must it be moved there.
      if (fd != STDOUT_FILENO) {
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
      }
    }
    // Kept in a variable and checked after descriptor 1 is restored, so that a failure message
    // reaches the real output.
    const bool got = StdoutIsTerminal();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(got, c.Want);
  }
  // A pipe is no terminal either.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  const bool got = StdoutIsTerminal();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_FALSE(got);
  // Held open until here, since the terminal case needs the near end alive while it opens the far
  // one.
  if (master >= 0) ::close(master);
}

// The assembly seeds before its guard: a seeded agent may listen off loopback from its first
// start, and a seeding failure stops the start as it is.
TEST_F(AdminPasswordSeedingTest, TheManagementServerSeedsBeforeRefusingAnAddressWithoutAccounts) {
  struct Case {
    const char* Name;
    EnvVars Vars;
    std::string WantError;  // empty: mounted
  };
  // The last two cases both leave the store empty, yet report different errors: with no request
  // the address is refused, while a failed seed is reported as itself and not hidden behind that
  // refusal.
  const std::vector<Case> cases = {
      {"seeded", {{kPw, "seeded-password"}}, ""},
      {"not asked",
       {},
       "management.listen-address \"0.0.0.0:4444\" is not loopback and no local admin account exists yet"},
      {"a failed seed",
       {{kPw, "x"}, {kPwFile, "/nowhere"}},
       "admin password seeding: BRINMOR_AGENT_ADMIN_PASSWORD and BRINMOR_AGENT_ADMIN_PASSWORD_FILE are both set - "
       "set only one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The seeded case leaves an account behind, which would let the next one pass the address
    // check.
    fs::remove(Users());
    AccessConfig access;
    // This address is what the check judges. The HTTP server below is configured separately with a
    // loopback address and port 0, so the test does not ask for a socket on all interfaces.
    access.ListenAddress = "0.0.0.0:4444";
    access.NormalisedAddress = access.ListenAddress;
    access.Loopback = false;
    access.LocalAuth.HTPasswdFile = Users();
    access.SetupHint = "the setup hint";
    access.Getenv = FakeEnv(c.Vars);
    asio::io_context ioc;
    auto manager = testing::NewManager(ioc.get_executor(), nullptr);
    common::httpserver::Config settings;
    settings.ListenAddress = "127.0.0.1:0";
    common::httpserver::Server server(std::move(settings));
    ManagementServerOptions options;
    options.SearchService = manager->GetSearchService();
    Result<ManagementRoutes> routes = MountManagementRoutes(server, access, std::move(options));
    if (c.WantError.empty()) {
      ASSERT_TRUE(routes.has_value()) << routes.error().Message();
      ASSERT_NE(routes->Store, nullptr);
      // The store handed back already knows the new account, so no restart is needed before
      // signing in.
      EXPECT_TRUE(routes->Store->HasUsers());
      EXPECT_TRUE(static_cast<bool>(routes->Gate));
      ExpectAdminSignsInWith(Users(), "seeded-password");
    } else {
      ASSERT_FALSE(routes.has_value());
      EXPECT_THAT(routes.error().Message(), StartsWith(c.WantError));
      // Neither kind of refusal may leave a users file behind.
      EXPECT_FALSE(fs::exists(Users()));
    }
  }
}

}  // namespace
}  // namespace brinmor::agent::management
