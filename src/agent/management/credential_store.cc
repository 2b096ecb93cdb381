#include "agent/management/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "auth/http/basic_auth_map.h"
#include "common/util/home.h"
#include "common/util/os_error.h"
#include "common/util/path.h"
#include "platform/base/defer.h"
#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::agent::management {

namespace basic = brinmor::auth::http::basic;
using common::util::internal::PathError;

namespace {

inline constexpr Sentinel ErrUsersFileOtherHome{"cannot expand another user's home folder"};

// A leading "~" alone or before "/" is the home folder; the rest of the path is kept as given
// but cleaned, as the users-file loader cleans it.
Result<std::string> ExpandUsersFilePath(std::string_view path) {
  if (!path.starts_with('~')) return common::util::internal::CleanPath(path);
  if (path.size() > 1 && path[1] != '/') return Error(ErrUsersFileOtherHome);
  BRINMOR_TRY_ASSIGN(std::string home, common::util::HomeDir());
  return common::util::internal::CleanPath(home + "/" + std::string(path.substr(1)));
}

// The users already in the file, read leniently; a missing file has none.
Result<basic::AuthMap> LoadExisting(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return basic::AuthMap();
    return Errorf("failed to open existing htpasswd file %q: %w", path, PathError("open", path, err));
  }
  Defer close_fd([fd] { ::close(fd); });
  basic::LineScanner scanner([fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      const ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Error(std::strerror(errno));
    }
  });
  return basic::LoadBasicAuthFromScanner(scanner);
}

Status WriteAllToFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Replaces the file with the users through a temporary file beside it and a rename, so a
// failure part-way leaves the old file whole and no reader sees half a file.
Status WriteAuthMap(const std::string& path, const basic::AuthMap& users) {
  // The rename would go through a file this process may not write to; refuse as writing into
  // it would. Checked with the effective ids, so root passes as it would on open.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    const int err = errno;
    if (err != ENOENT) return Errorf("failed to open htpasswd file for writing: %w", PathError("open", path, err));
  }

  // ".<name>.XXXXXX" beside the file: the same file system, so the rename is atomic.
  const size_t slash = path.rfind('/');
  std::string tmp = slash == std::string::npos ? "." + path : path.substr(0, slash + 1) + "." + path.substr(slash + 1);
  tmp += ".XXXXXX";
  const std::string dir = FolderOf(path);
  // mkostemp makes the file exclusively with mode 0600.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Errorf("failed to open htpasswd file for writing: %w", PathError("open", tmp, errno));
  bool open = true;
  Defer cleanup([&] {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
  });
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    open = false;
    return Errorf("failed to set htpasswd file permissions: %w", PathError("chmod", tmp, err));
  }

  std::string content;
  for (const auto& [user, pair] : users) content += Sprintf("%s:%s\n", user, pair.HashedPassword);
  Status wrote = WriteAllToFd(fd, content);
  if (wrote && ::fsync(fd) != 0) wrote = Error(std::strerror(errno));
  open = false;
  const bool closed = ::close(fd) == 0;
  if (wrote && !closed) wrote = Error(std::strerror(errno));
  if (!wrote) return Errorf("failed to write htpasswd file: %w", wrote.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return Errorf("failed to write htpasswd file: %w", PathError("rename", tmp, errno));
  cleanup.Dismiss();

  // The rename itself reaches the disk with the folder; the new content is in place already, so
  // a failure here is not the caller's to handle.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return Ok();
}

bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status MakePrivateFolders(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return PathError("mkdir", part, err == EEXIST ? ENOTDIR : err);
  }
  return Ok();
}

Status CheckUserName(std::string_view user) {
  if (TrimSpace(user).empty()) return Error("user name is empty");
  // The reader trims each line and skips one that starts with "#": such a name would be
  // written, reported as set, and then never found.
  if (TrimSpace(user).size() != user.size())
    return Errorf("user name %q starts or ends with white space", std::string(user));
  if (user.front() == '#') return Errorf("user name %q starts with \"#\"", std::string(user));
  // Far below the reader's line limit, so that the line the name makes always reads back.
  if (user.size() > kMaxUserNameBytes) return Errorf("user name is longer than %d bytes", kMaxUserNameBytes);
  if (user.find(':') != std::string_view::npos) return Errorf("user name %q holds a \":\"", std::string(user));
  for (char c : user)
    if (IsControlByte(static_cast<unsigned char>(c)))
      return Errorf("user name %q holds a control character", std::string(user));
  return Ok();
}

Status SetPassword(std::string_view path, std::string_view user, std::string_view password) {
  BRINMOR_TRY(CheckUserName(user));
  Result<std::string> expanded = ExpandUsersFilePath(path);
  if (!expanded) return Errorf("failed to expand htpasswd file path %q: %w", std::string(path), expanded.error());
  if (Status made = MakePrivateFolders(FolderOf(*expanded)); !made)
    return Errorf("failed to create directory for htpasswd file: %w", made.error());
  BRINMOR_TRY_ASSIGN(basic::AuthMap users, LoadExisting(*expanded));

  Result<basic::BasicAuthPair> pair = basic::NewBasicAuthPairWithPlainPassword(std::string(user), password);
  if (!pair) return Errorf("failed to hash password: %w", pair.error());
  users.AddUserWithHashedPassword(std::move(pair->User), std::move(pair->HashedPassword));
  return WriteAuthMap(*expanded, users);
}

LiveStore::LiveStore(std::string path, std::unique_ptr<brinmor::auth::http::basic::Handler> handler)
    : path_(std::move(path)), handler_(std::move(handler)) {}

bool LiveStore::HasUsers() const { return !handler_->AuthMap()->empty(); }

platform::http::HandlerPtr LiveStore::Wrap(platform::http::HandlerPtr next) const {
  return handler_->Wrap(std::move(next));
}

Status LiveStore::SetPassword(std::string_view user, std::string_view password) {
  std::lock_guard lock(mu_);
  BRINMOR_TRY(management::SetPassword(path_, user, password));
  Result<basic::AuthMap> users = basic::LoadBasicAuthFromFileOrEmpty(path_);
  if (!users) return Errorf("local-auth: failed to reload credentials file %q after write: %w", path_, users.error());
  // Swapped whole: a request being authenticated keeps the map it read.
  handler_->SetAuthMap(std::move(*users));
  return Ok();
}

Result<std::shared_ptr<LiveStore>> NewLiveStore(std::string_view path, const brinmor::auth::http::basic::ServerConfig& config,
                                                brinmor::auth::http::basic::Options options) {
  Result<std::string> expanded = ExpandUsersFilePath(path);
  if (!expanded) return Errorf("failed to expand htpasswd file path %q: %w", std::string(path), expanded.error());
  Result<basic::AuthMap> users = basic::LoadBasicAuthFromFileOrEmpty(*expanded);
  if (!users) return Errorf("local-auth: failed to load credentials file %q: %w", *expanded, users.error());
  basic::ServerConfig handler_config = config;
  handler_config.HTPasswdFile = *expanded;
  auto handler = basic::NewHandlerWithMap(std::move(*users), std::move(handler_config), std::move(options));
  return std::make_shared<LiveStore>(std::move(*expanded), std::move(handler));
}

}  // namespace brinmor::agent::management
