/*
 * Tests the users file and the live store against real files in a temporary folder, and the Basic
 * authentication built on them with real and in-memory requests. The file tests write a starting
 * file, call SetPassword or open a store, then compare the bytes, the mode and the names left in
 * the folder, which also shows a forgotten temporary file. Failures are provoked with real system
 * limits, such as a file-size limit, an overlong name or a child process that gives up root. The
 * live tests keep one store open across changes and check which passwords its middleware then
 * accepts.
 */
#include "agent/management/credential_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/authctx.h"
#include "auth/http/basic_auth_map.h"
#include "auth/http/testing/users_file.h"
#include "common/util/home.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/client.h"
#include "platform/http/proxy.h"
#include "platform/http/recorder.h"
#include "platform/http/testing/server.h"

namespace brinmor::agent::management {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
namespace basic = brinmor::auth::http::basic;
namespace phttp = platform::http;
using brinmor::auth::http::testing::kSecretHash;  // "secret" at cost 4

// A folder of the test's own, removed afterwards.
class CredentialStoreTest : public ::testing::Test {
 protected:
  std::string In(std::string_view name) const { return tmp_.File(name); }

  static void Write(const std::string& path, const std::string& content, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // chmod sets the mode because the umask could narrow that of a new file, and truncating an
    // existing file leaves its mode alone. A failed assertion here returns from this helper only;
    // the test itself goes on.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static bool IsFile(const std::string& path) {
    std::error_code ignored;
    // The error_code overload does not throw, so a path that cannot be resolved, such as a
    // symbolic link to itself, counts as no file.
    return fs::is_regular_file(path, ignored);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    // lstat reports on a symbolic link itself rather than its target. A path that cannot be
    // examined gives 0, which none of the expected modes equals.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // Every name in the folder, so a stray temporary file shows.
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // The directory iterator gives names in no fixed order, so they are sorted to let two listings
    // be compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The users of the file as the strict loader reads them, in file order.
  static std::vector<std::string> UserNames(const std::string& path) {
    std::vector<std::string> names;
    std::istringstream in(Read(path));
    // Cuts the raw text at the first ":" without going through a loader, so the order on disk
    // shows. A line without a colon is returned whole.
    for (std::string line; std::getline(in, line);) names.push_back(line.substr(0, line.find(':')));
    return names;
  }
  // Loads through the strict reader, so each use also checks that the written file would open at
  // the next start. A file that does not load fails the test; an absent user gives nullopt without
  // a failure, so callers assert on the result. The pair is copied out because the map ends with
  // this function.
  static std::optional<basic::BasicAuthPair> Strict(const std::string& path, std::string_view user) {
    auto users = basic::LoadBasicAuthFromFile(path);
    if (!users) {
      ADD_FAILURE() << users.error().Message();
      return std::nullopt;
    }
    for (const auto& [name, pair] : *users)
      if (name == user) return pair;
    return std::nullopt;
  }

  // Must stay declared before dir_, which is initialised from it.
  brinmor::testing::TempDir tmp_{"cred"};
  const std::string dir_ = tmp_.Path().string();
};

// In the exact form WriteAuthMap writes, so a kept entry can be compared byte for byte after a
// rewrite.
const std::string kAliceLine = std::string("alice:") + kSecretHash + "\n";

// What opening a store makes of each kind of users file.
TEST_F(CredentialStoreTest, OpensUsersFilesByContentAndMode) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    mode_t mode;
    bool has_users;
    std::string error;  // empty: opens; else a part of the message after the common prefix
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 0600, false, ""},
      {"comments and blank lines", "# the admins\n\n   \n# none yet\n", 0600, false, ""},
      {"empty", "", 0600, false, ""},
      {"one user 0600", kAliceLine, 0600, true, ""},
      {"one user 0400", kAliceLine, 0400, true, ""},
      {"one user 0644", kAliceLine, 0644, false, "permissions are too open -rw-r--r--"},
      {"one user 0640", kAliceLine, 0640, false, "permissions are too open -rw-r-----"},
      {"malformed line", kAliceLine + "bob\n", 0600, false, "line 2: malformed basic auth line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = In("htpasswd");
    // Without this, the 0400 file of one case could not be opened for writing by the next when the
    // test runs as an ordinary user.
    fs::remove(path);
    if (c.content) Write(path, *c.content, c.mode);
    auto store = NewLiveStore(path, {});
    if (c.error.empty()) {
      ASSERT_TRUE(store.has_value()) << store.error().Message();
      EXPECT_EQ((*store)->Path(), path);
      EXPECT_EQ((*store)->HasUsers(), c.has_users);
    } else {
      ASSERT_FALSE(store.has_value());
      const std::string& message = store.error().Message();
      EXPECT_TRUE(message.starts_with("local-auth: failed to load credentials file \"" + path + "\": ")) << message;
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
    }
  }
}

