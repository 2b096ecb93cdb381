#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test/e2e/harness.h"
#include "test/e2e/process.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The key identifier of a public key text, worked out here: the first 12 bytes of the SHA-256
// of the key's DER encoding, in unpadded base64url.
std::string KeyIDOf(const std::string& public_text) {
  const std::string b64 = public_text.substr(std::string("ed25519:").size());
  std::string der(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  EXPECT_EQ(n, 45);  // 44 bytes and the padding's one
  der.resize(44);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  unsigned char b64url[17];
  EXPECT_EQ(EVP_EncodeBlock(b64url, digest, 12), 16);
  std::string id(reinterpret_cast<char*>(b64url), 16);
  for (char& c : id) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return id;
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class PluginReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int count = 0;
    dir_ = fs::temp_directory_path() / ("e2e-plugin-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", (dir_ / "home").string());
    // Unset unless the test sets it.
    env.emplace("BRINMOR_PLUGIN_SIGNING_KEY", "");
    return RunProcess(BrinmorBinary(), args, env);
  }

  // A key pair from keygen under dir/prefix; its public key text.
  std::string Keygen(const std::string& prefix) {
    ProcessResult r = Run({"plugin", "keygen", "--out", (dir_ / prefix).string()});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    std::string pub = ReadFile(dir_ / (prefix + ".pub"));
    if (!pub.empty()) pub.pop_back();
    return pub;
  }

  // A release directory for plug-in `name` with a copy of /bin/true for each platform
  // ("linux_amd64").
  fs::path Release(const std::string& dir, const std::string& name, const std::vector<std::string>& platforms) {
    fs::path rel = dir_ / dir;
    fs::create_directories(rel);
    for (const std::string& p : platforms)
      fs::copy_file("/bin/true", rel / ("brinmor-plugin-" + name + "_" + p), fs::copy_options::overwrite_existing);
    return rel;
  }

  ProcessResult Sign(const fs::path& rel, const std::string& key, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"plugin", "sign", "--dir", rel.string(), "--version", "1.0.0", "--key",
                                     (dir_ / (key + ".key")).string()};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }

  fs::path dir_;
};

TEST_F(PluginReleaseTest, PluginAloneListsItsCommands) {
  ProcessResult r = Run({"plugin"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  for (const char* cmd : {"keygen", "sign", "verify", "inspect"}) EXPECT_NE(r.Out.find(cmd), std::string::npos) << r.Out;
}

TEST_F(PluginReleaseTest, KeygenWritesAPrivateKeyPairAndNeverOverwritesIt) {
  ProcessResult r = Run({"plugin", "keygen", "--out", (dir_ / "k").string()});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const std::string key = ReadFile(dir_ / "k.key");
  const std::string pub = ReadFile(dir_ / "k.pub");
  EXPECT_EQ(ModeOf(dir_ / "k.key"), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "k.pub"), 0600u);
  EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n")) << key;
  ASSERT_EQ(pub.size(), 69u) << pub;
  EXPECT_TRUE(pub.starts_with("ed25519:MCowBQYDK2VwAyEA")) << pub;
  EXPECT_EQ(pub.back(), '\n');
  const std::string text = pub.substr(0, 68);
  const std::string out = (dir_ / "k").string();
  EXPECT_EQ(r.Out, "Private key: " + out + ".key (keep it secret)\nPublic key:  " + out + ".pub\nKey ID:      " +
                       KeyIDOf(text) +
                       "\n\nAdd to the agent config:\n\nplugins:\n  trusted-keys:\n    - name: k\n      public-key: \"" +
                       text + "\"\n");
  // The private key is in its file only.
  const std::string body = key.substr(28, 64);
  EXPECT_EQ(r.Out.find(body), std::string::npos);
  EXPECT_EQ(r.Err.find(body), std::string::npos);
  // Nothing but the two files: the temporary ones are gone.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"home", "k.key", "k.pub"}));

  // Again with the same prefix: refused, and nothing changes.
  ProcessResult again = Run({"plugin", "keygen", "--out", out});
  EXPECT_EQ(again.ExitCode, 1);
  EXPECT_EQ(again.Out, "");
  EXPECT_EQ(again.Err, "Error: create " + out + ".key: file exists (key files are never overwritten)\n");
  EXPECT_EQ(ReadFile(dir_ / "k.key"), key);
  EXPECT_EQ(ReadFile(dir_ / "k.pub"), pub);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"home", "k.key", "k.pub"}));

  // A public key file in the way is not replaced either.
  WriteFile(dir_ / "p.pub", "mine\n");
  ProcessResult pub_taken = Run({"plugin", "keygen", "--out", (dir_ / "p").string()});
  EXPECT_EQ(pub_taken.ExitCode, 1);
  EXPECT_EQ(pub_taken.Err,
            "Error: create " + (dir_ / "p").string() + ".pub: file exists (key files are never overwritten)\n");
  EXPECT_EQ(ReadFile(dir_ / "p.pub"), "mine\n");

  ProcessResult none = Run({"plugin", "keygen"});
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_EQ(none.Err, "Error: --out is required\n");
}

