/*
 * Exercises discovery, the signature policy and the settling of contested tunnel types against
 * real release directories written under a temporary folder. The fixture generates a signing key,
 * writes releases, and builds managers that trust that key, launch through a fake framework and
 * log to a capture. Load takes a manager through Discover and RegisterTypes in the order they
 * need, and the tests read the outcome from IsPluginType, the registry and the captured records.
 * Each Make replaces the capture, so the logs seen belong to the latest manager alone.
 */
#include "agent/plugins/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/plugins/plugins_testing.h"
#include "agent/types/registry.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"
#include "plugin/manifest/keys.h"

namespace brinmor::agent::plugins {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using platform::log::testing::CaptureWriter;
using ::testing::ElementsAre;

// A plug-in directory with releases, and managers built over it that log to a capture.
class PluginDirTest : public ::testing::Test {
 protected:
  // tmp_ is declared before dir_ and so is built first, which this initializer relies on. The mode
  // is 0755 because a directory writable by its group would fail Discover's own check before any
  // release is looked at.
  PluginDirTest() : dir_(tmp_.File("plugins")), key_(*plugin::manifest::GenerateKey()) {
    plugin::manifest::testing::MakeDir(dir_, 0755);
  }

  // The folder also serves as the manifest's name unless the spec sets another, and a spec without
  // a key gives an unsigned release. Where no tunnel types are set, the tests count on one named
  // after the folder, such as "echo".
  std::string Release(const std::string& folder, testing::ReleaseSpec spec = {}) {
    std::string path = dir_ + "/" + folder;
    testing::WriteRelease(path, folder, spec);
    return path;
  }
  Config Cfg() const {
    Config cfg;
    cfg.Directory = dir_;
    cfg.CacheDirectory = tmp_.File("cache");
    // key_ is the one trusted key, so a release signed with a second generated key is refused as
    // untrusted.
    cfg.TrustedKeys = {{.Name = "release", .PublicKey = plugin::manifest::FormatPublicKey(key_.Public())}};
    return cfg;
  }
  std::shared_ptr<Manager> Make(Config cfg) {
    logs_ = std::make_shared<CaptureWriter>();
    auto m = NewManager(std::move(cfg), platform::log::Logger(logs_), {.NewClient = framework_.Func()});
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    // EXPECT_TRUE lets the function go on after a failure, so that case is returned as null and
    // callers must test the pointer before use.
    return m.has_value() ? *m : nullptr;
  }
  // Discover and register over a registry holding the built-in name "tcp".
  std::shared_ptr<Manager> Load(Config cfg) {
    std::shared_ptr<Manager> m = Make(std::move(cfg));
    if (!m) return nullptr;
    Status found = m->Discover();
    EXPECT_TRUE(found.has_value()) << found.error().Message();
    // The built-in goes in before RegisterTypes, as a plug-in loses only to names that are already
    // there. Its server function just yields an error, since contests are decided by name.
    EXPECT_TRUE(registry_.RegisterServerIfAbsent("tcp", [](Context, const types::ReverseConfig&) {
      return Result<types::ServerPtr>(Error("built in"));
    }));
    m->RegisterTypes(registry_);
    return m;
  }
  // The records with the message, as "plugin: error" (or the plug-in alone).
  std::vector<std::string> Logged(std::string_view message) const {
    std::vector<std::string> out;
    for (const auto& r : logs_->WithMessage(message)) {
      std::string line = r.value("plugin", "");
      if (r.contains("error")) line += ": " + r.value("error", "");
      // A lost contest has a type but no error and becomes, for example, "b-plugin type shared".
      if (r.contains("tunnel_type")) line += " type " + r.value("tunnel_type", "");
      out.push_back(line);
    }
    return out;
  }

