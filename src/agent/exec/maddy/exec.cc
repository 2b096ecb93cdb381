/*
 * Prepares the maddy mail server: decodes the entry's settings, gathers what the template needs
 * through tunnel searches, writes mail.conf and returns an exec holding its path. Mail services
 * are looked up by service type, and each one found brings its listen address, host name and,
 * unless acme-dns is enabled, a certificate copied from an HTTPS tunnel's cache. Reading and
 * writing files goes through RunBlocking, while searches are awaited directly. Rendering comes
 * last, so an earlier failure leaves mail.conf unwritten, though certificate files may already
 * have been saved.
 */
#include "agent/exec/maddy/exec.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "agent/types/config.h"
#include "agent/types/spec.h"
#include "common/util/filter.h"
#include "common/util/path.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/log/logger.h"
#include "platform/http/client.h"
#include "platform/tls/files.h"
#include "platform/tls/key_pair.h"
#include "servers/tcp/server.h"

namespace brinmor::agent::exec::maddy {

namespace {

using agent::types::SearchResponse;
using agent::types::SearchServicePtr;

// One spec serves checking, the prototype and decoding, so all three follow the same fields. It is
// built at first use, and C++ makes that initialisation thread-safe.
const agent::types::Spec<Config>& ConfigSpec() {
  static const agent::types::Spec<Config> spec;
  return spec;
}

// The type: the generic exec type's decoding, with a preparation that waits for tunnel searches.
class MaddyExecType final : public ExecType {
 public:
  MaddyExecType(SearchServicePtr search, ACMEDNSAccountsPtr accounts)
      : ExecType("maddy"), search_(std::move(search)), accounts_(std::move(accounts)) {}

  void CheckConfig(const ExecConfig& config, const common::config::Collector& collector) const override {
    ConfigSpec().Check(agent::types::BlockOrEmpty(config.Config), collector.Field("config"));
  }
  std::any ConfigPrototype() const override { return ConfigSpec().Prototype(); }
  // Rendering needs the tunnel search, which waits: only PrepareExec prepares.
  Result<ExecPtr> NewExec(Context, const ExecConfig&) const override {
    return Error("the maddy exec type prepares its exec only asynchronously");
  }
  asio::awaitable<Result<ExecPtr>> PrepareExec(Context ctx, ExecConfig config) const override;

