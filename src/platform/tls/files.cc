/*
 * Reads whole files and replaces them atomically, and stores certificates and private keys as PEM
 * on top of that. Saving a key pair writes the certificate chain first and the key second, each
 * through the same temporary file, sync and rename. System call failures come back as errors that
 * name the path and carry the errno text.
 */
#include "platform/tls/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "platform/base/defer.h"
#include "platform/base/format.h"

namespace brinmor::platform::tls {

namespace {
std::string Errno() { return std::strerror(errno); }

// Lowercases the first letter only if the second is not uppercase: "Permission denied" becomes
// "permission denied", while a word that starts with two capitals stays as it is.
std::string Lower(std::string s) {
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) && !std::isupper(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}
}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, Lower(Errno()));
  Defer close_fd([fd] { ::close(fd); });
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read %s: %s", path, Lower(Errno()));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = (dir / Sprintf(".%s.tmp-%x", target.filename().string(), rd())).string();
    // O_EXCL refuses a name that already exists, so another writer's temporary file is never
    // reused; EEXIST leads to a new random name, up to 16 tries.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Errorf("create temporary file for %s: %s", path, Lower(Errno()));
  }
  if (fd < 0) return Errorf("create temporary file for %s: %s", path, Lower(Errno()));
  bool done = false;
  // Captures by reference, so it acts on the values of fd and done at return: every early exit
  // below closes and removes the temporary file.
  Defer cleanup([&] {
    if (fd >= 0) ::close(fd);
    if (!done) ::unlink(tmp.c_str());
  });
  // The process's mask filters the mode given to open but not this one, and the file is still
  // empty here.
  if (::fchmod(fd, mode) != 0) return Errorf("chmod %s: %s", tmp, Lower(Errno()));
  // A write may take only part of the data: if 4 of 10 bytes go out, the next call starts at
  // offset 4 with 6 left.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write %s: %s", tmp, Lower(Errno()));
    }
    off += static_cast<size_t>(n);
  }
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return Errorf("sync %s: %s", tmp, Lower(Errno()));
  int rc = ::close(fd);
  // Reset even when close failed, so that cleanup does not close a descriptor number that another
  // thread may have been given since.
  fd = -1;
  if (rc != 0) return Errorf("close %s: %s", tmp, Lower(Errno()));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Errorf("rename %s to %s: %s", tmp, path, Lower(Errno()));
  done = true;
  return Ok();
}

Status WriteCertificates(const std::string& path, const std::vector<Certificate>& chain) {
  std::string pem;
  for (const auto& c : chain) pem += c.PEM();
  return WriteFileAtomic(path, pem, 0644);
}

Status WritePrivateKey(const std::string& path, const PrivateKey& key) {
  BRINMOR_TRY_ASSIGN(std::string pem, key.PEM());
  Status st = WriteFileAtomic(path, pem, 0600);
  std::fill(pem.begin(), pem.end(), '\0');
  return st;
}

Status SaveKeyPair(const KeyPair& pair, const std::string& cert_path, const std::string& key_path) {
  if (pair.Chain.empty()) return Errorf("tls certificate has no certificate to save");
  BRINMOR_TRY(WriteCertificates(cert_path, pair.Chain));
  return WritePrivateKey(key_path, pair.Key);
}

}  // namespace brinmor::platform::tls
