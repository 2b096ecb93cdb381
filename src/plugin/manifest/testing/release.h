#pragma once

// Release directories for tests: a temporary folder of the test's own and signed releases in it.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/testing/temp_dir.h"
#include "plugin/manifest/keys.h"
#include "plugin/manifest/manifest.h"

namespace brinmor::plugin::manifest::testing {

using TempDir = brinmor::testing::TempDir;

// Writes the file whole and then gives it exactly `mode`, whatever the umask.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string ReadWhole(const std::string& path);
// Makes the folder (and its parents) and gives it exactly `mode`.
void MakeDir(const std::string& path, mode_t mode = 0755);

// Writes the release of plug-in `name` into dir (made when missing): one small executable per
// platform key ("linux/amd64"), manifest.json for them with the tunnel type `name`, and, unless
// key is null, manifest.json.sig by that key. Gives the manifest written.
Manifest WriteRelease(const std::string& dir, const std::string& name, const std::vector<std::string>& platforms,
                      const PrivateKey* key);

// Whether an error message is `want`, or, when want ends in "...", begins with what comes before
// that and carries more after it (the cause of a wrapped error).
bool MessageMatches(std::string_view got, std::string_view want);

// The executable's file name for a platform key.
std::string BinaryName(const std::string& name, const std::string& platform);

}  // namespace brinmor::plugin::manifest::testing
