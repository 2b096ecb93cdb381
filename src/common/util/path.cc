/*
 * Turns configured paths into absolute ones and opens, creates or checks files. ExpandPath works
 * in a fixed order: home folder, environment variables, lexical cleaning, then the working folder
 * in front if the result is still relative. CleanOpen and CreateDirPath go through it first and
 * put their own prefix on its errors, while FilesExist takes paths as they are. Cleaning does not
 * look at the file system, so ".." after a symbolic link drops the link's name instead of
 * following it.
 */
#include "common/util/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>

#include "common/util/generics.h"
#include "common/util/home.h"
#include "common/util/os_error.h"
#include "platform/base/format.h"

namespace brinmor::common::util {

namespace internal {

// Keeps the elements as a stack of views into path. For "a/../../b", "a" is pushed and popped, the
// second ".." has nothing to cancel and is kept, and the result is "../b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // After the last element j is path.size(), so i lands one past the end and the loop stops.
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept must not be cancelled by the next one, or "../../a" would shrink to
      // "a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;  // ".." at the root stays at the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

namespace {

bool IsSpecialName(char c) {
  return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos;
}
bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name at the start of s (just after a "$") and how many bytes it takes. An empty
// name with a width is bad syntax whose bytes are dropped; an empty name with no width means
// that no name follows and the "$" stays.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s.front() == '{') {
    if (s.size() > 2 && IsSpecialName(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" with no end
  }
  // In "$12" the name is "1" and the "2" stays as text, while "${12}" goes through the loop above
  // and names "12".
  if (IsSpecialName(s.front())) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string ExpandEnv(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // A "$" at the very end is copied here, which also keeps ShellName from being called with
    // empty text, where front() is not allowed.
    if (c != '$' || i + 1 == text.size()) {
      out += c;
      ++i;
      continue;
    }
    auto [name, width] = ShellName(text.substr(i + 1));
    if (name.empty()) {
      if (width == 0) out += '$';
    } else if (const char* value = std::getenv(std::string(name).c_str())) {
      // The value is appended without being scanned again, so a "$" inside it stays.
      out += value;
    }
    // The 1 is the "$" itself. In "/a$/b" the width is 0, so the "/" is read next; in "${b" it is
    // 1, so the brace is skipped and "b" is read next.
    i += 1 + width;
  }
  return out;
}

}  // namespace internal

namespace {

inline constexpr Sentinel ErrUserHome{"cannot expand user-specific home dir"};

// Joins the home folder and what follows the "~", as a lexical join does.
Result<std::string> ExpandHome(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') return Error(ErrUserHome);
  BRINMOR_TRY_ASSIGN(std::string home, HomeDir());
  std::string_view rest = path.substr(1);
  if (home.empty() && rest.empty()) return std::string();
  if (home.empty()) return internal::CleanPath(rest);
  if (rest.empty()) return internal::CleanPath(home);
  // The rest usually starts with its own "/", and cleaning collapses the doubled separator.
  return internal::CleanPath(home + "/" + std::string(rest));
}

Status FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return internal::PathError("stat", path, errno);
  return Ok();
}

// Creates the folder and its missing parents; an existing folder is no error.
Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return internal::PathError("mkdir", path, ENOTDIR);
  }
  const size_t slash = path.find_last_of('/');
  // Parents come first because mkdir makes one level at a time. For "/a/b" the recursion handles
  // "/a" and ends there, since its slash is at position 0.
  if (slash != std::string::npos && slash > 0) BRINMOR_TRY(MakeDirs(path.substr(0, slash), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved before lstat, which may overwrite errno.
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return internal::PathError("mkdir", path, err);
  }
  return Ok();
}

}  // namespace

Result<std::string> ExpandPath(std::string_view path) {
  auto home_expanded = ExpandHome(path);
  if (!home_expanded.has_value()) return Errorf("failed to expand home directory: %w", home_expanded.error());
  // Variables are expanded after the home step, so a "~" that comes from a variable stays an
  // ordinary name.
  std::string expanded = internal::CleanPath(internal::ExpandEnv(*home_expanded));
  if (!expanded.empty() && expanded.front() == '/') return expanded;

  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr)
    return Errorf("failed to get absolute path: %w", Error(Sprintf("getwd: %s", std::strerror(errno))));
  // Cuts the buffer at the terminator. Otherwise the rest of the path would be appended after
  // PATH_MAX bytes, and C calls would stop at the first zero byte.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return internal::CleanPath(cwd + "/" + expanded);
}

Result<File> CleanOpen(std::string_view path) {
  auto expanded = ExpandPath(path);
  if (!expanded.has_value()) return Errorf("failed to expand path: %w", expanded.error());
  // The "e" sets close-on-exec, so the descriptor is not inherited by a program started through
  // exec.
  std::FILE* f = std::fopen(expanded->c_str(), "re");
  if (f == nullptr) return internal::PathError("open", *expanded, errno);
  return File(f);
}

Result<std::string> CreateDirPath(std::string_view path, std::string_view fallback) {
  auto expanded = ExpandPath(path.empty() ? fallback : path);
  if (!expanded.has_value()) return Errorf("failed to expand path: %w", expanded.error());
  if (Status made = MakeDirs(*expanded, 0750); !made.has_value())
    return Errorf("failed to create directory: %w", made.error());
  return *expanded;
}

bool FilesExist(const std::vector<std::string>& paths) {
  // The result of Apply tests true when a check failed, hence the negation; with no paths nothing
  // fails.
  return !common::util::Apply(paths, FileExists);
}

}  // namespace brinmor::common::util
