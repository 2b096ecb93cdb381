#pragma once

// The SDK version of a release, read from the module build information its executables carry:
// the main module and the modules it was built with, each with a path and a version.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/manifest/manifest.h"

namespace brinmor::plugin::manifest {

// The module path under which the program's own packages, the plug-in SDK among them, are
// published.
inline constexpr std::string_view kSDKModulePath = "quarn/brinmor";

struct Module {
  std::string Path = {};
  std::string Version = {};
};

// What an executable records of how it was built.
struct BuildInfo {
  Module Main = {};
  std::vector<Module> Deps = {};
};

// Reads the build information of an executable; none when it carries none that can be read.
using BuildInfoReader = std::function<std::optional<BuildInfo>(const std::string& path)>;

// The module build information of an executable. Plug-ins are C++ programs built with our SDK,
// which records no module build information in them, so there is none for any executable.
std::optional<BuildInfo> ReadBuildInfo(const std::string& path);

// The SDK version of the release in dir: the first executable (platforms in ascending order)
// whose build information names the SDK module, as its main module or else among its modules,
// gives that module's version; executables without build information are passed over. Empty when
// none names it.
std::string SDKVersion(const std::string& dir, const Manifest& manifest, const BuildInfoReader& read = ReadBuildInfo);

}  // namespace brinmor::plugin::manifest
