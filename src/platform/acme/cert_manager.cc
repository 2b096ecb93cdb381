/*
 * Picks a certificate for each TLS handshake and obtains or renews certificates through ACME.
 * GetCertificate answers validation handshakes from the challenge map; other names go through the
 * host policy, then memory, then the cache directory, and finally a new order through ObtainShared
 * and Obtain. While an order runs, ALPNSolver puts the challenge certificate into the same State
 * that GetCertificate reads, which is how the authority's validation handshake finds it. State is
 * held by shared pointer, so coroutines still running keep it alive. Its mutex is held only for
 * short map accesses, never across a co_await.
 */
#include "platform/acme/cert_manager.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/acme/challenge.h"
#include "platform/acme/client.h"
#include "platform/acme/dir_cache.h"
#include "platform/acme/idna.h"
#include "platform/acme/obtain.h"
#include "platform/acme/renewal.h"
#include "platform/acme/single_flight.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/log/logger.h"
#include "platform/tls/pem.h"

namespace brinmor::platform::acme {

namespace {

// Certificates are cached under their host name. A plus sign is no host name character, so this
// entry stays apart from them.
constexpr const char* kAccountEntry = "acme_account+key";

Result<tls::PrivateKey> GenerateKey() { return tls::PrivateKey::GenerateECDSA(); }

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7F can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The members before mu are set by the CertManager constructor and not reassigned afterwards, so
// they are read without the lock. certs, challenges, renewing and client are touched only with mu
// held.
struct CertManager::State : std::enable_shared_from_this<CertManager::State> {
  CertManagerOptions options;
  Context ctx;
  std::set<std::string> allowed;
  std::optional<DirCache> cache;

  std::mutex mu;
  std::map<std::string, tls::KeyPairPtr> certs;
  // Keyed by domain; an entry exists from the solver's Present until its CleanUp.
  std::map<std::string, tls::KeyPairPtr> challenges;
  // Names with a background renewal under way. Whoever inserts the name starts the renewal, and
  // Renew removes it again.
  std::set<std::string> renewing;
  std::optional<Client> client;  // once registered

  // Keyed by ASCII name. First requests and renewals both pass through here, so a handshake that
  // finds an expired certificate can join a renewal already running.
  SingleFlight<tls::KeyPairPtr> obtains;
  // Uses one fixed key, so orders for different names wait for the same account registration.
  SingleFlight<Client> registration;

  std::chrono::system_clock::time_point Now() const {
    return options.Now ? options.Now() : std::chrono::system_clock::now();
  }
  bool Due(const tls::KeyPair& pair) const {
    return DueForRenewal(pair.Leaf().NotBefore(), pair.Leaf().NotAfter(), Now());
  }
  // The end instant itself counts as expired: at exactly NotAfter the certificate is no longer
  // served.
  bool Expired(const tls::KeyPair& pair) const { return Now() >= pair.Leaf().NotAfter(); }
};

namespace {

using StatePtr = std::shared_ptr<CertManager::State>;

// Answers validation handshakes from the state's challenge certificates.
class ALPNSolver final : public Solver {
 public:
  explicit ALPNSolver(StatePtr state) : state_(std::move(state)) {}
  std::string Type() const override { return "tls-alpn-01"; }
  asio::awaitable<Status> Present(Context ctx, std::string domain, std::string token,
                                  std::string key_authorization) override;
  asio::awaitable<Status> CleanUp(Context ctx, std::string domain, std::string token,
                                  std::string key_authorization) override;

