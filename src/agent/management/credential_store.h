#pragma once

// The management console's local administrator accounts: a users file on disk (one
// "name:bcrypt-hash" line a user, sorted, mode 0600) and HTTP Basic authentication against a
// live copy of it. The running agent changes the file only through LiveStore::SetPassword; the
// commands that run without an agent use the free SetPassword.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/http/basic_config.h"
#include "auth/http/basic_handler.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace brinmor::agent::management {

// The users file of the local console when `local-auth.htpasswd-file` is empty.
inline constexpr std::string_view kDefaultUsersFile = "~/.config/quarn/brinmor/htpasswd";

// The folder of a cleaned path; "." for a bare file name.
std::string FolderOf(const std::string& path);
// mkdir -p with mode 0700 for the folders it makes (the users file's and what sits beside it);
// existing folders keep their mode.
Status MakePrivateFolders(const std::string& dir);

// The longest user name the file takes.
inline constexpr size_t kMaxUserNameBytes = 256;

// A user name the file can hold and read back as itself: not empty, no white space at either end,
// no "#" first (a comment), no ":" or control character (either would change what the line
// means), at most kMaxUserNameBytes. Fails with the reason.
Status CheckUserName(std::string_view user);

// Adds user or replaces its password in the users file at path ("~" is the home folder): the
// folder is made (0700) when missing, the old file is read leniently (comments and malformed
// lines dropped), and the new content replaces it through a temporary file and a rename, mode
// 0600, users in ascending byte order. A refused user name or a password bcrypt cannot take
// (over 72 bytes) leaves the file as it was. Blocks.
Status SetPassword(std::string_view path, std::string_view user, std::string_view password);

class LiveStore {
 public:
  // Use NewLiveStore.
  LiveStore(std::string path, std::unique_ptr<brinmor::auth::http::basic::Handler> handler);

  // The users file with "~" expanded.
  const std::string& Path() const { return path_; }
  // Whether the live map holds a user; reads the map without a lock.
  bool HasUsers() const;
  // The Basic-auth middleware over the live map (401 with the realm, 429 while locked out).
  platform::http::HandlerPtr Wrap(platform::http::HandlerPtr next) const;
  // SetPassword on the store's file, then the file read back strictly and swapped in whole; a
  // failure at any step leaves the live map as it was. Serialised between callers. Blocks.
  Status SetPassword(std::string_view user, std::string_view password);

 private:
  std::string path_;
  std::unique_ptr<brinmor::auth::http::basic::Handler> handler_;
  std::mutex mu_;
};

// Opens the store over the users file at path: a missing file is an empty store; an existing one
// must have mode 0600 or 0400 and every line well formed ("local-auth: failed to load credentials
// file %q: %w"). options reach the Basic-auth handler (its clock and pool, for tests). Blocks.
Result<std::shared_ptr<LiveStore>> NewLiveStore(std::string_view path, const brinmor::auth::http::basic::ServerConfig& config,
                                                brinmor::auth::http::basic::Options options = {});

}  // namespace brinmor::agent::management
