/*
 * Checks the home folder lookup by controlling $HOME and PATH. The table cases call
 * internal::FindHomeDir, which looks afresh every time, with a new folder of fake scripts as the
 * whole PATH. HomeDir appears only where its remembered answer is the point. ScopedEnv puts the
 * variables back so that cases do not affect each other.
 */
#include "common/util/home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/base/testing/temp_dir.h"

namespace brinmor::common::util {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist, so it is removed again rather than set to
    // "".
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Not copied: the name must outlive this object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

void WriteScript(const fs::path& path, const std::string& body) {
  // The temporary stream closes the file at the end of this statement, before the script is run.
  // The interpreter's absolute path works although PATH holds only the fakes.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// The lookup order, with fake getent and sh programs as the only ones on PATH.
TEST(HomeDirTest, LookupOrder) {
  struct Case {
    const char* Name;
    std::optional<std::string> Home;
    std::optional<std::string> Getent;  // script body, or no getent at all
    std::optional<std::string> Sh;
    std::string Want;
    std::string WantError;
  };
  // The entry "u:x:1" has three fields, so the shell answers, and its padded output shows the
  // trimming. With "exit 3" the error is returned although a working sh is present.
  const Case cases[] = {
      {"HOME wins", "/env/home", "echo u:x:1:1::/from/getent:/bin/sh", "echo /from/sh", "/env/home", ""},
      {"empty HOME is not set", "", "echo 'u:x:1:1:Full Name:/from/getent:/bin/sh'", "echo /from/sh",
       "/from/getent", ""},
      {"passwd entry's sixth field", std::nullopt, "echo 'u:x:1:1::/from/getent:/bin/sh'", "echo /from/sh",
       "/from/getent", ""},
      {"a short entry falls to the shell", std::nullopt, "echo 'u:x:1'", "echo '  /from/sh  '", "/from/sh", ""},
      {"no getent: the shell", std::nullopt, std::nullopt, "echo /from/sh", "/from/sh", ""},
      {"a failing getent is returned", std::nullopt, "exit 3", "echo /from/sh", "", "exit status 3"},
      {"blank shell output", std::nullopt, std::nullopt, "echo '   '", "",
       "blank output when reading home directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const brinmor::testing::TempDir tmp("home-bin");
    const fs::path& bin = tmp.Path();
    if (c.Getent) WriteScript(bin / "getent", *c.Getent);
    if (c.Sh) WriteScript(bin / "sh", *c.Sh);
    // Declared after tmp, so PATH is restored before tmp is destroyed.
    ScopedEnv path("PATH", bin.string());
    ScopedEnv home("HOME", c.Home);
    auto got = internal::FindHomeDir();
    if (c.WantError.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.Want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.WantError);
    }
  }
}

TEST(HomeDirTest, RealPasswdEntry) {
  const struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) GTEST_SKIP() << "the current user has no passwd entry";
  ScopedEnv home("HOME", std::nullopt);
  auto got = internal::FindHomeDir();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, pw->pw_dir);
}

TEST(HomeDirTest, ComputedOnce) {
  auto first = HomeDir();
  ScopedEnv home("HOME", "/somewhere/else");
  auto second = HomeDir();
  // The first lookup may succeed or fail on a given machine; either outcome must be repeated.
  ASSERT_EQ(first.has_value(), second.has_value());
  if (first.has_value()) {
    EXPECT_EQ(*first, *second);
  }
}

}  // namespace
}  // namespace brinmor::common::util
