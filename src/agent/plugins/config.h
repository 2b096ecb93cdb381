#pragma once

// The `plugins` section of the agent's configuration: where signed plug-in releases are found,
// where their verified executables are kept, and which signatures and environment they get.

#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/record/record.h"
#include "plugin/manifest/keys.h"

namespace brinmor::agent::plugins {

// A key whose signatures on release manifests are accepted.
struct TrustedKey {
  std::string Name = {};  // names the key in the message when it does not parse
  std::string PublicKey = {};  // "ed25519:" and the standard base64 of the key's PKIX DER encoding

  static const platform::record::Record<TrustedKey>& Fields();
};

// The environment variables passed to plug-in processes when env-allowlist is unset.
inline const std::vector<std::string> kDefaultEnvAllowlist = {"HOME", "TMPDIR", "TZ",   "SSL_CERT_FILE",
                                                              "SSL_CERT_DIR", "SYSTEMROOT", "TEMP", "TMP"};

struct Config {
  std::string Directory = {};       // one sub-directory per release; empty: plug-ins are off
  std::string CacheDirectory = {};  // empty: the user's cache directory, then quarn/brinmor/plugins
  std::optional<bool> RequireSignature = {};  // unset counts as true
  std::vector<TrustedKey> TrustedKeys = {};  // keys whose manifest signatures are accepted
  std::vector<std::string> AllowUnsigned = {};  // plug-in names accepted without a signature file
  // Unset: HOME, TMPDIR, TZ, SSL_CERT_FILE, SSL_CERT_DIR, SYSTEMROOT, TEMP, TMP. Present and empty
  // passes nothing.
  std::optional<std::vector<std::string>> EnvAllowlist = {};

  bool Enabled() const { return !Directory.empty(); }
  // The plug-in directory with a leading "~" expanded, made absolute ("expand plugins directory: %w").
  Result<std::string> ResolveDirectory() const;
  // The cache directory the same way ("expand plugins cache-directory: %w"); unset, the user's
  // cache directory joined with quarn/brinmor/plugins ("locate user cache directory for plugins: %w").
  Result<std::string> ResolveCacheDirectory() const;
  // The trusted keys in list order; the first that does not parse fails as
  // "plugins trusted key %q: %w" with its name.
  Result<std::vector<plugin::manifest::PublicKey>> ParseTrustedKeys() const;
  // "NAME=value" for each allowlisted name set in the agent's environment (also when set to the
  // empty text), in list order: all that a plug-in process gets of it.
  std::vector<std::string> PluginEnv() const;

  static const platform::record::Record<Config>& Fields();
};

}  // namespace brinmor::agent::plugins
