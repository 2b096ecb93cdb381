/*
 * Holds the field tables of the ACME settings and the ACME arm of the server TLS configuration.
 * The tables drive decoding, writing and IsZero, and IsZero in turn decides whether the arm counts
 * as set. An unset record yields no configuration, a set one yields an error.
 */
#include "net/tls/acme.h"

#include "platform/record/zero.h"

namespace brinmor::net::tls {

namespace record = platform::record;

const record::Record<DNS01Options>& DNS01Options::Fields() {
  static const auto fields =
      record::Record<DNS01Options>()
          .Field(BRINMOR_FIELD(PropagationTimeout), "dns01-propagation-timeout")
          .Json("propagation_timeout")
          .OmitEmpty()
          .Doc("how long to wait for a DNS-01 challenge record to be visible")
          .Field(BRINMOR_FIELD(PollingInterval), "dns01-polling-interval")
          .Json("polling_interval")
          .OmitEmpty()
          .Doc("how often to look for a DNS-01 challenge record");
  return fields;
}

bool DNS01Options::IsZero() const { return record::IsZero(*this); }

// A member missing from this table is ignored by IsZero, so a record with nothing else set would
// be taken for unset.
const record::Record<ACMEConfig>& ACMEConfig::Fields() {
  static const auto fields =
      record::Record<ACMEConfig>()
          .Field(BRINMOR_FIELD(Type), "type")
          .OmitEmpty()
          .Enum({"tls-alpn-01", "dns-01"})
          .Doc("challenge type: tls-alpn-01 (the default) or dns-01")
          .Field(BRINMOR_FIELD(Email), "email")
          .OmitEmpty()
          .Doc("contact address of the ACME account")
          .Field(BRINMOR_FIELD(DirectoryURL), "directory-url")
          .OmitEmpty()
          .Doc("ACME directory; empty means the production directory of Let's Encrypt")
          .Field(BRINMOR_FIELD(CacheDirectory), "cache-directory")
          .OmitEmpty()
          .Doc("folder of the account key and the certificates")
          .Field(BRINMOR_FIELD(Domains), "domains")
          .OmitEmpty()
          .Doc("host names to certify")
          .Field(BRINMOR_FIELD(DNS01))
          .Json("dns01")
          .SquashKeys()
          .OmitZero();
  return fields;
}

bool ACMEConfig::IsZero() const { return record::IsZero(*this); }

asio::awaitable<TLSConfigResult> NewACMETLSConfig(Context ctx, ACMEConfig config) {
  (void)ctx;
  // One listed key is enough: an Email alone leads to the error, while a DNS01.Provider alone
  // still counts as unset.
  if (config.IsZero()) co_return std::nullopt;
  co_return Error(ErrACMENotAvailable);
}

// The returned function owns its context and settings and hands each call a copy, so it can be
// called more than once.
TLSConfigFunc NewACMETLSConfigFunc(Context ctx, ACMEConfig config) {
  return [ctx = std::move(ctx), config = std::move(config)]() { return NewACMETLSConfig(ctx, config); };
}

}  // namespace brinmor::net::tls
