/*
 * Obtains a certificate through ACME dns-01 challenges, keeps it on disk and in memory, and serves
 * it to TLS handshakes. Startup creates a manager, takes the cached pair or obtains a new one,
 * starts the renewal loop and only then returns server settings whose callback reads the manager's
 * current pair. Startup and renewal both go through Reissue, which merges concurrent requests for
 * one cache directory and domain set, writes the result to the cache and then swaps it in under
 * mu_. The account key is cached separately, so it outlives certificates.
 */
#include "common/tlsconfig/dns01.h"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/tlsconfig/acme_problem_logger.h"
#include "common/util/path.h"
#include "platform/acme/challenge.h"
#include "platform/acme/client.h"
#include "platform/acme/dns_lookup.h"
#include "platform/acme/idna.h"
#include "platform/acme/obtain.h"
#include "platform/acme/renewal.h"
#include "platform/acme/single_flight.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/http/client.h"
#include "platform/log/logger.h"
#include "platform/tls/pem.h"

namespace brinmor::common::tlsconfig::internal {

namespace acme = platform::acme;
using platform::tls::KeyPair;
using platform::tls::KeyPairPtr;
using platform::tls::PrivateKey;

namespace {

// One group for the whole process, so that separate managers with the same settings also share a
// request. It is never destroyed, which avoids teardown at exit while work may still use it.
acme::SingleFlight<ObtainedCert>& ObtainGroup() {
  static auto* group = new acme::SingleFlight<ObtainedCert>();
  return *group;
}

std::string Lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first 16 hex digits of the SHA-256 of the text. Cache entry names are built from it, so a
// change to the hash or its length makes existing entries unfindable.
std::string HashKey(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits are added per byte, so the loop ends after 8 bytes; a byte 0xAF gives 'a' (0xAF >>
  // 4 = 10) and 'f' (0xAF & 15 = 15).
  for (unsigned int i = 0; i < len && out.size() < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Parses both parts together and shares the pair as const, so that handshakes and the manager can
// hold the same object.
Result<KeyPairPtr> JoinPEM(const std::string& cert_pem, const std::string& key_pem) {
  BRINMOR_TRY_ASSIGN(KeyPair pair, KeyPair::FromPEM(cert_pem, key_pem));
  return std::make_shared<const KeyPair>(std::move(pair));
}

// SEC 1 DER of an EC private key.
Result<std::vector<uint8_t>> MarshalSEC1(const PrivateKey& key) {
  OSSL_ENCODER_CTX* enc =
      OSSL_ENCODER_CTX_new_for_pkey(key.Native(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  if (enc == nullptr) return Errorf("no SEC 1 encoder for the key");
  // A null pointer makes OpenSSL allocate the output buffer, which this function then has to free.
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(enc, &data, &len);
  OSSL_ENCODER_CTX_free(enc);
  if (ok != 1) return Errorf("failed to encode the key as SEC 1");
  std::vector<uint8_t> out(data, data + len);
  // The buffer holds the private key, so it is wiped as it is freed. The returned copy is the
  // caller's to clear.
  OPENSSL_clear_free(data, len);
  return out;
}

// The provider, with the propagation check of the client: after Present, the TXT record is
// looked up until it is visible or the wait limit passes.
class ProviderSolver final : public acme::Solver {
 public:
  ProviderSolver(std::shared_ptr<DNS01Provider> provider, Duration timeout, Duration interval,
                 std::vector<std::string> nameservers)
      : provider_(std::move(provider)), timeout_(timeout), interval_(interval), nameservers_(std::move(nameservers)) {}
  std::string Type() const override { return "dns-01"; }
  asio::awaitable<Status> Present(Context ctx, std::string domain, std::string token, std::string key_auth) override;
  asio::awaitable<Status> CleanUp(Context ctx, std::string domain, std::string token, std::string key_auth) override {
    // The local copy keeps the provider alive until its coroutine ends.
    std::shared_ptr<DNS01Provider> provider = provider_;
    co_return co_await provider->CleanUp(ctx, std::move(domain), std::move(token), std::move(key_auth));
  }

 private:
  std::shared_ptr<DNS01Provider> provider_;
  Duration timeout_, interval_;
  std::vector<std::string> nameservers_;
};

// Publishes the record and returns only once it can be looked up, so that the authority is not
// asked to validate too early. If the provider fails, no lookup is made.
asio::awaitable<Status> ProviderSolver::Present(Context ctx, std::string domain, std::string token,
                                                std::string key_auth) {
  std::shared_ptr<DNS01Provider> provider = provider_;
  // The strings are passed as copies because domain and key_auth are needed again for the lookup.
  BRINMOR_CO_TRY(co_await provider->Present(ctx, domain, token, key_auth));
  co_return co_await acme::WaitForTXT(ctx, acme::DNS01RecordName(domain), acme::DNS01RecordValue(key_auth),
                                      nameservers_, timeout_, interval_);
}

// The wait limits of the propagation check: the dns01 settings when either is given (60 s and
// 2 s for the one left out), else the provider's own, else the client's (the same 60 s and 2 s).
std::pair<Duration, Duration> PropagationLimits(const ACMEConfig& config) {
  const DNS01Options& o = config.DNS01;
  // One given value is enough to bypass the provider's own limits: a polling interval of 5 s with
  // no timeout gives 60 s and 5 s.
  if (o.PropagationTimeout > Duration() || o.PollingInterval > Duration())
    return {o.PropagationTimeout > Duration() ? o.PropagationTimeout : 60 * Second,
            o.PollingInterval > Duration() ? o.PollingInterval : 2 * Second};
  // The interface for own limits is optional for a provider; the cast gives null when it is not
  // implemented.
  if (auto* own = dynamic_cast<const DNS01ProviderTimeout*>(o.Provider.get())) return own->Timeout();
  return {60 * Second, 2 * Second};
}

// Called for each request, so a renewed certificate also gets a new key.
Result<PrivateKey> NewCertificateKey() { return PrivateKey::GenerateRSA(2048); }
// Has to stay an EC key: it is saved in SEC 1 form and read back with ParseSEC1.
Result<PrivateKey> NewAccountKey() { return PrivateKey::GenerateECDSA(); }

}  // namespace

// Order and letter case do not matter: {"B.test", "a.test"} and {"a.test", "b.test"} both hash
// "a.test\nb.test". Repeated names are kept and so give a different key. The newline keeps {"ab",
// "c"} apart from {"a", "bc"}.
std::string DomainSetCacheKey(const std::vector<std::string>& domains) {
  std::vector<std::string> names;
  for (const auto& d : domains) names.push_back(Lower(d));
  std::sort(names.begin(), names.end());
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += names[i];
  }
  return HashKey(joined);
}

// Only the email is lowered, as the path of a URL can be case-sensitive. Including the URL gives
// each authority its own account key.
std::string AccountCacheKey(const std::string& email, const std::string& directory_url) {
  return HashKey(Lower(email) + "\n" + directory_url);
}

bool NeedsRenewal(std::chrono::system_clock::time_point expiry, std::chrono::system_clock::time_point now,
                  Duration window) {
  // The boundary counts as due: with an expiry on day 90 and a window of 30 days, renewal starts
  // exactly at day 60.
  return now >= expiry - std::chrono::nanoseconds(window.Nanoseconds());
}

DNS01Manager::DNS01Manager(ACMEConfig config, std::string cache_dir, certObtainFunc obtain,
                           asio::any_io_executor executor)
    : config_(std::move(config)),
      cache_(std::move(cache_dir)),
      obtain_(std::move(obtain)),
      tasks_(std::move(executor)) {
  // The certificate and its key share this prefix, so another domain set uses other entries. The
  // account name does not depend on the domains, so changing them keeps the account.
  const std::string d = DomainSetCacheKey(config_.Domains);
  account_key_name_ = AccountCacheKey(config_.Email, config_.DirectoryURL) + "+account";
  cert_name_ = d + "+crt";
  cert_key_name_ = d + "+key";
  Now = config_.Hooks.Now;
}

DNS01Manager::~DNS01Manager() = default;

bool DNS01Manager::Due(const KeyPair& pair) const {
  // The hook replaces the clock when it is set; otherwise the system time is used.
  auto t = Now ? Now() : std::chrono::system_clock::now();
  const auto& leaf = pair.Leaf();
  return NeedsRenewal(leaf.NotAfter(), t, acme::RenewalWindow(leaf.NotBefore(), leaf.NotAfter()));
}

// A cached pair that is already due is not installed, so the result then depends on Reissue alone.
asio::awaitable<Status> DNS01Manager::EnsureCertificate(Context ctx) {
  KeyPairPtr cached = co_await LoadCachedCertificate(ctx);
  if (cached && !Due(*cached)) {
    SetCertificate(std::move(cached));
    co_return Ok();
  }
  co_return co_await Reissue(ctx);
}

// Null covers a read error, a missing entry and a pair that does not parse. The caller treats them
// alike and obtains a new certificate, so a damaged cache is not fatal here.
asio::awaitable<platform::tls::KeyPairPtr> DNS01Manager::LoadCachedCertificate(Context ctx) {
  auto cert = co_await cache_.Get(ctx, cert_name_);
  // Two checks: the first for a failed read, the second for an entry that does not exist.
  if (!cert.has_value() || !*cert) co_return nullptr;
  auto key = co_await cache_.Get(ctx, cert_key_name_);
  if (!key.has_value() || !*key) co_return nullptr;
  auto pair = JoinPEM(**cert, **key);
  if (!pair.has_value()) co_return nullptr;
  co_return *pair;
}

// Obtains, saves and installs a new pair, in that order. The served certificate is replaced last,
// so a failure at an earlier step leaves the current one in use.
asio::awaitable<Status> DNS01Manager::Reissue(Context ctx) {
  // The work holds this reference, so the manager outlives it. It also means the manager must be
  // owned by a shared_ptr.
  std::shared_ptr<DNS01Manager> self = shared_from_this();
  acme::SingleFlight<ObtainedCert>::Work work = [self, ctx] { return self->ObtainWithContext(ctx); };
  // Callers with the same directory and domain set wait for one request and receive its result;
  // each then stores and installs it for its own manager.
  auto got = co_await ObtainGroup().Do(ctx, config_.CacheDirectory + "|" + cert_name_, std::move(work));
  if (!got.has_value()) co_return Errorf("error obtaining certificate via acme dns-01: %w", got.error());
  if (Status st = co_await cache_.Put(ctx, cert_name_, got->CertPEM); !st.has_value())
    co_return Errorf("error persisting certificate: %w", st.error());
  if (Status st = co_await cache_.Put(ctx, cert_key_name_, got->KeyPEM); !st.has_value())
    co_return Errorf("error persisting private key: %w", st.error());
  auto pair = JoinPEM(got->CertPEM, got->KeyPEM);
  if (!pair.has_value()) co_return Errorf("error parsing obtained certificate: %w", pair.error());
  SetCertificate(std::move(*pair));
  co_return Ok();
}

namespace {

// Carries one result from the spawned request to the coroutine waiting for it. Both sides own it,
// so it stays valid when either leaves first.
struct Handover {
  Event Done;
  // The type is qualified because the member has the same name.
  std::optional<brinmor::Result<ObtainedCert>> Result;
};

// Takes its arguments by value and no pointer to the manager, so it uses nothing of the caller's
// frame.
asio::awaitable<void> RunObtain(certObtainFunc obtain, Context ctx, ACMEConfig config, DirCache cache,
                                std::string account_key_name, std::shared_ptr<Handover> handover) {
  auto got = co_await obtain(ctx, std::move(config), std::move(cache), std::move(account_key_name));
  // Has to come before Set, because the waiter dereferences the result as soon as it wakes.
  handover->Result.emplace(std::move(got));
  handover->Done.Set();
}

}  // namespace

// Runs the request as a task of the manager and waits for the handover, with the wait itself bound
// to ctx.
asio::awaitable<Result<ObtainedCert>> DNS01Manager::ObtainWithContext(Context ctx) {
  auto handover = std::make_shared<Handover>();
  tasks_.Spawn(RunObtain(obtain_, ctx, config_, cache_, account_key_name_, handover));
  // The request goes on when the caller stops waiting; its result is then dropped.
  BRINMOR_CO_TRY(co_await handover->Done.Wait(ctx));
  // Moving out is fine as each call makes its own handover and is its sole reader.
  co_return std::move(*handover->Result);
}

// Called for each handshake. The client's hello is ignored, so the same certificate answers
// whatever name is asked for. The returned pointer shares ownership, so a renewal in the meantime
// does not disturb a handshake.
Result<KeyPairPtr> DNS01Manager::GetCertificate(const platform::tls::ClientHello&) const {
  std::lock_guard lock(mu_);
  if (!cert_) return Errorf("dns-01: no certificate available");
  return cert_;
}

void DNS01Manager::SetCertificate(KeyPairPtr cert) {
  std::lock_guard lock(mu_);
  cert_ = std::move(cert);
}

// Later calls do nothing, and their ctx is ignored. TickEvery is read here, so it must be set
// beforehand. The loop gets a weak pointer, because a strong one would keep the manager alive
// through its own task.
void DNS01Manager::StartRenewalLoop(Context ctx) {
  std::call_once(renewal_started_, [&] { tasks_.Spawn(RenewalLoop(weak_from_this(), ctx, TickEvery)); });
}

asio::awaitable<void> DNS01Manager::RenewalLoop(std::weak_ptr<DNS01Manager> self, Context ctx, Duration every) {
  for (;;) {
    // Sleeps first, since startup has just made sure of a certificate. A failed sleep, as when ctx
    // ends, finishes the loop.
    if (Status slept = co_await Sleep(ctx, every); !slept.has_value()) co_return;
    // The strong reference lasts for one pass and is released before the next sleep, so the loop
    // does not prolong the manager's life while idle.
    std::shared_ptr<DNS01Manager> manager = self.lock();
    if (!manager) co_return;
    // A failure is logged and not passed on; the current certificate stays in use and the next
    // tick tries again.
    if (Status st = co_await manager->RenewIfDue(ctx); !st.has_value())
      platform::log::FromContext(ctx).Error().Err(st.error()).Msg("dns-01: certificate renewal failed, will retry next tick");
  }
}

asio::awaitable<Status> DNS01Manager::RenewIfDue(Context ctx) {
  KeyPairPtr current;
  {
    // The lock covers just the copy. It must not be held across Reissue, which suspends and takes
    // mu_ again in SetCertificate.
    std::lock_guard lock(mu_);
    current = cert_;
  }
  // Having no certificate counts as due.
  if (current && !Due(*current)) co_return Ok();
  co_return co_await Reissue(ctx);
}

Result<std::shared_ptr<DNS01Manager>> NewDNS01Manager(ACMEConfig config, asio::any_io_executor executor,
                                                      certObtainFunc obtain) {
  // The resolved path goes to the cache, while the config keeps the directory as it was given, and
  // Reissue uses that form to merge requests.
  auto dir = common::util::CreateDirPath(config.CacheDirectory, ".");
  if (!dir.has_value()) return Errorf("error creating cache directory: %w", dir.error());
  return std::make_shared<DNS01Manager>(std::move(config), std::move(*dir), std::move(obtain), std::move(executor));
}

// Checks the settings before touching disk or network, and returns only when a certificate is
// ready to serve. The obtain function and tick are parameters so that callers can supply their
// own.
asio::awaitable<TLSConfigResult> NewDNS01TLSConfigWith(Context ctx, ACMEConfig config, certObtainFunc obtain,
                                                       Duration tick_every, std::shared_ptr<DNS01Manager>* made) {
  if (!config.DNS01.Provider) co_return Errorf("dns01: provider must be set");
  if (config.Domains.empty()) co_return Errorf("dns01: at least one domain must be configured");
  auto executor = co_await asio::this_coro::executor;
  auto manager = NewDNS01Manager(std::move(config), executor, std::move(obtain));
  if (!manager.has_value()) co_return Errorf("error creating dns-01 manager: %w", manager.error());
  std::shared_ptr<DNS01Manager> m = *manager;
  // Must precede StartRenewalLoop, which passes the value on to the loop once.
  m->TickEvery = tick_every;
  if (Status st = co_await m->EnsureCertificate(ctx); !st.has_value())
    co_return Errorf("error obtaining initial certificate: %w", st.error());
  m->StartRenewalLoop(ctx);
  // Optional: hands the manager to a caller that wants it, and null is accepted.
  if (made != nullptr) *made = m;
  platform::tls::ServerConfig out;
  out.MinVersion = platform::tls::Version::kTLS12;
  // The callback owns the manager, so the manager and its renewal loop live as long as a copy of
  // these settings does.
  out.GetCertificate = [m](const platform::tls::ClientHello& hello) { return m->GetCertificate(hello); };
  co_return out;
}

// Uses the real ACME client and checks once a day whether renewal is due.
asio::awaitable<TLSConfigResult> NewDNS01TLSConfig(Context ctx, ACMEConfig config) {
  co_return co_await NewDNS01TLSConfigWith(std::move(ctx), std::move(config), &ObtainViaACMEClient, 24 * Hour,
                                           nullptr);
}

asio::awaitable<Result<PrivateKey>> LoadOrCreateAccountKey(Context ctx, DirCache cache, std::string name) {
  auto found = co_await cache.Get(ctx, name);
  // A read error is returned and not treated as a missing key, since a new key would then
  // overwrite the one that identifies the account.
  if (!found.has_value()) co_return Errorf("error reading account key: %w", found.error());
  if (*found) {
    // The first PEM block is taken as the key. Unreadable content is an error for the same reason
    // as a failed read.
    auto blocks = platform::tls::DecodePEM(**found);
    if (!blocks.has_value() || blocks->empty()) co_return Errorf("invalid PEM in account key %s", name);
    co_return PrivateKey::ParseSEC1(blocks->front().Bytes);
  }
  auto key = co_await RunBlocking(ctx, &NewAccountKey);
  if (!key.has_value()) co_return Errorf("error generating account key: %w", key.error());
  auto der = MarshalSEC1(*key);
  if (!der.has_value()) co_return Errorf("error marshaling account key: %w", der.error());
  std::string pem = platform::tls::EncodePEM("EC PRIVATE KEY", *der);
  // Comes after EncodePEM, which still needs the bytes.
  std::fill(der->begin(), der->end(), 0);
  // Saved before the caller registers with it, so an account is not created under a key that would
  // be lost.
  if (Status st = co_await cache.Put(ctx, name, std::move(pem)); !st.has_value())
    co_return Errorf("error saving account key: %w", st.error());
  co_return *key;
}

// Does one complete issue: account key, registration, new certificate key, then the order with its
// challenges. Apart from the account key it stores nothing; Reissue saves the returned chain and
// key.
asio::awaitable<Result<ObtainedCert>> ObtainViaACMEClient(Context ctx, ACMEConfig config, DirCache cache,
                                                          std::string account_key_name) {
  auto key = co_await LoadOrCreateAccountKey(ctx, cache, account_key_name);
  if (!key.has_value()) co_return Errorf("error loading acme account key: %w", key.error());
  platform::http::ClientConfig http_config;
  http_config.Timeout = 30 * Second;
  http_config.TLS = config.Hooks.DirectoryTLS;
  acme::ClientOptions options;
  options.DirectoryURL = DirectoryURL(config);
  options.Transport = acme::NewHTTPTransport(platform::http::Client(http_config));
  options.AccountKey = *key;
  acme::Client client(std::move(options));
  const std::pair<Duration, Duration> limits = PropagationLimits(config);
  auto solver =
      std::make_shared<ProviderSolver>(config.DNS01.Provider, limits.first, limits.second, config.Hooks.Nameservers);
  std::vector<std::string> contact;
  // Without an email the account is registered with no contact.
  if (!config.Email.empty()) contact.push_back("mailto:" + config.Email);
  // Repeated for each certificate; under ACME, registering a key that is already known returns the
  // existing account.
  if (auto reg = co_await client.Register(ctx, std::move(contact), true); !reg.has_value())
    co_return Errorf("error registering acme account: %w", reg.error());
  auto cert_key = co_await RunBlocking(ctx, &NewCertificateKey);
  if (!cert_key.has_value()) co_return Errorf("error obtaining certificate: %w", cert_key.error());
  acme::ObtainRequest req;
  for (const auto& d : config.Domains) {
    // The authority is asked for the ASCII forms, in lower case ("*." kept).
    bool wildcard = d.starts_with("*.");
    // The wildcard label is taken off before the conversion and put back after it, as "*" is not
    // part of the name to convert: "*.bücher.example" becomes "*.xn--bcher-kva.example".
    auto ascii = acme::ToASCII(wildcard ? d.substr(2) : d);
    if (!ascii.has_value()) co_return Errorf("error obtaining certificate: %w", ascii.error());
    req.Domains.push_back(wildcard ? "*." + *ascii : *ascii);
  }
  req.CertificateKey = *cert_key;
  req.IssueTimeout = 120 * Second;
  auto chain = co_await acme::ObtainCertificate(ctx, client, std::move(req), solver);
  if (!chain.has_value()) co_return Errorf("error obtaining certificate: %w", chain.error());
  auto key_pem = cert_key->PEM();
  if (!key_pem.has_value()) co_return Errorf("error obtaining certificate: %w", key_pem.error());
  co_return ObtainedCert{std::move(*chain), std::move(*key_pem)};
}

}  // namespace brinmor::common::tlsconfig::internal
