/*
 * Builds what proves control of a domain to an ACME authority, and the certificate request that
 * follows. The DNS-01 and TLS-ALPN-01 answers both derive from the SHA-256 digest of the key
 * authorization, encoded as text for the TXT record and as raw bytes in the certificate extension.
 * The functions share no state and can be called in any order; the signing request is assembled
 * directly with OpenSSL, whose ownership rules shape CreateCSR.
 */
#include "platform/acme/challenge.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/acme/json_internal.h"
#include "platform/base/format.h"
#include "platform/jose/base64url.h"
#include "platform/tls/openssl_internal.h"
#include "platform/tls/self_signed.h"

namespace brinmor::platform::acme {

namespace {

using tls::internal::OpenSSLError;


// Lets unique_ptr release the request on each early return of CreateCSR.
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

}  // namespace

// "*.example.com" and "example.com" both give "_acme-challenge.example.com", so an order for both
// needs two TXT values under one name.
std::string DNS01RecordName(std::string_view domain) {
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  return "_acme-challenge." + std::string(domain);
}

std::string DNS01RecordValue(std::string_view key_authorization) {
  return jose::Base64URLEncode(internal::Sha256(key_authorization));
}

Result<tls::KeyPair> TLSALPN01Certificate(std::string_view domain, std::string_view key_authorization) {
  tls::SelfSignedOptions o;
  o.Subject.CommonName = "ACME challenge";
  o.DnsNames = {std::string(domain)};
  o.Validity = 24 * Hour;
  std::string digest = internal::Sha256(key_authorization);
  // extnValue holds the DER of Authorization ::= OCTET STRING (SIZE (32)).
  std::vector<uint8_t> value = {0x04, static_cast<uint8_t>(digest.size())};
  // The two bytes above are the OCTET STRING tag and the length. A 32-byte digest fits the
  // one-byte length form, so the value is 04 20 and the digest, 34 bytes in all.
  value.insert(value.end(), digest.begin(), digest.end());
  o.Extensions.push_back(tls::CertificateExtension{std::string(kACMEIdentifierOID), true, std::move(value)});
  return tls::CreateSelfSigned(o);
}

// The size check matters: a client offering "acme-tls/1" together with "h2" is treated as an
// ordinary handshake.
bool IsTLSALPN01Hello(const tls::ClientHello& hello) {
  return hello.Protocols.size() == 1 && hello.Protocols.front() == kALPNProto;
}

Result<std::vector<uint8_t>> CreateCSR(const tls::PrivateKey& key, const std::vector<std::string>& dns_names) {
  if (dns_names.empty()) return Errorf("acme: a certificate request needs a name");
  if (!key.IsValid()) return Errorf("acme: a certificate request needs a key");
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  // Version 0 is the encoding of PKCS#10 version 1.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return OpenSSLError("acme: failed to make request");
  // Points into req, which keeps ownership; it must not be freed here.
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  const std::string& cn = dns_names.front();
  // A common name may have at most 64 characters. A longer first name is left out of the subject
  // and appears only among the alternative names below.
  if (cn.size() <= 64 &&
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1)
    return OpenSSLError("acme: failed to set the common name");
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (const auto& dns : dns_names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()));
    // Hands s over to g, and the push hands g to names, so the single GENERAL_NAMES_free below
    // releases them all.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, g);
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
  GENERAL_NAMES_free(names);
  if (san == nullptr) {
    // The stack is still empty here, so freeing the stack alone is enough.
    sk_X509_EXTENSION_free(exts);
    return OpenSSLError("acme: failed to encode names");
  }
  sk_X509_EXTENSION_push(exts, san);
  int added = X509_REQ_add_extensions(req.get(), exts);
  // The request holds its own encoding of the extensions, so the stack and san are freed whether
  // or not adding them worked.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (added != 1) return OpenSSLError("acme: failed to add names");
  if (X509_REQ_set_pubkey(req.get(), key.Native()) != 1) return OpenSSLError("acme: failed to set the public key");
  // Must come after the subject, extensions and public key are set, because the signature covers
  // them. Success returns the signature's size, hence the test for zero or less.
  if (X509_REQ_sign(req.get(), key.Native(), EVP_sha256()) <= 0) return OpenSSLError("acme: failed to sign request");
  // With a null output, i2d only reports the length, which sizes the buffer for the second call.
  int n = i2d_X509_REQ(req.get(), nullptr);
  if (n <= 0) return OpenSSLError("acme: failed to encode request");
  std::vector<uint8_t> der(static_cast<size_t>(n));
  // i2d moves the pointer it is given past the written bytes, so it gets this copy.
  unsigned char* p = der.data();
  i2d_X509_REQ(req.get(), &p);
  return der;
}

}  // namespace brinmor::platform::acme
