#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/jose/key.h"

namespace brinmor::platform::jose {

namespace asio = boost::asio;

using KeySetPtr = std::shared_ptr<const KeySet>;

// Where a key set comes from (an issuer over HTTP, a file, a test).
class KeySetSource {
 public:
  virtual ~KeySetSource() = default;
  virtual asio::awaitable<Result<KeySet>> FetchKeySet(Context ctx) = 0;
};

// Both fetch over HTTP and keep asymmetric keys only: an "oct" key of the fetched set is left
// out (named in Skipped and logged), as its secret is published to every reader of the set.
//
// The issuer's OpenID discovery document ("<issuer>/.well-known/openid-configuration"), whose
// "issuer" must equal issuer, then the JWK set at its "jwks_uri".
std::unique_ptr<KeySetSource> NewDiscoveryKeySetSource(std::string issuer, http::Client client);
// The JWK set at url.
std::unique_ptr<KeySetSource> NewURLKeySetSource(std::string url, http::Client client);

// The keys a token's signature is checked with. Cached answers without waiting; Keys refreshes
// first when it has to. Safe for concurrent use from every event loop.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // The current set when it is fresh and holds kid (any fresh set for an empty kid); else null,
  // and the caller asks Keys.
  virtual KeySetPtr Cached(std::string_view kid) const = 0;
  // The set to look kid up in, fetched again when it is stale or, at most once per
  // MinRefreshInterval, when it lacks kid (the issuer may have rotated its keys).
  virtual asio::awaitable<Result<KeySetPtr>> Keys(Context ctx, std::string kid) = 0;
};

struct KeySetCacheOptions {
  // How long a fetched set is used; zero: 300 s.
  Duration TTL;
  // Least time between a fetch and a refresh caused by an unknown kid, so that tokens with made-up
  // kids cannot make us hammer the issuer; zero: 10 s.
  Duration MinRefreshInterval;
  // Bounds one fetch, whoever waits for it; zero: 30 s.
  Duration FetchTimeout;
  // The clock; null: the steady clock.
  std::function<TimePoint()> Now;
};

// A provider that keeps the source's last set. Concurrent callers that need a fetch share one.
// A failed fetch is returned to the callers waiting for it; the next caller tries again.
std::shared_ptr<KeyProvider> NewKeySetCache(std::unique_ptr<KeySetSource> source, KeySetCacheOptions options = {});

// A provider of a fixed set.
std::shared_ptr<KeyProvider> NewStaticKeyProvider(KeySet set);

}  // namespace brinmor::platform::jose
