#pragma once

// Checks of a release directory as it lies on disk: the permissions of what the agent trusts,
// the two release files, the executables' digests, and the agent's whole acceptance of one
// release (permissions, signature by a trusted key, manifest rules, its executable).

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "plugin/manifest/manifest.h"
#include "plugin/manifest/signature.h"

namespace brinmor::plugin::manifest {

// The permission check of every file and directory the agent trusts, on the entry itself (a
// symbolic link is not followed): refused when it is a symbolic link, writable by its group or
// by others, or owned by another user than root or this process's. A failure to read its status
// is returned as it is (a missing entry wraps ErrFileMissing).
Status CheckPrivate(const std::string& path);

// The bytes of a release's two files.
struct ReleaseFiles {
  std::string Manifest;                   // manifest.json
  std::optional<std::string> Signature;  // manifest.json.sig; none when the release has none
};

// Reads dir/manifest.json ("read manifest: %w") and dir/manifest.json.sig, whose absence is no
// failure ("read signature: %w" for others).
Result<ReleaseFiles> ReadRelease(const std::string& dir);

// Compares every executable of the manifest present in dir with its digest, platforms in
// order; an executable that is not there is passed over, as a release directory may hold only
// some platforms. Problems are reported together: "binary digest mismatch:" and one line per
// platform.
Status CheckDigests(const std::string& dir, const Manifest& manifest);

// The key identifier a signature document names, without checking anything else; "(unreadable
// signature)" when it is no JSON object.
std::string SignatureKeyID(std::string_view signature);

// How the agent accepts a release.
struct LoadOptions {
  // The trusted keys; required.
  const Verifier* Keys = nullptr;
  // Accept a release without a signature file (signatures not required, or the plug-in allowed
  // unsigned). Off, an unsigned release is refused. A signature that is present is always
  // checked.
  bool AcceptUnsigned = false;
  // The protocol version the agent speaks.
  int64_t ProtocolVersion = kProtocolVersion;
  // The platform whose executable is taken; empty: the running one.
  std::string OS = {};
  std::string Arch = {};
};

// A release the agent accepted.
struct LoadedRelease {
  std::string Dir;                          // the release directory
  plugin::manifest::Manifest Manifest = {};  // parsed and validated from the verified bytes
  plugin::manifest::Binary Binary = {};      // the executable for the platform
  std::string KeyID;                         // the key that signed it; empty for one accepted unsigned
};

// Accepts the release plugins_dir/name the way the agent does, stopping at the first failure:
// CheckPrivate of the directory and of manifest.json, the manifest read, the signature verified
// with the trusted keys (CheckPrivate of its file too), or its absence accepted only on
// opt-in, the manifest parsed, its name equal to the directory's, its protocol version the
// agent's, an executable for the platform, and CheckPrivate of that executable. The caller logs
// the acceptance (an empty KeyID says it was unsigned). It reads files: keep it off event loops.
Result<LoadedRelease> LoadRelease(const std::string& plugins_dir, const std::string& name, const LoadOptions& options);

}  // namespace brinmor::plugin::manifest
