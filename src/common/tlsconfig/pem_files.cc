/*
 * Moves certificates and keys between PEM files and the TLS types. Loading reads the whole file,
 * splits it into blocks with DecodePEM and parses the DER of the blocks it needs; saving encodes
 * the blocks into one text and passes that to WriteFileAtomic in a single call. Pools go through
 * the FS interface, while certificates and key pairs are read straight from the host path.
 * Failures come back as Result or Status values.
 */
#include "common/tlsconfig/pem_files.h"

#include <algorithm>
#include <filesystem>

#include "platform/base/format.h"
#include "platform/tls/files.h"
#include "platform/tls/pem.h"

namespace brinmor::common::tlsconfig {

namespace {

using platform::tls::Certificate;
using platform::tls::CertPool;
using platform::tls::KeyPair;
using platform::tls::KeyType;
using platform::tls::PrivateKey;

// Lexical cleaning: "." elements and repeated or trailing separators dropped, ".." resolved
// where it can be; "" becomes ".".
std::string CleanPath(std::string_view path) {
  // lexically_normal keeps a trailing separator, so the loop drops it: "/tls/./a/../certs/"
  // becomes "/tls/certs/" and then "/tls/certs". The size check leaves the root "/" alone.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

class DirFileSystem : public FS {
 public:
  explicit DirFileSystem(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> ReadFile(const std::string& name) const override {
    // Names stay inside the folder: no absolute names and no way up.
    std::filesystem::path rel = std::filesystem::path(name).lexically_normal();
    // Normalizing moves any ".." it can't resolve to the front, so the first element tells enough:
    // "a/../../b" becomes "../b" and is refused, "a/../b" becomes "b" and passes. The empty test
    // must come first, because an empty path has no first element to dereference.
    if (name.empty() || rel.is_absolute() || *rel.begin() == "..")
      return Errorf("open %s: invalid argument", name);
    if (dir_ == ".") return platform::tls::ReadFile(rel.string());
    return platform::tls::ReadFile((std::filesystem::path(dir_) / rel).string());
  }

 private:
  std::string dir_;
};

void Wipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

}  // namespace

std::shared_ptr<const FS> DirFS(std::string dir) { return std::make_shared<DirFileSystem>(std::move(dir)); }

Result<CertPool> LoadCertPoolFromFile(const std::string& path) {
  // Splits the path so that both pool loaders share one route: "/tls/ca.pem" gives folder "/tls"
  // and name "ca.pem", a bare "ca.pem" gives folder ".".
  std::filesystem::path clean(CleanPath(path));
  std::string dir = clean.parent_path().string();
  auto fsys = DirFS(dir.empty() ? "." : dir);
  return LoadCertPoolFromFS(fsys.get(), clean.filename().string());
}

Result<CertPool> LoadCertPoolFromFS(const FS* fsys, const std::string& name) {
  if (fsys == nullptr) return Error("filesystem is nil");
  BRINMOR_TRY_ASSIGN(std::string pem, fsys->ReadFile(name));
  CertPool pool;
  // A file that adds no certificate is an error, so callers don't receive an empty pool.
  if (pool.AppendPEM(pem) == 0) return Errorf("failed to append certificates from PEM file: %s", name);
  return pool;
}

Result<Certificate> LoadX509CertFromFile(const std::string& path) {
  const std::string clean = CleanPath(path);
  BRINMOR_TRY_ASSIGN(std::string pem, platform::tls::ReadFile(clean));
  auto blocks = platform::tls::DecodePEM(pem);
  // Undecodable text and a file without blocks end in the same message; the decoder's own error is
  // dropped.
  if (!blocks.has_value() || blocks->empty()) return Errorf("failed to decode PEM block from %s", clean);
  return Certificate::ParseDER(blocks->front().Bytes);
}

namespace internal {

Status SaveBlocksToPEMFile(const std::string& path, mode_t mode, std::string_view block_type,
                           const std::vector<std::vector<uint8_t>>& blocks) {
  std::string text;
  for (const auto& der : blocks) {
    std::string block = platform::tls::EncodePEM(block_type, der);
    text += block;
    Wipe(block);
  }
  Status written = platform::tls::WriteFileAtomic(CleanPath(path), text, mode);
  // The status is held back so that the text, which may contain a private key, is overwritten
  // after a failed write too.
  Wipe(text);
  return written;
}

Result<PrivateKey> ParsePrivateKey(platform::net::Bytes der) {
  // The encoding is found by trying each parser in turn; the PEM label is not consulted. Once PKCS
  // #8 parses, the answer is final: an Ed25519 key gets its own error instead of going on to SEC
  // 1.
  if (auto rsa = PrivateKey::ParsePKCS1(der); rsa.has_value()) return *rsa;
  if (auto key = PrivateKey::ParsePKCS8(der); key.has_value()) {
    if (key->Type() == KeyType::kRSA || key->Type() == KeyType::kECDSA) return *key;
    return Error("found unknown private key type in PKCS#8 wrapping");
  }
  if (auto ec = PrivateKey::ParseSEC1(der); ec.has_value()) return *ec;
  return Error("failed to parse private key");
}

}  // namespace internal

Status SaveTLSCertificateToFiles(const KeyPair& cert, const std::string& cert_path, const std::string& key_path) {
  // Checked before the first write, so a pair without certificates leaves both files as they were.
  if (cert.Chain.empty()) return Error("tls certificate has no certificate to save");
  std::vector<std::vector<uint8_t>> chain;
  chain.reserve(cert.Chain.size());
  for (const auto& c : cert.Chain) chain.push_back(c.DER());
  BRINMOR_TRY(internal::SaveBlocksToPEMFile(cert_path, 0644, "CERTIFICATE", chain));
  BRINMOR_TRY_ASSIGN(std::vector<uint8_t> der, cert.Key.MarshalPKCS8());
  std::vector<std::vector<uint8_t>> key_blocks{std::move(der)};
  Status written = internal::SaveBlocksToPEMFile(key_path, 0600, "PRIVATE KEY", key_blocks);
  std::fill(key_blocks.front().begin(), key_blocks.front().end(), 0);
  return written;
}

Result<KeyPair> LoadKeyPairAndCertsFromFile(const std::string& path) {
  BRINMOR_TRY_ASSIGN(std::string pem, platform::tls::ReadFile(path));
  auto blocks = platform::tls::DecodePEM(pem);
  // Done before the result is checked, so the text is overwritten on a decoding failure as well.
  Wipe(pem);
  if (!blocks.has_value()) return Errorf("failed to decode PEM blocks in %q: %w", path, blocks.error());
  KeyPair out;
  for (auto& block : *blocks) {
    // Every block of another type is taken for a private key, so an unrelated block such as "DH
    // PARAMETERS" fails the whole load.
    if (block.Type == "CERTIFICATE") {
      auto cert = Certificate::ParseDER(block.Bytes);
      if (!cert.has_value()) return Errorf("failed to parse certificate in %q: %w", path, cert.error());
      out.Chain.push_back(std::move(*cert));
    } else {
      auto key = internal::ParsePrivateKey(block.Bytes);
      // The DER bytes are cleared before the error check, which covers keys that fail to parse.
      std::fill(block.Bytes.begin(), block.Bytes.end(), 0);
      if (!key.has_value()) return Errorf("failure reading private key from %q: %w", path, key.error());
      out.Key = std::move(*key);
    }
  }
  if (out.Chain.empty()) return Errorf("no certificate found in \"%s\"", path);
  if (!out.Key.IsValid()) return Errorf("no private key found in \"%s\"", path);
  return out;
}

}  // namespace brinmor::common::tlsconfig
