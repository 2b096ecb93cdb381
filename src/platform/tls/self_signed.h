#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"
#include "platform/tls/key.h"
#include "platform/tls/key_pair.h"

namespace brinmor::platform::tls {

// The subject name of a certificate; each list may hold several values.
struct CertificateSubject {
  std::vector<std::string> Country;  // C: country codes ("DE")
  std::vector<std::string> Organization;  // O
  std::vector<std::string> OrganizationalUnit;  // OU
  std::vector<std::string> Locality;  // L: towns or cities
  std::vector<std::string> Province;  // ST: states or provinces
  std::vector<std::string> StreetAddress;  // street
  std::vector<std::string> PostalCode;  // postalCode
  std::string SerialNumber;  // the subject's serial-number attribute
  std::string CommonName;  // CN; none when empty
};

// A certificate extension given as its DER value (the contents of extnValue).
struct CertificateExtension {
  std::string Oid;  // dotted form: "1.3.6.1.5.5.7.1.31"
  bool Critical = false;  // clients that do not know Oid must refuse the certificate
  std::vector<uint8_t> Value;  // any DER; written as given, not checked
};

struct SelfSignedOptions {
  CertificateSubject Subject;  // both subject and issuer: the certificate signs itself
  std::vector<std::string> DnsNames;  // subject alternative names of DNS type
  std::vector<net::IP> IpAddresses;  // subject alternative names of IP type
  // Valid from now for this long; must be positive.
  Duration Validity;
  // A CA certificate may sign others (key usage certificate signing); a leaf may not.
  bool IsCa = false;
  // Extended key usages.
  bool ServerAuth = true;
  bool ClientAuth = false;
  // Further extensions, added after the standard ones.
  std::vector<CertificateExtension> Extensions;
  // The key to certify; a new ECDSA P-256 key when none.
  std::optional<PrivateKey> Key;
};

// A certificate signed by its own key, with a random positive 128-bit serial number, valid
// from now for the validity. Key usage: digital signature (and key encipherment for RSA keys),
// plus certificate signing for a CA.
Result<KeyPair> CreateSelfSigned(const SelfSignedOptions& options);

}  // namespace brinmor::platform::tls
