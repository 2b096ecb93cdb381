/*
 * Parses X.509 certificates, reads their fields and checks host names against them, all through
 * OpenSSL. A Certificate is a shared handle that may be empty, and its accessors then return
 * empty, false or epoch values instead of failing. PEM input goes through DecodePEM and then
 * ParseDER block by block: ParsePEM stops at the first bad certificate, while CertPool::AppendPEM
 * skips it. Pointers from OpenSSL's plain getters are borrowed from the certificate; buffers from
 * its encoders and converters are copied and freed here.
 */
#include "platform/tls/x509.h"

#include <arpa/inet.h>

#include "platform/base/format.h"
#include "platform/tls/openssl_internal.h"
#include "platform/tls/pem.h"

namespace brinmor::platform::tls {

namespace {

std::string NameText(const X509_NAME* name) {
  internal::BioPtr bio(BIO_new(BIO_s_mem()));
  // RFC 2253 order prints the last component first, so a name built as C, O, CN reads
  // "CN=...,O=...,C=...". Dropping ESC_MSB leaves UTF-8 readable: "München" rather than
  // "M\C3\BCnchen".
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return internal::BioText(bio.get());
}

std::chrono::system_clock::time_point TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  // A null time needs its own test because ASN1_TIME_to_tm would fill in the current time for it.
  // Missing or unreadable times become the epoch.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // The fields are in UTC; mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

struct NamesDeleter {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using NamesPtr = std::unique_ptr<GENERAL_NAMES, NamesDeleter>;

// Decodes a fresh copy of the subjectAltName extension, owned by the result. It is null when the
// extension is absent or does not decode, so callers test it before looping.
NamesPtr AltNames(X509* cert) {
  return NamesPtr(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
}

}  // namespace

// Adds a reference and leaves the caller's own in place, so the caller still has to free cert. A
// null cert gives an empty Certificate.
Certificate Certificate::FromNative(x509_st* cert) {
  Certificate out;
  out.cert_ = internal::ShareReference<X509_up_ref, X509_free>(cert);
  return out;
}

Result<Certificate> Certificate::ParseDER(net::Bytes der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it consumed, so a p short of the end means trailing bytes, which
  // are refused. X509_free accepts the null of a failed parse.
  if (cert == nullptr || p != der.data() + der.size()) {
    X509_free(cert);
    return internal::OpenSSLError("failed to parse certificate");
  }
  Certificate out;
  // Takes over the reference d2i_X509 created, so unlike FromNative it adds none.
  out.cert_ = std::shared_ptr<x509_st>(cert, X509_free);
  return out;
}

Result<std::vector<Certificate>> Certificate::ParsePEM(std::string_view pem) {
  BRINMOR_TRY_ASSIGN(auto blocks, DecodePEM(pem));
  std::vector<Certificate> out;
  for (const auto& b : blocks) {
    // Other block types are passed over, so a file that also holds the private key can be read.
    // Input order is kept.
    if (b.Type != "CERTIFICATE") continue;
    BRINMOR_TRY_ASSIGN(auto cert, ParseDER(b.Bytes));
    out.push_back(std::move(cert));
  }
  // Success therefore means at least one certificate, which KeyPair::FromPEM relies on when it
  // calls front().
  if (out.empty()) return Errorf("no certificate found in PEM data");
  return out;
}

std::vector<uint8_t> Certificate::DER() const {
  if (!cert_) return {};
  // A null der makes i2d_X509 allocate the buffer, which is freed after the copy.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert_.get(), &der);
  if (n <= 0) return {};
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::string Certificate::PEM() const { return EncodePEM("CERTIFICATE", DER()); }

// Returns the whole SubjectPublicKeyInfo, algorithm identifier included, not just the key bits.
std::vector<uint8_t> Certificate::PublicKeyDER() const {
  if (!cert_) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert_.get()), &der);
  if (n <= 0) return {};
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::string Certificate::Subject() const { return cert_ ? NameText(X509_get_subject_name(cert_.get())) : ""; }
std::string Certificate::Issuer() const { return cert_ ? NameText(X509_get_issuer_name(cert_.get())) : ""; }

std::string Certificate::CommonName() const {
  if (!cert_) return "";
  X509_NAME* name = X509_get_subject_name(cert_.get());
  // Starting after index -1 searches from the first entry, so the first common name wins if there
  // are several.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  // The attribute may be stored in another string type; this converts it into a newly allocated
  // UTF-8 buffer.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::vector<std::string> Certificate::DNSNames() const {
  std::vector<std::string> out;
  if (!cert_) return out;
  NamesPtr names = AltNames(cert_.get());
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = g->d.dNSName;
    // The length comes from the ASN.1 string, so a NUL inside a name is kept instead of cutting it
    // short.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

std::vector<net::IP> Certificate::IPAddresses() const {
  std::vector<net::IP> out;
  if (!cert_) return out;
  NamesPtr names = AltNames(cert_.get());
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* s = g->d.iPAddress;
    net::IP ip = net::IP::FromBytes(
        std::span<const uint8_t>(ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s))));
    // Entries whose octets do not form a valid address are left out without an error.
    if (ip.IsValid()) out.push_back(ip);
  }
  return out;
}

std::chrono::system_clock::time_point Certificate::NotBefore() const {
  return cert_ ? TimeOf(X509_get0_notBefore(cert_.get())) : std::chrono::system_clock::time_point();
}

std::chrono::system_clock::time_point Certificate::NotAfter() const {
  return cert_ ? TimeOf(X509_get0_notAfter(cert_.get())) : std::chrono::system_clock::time_point();
}

// Gives the serial number in decimal: the bytes 01 00 read as "256".
std::string Certificate::SerialNumber() const {
  if (!cert_) return "";
  internal::BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_.get()), nullptr));
  if (!bn) return "";
  char* text = BN_bn2dec(bn.get());
  std::string out = text != nullptr ? text : "";
  OPENSSL_free(text);
  return out;
}

