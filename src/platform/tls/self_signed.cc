/*
 * Makes a certificate signed by its own key and returns it with that key as a KeyPair.
 * CreateSelfSigned takes the caller's key or generates one, fills an X509 object through the
 * helpers above it, and signs last. The order matters: the public key has to be set before
 * AddUsages hashes it, and the signature covers the fields and extensions present when it is made.
 * Each helper returns a Status, and the first failure ends the work, with the unfinished
 * certificate freed by its owning pointer.
 */
#include "platform/tls/self_signed.h"

#include <openssl/rand.h>

#include <ctime>

#include "platform/base/format.h"
#include "platform/tls/openssl_internal.h"

namespace brinmor::platform::tls {

namespace {

using internal::OpenSSLError;

// Appends each value as a name component of its own (position -1, set 0), keeping the order of the
// list. OpenSSL checks the values against the attribute's size limits, so a country of three
// letters fails. An empty list adds nothing.
Status AddEntries(X509_NAME* name, int nid, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                                   static_cast<int>(v.size()), -1, 0) != 1)
      return OpenSSLError(Sprintf("failed to add subject attribute %s", OBJ_nid2sn(nid)));
  }
  return Ok();
}

Status SetSubject(X509* cert, const CertificateSubject& s) {
  // The name belongs to the certificate, so the entries are written straight into it and nothing
  // is freed here.
  X509_NAME* name = X509_get_subject_name(cert);
  BRINMOR_TRY(AddEntries(name, NID_countryName, s.Country));
  BRINMOR_TRY(AddEntries(name, NID_stateOrProvinceName, s.Province));
  BRINMOR_TRY(AddEntries(name, NID_localityName, s.Locality));
  BRINMOR_TRY(AddEntries(name, NID_streetAddress, s.StreetAddress));
  BRINMOR_TRY(AddEntries(name, NID_postalCode, s.PostalCode));
  BRINMOR_TRY(AddEntries(name, NID_organizationName, s.Organization));
  BRINMOR_TRY(AddEntries(name, NID_organizationalUnitName, s.OrganizationalUnit));
  if (!s.SerialNumber.empty()) BRINMOR_TRY(AddEntries(name, NID_serialNumber, {s.SerialNumber}));
  if (!s.CommonName.empty()) BRINMOR_TRY(AddEntries(name, NID_commonName, {s.CommonName}));
  // This copies the name, so it has to follow the last subject entry; otherwise issuer and subject
  // would differ and the certificate would not count as self-issued.
  if (X509_set_issuer_name(cert, name) != 1) return OpenSSLError("failed to set issuer");
  return Ok();
}

// A random serial number in [1, 2^128).
Status SetSerial(X509* cert) {
  internal::BignumPtr bn(BN_new());
  // With BN_RAND_TOP_ANY the top bits may be zero, and so may the whole number; zero is drawn
  // again because a serial number must be positive.
  do {
    if (BN_rand(bn.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return OpenSSLError("failed to make serial");
  } while (BN_is_zero(bn.get()));
  // Writes into the certificate's own integer, so there is no result to free.
  if (BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) return OpenSSLError("failed to set serial");
  return Ok();
}

// Encodes value into a new extension of cert. It takes ownership of value and releases it with
// free on success and failure alike, so callers must not touch it afterwards. X509V3_ADD_DEFAULT
// makes a second extension with the same nid an error.
template <class T, class Free>
Status AddExtension(X509* cert, int nid, T* value, bool critical, Free free) {
  int ok = X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT);
  free(value);
  if (ok != 1) return OpenSSLError(Sprintf("failed to add extension %s", OBJ_nid2sn(nid)));
  return Ok();
}

// Writes the DNS and IP names into one subjectAltName extension. Without names there is no
// extension at all, rather than an empty one.
Status AddAltNames(X509* cert, const SelfSignedOptions& o) {
  if (o.DnsNames.empty() && o.IpAddresses.empty()) return Ok();
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  auto fail = [&](std::string_view what) {
    GENERAL_NAMES_free(names);
    return OpenSSLError(what);
  };
  for (const auto& dns : o.DnsNames) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()));
    // Ownership moves inwards: set0 gives s to g, and a successful push gives g to names, so
    // freeing names later releases the entries with it.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    if (sk_GENERAL_NAME_push(names, g) == 0) return fail("failed to add DNS name");
  }
  for (const auto& ip : o.IpAddresses) {
    if (!ip.IsValid()) return fail("invalid IP address in subject alternative names");
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    // An iPAddress entry holds the raw octets of the address, not its text.
    auto bytes = ip.Bytes();
    ASN1_OCTET_STRING_set(s, bytes.data(), static_cast<int>(bytes.size()));
    GENERAL_NAME_set0_value(g, GEN_IPADD, s);
    if (sk_GENERAL_NAME_push(names, g) == 0) return fail("failed to add IP address");
  }
  return AddExtension(cert, NID_subject_alt_name, names, false, GENERAL_NAMES_free);
}

