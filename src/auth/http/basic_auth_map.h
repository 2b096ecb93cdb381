#pragma once

// Users and their bcrypt hashes: the users file (one "name:hash" line a user) and its readers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::auth::http::basic {

inline constexpr Sentinel ErrMalformedLine{"malformed basic auth line"};
// The users file is not there; the error's text names the path.
inline constexpr Sentinel ErrFileNotExist{"file does not exist"};
// A line that does not fit with its line feed into kMaxLineBytes.
inline constexpr Sentinel ErrLineTooLong{"basic auth line too long"};
// The password is not the one the hash was made from.
inline constexpr Sentinel ErrMismatchedHashAndPassword{"hashedPassword is not the hash of the given password"};
// The hash is not a bcrypt hash ($2a$, $2b$ or $2y$), or the library refused it.
inline constexpr Sentinel ErrNotBcryptHash{"hash is not a usable bcrypt hash"};

// bcrypt reads no further than this many bytes of a password.
inline constexpr size_t kMaxBcryptPasswordBytes = 72;
// A longer password: the library would cut it silently and store the hash of another one.
inline constexpr Sentinel ErrPasswordTooLong{"password length exceeds 72 bytes"};

inline constexpr size_t kMaxLineBytes = 64 * 1024;
// The cost of the hashes this system makes.
inline constexpr int kBcryptCost = 10;

struct BasicAuthPair {
  std::string User;            // the name before the ":" of the users-file line
  std::string HashedPassword;  // a bcrypt hash ($2a$, $2b$ or $2y$); anything else never matches

  // Ok when password matches; else ErrMismatchedHashAndPassword or ErrNotBcryptHash. Blocks for
  // one bcrypt computation.
  Status VerifyPassword(std::string_view password) const;
};

// A bcrypt hash ("$2b$10$...") of password at kBcryptCost; ErrPasswordTooLong beyond
// kMaxBcryptPasswordBytes. Blocks.
Result<BasicAuthPair> NewBasicAuthPairWithPlainPassword(std::string user, std::string_view password);

// User names to their pairs. A map handed to a handler is never changed afterwards.
class AuthMap {
 public:
  bool UserExists(std::string_view user) const;
  // True when the password matches; false with no error for an unknown user, after a comparison
  // with a fixed hash so that the time taken does not tell which users exist; the comparison's
  // error for a known user whose password does not match. Blocks.
  Result<bool> Authenticate(std::string_view user, std::string_view password) const;
  void AddUserWithHashedPassword(std::string user, std::string hash);

  size_t size() const { return users_.size(); }
  bool empty() const { return users_.empty(); }
  // In user-name order.
  std::map<std::string, BasicAuthPair, std::less<>>::const_iterator begin() const { return users_.begin(); }
  std::map<std::string, BasicAuthPair, std::less<>>::const_iterator end() const { return users_.end(); }

 private:
  std::map<std::string, BasicAuthPair, std::less<>> users_;
};

// Lines of at most kMaxLineBytes with their line feed; a carriage return before the line feed
// is dropped.
class LineScanner {
 public:
  // Reads up to n bytes into buf; 0 at the end.
  using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;
  explicit LineScanner(ReadFunc read) : read_(std::move(read)) {}
  explicit LineScanner(std::istream& in);

  // The next line into Text(); false at the end or on an error (then Err()).
  bool Scan();
  const std::string& Text() const { return line_; }
  // Empty at the end of the input.
  const Error& Err() const { return err_; }

 private:
  bool Fill();

  ReadFunc read_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::string line_;
  Error err_;
};

// The strict reader: "~" expanded, the path cleaned, the mode exactly 0600 or 0400, every line
// well formed. Blocks.
Result<AuthMap> LoadBasicAuthFromFile(std::string_view path);
// As LoadBasicAuthFromFile, but a missing file gives an empty map.
Result<AuthMap> LoadBasicAuthFromFileOrEmpty(std::string_view path);
// The lenient readers: lines that do not split are skipped, a read error ends the map.
AuthMap LoadBasicAuthFromReader(std::istream& in);
AuthMap LoadBasicAuthFromScanner(LineScanner& scanner);

namespace internal {
// The ten-character symbolic form of a mode ("-rw-r--r--", "drwxr-x---").
std::string SymbolicMode(uint32_t mode);
// bcrypt comparisons made by this process, the dummy one for unknown users included.
uint64_t BcryptComparisons();
}  // namespace internal

}  // namespace brinmor::auth::http::basic
