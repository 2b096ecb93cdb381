/*
 * Makes a uniquely named folder for a test, writes and reads files below it, and removes the tree
 * in the destructor. An empty path_ marks a folder that could not be made, and the destructor then
 * removes nothing. Failures to create or write are reported as test failures, not thrown.
 */
#include "platform/base/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace brinmor::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder from " << pattern;
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form does not throw on a file system error, as a destructor must not.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, std::string_view text) const {
  const std::filesystem::path file = path_ / name;
  std::error_code ec;
  // ec is not looked at: without the folder the open below fails, and that is reported.
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) ADD_FAILURE() << "cannot write " << file;
  return file.string();
}

std::string TempDir::Write(std::string_view name, std::string_view text, mode_t mode) const {
  std::string file = Write(name, text);
  // Set after the write, so the umask does not narrow the mode.
  if (::chmod(file.c_str(), mode) != 0) ADD_FAILURE() << "cannot set the mode of " << file;
  return file;
}

std::string TempDir::Read(std::string_view name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace brinmor::testing
