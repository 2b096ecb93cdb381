// The KEY=value reader of configuration files (".env"), as the loader reads a file it is
// given: quoting, escapes, comments, "export", dotted keys that make sections; then what the
// loader does with the result (settings_check.h). The loader's only way in is a file, so each
// input is written to one first.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/cli/loader.h"
#include "harness.h"
#include "settings_check.h"

namespace {

const std::string& InputPath() {
  static const std::string path = [] {
    std::atexit([] { std::remove(InputPath().c_str()); });
    return (std::filesystem::temp_directory_path() / ("brinmor-fuzz-" + std::to_string(::getpid()) + ".env")).string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return -1;
  const std::string& path = InputPath();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  BRINMOR_FUZZ_CHECK(f != nullptr);
  BRINMOR_FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
  BRINMOR_FUZZ_CHECK(std::fclose(f) == 0);

  brinmor::common::cli::Loader loader;
  loader.SetConfigFile(path);
  brinmor::Status read = loader.ReadInConfig();
  if (read) {
    nlohmann::ordered_json settings = loader.AllSettings();
    BRINMOR_FUZZ_CHECK(settings.is_object());
    brinmor::fuzz::CheckSettings(settings);
  }
  return 0;
}
