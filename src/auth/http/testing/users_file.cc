/*
 * Writes a users file into a temporary folder, by default with the single user alice.
 */
#include "auth/http/testing/users_file.h"

#include <sys/stat.h>

namespace brinmor::auth::http::testing {

UsersFile::UsersFile() : UsersFile(std::string("alice:") + kSecretHash + "\n") {}

// dir_ is declared before path_, so the folder exists first.
UsersFile::UsersFile(const std::string& content, mode_t mode) : path_(dir_.Write("users", content, mode)) {}

void UsersFile::Chmod(mode_t mode) const { ::chmod(path_.c_str(), mode); }

}  // namespace brinmor::auth::http::testing
