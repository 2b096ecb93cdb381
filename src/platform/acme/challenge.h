#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/tls/config.h"
#include "platform/tls/key.h"
#include "platform/tls/key_pair.h"

namespace brinmor::platform::acme {

// The ALPN protocol of TLS-ALPN-01 validation handshakes (RFC 8737).
inline constexpr std::string_view kALPNProto = "acme-tls/1";
// id-pe-acmeIdentifier: the critical extension of a TLS-ALPN-01 challenge certificate.
inline constexpr std::string_view kACMEIdentifierOID = "1.3.6.1.5.5.7.1.31";

// The TXT record name of a DNS-01 challenge: "_acme-challenge." and the domain ("*." dropped).
std::string DNS01RecordName(std::string_view domain);
// The TXT record value: base64url(SHA-256(key authorization)).
std::string DNS01RecordValue(std::string_view key_authorization);

// The self-signed certificate a TLS-ALPN-01 validation handshake for domain is answered with:
// the domain as its only name and the critical id-pe-acmeIdentifier extension holding the
// SHA-256 digest of the key authorization. A fresh P-256 key (blocking work).
Result<tls::KeyPair> TLSALPN01Certificate(std::string_view domain, std::string_view key_authorization);

// Whether a handshake is a TLS-ALPN-01 validation: its only ALPN offer is "acme-tls/1".
bool IsTLSALPN01Hello(const tls::ClientHello& hello);

// A certificate request (DER) for the DNS names, the first also as common name, signed by key.
Result<std::vector<uint8_t>> CreateCSR(const tls::PrivateKey& key, const std::vector<std::string>& dns_names);

}  // namespace brinmor::platform::acme