TEST_F(CredentialStoreTest, ALeadingTildeIsTheHomeFolder) {
  auto home = common::util::HomeDir();
  ASSERT_TRUE(home.has_value());
  // This path lies in the real home folder, outside the test's own. The process id keeps parallel
  // runs apart, and the assertion below stops the test if something already stands there.
  const std::string name = ".brinmor-cred-test-" + std::to_string(::getpid()) + "/htpasswd";
  ASSERT_FALSE(fs::exists(*home + "/" + name));
  auto store = NewLiveStore("~/" + name, {});
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  // ExpandUsersFilePath joins the home folder, "/" and the rest after "~", which itself starts
  // with "/". The doubled slash is cleaned away, so the expected path has a single one.
  EXPECT_EQ((*store)->Path(), *home + "/" + name);
  EXPECT_FALSE((*store)->HasUsers());

  // Another user's home is not looked up, by either way in.
  auto other = NewLiveStore("~root/htpasswd", {});
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Message().starts_with("failed to expand htpasswd file path \"~root/htpasswd\": "))
      << other.error().Message();
  // "admin" passes CheckUserName, which runs first, so the refusal comes from the path. It is
  // returned before a folder is made or a file opened.
  Status set = SetPassword("~root/htpasswd", "admin", "password");
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(set.error().Message().starts_with("failed to expand htpasswd file path \"~root/htpasswd\": "))
      << set.error().Message();
}

// A 0644 file stops the store; the package SetPassword narrows it to 0600 and keeps its users.
TEST_F(CredentialStoreTest, SetPasswordNarrowsAnOpenFileToOwnerOnly) {
  const std::string path = In("htpasswd");
  Write(path, kAliceLine, 0644);
  ASSERT_FALSE(NewLiveStore(path, {}).has_value());

  // The lenient read does not look at the mode. The new content arrives in a fresh 0600 file
  // renamed over the old one, so the 0644 goes away with the old file.
  ASSERT_TRUE(SetPassword(path, "bob", "bob-password").has_value());
  EXPECT_EQ(Mode(path), 0600u);
  auto store = NewLiveStore(path, {});
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_TRUE((*store)->HasUsers());
  auto alice = Strict(path, "alice");
  ASSERT_TRUE(alice.has_value());
  // Existing hashes are copied as text and not computed anew; the file holds no password to hash
  // again.
  EXPECT_EQ(alice->HashedPassword, kSecretHash);
}

TEST_F(CredentialStoreTest, ReplacingAPasswordKeepsTheOthersAndDropsWhatIsNotAUser) {
  const std::string path = In("htpasswd");
  // No password is checked against this hash; its text only has to come through the rewrite
  // unchanged.
  const std::string carol_hash = "$2b$04$abcdefghijklmnopqrstuuZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ";
  // Only alice, bob and carol may survive. The comments, the blank line, the line without a colon
  // and those with an empty name or hash are dropped, carol's carriage return is trimmed, and the
  // two bob lines become one entry.
  Write(path,
        "# admins of this agent\n"
        "\n" +
            kAliceLine +
            "bob:$2b$04$old-hash-of-bob\n"
            "no-colon-here\n"
            ":no-user\n"
            "dave:\n"
            "carol:" +
            carol_hash +
            "\r\n"
            "   # an indented comment\n"
            "bob:$2b$04$later-hash-of-bob\n",
        0600);
  ASSERT_TRUE(SetPassword(path, "bob", "bob-new-password").has_value());

  auto bob = Strict(path, "bob");
  ASSERT_TRUE(bob.has_value());
  EXPECT_TRUE(bob->VerifyPassword("bob-new-password").has_value());
  EXPECT_FALSE(bob->VerifyPassword("bob-old-password").has_value());
  EXPECT_EQ(Read(path), kAliceLine + "bob:" + bob->HashedPassword + "\ncarol:" + carol_hash + "\n");
  // The new hash has cost 10, while the kept entries still show the cost 4 they came with.
  EXPECT_TRUE(bob->HashedPassword.starts_with("$2b$10$")) << bob->HashedPassword;
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"htpasswd"});
}