  brinmor::testing::TempDir tmp_{"plugin-dir"};
  std::string dir_;
  plugin::manifest::PrivateKey key_;
  testing::FakeFramework framework_;
  types::Registry registry_;
  std::shared_ptr<CaptureWriter> logs_;
};

TEST_F(PluginDirTest, WithoutADirectoryItHoldsNothing) {
  // A default config has no directory, so dir_ stays empty and Discover returns at once; the later
  // calls then work on empty lists.
  std::shared_ptr<Manager> m = Make(Config{});
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Discover().has_value());
  m->RegisterTypes(registry_);
  EXPECT_TRUE(registry_.Types().empty());
  for (const char* type : {"tcp", "", "echo"}) EXPECT_FALSE(m->IsPluginType(type)) << type;
  EXPECT_TRUE(brinmor::testing::RunCoroutine(m->Start(Background())).has_value());
  EXPECT_TRUE(brinmor::testing::RunCoroutine(m->Stop(Background())).has_value());
  // None of the settings that NewManager warns about is set, so even that warning is absent.
  EXPECT_TRUE(logs_->TextRecords().empty());
}

// Settings that only matter with a directory are warned about once, when the manager is made.
TEST_F(PluginDirTest, WarnsAboutSettingsWithoutADirectory) {
  struct Case {
    const char* Name;
    Config Cfg;
    bool Warned;
  };
  // Only the first three are settings NewManager looks at when there is no directory. The key text
  // is not parsed on that path, so the warning appears and not a key error.
  const std::vector<Case> cases = {
      {"cache-directory", {.CacheDirectory = "/var/cache/p"}, true},
      {"trusted-keys", {.TrustedKeys = {{.Name = "k", .PublicKey = "ed25519:AAAA"}}}, true},
      {"allow-unsigned", {.AllowUnsigned = {"p"}}, true},
      {"require-signature", {.RequireSignature = false}, false},
      {"env-allowlist", {.EnvAllowlist = std::vector<std::string>{"HOME"}}, false},
      {"an empty env-allowlist", {.EnvAllowlist = std::vector<std::string>{}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // No Discover is needed: the warning comes from NewManager itself.
    ASSERT_NE(Make(c.Cfg), nullptr);
    auto records = logs_->TextRecords();
    if (!c.Warned) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], "warn");
    EXPECT_EQ(records[0]["component"], "pluginhost");
    EXPECT_EQ(records[0]["message"], "plugins is configured without a directory, so no plugins are loaded");
  }
}