TEST_F(PluginReleaseTest, SignWritesAndSignsTheManifestOfTheReleaseBinaries) {
  const std::string pub = Keygen("k");
  fs::path rel = Release("out/echo", "echo", {"linux_amd64", "linux_arm64"});
  fs::copy_file("/bin/true", rel / "brinmor-plugin-other_linux_amd64");
  ProcessResult r = Sign(rel, "k");
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "Signed echo 1.0.0 (2 binaries) with key " + KeyIDOf(pub) + "\n");
  EXPECT_EQ(ModeOf(rel / "manifest.json"), 0600u);
  EXPECT_EQ(ModeOf(rel / "manifest.json.sig"), 0600u);
  const std::string bytes = ReadFile(rel / "manifest.json");
  nlohmann::ordered_json m = nlohmann::ordered_json::parse(bytes);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "name", "version", "protocol_version", "tunnel_types",
                                            "capabilities", "binaries"}));
  EXPECT_EQ(m["schema"], 1);
  EXPECT_EQ(m["name"], "echo");
  EXPECT_EQ(m["version"], "1.0.0");
  EXPECT_EQ(m["protocol_version"], 1);
  EXPECT_EQ(m["tunnel_types"], nlohmann::ordered_json::array({"echo"}));
  EXPECT_EQ(m["capabilities"], nlohmann::ordered_json::array());
  const std::string digest = Sha256Hex(ReadFile("/bin/true"));
  EXPECT_EQ(m["binaries"],
            nlohmann::ordered_json::parse(R"({"linux/amd64": {"file": "brinmor-plugin-echo_linux_amd64", "sha256": ")" +
                                          digest + R"("}, "linux/arm64": {"file": "brinmor-plugin-echo_linux_arm64", "sha256": ")" +
                                          digest + R"("}})"));
  EXPECT_TRUE(bytes.starts_with("{\n  \"schema\": 1,\n  \"name\": \"echo\",\n")) << bytes;
  nlohmann::ordered_json sig = nlohmann::ordered_json::parse(ReadFile(rel / "manifest.json.sig"));
  EXPECT_EQ(sig["key_id"], KeyIDOf(pub));
  EXPECT_EQ(sig["alg"], "ed25519");
  EXPECT_EQ(sig["sig"].get<std::string>().size(), 88u);

  // Signed again with the key named by the variable and a shorter manifest: the files are
  // replaced whole and keep the mode they were given.
  fs::permissions(rel / "manifest.json", fs::perms(0644));
  ProcessResult again = Run({"plugin", "sign", "--dir", rel.string(), "--version", "2", "--name", "echo", "--type", "tcp"},
                            {{"BRINMOR_PLUGIN_SIGNING_KEY", (dir_ / "k.key").string()}});
  ASSERT_EQ(again.ExitCode, 0) << again.Err;
  EXPECT_EQ(again.Out, "Signed echo 2 (2 binaries) with key " + KeyIDOf(pub) + "\n");
  const std::string bytes2 = ReadFile(rel / "manifest.json");
  EXPECT_LT(bytes2.size(), bytes.size());
  nlohmann::ordered_json m2 = nlohmann::ordered_json::parse(bytes2);
  EXPECT_EQ(m2["tunnel_types"], nlohmann::ordered_json::array({"tcp"}));
  EXPECT_EQ(m2["version"], "2");
  EXPECT_EQ(ModeOf(rel / "manifest.json"), 0644u);
  ProcessResult verified = Run({"plugin", "verify", "--dir", rel.string(), "--public-key", pub});
  EXPECT_EQ(verified.Out, "OK: echo 2 signed by key " + KeyIDOf(pub) + "\n") << verified.Err;

  // A relative directory names the plug-in by the last element of its cleaned absolute form.
  fs::path rel2 = Release("src/out/hello", "hello", {"linux_amd64"});
  ProcessResult relative = RunProcess(
      "/bin/sh",
      {"-c", "cd \"$1\" && exec \"$2\" plugin sign --dir ./out/hello/. --version 0.1 --key \"$3\"", "sh",
       (dir_ / "src").string(), BrinmorBinary(), (dir_ / "k.key").string()},
      {{"HOME", (dir_ / "home").string()}, {"BRINMOR_PLUGIN_SIGNING_KEY", ""}});
  ASSERT_EQ(relative.ExitCode, 0) << relative.Err;
  EXPECT_EQ(relative.Out, "Signed hello 0.1 (1 binaries) with key " + KeyIDOf(pub) + "\n");
  EXPECT_EQ(nlohmann::ordered_json::parse(ReadFile(rel2 / "manifest.json"))["tunnel_types"],
            nlohmann::ordered_json::array({"hello"}));
}

