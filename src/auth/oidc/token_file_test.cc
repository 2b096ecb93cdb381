/*
 * Saves tokens to disk, reads the raw bytes and mode back, then resolves them again, comparing
 * whole file texts, error messages and the number of entries left in the folder. The fixture gives
 * each of its tests a temporary folder of its own and a sample token, and the entry counts depend
 * on that. Two tests without the fixture cover home-folder expansion and RFC 3339 conversion, and
 * the last one writes files of chosen lengths around the size limit.
 */
#include "auth/oidc/token_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/util/home.h"
#include "platform/base/testing/temp_dir.h"

namespace brinmor::auth::oidc {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TokenFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.File(name); }
  // Goes through stream-buffer iterators, which keep blanks and newlines, so the result can be
  // compared with a file's exact text. A file that cannot be opened gives an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static auth::Token Sample() {
    auth::Token t;
    t.AccessToken = auth::Secret("at-1");
    t.TokenType = "Bearer";
    t.RefreshToken = auth::Secret("rt-1");
    // 1767225600 seconds after the epoch is 2026-01-01T00:00:00Z. The extra 250 ms show that
    // fractions survive, and they must be written as ".25", without a trailing zero.
    t.Expiry = auth::WallTime{} + std::chrono::seconds(1767225600) + std::chrono::milliseconds(250);
    t.ExpiresIn = 3600;
    // Set only so that the round trip can prove its absence, both in the file's text and in the
    // token read back.
    t.IDToken = auth::Secret("id-never-stored");
    return t;
  }
  // Built anew for each test, so a directory count sees only what that test wrote.
  brinmor::testing::TempDir dir_{"oidc-token-file"};
};

TEST_F(TokenFileTest, FormatsByExtensionWrittenPrivately) {
  struct Case {
    const char* Name;
    std::string Want;  // the whole file
  };
  // An empty Want skips the whole-text comparison while the mode and round-trip checks still run.
  // "auth.JSON" shows that the extension is matched whatever its case.
  const Case cases[] = {
      {"auth.yaml",
       "accesstoken: \"at-1\"\ntokentype: \"Bearer\"\nrefreshtoken: \"rt-1\"\nexpiry: 2026-01-01T00:00:00.25Z\n"
       "expiresin: 3600\n"},
      {"auth.yml", ""},
      {"auth.JSON",
       "{\n  \"access_token\": \"at-1\",\n  \"token_type\": \"Bearer\",\n  \"refresh_token\": \"rt-1\",\n"
       "  \"expiry\": \"2026-01-01T00:00:00.25Z\",\n  \"expires_in\": 3600\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Path(c.Name);
    ASSERT_TRUE(SaveTokenToFile(Sample(), path).has_value());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps just the permission bits, since st_mode also carries the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = Read(path);
    if (!c.Want.empty()) {
      EXPECT_EQ(text, c.Want);
    }
    EXPECT_EQ(text.find("id-never-stored"), std::string::npos);
    auto back = ResolveTokenFromFile(path);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->AccessToken.UnmaskedString(), "at-1");
    EXPECT_EQ(back->RefreshToken.UnmaskedString(), "rt-1");
    EXPECT_EQ(back->TokenType, "Bearer");
    // Compares the full time point, so losing the 250 ms in either format would fail here.
    EXPECT_EQ(back->Expiry, Sample().Expiry);
    EXPECT_EQ(back->ExpiresIn, 3600);
    EXPECT_TRUE(back->IDToken.IsZero());
  }
  // Only the target is left: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 3);
}