TEST_F(PluginDirTest, WhatStopsTheManagerBeingMade) {
  struct Case {
    const char* Name;
    Config Cfg;
    std::string Error;  // "..." at the end: followed by a cause
  };
  // The valid key stays first, so the error has to pick out the second entry by its name.
  Config bad_key = Cfg();
  bad_key.TrustedKeys.push_back({.Name = "second", .PublicKey = "ed25519:bm90IGEga2V5"});
  Config other_user = Cfg();
  other_user.Directory = "~nobody/plugins";
  // Keys, directory and cache directory are handled in that order and the first failure wins, so
  // this config keeps the first two valid to reach the third.
  Config bad_cache = Cfg();
  bad_cache.CacheDirectory = "~nobody/cache";
  const std::vector<Case> cases = {
      {"a trusted key that does not parse", bad_key, "plugins trusted key \"second\": ..."},
      {"a directory that cannot be expanded", other_user, "expand plugins directory: ..."},
      {"a cache directory that cannot be expanded", bad_cache, "expand plugins cache-directory: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto m = NewManager(c.Cfg, platform::log::Logger());
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(plugin::manifest::testing::MessageMatches(m.error().Message(), c.Error)) << m.error().Message();
  }
}

TEST_F(PluginDirTest, TheDirectoryItselfMustBePrivate) {
  struct Case {
    const char* Name;
    std::function<std::string()> Dir;  // prepares and names the directory
    std::string Error;
  };
  // The expected texts are Discover's prefix followed by CheckPrivate's own message.
  const std::vector<Case> cases = {
      {"missing",
       [&] { return tmp_.File("none"); },
       "plugins directory: lstat " + tmp_.File("none") + ": No such file or directory"},
      {"a symbolic link",
       [&] {
         // The link leads to dir_, which would pass by itself, so the refusal can only come from
         // the link.
         fs::create_directory_symlink(dir_, tmp_.File("link"));
         return tmp_.File("link");
       },
       "plugins directory: " + tmp_.File("link") + " is a symlink; plugin files must be regular files and directories"},
      {"group-writable",
       [&] {
         // 0775 has the group write bit set (0775 & 022 is 020), so the text shows "rwx" in the
         // middle group.
         plugin::manifest::testing::MakeDir(tmp_.File("open"), 0775);
         return tmp_.File("open");
       },
       "plugins directory: " + tmp_.File("open") + " is group- or world-writable (mode -rwxrwxr-x)"},
      {"world-writable",
       [&] {
         // 0757 denies writing to the group but grants it to others (0757 & 022 is 002), which
         // covers the other half of the mask.
         plugin::manifest::testing::MakeDir(tmp_.File("public"), 0757);
         return tmp_.File("public");
       },
       "plugins directory: " + tmp_.File("public") + " is group- or world-writable (mode -rwxr-xrwx)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Config cfg = Cfg();
    cfg.Directory = c.Dir();
    std::shared_ptr<Manager> m = Make(cfg);
    // Even the missing directory gets a manager, because NewManager only resolves the path; the
    // fault first shows in Discover.
    ASSERT_NE(m, nullptr);
    Status found = m->Discover();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().Message(), c.Error);
  }
}

TEST_F(PluginDirTest, AnEmptyDirectoryHoldsNoPluginAndNoFailure) {
  std::shared_ptr<Manager> m = Load(Cfg());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(registry_.Types().size(), 1u);  // tcp alone
  // A verified or a rejected release would leave a record, so silence shows that nothing was
  // tried.
  EXPECT_TRUE(logs_->TextRecords().empty());
}

// A file, and a link to a release, beside the releases are not releases; nothing is said of them.
TEST_F(PluginDirTest, FilesAndLinksInTheDirectoryAreIgnored) {
  std::string echo = Release("echo", {.Key = &key_});
  plugin::manifest::testing::WriteFile(dir_ + "/notes.txt", "not a release", 0644);
  // If followed, this link would be rejected and logged, as the manifest behind it names "echo"
  // and not "linked".
  fs::create_directory_symlink(echo, dir_ + "/linked");
  std::string outside = tmp_.File("outside");
  // This release is complete and its name matches its link, so it would load if links were
  // followed; skipping links is what keeps it out.
  testing::WriteRelease(outside, "outside", {.Key = &key_});
  fs::create_directory_symlink(outside, dir_ + "/outside");
  std::shared_ptr<Manager> m = Load(Cfg());
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->IsPluginType("echo"));
  EXPECT_FALSE(m->IsPluginType("outside"));
  EXPECT_THAT(Logged("plugin verified"), ElementsAre("echo"));
  EXPECT_TRUE(Logged("plugin rejected").empty());
}

TEST_F(PluginDirTest, AVerifiedReleaseIsLoggedWithItsKey) {
  Release("echo", {.TunnelTypes = {"echo", "echo-tls"}, .Key = &key_});
  std::shared_ptr<Manager> m = Load(Cfg());
  ASSERT_NE(m, nullptr);
  auto verified = logs_->WithMessage("plugin verified");
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].value("level", ""), "info");
  EXPECT_EQ(verified[0].value("plugin_version", ""), "1.0.0");
  // VerifySignature hands the id of the signing key back to Load, which puts it in this record.
  EXPECT_EQ(verified[0].value("key_id", ""), plugin::manifest::KeyID(key_.Public()));
  EXPECT_EQ(verified[0]["tunnel_types"], nlohmann::ordered_json::parse(R"(["echo","echo-tls"])"));
  for (const char* type : {"echo", "echo-tls"}) {
    EXPECT_TRUE(m->IsPluginType(type)) << type;
    EXPECT_NE(registry_.Get(type), nullptr) << type;
  }
  // tcp is registered, but by the fixture and not by a plug-in, so the manager's type map has no
  // entry for it.
  EXPECT_FALSE(m->IsPluginType("tcp"));
}

