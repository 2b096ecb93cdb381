#pragma once

// A folder of a test's own below the system's temporary folder, made with a unique name and
// removed with everything in it when the object goes.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace brinmor::testing {

class TempDir {
 public:
  // The folder's name starts with `prefix` (letters, digits, '-'); a failure to make it fails the
  // test that asked and leaves Path() empty.
  explicit TempDir(std::string_view prefix = "brinmor-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // A name inside the folder, as a path and as text.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  std::string File(std::string_view name) const { return (path_ / name).string(); }
  // Writes `text` to a file in the folder (making the folders between) and returns its path.
  std::string Write(std::string_view name, std::string_view text) const;
  // The same, and then the file's mode set to `mode` (as a permission check wants it).
  std::string Write(std::string_view name, std::string_view text, mode_t mode) const;
  // The file's whole content; empty when it cannot be read.
  std::string Read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace brinmor::testing
