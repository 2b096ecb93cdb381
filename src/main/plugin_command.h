#pragma once

// `brinmor plugin`: what plug-in authors and operators do around a release directory. keygen
// makes a signing key pair, sign writes and signs manifest.json for the executables of a
// release, verify checks a release as the agent would, inspect prints a manifest unverified.

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli/command.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::main {

// The variable that names the signing key file when --key is not given.
inline constexpr std::string_view kSigningKeyEnv = "BRINMOR_PLUGIN_SIGNING_KEY";

struct KeygenConfig {
  std::string Out = {};  // path prefix of the key pair: <out>.key and <out>.pub; required

  static const platform::record::Record<KeygenConfig>& Fields();
};

struct SignConfig {
  std::string Dir = {};      // the release directory; required
  std::string Name = {};     // the plug-in name; empty: the directory's base name
  std::string Version = {};  // the release version; required
  std::vector<std::string> Types = {};  // tunnel types; none: the plug-in name alone
  std::string Key = {};      // private key file; empty: $BRINMOR_PLUGIN_SIGNING_KEY

  static const platform::record::Record<SignConfig>& Fields();
};

struct VerifyConfig {
  std::string Dir = {};                      // the release directory; required
  std::vector<std::string> PublicKeys = {};  // trusted public key texts; at least one

  static const platform::record::Record<VerifyConfig>& Fields();
};

struct InspectConfig {
  std::string Dir = {};  // the release directory; required

  static const platform::record::Record<InspectConfig>& Fields();
};

// Writes a new key pair, <out>.key (the private key, PEM) and <out>.pub (the public key text),
// both 0600, never over an existing file, and reports the key and the trusted-keys entry for an
// agent configuration. The private key is never printed.
Status Keygen(const KeygenConfig& cfg, std::ostream& out);
// Writes manifest.json for the release's executables and manifest.json.sig over its bytes.
Status Sign(const SignConfig& cfg, std::ostream& out);
// Checks the signature against the given keys, the manifest's rules and the digest of every
// executable present; an unsigned release fails.
Status Verify(const VerifyConfig& cfg, std::ostream& out);
// Prints the manifest and who signed it, without checking the signature.
Status Inspect(const InspectConfig& cfg, std::ostream& out);

// `plugin` with keygen, sign, verify and inspect, whose configuration is looked for and read as
// the program org/app's.
std::unique_ptr<common::cli::Command> NewPluginCommand(std::string_view org, std::string_view app);

namespace internal {
// Creates path with bytes and mode through a temporary file beside it that is renamed onto it
// only when nothing is there: "create %s: %w" when something is, "write %s: %w" when writing
// fails.
Status WriteNew(const std::string& path, std::string_view bytes, unsigned mode);
}  // namespace internal

}  // namespace brinmor::main
