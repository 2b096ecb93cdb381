/*
 * Exercises parsing, validation, writing, building and hashing of manifests through the public
 * functions. The Parse cases start from one valid document that ManifestWith edits in a single
 * place, so a failure can be traced to that edit. The Build and FileSHA256 tests write real files
 * into a temporary directory of their own and compare the results with OpenSSL's one-shot SHA256
 * over the same content. No test depends on another; they share just the constant digest and the
 * document helper.
 */
#include "plugin/manifest/manifest.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "plugin/manifest/encoding.h"
#include "plugin/manifest/files.h"
#include "plugin/manifest/testing/release.h"

namespace brinmor::plugin::manifest {
namespace BRINMOR_UNITY_ID {

using testing::TempDir;
using testing::WriteFile;

// Well formed but tied to no file's content, since no test here hashes a file against it. The
// uppercase copy in DigestDecodesEitherCase must keep the same digits, because both spellings are
// compared with one set of raw bytes.
constexpr const char* kDigest = "c79bf44242829108e323378531f4ac839513ca1fba45efd6583643526e1e9fd2";

// A valid manifest.json with the first occurrence of `replace` replaced by `with` (as it is
// when `replace` is empty).
std::string ManifestWith(const std::string& replace, const std::string& with) {
  // The cases search this text literally, spacing and quotes included, so reformatting it means
  // changing their Replace strings too.
  std::string doc = std::string(R"({
  "schema": 1,
  "name": "echo",
  "version": "1.0.0",
  "protocol_version": 1,
  "tunnel_types": ["echo"],
  "capabilities": [],
  "binaries": {"linux/amd64": {"file": "brinmor-plugin-echo_linux_amd64", "sha256": ")") +
                    kDigest + R"("}}
}
)";
  // Searching for an empty string succeeds at position 0, so without this return `with` would be
  // inserted in front of the document.
  if (replace.empty()) return doc;
  // "echo" occurs in the name, the tunnel types and the file name. Cases therefore search for the
  // member name together with its value, or for the brackets around it, to hit the intended place.
  size_t at = doc.find(replace);
  // A mistyped search text is reported here first; the replace below would then throw
  // std::out_of_range for a position of npos.
  EXPECT_NE(at, std::string::npos) << replace;
  return doc.replace(at, replace.size(), with);
}