// Adds basic constraints, key usage, extended key usage and the subject key identifier. The
// certificate's public key must already be set, since the identifier is its hash; type must be the
// type of that key.
Status AddUsages(X509* cert, const SelfSignedOptions& o, KeyType type) {
  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  // DER writes a true boolean as 0xff. False is the default value and is left out of the encoding.
  bc->ca = o.IsCa ? 0xff : 0;
  BRINMOR_TRY(AddExtension(cert, NID_basic_constraints, bc, true, BASIC_CONSTRAINTS_free));

  ASN1_BIT_STRING* ku = ASN1_BIT_STRING_new();
  // Bits count from the most significant end of the first byte. An ECDSA CA sets bits 0 and 5,
  // giving 0x84; an RSA leaf sets bits 0 and 2, giving 0xA0.
  ASN1_BIT_STRING_set_bit(ku, 0, 1);                                     // digitalSignature
  if (type == KeyType::kRSA) ASN1_BIT_STRING_set_bit(ku, 2, 1);          // keyEncipherment
  if (o.IsCa) ASN1_BIT_STRING_set_bit(ku, 5, 1);                        // keyCertSign
  BRINMOR_TRY(AddExtension(cert, NID_key_usage, ku, true, ASN1_BIT_STRING_free));

  // With both options off the extension is omitted, since an extended key usage list may not be
  // empty.
  if (o.ServerAuth || o.ClientAuth) {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    if (o.ServerAuth) sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth));
    if (o.ClientAuth) sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_client_auth));
    BRINMOR_TRY(AddExtension(cert, NID_ext_key_usage, eku, false, EXTENDED_KEY_USAGE_free));
  }

  // The key identifier lets verifiers find this certificate as the issuer of others.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_pubkey_digest(cert, EVP_sha1(), digest, &len) != 1) return OpenSSLError("failed to hash public key");
  ASN1_OCTET_STRING* ski = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(ski, digest, static_cast<int>(len));
  return AddExtension(cert, NID_subject_key_identifier, ski, false, ASN1_OCTET_STRING_free);
}

Status AddCustom(X509* cert, const CertificateExtension& e) {
  // The 1 accepts dotted numbers only, so a name such as "serverAuth" is refused as invalid.
  ASN1_OBJECT* oid = OBJ_txt2obj(e.Oid.c_str(), 1);
  if (oid == nullptr) return Errorf("invalid extension OID %q", e.Oid);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, e.Value.data(), static_cast<int>(e.Value.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, e.Critical ? 1 : 0, value);
  // The extension holds its own copies of oid and value, so both are freed before its creation is
  // checked.
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  if (ext == nullptr) return OpenSSLError("failed to make extension");
  // Position -1 appends. X509_add_ext stores a copy, so ext is freed whatever the result.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return OpenSSLError(Sprintf("failed to add extension %s", e.Oid));
  return Ok();
}

}  // namespace

Result<KeyPair> CreateSelfSigned(const SelfSignedOptions& o) {
  if (o.Validity <= Duration()) return Errorf("certificate validity must be positive, not %v", o.Validity);
  PrivateKey key;
  if (o.Key) {
    key = *o.Key;
    if (!key.IsValid()) return Errorf("no private key to certify");
  } else {
    BRINMOR_TRY_ASSIGN(key, PrivateKey::GenerateECDSA());
  }

  internal::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return OpenSSLError("failed to make certificate");
  BRINMOR_TRY(SetSerial(cert.get()));
  // One clock reading serves both ends of the validity. The duration is cut to whole seconds: 90.5
  // s ends at now + 90.
  time_t now = std::time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, 0, static_cast<long>(o.Validity.Nanoseconds() / 1000000000)) ==
          nullptr)
    return OpenSSLError("failed to set validity");
  if (X509_set_pubkey(cert.get(), key.Native()) != 1) return OpenSSLError("failed to set public key");
  BRINMOR_TRY(SetSubject(cert.get(), o.Subject));
  BRINMOR_TRY(AddAltNames(cert.get(), o));
  BRINMOR_TRY(AddUsages(cert.get(), o, key.Type()));
  for (const auto& e : o.Extensions) BRINMOR_TRY(AddCustom(cert.get(), e));

  // Ed25519 does its own hashing, and OpenSSL refuses a separate digest for it.
  const EVP_MD* md = key.Type() == KeyType::kEd25519 ? nullptr : EVP_sha256();
  // Nothing in the certificate may change after this call, or the signature would no longer match.
  // The result is the signature's length, with 0 for failure.
  if (X509_sign(cert.get(), key.Native(), md) <= 0) return OpenSSLError("failed to sign certificate");
  // FromNative takes a reference of its own, so the certificate outlives cert, which drops its
  // reference on return.
  return KeyPair{{Certificate::FromNative(cert.get())}, key};
}

}  // namespace brinmor::platform::tls
