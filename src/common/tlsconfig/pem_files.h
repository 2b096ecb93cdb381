#pragma once

// Reading and writing certificates and keys as PEM files. Every routine here blocks on the file
// system.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/tls/key.h"
#include "platform/tls/key_pair.h"
#include "platform/tls/x509.h"

namespace brinmor::common::tlsconfig {

// A read-only file system: files by name within it.
class FS {
 public:
  virtual ~FS() = default;
  virtual Result<std::string> ReadFile(const std::string& name) const = 0;
};

// The files below one folder of the host.
std::shared_ptr<const FS> DirFS(std::string dir);

// The CA certificates of a PEM bundle.
Result<platform::tls::CertPool> LoadCertPoolFromFile(const std::string& path);
Result<platform::tls::CertPool> LoadCertPoolFromFS(const FS* fsys, const std::string& name);

// The first PEM block of the file, whatever its type, parsed as a certificate.
Result<platform::tls::Certificate> LoadX509CertFromFile(const std::string& path);

// The chain as "CERTIFICATE" blocks to cert_path (mode 0644), then the key as one PKCS #8
// "PRIVATE KEY" block to key_path (mode 0600). Each file is replaced through a temporary file
// and a rename, so it gets exactly its mode, also over an existing file.
Status SaveTLSCertificateToFiles(const platform::tls::KeyPair& cert, const std::string& cert_path,
                                 const std::string& key_path);

// One PEM file holding a certificate chain and its private key, in any order. The key is not
// checked against the certificate.
Result<platform::tls::KeyPair> LoadKeyPairAndCertsFromFile(const std::string& path);

namespace internal {

// Writes each DER block as a PEM block of block_type, in order, replacing path.
Status SaveBlocksToPEMFile(const std::string& path, mode_t mode, std::string_view block_type,
                           const std::vector<std::vector<uint8_t>>& blocks);

// A PKCS #1 RSA key, a PKCS #8 RSA or ECDSA key, or a SEC 1 EC key.
Result<platform::tls::PrivateKey> ParsePrivateKey(platform::net::Bytes der);

}  // namespace internal
}  // namespace brinmor::common::tlsconfig