TEST_F(TokenFileTest, UnsetMembersAndOtherExtensions) {
  auth::Token bare;
  bare.AccessToken = auth::Secret("a");
  ASSERT_TRUE(SaveTokenToFile(bare, Path("t.json")).has_value());
  // Unset members are left out of the JSON, except the expiry, which is written as the year 1 and
  // must read back as no expiry.
  EXPECT_EQ(Read(Path("t.json")), "{\n  \"access_token\": \"a\",\n  \"expiry\": \"0001-01-01T00:00:00Z\"\n}");
  auto back = ResolveTokenFromFile(Path("t.json"));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->HasExpiry());

  // The type comes from the last path component alone: "dir.json/t" has no extension although its
  // folder has one. That folder does not exist either, so the message also shows that the type is
  // checked before anything is opened.
  for (const char* name : {"t.txt", "token", "dir.json/t"}) {
    SCOPED_TRACE(name);
    Status saved = SaveTokenToFile(bare, Path(name));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().Message(), "unsupported file type: " + Path(name));
  }
  // A missing file fails on the read before its type is looked at.
  auto missing = ResolveTokenFromFile(Path("none.txt"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("failed to read token file: "));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read on the next line.
  std::ofstream(Path("x.txt")) << "{}";
  EXPECT_EQ(ResolveTokenFromFile(Path("x.txt")).error().Message(), "unsupported file type: " + Path("x.txt"));
}

