/*
 * Exercises the status slot on the real file system in temporary folders: which folder is chosen,
 * which modes are accepted, the exact text written, and what remains after failed writes, symbolic
 * links and a close. Failures are provoked with ordinary objects, such as a folder or a link,
 * placed where the code wants to create or replace a file. Tests that look at the lock or
 * temporary file build its name from "agent-", the identifier and the suffix, and so pin the
 * naming scheme too. ScopedEnv keeps a change to the environment from leaking out of its case.
 */
#include "agent/status/instance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

#include "agent/status/files.h"
#include "agent/status/testing_internal.h"
#include "common/util/home.h"

namespace brinmor::agent::status {
namespace BRINMOR_UNITY_ID {

using testing::Exists;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;

// A text that does not parse marks the test as failed but still yields a default Time, so the
// caller carries on. A fatal ASSERT is no option here, since it needs a function that returns
// void.
Time At(const char* text) {
  auto t = Time::Parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : Time();
}

// Sets an environment variable (or unsets it, for nullopt) for a scope.
class ScopedEnv {
 public:
  // The old value is copied before the change, because setenv may invalidate the pointer getenv
  // returned. The name is kept as a pointer only, so it has to outlive the object, as a string
  // literal does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // A variable that was unset before is unset again and not left as an empty string.
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(StatusDirectoryTest, ResolvesArgumentThenEnvironmentThenDefault) {
  // The expected paths are built from the same home folder the code asks for, so the cases do not
  // depend on the account that runs them.
  auto home = common::util::HomeDir();
  ASSERT_TRUE(home.has_value());
  struct Case {
    const char* Name;
    const char* Dir;
    std::optional<std::string> Env;
    std::string Want;  // empty: an error is wanted
    const char* Error = "";
  };
  // The first case sets both sources to different paths and so shows that the argument wins over
  // the environment.
  const Case cases[] = {
      {"absolute argument as given", "/var/lib/agent/status", "/from/env", "/var/lib/agent/status"},
      {"environment when no argument", "", "/from/env", "/from/env"},
      {"an empty environment variable counts as unset", "", "", *home + "/.config/quarn/brinmor/status.d"},
      {"default below home", "", std::nullopt, *home + "/.config/quarn/brinmor/status.d"},
      {"tilde slash", "~/status", std::nullopt, *home + "/status"},
      {"tilde alone", "~", std::nullopt, *home},
      {"tilde in the environment", "", "~/env-status", *home + "/env-status"},
      {"another user's home", "~bob/status", std::nullopt, "",
       "could not expand status directory \"~bob/status\": cannot expand a user-specific home folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Built anew in each round and restored at its end, so one case's variable does not reach the
    // next.
    ScopedEnv env("BRINMOR_AGENT_STATUS_DIR", c.Env);
    auto got = ResolveDirectory(c.Dir);
    if (c.Want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.Want);
    }
  }
}

TEST(StatusInstanceTest, OpenCreatesAPrivateFolderAndRefusesAShared) {
  TempDir tmp;
  // A new folder, its missing parent too, is private whatever the umask lets through.
  mode_t old_mask = ::umask(0);
  auto made = Instance::Open(tmp.File("a/b"));
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(ModeOf(tmp.File("a")), 0700u);
  EXPECT_EQ(ModeOf(tmp.File("a/b")), 0700u);
  // regex_match has to cover the whole identifier, so the length is checked along with the digits.
  EXPECT_TRUE(std::regex_match((*made)->ID(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ((*made)->Path(), tmp.File("a/b/agent-") + (*made)->ID() + ".json");
  EXPECT_FALSE(Exists((*made)->Path())) << "opening writes no document";
  EXPECT_EQ(ModeOf(tmp.File("a/b/agent-") + (*made)->ID() + ".lock"), 0600u);

  struct Case {
    mode_t Mode;
    const char* Listing;  // empty: accepted, and the mode kept
  };
  // The refused modes open the folder to both classes, to the group alone (0770, 0720) or to
  // others alone (0702), so each of the two write bits is tested by itself. 0750 and 0755 show
  // that read access for others is accepted.
  const Case cases[] = {
      {0700, ""}, {0750, ""}, {0755, ""}, {0500, ""},
      {0777, "-rwxrwxrwx"}, {0770, "-rwxrwx---"}, {0702, "-rwx----w-"}, {0720, "-rwx-w----"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mode);
    TempDir dir;
    // chmod is not subject to the umask, so the folder gets exactly the mode of the case.
    ASSERT_EQ(::chmod(dir.Path().c_str(), c.Mode), 0);
    auto opened = Instance::Open(dir.Path().string());
    // An empty Listing means that the permission check passes. 0500 is set apart because it gets
    // through that check and fails at a later step.
    if (*c.Listing == '\0' && c.Mode != 0500) {
      ASSERT_TRUE(opened.has_value()) << opened.error().Message();
      EXPECT_EQ(ModeOf(dir.Path().string()), c.Mode);
    } else if (*c.Listing == '\0') {
      // Private but not writable by us: the lock file cannot be made (unless we are root).
      if (::geteuid() == 0) continue;
      ASSERT_FALSE(opened.has_value());
      EXPECT_TRUE(opened.error().Message().starts_with("could not create status lock file: ")) << opened.error().Message();
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().Message(), "status directory " + dir.Path().string() +
                                              " is writable by other users (mode " + c.Listing +
                                              "); make it private with chmod 700");
    }
  }
}

// mkdir answers EEXIST for a plain file as well. The stat that follows finds no folder, and the
// error is reported as a failed mkdir with the text of ENOTDIR.
TEST(StatusInstanceTest, OpenRefusesAFileWhereTheFolderShouldBe) {
  TempDir tmp;
  testing::WriteFile(tmp.File("file"), "x");
  auto opened = Instance::Open(tmp.File("file"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(),
            "could not create status directory: mkdir " + tmp.File("file") + ": Not a directory");
}

TEST(StatusInstanceTest, WritesTheWholeDocumentInItsLayout) {
  TempDir tmp;
  auto inst = Instance::Open(tmp.Path().string());
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  Document doc;
  doc.SchemaVersion = 7;       // overwritten
  doc.InstanceID = "somebody";  // overwritten
  doc.PID = 4242;
  doc.Hostname = "host-a";
  doc.BootID = "boot-1";
  doc.Version = "1.2.3";
  doc.ConfigFile = "/etc/brinmor/agent.yaml";
  // Trailing zeros of the fraction are dropped on writing: .500 comes out as .5.
  doc.StartedAt = At("2026-12-15T22:00:00.500Z");
  // Written in UTC: 23:00:01 at +01:00 becomes 22:00:01Z, and all nine digits of the fraction are
  // kept.
  doc.UpdatedAt = At("2026-12-15T23:00:01.123456789+01:00");
  doc.Management = ManagementInfo{"127.0.0.1:4444"};
  doc.Identity = IdentityInfo{false, At("2026-12-15T22:00:00Z")};
  doc.ReadyErrors = {{"tunnel", "not connected"}};
  // The values follow the declaration order of Tunnel's members, so a member added in the middle
  // shifts the ones after it. This tunnel fills every optional part.
  Tunnel full{"t1", "web", "tcp", "https://tunnel.example.test/brinmor/https", "connecting", false, "dial failed",
              At("2026-12-15T22:00:10Z"), {"https://web.example.test:443"}, At("2026-12-15T22:00:05.25Z")};
  // The counterpart with the optional parts empty: endpoint, reason, next_retry_at and
  // endpoint_urls must be missing from its object below.
  Tunnel bare{"t2", "zz", "echo", "", "connected", true, "", std::nullopt, {}, At("2026-12-15T22:00:06Z")};
  doc.Tunnels = {full, bare};
  ASSERT_TRUE((*inst)->Write(doc).has_value());
  // The raw string is closed and reopened around the identifier, which is new in every run.
  // Everything else is fixed, down to the key order, the indentation of two and the missing
  // newline at the end.
  const std::string want = R"({
  "schema_version": 1,
  "instance_id": ")" + (*inst)->ID() + R"(",
  "pid": 4242,
  "hostname": "host-a",
  "boot_id": "boot-1",
  "version": "1.2.3",
  "config_file": "/etc/brinmor/agent.yaml",
  "started_at": "2026-12-15T22:00:00.5Z",
  "updated_at": "2026-12-15T22:00:01.123456789Z",
  "management": {
    "listen_address": "127.0.0.1:4444"
  },
  "identity": {
    "signed_in": false,
    "waiting_since": "2026-12-15T22:00:00Z"
  },
  "ready": false,
  "ready_errors": {
    "tunnel": "not connected"
  },
  "tunnels": [
    {
      "id": "t1",
      "name": "web",
      "type": "tcp",
      "endpoint": "https://tunnel.example.test/brinmor/https",
      "state": "connecting",
      "established": false,
      "reason": "dial failed",
      "next_retry_at": "2026-12-15T22:00:10Z",
      "endpoint_urls": [
        "https://web.example.test:443"
      ],
      "changed_at": "2026-12-15T22:00:05.25Z"
    },
    {
      "id": "t2",
      "name": "zz",
      "type": "echo",
      "state": "connected",
      "established": true,
      "changed_at": "2026-12-15T22:00:06Z"
    }
  ]
})";
  EXPECT_EQ(ReadFile((*inst)->Path()), want);
  EXPECT_EQ(ModeOf((*inst)->Path()), 0600u);
  // A successful rename uses up the temporary name, so nothing may be left under it.
  EXPECT_FALSE(Exists(tmp.File("agent-") + (*inst)->ID() + ".json.tmp"));
}

TEST(StatusInstanceTest, WriteFillsTheEmptyParts) {
  TempDir tmp;
  auto inst = Instance::Open(tmp.Path().string());
  ASSERT_TRUE(inst.has_value());
  Document doc;
  doc.Hostname = "host-a";
  ASSERT_TRUE((*inst)->Write(doc).has_value());
  std::string text = ReadFile((*inst)->Path());
  EXPECT_NE(text.find("\"schema_version\": 1,"), std::string::npos) << text;
  // Pins three things at once: tunnels is the last key, an empty list is written as [], and no
  // newline follows the closing brace.
  EXPECT_TRUE(text.ends_with("\"tunnels\": []\n}")) << text;
  // The parts that are absent or empty leave no key behind, not even one with a null.
  EXPECT_EQ(text.find("\"management\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"identity\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"ready_errors\""), std::string::npos) << text;
  std::string boot = internal::BootID();
  // Where the kernel's identifier cannot be read, Write has nothing to fill in, and the check is
  // skipped.
  if (!boot.empty()) {
    EXPECT_NE(text.find("\"boot_id\": \"" + boot + "\""), std::string::npos) << text;
  }
  // The caller's own document is left as it was.
  EXPECT_EQ(doc.SchemaVersion, 0);
  EXPECT_TRUE(doc.BootID.empty());
}

TEST(StatusInstanceTest, AFailedWriteLeavesThePreviousDocument) {
  TempDir tmp;
  auto inst = Instance::Open(tmp.Path().string());
  ASSERT_TRUE(inst.has_value());
  Document first;
  first.Hostname = "first";
  ASSERT_TRUE((*inst)->Write(first).has_value());
  // Taken before the failing write, to compare the document byte for byte afterwards.
  std::string before = ReadFile((*inst)->Path());

  // The temporary file cannot be made.
  std::string temp = tmp.File("agent-") + (*inst)->ID() + ".json.tmp";
  // Opening a folder for writing fails with EISDIR. The cleanup's unlink cannot remove a folder
  // either, so it is still there for the rmdir below.
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  Document second;
  second.Hostname = "second";
  auto failed = (*inst)->Write(second);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "could not create status temp file: open " + temp + ": Is a directory");
  EXPECT_EQ(ReadFile((*inst)->Path()), before);
  ASSERT_EQ(::rmdir(temp.c_str()), 0);

  // The rename cannot replace the document: the temporary file goes, nothing else changes.
  TempDir other;
  auto blocked = Instance::Open(other.Path().string());
  ASSERT_TRUE(blocked.has_value());
  // A file cannot be renamed over a folder, so the temporary file is written in full and only the
  // last step fails. All five attempts are used up, which makes this part take at least 150 ms.
  ASSERT_EQ(::mkdir((*blocked)->Path().c_str(), 0700), 0);
  testing::WriteFile((*blocked)->Path() + "/keep", "x");
  auto not_renamed = (*blocked)->Write(second);
  ASSERT_FALSE(not_renamed.has_value());
  EXPECT_TRUE(not_renamed.error().Message().starts_with("could not replace status file: rename ")) << not_renamed.error().Message();
  EXPECT_FALSE(Exists(other.File("agent-") + (*blocked)->ID() + ".json.tmp"));
  // The entry inside shows that the folder in the document's place was neither emptied nor
  // replaced.
  EXPECT_TRUE(Exists((*blocked)->Path() + "/keep"));
  ASSERT_EQ(::unlink(((*blocked)->Path() + "/keep").c_str()), 0);
}

TEST(StatusInstanceTest, AWriteNeverFollowsASymbolicLink) {
  // The link's target sits in a second folder, away from the files the instance handles itself, so
  // a change to it can only come through a link.
  TempDir tmp, elsewhere;
  const std::string victim = elsewhere.File("victim");
  testing::WriteFile(victim, "victim");
  auto inst = Instance::Open(tmp.Path().string());
  ASSERT_TRUE(inst.has_value());
  Document doc;
  doc.Hostname = "host";

  // A link where the temporary file goes: the write fails, and the link's target is untouched.
  const std::string temp = tmp.File("agent-") + (*inst)->ID() + ".json.tmp";
  // The open refuses the link because of O_NOFOLLOW, and the cleanup after it works on the link's
  // own name, not on the target.
  ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
  EXPECT_FALSE((*inst)->Write(doc).has_value());
  EXPECT_EQ(ReadFile(victim), "victim");
  ::unlink(temp.c_str());

  // A link where the document goes: the document replaces the link, not what it points at.
  ASSERT_EQ(::symlink(victim.c_str(), (*inst)->Path().c_str()), 0);
  // rename replaces the name itself, even when that name is a link, which is why this write
  // succeeds where the one before failed.
  ASSERT_TRUE((*inst)->Write(doc).has_value());
  EXPECT_EQ(ReadFile(victim), "victim");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link that had survived and report the
  // victim, which is a regular file too.
  ASSERT_EQ(::lstat((*inst)->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StatusInstanceTest, CloseRemovesTheFilesAndReportsASecondClose) {
  TempDir tmp;
  auto inst = Instance::Open(tmp.Path().string());
  ASSERT_TRUE(inst.has_value());
  // An empty document will do: the test only needs a file for Close to remove.
  ASSERT_TRUE((*inst)->Write(Document{}).has_value());
  std::string lock = tmp.File("agent-") + (*inst)->ID() + ".lock";
  ASSERT_TRUE(Exists(lock));
  auto closed = (*inst)->Close();
  EXPECT_TRUE(closed.has_value()) << closed.error().Message();
  EXPECT_FALSE(Exists((*inst)->Path()));
  EXPECT_FALSE(Exists(lock));
  // Only the lock file's descriptor is an error the second time: the files are already gone.
  auto again = (*inst)->Close();
  ASSERT_FALSE(again.has_value());
  // The message is compared as a whole, so an extra error joined to it, for instance about the
  // missing files, would make the test fail.
  EXPECT_EQ(again.error().Message(), "close " + lock + ": file already closed");

  // Without a document, Close is no error either.
  auto bare = Instance::Open(tmp.Path().string());
  // The second slot opens in the same folder under an identifier of its own, so the closed one
  // does not get in its way.
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE((*bare)->Close().has_value());
}

}  // namespace
}  // namespace brinmor::agent::status
