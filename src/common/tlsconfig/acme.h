#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "common/tlsconfig/config_func.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/record/record.h"
#include "platform/tls/config.h"

namespace brinmor::common::tlsconfig {

// Publishes and removes the challenge records of DNS-01 validations. Attached by program code
// (the agent's challenge store), never read from configuration.
class DNS01Provider {
 public:
  virtual ~DNS01Provider() = default;
  virtual asio::awaitable<Status> CleanUp(Context ctx, std::string domain, std::string token,
                                          std::string key_authorization) = 0;
  virtual asio::awaitable<Status> Present(Context ctx, std::string domain, std::string token,
                                          std::string key_authorization) = 0;
};

// A provider that states how long the ACME client should wait for its records to be visible and
// how often it should look; used when neither dns01 setting is given.
class DNS01ProviderTimeout {
 public:
  virtual ~DNS01ProviderTimeout() = default;
  virtual std::pair<Duration, Duration> Timeout() const = 0;  // wait limit, polling interval
};

// Settings of DNS-01 challenges. Their keys sit directly in the `acme` section; JSON keeps them
// in a `dns01` object, left out when every setting is zero.
struct DNS01Options {
  Duration PropagationTimeout;  // how long to wait for the challenge record to be visible; 0: not set
  Duration PollingInterval;     // how often to look; 0: not set
  // Set by program code only: not in the field table, so never decoded, written or counted by
  // IsZero.
  std::shared_ptr<DNS01Provider> Provider;

  bool IsZero() const;
  static const platform::record::Record<DNS01Options>& Fields();
};

// What program code (and tests) give the ACME arms besides configuration. Not in the field
// table: never decoded, written or counted by IsZero.
struct ACMEHooks {
  // How the directory's server certificate is verified; null: the system's roots.
  std::shared_ptr<const platform::tls::ClientContext> DirectoryTLS;
  // Servers ("host:port") asked whether a DNS-01 record is visible; empty: the system's resolvers.
  std::vector<std::string> Nameservers;
  // The time renewal decisions are made at; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
  // Where an empty TLS-ALPN-01 cache-directory points (its "acme" folder); empty: the program's
  // default data folder.
  std::string DefaultDataDirectory;
};

// The ACME arm of a server TLS configuration: certificates from an ACME authority.
struct ACMEConfig {
  std::string Type;  // challenge type: empty or "tls-alpn-01", "dns-01"
  std::string Email;  // the account's contact, sent as "mailto:"; empty: none
  std::string DirectoryURL;    // empty: the public production directory of Let's Encrypt
  std::string CacheDirectory;  // the account key and certificates
  std::vector<std::string> Domains;  // host names to certify; "*." names only with "dns-01"
  DNS01Options DNS01;  // settings of "dns-01" challenges; their keys sit in this section
  ACMEHooks Hooks;  // set by program code only

  bool IsZero() const;
  static const platform::record::Record<ACMEConfig>& Fields();
};

// The ACME arm: none for an unset record; "dns-01" goes to the DNS-01 manager (which obtains the
// certificate before it returns, and renews it while ctx lasts); empty or "tls-alpn-01" gives a
// TLS-ALPN-01 manager that obtains certificates at the first handshake for a configured name.
// Any other type, and a wildcard name for TLS-ALPN-01, are refused.
asio::awaitable<TLSConfigResult> NewACMETLSConfig(Context ctx, ACMEConfig config);

TLSConfigFunc NewACMETLSConfigFunc(Context ctx, ACMEConfig config);

namespace internal {

// The first domain that holds "*" anywhere: "wildcard domain %q is not valid for tls-alpn-01".
Status ValidateNoWildcards(const std::vector<std::string>& domains);

// The TLS-ALPN-01 arm: the manager as certificate source, protocols "h2", "http/1.1",
// "acme-tls/1". An error only when the default cache folder cannot be made.
asio::awaitable<TLSConfigResult> NewALPN01TLSConfig(Context ctx, ACMEConfig config);

// The directory of an empty setting: Let's Encrypt's production directory.
std::string DirectoryURL(const ACMEConfig& config);

}  // namespace internal

}  // namespace brinmor::common::tlsconfig
