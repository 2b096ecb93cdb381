#pragma once

// What a plug-in release is: one directory with an executable per platform
// (brinmor-plugin-<name>_<os>_<arch>, ".exe" on windows), manifest.json (the Manifest below)
// and manifest.json.sig (its signature, signature.h). Pure functions and values: nothing here
// writes files, starts tasks or caches.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/build_target.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::plugin::manifest {

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kSignatureFile = "manifest.json.sig";
// Executables are named this, the plug-in name, "_", the operating system, "_" and the
// architecture.
inline constexpr std::string_view kBinaryPrefix = "brinmor-plugin-";
// The only manifest schema there is.
inline constexpr int64_t kSchema = 1;
// The plug-in protocol version that releases made by `brinmor plugin sign` declare.
inline constexpr int64_t kProtocolVersion = 1;

// Whether text may name a plug-in or a tunnel type: 1 to 63 lowercase ASCII letters, digits and
// "-", the first not "-".
bool ValidName(std::string_view text);

// One platform's executable.
struct Binary {
  std::string File = {};    // bare file name inside the release directory
  std::string SHA256 = {};  // SHA-256 of the executable in hexadecimal (either case is accepted)

  // A bare file name and a 64-digit hexadecimal digest, else the first broken rule.
  Status Validate() const;
  // The digest as 32 raw bytes; meaningful only for an entry that passed Validate.
  std::array<uint8_t, 32> Digest() const;

  static const platform::record::Record<Binary>& Fields();
};

// The content of manifest.json.
struct Manifest {
  int64_t Schema = 0;            // must be kSchema
  std::string Name = {};         // the plug-in name (ValidName)
  std::string Version = {};      // release version, free text, not empty
  int64_t ProtocolVersion = 0;   // the plug-in protocol version the executables speak; not checked here
  std::string SDKVersion = {};   // the plug-in SDK the executables were built with; informative
  std::vector<std::string> TunnelTypes = {};   // at least one, each a ValidName
  std::vector<std::string> Capabilities = {};  // not checked
  // Platform key ("linux/amd64": operating system, "/", architecture) to its executable; at
  // least one.
  std::map<std::string, Binary> Binaries = {};

  // The first broken rule, or none.
  Status Validate() const;
  // The executable for a platform: "plugin %s has no binary for %s" when the release has none.
  Result<Binary> BinaryFor(std::string_view os, std::string_view arch) const;
  // BinaryFor the platform this program was built for.
  Result<Binary> Current() const;
  // The bytes of manifest.json: fields in order, two-space indentation, binaries by key, one
  // final newline.
  std::string Marshal() const;

  static const platform::record::Record<Manifest>& Fields();
};

// The manifest in the first JSON value of bytes, validated. Members that name no field are
// refused ("decode manifest: %w"); names match fields without regard to letter case.
Result<Manifest> Parse(std::string_view bytes);

// A validated manifest listing the executables of dir that are named for the plug-in: schema 1,
// the types sorted, no capabilities, one binary per platform with its digest.
Result<Manifest> Build(const std::string& dir, std::string_view name, std::string_view version,
                       int64_t protocol_version, std::string_view sdk_version, std::vector<std::string> types);

// The lowercase hexadecimal SHA-256 of the file's content, read in fixed-size pieces. A file
// that cannot be opened fails with the system's error (wrapping ErrFileMissing when missing).
Result<std::string> FileSHA256(const std::string& path);

// The operating system and architecture this program was built for, as platform keys name them.
using brinmor::CurrentArch;
using brinmor::CurrentOS;

}  // namespace brinmor::plugin::manifest