TEST_F(CredentialStoreTest, UsersAreInAscendingByteOrder) {
  const std::string path = In("htpasswd");
  Write(path, "zed:" + std::string(kSecretHash) + "\n\xc3\xa9mile:" + kSecretHash + "\n", 0600);
  for (std::string user : {"bob", "Zoe", "alice", "Alice", "_svc", "0day"}) {
    SCOPED_TRACE(user);
    ASSERT_TRUE(SetPassword(path, user, "password").has_value());
  }
  // Order by unsigned byte: "0" is 0x30, "A" 0x41, "Z" 0x5a, "_" 0x5f, "a" 0x61 and "z" 0x7a. The
  // last name starts with 0xc3, which would come first if bytes were compared as signed values.
  EXPECT_EQ(UserNames(path),
            (std::vector<std::string>{"0day", "Alice", "Zoe", "_svc", "alice", "bob", "zed", "\xc3\xa9mile"}));
  const std::string content = Read(path);
  EXPECT_TRUE(content.ends_with("\n"));
  EXPECT_EQ(content.find("\n\n"), std::string::npos);
}

TEST_F(CredentialStoreTest, PasswordsBcryptCannotTakeWriteNothing) {
  struct Case {
    std::string name;
    std::string password;
    std::string error;  // empty: taken
  };
  // bcrypt uses at most 72 bytes of a password, so 72 is the last length taken and 73 the first
  // refused. The NUL case gives its length, 4 + 1 + 4 = 9, because a plain literal would end at
  // the NUL and become "pass".
  const std::vector<Case> cases = {
      {"72 bytes", std::string(72, 'p'), ""},
      {"73 bytes", std::string(73, 'p'), "failed to hash password: password length exceeds 72 bytes"},
      {"200 bytes", std::string(200, 'p'), "failed to hash password: password length exceeds 72 bytes"},
      {"a NUL byte", std::string("pass\0word", 9), "failed to hash password: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = In("htpasswd");
    Write(path, kAliceLine, 0600);
    Status set = SetPassword(path, "bob", c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(set.has_value()) << set.error().Message();
      auto bob = Strict(path, "bob");
      ASSERT_TRUE(bob.has_value());
      EXPECT_TRUE(bob->VerifyPassword(c.password).has_value());
      // Every byte counts: the last one changed is another password.
      EXPECT_FALSE(bob->VerifyPassword(c.password.substr(0, 71) + "q").has_value());
      continue;
    }
    ASSERT_FALSE(set.has_value());
    EXPECT_TRUE(set.error().Message().starts_with(c.error)) << set.error().Message();
    // Hashing comes before WriteAuthMap, so a refused password never gets as far as making a
    // temporary file.
    EXPECT_EQ(Read(path), kAliceLine);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"htpasswd"});
  }
  // A refused password makes no users file where there was none.
  const std::string fresh = In("fresh");
  ASSERT_FALSE(SetPassword(fresh, "bob", std::string(73, 'p')).has_value());
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(CredentialStoreTest, UserNamesThatWouldChangeTheLineAreRefused) {
  struct Case {
    std::string user;
    bool ok;
  };
  // The pairs mark the borders of the rule: 256 bytes pass and 257 do not, and "#" is refused at
  // the start but taken in "a#b". Bytes from 0x80 up, as in the UTF-8 name, are not control
  // characters, which is why CheckUserName compares them as unsigned.
  const std::vector<Case> cases = {
      {"", false},        {"  ", false},      {"\t \r\n", false}, {"a:b", false},       {":", false},
      {"a\nb", false},    {"a\tb", false},    {"\x01", false},    {"admin\x7f", false}, {"a\rb", false},
      {std::string("a\0b", 3), false},        {" bob", false},    {"bob ", false},    {"#admin", false},
      {std::string(kMaxUserNameBytes + 1, 'a'), false},            {std::string(kMaxUserNameBytes, 'a'), true},
      {"a#b", true},                          {"alice", true},    {"Alice Smith", true},
      {"\xc3\xa9mile", true},                 {"admin@example.com", true},
  };
  const std::string path = In("htpasswd");
  // The comment, the broken line and the 0644 mode below would all be lost in a rewrite, so
  // finding them unchanged proves that the file was not replaced by an equivalent one.
  const std::string before = "# keep me\n" + kAliceLine + "broken\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.user));
    EXPECT_EQ(CheckUserName(c.user).has_value(), c.ok);
    if (c.ok) continue;
    Write(path, before, 0644);
    Status set = SetPassword(path, c.user, "password");
    ASSERT_FALSE(set.has_value());
    // SetPassword hands on the reason from CheckUserName without a prefix.
    EXPECT_EQ(set.error().Message(), CheckUserName(c.user).error().Message());
    EXPECT_EQ(Read(path), before);
    EXPECT_EQ(Mode(path), 0644u);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"htpasswd"});
  }
}

