#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "net/tls/config_func.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/record/record.h"

namespace brinmor::net::tls {

// What a server configuration with an ACME arm fails with until ACME certificates can be
// obtained: the operator has to choose local files or a self-signed certificate.
inline constexpr Sentinel ErrACMENotAvailable{"ACME certificates are not available yet"};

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

// The ACME arm of a server TLS configuration: certificates from an ACME authority.
struct ACMEConfig {
  std::string Type;  // challenge type: empty or "tls-alpn-01", "dns-01"
  std::string Email;
  std::string DirectoryURL;    // empty: the public production directory of Let's Encrypt
  std::string CacheDirectory;  // the account key and certificates
  std::vector<std::string> Domains;
  DNS01Options DNS01;

  bool IsZero() const;
  static const platform::record::Record<ACMEConfig>& Fields();
};

// The ACME arm: none for an unset record; for a set one, ErrACMENotAvailable for now.
asio::awaitable<TLSConfigResult> NewACMETLSConfig(Context ctx, ACMEConfig config);

TLSConfigFunc NewACMETLSConfigFunc(Context ctx, ACMEConfig config);

}  // namespace brinmor::net::tls
