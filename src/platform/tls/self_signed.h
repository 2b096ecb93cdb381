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
  std::vector<std::string> country;
  std::vector<std::string> organization;
  std::vector<std::string> organizational_unit;
  std::vector<std::string> locality;
  std::vector<std::string> province;
  std::vector<std::string> street_address;
  std::vector<std::string> postal_code;
  std::string serial_number;  // the subject's serial-number attribute
  std::string common_name;
};

// A certificate extension given as its DER value (the contents of extnValue).
struct CertificateExtension {
  std::string oid;  // dotted form: "1.3.6.1.5.5.7.1.31"
  bool critical = false;
  std::vector<uint8_t> value;
};

struct SelfSignedOptions {
  CertificateSubject subject;
  std::vector<std::string> dns_names;
  std::vector<net::IP> ip_addresses;
  // Valid from now for this long; must be positive.
  Duration validity;
  // A CA certificate may sign others (key usage certificate signing); a leaf may not.
  bool is_ca = false;
  // Extended key usages.
  bool server_auth = true;
  bool client_auth = false;
  // Further extensions, added after the standard ones.
  std::vector<CertificateExtension> extensions;
  // The key to certify; a new ECDSA P-256 key when none.
  std::optional<PrivateKey> key;
};

// A certificate signed by its own key, with a random positive 128-bit serial number, valid
// from now for the validity. Key usage: digital signature (and key encipherment for RSA keys),
// plus certificate signing for a CA.
Result<KeyPair> CreateSelfSigned(const SelfSignedOptions& options);

}  // namespace brinmor::platform::tls
