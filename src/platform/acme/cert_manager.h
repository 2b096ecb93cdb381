#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acme/transport.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/tls/config.h"
#include "platform/tls/key_pair.h"

namespace brinmor::platform::acme {

namespace asio = boost::asio;

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct CertManagerOptions {
  // The names certificates are obtained for (host policy). Compared in their IDNA ASCII form;
  // a name that has none is dropped.
  std::vector<std::string> Domains;
  std::string Email;           // account contact; none when empty
  std::string DirectoryURL;    // empty: kLetsEncryptURL
  std::string CacheDirectory;  // the account key and certificates; empty: kept in memory only
  TransportPtr Transport;      // null: a direct HTTP client
  Clock Now;                   // null: the system clock
  // Bounds one certificate request, from the order to the download.
  Duration ObtainTimeout = 5 * Minute;
};

// Certificates through TLS-ALPN-01 (RFC 8737), obtained on the first handshake for an allowed
// name, kept in memory and in the cache, and renewed in the background once due while the old
// one is still served. Validation handshakes ("acme-tls/1" as the only protocol) are answered
// with the challenge certificate. The terms of service are accepted. Safe for handshakes on any
// number of event loops.
class CertManager {
 public:
  // Renewals run on executor; ctx bounds them and every request, and carries the logger.
  CertManager(CertManagerOptions options, asio::any_io_executor executor, Context ctx);
  ~CertManager();
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

  // The certificate for a handshake; an error fails the handshake.
  asio::awaitable<Result<tls::KeyPairPtr>> GetCertificate(tls::ClientHello hello);
  // A name outside the configured domains is refused.
  Status HostPolicy(std::string_view name) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  TaskGroup tasks_;
};

}  // namespace brinmor::platform::acme
