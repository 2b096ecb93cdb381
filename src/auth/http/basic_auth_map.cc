/*
 * Loads users and bcrypt hashes from text and checks passwords against them. LineScanner cuts the
 * input into bounded lines, ParseLine splits each into a name and a hash, and AuthMap keeps the
 * pairs by name. The file loader stops at the first bad line, while the stream loader skips it.
 * Hashes are not examined on loading: an unusable one shows up as an error from Compare, through
 * which each password check passes.
 */
#include "auth/http/basic_auth_map.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "common/util/home.h"
#include "common/util/os_error.h"
#include "common/util/path.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::auth::http::basic {

namespace {

// The hash that an unknown user's password is compared with (the hash of a password nobody
// is given), so that a refusal costs the same time whether or not the user exists.
constexpr std::string_view kDummyHash = "$2b$10$uBPsMq8LzTC6vFokMb/rzennZe/plRGgEB5.eHmHa.CuBKM2tEjDe";

// Relaxed order is enough, as this is a plain count that guards no other data.
std::atomic<uint64_t> comparisons{0};

bool IsBcrypt(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// crypt_rn over a setting (a salt, or a whole hash to compare with); nullopt when refused.
std::optional<std::string> Crypt(std::string_view password, const std::string& setting) {
  // The library reads C strings: a password with a NUL would be cut there.
  if (password.find('\0') != std::string_view::npos) return std::nullopt;
  // The structure is tens of kilobytes, so it goes on the heap; make_unique also zeroes it, as the
  // library wants before first use.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // Failure comes back as null or as a string that starts with "*", which no valid hash does.
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

Status Compare(std::string_view hash, std::string_view password) {
  comparisons.fetch_add(1, std::memory_order_relaxed);
  // Must come before Crypt, which would accept other schemes the library knows, such as $6$.
  if (!IsBcrypt(hash)) return Error(ErrNotBcryptHash);
  // The stored hash doubles as the setting: the library takes prefix, cost and salt from its front
  // and returns a whole hash to compare. A password with a NUL also ends in ErrNotBcryptHash,
  // since Crypt gives nullopt for it.
  auto computed = Crypt(password, std::string(hash));
  if (!computed) return Error(ErrNotBcryptHash);
  // The sizes are compared first because CRYPTO_memcmp reads hash.size() bytes from both sides;
  // its time does not depend on where they differ.
  if (computed->size() != hash.size() || CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) != 0)
    return Error(ErrMismatchedHashAndPassword);
  return {};
}

// (user, hash) of a line that is not ignorable; nullopt when it does not split. `ignored` is set
// for blank and comment lines.
std::optional<BasicAuthPair> ParseLine(std::string_view raw, bool& ignored) {
  std::string_view line = TrimSpace(raw);
  ignored = line.empty() || line.front() == '#';
  if (ignored) return std::nullopt;
  size_t colon = line.find(':');
  // The first colon splits, so "al:h:x" gives "al" and "h:x"; ":h", "al:" and "al" are refused.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) return std::nullopt;
  return BasicAuthPair{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
}

Result<std::string> ExpandHome(std::string_view path) {
  if (!path.starts_with('~')) return common::util::internal::CleanPath(path);
  BRINMOR_TRY_ASSIGN(std::string home, common::util::HomeDir());
  return common::util::internal::CleanPath(home + "/" + std::string(path.substr(1)));
}

}  // namespace

Status BasicAuthPair::VerifyPassword(std::string_view password) const { return Compare(HashedPassword, password); }

Result<BasicAuthPair> NewBasicAuthPairWithPlainPassword(std::string user, std::string_view password) {
  if (password.size() > kMaxBcryptPasswordBytes) return Error(ErrPasswordTooLong);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws its own, so equal passwords get different
  // hashes.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr)
    return Errorf("failed to make a bcrypt salt: %s", std::string(std::strerror(errno)));
  auto hash = Crypt(password, salt);
  if (!hash) return Error("failed to hash the password");
  return BasicAuthPair{std::move(user), std::move(*hash)};
}

bool AuthMap::UserExists(std::string_view user) const { return users_.find(user) != users_.end(); }

Result<bool> AuthMap::Authenticate(std::string_view user, std::string_view password) const {
  auto it = users_.find(user);
  // The result is dropped, so even a matching password gives false. The fixed hash has cost 10
  // like kBcryptCost; change both together or the times drift apart.
  if (it == users_.end()) {
    (void)Compare(kDummyHash, password);
    return false;
  }
  BRINMOR_TRY(it->second.VerifyPassword(password));
  return true;
}

void AuthMap::AddUserWithHashedPassword(std::string user, std::string hash) {
  // Copies the name into the pair before the next line moves it into the key. A name added again
  // replaces the earlier hash.
  BasicAuthPair pair{user, std::move(hash)};
  users_.insert_or_assign(std::move(user), std::move(pair));
}

// Keeps a reference to the stream, which must outlive the scanner. A short read at the end sets
// failbit but not badbit, so the last bytes still come through gcount.
LineScanner::LineScanner(std::istream& in)
    : read_([&in](char* buf, size_t n) -> Result<size_t> {
        in.read(buf, static_cast<std::streamsize>(n));
        if (in.bad()) return Error("read error");
        return static_cast<size_t>(in.gcount());
      }) {}

bool LineScanner::Fill() {
  if (eof_ || err_) return false;
  // Drops the consumed front so the buffer stays small; this shifts offsets, which is why Scan
  // searches again after each call.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[4096];
  auto n = read_(chunk, sizeof chunk);
  if (!n) {
    err_ = n.error();
    return false;
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, *n);
  return true;
}

bool LineScanner::Scan() {
  for (;;) {
    size_t lf = buf_.find('\n', pos_);
    if (lf != std::string::npos) {
      // The line feed counts: one at offset 65535 from the line's start makes 65536 bytes and
      // fits, one at 65536 does not.
      if (lf - pos_ + 1 > kMaxLineBytes) break;
      line_.assign(buf_, pos_, lf - pos_);
      pos_ = lf + 1;
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      return true;
    }
    // Without a line feed in this many bytes the line cannot fit, so reading stops here and the
    // buffer stays bounded.
    if (buf_.size() - pos_ >= kMaxLineBytes) break;
    if (!Fill()) {
      // After a read error the partial line is withheld; at the end of input only leftover bytes
      // make one more line.
      if (err_ || pos_ == buf_.size()) return false;
      // The last line, without a line feed.
      line_.assign(buf_, pos_);
      pos_ = buf_.size();
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      return true;
    }
  }
  // pos_ has not moved, so a further Scan runs into the same line and fails again.
  err_ = Error(ErrLineTooLong);
  return false;
}

AuthMap LoadBasicAuthFromScanner(LineScanner& scanner) {
  AuthMap users;
  // Scanning errors are not reported here; a caller that owns the scanner can ask its Err()
  // afterwards.
  while (scanner.Scan()) {
    bool ignored = false;
    auto pair = ParseLine(scanner.Text(), ignored);
    if (pair) users.AddUserWithHashedPassword(std::move(pair->User), std::move(pair->HashedPassword));
  }
  return users;
}

AuthMap LoadBasicAuthFromReader(std::istream& in) {
  LineScanner scanner(in);
  return LoadBasicAuthFromScanner(scanner);
}

Result<AuthMap> LoadBasicAuthFromFile(std::string_view path) {
  BRINMOR_TRY_ASSIGN(std::string clean, ExpandHome(path));
  int fd = ::open(clean.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = common::util::internal::PathError("open", clean, errno);
    if (errno == ENOENT) return Error::Wrap(err.Message(), {Error(ErrFileNotExist)});
    return err;
  }
  bool closed = false;
  // Covers the early returns. The flag is set before the explicit close below, since a second
  // close could hit a descriptor reused by another thread.
  Defer close_fd([&] {
    if (!closed) ::close(fd);
  });
  struct stat st {};
  // Asks the open descriptor and not the path, so the mode checked belongs to the file that is
  // read.
  if (::fstat(fd, &st) != 0) return common::util::internal::PathError("stat", clean, errno);
  const mode_t mode = st.st_mode;
  // Compares the whole mode, type and special bits included: a folder, 04600 and even 0000 are
  // refused.
  if (mode != (S_IFREG | 0600) && mode != (S_IFREG | 0400))
    return Errorf("error: basic auth file permissions are too open %v for %s, should be 0600 or 0400",
                  internal::SymbolicMode(mode), clean);

  LineScanner scanner([fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Error(std::strerror(errno));
    }
  });
  AuthMap users;
  Error parse_err;
  int number = 0;
  while (scanner.Scan()) {
    // Counts ignored lines too, so the number in an error matches the one an editor shows.
    ++number;
    bool ignored = false;
    auto pair = ParseLine(scanner.Text(), ignored);
    if (ignored) continue;
    if (!pair) {
      parse_err = Errorf("line %d: %w", number, Error(ErrMalformedLine));
      break;
    }
    users.AddUserWithHashedPassword(std::move(pair->User), std::move(pair->HashedPassword));
  }
  if (!parse_err && scanner.Err()) parse_err = scanner.Err();

  closed = true;
  if (::close(fd) != 0) return Errorf("failed to close basic auth file %s: %w", clean, common::util::internal::PathError("close", clean, errno));
  if (parse_err) return Errorf("failed to parse basic auth file %s: %w", clean, parse_err);
  return users;
}

Result<AuthMap> LoadBasicAuthFromFileOrEmpty(std::string_view path) {
  auto users = LoadBasicAuthFromFile(path);
  if (!users && users.error().Is(ErrFileNotExist)) return AuthMap();
  return users;
}

namespace internal {

std::string SymbolicMode(uint32_t mode) {
  std::string out(10, '-');
  switch (mode & S_IFMT) {
    case S_IFDIR: out[0] = 'd'; break;
    case S_IFLNK: out[0] = 'l'; break;
    case S_IFIFO: out[0] = 'p'; break;
    case S_IFSOCK: out[0] = 's'; break;
    case S_IFCHR: out[0] = 'c'; break;
    case S_IFBLK: out[0] = 'b'; break;
    default: break;
  }
  const char* rwx = "rwxrwxrwx";
  // Walks from owner read (bit 8) to others' execute (bit 0): 0640 is 110 100 000 and gives
  // "rw-r-----".
  for (int i = 0; i < 9; ++i)
    if (mode & (1u << (8 - i))) out[1 + i] = rwx[i];
  // Shares the execute slot, so it must run after the loop: 04755 turns "x" into "s", 04600 turns
  // "-" into "S".
  auto special = [&out](size_t at, bool set, char lower, char upper) {
    if (set) out[at] = out[at] == '-' ? upper : lower;
  };
  special(3, mode & S_ISUID, 's', 'S');
  special(6, mode & S_ISGID, 's', 'S');
  special(9, mode & S_ISVTX, 't', 'T');
  return out;
}

uint64_t BcryptComparisons() { return comparisons.load(std::memory_order_relaxed); }

}  // namespace internal

}  // namespace brinmor::auth::http::basic