 private:
  // Either pointer may be null: without the search every preparation fails at once, while without
  // the accounts only an entry with acme-dns enabled fails.
  SearchServicePtr search_;
  ACMEDNSAccountsPtr accounts_;
};

// The path is worked out before the tunnel searches, so a bad config-dir fails early. The exec is
// made only once the file has been rendered.
asio::awaitable<Result<ExecPtr>> MaddyExecType::PrepareExec(Context ctx, ExecConfig entry) const {
  if (!search_) co_return Error("the maddy exec type was registered without the agent's tunnel search");
  BRINMOR_CO_TRY_ASSIGN(Config config, ConfigFromExecConfig(entry));
  auto make_path = [config] { return ConfigFilePathFromConfig(config); };
  BRINMOR_CO_TRY_ASSIGN(std::string path, co_await RunBlocking(ctx, std::move(make_path)));
  Status rendered = co_await RenderExecConfigToFile(ctx, search_, config, path, accounts_);
  if (!rendered) co_return rendered.error();
  co_return std::make_shared<ExecImpl>(path);
}

// An unusable cache file is an ordinary value here, not a failed Result, so that ExtractAutoCert
// can still ask for a certificate to be issued.
struct CachedCert {
  std::optional<platform::tls::KeyPair> Pair;  // none: no usable cached certificate
  Error Why;                                   // why not
};

// The ACME cache's file for the host: key and chain in PEM, in one file.
CachedCert LoadCachedCert(const std::string& cache_file) {
  Result<std::string> pem = platform::tls::ReadFile(cache_file);
  if (!pem) return {std::nullopt, Errorf("failed to load key pair and certs from %s: %w", cache_file, pem.error())};
  // The same text is passed for both the chain and the key because the cache keeps them together.
  Result<platform::tls::KeyPair> pair = platform::tls::KeyPair::FromPEM(*pem, *pem);
  if (!pair) return {std::nullopt, Errorf("failed to load key pair and certs from %s: %w", cache_file, pair.error())};
  return {std::move(*pair), Error()};
}

Status SaveCert(const platform::tls::KeyPair& pair, const std::string& dest) {
  std::error_code ec;
  // Both calls share ec, so the second is skipped after a failure; otherwise it would overwrite
  // the first error.
  std::filesystem::create_directories(dest, ec);
  // Owner access only (0700), set on each save because create_directories leaves the mode of an
  // existing folder alone. It comes before the private key is written into the folder.
  if (!ec) std::filesystem::permissions(dest, std::filesystem::perms::owner_all, ec);
  if (ec) return Errorf("failed to create directory: %s", ec.message());
  Status saved = platform::tls::SaveKeyPair(pair, (std::filesystem::path(dest) / "cert.pem").string(),
                                            (std::filesystem::path(dest) / "key.pem").string());
  if (!saved) return Errorf("failed to save tls certificate to files: %w", saved.error());
  return Ok();
}

// An explicit cert-source must match exactly one tunnel by type and name. Without it, HTTPS
// tunnels serving the host are searched, and both none and several are errors, since picking one
// of several could copy the wrong certificate. The chosen tunnel must be a reverse one, because
// the cache directory is part of its TLS server settings.
asio::awaitable<Result<std::string>> FindCertCacheDir(SearchServicePtr search, Config config, std::string host) {
  SearchResponse source;
  // Testing the type alone is enough: BuildTemplateConfig has already refused a cert-source with
  // only one of the two values set.
  if (!config.CertSource.Type.empty()) {
    agent::types::SearchOpts opts;
    opts.Type = config.CertSource.Type;
    opts.Name = config.CertSource.Name;
    Result<SearchResponse> one = co_await search->SearchOne(opts);
    if (!one) {
      co_return Errorf("config.cert-source {type: %q, name: %q} did not resolve to exactly one tunnel: %w",
                       config.CertSource.Type, config.CertSource.Name, one.error());
    }
    source = *one;
  } else {
    agent::types::SearchOpts opts;
    opts.TrafficProtocol = "https";
    opts.Endpoint = host;
    std::vector<SearchResponse> found = co_await search->Search(opts);
    if (found.empty()) {
      co_return Errorf(
          "no %s tunnel found for domain %q: %w - set config.cert-source: {type, name} to name the tunnel explicitly",
          "https", host, common::util::ErrNoElement);
    }
    if (found.size() > 1) {
      std::vector<std::string> names;
      for (const SearchResponse& r : found) names.push_back(Sprintf("%s/%s", r.Base().Type(), r.Base().Name()));
      co_return Errorf(
          "%d %s tunnels serve domain %q, so the certificate source is ambiguous: %v - set config.cert-source: "
          "{type, name} to one of them: %w",
          static_cast<int>(found.size()), "https", host, names, common::util::ErrTooManyElements);
    }
    source = found.front();
  }
  // The pointer borrows from source, which lives until the coroutine ends.
  auto* reverse = dynamic_cast<const agent::types::ReverseConfig*>(source.Config.get());
  if (reverse == nullptr) co_return Error("expected ReverseConfig, got ForwardConfig");
  const std::string dir = reverse->TLSServerConfig().ACME.CacheDirectory;
  Result<std::string> expanded = common::util::ExpandPath(dir);
  if (!expanded) co_return Errorf("failed to expand autocert directory path %q: %w", dir, expanded.error());
  co_return *expanded;
}

// Each host gets its own folder below autocert: /srv/state/autocert and mx.example.test give
// /srv/state/autocert/mx.example.test. BuildService puts the same path together for the rendered
// config, so the two must change together.
asio::awaitable<Status> FetchCertificate(Context ctx, SearchServicePtr search, Config config, std::string autocert,
                                         std::string host, RenewalTrigger trigger) {
  BRINMOR_CO_TRY_ASSIGN(std::string cache_dir, co_await FindCertCacheDir(search, config, host));
  const std::string dest = (std::filesystem::path(autocert) / host).string();
  Status extracted = co_await ExtractAutoCert(ctx, cache_dir, host, dest, std::move(trigger));
  if (!extracted) co_return Errorf("failed to fetch and split autocert: %w", extracted.error());
  co_return Ok();
}

// A service without a tunnel keeps its default ServiceConfig. FallbackEmail is the first principal
// e-mail that is not empty, in the order smtp, submission, imap.
struct FoundServices {
  ServiceConfig SMTP, Submission, IMAP;
  std::string FallbackEmail;
};

// Looks the tunnel up again by its ID and takes the settings and endpoint domains from that
// result; the base domain comes from the search result passed in. The address and host name are
// checked before any certificate is fetched, so a bad tunnel fails without a request to its host.
asio::awaitable<Result<ServiceConfig>> BuildService(Context ctx, SearchServicePtr search, Config config,
                                                     std::string autocert, SearchResponse tunnel) {
  ServiceConfig s;
  s.Enable = true;
  s.ListenProtocol = "tls";
  s.Domain = tunnel.Metadata.BaseDomain;
  agent::types::SearchOpts by_id = tunnel::model::ByID(tunnel.Metadata.ID);
  Result<SearchResponse> one = co_await search->SearchOne(std::move(by_id));
  if (!one) co_return Errorf("no tunnel found with id %s", tunnel.Metadata.ID);
  const auto& settings = one->Base().TunnelConfig;
  // Stands in for a tunnel without settings, so the optional is not dereferenced when it is unset.
  const agent::types::Block empty;
  agent::types::Spec<servers::tcp::Config> tcp_spec;
  Result<std::shared_ptr<servers::tcp::Config>> tcp = tcp_spec.Decode(settings ? *settings : empty);
  if (!tcp) co_return Errorf("decode tcp config of tunnel %s: %w", tunnel.Metadata.ID, tcp.error());
  if ((*tcp)->TargetAddress.empty()) {
    co_return Errorf("target-address not found in tunnel config for tunnel %s", tunnel.Metadata.ID);
  }
  // The tunnel's target is where the mail server has to listen, so one address serves as the
  // target there and the listen address here.
  s.ListenAddress = (*tcp)->TargetAddress;
  // Any version above 0 switches the endpoint from tls to tcp with the PROXY protocol on; 0 leaves
  // it at tls.
  if ((*tcp)->ProxyProtocolVersion > 0) {
    s.ListenProtocol = "tcp";
    s.ProxyProtocol = true;
  }
  // The first endpoint domain becomes the host name. With no domains the name stays as it was, and
  // the check below decides on it.
  if (!one->Metadata.EndpointDomains.empty()) s.Hostname = one->Metadata.EndpointDomains.front();
  // The name becomes a folder and a line of mail.conf: refused before either is written.
  Status host_ok = CheckHostName(Sprintf("%s host name", std::string(one->Metadata.ServiceType.String())), s.Hostname);
  if (!host_ok) co_return host_ok.error();
  // With acme-dns the mail server obtains its own certificate, so no cache is searched and both
  // certificate paths are left unset.
  if (!config.ACMEDNS.Enable) {
    Status fetched = co_await FetchCertificate(ctx, search, config, autocert, s.Hostname, TriggerAutocertIssuance);
    if (!fetched) co_return fetched.error();
    const std::filesystem::path dir = std::filesystem::path(autocert) / s.Hostname;
    s.CertificatePath = (dir / "cert.pem").string();
    s.CertificateKeyPath = (dir / "key.pem").string();
  }
  co_return s;
}

// One search covers all three kinds, and the results are then sorted by kind. The services are
// built one after another, and the first failure ends the whole lookup.
asio::awaitable<Result<FoundServices>> FindServices(Context ctx, SearchServicePtr search, Config config,
                                                    std::string autocert) {
  FoundServices out;
  agent::types::SearchOpts mail_services = tunnel::model::ByServiceTypes({"smtp", "submission", "imap"});
  std::vector<SearchResponse> found = co_await search->Search(std::move(mail_services));
  // The slots point into out, so out must not be moved or replaced before the loop is done.
  std::vector<std::pair<std::string, ServiceConfig*>> slots = {
      {"smtp", &out.SMTP}, {"submission", &out.Submission}, {"imap", &out.IMAP}};
  for (const auto& [kind, slot] : slots) {
    std::vector<SearchResponse> of_kind;
    for (const SearchResponse& r : found) {
      // Only tcp tunnels count; a mail service on a tunnel of another type is passed over without
      // an error.
      if (r.Metadata.ServiceType.String() == kind && r.Base().Type() == "tcp") of_kind.push_back(r);
    }
    // A missing kind is allowed and leaves its slot as it is. Two of one kind are refused: with
    // two tcp tunnels marked smtp there would be no telling which address to render.
    if (of_kind.empty()) continue;
    if (of_kind.size() > 1) {
      co_return Errorf("failed to find exactly one %s service tunnel: %w", kind, common::util::ErrTooManyElements);
    }
    BRINMOR_CO_TRY_ASSIGN(*slot, co_await BuildService(ctx, search, config, autocert, of_kind.front()));
    if (out.FallbackEmail.empty()) out.FallbackEmail = of_kind.front().Metadata.PrincipalEmail;
  }
  co_return out;
}

}  // namespace

// The runner logs standard error at error level for an exec that names no level; this lowers it to
// info for the mail server.
platform::log::Level ExecImpl::StderrLevel() const { return platform::log::Level::Info; }

// The renewal window is the last third of the lifetime, but at most 30 days. A 90-day certificate
// is due 30 days before its end, a 6-day one 2 days before, and a 365-day one also 30 days before.
// The first moment of the window counts as due, and so does any time after expiry.
bool AutocertDueForRenewal(const platform::tls::Certificate& leaf, std::chrono::system_clock::time_point now) {
  const auto lifetime = leaf.NotAfter() - leaf.NotBefore();
  // The duration type is spelled out because std::min needs both arguments to have one type, and
  // the lifetime and the hours may differ.
  const auto window = std::min<std::chrono::system_clock::duration>(lifetime / 3, std::chrono::hours(24 * 30));
  return now >= leaf.NotAfter() - window;
}

asio::awaitable<Status> TriggerAutocertIssuance(Context ctx, std::string host) {
  platform::http::ClientConfig client_config;
  // Bounds the wait, because the exec's preparation is held up until this request ends.
  client_config.Timeout = kRenewalTriggerTimeout;
  platform::http::Client client(std::move(client_config));
  std::string url = Sprintf("https://%s/", host);
  Result<platform::http::Response> got = co_await client.Get(ctx, std::move(url));
  if (!got) co_return Errorf("failed to fetch url: %w", got.error());
  // Any answer will do: the request only makes the tunnel's certificate manager act for the name.
  (void)co_await got->ReadBody(1 << 20);
  co_return Ok();
}

// A cached certificate not yet due is copied without calling the trigger. Otherwise the trigger
// runs: after a success the cache is read again, and after a failure the old certificate is still
// used as long as it has not expired. For a 90-day certificate with 20 days left, a failed trigger
// gives a warning and the old pair is saved; with an expired or missing one, the trigger's error
// is returned.
asio::awaitable<Status> ExtractAutoCert(Context ctx, std::string cache_dir, std::string host, std::string dest,
                                        RenewalTrigger trigger) {
  const std::string cache_file = (std::filesystem::path(cache_dir) / host).string();
  auto load = [cache_file]() -> Result<CachedCert> { return LoadCachedCert(cache_file); };
  BRINMOR_CO_TRY_ASSIGN(CachedCert cached, co_await RunBlocking(ctx, load));
  const auto now = std::chrono::system_clock::now();
  if (!cached.Pair || AutocertDueForRenewal(cached.Pair->Leaf(), now)) {
    Status triggered = co_await trigger(ctx, host);
    if (triggered) {
      auto reload = [cache_file]() -> Result<CachedCert> { return LoadCachedCert(cache_file); };
      BRINMOR_CO_TRY_ASSIGN(cached, co_await RunBlocking(ctx, reload));
      // The reload replaced cached as a whole, so Why tells why the certificate is still unusable
      // after the trigger.
      if (!cached.Pair) co_return cached.Why;
    } else if (!cached.Pair || now >= cached.Pair->Leaf().NotAfter()) {
      co_return triggered.error();
    } else {
      platform::log::FromContext(ctx)
          .Warn()
          .Err(triggered.error())
          .Str("domain", host)
          .Time("certificate_not_after", cached.Pair->Leaf().NotAfter())
          .Msg("certificate renewal not triggered, using the cached certificate");
    }
  }
  platform::tls::KeyPair pair = *cached.Pair;
  // The lambda holds copies, so it depends on no local of the suspended coroutine. The value true
  // has no meaning; it only fills the Result.
  auto save = [pair, dest]() -> Result<bool> {
    BRINMOR_TRY(SaveCert(pair, dest));
    return true;
  };
  Result<bool> saved = co_await RunBlocking(ctx, save);
  if (!saved) co_return saved.error();
  co_return Ok();
}

// The fallbacks named here are applied in BuildTemplateConfig, so a value left out stays empty in
// the decoded config.
const platform::record::Record<ACMEDNSConfig>& ACMEDNSConfig::Fields() {
  static const auto fields = platform::record::Record<ACMEDNSConfig>()
      .Field(BRINMOR_FIELD(Enable), "enable").Doc("let the mail server obtain its certificate with DNS-01")
      .Field(BRINMOR_FIELD(Email), "email").Doc("ACME account contact; empty: a mail tunnel's principal e-mail")
      .Field(BRINMOR_FIELD(ServerURL), "server-url").Doc("base URL of the agent's acme-dns API")
      .Field(BRINMOR_FIELD(Username), "username").Doc("acme-dns account user name; empty: the SMTP host name")
      .Field(BRINMOR_FIELD(Subdomain), "subdomain").Doc("acme-dns account subdomain; empty: the SMTP host name");
  return fields;
}

// The two values go together: BuildTemplateConfig accepts both or neither.
const platform::record::Record<CertSourceConfig>& CertSourceConfig::Fields() {
  static const auto fields = platform::record::Record<CertSourceConfig>()
      .Field(BRINMOR_FIELD(Type), "type").Doc("the certificate tunnel's type")
      .Field(BRINMOR_FIELD(Name), "name").Doc("the certificate tunnel's name");
  return fields;
}

// acme-dns and cert-source are nested blocks, described by the Fields of their own types.
const platform::record::Record<Config>& Config::Fields() {
  static const auto fields = platform::record::Record<Config>()
      .Field(BRINMOR_FIELD(StateDir), "state-dir").Doc("the mail server's state folder")
      .Field(BRINMOR_FIELD(RuntimeDir), "runtime-dir").Doc("the mail server's runtime folder")
      .Field(BRINMOR_FIELD(ConfigDir), "config-dir").Doc("folder of the rendered mail.conf; empty: $TMPDIR or /tmp")
      .Field(BRINMOR_FIELD(AliasesPath), "aliases-path").Doc("accepted; unused")
      .Field(BRINMOR_FIELD(Debug), "debug").Doc("debug logging of every mail endpoint")
      .Field(BRINMOR_FIELD(IODebug), "io-debug").Doc("protocol I/O logging of every mail endpoint")
      .Field(BRINMOR_FIELD(Aliases), "aliases").Doc("accepted; unused")
      .Field(BRINMOR_FIELD(EnableSocks5), "enable-socks5").Doc("send outbound mail through a forward tunnel's SOCKS5 listener")
      .Field(BRINMOR_FIELD(ACMEDNS), "acme-dns").Doc("the mail server's own certificate through the agent's acme-dns API")
      .Field(BRINMOR_FIELD(CertSource), "cert-source").Doc("the HTTPS tunnel whose certificate cache supplies the certificate");
  return fields;
}

ExecTypePtr NewExecType(SearchServicePtr search, ACMEDNSAccountsPtr accounts) {
  return std::make_shared<MaddyExecType>(std::move(search), std::move(accounts));
}

Result<Config> ConfigFromExecConfig(const ExecConfig& entry) {
  Result<std::shared_ptr<Config>> decoded = ConfigSpec().Decode(agent::types::BlockOrEmpty(entry.Config));
  if (!decoded) return Errorf("failed to decode maddy config: %w", decoded.error());
  // Goes through the Result and then the shared pointer, so the caller gets a copy of its own to
  // change or capture.
  return **decoded;
}

// The temporary folder is handed over as the fallback for config-dir. The file name is fixed, so
// entries with the same config-dir resolve to the same mail.conf.
Result<std::string> ConfigFilePathFromConfig(const Config& config) {
  Result<std::string> dir = common::util::CreateDirPath(config.ConfigDir, TempDirectory());
  if (!dir) return dir.error();
  return (std::filesystem::path(*dir) / "mail.conf").string();
}

// Uses the same two steps as PrepareExec, so it arrives at the same path without searching tunnels
// or rendering.
Result<std::string> ConfigFilePathFromExecConfig(const ExecConfig& entry) {
  BRINMOR_TRY_ASSIGN(Config config, ConfigFromExecConfig(entry));
  return ConfigFilePathFromConfig(config);
}

// The order matters: paths and cert-source are checked before any search, and the acme-dns part
// needs the SMTP host name and fallback e-mail that FindServices collects. This does more than
// gather data, since FindServices may save certificates and Account may create an account.
asio::awaitable<Result<TemplateConfig>> BuildTemplateConfig(Context ctx, SearchServicePtr search, Config config,
                                                            ACMEDNSAccountsPtr accounts) {
  TemplateConfig out;
  Result<std::string> state = common::util::ExpandPath(config.StateDir);
  if (!state) co_return Errorf("failed to expand state directory path %q: %w", config.StateDir, state.error());
  Result<std::string> runtime = common::util::ExpandPath(config.RuntimeDir);
  if (!runtime) co_return Errorf("failed to expand runtime directory path %q: %w", config.RuntimeDir, runtime.error());
  // The two tests differ only when one value is set and the other missing; both set or both empty
  // passes.
  if (config.CertSource.Type.empty() != config.CertSource.Name.empty()) {
    co_return Errorf("exec config.cert-source requires both type and name (got type=%q name=%q)",
                     config.CertSource.Type, config.CertSource.Name);
  }
  out.StateDir = *state;
  out.RuntimeDir = *runtime;
  out.Debug = config.Debug;
  out.IODebug = config.IODebug;

  if (config.EnableSocks5) {
    agent::types::SearchOpts opts;
    opts.DirectionType = "forward";
    Result<SearchResponse> forward = co_await search->SearchOne(opts);
    out.Socks5.Enable = true;
    out.Socks5.Host = "127.0.0.1";
    if (!forward) {
      // Only the absence of a forward tunnel is tolerated, with a warning and the fallback port,
      // since the tunnel may appear later. Any other search error ends the build.
      if (!forward.error().Is(common::util::ErrNoElement)) co_return forward.error();
      platform::log::FromContext(ctx).Warn().Int("fallback_socks_port", kFallbackSocksPort).Msg(
          "enable-socks5 set but no forward tunnel found yet; using fallback port");
      out.Socks5.Port = kFallbackSocksPort;
    } else {
      auto* fwd = dynamic_cast<const agent::types::ForwardConfig*>(forward->Config.get());
      const std::string addr = fwd ? fwd->ListenAddress : std::string();
      // Splitting at the last colon keeps an IPv6 address whole: "[::1]:1080" gives the port 1080
      // and the host "[::1]", whose brackets are then removed to leave "::1". Without a colon the
      // port stays 0 and the address is refused below.
      const size_t colon = addr.rfind(':');
      int port = 0;
      if (colon != std::string::npos) {
        const std::string digits = addr.substr(colon + 1);
        // At most five digits keeps stoi within the range of int, where a longer run could make it
        // throw. 99999 still parses and is refused by the range check below.
        if (!digits.empty() && digits.size() <= 5 && std::all_of(digits.begin(), digits.end(), ::isdigit))
          port = std::stoi(digits);
      }
      std::string host = colon == std::string::npos ? std::string() : addr.substr(0, colon);
      if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      // "localhost:1080" is refused because its host has letters outside a to f, and ":1080"
      // because its host is empty.
      const bool literal_ip = !host.empty() && host.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos;
      if (!literal_ip || port <= 0 || port > 65535) {
        co_return Errorf("forward tunnel listen-address %q is not a literal IP address with a port", addr);
      }
      // The range check above makes this narrowing lossless.
      out.Socks5.Port = static_cast<uint16_t>(port);
    }
  }

  const std::string autocert = (std::filesystem::path(*state) / "autocert").string();
  BRINMOR_CO_TRY_ASSIGN(FoundServices services, co_await FindServices(ctx, search, config, autocert));

  if (config.ACMEDNS.Enable) {
    const std::string email = config.ACMEDNS.Email.empty() ? services.FallbackEmail : config.ACMEDNS.Email;
    if (email.empty()) {
      co_return Error(
          "exec config.acme-dns.enable is set but no email is available: config.acme-dns.email is empty and this "
          "tunnel's principal has no email on record - set config.acme-dns.email explicitly");
    }
    if (!accounts) co_return Error("exec config.acme-dns.enable is set but this agent runs no acme-dns API");
    // The SMTP host name is the account's domain and also the default for its user name and
    // subdomain, so acme-dns cannot work without an smtp tunnel.
    const std::string host = services.SMTP.Hostname;
    if (host.empty()) {
      co_return Error(
          "exec config.acme-dns.enable is set but no smtp tunnel hostname is known yet, so there is no name to get "
          "a certificate for");
    }
    const std::string username = config.ACMEDNS.Username.empty() ? host : config.ACMEDNS.Username;
    const std::string subdomain = config.ACMEDNS.Subdomain.empty() ? host : config.ACMEDNS.Subdomain;
    // Asked for only after the e-mail, the API and the host name have been checked, because the
    // call makes the account when the user name is new.
    Result<std::string> password = accounts->Account(username, subdomain, host);
    if (!password) co_return Errorf("exec config.acme-dns: %w", password.error());
    out.ACMEDNS.Enable = true;
    out.ACMEDNS.Email = email;
    out.ACMEDNS.ServerURL = config.ACMEDNS.ServerURL.empty() ? std::string(kDefaultACMEDNSServerURL)
                                                             : config.ACMEDNS.ServerURL;
    out.ACMEDNS.Username = username;
    out.ACMEDNS.Password = *password;
    out.ACMEDNS.Subdomain = subdomain;
  }

  agent::types::SearchOpts mail_tag = tunnel::model::ByTypeAndTags("", {"mail"});
  std::vector<SearchResponse> tagged = co_await search->Search(std::move(mail_tag));
  // Only the first tagged tunnel supplies the local domains; with none tagged the list keeps its
  // default.
  if (!tagged.empty()) out.LocalDomains = tagged.front().Metadata.EndpointDomains;
  out.SMTP = services.SMTP;
  out.Submission = services.Submission;
  out.IMAP = services.IMAP;
  out.PrimaryDomain = services.SMTP.Domain;
  co_return out;
}

// All the data is gathered before the write begins, so a failed search or certificate fetch does
// not reach the file.
asio::awaitable<Status> RenderExecConfigToFile(Context ctx, SearchServicePtr search, Config config, std::string path,
                                               ACMEDNSAccountsPtr accounts) {
  BRINMOR_CO_TRY_ASSIGN(TemplateConfig data, co_await BuildTemplateConfig(ctx, search, config, accounts));
  // Captures by value because the work is handed to the blocking pool while this coroutine is
  // suspended.
  auto write = [ctx, data, path]() -> Result<bool> {
    BRINMOR_TRY(RenderConfigToFile(ctx, data, path, true));
    return true;
  };
  Result<bool> written = co_await RunBlocking(ctx, std::move(write));
  if (!written) co_return written.error();
  co_return Ok();
}

}  // namespace brinmor::agent::exec::maddy