// Messages are compared in full where the manifest's own rules speak, and by their beginning where
// the JSON reader supplies the rest.
TEST(Parse, RefusesEachBrokenRuleWithItsMessage) {
  // One character past the longest permitted name of 63.
  const std::string name64(64, 'a');
  // Dropping the first digit leaves 63. Putting "g" in front brings the length back to 64, so that
  // case can fail on the letter alone and not on the length.
  const std::string digest63 = std::string(kDigest).substr(1);
  struct Case {
    const char* Name;
    std::string Replace, With;
    std::string Want;  // the whole message, or its beginning when it ends with "..."
  };
  // Removing the schema leaves the field at its default, hence "schema 0" in the message.
  // Backslashes pass through two layers: "bin\\\\x" in C++ is bin\\x in the JSON, which decodes to
  // bin\x and is escaped again in the message. In "no JSON", dropping the first brace makes the
  // string "schema" the first value, which is no object.
  const Case cases[] = {
      {"schema 2", "\"schema\": 1", "\"schema\": 2", "unsupported manifest schema 2 (want 1)"},
      {"no schema", "\"schema\": 1,", "", "unsupported manifest schema 0 (want 1)"},
      {"empty name", "\"name\": \"echo\"", "\"name\": \"\"",
       "invalid plugin name \"\": use lowercase letters, digits and hyphens"},
      {"64 characters", "\"name\": \"echo\"", "\"name\": \"" + name64 + "\"",
       "invalid plugin name \"" + name64 + "\": use lowercase letters, digits and hyphens"},
      {"leading hyphen", "\"name\": \"echo\"", "\"name\": \"-echo\"",
       "invalid plugin name \"-echo\": use lowercase letters, digits and hyphens"},
      {"capital letter", "\"name\": \"echo\"", "\"name\": \"Echo\"",
       "invalid plugin name \"Echo\": use lowercase letters, digits and hyphens"},
      {"underscore", "\"name\": \"echo\"", "\"name\": \"my_echo\"",
       "invalid plugin name \"my_echo\": use lowercase letters, digits and hyphens"},
      {"quote escaped in the message", "\"name\": \"echo\"", "\"name\": \"e\\\"cho\"",
       "invalid plugin name \"e\\\"cho\": use lowercase letters, digits and hyphens"},
      {"no version", "\"version\": \"1.0.0\"", "\"version\": \"\"", "manifest has no version"},
      {"no tunnel types", "[\"echo\"]", "[]", "manifest declares no tunnel types"},
      {"null tunnel types", "[\"echo\"]", "null", "manifest declares no tunnel types"},
      {"the first bad tunnel type", "[\"echo\"]", "[\"echo\", \"Tcp\", \"-x\"]", "invalid tunnel type \"Tcp\""},
      {"63-character type is fine, 64 is not", "[\"echo\"]", "[\"" + std::string(63, 'x') + "\", \"" + name64 + "\"]",
       "invalid tunnel type \"" + name64 + "\""},
      {"no binaries", "{\"linux/amd64\": {\"file\": \"brinmor-plugin-echo_linux_amd64\", \"sha256\": \"" +
                          std::string(kDigest) + "\"}}",
       "{}", "manifest lists no binaries"},
      {"a file in a folder", "\"file\": \"brinmor-plugin-echo_linux_amd64\"", "\"file\": \"bin/x\"",
       "binary for linux/amd64: file \"bin/x\" must be a bare file name"},
      {"a backslash", "\"file\": \"brinmor-plugin-echo_linux_amd64\"", "\"file\": \"bin\\\\x\"",
       "binary for linux/amd64: file \"bin\\\\x\" must be a bare file name"},
      {"dot dot", "\"file\": \"brinmor-plugin-echo_linux_amd64\"", "\"file\": \"..\"",
       "binary for linux/amd64: file \"..\" must be a bare file name"},
      {"dot", "\"file\": \"brinmor-plugin-echo_linux_amd64\"", "\"file\": \".\"",
       "binary for linux/amd64: file \".\" must be a bare file name"},
      {"no file", "\"file\": \"brinmor-plugin-echo_linux_amd64\"", "\"file\": \"\"",
       "binary for linux/amd64: file \"\" must be a bare file name"},
      {"63 digits", kDigest, digest63,
       "binary for linux/amd64: sha256 \"" + digest63 + "\" is not a hex SHA-256 digest"},
      {"a letter past f", kDigest, "g" + digest63,
       "binary for linux/amd64: sha256 \"g" + digest63 + "\" is not a hex SHA-256 digest"},
      {"a member no field takes", "\"schema\": 1,", "\"schema\": 1, \"extra\": true,", "decode manifest: ..."},
      {"a member no field of a binary takes", "\"file\":", "\"mode\": 493, \"file\":", "decode manifest: ..."},
      {"a text where a number belongs", "\"schema\": 1", "\"schema\": \"1\"", "decode manifest: ..."},
      {"no JSON", "{", "", "decode manifest: ..."},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure, as the assertions below are the same lines for every row.
    SCOPED_TRACE(c.Name);
    Result<Manifest> m = Parse(ManifestWith(c.Replace, c.With));
    // Must be fatal, because error() is read next and a successful result has none. It ends the
    // whole test, so later rows do not run.
    ASSERT_FALSE(m.has_value());
    const std::string& got = m.error().Message();
    EXPECT_TRUE(testing::MessageMatches(got, c.Want)) << got;
  }
  // The reader names the members it does not know.
  EXPECT_NE(Parse(ManifestWith("\"schema\": 1,", "\"schema\": 1, \"extra\": true,")).error().Message().find("extra"),
            std::string::npos);
  // Unknown members are refused inside a nested binary as well as at the top level.
  EXPECT_NE(Parse(ManifestWith("\"file\":", "\"mode\": 493, \"file\":")).error().Message().find("mode"),
            std::string::npos);
  // Well-formed JSON is not enough: the first value has to be an object.
  EXPECT_FALSE(Parse("[1, 2]").has_value());
}