TEST_F(CredentialStoreTest, MissingFoldersAreMadeOwnerOnly) {
  const std::string existing = In("existing");
  // mkdir applies the umask to this mode, so the 0755 expected below needs a umask that clears
  // none of its bits, such as 022.
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  // MakePrivateFolders tries mkdir on each prefix of the folder path in turn. The ones that exist
  // are passed over with their mode kept, and only "a" and "a/b" are made.
  const std::string path = existing + "/a/b/htpasswd";
  ASSERT_TRUE(SetPassword(path, "admin", "password").has_value());
  EXPECT_EQ(Mode(existing), 0755u);
  EXPECT_EQ(Mode(existing + "/a"), 0700u);
  EXPECT_EQ(Mode(existing + "/a/b"), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Names(existing + "/a/b"), std::vector<std::string>{"htpasswd"});
  EXPECT_EQ(UserNames(path), std::vector<std::string>{"admin"});
}

// Writes beyond a few bytes fail with EFBIG while this lives (SIGXFSZ ignored), so a write of
// the users file fails half-way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Ignored before the limit is lowered: the default action of SIGXFSZ ends the process, where
    // an ignored signal lets write return EFBIG.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges. The limit holds for the whole process, so an object of this
    // class should live only around the call under test.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undone in reverse order, so the signal's old handling does not return while the small limit
  // still applies.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// A failure at each step leaves the old file (or what stands at its path) whole, with no
// temporary file beside it.
TEST_F(CredentialStoreTest, AFailurePartWayLeavesTheOldFileWhole) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& dir)> setup;  // returns the users-file path
    std::string error;                                         // the message's start
    bool limit_writes = false;
  };
  // 250 bytes fit the usual limit of 255 for a file name, but the temporary name adds a leading
  // "." and ".XXXXXX": 1 + 250 + 7 = 258. The users file can therefore exist while mkostemp fails.
  const std::string long_name(250, 'u');
  const std::vector<Case> cases = {
      {"a folder on the way is a file",
       [](const std::string& dir) {
         // mkdir on "plain" reports that it exists, and stat then shows that it is no folder, so
         // MakePrivateFolders stops there.
         Write(dir + "/plain", "not a folder", 0600);
         return dir + "/plain/sub/htpasswd";
       },
       "failed to create directory for htpasswd file: mkdir "},
      {"the file cannot be opened",
       [](const std::string& dir) {
         // A link that points to itself cannot be opened. The error is not ENOENT, so LoadExisting
         // must report it and not take the file as missing.
         fs::create_symlink("loop", dir + "/loop");
         return dir + "/loop";
       },
       "failed to open existing htpasswd file \""},
      {"no temporary file can be made",
       [long_name](const std::string& dir) {
         Write(dir + "/" + long_name, kAliceLine, 0600);
         return dir + "/" + long_name;
       },
       "failed to open htpasswd file for writing: open "},
      {"the write fails",
       [](const std::string& dir) {
         Write(dir + "/htpasswd", kAliceLine, 0600);
         return dir + "/htpasswd";
       },
       "failed to write htpasswd file: File too large", true},
      {"the rename fails",
       [](const std::string& dir) {
         // A regular file cannot be renamed over a folder, so the failure comes at the last step,
         // when the temporary file is complete and the cleanup still has to remove it.
         fs::create_directory(dir + "/htpasswd");
         Write(dir + "/htpasswd/inside", "kept", 0600);
         return dir + "/htpasswd";
       },
       "failed to write htpasswd file: rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is named after the case's index, which works because c refers to the element
    // inside the vector. The check after the loop relies on it: "4" is the rename case.
    const std::string dir = In(std::to_string(&c - cases.data()));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string path = c.setup(dir);
    const std::vector<std::string> names = Names(dir);
    const std::string before = IsFile(path) ? Read(path) : "";
    Status set;
    {
      std::optional<FileSizeLimit> limit;
      // Set after setup, whose own files are longer than this. The first write stores 16 bytes and
      // returns a short count; WriteAllToFd goes on with the rest, and that second write fails.
      if (c.limit_writes) limit.emplace(16);
      set = SetPassword(path, "bob", "password");
    }
    ASSERT_FALSE(set.has_value());
    EXPECT_TRUE(set.error().Message().starts_with(c.error)) << set.error().Message();
    // Compared with the listing taken before the call, so a leftover temporary file shows up as an
    // extra name.
    EXPECT_EQ(Names(dir), names);
    if (IsFile(path)) {
      EXPECT_EQ(Read(path), before);
    }
  }
  EXPECT_EQ(Read(In("4/htpasswd/inside")), "kept");
}

