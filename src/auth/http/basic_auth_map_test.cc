/*
 * Exercises the users file from disk to password check: which modes load, how lines split, what
 * strict and lenient loading do with bad input, and which error each kind of refusal gives. Files
 * are written into a temporary folder with an explicit mode. Most stored hashes are fixed strings
 * of low cost, so only the tests that hash at the real cost, or compare with the dummy hash, do
 * the full work. Some line tests use short texts such as "h1" as hashes, which works because
 * loading does not examine them.
 */
#include "auth/http/basic_auth_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "platform/base/testing/temp_dir.h"

namespace brinmor::auth::http::basic {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::TempDir;

// bcrypt at cost 4 of "secret" (and of "other"), the same salt under each prefix.
constexpr const char* k2a = "$2a$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";
// Cost 4 is the lowest that bcrypt allows, which keeps these comparisons quick.
constexpr const char* k2b = "$2b$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";
constexpr const char* k2y = "$2y$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";
// Has the same salt as the hashes above, so only the digest part can tell the two passwords apart.
constexpr const char* k2yOther = "$2y$04$abcdefghijklmnopqrstuu0HtfOlPbTiymk5tcV.3TsFPDd3SYZqu";
// SHA-512 crypt of "secret": the library knows it, the users file must not accept it.
constexpr const char* kSha512 =
    "$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN.Pq.H91p5hVO1";

TEST(LoadBasicAuthFromFile, ModeMustBeOwnerOnly) {
  TempDir dir;
  struct Case {
    const char* Name;
    mode_t Mode;
    const char* Symbolic;  // empty: loads
  };
  // The refused modes are not all wider than 0600: 0000 is narrower, and 04600 has the right owner
  // bits but setuid as well. They pin an exact match, where a test for group and other bits alone
  // would let both through.
  const Case cases[] = {
      {"0600 loads", 0600, ""},
      {"0400 loads", 0400, ""},
      {"0644 world readable", 0644, "-rw-r--r--"},
      {"0640 group readable", 0640, "-rw-r-----"},
      {"0000 stricter is refused too", 0000, "----------"},
      {"0700 executable", 0700, "-rwx------"},
      {"setuid 0600", 04600, "-rwS------"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A file of each case's own: a case's mode may forbid writing the file again.
    std::string path = dir.Write(std::string("users ") + c.Name, std::string("alice:") + k2b + "\n", c.Mode);
    auto users = LoadBasicAuthFromFile(path);
    if (*c.Symbolic == '\0') {
      ASSERT_TRUE(users.has_value()) << users.error().Message();
      EXPECT_TRUE(users->UserExists("alice"));
      continue;
    }
    // Without CAP_DAC_OVERRIDE a 0000 file cannot even be opened; either way it is refused.
    ASSERT_FALSE(users.has_value());
    if (c.Mode == 0 && users.error().Message().starts_with("open ")) continue;
    EXPECT_EQ(users.error().Message(), std::string("error: basic auth file permissions are too open ") + c.Symbolic +
                                           " for " + path + ", should be 0600 or 0400");
  }
}

TEST(LoadBasicAuthFromFile, AFolderIsRefusedByItsMode) {
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0700);
  // The "/./" tail must be gone from the message below, which shows that errors name the cleaned
  // path. A folder can be opened for reading, so it is the mode check that refuses it.
  auto users = LoadBasicAuthFromFile(dir.Path().string() + "/./");
  ASSERT_FALSE(users.has_value());
  EXPECT_EQ(users.error().Message(), "error: basic auth file permissions are too open drwx------ for " +
                                         dir.Path().string() + ", should be 0600 or 0400");
}

TEST(LoadBasicAuthFromFile, Lines) {
  TempDir dir;
  // With ":h" and the line feed, exactly 64 KiB.
  const std::string long_name(kMaxLineBytes - 3, 'n');
  struct Case {
    const char* Name;
    std::string Content;
    std::map<std::string, std::string> Users;  // when loaded
    std::string Error;                         // the text after the path's "failed to parse" prefix
  };
  // The long name has 65536 - 3 = 65533 bytes; ":h" and the line feed bring the line to exactly
  // 65536, which loads, and one more "x" makes 65537, which does not. In the case with spaces only
  // the outer ones go: the line is trimmed as a whole before it is split, so the space before the
  // colon stays in the name.
  const std::vector<Case> cases = {
      {"comment, blank and a user", "# admins\n\n   \nalice:h1\n", {{"alice", "h1"}}, ""},
      {"third line malformed", "# c\nalice:h1\nbob\n", {}, "line 3: malformed basic auth line"},
      {"empty name", "alice:h1\n:h2\n", {}, "line 2: malformed basic auth line"},
      {"empty hash", "alice:\n", {}, "line 1: malformed basic auth line"},
      {"later line wins", "alice:h1\nbob:h2\nalice:h3\n", {{"alice", "h3"}, {"bob", "h2"}}, ""},
      {"spaces at the colon belong to name and hash", "  al ice :h:x \r\n", {{"al ice ", "h:x"}}, ""},
      {"crlf and no final line feed", "alice:h1\r\nbob:h2", {{"alice", "h1"}, {"bob", "h2"}}, ""},
      {"indented comment", "   # alice:h1\n", {}, ""},
      {"line that fills 64 KiB with its line feed", long_name + ":h\n", {{long_name, "h"}}, ""},
      {"line one byte over", long_name + "x:h\n", {}, "basic auth line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string path = dir.Write("users", c.Content, 0600);
    auto users = LoadBasicAuthFromFile(path);
    if (!c.Error.empty()) {
      ASSERT_FALSE(users.has_value());
      EXPECT_EQ(users.error().Message(), "failed to parse basic auth file " + path + ": " + c.Error);
      // Checked in both directions: the malformed sentinel must survive the wrapping with line
      // number and path, and must be absent when the line was too long.
      EXPECT_EQ(users.error().Is(ErrMalformedLine), c.Error.find("malformed") != std::string::npos);
      continue;
    }
    ASSERT_TRUE(users.has_value()) << users.error().Message();
    std::map<std::string, std::string> got;
    for (const auto& [name, pair] : *users) {
      // The name is stored twice, as the map's key and inside the pair; a move made too early
      // while adding would leave one of them empty.
      EXPECT_EQ(name, pair.User);
      got[name] = pair.HashedPassword;
    }
    EXPECT_EQ(got, c.Users);
  }
}

TEST(LoadBasicAuthFromFile, MissingFile) {
  TempDir dir;
  const std::string path = dir.File("nothing");
  auto strict = LoadBasicAuthFromFile(path);
  ASSERT_FALSE(strict.has_value());
  // The sentinel is what the lenient loader tests for, while the message keeps the system's own
  // text and the path.
  EXPECT_TRUE(strict.error().Is(ErrFileNotExist));
  EXPECT_EQ(strict.error().Message(), "open " + path + ": No such file or directory");
  auto lenient = LoadBasicAuthFromFileOrEmpty(path);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_TRUE(lenient->empty());
  // Only absence gives the empty map: a bad mode is still an error.
  std::string open = dir.Write("open", "alice:h\n", 0644);
  EXPECT_FALSE(LoadBasicAuthFromFileOrEmpty(open).has_value());
}

TEST(LoadBasicAuthFromReader, SkipsWhatDoesNotSplitAndStopsAtAnOverlongLine) {
  // "broken" has no colon and ":h" no name, so both are skipped and bob still loads. The run of
  // "x" is 65536 bytes before its line feed, one too many, and ends the scan, so carol is not
  // reached.
  std::istringstream in("alice:h1\nbroken\n:h\nbob:h2\n" + std::string(kMaxLineBytes, 'x') + "\ncarol:h3\n");
  AuthMap users = LoadBasicAuthFromReader(in);
  EXPECT_EQ(users.size(), 2u);
  EXPECT_TRUE(users.UserExists("alice"));
  EXPECT_TRUE(users.UserExists("bob"));
  EXPECT_FALSE(users.UserExists("carol"));
}

TEST(AuthMap, Authenticate) {
  AuthMap users;
  users.AddUserWithHashedPassword("a", k2a);
  users.AddUserWithHashedPassword("b", k2b);
  users.AddUserWithHashedPassword("y", k2y);
  users.AddUserWithHashedPassword("o", k2yOther);
  users.AddUserWithHashedPassword("sha", kSha512);
  // Passes the prefix test but is no complete hash, so here it is the library that refuses it,
  // unlike the SHA-512 one, which is stopped by its prefix.
  users.AddUserWithHashedPassword("junk", "$2b$04$short");
  struct Case {
    const char* User;
    std::string Password;
    bool Ok;
    const Sentinel* Error;  // null: no error
  };
  // The explicit length 8 keeps the NUL and the "x" after it; cut at the NUL, the password would
  // be "secret" and match. The last case differs from the other failures: an unknown user gives
  // plain false and no error.
  const Case cases[] = {
      {"a", "secret", true, nullptr},
      {"b", "secret", true, nullptr},
      {"y", "secret", true, nullptr},
      {"y", "Secret", false, &ErrMismatchedHashAndPassword},
      {"y", std::string("secret\0x", 8), false, &ErrNotBcryptHash},
      {"o", "secret", false, &ErrMismatchedHashAndPassword},
      {"o", "other", true, nullptr},
      {"sha", "secret", false, &ErrNotBcryptHash},
      {"junk", "secret", false, &ErrNotBcryptHash},
      {"nobody", "secret", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.User) + " " + c.Password);
    auto got = users.Authenticate(c.User, c.Password);
    if (c.Error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(*c.Error)) << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.Ok);
    }
  }
}