// Covers what Parse tolerates: names and digests at the edge of their rules, members in another
// case, and anything at all after the first value.
TEST(Parse, ReadsTheFirstValueWithNamesInAnyCase) {
  struct Case {
    const char* Name;
    std::string Doc;
  };
  // The second object carries schema 7, which would be refused if it were read or merged, so
  // success with Schema 1 shows that reading stopped after the first.
  const Case cases[] = {
      {"as written", ManifestWith("", "")},
      {"a one-character name", ManifestWith("\"name\": \"echo\"", "\"name\": \"e\"")},
      {"a 63-character name", ManifestWith("\"name\": \"echo\"", "\"name\": \"" + std::string(63, 'e') + "\"")},
      {"uppercase digest", ManifestWith(kDigest, "C79BF44242829108E323378531F4AC839513CA1FBA45EFD6583643526E1E9FD2")},
      {"capitalised member name", ManifestWith("\"name\"", "\"Name\"")},
      {"bytes after the object", ManifestWith("", "") + "not JSON at all {"},
      {"a second object after it", ManifestWith("", "") + "{\"schema\": 7}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<Manifest> m = Parse(c.Doc);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    // These members are the same in every row. Name and the digest are left out because some rows
    // change them.
    EXPECT_EQ(m->Schema, 1);
    EXPECT_EQ(m->Version, "1.0.0");
    EXPECT_EQ(m->ProtocolVersion, 1);
    ASSERT_EQ(m->Binaries.size(), 1u);
    EXPECT_EQ(m->Binaries.begin()->first, "linux/amd64");
  }
  // The value differs from the usual "echo" to show that it really reaches the Name field through
  // the uppercase member.
  EXPECT_EQ(Parse(ManifestWith("\"name\": \"echo\"", "\"NAME\": \"other\""))->Name, "other");
}

TEST(Binary, DigestDecodesEitherCase) {
  const std::string raw = *internal::HexDecode(kDigest);
  for (const std::string& text : {std::string(kDigest), std::string("C79BF44242829108E323378531F4AC839513CA1FBA45EFD6583643526E1E9FD2")}) {
    Binary b{.File = "x", .SHA256 = text};
    // Digest relies on a validated entry, so a bad digest has to stop the test before it is
    // decoded.
    ASSERT_TRUE(b.Validate());
    std::array<uint8_t, 32> d = b.Digest();
    // Building the string from iterators keeps all 32 bytes, even if one of them is zero.
    EXPECT_EQ(std::string(d.begin(), d.end()), raw);
  }
}

// The document lists linux/amd64 alone, so one lookup succeeds and any other platform must be
// named in the error as "os/arch".
TEST(Manifest, BinaryForNamesThePlatformItLacks) {
  Manifest m = *Parse(ManifestWith("", ""));
  Result<Binary> linux = m.BinaryFor("linux", "amd64");
  ASSERT_TRUE(linux.has_value());
  EXPECT_EQ(linux->File, "brinmor-plugin-echo_linux_amd64");
  EXPECT_EQ(linux->SHA256, kDigest);
  Result<Binary> darwin = m.BinaryFor("darwin", "arm64");
  ASSERT_FALSE(darwin.has_value());
  EXPECT_EQ(darwin.error().Message(), "plugin echo has no binary for darwin/arm64");
#if defined(__linux__) && defined(__x86_64__)
  // Current looks up the platform of this build, so it can find an entry just on the one platform
  // the document lists.
  EXPECT_TRUE(m.Current().has_value());
#endif
}

TEST(Marshal, WritesTheFileFormatAndReadsBack) {
  Manifest m;
  m.Schema = 1;
  m.Name = "echo";
  m.Version = "1.0.0 <beta> & more";
  m.ProtocolVersion = 1;
  m.TunnelTypes = {"echo", "tcp"};
  // Added before linux on purpose: the map orders its keys, so linux/amd64 must still be written
  // first.
  m.Binaries["windows/amd64"] = {.File = "brinmor-plugin-echo_windows_amd64.exe", .SHA256 = kDigest};
  m.Binaries["linux/amd64"] = {.File = "brinmor-plugin-echo_linux_amd64", .SHA256 = kDigest};
  // An empty list stays on one line as [] while a filled one takes a line per element, and the
  // empty SDK version leaves no member behind.
  const std::string want = std::string(R"({
  "schema": 1,
  "name": "echo",
  "version": "1.0.0 \u003cbeta\u003e \u0026 more",
  "protocol_version": 1,
  "tunnel_types": [
    "echo",
    "tcp"
  ],
  "capabilities": [],
  "binaries": {
    "linux/amd64": {
      "file": "brinmor-plugin-echo_linux_amd64",
      "sha256": ")") + kDigest + R"("
    },
    "windows/amd64": {
      "file": "brinmor-plugin-echo_windows_amd64.exe",
      "sha256": ")" + kDigest + R"("
    }
  }
}
)";
  EXPECT_EQ(m.Marshal(), want);
  Result<Manifest> back = Parse(m.Marshal());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Version, m.Version);
  // Writing the parsed manifest again must give identical bytes, so nothing is lost or reordered
  // on the way through Parse.
  EXPECT_EQ(back->Marshal(), want);

  // An SDK version is written after the protocol version; control characters are escaped.
  m.SDKVersion = "v1.2.3";
  m.Version = "a\tb\x01";
  const std::string text = m.Marshal();
  EXPECT_NE(text.find("\"protocol_version\": 1,\n  \"sdk_version\": \"v1.2.3\",\n  \"tunnel_types\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"version\": \"a\\tb\\u0001\""), std::string::npos) << text;
  EXPECT_EQ(Parse(text)->Version, m.Version);
}