// As a user that may not override file modes, a read-only users file (0400, which the store
// loads) is not replaced, neither by the package function nor through a store, whose live map
// stays as it was. Runs in a child that gives up root.
TEST_F(CredentialStoreTest, AReadOnlyUsersFileIsNotReplacedByAnOrdinaryUser) {
  // The fast style forks at EXPECT_EXIT, so the child works on the file prepared here. The
  // threadsafe style would run the test again from its start in a new process.
  GTEST_FLAG_SET(death_test_style, "fast");
  constexpr uid_t kNobody = 65534;
  const std::string path = In("htpasswd");
  Write(path, kAliceLine, 0400);
  // Giving files to another user needs root, so the test must start as root. The folder is handed
  // over too: the child may then create and rename files in it, and the users file's own mode is
  // the one thing that can refuse the change.
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);

  auto as_nobody = [&path] {
    // The group ids go first, because a process that has given up user id 0 may no longer change
    // them.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) {
      std::fprintf(stderr, "cannot become nobody\n");
      // std::_Exit skips destructors and exit handlers that belong to the parent's run. stderr is
      // unbuffered, so the message still gets out, and the codes 2, 3 and 4 tell the stages apart.
      std::_Exit(2);
    }
    auto store = NewLiveStore(path, {});
    if (!store || !(*store)->HasUsers()) {
      std::fprintf(stderr, "the 0400 file did not load\n");
      std::_Exit(3);
    }
    Status direct = SetPassword(path, "bob", "password");
    Status live = (*store)->SetPassword("alice", "password");
    std::fprintf(stderr, "direct: %s\nlive: %s\n", direct ? "ok" : direct.error().Message().c_str(),
                 live ? "ok" : live.error().Message().c_str());
    // The live map is still alice with "secret".
    auto map = basic::LoadBasicAuthFromFile(path);
    // Exit code 0 needs both changes refused and the file still loading with its single user.
    std::_Exit(!direct && !live && map && map->size() == 1 ? 0 : 4);
  };
  const std::string denied = "failed to open htpasswd file for writing: open " + path + ": Permission denied";
  // Both lines carry the same message, since LiveStore::SetPassword returns the free function's
  // error as it is. It comes from the access check at the start of WriteAuthMap, before a
  // temporary file is made.
  EXPECT_EXIT(as_nobody(), ::testing::ExitedWithCode(0), "direct: " + denied + "\nlive: " + denied);
  EXPECT_EQ(Read(path), kAliceLine);
  EXPECT_EQ(Mode(path), 0400u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"htpasswd"});
}

