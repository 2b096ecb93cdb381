/*
 * Checks which version SDKVersion picks, using a reader backed by a map in place of real
 * executables. Each case lists the build information known by path, and an executable absent from
 * the map counts as having none. The release directory is "rel", so the map's keys are "rel/" plus
 * the binary's File.
 */
#include "plugin/manifest/build_info.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace brinmor::plugin::manifest {
namespace BRINMOR_UNITY_ID {

// A reader that knows the build information of some executables by their path.
BuildInfoReader FakeReader(std::map<std::string, BuildInfo> known) {
  // The map is moved into the closure, so the reader does not depend on the caller's copy.
  return [known = std::move(known)](const std::string& path) -> std::optional<BuildInfo> {
    auto it = known.find(path);
    if (it == known.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SDKVersion, TakesTheFirstExecutableThatNamesTheSDK) {
  Manifest m;
  m.Name = "echo";
  // Insertion order does not matter: when only la and w.exe are known, la's v2.0.0 is chosen over
  // v3.0.0 because linux/arm64 sorts before windows/amd64.
  m.Binaries["windows/amd64"] = {.File = "w.exe", .SHA256 = ""};
  m.Binaries["linux/arm64"] = {.File = "la", .SHA256 = ""};
  m.Binaries["darwin/arm64"] = {.File = "d", .SHA256 = ""};
  const std::string sdk(kSDKModulePath);
  const Module other{.Path = "example.org/other", .Version = "v9.9.9"};
  struct Case {
    const char* Name;
    std::map<std::string, BuildInfo> Known;
    std::string Want;
  };
  const Case cases[] = {
      {"no build information anywhere", {}, ""},
      {"the SDK as the main module", {{"rel/la", {.Main = {sdk, "v1.0.0"}}}}, "v1.0.0"},
      {"the SDK among the modules, first match",
       {{"rel/d", {.Main = other, .Deps = {other, {sdk, "v1.2.0"}, {sdk, "v1.3.0"}}}}}, "v1.2.0"},
      {"the main module wins over a module",
       {{"rel/d", {.Main = {sdk, "v2.0.0"}, .Deps = {{sdk, "v1.0.0"}}}}}, "v2.0.0"},
      {"platforms in ascending order",
       {{"rel/w.exe", {.Main = {sdk, "v3.0.0"}}}, {"rel/la", {.Main = {sdk, "v2.0.0"}}}}, "v2.0.0"},
      {"information that does not name the SDK is passed over",
       {{"rel/d", {.Main = other}}, {"rel/la", {.Main = other, .Deps = {{sdk, "v4.0.0"}}}}}, "v4.0.0"},
      {"none names it", {{"rel/d", {.Main = other}}, {"rel/w.exe", {.Main = other, .Deps = {other}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(SDKVersion("rel", m, FakeReader(c.Known)), c.Want);
  }
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::plugin::manifest