TEST(Build, ListsTheExecutablesNamedForThePlugin) {
  TempDir dir;
  const char* files[] = {
      "brinmor-plugin-echo_linux_amd64",       // taken
      "brinmor-plugin-echo_windows_amd64.exe",  // taken
      "brinmor-plugin-echo_linux_amd64.exe",    // only windows executables end in .exe
      "brinmor-plugin-echo_windows_arm64",      // and they must
      "brinmor-plugin-echo_linux",              // no architecture
      "brinmor-plugin-other_linux_amd64",       // another plug-in
      "brinmor-plugin-echo_linux_arm_v7",       // taken: the architecture may hold "_"
      "brinmor-plugin-echoes_linux_amd64",      // another plug-in's name beginning alike
      "manifest.json",
  };
  // Each file's content includes its own name, so the digests differ and one assigned to the wrong
  // platform would be noticed.
  for (const char* f : files) WriteFile(dir.File(f), std::string("content of ") + f, 0755);
  // The name fits linux/arm64 but belongs to a directory, so that key must be absent from the
  // result.
  testing::MakeDir(dir.File("brinmor-plugin-echo_linux_arm64"));
  // The types are passed unsorted and the SDK version empty; both are checked below.
  Result<Manifest> m = Build(dir.Path().string(), "echo", "2.0.0", 1, "", {"tcp", "echo"});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  std::vector<std::string> keys;
  for (const auto& [key, binary] : m->Binaries) keys.push_back(key);
  // The operating system ends at the first "_" after the plug-in name, so "linux_arm_v7" gives
  // linux/arm_v7.
  EXPECT_EQ(keys, (std::vector<std::string>{"linux/amd64", "linux/arm_v7", "windows/amd64"}));
  EXPECT_EQ(m->Binaries["windows/amd64"].File, "brinmor-plugin-echo_windows_amd64.exe");
  for (const auto& [key, binary] : m->Binaries) {
    SCOPED_TRACE(key);
    // Rebuilds what was written from the listed file name, which ties key, file and digest
    // together.
    const std::string content = "content of " + binary.File;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
    EXPECT_EQ(binary.SHA256, internal::HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));
  }
  EXPECT_EQ(m->TunnelTypes, (std::vector<std::string>{"echo", "tcp"}));
  EXPECT_EQ(m->Schema, 1);
  EXPECT_EQ(m->Version, "2.0.0");
  const std::string text = m->Marshal();
  EXPECT_EQ(text.find("sdk_version"), std::string::npos) << text;
  EXPECT_NE(text.find("\"capabilities\": [],"), std::string::npos) << text;
}