 private:
  StatePtr state_;
};

// Makes the certificate on the blocking pool, because key generation would stall the event loop.
// The lock is taken only after that co_await. A second Present for the same domain replaces the
// first certificate.
asio::awaitable<Status> ALPNSolver::Present(Context ctx, std::string domain, std::string, std::string key_auth) {
  auto make = [domain, key_auth] { return TLSALPN01Certificate(domain, key_auth); };
  BRINMOR_CO_TRY_ASSIGN(tls::KeyPair pair, co_await RunBlocking(ctx, std::move(make)));
  std::lock_guard lock(state_->mu);
  state_->challenges[domain] = std::make_shared<const tls::KeyPair>(std::move(pair));
  co_return Ok();
}

// Erasing a domain that has no entry does nothing, so this also works when Present failed before
// storing one.
asio::awaitable<Status> ALPNSolver::CleanUp(Context, std::string domain, std::string, std::string) {
  std::lock_guard lock(state_->mu);
  state_->challenges.erase(domain);
  co_return Ok();
}

// Reads the account key from the cache or makes a new one and stores it. A cache read error or an
// unparsable key is returned, not treated as a miss: generating a key at that point would
// overwrite the stored one and lead to a different account.
asio::awaitable<Result<tls::PrivateKey>> AccountKey(Context ctx, StatePtr state) {
  if (state->cache) {
    BRINMOR_CO_TRY_ASSIGN(auto found, co_await state->cache->Get(ctx, kAccountEntry));
    if (found) co_return tls::PrivateKey::ParsePEM(*found);
  }
  BRINMOR_CO_TRY_ASSIGN(tls::PrivateKey key, co_await RunBlocking(ctx, &GenerateKey));
  if (state->cache) {
    BRINMOR_CO_TRY_ASSIGN(std::string pem, key.PEM());
    BRINMOR_CO_TRY(co_await state->cache->Put(ctx, kAccountEntry, std::move(pem)));
  }
  co_return key;
}

// Stores the client only after Register succeeds. A failure leaves state->client empty, so the
// next order tries the registration again.
asio::awaitable<Result<Client>> RegisterAccount(Context ctx, StatePtr state) {
  BRINMOR_CO_TRY_ASSIGN(tls::PrivateKey key, co_await AccountKey(ctx, state));
  ClientOptions o;
  o.DirectoryURL = state->options.DirectoryURL;
  o.Transport = state->options.Transport;
  o.AccountKey = std::move(key);
  Client client(std::move(o));
  std::vector<std::string> contact;
  if (!state->options.Email.empty()) contact.push_back("mailto:" + state->options.Email);
  BRINMOR_CO_TRY(co_await client.Register(ctx, std::move(contact), true));
  std::lock_guard lock(state->mu);
  state->client = client;
  co_return client;
}

// The lock covers only the quick check. Callers that find no client meet in the single flight,
// where RegisterAccount fills state->client for later calls.
asio::awaitable<Result<Client>> RegisteredClient(Context ctx, StatePtr state) {
  {
    std::lock_guard lock(state->mu);
    if (state->client) co_return *state->client;
  }
  SingleFlight<Client>::Work work = [ctx, state] { return RegisterAccount(ctx, state); };
  co_return co_await state->registration.Do(ctx, "account", std::move(work));
}

// The cached key and chain of name (key PEM, then the chain), when they parse and match.
asio::awaitable<tls::KeyPairPtr> LoadCached(Context ctx, StatePtr state, std::string name) {
  // Each failure here, from a read error to a key that does not match, yields null, and
  // GetCertificate then orders a new certificate instead of failing the handshake.
  if (!state->cache) co_return nullptr;
  auto found = co_await state->cache->Get(ctx, name);
  if (!found.has_value() || !*found) co_return nullptr;
  // The entry holds the key and the chain in one text, so the same text serves as both the
  // certificate and the key argument.
  auto pair = tls::KeyPair::FromPEM(**found, **found);
  if (!pair.has_value()) co_return nullptr;
  co_return std::make_shared<const tls::KeyPair>(std::move(*pair));
}

// Runs one complete order for name: account, fresh certificate key, order with the ALPN solver,
// cache, memory. The deadline is set before the registration, so ObtainTimeout covers that and the
// cache write too.
asio::awaitable<Result<tls::KeyPairPtr>> Obtain(StatePtr state, std::string name) {
  auto timed = WithTimeout(state->ctx, state->options.ObtainTimeout);
  Defer cancel(timed.second);
  Context ctx = timed.first;
  BRINMOR_CO_TRY_ASSIGN(Client client, co_await RegisteredClient(ctx, state));
  BRINMOR_CO_TRY_ASSIGN(tls::PrivateKey key, co_await RunBlocking(ctx, &GenerateKey));
  ObtainRequest req;
  req.Domains = {name};
  // Copied, not moved, because the key is needed again below to build the pair and the cache
  // entry.
  req.CertificateKey = key;
  BRINMOR_CO_TRY_ASSIGN(std::string chain,
                        co_await ObtainCertificate(ctx, client, std::move(req), std::make_shared<ALPNSolver>(state)));
  BRINMOR_CO_TRY_ASSIGN(std::string key_pem, key.PEM());
  BRINMOR_CO_TRY_ASSIGN(tls::KeyPair pair, tls::KeyPair::FromPEM(chain, key_pem));
  auto ptr = std::make_shared<const tls::KeyPair>(std::move(pair));
  // Written before the map is updated: if the write fails, the error is returned and certs keeps
  // what it had. The order, key first and then chain, is what LoadCached expects.
  if (state->cache) BRINMOR_CO_TRY(co_await state->cache->Put(ctx, name, key_pem + chain));
  std::lock_guard lock(state->mu);
  state->certs[name] = ptr;
  co_return ptr;
}

// Runs under the state's context, since the result is shared by every caller waiting for this name
// and belongs to no single handshake.
asio::awaitable<Result<tls::KeyPairPtr>> ObtainShared(StatePtr state, std::string name) {
  SingleFlight<tls::KeyPairPtr>::Work work = [state, name] { return Obtain(state, name); };
  co_return co_await state->obtains.Do(state->ctx, name, std::move(work));
}

// A failure is only logged; the old certificate stays in certs. The name leaves renewing either
// way, so a later handshake that still finds the certificate due can start another attempt.
asio::awaitable<void> Renew(StatePtr state, std::string name) {
  auto renewed = co_await ObtainShared(state, name);
  if (!renewed.has_value())
    log::FromContext(state->ctx).Error().Err(renewed.error()).Str("domain", name).Msg("acme: certificate renewal failed");
  std::lock_guard lock(state->mu);
  state->renewing.erase(name);
}

}  // namespace

CertManager::CertManager(CertManagerOptions options, asio::any_io_executor executor, Context ctx)
    : state_(std::make_shared<State>()), tasks_(executor, ctx) {
  // This is the task group's context, not the ctx argument; orders, cache reads and renewals run
  // under it.
  state_->ctx = tasks_.Ctx();
  for (const auto& d : options.Domains) {
    auto ascii = ToASCII(d);
    if (ascii.has_value()) state_->allowed.insert(*ascii);
  }
  if (!options.CacheDirectory.empty()) state_->cache.emplace(options.CacheDirectory);
  // Moved last, because the lines above still read Domains and CacheDirectory.
  state_->options = std::move(options);
}

CertManager::~CertManager() = default;

Status CertManager::HostPolicy(std::string_view name) const {
  auto ascii = ToASCII(name);
  if (ascii.has_value() && state_->allowed.contains(*ascii)) return Ok();
  return Errorf("acme: host %q not configured", std::string(name));
}

asio::awaitable<Result<tls::KeyPairPtr>> CertManager::GetCertificate(tls::ClientHello hello) {
  StatePtr state = state_;
  // Gives one spelling per host: "Example.COM." becomes "example.com" once the loop below has
  // dropped the trailing dot.
  std::string name = Lower(hello.ServerName);
  while (name.ends_with('.')) name.pop_back();
  if (name.empty()) co_return Errorf("acme: missing server name");
  // Decided before the host policy and the normal lookup, so a validation handshake gets a
  // challenge certificate or an error, never the site's ordinary certificate.
  if (IsTLSALPN01Hello(hello)) {
    std::lock_guard lock(state->mu);
    auto it = state->challenges.find(name);
    if (it == state->challenges.end()) co_return Errorf("acme: no TLS-ALPN-01 challenge for %s", name);
    co_return it->second;
  }
  // Runs before any cache read or order, so a name that is not configured costs no disk access and
  // no request to the authority.
  BRINMOR_CO_TRY(HostPolicy(name));
  // From here on the ASCII form is the key for certs, renewing, the cache and the single flight
  // alike.
  BRINMOR_CO_TRY_ASSIGN(name, ToASCII(name));
  tls::KeyPairPtr held;
  {
    std::lock_guard lock(state->mu);
    if (auto it = state->certs.find(name); it != state->certs.end()) held = it->second;
  }
  // The lock was released above, since the cache read suspends. A loaded certificate is kept in
  // memory even when it has expired; the check below then leads to a new order.
  if (!held) {
    held = co_await LoadCached(state->ctx, state, name);
    if (held) {
      std::lock_guard lock(state->mu);
      state->certs[name] = held;
    }
  }
  if (held && !state->Expired(*held)) {
    if (state->Due(*held)) {
      bool start = false;
      {
        std::lock_guard lock(state->mu);
        // insert reports true only for the handshake that added the name. If two handshakes find
        // the certificate due together, one spawns Renew and the other just serves the held
        // certificate.
        start = state->renewing.insert(name).second;
      }
      if (start) tasks_.Spawn(Renew(state, name));
    }
    co_return held;
  }
  // Nothing usable is held, so this handshake waits for the order to finish and fails if the order
  // does.
  co_return co_await ObtainShared(state, name);
}

}  // namespace brinmor::platform::acme
