#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/net/ip.h"

struct x509_st;  // OpenSSL's X509

namespace brinmor::platform::tls {

// Key usages of a certificate (RFC 5280 4.2.1.3).
enum class KeyUsage : uint32_t {
  kDigitalSignature = 1 << 0,
  kContentCommitment = 1 << 1,
  kKeyEncipherment = 1 << 2,
  kDataEncipherment = 1 << 3,
  kKeyAgreement = 1 << 4,
  kCertSign = 1 << 5,
  kCRLSign = 1 << 6,
};

// A parsed X.509 certificate. Immutable; copies share it.
class Certificate {
 public:
  Certificate() = default;

  static Result<Certificate> ParseDER(net::Bytes der);
  // Every "CERTIFICATE" block of PEM text, in order; other blocks are skipped. No certificate
  // at all is an error.
  static Result<std::vector<Certificate>> ParsePEM(std::string_view pem);

  bool IsValid() const { return cert_ != nullptr; }
  std::vector<uint8_t> DER() const;
  // One "CERTIFICATE" PEM block.
  std::string PEM() const;
  // The public key as a DER SubjectPublicKeyInfo.
  std::vector<uint8_t> PublicKeyDER() const;

  // Names in RFC 2253 form ("CN=example.org,O=Example").
  std::string Subject() const;
  std::string Issuer() const;
  std::string CommonName() const;
  std::vector<std::string> DNSNames() const;
  std::vector<net::IP> IPAddresses() const;
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  // The serial number in decimal.
  std::string SerialNumber() const;
  bool IsCA() const;
  bool HasKeyUsage(KeyUsage usage) const;
  bool HasServerAuth() const;
  bool HasClientAuth() const;

  // Whether the certificate is for host: a DNS name (with "*." wildcards for one label) or an
  // IP address, from the subject alternative names.
  Status VerifyHostname(std::string_view host) const;

  bool operator==(const Certificate& other) const;

  // For the packages that talk to OpenSSL themselves; the certificate stays owned here.
  x509_st* Native() const { return cert_.get(); }
  // Takes one reference to cert.
  static Certificate FromNative(x509_st* cert);

 private:
  std::shared_ptr<x509_st> cert_;
};

// A set of trusted certificates: roots for a client, client CAs for a server. A value.
class CertPool {
 public:
  void Add(Certificate cert) { certs_.push_back(std::move(cert)); }
  // Adds every certificate of PEM text that parses; the number added.
  size_t AppendPEM(std::string_view pem);
  const std::vector<Certificate>& Certificates() const { return certs_; }
  bool Empty() const { return certs_.empty(); }

 private:
  std::vector<Certificate> certs_;
};

}  // namespace brinmor::platform::tls