TEST_F(PluginReleaseTest, SignRefusesWhatItLacks) {
  Keygen("k");
  fs::path rel = Release("echo", "echo", {"linux_amd64"});
  fs::path others = Release("others", "other", {"linux_amd64"});
  WriteFile(dir_ / "not-a-key", "hello\n");
  const std::string key = (dir_ / "k.key").string();
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::map<std::string, std::string> Env;
    std::string WantErr;
  };
  const Case cases[] = {
      {"no directory", {"--version", "1", "--key", key}, {}, "Error: --dir and --version are required\n"},
      {"no version, checked before the key", {"--dir", rel.string()}, {}, "Error: --dir and --version are required\n"},
      {"no key", {"--dir", rel.string(), "--version", "1"}, {}, "Error: --key or $BRINMOR_PLUGIN_SIGNING_KEY is required\n"},
      {"a missing key file",
       {"--dir", rel.string(), "--version", "1", "--key", (dir_ / "absent.key").string()},
       {},
       "Error: read signing key: open " + (dir_ / "absent.key").string() + ": No such file or directory\n"},
      {"a key file that holds no key",
       {"--dir", rel.string(), "--version", "1"},
       {{"BRINMOR_PLUGIN_SIGNING_KEY", (dir_ / "not-a-key").string()}},
       "Error: no PKCS #8 PRIVATE KEY PEM block found\n"},
      {"only another plug-in's binaries", {"--dir", others.string(), "--version", "1", "--key", key}, {},
       "Error: manifest lists no binaries\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = {"plugin", "sign"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    ProcessResult r = Run(args, c.Env);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, c.WantErr);
  }
  // Nothing was written anywhere.
  EXPECT_EQ(Names(rel), (std::vector<std::string>{"brinmor-plugin-echo_linux_amd64"}));
  EXPECT_EQ(Names(others), (std::vector<std::string>{"brinmor-plugin-other_linux_amd64"}));
}

