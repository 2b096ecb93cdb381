#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/tlsconfig/acme.h"
#include "common/tlsconfig/config_func.h"
#include "platform/acme/dir_cache.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/tls/config.h"
#include "platform/tls/key.h"
#include "platform/tls/key_pair.h"

namespace brinmor::common::tlsconfig::internal {

namespace asio = boost::asio;
using platform::acme::DirCache;

// What the ACME client returns: the PEM chain (leaf first) and the PEM key of the certificate.
struct ObtainedCert {
  std::string CertPEM;
  std::string KeyPEM;
};

// Obtains a certificate: the context, the configuration, the cache and the account key's entry.
using certObtainFunc =
    std::function<asio::awaitable<Result<ObtainedCert>>(Context, ACMEConfig, DirCache, std::string)>;

// The cache key of a domain set: the first 16 hex digits of the SHA-256 of the lower-cased,
// sorted names joined by "\n", so order and case do not matter.
std::string DomainSetCacheKey(const std::vector<std::string>& domains);
// The cache key of an account: the same over the lower-cased e-mail, "\n" and the directory
// URL as configured.
std::string AccountCacheKey(const std::string& email, const std::string& directory_url);

// Due when now is not before expiry minus window.
bool NeedsRenewal(std::chrono::system_clock::time_point expiry, std::chrono::system_clock::time_point now,
                  Duration window);

// One certificate for the whole domain list through DNS-01, kept in the cache directory with the
// account key, served to every handshake and renewed every tickEvery while due.
class DNS01Manager : public std::enable_shared_from_this<DNS01Manager> {
 public:
  DNS01Manager(ACMEConfig config, std::string cache_dir, certObtainFunc obtain, asio::any_io_executor executor);
  ~DNS01Manager();

  const DirCache& Cache() const { return cache_; }
  const std::string& AccountKeyName() const { return account_key_name_; }
  const std::string& CertName() const { return cert_name_; }
  const std::string& CertKeyName() const { return cert_key_name_; }

  // A cached certificate that is not yet due, else a new one.
  asio::awaitable<Status> EnsureCertificate(Context ctx);
  // Obtains a certificate (shared with concurrent reissues of the same folder text and domain
  // set), writes both entries and installs it.
  asio::awaitable<Status> Reissue(Context ctx);
  // The obtain function in a task of its own; the wait ends with the context.
  asio::awaitable<Result<ObtainedCert>> ObtainWithContext(Context ctx);
  // The cached certificate when both entries are there, parse and match; null otherwise.
  asio::awaitable<platform::tls::KeyPairPtr> LoadCachedCertificate(Context ctx);
  Result<platform::tls::KeyPairPtr> GetCertificate(const platform::tls::ClientHello& hello) const;
  void SetCertificate(platform::tls::KeyPairPtr cert);
  // Starts the renewal task once; it lives while ctx does and the manager exists.
  void StartRenewalLoop(Context ctx);
  asio::awaitable<Status> RenewIfDue(Context ctx);

  // Tests shorten the interval and move the clock.
  Duration TickEvery = 24 * Hour;
  std::function<std::chrono::system_clock::time_point()> Now;

 private:
  static asio::awaitable<void> RenewalLoop(std::weak_ptr<DNS01Manager> self, Context ctx, Duration every);
  bool Due(const platform::tls::KeyPair& pair) const;

  ACMEConfig config_;
  DirCache cache_;
  std::string account_key_name_, cert_name_, cert_key_name_;
  certObtainFunc obtain_;
  mutable std::mutex mu_;
  platform::tls::KeyPairPtr cert_;
  std::once_flag renewal_started_;
  TaskGroup tasks_;  // the renewal task and the requests; last, so it goes first
};

// Makes the cache directory (CreateDirPath, "." by default) and the manager.
Result<std::shared_ptr<DNS01Manager>> NewDNS01Manager(ACMEConfig config, asio::any_io_executor executor,
                                                      certObtainFunc obtain);

// The DNS-01 arm: the first certificate is in place before it returns.
asio::awaitable<TLSConfigResult> NewDNS01TLSConfig(Context ctx, ACMEConfig config);
// The same with another obtain function and renewal interval (tests).
asio::awaitable<TLSConfigResult> NewDNS01TLSConfigWith(Context ctx, ACMEConfig config, certObtainFunc obtain,
                                                       Duration tick_every, std::shared_ptr<DNS01Manager>* made);

// The ACME request: account key, registration with the terms accepted, an order for every
// domain with a new RSA 2048 key, DNS-01 through the provider.
asio::awaitable<Result<ObtainedCert>> ObtainViaACMEClient(Context ctx, ACMEConfig config, DirCache cache,
                                                          std::string account_key_name);

// The account key of the entry (SEC 1 "EC PRIVATE KEY" PEM), made and saved when missing.
asio::awaitable<Result<platform::tls::PrivateKey>> LoadOrCreateAccountKey(Context ctx, DirCache cache,
                                                                         std::string name);

}  // namespace brinmor::common::tlsconfig::internal
