#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::common::util {

// Expands a path from configuration: a leading "~" or "~/" becomes the home folder, $NAME and
// ${NAME} become the variable's value (nothing when unset), then the path is cleaned and made
// absolute against the working folder. "~user" is refused.
Result<std::string> ExpandPath(std::string_view path);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
// An open file that is closed when it goes out of scope.
using File = std::unique_ptr<std::FILE, FileCloser>;

// Expands the path and opens the file for reading.
Result<File> CleanOpen(std::string_view path);

// Expands path (or fallback when path is empty) and creates the folder and its missing parents
// with mode 0750 (less the umask); an existing folder is fine. Returns the expanded path.
Result<std::string> CreateDirPath(std::string_view path, std::string_view fallback);

// True when every path can be stat'ed; true for no paths. Paths are not expanded.
bool FilesExist(const std::vector<std::string>& paths);

namespace internal {
// Lexical cleaning: repeated separators collapsed, "." dropped, ".." resolved against the element
// before it; "" becomes ".".
std::string CleanPath(std::string_view path);
// $NAME and ${NAME} replaced by the environment's values.
std::string ExpandEnv(std::string_view text);
}  // namespace internal

}  // namespace brinmor::common::util
