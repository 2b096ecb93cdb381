/*
 * Exercises the checks a release directory must pass, from the permission test on one path up to a
 * full load. The free tests call CheckPrivate, CheckDigests, ReadRelease and SignatureKeyID
 * directly on files in a temporary directory. The LoadReleaseTest cases then run LoadRelease over
 * releases made by WriteRelease, most of them damaged in one way, and compare the error text. Each
 * damaged release is otherwise kept valid, so that the message proves which check refused it.
 */
#include "plugin/manifest/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "plugin/manifest/files.h"
#include "plugin/manifest/testing/release.h"

namespace brinmor::plugin::manifest {
namespace BRINMOR_UNITY_ID {

using testing::BinaryName;
using testing::MakeDir;
using testing::ReadWhole;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteRelease;

// The check is an EXPECT because ASSERT expands to a bare return, which does not compile in a
// function that returns a value.
PrivateKey NewKey() {
  Result<PrivateKey> key = GenerateKey();
  EXPECT_TRUE(key.has_value());
  return *key;
}

// Has the os/arch form of the keys in Manifest::Binaries, so it can be compared with "linux/amd64"
// and passed to BinaryName.
const std::string kHere = std::string(CurrentOS()) + "/" + std::string(CurrentArch());

// Each refused mode sets a write bit outside the owner's: 0664 and 0775 have the group bit (0020),
// 0646 has the one for others (0002). Modes 0644 and 0755 have neither and pass.
TEST(CheckPrivate, RefusesLinksWritableAndForeignEntries) {
  TempDir dir;
  WriteFile(dir.File("file"), "x", 0644);
  WriteFile(dir.File("exec"), "x", 0755);
  // The owner's own write bit is not required either.
  WriteFile(dir.File("readonly"), "x", 0400);
  WriteFile(dir.File("group-writable"), "x", 0664);
  WriteFile(dir.File("world-writable"), "x", 0646);
  MakeDir(dir.File("folder"), 0755);
  MakeDir(dir.File("shared-folder"), 0775);
  // A relative target is resolved from the link's own directory, so both links lead to entries
  // that pass by themselves. The refusal must therefore come from looking at the link and not at
  // what it points to.
  ASSERT_EQ(::symlink("file", dir.File("link").c_str()), 0);
  ASSERT_EQ(::symlink("folder", dir.File("folder-link").c_str()), 0);
  struct Case {
    const char* Name;
    std::string Want;  // empty: passes
  };
  const Case cases[] = {
      {"file", ""},
      {"exec", ""},
      {"readonly", ""},
      {"folder", ""},
      {"group-writable", dir.File("group-writable") + " is group- or world-writable (mode -rw-rw-r--)"},
      {"world-writable", dir.File("world-writable") + " is group- or world-writable (mode -rw-r--rw-)"},
      {"shared-folder", dir.File("shared-folder") + " is group- or world-writable (mode -rwxrwxr-x)"},
      {"link", dir.File("link") + " is a symlink; plugin files must be regular files and directories"},
      {"folder-link", dir.File("folder-link") + " is a symlink; plugin files must be regular files and directories"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Status s = CheckPrivate(dir.File(c.Name));
    if (c.Want.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      // An ASSERT, because the next line reads the error, which is there only on failure.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.Want);
    }
  }
  // A missing path has its own identity, ErrFileMissing, so callers need not compare text. The
  // message ends in the system's wording, hence only its beginning is checked.
  Status missing = CheckPrivate(dir.File("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrFileMissing));
  EXPECT_TRUE(missing.error().Message().starts_with("lstat " + dir.File("absent") + ": ")) << missing.error().Message();
}

TEST(CheckPrivate, RefusesAnotherUsersFile) {
  // Running as root is also what fixes the "agent's uid 0" in the expected message.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  TempDir dir;
  WriteFile(dir.File("theirs"), "x", 0644);
  // The call takes plain numbers, so 4242 need not belong to an account.
  ASSERT_EQ(::chown(dir.File("theirs").c_str(), 4242, 4242), 0);
  Status s = CheckPrivate(dir.File("theirs"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), dir.File("theirs") + " is owned by uid 4242, not the agent's uid 0 or root");
}

// The manifest m stays as first written while the files under it change, so every step compares
// the directory with the original digests.
TEST(CheckDigests, ReportsEveryChangedExecutableAndPassesOverMissingOnes) {
  TempDir dir;
  const std::string rel = dir.File("echo");
  Manifest m = WriteRelease(rel, "echo", {"linux/amd64", "linux/arm64", "darwin/arm64"}, nullptr);
  ASSERT_TRUE(CheckDigests(rel, m));

  // One byte appended to one executable.
  const std::string amd64 = rel + "/" + BinaryName("echo", "linux/amd64");
  const std::string before = m.Binaries["linux/amd64"].SHA256;
  // The old content is read in full before WriteFile truncates the file, since arguments are
  // evaluated before the call.
  WriteFile(amd64, ReadWhole(amd64) + "!", 0755);
  const std::string after = *FileSHA256(amd64);
  Status one = CheckDigests(rel, m);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "binary digest mismatch:\n  linux/amd64: " + BinaryName("echo", "linux/amd64") +
                                       " has sha256 " + after + ", manifest says " + before);

  // A second one replaced by a folder: both reported, platforms in order.
  const std::string darwin = rel + "/" + BinaryName("echo", "darwin/arm64");
  std::filesystem::remove(darwin);
  // A folder is present but cannot be hashed, so it must be reported as a failure and not passed
  // over like a missing file.
  MakeDir(darwin);
  Status two = CheckDigests(rel, m);
  ASSERT_FALSE(two);
  const std::string& text = two.error().Message();
  // "darwin/arm64" sorts before "linux/amd64", so it has to come directly after the heading
  // although it was damaged second.
  EXPECT_TRUE(text.starts_with("binary digest mismatch:\n  darwin/arm64: hash " + darwin + ": ")) << text;
  EXPECT_NE(text.find("\n  linux/amd64: "), std::string::npos) << text;

  // Missing platforms are passed over.
  std::filesystem::remove(darwin);
  // With both damaged entries gone only linux/arm64 is left, and that file was never touched, so
  // the check passes again.
  std::filesystem::remove(amd64);
  EXPECT_TRUE(CheckDigests(rel, m));

  // The comparison is exact: the manifest's text in capitals differs from the lowercase digest.
  Manifest upper = WriteRelease(dir.File("upper"), "upper", {"linux/amd64"}, nullptr);
  // Digits stay as they are and only the letters a to f change. The executable itself is
  // untouched, so the spelling is the sole difference.
  for (char& c : upper.Binaries["linux/amd64"].SHA256) c = static_cast<char>(std::toupper(c));
  Status up = CheckDigests(dir.File("upper"), upper);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Message().starts_with("binary digest mismatch:\n  linux/amd64: ")) << up.error().Message();
}

// Separates three states of the signature file: present, absent, and present but unreadable. Only
// the last is an error, while a missing manifest always is one.
TEST(ReadRelease, AMissingSignatureIsNoFailure) {
  TempDir dir;
  PrivateKey key = NewKey();
  WriteRelease(dir.File("signed"), "signed", {"linux/amd64"}, &key);
  WriteRelease(dir.File("unsigned"), "unsigned", {"linux/amd64"}, nullptr);
  Result<ReleaseFiles> signed_files = ReadRelease(dir.File("signed"));
  ASSERT_TRUE(signed_files.has_value()) << signed_files.error().Message();
  EXPECT_EQ(signed_files->Manifest, ReadWhole(dir.File("signed/manifest.json")));
  EXPECT_EQ(signed_files->Signature, ReadWhole(dir.File("signed/manifest.json.sig")));
  Result<ReleaseFiles> unsigned_files = ReadRelease(dir.File("unsigned"));
  ASSERT_TRUE(unsigned_files.has_value());
  // An absent file leaves the optional empty, which is distinct from a signature file with no
  // content.
  EXPECT_FALSE(unsigned_files->Signature.has_value());

  Result<ReleaseFiles> none = ReadRelease(dir.File("absent"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Message().starts_with("read manifest: open " + dir.File("absent/manifest.json")))
      << none.error().Message();
  MakeDir(dir.File("signed/manifest.json.sig.d"));
  std::filesystem::remove(dir.File("unsigned/manifest.json.sig"));
  // Opening or reading a directory as a file fails for another reason than absence, so it must not
  // be taken for an unsigned release.
  MakeDir(dir.File("unsigned/manifest.json.sig"));
  Result<ReleaseFiles> unreadable = ReadRelease(dir.File("unsigned"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().Message().starts_with("read signature: ")) << unreadable.error().Message();
}

// The reading is lenient, unlike Verify: an unknown algorithm and an extra member do not matter. A
// missing identifier gives an empty string, while text that is no JSON or an identifier of the
// wrong type gives the fixed placeholder.
TEST(SignatureKeyID, ReadsTheIdentifierWithoutChecking) {
  EXPECT_EQ(SignatureKeyID(R"({"key_id": "abc", "alg": "rsa", "more": 1})"), "abc");
  EXPECT_EQ(SignatureKeyID(R"({"alg": "ed25519"})"), "");
  EXPECT_EQ(SignatureKeyID("not json"), "(unreadable signature)");
  EXPECT_EQ(SignatureKeyID(R"({"key_id": 7})"), "(unreadable signature)");
}

// The agent's acceptance of releases in one plug-in directory.
class LoadReleaseTest : public ::testing::Test {
 protected:
  // Only trusted_ goes into the verifier, so anything signed by stranger_ counts as untrusted. The
  // platform is pinned to linux/amd64 to keep results independent of the machine running the
  // tests.
  Result<LoadedRelease> Load(const std::string& name, bool accept_unsigned = false) {
    Ed25519Verifier keys = NewEd25519Verifier({trusted_.Public()});
    return LoadRelease(dir_.Path().string(), name,
                       LoadOptions{.Keys = &keys, .AcceptUnsigned = accept_unsigned, .OS = "linux", .Arch = "amd64"});
  }
  // Writes the release of `name` under the plug-in directory, signed by `key` unless null.
  Manifest Release(const std::string& name, const PrivateKey* key) {
    // Two platforms are written so that a test can erase linux/amd64 and still have a manifest
    // that lists an executable.
    return WriteRelease(dir_.File(name), name, {"linux/amd64", "darwin/arm64"}, key);
  }
  // Replaces the release's manifest with these bytes, signed by `key`.
  void Resign(const std::string& name, const std::string& bytes, const PrivateKey& key) {
    // The signature is made over the same bytes that are written, so it holds, and a load gets
    // past it to the checks on the manifest's content.
    WriteFile(dir_.File(name + "/manifest.json"), bytes);
    WriteFile(dir_.File(name + "/manifest.json.sig"), *Sign(key, bytes));
  }

  // The test framework builds a new fixture object for each test, so neither the directory nor the
  // keys carry over.
  TempDir dir_;
  PrivateKey trusted_ = NewKey();
  PrivateKey stranger_ = NewKey();
};

TEST_F(LoadReleaseTest, AcceptsAReleaseSignedByATrustedKey) {
  Manifest written = Release("echo", &trusted_);
  Result<LoadedRelease> r = Load("echo");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Dir, dir_.File("echo"));
  EXPECT_EQ(r->KeyID, KeyID(trusted_.Public()));
  // Comparing the marshalled text covers all that Marshal writes in one step.
  EXPECT_EQ(r->Manifest.Marshal(), written.Marshal());
  EXPECT_EQ(r->Binary.File, BinaryName("echo", "linux/amd64"));
  EXPECT_EQ(r->Binary.SHA256, written.Binaries["linux/amd64"].SHA256);

  // The platform defaults to the running one.
  Ed25519Verifier keys = NewEd25519Verifier({trusted_.Public()});
  // OS and Arch are left out here, so the choice of executable follows the host.
  Result<LoadedRelease> here = LoadRelease(dir_.Path().string(), "echo", LoadOptions{.Keys = &keys});
  // The release carries only these two platforms; on another host the load has to fail for want of
  // an executable.
  if (kHere == "linux/amd64" || kHere == "darwin/arm64") {
    ASSERT_TRUE(here.has_value()) << here.error().Message();
    EXPECT_EQ(here->Binary.File, BinaryName("echo", kHere));
  } else {
    EXPECT_FALSE(here.has_value());
  }
}

// The same unsigned files are loaded twice, so the option alone decides. An accepted unsigned
// release is recognised by its empty KeyID.
TEST_F(LoadReleaseTest, AcceptsAnUnsignedReleaseOnlyOnRequest) {
  Release("echo", nullptr);
  Result<LoadedRelease> refused = Load("echo");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "manifest is not signed and require-signature is on");
  Result<LoadedRelease> accepted = Load("echo", /*accept_unsigned=*/true);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  EXPECT_EQ(accepted->KeyID, "");
  EXPECT_EQ(accepted->Manifest.Name, "echo");
}

// Table of releases that must be refused. AcceptUnsigned is true in some rows to show that the
// option excuses only an absent signature, not one that is present and fails.
TEST_F(LoadReleaseTest, RefusesEachBrokenCheckWithItsMessage) {
  const std::string stranger_id = KeyID(stranger_.Public());
  const std::string trusted_id = KeyID(trusted_.Public());
  struct Case {
    const char* Name;
    std::function<void()> Setup;  // makes the release "echo" broken in one way
    bool AcceptUnsigned;
    std::string Want;  // the whole message, or its beginning when it ends with "..."
  };
  // The setup lambdas capture rel and exe by reference, so both must outlive the table.
  const std::string rel = dir_.File("echo");
  const std::string exe = rel + "/" + BinaryName("echo", "linux/amd64");
  const Case cases[] = {
      {"signed by an untrusted key", [&] { Release("echo", &stranger_); }, false,
       "verify manifest signature (key id \"" + stranger_id + "\"): manifest signed by an untrusted key: key id \"" +
           stranger_id + "\""},
      {"an untrusted signature is refused even when unsigned ones are accepted", [&] { Release("echo", &stranger_); },
       true, "verify manifest signature (key id \"" + stranger_id + "\"): manifest signed by an untrusted key: ..."},
      {"the manifest changed after signing",
       [&] {
         Release("echo", &trusted_);
         // A trailing newline leaves the JSON valid and its meaning the same, so only a check over
         // the exact bytes can notice it.
         WriteFile(rel + "/manifest.json", ReadWhole(rel + "/manifest.json") + "\n");
       },
       true, "verify manifest signature (key id \"" + trusted_id + "\"): manifest signature is invalid"},
      {"a signature that is no JSON",
       [&] {
         Release("echo", &trusted_);
         // The document cannot be decoded, so there is no identifier to report and the message
         // shows an empty one.
         WriteFile(rel + "/manifest.json.sig", "garbage");
       },
       false, "verify manifest signature (key id \"\"): manifest signature is invalid: decode signature: ..."},
      {"a group-writable release directory",
       [&] {
         // The mode is changed only after writing, because WriteRelease sets the directory's mode
         // itself.
         Release("echo", &trusted_);
         ::chmod(rel.c_str(), 0775);
       },
       false, rel + " is group- or world-writable (mode -rwxrwxr-x)"},
      {"a world-writable manifest",
       [&] {
         Release("echo", &trusted_);
         ::chmod((rel + "/manifest.json").c_str(), 0666);
       },
       false, rel + "/manifest.json is group- or world-writable (mode -rw-rw-rw-)"},
      {"a group-writable signature",
       [&] {
         // Mode 0660 gives others no access at all; the group's write bit is enough for a refusal.
         Release("echo", &trusted_);
         ::chmod((rel + "/manifest.json.sig").c_str(), 0660);
       },
       false, rel + "/manifest.json.sig is group- or world-writable (mode -rw-rw----)"},
      {"an executable that is a symbolic link",
       [&] {
         Release("echo", &trusted_);
         // The link leads to the genuine executable in the same directory, so its content and
         // digest still match and only the link can be the reason.
         std::filesystem::rename(exe, rel + "/real");
         std::filesystem::create_symlink("real", exe);
       },
       false, exe + " is a symlink; plugin files must be regular files and directories"},
      {"a manifest that is a symbolic link",
       [&] {
         Release("echo", &trusted_);
         std::filesystem::rename(rel + "/manifest.json", rel + "/real.json");
         std::filesystem::create_symlink("real.json", rel + "/manifest.json");
       },
       false, rel + "/manifest.json is a symlink; plugin files must be regular files and directories"},
      {"no manifest", [&] { MakeDir(rel); }, false, "lstat " + rel + "/manifest.json: ..."},
      {"the executable missing",
       [&] {
         Release("echo", &trusted_);
         // The executable for the requested platform must exist, even though CheckDigests passes
         // over missing ones.
         std::filesystem::remove(exe);
       },
       false, "lstat " + exe + ": ..."},
      {"another plug-in's release in the directory",
       [&] {
         // The release is complete and properly signed under the name "other", so only the
         // comparison with the directory name can fail.
         WriteRelease(rel, "other", {"linux/amd64"}, &trusted_);
       },
       false, "manifest name \"other\" does not match its directory \"echo\""},
      {"another protocol version",
       [&] {
         Manifest m = Release("echo", &trusted_);
         m.ProtocolVersion = 2;
         Resign("echo", m.Marshal(), trusted_);
       },
       false, "plugin speaks protocol version 2; this agent speaks 1"},
      {"no executable for the platform",
       [&] {
         Manifest m = Release("echo", &trusted_);
         // The entry for darwin/arm64 remains, so the refusal concerns the requested platform and
         // not an empty list.
         m.Binaries.erase("linux/amd64");
         Resign("echo", m.Marshal(), trusted_);
       },
       false, "plugin echo has no binary for linux/amd64"},
      {"a signed manifest that breaks a rule",
       [&] {
         Manifest m = Release("echo", &trusted_);
         // Cleared after the manifest was built and then signed again, which shows that a valid
         // signature does not spare a manifest its own rules.
         m.Version.clear();
         Resign("echo", m.Marshal(), trusted_);
       },
       false, "manifest has no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starts each case from nothing. Modes and links would otherwise leak into the next one;
    // WriteFile, for instance, would write through a leftover manifest.json link and leave the
    // link in place.
    std::filesystem::remove_all(rel);
    c.Setup();
    Result<LoadedRelease> r = Load("echo", c.AcceptUnsigned);
    // A release that loads by mistake ends the whole test here, and the trace names the case.
    ASSERT_FALSE(r.has_value());
    const std::string& got = r.error().Message();
    EXPECT_TRUE(testing::MessageMatches(got, c.Want)) << got;
  }
  // What the manager tells apart by identity survives the wrapping.
  std::filesystem::remove_all(rel);
  Release("echo", &stranger_);
  EXPECT_TRUE(Load("echo").error().Is(ErrUntrustedKey));
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::plugin::manifest
