#include "auth/http/testing/users_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace brinmor::auth::http::testing {

namespace fs = std::filesystem;

UsersFile::UsersFile() : UsersFile(std::string("alice:") + kSecretHash + "\n") {}

UsersFile::UsersFile(const std::string& content, mode_t mode) {
  std::string tmpl = (fs::temp_directory_path() / "users-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  dir_ = tmpl;
  path_ = dir_ + "/users";
  std::ofstream(path_, std::ios::binary) << content;
  Chmod(mode);
}

UsersFile::~UsersFile() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void UsersFile::Chmod(mode_t mode) const { ::chmod(path_.c_str(), mode); }

}  // namespace brinmor::auth::http::testing
