/*
 * Turns the ACME section of a server's settings into a TLS configuration whose certificates come
 * from an ACME authority. NewACMETLSConfig picks the arm by challenge type: dns-01 goes on to
 * NewDNS01TLSConfig, while the default type is checked for wildcards and built by
 * NewALPN01TLSConfig. That function fills the options of a certificate manager, which the finished
 * configuration reaches through its certificate callback. An unset section yields no configuration
 * rather than an error.
 */
#include "common/tlsconfig/acme.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/cli/paths.h"
#include "common/tlsconfig/acme_problem_logger.h"
#include "common/tlsconfig/dns01.h"
#include "platform/acme/cert_manager.h"
#include "platform/acme/challenge.h"
#include "platform/acme/client.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/http/client.h"
#include "platform/log/logger.h"
#include "platform/record/zero.h"

namespace brinmor::common::tlsconfig {

namespace record = platform::record;
namespace acme = platform::acme;

const record::Record<DNS01Options>& DNS01Options::Fields() {
  // Built at the first call and kept until the program ends, so a reference can be returned.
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

// A record with nothing but Hooks set still counts as zero, and NewACMETLSConfig then answers with
// no configuration.
bool ACMEConfig::IsZero() const { return record::IsZero(*this); }

namespace internal {

Status ValidateNoWildcards(const std::vector<std::string>& domains) {
  // Stops at the first offender: of "a.test", "*.b.test" and "*.c.test" the error names
  // "*.b.test". An empty list passes.
  for (const auto& d : domains)
    if (d.find('*') != std::string::npos) return Errorf("wildcard domain %q is not valid for %s", d, "tls-alpn-01");
  return Ok();
}

std::string DirectoryURL(const ACMEConfig& config) {
  return config.DirectoryURL.empty() ? std::string(acme::kLetsEncryptURL) : config.DirectoryURL;
}

namespace {

// The "acme" folder of the default data folder, made with mode 0700.
Result<std::string> DefaultCacheDirectory(const ACMEHooks& hooks) {
  std::string base = hooks.DefaultDataDirectory;
  if (base.empty()) {
    BRINMOR_TRY_ASSIGN(base, common::cli::DefaultPersistencePath("quarn", "brinmor"));
  }
  std::string dir = (std::filesystem::path(base) / "acme").string();
  std::error_code ec;
  // A folder left by an earlier run is no error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("error creating acme cache directory %s: %s", dir, ec.message());
  // create_directories makes folders under the umask and leaves an existing one's mode alone, so
  // the mode is set each time. Parent folders keep theirs.
  if (::chmod(dir.c_str(), 0700) != 0) return Errorf("error creating acme cache directory %s: %s", dir, std::strerror(errno));
  return dir;
}

}  // namespace

asio::awaitable<TLSConfigResult> NewALPN01TLSConfig(Context ctx, ACMEConfig config) {
  // Repeated from NewACMETLSConfig, so a direct call with an unset record gives none as well.
  if (config.IsZero()) co_return std::nullopt;
  acme::CertManagerOptions o;
  o.Domains = config.Domains;
  o.Email = config.Email;
  o.DirectoryURL = DirectoryURL(config);
  o.CacheDirectory = config.CacheDirectory;
  if (o.CacheDirectory.empty()) {
    // Making folders can block, so it runs off the event loop, with its own copy of the hooks. A
    // configured folder is passed on untouched.
    ACMEHooks hooks = config.Hooks;
    auto make = [hooks] { return DefaultCacheDirectory(hooks); };
    BRINMOR_CO_TRY_ASSIGN(o.CacheDirectory, co_await RunBlocking(ctx, std::move(make)));
  }
  platform::http::ClientConfig http_config;
  http_config.Timeout = 30 * Second;
  http_config.TLS = config.Hooks.DirectoryTLS;
  // The manager's requests to the directory go through the logger, which reports what the
  // authority rejects.
  o.Transport = std::make_shared<ACMEProblemLogger>(platform::log::FromContext(ctx),
                                                    acme::NewHTTPTransport(platform::http::Client(http_config)));
  o.Now = config.Hooks.Now;
  auto executor = co_await asio::this_coro::executor;
  auto manager = std::make_shared<acme::CertManager>(std::move(o), executor, ctx);
  platform::tls::ServerConfig out;
  // The captured pointer keeps the manager alive as long as a copy of this callback exists.
  out.GetCertificateAsync = [manager](platform::tls::ClientHello hello) {
    return manager->GetCertificate(std::move(hello));
  };
  // The authority's validation connection negotiates the last protocol; without it in the list
  // TLS-ALPN-01 could not succeed. Ordinary clients use the first two.
  out.NextProtos = {"h2", "http/1.1", std::string(acme::kALPNProto)};
  co_return out;
}

}  // namespace internal

asio::awaitable<TLSConfigResult> NewACMETLSConfig(Context ctx, ACMEConfig config) {
  if (config.IsZero()) co_return std::nullopt;
  // Branches off before the wildcard check, because DNS-01 can prove a name such as "*.a.test".
  if (config.Type == "dns-01") co_return co_await internal::NewDNS01TLSConfig(ctx, std::move(config));
  // "http-01" ends here, while an empty type goes on to TLS-ALPN-01.
  if (!config.Type.empty() && config.Type != "tls-alpn-01")
    co_return Errorf("acme: unrecognized challenge type %q", config.Type);
  if (Status st = internal::ValidateNoWildcards(config.Domains); !st.has_value())
    co_return Errorf("acme: %w", st.error());
  co_return co_await internal::NewALPN01TLSConfig(ctx, std::move(config));
}

TLSConfigFunc NewACMETLSConfigFunc(Context ctx, ACMEConfig config) {
  // Each call starts a fresh build. Both arguments are copied into the coroutine, so the awaitable
  // does not depend on this closure still existing when it runs.
  return [ctx = std::move(ctx), config = std::move(config)]() { return NewACMETLSConfig(ctx, config); };
}

}  // namespace brinmor::common::tlsconfig
