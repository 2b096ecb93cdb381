#pragma once

// The `plugins` section of the agent's configuration: where signed plug-in releases are found,
// where their verified executables are kept, and which signatures and environment they get.

#include <optional>
#include <string>
#include <vector>

#include "platform/record/record.h"

namespace brinmor::agent::plugins {

// A key whose signatures on release manifests are accepted.
struct TrustedKey {
  std::string Name = {};  // names the key in the message when it does not parse
  std::string PublicKey = {};  // "ed25519:" and the standard base64 of the key's PKIX DER encoding

  static const platform::record::Record<TrustedKey>& Fields();
};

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

  static const platform::record::Record<Config>& Fields();
};

}  // namespace brinmor::agent::plugins
