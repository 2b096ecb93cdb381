/*
 * Creates a self-signed server certificate from configuration and turns it into TLS settings.
 * NewSelfSignedTLSConfigFunc wraps the configuration in a function; calling it gives a coroutine
 * that runs NewSelfSignedTLSConfig on the blocking pool. There an RSA key is generated, the
 * configuration becomes certificate options, and the signed pair is written to the cache folder
 * before it is put into the result. An error at any step ends the work and gains a prefix on its
 * way up.
 */
#include "common/tlsconfig/self_signed.h"

#include <filesystem>
#include <memory>

#include "common/tlsconfig/pem_files.h"
#include "common/util/generics.h"
#include "common/util/path.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/duration.h"
#include "platform/base/format.h"
#include "platform/net/ip.h"
#include "platform/record/zero.h"

namespace brinmor::common::tlsconfig {

namespace record = platform::record;
using platform::tls::CertPool;
using platform::tls::KeyPair;
using platform::tls::PrivateKey;
using platform::tls::SelfSignedOptions;

// Settings use the short attribute keys such as "ou", JSON the long names such as
// "organizational_unit", so each field names both. The table is a function-local static: it is
// built once, on the first call, and the returned reference stays valid afterwards.
const record::Record<CertificateSubject>& CertificateSubject::Fields() {
  static const auto fields = record::Record<CertificateSubject>()
                                 .Field(BRINMOR_FIELD(Country), "c")
                                 .Json("country")
                                 .OmitEmpty()
                                 .Doc("country names")
                                 .Field(BRINMOR_FIELD(Organization), "o")
                                 .Json("organization")
                                 .OmitEmpty()
                                 .Doc("organization names")
                                 .Field(BRINMOR_FIELD(OrganizationalUnit), "ou")
                                 .Json("organizational_unit")
                                 .OmitEmpty()
                                 .Doc("organizational unit names")
                                 .Field(BRINMOR_FIELD(Locality), "l")
                                 .Json("locality")
                                 .OmitEmpty()
                                 .Doc("locality names")
                                 .Field(BRINMOR_FIELD(Province), "st")
                                 .Json("province")
                                 .OmitEmpty()
                                 .Doc("state or province names")
                                 .Field(BRINMOR_FIELD(StreetAddress), "street")
                                 .Json("street_address")
                                 .OmitEmpty()
                                 .Doc("street addresses")
                                 .Field(BRINMOR_FIELD(PostalCode), "postalcode")
                                 .Json("postal_code")
                                 .OmitEmpty()
                                 .Doc("postal codes")
                                 .Field(BRINMOR_FIELD(SerialNumber), "serialnumber")
                                 .Json("serial_number")
                                 .OmitEmpty()
                                 .Doc("the subject's serial-number attribute")
                                 .Field(BRINMOR_FIELD(CommonName), "cn")
                                 .Json("common_name")
                                 .OmitEmpty()
                                 .Doc("common name");
  return fields;
}

// No separate JSON names are given here: "ip-addresses" appears in JSON as "ip_addresses".
const record::Record<SANConfig>& SANConfig::Fields() {
  static const auto fields = record::Record<SANConfig>()
                                 .Field(BRINMOR_FIELD(DNSNames), "dns-names")
                                 .OmitEmpty()
                                 .Doc("DNS names of the certificate")
                                 .Field(BRINMOR_FIELD(IPAddresses), "ip-addresses")
                                 .OmitEmpty()
                                 .Doc("IP addresses of the certificate");
  return fields;
}

// Subject and SAN lack OmitEmpty, so JSON shows them as {} even when nothing in them is set. IsCA
// needs its own JSON name because its settings key is just "ca".
const record::Record<SelfSignedConfig>& SelfSignedConfig::Fields() {
  static const auto fields = record::Record<SelfSignedConfig>()
                                 .Field(BRINMOR_FIELD(Subject), "subject")
                                 .Doc("subject name of the certificate")
                                 .Field(BRINMOR_FIELD(SAN), "san")
                                 .Doc("subject alternative names")
                                 .Field(BRINMOR_FIELD(Duration), "duration")
                                 .OmitEmpty()
                                 .Doc("validity from creation, such as 2160h")
                                 .Field(BRINMOR_FIELD(IsCA), "ca")
                                 .Json("is_ca")
                                 .OmitEmpty()
                                 .Doc("mark the certificate as a certificate authority")
                                 .Field(BRINMOR_FIELD(Bits), "bits")
                                 .OmitEmpty()
                                 .Doc("RSA key size in bits (at least 1024)")
                                 .Field(BRINMOR_FIELD(CacheDirectory), "cache-directory")
                                 .OmitEmpty()
                                 .Doc("folder the certificate and key are written to; empty means the working folder")
                                 .Field(BRINMOR_FIELD(Alias), "alias")
                                 .OmitEmpty()
                                 .Doc("base name of the certificate and key files; empty means self-signed");
  return fields;
}

bool CertificateSubject::IsZero() const { return record::IsZero(*this); }
bool SANConfig::IsZero() const { return record::IsZero(*this); }
// One nested value is enough to count as set: a configuration with only a common name is not zero,
// so NewSelfSignedTLSConfig acts on it.
bool SelfSignedConfig::IsZero() const { return record::IsZero(*this); }

namespace internal {

// Builds everything but the key, which CreateSelfSignedKeyPair adds to the returned options. Bits,
// CacheDirectory and Alias have no place in a certificate and are not looked at.
Result<SelfSignedOptions> ConvertConfigToX509CertificateTemplate(const SelfSignedConfig& config) {
  SelfSignedOptions o;
  const CertificateSubject& s = config.Subject;
  // Designated initializers must follow the member order of the platform struct, so a new
  // attribute has to be inserted at its matching place.
  o.Subject = platform::tls::CertificateSubject{
      .Country = s.Country,
      .Organization = s.Organization,
      .OrganizationalUnit = s.OrganizationalUnit,
      .Locality = s.Locality,
      .Province = s.Province,
      .StreetAddress = s.StreetAddress,
      .PostalCode = s.PostalCode,
      .SerialNumber = s.SerialNumber,
      .CommonName = s.CommonName,
  };
  // The text is parsed only here, so a malformed duration surfaces when the certificate is made.
  // "2160h" gives 90 days.
  BRINMOR_TRY_ASSIGN(o.Validity, ParseDuration(config.Duration));
  o.IsCa = config.IsCA;
  // Fixed whatever the configuration says: the certificate is meant for the server side, also when
  // IsCA is set.
  o.ServerAuth = true;
  o.ClientAuth = false;
  o.DnsNames = config.SAN.DNSNames;
  // Each text must parse as an IP address. A bad entry "x" fails the conversion with "error
  // parsing ip addresses: error parsing ip address: x", so the message names the entry at fault.
  auto ips = common::util::Map(config.SAN.IPAddresses, [](const std::string& text) -> Result<platform::net::IP> {
    auto ip = platform::net::IP::Parse(text);
    if (!ip.has_value()) return Errorf("error parsing ip address: %s", text);
    return *ip;
  });
  if (ips.Err) return Errorf("error parsing ip addresses: %w", ips.Err);
  o.IpAddresses = std::move(ips.Results);
  return o;
}

}  // namespace internal

// Works in memory only; nothing is written to disk here. The key comes first, and a size that
// GenerateRSA refuses ends the call before the options are built.
Result<SelfSignedKeyPair> CreateSelfSignedKeyPair(const SelfSignedConfig& config) {
  BRINMOR_TRY_ASSIGN(PrivateKey key, PrivateKey::GenerateRSA(config.Bits));
  BRINMOR_TRY_ASSIGN(SelfSignedOptions options, internal::ConvertConfigToX509CertificateTemplate(config));
  options.Key = key;
  BRINMOR_TRY_ASSIGN(KeyPair pair, platform::tls::CreateSelfSigned(options));
  CertPool pool;
  // A self-signed certificate is its own issuer, so a pool with just this leaf is what a peer
  // needs to verify it. The leaf has to be added before pair is moved into the result.
  pool.Add(pair.Leaf());
  return SelfSignedKeyPair{std::move(pair), std::move(pool)};
}

// Returns the pair only when both files were saved; after a failed save the new pair is dropped
// and the caller gets just the error.
Result<SelfSignedKeyPair> CreateAndSaveSelfSignedKeyPair(const std::string& cert_path, const std::string& key_path,
                                                         const SelfSignedConfig& config) {
  auto made = CreateSelfSignedKeyPair(config);
  if (!made.has_value()) return Errorf("error creating self-signed key pair: %w", made.error());
  if (Status saved = SaveTLSCertificateToFiles(made->Certificate, cert_path, key_path); !saved.has_value())
    return Errorf("error saving cert and key to file: %w", saved.error());
  return made;
}

// Blocks on key generation and on the file system, so coroutines should go through
// NewSelfSignedTLSConfigFunc. Files from an earlier run are not read back: each call with a set
// configuration makes a new key and replaces them.
TLSConfigResult NewSelfSignedTLSConfig(SelfSignedConfig config) {
  // An unset configuration yields no settings and no error, and it returns before a folder or file
  // is created.
  if (config.IsZero()) return std::nullopt;
  auto dir = common::util::CreateDirPath(config.CacheDirectory, ".");
  if (!dir.has_value()) return Errorf("error creating cache directory: %w", dir.error());
  // The alias is the base name of both files: "web" gives web.pem and web.key. The endings are
  // appended to the text, so an alias with a dot keeps all of its parts, as in "a.test" and
  // "a.test.pem".
  const std::string name = config.Alias.empty() ? "self-signed" : config.Alias;
  const std::filesystem::path folder(*dir);
  auto made = CreateAndSaveSelfSignedKeyPair((folder / (name + ".pem")).string(), (folder / (name + ".key")).string(),
                                             config);
  if (!made.has_value()) return Errorf("error generating self signed certificate: %w", made.error());
  platform::tls::ServerConfig out;
  // Clients that offer nothing newer than TLS 1.1 are turned away.
  out.MinVersion = platform::tls::Version::kTLS12;
  // Only the pair goes into the settings; the pool made with it is not used here. The pair is
  // moved into a shared const object, so made->Certificate must not be read after this line.
  out.Certificates = {std::make_shared<const KeyPair>(std::move(made->Certificate))};
  return out;
}

namespace {
// Key generation takes about a second for RSA 4096, and the files are written: on the blocking
// pool, never on the event loop. The arm holds no context, so the work always runs to its end.
asio::awaitable<TLSConfigResult> SelfSignedArm(SelfSignedConfig config) {
  // The closure owns the configuration, so the job does not depend on this coroutine's parameter.
  // Its capture is const inside the call, which is why NewSelfSignedTLSConfig receives a copy.
  std::function<TLSConfigResult()> make = [config = std::move(config)] { return NewSelfSignedTLSConfig(config); };
  co_return co_await BlockingPool::Default().Run(Background(), std::move(make));
}
}  // namespace

TLSConfigFunc NewSelfSignedTLSConfigFunc(SelfSignedConfig config) {
  // The captured configuration is copied, not moved, into each coroutine, so the function can be
  // called again and a running coroutine does not need the function object to stay alive. Every
  // run with a set configuration makes a fresh certificate and rewrites the files.
  return [config = std::move(config)]() { return SelfSignedArm(config); };
}

}  // namespace brinmor::common::tlsconfig