// The next handler answers with the principal the middleware recorded.
asio::awaitable<void> ServePrincipal(phttp::ResponseWriter& w, phttp::Request& r) {
  auto [user, ok] = brinmor::auth::AuthenticatedPrincipalFromContext(r.Context());
  std::string text = ok ? "hello " + user : "no principal";
  (void)co_await w.WriteString(std::move(text));
}

// A code of 0 means that no answer came: the request could not be built or the exchange failed. It
// matches no status the tests expect.
struct Answer {
  int code = 0;
  std::string body;
  std::string realm;
};

// An empty user sends no Authorization header at all, which is not the same as sending empty
// credentials.
asio::awaitable<Answer> GetAs(phttp::Client& client, std::string url, std::string user, std::string password) {
  auto ctx = brinmor::testing::Bounded();
  auto req = phttp::Request::New(ctx, "GET", url + "/");
  if (!req) co_return Answer{};
  if (!user.empty()) req->Header.Set("Authorization", phttp::BasicAuth(user, password));
  auto resp = co_await client.Do(ctx, std::move(*req));
  if (!resp) co_return Answer{};
  auto body = co_await resp->ReadBody(1 << 16);
  co_return Answer{resp->StatusCode, body ? *body : "", resp->Header.Get("Www-Authenticate")};
}

// Takes its arguments by value, since it runs on another thread and must not refer to the
// coroutine's temporaries. SetPassword hashes and syncs to disk, so running it on the test's
// executor would hold up the server there.
Status SetInBackground(std::shared_ptr<LiveStore> store, std::string user, std::string password) {
  return store->SetPassword(user, password);
}

// The first admin and a later password change reach requests without a restart.
BRINMOR_CO_TEST(CredentialStoreLiveTest, ANewPasswordAuthenticatesTheNextRequest) {
  const brinmor::testing::TempDir dir("cred");
  // The "conf" folder does not exist yet, so the first password change has to make it as well as
  // the file.
  const std::string path = dir.File("conf/htpasswd");

  basic::ServerConfig config;
  config.Realm = "Console";
  auto opened = NewLiveStore(path, config);
  BRINMOR_CO_ASSERT_OK(opened);
  std::shared_ptr<LiveStore> store = *opened;
  EXPECT_FALSE(store->HasUsers());

  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  // The store is wrapped once, while it has no users. The later answers can only change if the
  // middleware reads the live map anew for each request.
  auto served = phttp::testing::StartServer(tasks, store->Wrap(phttp::MakeHandler(&ServePrincipal)));
  BRINMOR_CO_ASSERT_OK(served);
  phttp::Client client(phttp::testing::DirectClient());
  auto ctx = brinmor::testing::Bounded();

  Answer before = co_await GetAs(client, served->Url, "admin", "first-password");
  // An empty store refuses requests; having no users does not open the console.
  EXPECT_EQ(before.code, 401);
  EXPECT_EQ(before.realm, "Basic realm=\"Console\"");

  Status first = co_await RunBlocking(ctx, std::bind_front(&SetInBackground, store, "admin", "first-password"));
  EXPECT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(store->HasUsers());
  Answer in = co_await GetAs(client, served->Url, "admin", "first-password");
  EXPECT_EQ(in.code, 200);
  EXPECT_EQ(in.body, "hello admin");

  Status second = co_await RunBlocking(ctx, std::bind_front(&SetInBackground, store, "admin", "second-password"));
  EXPECT_TRUE(second.has_value()) << second.error().Message();
  // Changing a password replaces the user's entry, so the first password must stop working with
  // the very next request.
  Answer old_password = co_await GetAs(client, served->Url, "admin", "first-password");
  EXPECT_EQ(old_password.code, 401);
  Answer new_password = co_await GetAs(client, served->Url, "admin", "second-password");
  EXPECT_EQ(new_password.code, 200);
  EXPECT_EQ(new_password.body, "hello admin");
  Answer nobody = co_await GetAs(client, served->Url, "", "");
  EXPECT_EQ(nobody.code, 401);

  co_await phttp::testing::Stop(*served, &tasks);
}