TEST_F(PluginReleaseTest, VerifyChecksSignatureManifestAndBinaries) {
  const std::string pub = Keygen("k");
  const std::string other = Keygen("other");
  fs::path rel = Release("echo", "echo", {"linux_amd64", "linux_arm64"});
  ASSERT_EQ(Sign(rel, "k").ExitCode, 0);
  const std::string id = KeyIDOf(pub);
  const std::string ok = "OK: echo 1.0.0 signed by key " + id + "\n";
  auto verify = [&](std::vector<std::string> keys, const fs::path& dir) {
    std::vector<std::string> args = {"plugin", "verify", "--dir", dir.string()};
    for (const std::string& k : keys) {
      args.push_back("--public-key");
      args.push_back(k);
    }
    return Run(args);
  };

  ProcessResult good = verify({pub}, rel);
  EXPECT_EQ(good.ExitCode, 0) << good.Err;
  EXPECT_EQ(good.Out, ok);
  EXPECT_EQ(verify({other, pub}, rel).Out, ok);

  ProcessResult untrusted = verify({other}, rel);
  EXPECT_EQ(untrusted.ExitCode, 1);
  EXPECT_EQ(untrusted.Out, "");
  EXPECT_EQ(untrusted.Err, "Error: manifest signed by an untrusted key: key id \"" + id + "\"\n");

  // One byte appended to one binary.
  const fs::path amd64 = rel / "brinmor-plugin-echo_linux_amd64";
  const std::string original = ReadFile(amd64);
  WriteFile(amd64, original + "x");
  ProcessResult tampered = verify({pub}, rel);
  EXPECT_EQ(tampered.ExitCode, 1);
  EXPECT_EQ(tampered.Out, "");
  EXPECT_EQ(tampered.Err, "Error: binary digest mismatch:\n  linux/amd64: brinmor-plugin-echo_linux_amd64 has sha256 " +
                              Sha256Hex(original + "x") + ", manifest says " + Sha256Hex(original) + "\n");
  // A platform left out of the directory is no problem.
  fs::remove(amd64);
  EXPECT_EQ(verify({pub}, rel).Out, ok);
  WriteFile(amd64, original);

  // The manifest changed after signing, by one line feed.
  const std::string manifest = ReadFile(rel / "manifest.json");
  WriteFile(rel / "manifest.json", manifest + "\n");
  ProcessResult edited = verify({pub}, rel);
  EXPECT_EQ(edited.ExitCode, 1);
  EXPECT_EQ(edited.Err, "Error: manifest signature is invalid\n");
  WriteFile(rel / "manifest.json", manifest);
  EXPECT_EQ(verify({pub}, rel).Out, ok);

  fs::rename(rel / "manifest.json.sig", dir_ / "saved.sig");
  ProcessResult unsigned_release = verify({pub}, rel);
  EXPECT_EQ(unsigned_release.ExitCode, 1);
  EXPECT_EQ(unsigned_release.Err, "Error: release is not signed: manifest.json.sig is missing\n");

  // The key texts are read before the release: a malformed second key fails even for a
  // directory that is not there.
  ProcessResult bad_key = verify({pub, "ssh-ed25519 AAAA"}, dir_ / "absent");
  EXPECT_EQ(bad_key.ExitCode, 1);
  EXPECT_EQ(bad_key.Err, "Error: public key must start with \"ed25519:\"\n");
  ProcessResult no_key = verify({}, rel);
  EXPECT_EQ(no_key.Err, "Error: --dir and at least one --public-key are required\n");
}

TEST_F(PluginReleaseTest, InspectPrintsTheManifestWithoutVerifyingIt) {
  const std::string pub = Keygen("k");
  fs::path rel = Release("echo", "echo", {"linux_amd64", "windows_amd64.exe"});
  ASSERT_EQ(Sign(rel, "k", {"--type", "echo", "--type", "tcp"}).ExitCode, 0);
  const std::string digest = Sha256Hex(ReadFile("/bin/true"));
  const std::string head =
      "Name:             echo\n"
      "Version:          1.0.0\n"
      "Protocol version: 1\n"
      "SDK version:      \n"
      "Tunnel types:     echo, tcp\n";
  const std::string binaries = "Binaries:\n  linux/amd64    " + digest + "  brinmor-plugin-echo_linux_amd64\n" +
                               "  windows/amd64  " + digest + "  brinmor-plugin-echo_windows_amd64.exe\n";
  ProcessResult r = Run({"plugin", "inspect", "--dir", rel.string()});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, head + "Signature:        key " + KeyIDOf(pub) + " (not verified; use 'brinmor plugin verify')\n" +
                       binaries);

  WriteFile(rel / "manifest.json.sig", "not JSON");
  EXPECT_EQ(Run({"plugin", "inspect", "--dir", rel.string()}).Out,
            head + "Signature:        key (unreadable signature) (not verified; use 'brinmor plugin verify')\n" + binaries);
  fs::remove(rel / "manifest.json.sig");
  EXPECT_EQ(Run({"plugin", "inspect", "--dir", rel.string()}).Out, head + "Signature:        unsigned\n" + binaries);

  std::string manifest = ReadFile(rel / "manifest.json");
  manifest.replace(manifest.find("\"schema\": 1"), 11, "\"schema\": 2");
  WriteFile(rel / "manifest.json", manifest);
  ProcessResult invalid = Run({"plugin", "inspect", "--dir", rel.string()});
  EXPECT_EQ(invalid.ExitCode, 1);
  EXPECT_EQ(invalid.Out, "");
  EXPECT_EQ(invalid.Err, "Error: unsupported manifest schema 2 (want 1)\n");
  EXPECT_EQ(Run({"plugin", "inspect"}).Err, "Error: --dir is required\n");
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::e2e