TEST(Build, FailsWithoutExecutablesOrDirectory) {
  TempDir dir;
  WriteFile(dir.File("brinmor-plugin-other_linux_amd64"), "x", 0755);
  // The directory is readable but holds just another plug-in's executable, so the failure is the
  // same broken rule that Parse reports for an empty list.
  Result<Manifest> none = Build(dir.Path().string(), "echo", "1", 1, "", {"echo"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "manifest lists no binaries");

  Result<Manifest> missing = Build(dir.File("absent"), "echo", "1", 1, "", {"echo"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("read plugin directory: open " + dir.File("absent") + ": "))
      << missing.error().Message();

  // The manifest's rules hold for what Build makes too.
  WriteFile(dir.File("brinmor-plugin-echo_linux_amd64"), "x", 0755);
  // With an executable now present, the capital letter in the type is the one rule left to break.
  Result<Manifest> bad_type = Build(dir.Path().string(), "echo", "1", 1, "", {"Echo"});
  ASSERT_FALSE(bad_type.has_value());
  EXPECT_EQ(bad_type.error().Message(), "invalid tunnel type \"Echo\"");
}

// One piece is 65536 bytes. The largest case has 3 * 65536 + 17 = 196625 bytes, so a loop that
// stopped early or hashed a stale tail of its buffer would give a different digest.
TEST(FileSHA256, HashesTheWholeFileInPieces) {
  TempDir dir;
  struct Case {
    const char* Name;
    std::string Content;
  };
  // Around the size of one read: the last piece short, empty, or exactly full.
  const Case cases[] = {
      {"empty", ""},
      {"abc", "abc"},
      {"one piece exactly", std::string(64 * 1024, 'x')},
      {"several pieces and a bit", std::string(3 * 64 * 1024 + 17, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Case names double as file names, so they must be distinct and free of "/"; the file "abc" is
    // used again after the loop.
    const std::string path = dir.File(c.Name);
    WriteFile(path, c.Content);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(c.Content.data()), c.Content.size(), digest);
    Result<std::string> got = FileSHA256(path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, internal::HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));
  }
  // The well-known digest of "abc" is a fixed reference that does not come from the library call
  // used in the loop.
  EXPECT_EQ(*FileSHA256(dir.File("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Result<std::string> missing = FileSHA256(dir.File("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrFileMissing));
  // On Linux a directory can be opened for reading but not read, so this error comes from a later
  // step than the missing file's and carries the "hash" prefix.
  Result<std::string> folder = FileSHA256(dir.Path().string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().Message().starts_with("hash " + dir.Path().string() + ": ")) << folder.error().Message();
  EXPECT_FALSE(folder.error().Is(ErrFileMissing));
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::plugin::manifest
