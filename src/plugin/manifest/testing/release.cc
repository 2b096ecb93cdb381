/*
 * Builds release directories for the tests, with real digests and, on request, a real signature.
 * WriteRelease writes the executables first, has Build describe them, then stores the manifest and
 * signs those same bytes.
 */
#include "plugin/manifest/testing/release.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/check.h"
#include "plugin/manifest/signature.h"

namespace brinmor::plugin::manifest::testing {

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  {
    // The inner block closes the stream, and so flushes it, before the mode is set.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    BRINMOR_CHECK(out.good(), "cannot write a test file");
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // Set explicitly because the process's umask would otherwise clear bits such as group write.
  BRINMOR_CHECK(::chmod(path.c_str(), mode) == 0, "cannot set a test file's mode");
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void MakeDir(const std::string& path, mode_t mode) {
  std::filesystem::create_directories(path);
  BRINMOR_CHECK(::chmod(path.c_str(), mode) == 0, "cannot set a test folder's mode");
}

bool MessageMatches(std::string_view got, std::string_view want) {
  if (!want.ends_with("...")) return got == want;
  // At least one character must follow the beginning: "lstat x: " alone does not match "lstat x:
  // ...".
  want.remove_suffix(3);
  return got.starts_with(want) && got.size() > want.size();
}

std::string BinaryName(const std::string& name, const std::string& platform) {
  std::string file = std::string(kBinaryPrefix) + name + "_" + platform;
  // Turns "echo_linux/amd64" into "echo_linux_amd64" after the prefix. The platform must contain a
  // slash and the name must not.
  file[file.find('/', kBinaryPrefix.size())] = '_';
  if (platform.starts_with("windows/")) file += ".exe";
  return file;
}

Manifest WriteRelease(const std::string& dir, const std::string& name, const std::vector<std::string>& platforms,
                      const PrivateKey* key) {
  MakeDir(dir);
  for (const std::string& platform : platforms)
    WriteFile(dir + "/" + BinaryName(name, platform), "#!/bin/sh\n# " + platform + "\nexit 0\n", 0755);
  Result<Manifest> m = Build(dir, name, "1.0.0", kProtocolVersion, "", {name});
  BRINMOR_CHECK(m.has_value(), m.has_value() ? "" : m.error().Message());
  const std::string bytes = m->Marshal();
  WriteFile(dir + "/" + std::string(kManifestFile), bytes);
  // Without a key no signature file is written.
  if (key != nullptr) {
    Result<std::string> sig = Sign(*key, bytes);
    BRINMOR_CHECK(sig.has_value(), "cannot sign a test release");
    WriteFile(dir + "/" + std::string(kSignatureFile), *sig);
  }
  return *m;
}

}  // namespace brinmor::plugin::manifest::testing