bool Certificate::IsCA() const { return cert_ && (X509_get_extension_flags(cert_.get()) & EXFLAG_CA); }

bool Certificate::HasKeyUsage(KeyUsage usage) const {
  if (!cert_) return false;
  uint32_t ku = X509_get_key_usage(cert_.get());
  // The value for a missing extension has every bit set and would pass each test below. Here a
  // certificate without the extension has none of the usages.
  if (ku == UINT32_MAX) return false;  // no key usage extension
  switch (usage) {
    case KeyUsage::kDigitalSignature:
      return ku & KU_DIGITAL_SIGNATURE;
    case KeyUsage::kContentCommitment:
      return ku & KU_NON_REPUDIATION;
    case KeyUsage::kKeyEncipherment:
      return ku & KU_KEY_ENCIPHERMENT;
    case KeyUsage::kDataEncipherment:
      return ku & KU_DATA_ENCIPHERMENT;
    case KeyUsage::kKeyAgreement:
      return ku & KU_KEY_AGREEMENT;
    case KeyUsage::kCertSign:
      return ku & KU_KEY_CERT_SIGN;
    case KeyUsage::kCRLSign:
      return ku & KU_CRL_SIGN;
  }
  return false;
}

// The flag test comes first because OpenSSL reports all usages set when there is no extended key
// usage extension; without it such a certificate would pass. HasClientAuth works the same way.
bool Certificate::HasServerAuth() const {
  return cert_ && (X509_get_extension_flags(cert_.get()) & EXFLAG_XKUSAGE) &&
         (X509_get_extended_key_usage(cert_.get()) & XKU_SSL_SERVER);
}

bool Certificate::HasClientAuth() const {
  return cert_ && (X509_get_extension_flags(cert_.get()) & EXFLAG_XKUSAGE) &&
         (X509_get_extended_key_usage(cert_.get()) & XKU_SSL_CLIENT);
}

Status Certificate::VerifyHostname(std::string_view host) const {
  if (!cert_) return Errorf("no certificate");
  std::string h(host);
  // A host that parses as an IP address is compared with the certificate's IP entries and never
  // tried as a DNS name.
  if (auto ip = net::IP::Parse(h)) {
    auto bytes = ip->Bytes();
    if (X509_check_ip(cert_.get(), bytes.data(), bytes.size(), 0) == 1) return Ok();
    return Errorf("certificate is not valid for %s", host);
  }
  // The flag keeps the subject's common name out of the check even when the certificate lists no
  // DNS names. Error results are negative and count as a mismatch.
  if (X509_check_host(cert_.get(), h.data(), h.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1)
    return Ok();
  return Errorf("certificate is not valid for %s", host);
}

bool Certificate::operator==(const Certificate& other) const {
  // Two empty certificates are equal, and an empty one differs from any other. Otherwise contents
  // are compared, so separately parsed copies of one certificate are equal.
  if (!cert_ || !other.cert_) return cert_ == other.cert_;
  return X509_cmp(cert_.get(), other.cert_.get()) == 0;
}

// Adds the certificates that parse and returns how many. Text that fails to decode as PEM adds
// none, even if good blocks come before the bad one.
size_t CertPool::AppendPEM(std::string_view pem) {
  auto blocks = DecodePEM(pem);
  if (!blocks) return 0;
  size_t added = 0;
  for (const auto& b : *blocks) {
    if (b.Type != "CERTIFICATE") continue;
    auto cert = Certificate::ParseDER(b.Bytes);
    if (!cert) continue;
    certs_.push_back(std::move(*cert));
    ++added;
  }
  // Skipped certificates can leave parse errors on the queue, which must not leak into later
  // messages.
  ERR_clear_error();
  return added;
}

}  // namespace brinmor::platform::tls
