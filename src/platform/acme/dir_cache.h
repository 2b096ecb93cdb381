#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::platform::acme {

namespace asio = boost::asio;

// A cache of named entries, one file each, directly in a folder. Entries hold keys, so every
// write goes through a temporary file (mode 0600) and a rename: a reader sees the old or the new
// content, never a part. Writing recreates the folder (mode 0700) when it is missing. File work
// runs on the blocking pool; when the context ends first the call returns its error.
class DirCache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // The entry's content; none when it does not exist (a cache miss).
  asio::awaitable<Result<std::optional<std::string>>> Get(Context ctx, std::string name) const;
  asio::awaitable<Status> Put(Context ctx, std::string name, std::string data) const;

 private:
  std::string dir_;
};

}  // namespace brinmor::platform::acme
