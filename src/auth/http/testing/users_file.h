#pragma once

// A users file in a folder of its own, removed with the value.

#include <sys/types.h>

#include <string>

#include "platform/base/testing/temp_dir.h"

namespace brinmor::auth::http::testing {

// bcrypt at cost 4 of "secret".
inline constexpr const char* kSecretHash = "$2b$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";

class UsersFile {
 public:
  // Holds "alice:<kSecretHash>" unless content is given.
  UsersFile();
  explicit UsersFile(const std::string& content, mode_t mode = 0600);

  const std::string& Path() const { return path_; }
  void Chmod(mode_t mode) const;

 private:
  brinmor::testing::TempDir dir_{"users"};
  std::string path_;
};

}  // namespace brinmor::auth::http::testing
