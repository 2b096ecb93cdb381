#pragma once

// A users file in a folder of its own, removed with the value.

#include <sys/types.h>

#include <string>

namespace brinmor::auth::http::testing {

// bcrypt at cost 4 of "secret".
inline constexpr const char* kSecretHash = "$2b$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";

class UsersFile {
 public:
  // Holds "alice:<kSecretHash>" unless content is given.
  UsersFile();
  explicit UsersFile(const std::string& content, mode_t mode = 0600);
  ~UsersFile();
  UsersFile(const UsersFile&) = delete;
  UsersFile& operator=(const UsersFile&) = delete;

  const std::string& Path() const { return path_; }
  void Chmod(mode_t mode) const;

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace brinmor::auth::http::testing
