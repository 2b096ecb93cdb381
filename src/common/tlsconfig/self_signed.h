#pragma once

#include <string>
#include <vector>

#include "common/tlsconfig/config_func.h"
#include "platform/base/result.h"
#include "platform/record/record.h"
#include "platform/tls/key_pair.h"
#include "platform/tls/self_signed.h"
#include "platform/tls/x509.h"

namespace brinmor::common::tlsconfig {

// The subject name of a certificate; each list may hold several values.
struct CertificateSubject {
  std::vector<std::string> Country;  // "c": country codes such as "DE"; not checked
  std::vector<std::string> Organization;  // "o"
  std::vector<std::string> OrganizationalUnit;  // "ou"
  std::vector<std::string> Locality;  // "l": towns or cities
  std::vector<std::string> Province;  // "st": states or provinces
  std::vector<std::string> StreetAddress;  // "street"
  std::vector<std::string> PostalCode;  // "postalcode"
  std::string SerialNumber;  // the subject's serial-number attribute, not the certificate's serial
  std::string CommonName;  // "cn"; TLS clients match the SAN names, not this

  bool IsZero() const;
  static const platform::record::Record<CertificateSubject>& Fields();
};

// Subject alternative names.
struct SANConfig {
  std::vector<std::string> DNSNames;  // the host names clients will check the certificate against
  std::vector<std::string> IPAddresses;  // IPv4 or IPv6 address texts

  bool IsZero() const;
  static const platform::record::Record<SANConfig>& Fields();
};

// The self-signed arm of a server TLS configuration.
struct SelfSignedConfig {
  CertificateSubject Subject;  // both subject and issuer, the certificate being self-signed
  SANConfig SAN;  // the names the certificate is valid for
  std::string Duration;  // validity from creation, as duration text ("2160h"); required
  bool IsCA = false;  // "ca": a CA certificate, which may also sign certificates
  int Bits = 0;  // RSA modulus size; required, at least 1024
  std::string CacheDirectory;  // folder of both files; empty means "."
  std::string Alias;           // base name of both files; empty means "self-signed"

  bool IsZero() const;
  static const platform::record::Record<SelfSignedConfig>& Fields();
};

// A self-signed certificate with its key, and a pool that trusts it.
struct SelfSignedKeyPair {
  platform::tls::KeyPair Certificate;
  platform::tls::CertPool Pool;
};

// The self-signed arm: none for an unset record. Otherwise it creates the folder, makes a new key
// and certificate on every call and writes them to <alias>.pem and <alias>.key there (replacing
// earlier files); the settings present that certificate. Blocks while the RSA key is generated.
TLSConfigResult NewSelfSignedTLSConfig(SelfSignedConfig config);

// The maker runs NewSelfSignedTLSConfig on the blocking pool.
TLSConfigFunc NewSelfSignedTLSConfigFunc(SelfSignedConfig config);

// A new RSA key of config.Bits bits and a certificate signed by it, valid from now for
// config.Duration, with a random positive 128-bit serial number and server authentication as
// its only extended use; certificate signing only for a CA.
Result<SelfSignedKeyPair> CreateSelfSignedKeyPair(const SelfSignedConfig& config);

// CreateSelfSignedKeyPair, then both files written (SaveTLSCertificateToFiles).
Result<SelfSignedKeyPair> CreateAndSaveSelfSignedKeyPair(const std::string& cert_path, const std::string& key_path,
                                                         const SelfSignedConfig& config);

namespace internal {

// The certificate's contents from the record (the key is added by the caller).
Result<platform::tls::SelfSignedOptions> ConvertConfigToX509CertificateTemplate(const SelfSignedConfig& config);

}  // namespace internal
}  // namespace brinmor::common::tlsconfig