// Each faulty release is rejected with its reason, and the others are loaded.
TEST_F(PluginDirTest, FaultyReleasesAreRejectedWithTheirReason) {
  // A valid key that Cfg does not list.
  auto other = *plugin::manifest::GenerateKey();
  struct Case {
    const char* Name;
    std::function<void(const std::string& folder)> Write;  // writes the release "bad"
    std::string Error;  // "..." at the end: followed by a cause
  };
  const std::string bad = dir_ + "/bad";
  // The executable's file name inside the release, built from the prefix, the plug-in name and the
  // current system and architecture, so that cases can spoil that one file.
  const std::string exe = std::string(plugin::manifest::kBinaryPrefix) + "bad_" +
                          std::string(plugin::manifest::CurrentOS()) + "_" +
                          std::string(plugin::manifest::CurrentArch());
  std::vector<Case> cases = {
      {"a group-writable release directory",
       [&](const std::string& d) {
         testing::WriteRelease(d, "bad", {.Key = &key_});
         // The mode is changed after the release is complete and signed, so nothing but the
         // directory's permission is at fault.
         ASSERT_EQ(::chmod(d.c_str(), 0775), 0);
       },
       bad + " is group- or world-writable (mode -rwxrwxr-x)"},
      {"no manifest",
       [&](const std::string& d) {
         testing::WriteRelease(d, "bad", {.Key = &key_});
         // CheckPrivate meets the missing file before ReadFile does, hence "lstat" in the message
         // and no "read manifest" prefix.
         fs::remove(d + "/manifest.json");
       },
       "lstat " + bad + "/manifest.json: No such file or directory"},
      {"a world-writable manifest",
       [&](const std::string& d) {
         testing::WriteRelease(d, "bad", {.Key = &key_});
         // 0646 grants writing to others: 0646 & 022 is 002, where an ordinary 0644 gives 0.
         ASSERT_EQ(::chmod((d + "/manifest.json").c_str(), 0646), 0);
       },
       bad + "/manifest.json is group- or world-writable (mode -rw-r--rw-)"},
      {"another plug-in's manifest",
       [&](const std::string& d) { testing::WriteRelease(d, "bad", {.Name = "good", .Key = &key_}); },
       "manifest name \"good\" does not match its directory \"bad\""},
      {"unsigned",
       [&](const std::string& d) { testing::WriteRelease(d, "bad", {}); },
       "manifest is not signed and require-signature is on"},
      {"signed by a key not trusted",
       [&](const std::string& d) { testing::WriteRelease(d, "bad", {.Key = &other}); },
       "verify manifest signature (key id \"" + plugin::manifest::KeyID(other.Public()) +
           "\"): manifest signed by an untrusted key: key id \"" + plugin::manifest::KeyID(other.Public()) + "\""},
      {"a signature over other bytes",
       [&](const std::string& d) {
         testing::WriteRelease(d, "bad", {.Key = &key_});
         // A trailing space leaves the JSON valid, so only the signature over the exact bytes can
         // notice the change. The signature file is untouched, so the message still names the
         // trusted key.
         plugin::manifest::testing::WriteFile(d + "/manifest.json",
                                              plugin::manifest::testing::ReadWhole(d + "/manifest.json") + " ");
       },
       "verify manifest signature (key id \"" + plugin::manifest::KeyID(key_.Public()) +
           "\"): manifest signature is invalid"},
      {"a signature that is a link",
       [&](const std::string& d) {
         testing::WriteRelease(d, "bad", {.Key = &key_});
         // The link will lead to the genuine signature, so the refusal rests on the CheckPrivate
         // call in VerifySignature and not on the verifier.
         fs::rename(d + "/manifest.json.sig", d + "/real.sig");
         fs::create_symlink(d + "/real.sig", d + "/manifest.json.sig");
       },
       bad + "/manifest.json.sig is a symlink; plugin files must be regular files and directories"},
      {"another protocol",
       [&](const std::string& d) { testing::WriteRelease(d, "bad", {.ProtocolVersion = 2, .Key = &key_}); },
       "plugin speaks protocol version 2; this agent speaks 1"},
      {"a group-writable executable",
       [&](const std::string& d) {
         testing::WriteRelease(d, "bad", {.Key = &key_});
         // The executable is checked last in Load, so signature, name and protocol must be in
         // order for this message to appear.
         ASSERT_EQ(::chmod((d + "/" + exe).c_str(), 0775), 0);
       },
       bad + "/" + exe + " is group- or world-writable (mode -rwxrwxr-x)"},
      {"a missing executable",
       [&](const std::string& d) {
         testing::WriteRelease(d, "bad", {.Key = &key_});
         fs::remove(d + "/" + exe);
       },
       "lstat " + bad + "/" + exe + ": No such file or directory"},
  };
  // Only root can give a file to another user.
  if (::getuid() == 0) {
    // 4321 differs from both owners that CheckPrivate accepts, which are the same here because the
    // agent's own uid is 0.
    cases.push_back({"a manifest of another user",
                     [&](const std::string& d) {
                       testing::WriteRelease(d, "bad", {.Key = &key_});
                       ASSERT_EQ(::chown((d + "/manifest.json").c_str(), 4321, 4321), 0);
                     },
                     bad + "/manifest.json is owned by uid 4321, not the agent's uid 0 or root"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both releases are written anew each round, so a mode, link or owner changed by one case
    // cannot reach the next.
    fs::remove_all(bad);
    fs::remove_all(dir_ + "/good");
    Release("good", {.Key = &key_});
    c.Write(bad);
    // A new registry each round, since "good" would still be taken in a shared one and the release
    // would be dropped.
    types::Registry registry;
    std::shared_ptr<Manager> m = Make(Cfg());
    // Discover succeeds although one release is faulty; the rejection shows only in the log and in
    // the absent type.
    ASSERT_TRUE(m->Discover().has_value());
    m->RegisterTypes(registry);
    EXPECT_TRUE(m->IsPluginType("good"));
    EXPECT_FALSE(m->IsPluginType("bad"));
    auto rejected = logs_->WithMessage("plugin rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].value("level", ""), "error");
    EXPECT_EQ(rejected[0].value("plugin", ""), "bad");
    EXPECT_TRUE(plugin::manifest::testing::MessageMatches(rejected[0].value("error", ""), c.Error))
        << rejected[0].value("error", "");
  }
}

// An unsigned release passes where the operator allows it, with a warning each time it is
// loaded; a signed one is only ever accepted with a trusted key.
TEST_F(PluginDirTest, TheSignaturePolicy) {
  auto other = *plugin::manifest::GenerateKey();
  struct Case {
    const char* Name;
    std::optional<bool> RequireSignature;
    std::vector<std::string> AllowUnsigned;
    // Null writes an unsigned release.
    const plugin::manifest::PrivateKey* Key;
    bool Accepted;
    bool Warned;
  };
  // The last two rows mark the limit of the lenient settings: turning the requirement off or
  // allowing the name excuses a missing signature, not one from an untrusted key.
  const std::vector<Case> cases = {
      {"unsigned, required by default", std::nullopt, {}, nullptr, false, false},
      {"unsigned, required", true, {}, nullptr, false, false},
      {"unsigned, allowed by name", std::nullopt, {"echo"}, nullptr, true, true},
      {"unsigned, another name allowed", true, {"other"}, nullptr, false, false},
      {"unsigned, not required", false, {}, nullptr, true, true},
      {"signed by a trusted key", std::nullopt, {}, &key_, true, false},
      {"signed by another key, not required", false, {}, &other, false, false},
      {"signed by another key, allowed unsigned", false, {"echo"}, &other, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_ + "/echo");
    Release("echo", {.Key = c.Key});
    Config cfg = Cfg();
    cfg.RequireSignature = c.RequireSignature;
    cfg.AllowUnsigned = c.AllowUnsigned;
    // The second load shows that acceptance is not remembered: a new manager checks and warns
    // again. Its capture is new too, so the expected count stays 1 and does not become 2.
    for (int load = 0; load < 2; load++) {
      types::Registry registry;
      std::shared_ptr<Manager> m = Make(cfg);
      ASSERT_TRUE(m->Discover().has_value());
      m->RegisterTypes(registry);
      EXPECT_EQ(m->IsPluginType("echo"), c.Accepted);
      auto warned = logs_->WithMessage("loading unsigned plugin; only do this in development");
      EXPECT_EQ(warned.size(), c.Warned ? 1u : 0u);
      for (const auto& w : warned) EXPECT_EQ(w.value("level", ""), "warn");
    }
  }
}

TEST_F(PluginDirTest, WithoutTrustedKeysEverySignedReleaseIsRefused) {
  Release("echo", {.Key = &key_});
  Config cfg = Cfg();
  // The verifier is still made, with an empty key list. With the requirement off as well, the
  // refusal has to come from checking the signature and not from the rule on unsigned releases.
  cfg.TrustedKeys.clear();
  cfg.RequireSignature = false;
  std::shared_ptr<Manager> m = Load(cfg);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->IsPluginType("echo"));
  EXPECT_EQ(Logged("plugin rejected").size(), 1u);
}

// The release that sorts first keeps a contested type, and the other loses all of its types; a
// release that declares a type the agent has is rejected whole.
TEST_F(PluginDirTest, ATakenTypeRejectsTheWholeRelease) {
  // b-plugin is written first and still loses, as Discover sorts by name. Its free type stands
  // before the contested one, so registering types one at a time would leave only-b behind.
  Release("b-plugin", {.TunnelTypes = {"only-b", "shared"}, .Key = &key_});
  Release("a-plugin", {.TunnelTypes = {"shared", "only-a"}, .Key = &key_});
  // The free type comes first here too; tcp is held by the fixture's registry.
  Release("c-plugin", {.TunnelTypes = {"only-c", "tcp"}, .Key = &key_});
  std::shared_ptr<Manager> m = Load(Cfg());
  ASSERT_NE(m, nullptr);
  for (const char* type : {"shared", "only-a"}) EXPECT_TRUE(m->IsPluginType(type)) << type;
  for (const char* type : {"only-b", "only-c", "tcp"}) EXPECT_FALSE(m->IsPluginType(type)) << type;
  EXPECT_EQ(registry_.Get("only-b"), nullptr);
  EXPECT_EQ(registry_.Get("only-c"), nullptr);
  // Contests are met in name order, and each record names the first taken type of its release.
  EXPECT_THAT(Logged("plugin rejected: tunnel type is already provided by the agent or another plugin"),
              ElementsAre("b-plugin type shared", "c-plugin type tcp"));
  // The dropped releases are never launched or stopped.
  EXPECT_TRUE(brinmor::testing::RunCoroutine(m->Stop(Background())).has_value());
  // Zero also covers a-plugin, which was kept: its types were registered but not used.
  EXPECT_EQ(framework_.Launches(), 0);
}

// A registrar that knows the built-in "tcp" and records what is registered without showing it to
// Get: the manager must settle contests among its plug-ins itself.
class RecordingRegistrar final : public types::Registrar {
 public:
  types::ServerTypePtr Get(std::string_view name) const override {
    return name == "tcp" ? types::UntypedServerType("tcp", nullptr) : nullptr;
  }
  // Accepts a duplicate without complaint, so one that slipped through would appear in Registered
  // instead of as an error.
  Status RegisterServerIfAbsent(std::string name, types::AsyncServerFunc) override {
    Registered.push_back(std::move(name));
    return Ok();
  }
  std::vector<std::string> Registered;
};

TEST_F(PluginDirTest, ContestsAmongPluginsAreTheManagersOwn) {
  Release("b-plugin", {.TunnelTypes = {"only-b", "shared"}, .Key = &key_});
  Release("a-plugin", {.TunnelTypes = {"shared", "only-a"}, .Key = &key_});
  // Make is used instead of Load, which would register into the fixture's own registry.
  std::shared_ptr<Manager> m = Make(Cfg());
  ASSERT_TRUE(m->Discover().has_value());
  RecordingRegistrar registrar;
  m->RegisterTypes(registrar);
  // a-plugin's types arrive in the order of its manifest, and the absence of only-b shows that
  // b-plugin was turned down before anything of it was registered.
  EXPECT_THAT(registrar.Registered, ElementsAre("shared", "only-a"));
  EXPECT_FALSE(m->IsPluginType("only-b"));
}

}  // namespace
}  // namespace brinmor::agent::plugins
