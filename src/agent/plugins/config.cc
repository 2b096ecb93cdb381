/*
 * Names the configuration keys of the `plugins` section and turns its raw settings into paths,
 * parsed keys and an environment list. The methods read the fields and the environment anew on
 * each call and keep nothing. A failure comes back as an error that says which step failed, with
 * no partial result.
 */
#include "agent/plugins/config.h"

#include <cstdlib>
#include <filesystem>

#include "common/util/path.h"
#include "platform/base/format.h"

namespace brinmor::agent::plugins {

namespace record = platform::record;

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const record::Record<TrustedKey>& TrustedKey::Fields() {
  static const auto fields = record::Record<TrustedKey>()
      .Field(BRINMOR_FIELD(Name), "name").Doc("names the key in messages")
      .Field(BRINMOR_FIELD(PublicKey), "public-key").Doc("ed25519: and the base64 of the key's PKIX DER encoding");
  return fields;
}

const record::Record<Config>& Config::Fields() {
  static const auto fields = record::Record<Config>()
      .Field(BRINMOR_FIELD(Directory), "directory")
      .Doc("directory of plug-in releases, one sub-directory each; empty: no plug-ins")
      .Field(BRINMOR_FIELD(CacheDirectory), "cache-directory")
      .Doc("where verified copies of plug-in executables are kept and run from")
      .Field(BRINMOR_FIELD(RequireSignature), "require-signature")
      .Doc("refuse a release without a signature file (unset: true)")
      .Field(BRINMOR_FIELD(TrustedKeys), "trusted-keys").Doc("keys whose manifest signatures are accepted")
      .Field(BRINMOR_FIELD(AllowUnsigned), "allow-unsigned").Doc("plug-in names accepted without a signature file")
      .Field(BRINMOR_FIELD(EnvAllowlist), "env-allowlist")
      .Doc("environment variables passed to plug-in processes (unset: a short default list)");
  return fields;
}

Result<std::string> Config::ResolveDirectory() const {
  auto expanded = common::util::ExpandPath(Directory);
  if (!expanded) return Errorf("expand plugins directory: %w", expanded.error());
  return *expanded;
}

Result<std::string> Config::ResolveCacheDirectory() const {
  if (!CacheDirectory.empty()) {
    auto expanded = common::util::ExpandPath(CacheDirectory);
    if (!expanded) return Errorf("expand plugins cache-directory: %w", expanded.error());
    return *expanded;
  }
  std::string base;
  // A variable set to the empty text counts as unset. With XDG_CACHE_HOME empty and HOME=/home/u
  // the result is /home/u/.cache/quarn/brinmor/plugins.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.cache";
  } else {
    return Errorf("locate user cache directory for plugins: %w",
                  Error("neither $XDG_CACHE_HOME nor $HOME are defined"));
  }
  return (std::filesystem::path(base) / "quarn" / "brinmor" / "plugins").lexically_normal().string();
}

Result<std::vector<plugin::manifest::PublicKey>> Config::ParseTrustedKeys() const {
  std::vector<plugin::manifest::PublicKey> keys;
  keys.reserve(TrustedKeys.size());
  for (const TrustedKey& entry : TrustedKeys) {
    // One bad key fails the whole list; keys parsed before it are not returned.
    auto key = plugin::manifest::ParsePublicKey(entry.PublicKey);
    if (!key) return Errorf("plugins trusted key %q: %w", entry.Name, key.error());
    keys.push_back(*key);
  }
  return keys;
}

std::vector<std::string> Config::PluginEnv() const {
  // Asks whether a list is present, not whether it has entries, so an empty list does not bring
  // the defaults back.
  const std::vector<std::string>& names = EnvAllowlist ? *EnvAllowlist : kDefaultEnvAllowlist;
  std::vector<std::string> env;
  for (const std::string& name : names) {
    const char* value = std::getenv(name.c_str());
    // Null means unset and is skipped, while a TZ set to nothing is passed as "TZ=".
    if (value != nullptr) env.push_back(name + "=" + value);
  }
  return env;
}

}  // namespace brinmor::agent::plugins
