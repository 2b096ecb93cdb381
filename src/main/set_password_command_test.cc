/*
 * Checks the password rule and the changes to the users file against real files in a temporary
 * folder, with a lambda in place of the terminal. The fixture's Exec records the user names asked
 * for and collects the output, starting both afresh on each call, so the assertions after a call
 * speak of that call alone. The users file lives on between calls within a test, which lets a test
 * compare it before and after a change.
 */
#include "main/set_password_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/testing/temp_dir.h"

namespace brinmor::main::management {
namespace BRINMOR_UNITY_ID {

// A file that cannot be opened reads as an empty string, so its absence shows up in the caller's
// assertions, not here.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SetPasswordCheck, LengthCountsBytes) {
  struct Case {
    const char* Name;
    std::string Password;
    bool Ok;
  };
  // Both sides of the limit of 8, and four characters whose two-byte encodings add up to 8 bytes
  // and so must pass.
  const Case cases[] = {
      {"seven", "1234567", false},
      {"eight", "12345678", true},
      {"four two-byte characters", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Status s = CheckNewPassword(c.Password);
    EXPECT_EQ(s.has_value(), c.Ok);
    if (!s) {
      EXPECT_EQ(s.error().Message(), "password must be at least 8 characters");
    }
  }
}

class SetPasswordExecTest : public ::testing::Test {
 protected:
  Status Exec(const Config& cfg, std::string password) {
    out_.str("");
    asked_.clear();
    // Qualified, because the fixture's own Exec hides the function under test.
    return management::Exec(Background(), cfg,
                            [this, password](const std::string& user) -> Result<std::string> {
                              asked_.push_back(user);
                              return password;
                            },
                            out_);
  }
  brinmor::testing::TempDir dir_{"cli-set-password"};
  std::ostringstream out_;
  std::vector<std::string> asked_;
};

TEST_F(SetPasswordExecTest, AnEmptyUserIsAdminAndAnotherUserIsKept) {
  Config bob{.File = dir_.File("sub/htpasswd"), .Username = "bob"};
  ASSERT_TRUE(Exec(bob, "bob-password").has_value());
  EXPECT_EQ(out_.str(), "Password for \"bob\" saved to " + bob.File + "\n");
  Config admin{.File = bob.File, .Username = ""};
  ASSERT_TRUE(Exec(admin, "admin-password").has_value());
  EXPECT_EQ(asked_, std::vector<std::string>{"admin"});
  EXPECT_EQ(out_.str(), "Password for \"admin\" saved to " + bob.File + "\n");
  const std::string first = Slurp(bob.File);
  ASSERT_TRUE(first.starts_with("admin:$2b$")) << first;
  // The search includes the newline before bob's line and + 1 steps over it, so the text compared
  // starts at "bob:" and runs to the end of the file.
  const std::string bob_line = first.substr(first.find("\nbob:") + 1);
  ASSERT_TRUE(Exec(admin, "other-password").has_value());
  const std::string second = Slurp(bob.File);
  EXPECT_NE(first, second) << "the admin's hash is replaced";
  EXPECT_EQ(second.substr(second.find("\nbob:") + 1), bob_line) << "bob stays as he was";
  struct stat st {};
  ASSERT_EQ(::stat(bob.File.c_str(), &st), 0);
  // The mask drops the file type that st_mode also holds. The file is for its owner alone, and so
  // is the folder `sub`, which the first call had to make.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.File("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SetPasswordExecTest, RefusalsLeaveTheFileAlone) {
  struct Case {
    const char* Name;
    std::string User;
    std::string Password;
    bool Asked;  // whether the prompt ran
  };
  // A bad name is refused before the prompt, so Asked is false for it; a password can only be
  // judged afterwards. 257 and 73 are each one above the longest name and password that the end of
  // the test expects to be accepted.
  const Case cases[] = {
      {"blank at the end", "admin ", "a-password", false},
      {"blank at the start", " admin", "a-password", false},
      {"comment", "#admin", "a-password", false},
      {"colon", "ad:min", "a-password", false},
      {"too long", std::string(257, 'a'), "a-password", false},
      {"password too long for bcrypt", "admin", std::string(73, 'p'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Config cfg{.File = dir_.File("htpasswd"), .Username = c.User};
    Status s = Exec(cfg, c.Password);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Message().starts_with("failed to set password: ")) << s.error().Message();
    EXPECT_EQ(asked_.size(), c.Asked ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(cfg.File));
  }
  Config longest{.File = dir_.File("htpasswd"), .Username = std::string(256, 'a')};
  EXPECT_TRUE(Exec(longest, std::string(72, 'p')).has_value());
}

TEST_F(SetPasswordExecTest, APromptFailureEndsTheCommandUnchanged) {
  Config cfg{.File = dir_.File("htpasswd"), .Username = "admin"};
  // Calls the function directly, since the fixture's prompt cannot fail.
  Status s = management::Exec(Background(), cfg,
                              [](const std::string&) -> Result<std::string> { return Error("passwords do not match"); },
                              out_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "passwords do not match");
  EXPECT_FALSE(std::filesystem::exists(cfg.File));
  EXPECT_EQ(out_.str(), "");
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::main::management