TEST_F(TokenFileTest, FilesThatHoldNoToken) {
  struct Case {
    const char* Name;
    const char* Text;
    std::string Want;
  };
  // The first three texts parse but yield neither an access nor a refresh token, and the last two
  // fail while decoding. An expiry alone does not make a token.
  const Case cases[] = {
      {"empty.json", "{}", "token file %s holds no token"},
      {"expiry.yaml", "expiry: 2026-01-01T00:00:00Z\n", "token file %s holds no token"},
      // JSON names in a YAML file are not its keys.
      {"json-names.yaml", "access_token: a\nrefresh_token: r\n", "token file %s holds no token"},
      {"bad.json", "{", "failed to unmarshal token: invalid JSON"},
      {"bad-time.json", R"({"access_token":"a","expiry":"yesterday"})",
       "failed to unmarshal token: invalid RFC 3339 time \"yesterday\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ofstream(Path(c.Name)) << c.Text;
    auto t = ResolveTokenFromFile(Path(c.Name));
    ASSERT_FALSE(t.has_value());
    std::string want = c.Want;
    // The folder is known only at run time, so the table holds "%s" and the real path is put in
    // here. Wants without it are compared as they stand.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, Path(c.Name));
    EXPECT_EQ(t.error().Message(), want);
  }
  // A refresh token alone is a token.
  std::ofstream(Path("refresh.yaml")) << "refreshtoken: r\n";
  EXPECT_TRUE(ResolveTokenFromFile(Path("refresh.yaml")).has_value());
}

// Covers saves whose target is missing, already present or impossible to replace. The entry counts
// build on each other, so the order of the steps matters.
TEST_F(TokenFileTest, MissingFolderFailsAndLeavesNothing) {
  Status saved = SaveTokenToFile(Sample(), Path("no/such/auth.yaml"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().Message(), HasSubstr("failed to write token file: open "));
  EXPECT_FALSE(fs::exists(Path("no")));
  // Replacing a file keeps no temporary one either, and the mode is 0600 whatever it was.
  std::ofstream(Path("auth.yaml")) << "old";
  // Gives the old file mode 0744. A save that wrote into the existing file would keep those bits,
  // whereas renaming a new 0600 file over it does not.
  fs::permissions(Path("auth.yaml"), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(SaveTokenToFile(Sample(), Path("auth.yaml")).has_value());
  struct stat st;
  ASSERT_EQ(::stat(Path("auth.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The one entry is auth.yaml; the failed save above must not have created "no".
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 1);

  // A rename that fails (the target is a folder) leaves the temporary file behind neither.
  fs::create_directories(Path("taken.json"));
  // A file cannot be renamed over a directory, so this save gets as far as its last step and has
  // to remove a fully written temporary file. The two entries left are auth.yaml and taken.json.
  saved = SaveTokenToFile(Sample(), Path("taken.json"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().Message(), HasSubstr("failed to write token file: rename "));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 2);
}

TEST(ExpandHome, LeadingTilde) {
  auto home = common::util::HomeDir();
  ASSERT_TRUE(home.has_value());
  struct Case {
    const char* In;
    std::string Want;
  };
  // Wants are built from the same home lookup, so they hold for whichever user runs them. A tilde
  // counts only as the first character, so "rel/~" comes back unchanged, and an empty path stays
  // empty.
  const Case cases[] = {
      {"~", *home},
      {"~/a/b", *home + "/a/b"},
      {"~x/y", *home + "/~x/y"},
      {"/etc/auth.yaml", "/etc/auth.yaml"},
      {"rel/~", "rel/~"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    auto got = internal::ExpandHome(c.In);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.Want);
  }
}

TEST(RFC3339, ReadsOffsetsAndFractions) {
  const auth::WallTime base = auth::WallTime{} + std::chrono::seconds(1767225600);
  struct Case {
    const char* Text;
    auth::WallTime Want;
  };
  // The offset is subtracted to reach UTC: 01:30 at +01:30 is 00:00Z, and 23:00:00.5 at -01:00 is
  // half a second into the next day. The first instant of the year 1 maps to the default WallTime,
  // not to a date far before it.
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", base},
      {"2026-01-01T01:30:00+01:30", base},
      {"2025-12-31T23:00:00.5-01:00", base + std::chrono::milliseconds(500)},
      {"2026-01-01T00:00:00.123456789Z", base + std::chrono::nanoseconds(123456789)},
      {"0001-01-01T00:00:00Z", auth::WallTime{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = ParseRFC3339(c.Text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.Want);
  }
  // In order: no time of day, month 13, no zone, a point without digits after it, and an offset
  // without its colon.
  for (const char* bad : {"2026-01-01", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00", "2026-01-01T00:00:00.Z",
                          "2026-01-01T00:00:00+0100"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad).has_value());
  }
  // 120 ms prints as ".12", and a whole second prints no point at all. The second check steps back
  // across a year boundary.
  EXPECT_EQ(FormatRFC3339(base + std::chrono::milliseconds(120)), "2026-01-01T00:00:00.12Z");
  EXPECT_EQ(FormatRFC3339(base - std::chrono::seconds(1)), "2025-12-31T23:59:59Z");
}

TEST_F(TokenFileTest, FilesAreReadWholeUpToTheLimitWithRoomForWhatTheyHold) {
  constexpr size_t kLimit = 1 << 20;
  struct Case {
    const char* Name;
    size_t Size;  // the file's length, padded with blanks inside the JSON object
    bool Ok;
  };
  // The 8191, 8192 and 8193 cases sit on either side of a piece boundary, where a read loop could
  // drop or repeat a byte. The limit is inclusive: 1048576 bytes pass and 1048577 fail.
  const Case cases[] = {
      {"small", 40, true},           {"one piece less one", 8191, true}, {"one piece", 8192, true},
      {"one piece and one", 8193, true}, {"at the limit", kLimit, true},  {"over the limit", kLimit + 1, false},
      {"far over", 3 * kLimit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string head = R"({"access_token":"a")", tail = "}";
    // Head and tail take 20 characters, so the 40-byte case gets 20 blanks. A Size below 20 would
    // wrap the unsigned subtraction.
    std::string text = head + std::string(c.Size - head.size() - tail.size(), ' ') + tail;
    const std::string path = Path(std::string(c.Name) + ".json");
    std::ofstream(path, std::ios::binary) << text;
    auto read = internal::ReadTokenText(path);
    auto t = ResolveTokenFromFile(path);
    if (!c.Ok) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().Message(), "failed to read token file: " + path + " is larger than 1 MiB");
      ASSERT_FALSE(t.has_value());
      // Resolving must pass the reader's error through unchanged, without a second prefix.
      EXPECT_EQ(t.error().Message(), read.error().Message());
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(*read, text);
    // The room follows the file: a small file is never read into a buffer of the limit's size.
    EXPECT_LE(read->capacity(), 2 * c.Size + 8192);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->AccessToken.UnmaskedString(), "a");
  }
}

}  // namespace
}  // namespace brinmor::auth::oidc