TEST(AuthMap, UnknownUserCostsOneComparison) {
  AuthMap users;
  users.AddUserWithHashedPassword("alice", k2b);
  // The counter belongs to the whole process and earlier tests have raised it, so only the
  // difference means anything.
  const uint64_t before = internal::BcryptComparisons();
  auto got = users.Authenticate("mallory", "secret");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_EQ(internal::BcryptComparisons() - before, 1u);
}

TEST(NewBasicAuthPairWithPlainPassword, WritesCost10Bcrypt) {
  auto pair = NewBasicAuthPairWithPlainPassword("alice", "correct horse");
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(pair->User, "alice");
  EXPECT_EQ(pair->HashedPassword.substr(0, 7), "$2b$10$");
  // A bcrypt string has a fixed length: 7 characters of prefix and cost, 22 of salt and 31 of
  // digest.
  EXPECT_EQ(pair->HashedPassword.size(), 60u);
  EXPECT_TRUE(pair->VerifyPassword("correct horse").has_value());
  // Differs from the right password in the case of its last letter alone, so the whole password
  // must count.
  EXPECT_TRUE(pair->VerifyPassword("correct horsE").error().Is(ErrMismatchedHashAndPassword));
  auto again = NewBasicAuthPairWithPlainPassword("alice", "correct horse");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->HashedPassword, pair->HashedPassword) << "every hash has a salt of its own";

  // The library reads 72 bytes: a longer password would be stored as its first 72.
  auto longest = NewBasicAuthPairWithPlainPassword("alice", std::string(kMaxBcryptPasswordBytes, 'p'));
  ASSERT_TRUE(longest.has_value()) << longest.error().Message();
  EXPECT_TRUE(longest->VerifyPassword(std::string(kMaxBcryptPasswordBytes, 'p')).has_value());
  // One byte over, 73, must be refused: its first 72 bytes equal the password just accepted, so a
  // cut would give a hash that both match.
  auto longer = NewBasicAuthPairWithPlainPassword("alice", std::string(kMaxBcryptPasswordBytes + 1, 'p'));
  ASSERT_FALSE(longer.has_value());
  EXPECT_TRUE(longer.error().Is(ErrPasswordTooLong)) << longer.error().Message();
}

TEST(SymbolicMode, Forms) {
  struct Case {
    uint32_t Mode;
    const char* Text;
  };
  // Covers both forms of a special bit: 04755 has owner execute and shows "s", while 02640 lacks
  // group execute and shows "S". With 01777 the sticky bit takes the last slot as "t".
  const Case cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"}, {S_IFREG | 0600, "-rw-------"}, {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 02640, "-rw-r-S---"}, {S_IFDIR | 01777, "drwxrwxrwt"},
      {S_IFLNK | 0777, "lrwxrwxrwx"}, {S_IFREG | 0, "----------"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::SymbolicMode(c.Mode), c.Text) << std::oct << c.Mode;
}

}  // namespace
}  // namespace brinmor::auth::http::basic