asio::awaitable<int> ServeInMemory(std::shared_ptr<LiveStore> store, std::string user, std::string password) {
  auto r = phttp::NewServerRequest(Background(), "GET", "/");
  if (!r) co_return 0;
  // No connection stands behind this request, so the test supplies the peer address itself.
  r->RemoteAddr = "127.0.0.1:4000";
  r->Header.Set("Authorization", phttp::BasicAuth(user, password));
  phttp::ResponseRecorder w;
  // The handlers made in this expression are temporaries. They live until the whole statement
  // ends, and so through the co_await.
  co_await store->Wrap(phttp::MakeHandler(&ServePrincipal))->ServeHTTP(w, *r);
  co_return w.Code();
}

// The answer of the store's middleware to one request, served in memory.
int CodeFor(std::shared_ptr<LiveStore> store, std::string user, std::string password) {
  return brinmor::testing::RunCoroutine(ServeInMemory(std::move(store), std::move(user), std::move(password)));
}

// A failed change leaves the live map as it was: still empty, so the console stays closed.
TEST_F(CredentialStoreTest, AFailedChangeLeavesTheLiveMapAsItWas) {
  struct Case {
    std::string name;
    std::string user;
    std::string password;
    bool limit_writes = false;
  };
  // The cases fail at three successive stages: the name check, the hashing and the write to the
  // temporary file.
  const std::vector<Case> cases = {
      {"refused user name", "a:b", "password"},
      {"password too long", "admin", std::string(73, 'p')},
      {"the write fails", "admin", "password", true},
  };
  const std::string path = In("htpasswd");
  // One store serves all the cases, so a user wrongly kept by one failure would show in the next,
  // and the change after the loop proves that the store still works.
  auto store = NewLiveStore(path, {});
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status set;
    {
      std::optional<FileSizeLimit> limit;
      if (c.limit_writes) limit.emplace(16);
      set = (*store)->SetPassword(c.user, c.password);
    }
    EXPECT_FALSE(set.has_value());
    EXPECT_FALSE((*store)->HasUsers());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(Names(dir_), std::vector<std::string>{});
  }
  ASSERT_TRUE((*store)->SetPassword("admin", "password").has_value());
  EXPECT_EQ(CodeFor(*store, "admin", "password"), 200);
}

// A name whose line the strict reader would refuse (beyond its line bound) is refused before the
// write: the file still opens at the next start, and the live map stays as it was.
TEST_F(CredentialStoreTest, ANameTheReaderWouldRefuseNeverReachesTheFile) {
  const std::string path = In("htpasswd");
  Write(path, kAliceLine, 0600);
  auto store = NewLiveStore(path, {});
  ASSERT_TRUE(store.has_value()) << store.error().Message();

  // The message expected below is the one from CheckUserName, which shows that the name was
  // refused by its length before the file was even read.
  Status set = (*store)->SetPassword(std::string(basic::kMaxLineBytes, 'u'), "password");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(), "user name is longer than 256 bytes");
  EXPECT_EQ(Read(path), kAliceLine);
  // Opening the file again stands for the next start of the agent: the strict reader must still
  // accept it.
  EXPECT_TRUE(NewLiveStore(path, {}).has_value());
  EXPECT_EQ(CodeFor(*store, "alice", "secret"), 200);
}

// Changes through one store are serialised: none is lost to another's rewrite.
TEST_F(CredentialStoreTest, ConcurrentChangesThroughAStoreAreAllKept) {
  const std::string path = In("htpasswd");
  auto store = NewLiveStore(path, {});
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  // Listed in ascending order, because the last check compares them with the order in the file.
  const std::vector<std::string> users = {"ann", "ben", "cid", "dot"};
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<Status> results(users.size());
  {
    // std::jthread joins when destroyed, so the closing brace waits for all the changes before the
    // results are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < users.size(); ++i)
      threads.emplace_back([&, i] { results[i] = (*store)->SetPassword(users[i], users[i] + "-password"); });
  }
  for (size_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE(users[i]);
    EXPECT_TRUE(results[i].has_value()) << results[i].error().Message();
    EXPECT_EQ(CodeFor(*store, users[i], users[i] + "-password"), 200);
  }
  // Each change reads the file, adds one user and replaces the whole. Without the store's lock,
  // two threads could start from the same content, and the later rename would drop the other's
  // user.
  EXPECT_EQ(UserNames(path), users);
}

}  // namespace
}  // namespace brinmor::agent::management
