/*
 * Searches a release's executables for one module path through a reader the caller can replace;
 * the default reader finds nothing, so the result is then empty.
 */
#include "plugin/manifest/build_info.h"

namespace brinmor::plugin::manifest {

std::optional<BuildInfo> ReadBuildInfo(const std::string&) { return std::nullopt; }

std::string SDKVersion(const std::string& dir, const Manifest& manifest, const BuildInfoReader& read) {
  for (const auto& [platform, binary] : manifest.Binaries) {
    // Adds a slash only when needed: "rel" and "rel/" both give "rel/d" for file "d".
    std::string path = dir.empty() || dir.back() == '/' ? dir + binary.File : dir + "/" + binary.File;
    std::optional<BuildInfo> info = read(path);
    if (!info) continue;
    if (info->Main.Path == kSDKModulePath) return info->Main.Version;
    for (const Module& dep : info->Deps)
      if (dep.Path == kSDKModulePath) return dep.Version;
  }
  return "";
}

}  // namespace brinmor::plugin::manifest
