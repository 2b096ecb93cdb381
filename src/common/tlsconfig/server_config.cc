/*
 * Turns the server TLS settings into a finished ServerContext. NewServerTLSConfig picks one
 * certificate arm, awaits the settings it makes, lays the common settings over them and builds the
 * context from the result. With no arm set it returns before the common settings are looked at, so
 * a wrong client-auth-type goes unreported in that case. The arm's protocol list is an input to
 * the final one, so it has to be read before it is replaced, and the build comes last because it
 * consumes the settings.
 */
#include "common/tlsconfig/server_config.h"

#include <algorithm>
#include <utility>

#include "common/tlsconfig/pem_files.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/log/logger.h"
#include "platform/record/zero.h"

namespace brinmor::common::tlsconfig {

namespace record = platform::record;
using platform::tls::ClientAuth;
using platform::tls::Version;

namespace {

// The ALPN name used by the TLS-ALPN-01 challenge (RFC 8737). A server that stops offering it can
// no longer answer the authority's validation handshake.
constexpr std::string_view kACMEALPN = "acme-tls/1";

struct ClientAuthName {
  std::string_view Name;
  ClientAuth Mode;
};
// Names match exactly, case included. The same four names stand in the Enum list of Fields and in
// the error text of ApplyClientCA, so a new mode has to be added in all three places.
constexpr ClientAuthName kClientAuthNames[] = {
    {"RequestClientCert", ClientAuth::kRequest},
    {"RequireAnyClientCert", ClientAuth::kRequireAny},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerify},
};

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// The static is built on the first call, which C++ makes thread-safe, and the returned reference
// stays valid for later callers.
const record::Record<ServerConfig>& ServerConfig::Fields() {
  static const auto fields =
      record::Record<ServerConfig>()
          .Field(BRINMOR_FIELD(ServerName), "server-name")
          .OmitEmpty()
          .Doc("server name of the TLS configuration")
          .Field(BRINMOR_FIELD(ACME), "acme")
          .Doc("certificates from an ACME authority")
          .Field(BRINMOR_FIELD(SelfSigned), "self-signed")
          .Doc("a self-signed certificate made at start")
          .Field(BRINMOR_FIELD(LocalConfig), "local")
          .Doc("certificate and key from local files")
          .Field(BRINMOR_FIELD(ClientAuthType), "client-auth-type")
          .OmitEmpty()
          .Enum({"RequestClientCert", "RequireAnyClientCert", "VerifyClientCertIfGiven", "RequireAndVerifyClientCert"})
          .Doc("client-certificate mode; used only with client-ca-file")
          .Field(BRINMOR_FIELD(ClientCAFile), "client-ca-file")
          .OmitEmpty()
          .Doc("PEM bundle of the CAs of client certificates")
          .Field(BRINMOR_FIELD(NextProtos), "next-protos")
          .OmitEmpty()
          .Doc("application protocols offered in ALPN")
          .Field(BRINMOR_FIELD(TLSMinVersion), "tls-min-version")
          .OmitEmpty()
          .Enum({"TLS10", "TLS11", "TLS12", "TLS13"})
          .Doc("minimum TLS version; TLS12 when empty");
  return fields;
}

bool ServerConfig::IsZero() const { return record::IsZero(*this); }

namespace internal {

TLSConfigFunc ConfigFuncFromConfig(Context ctx, const ServerConfig& config) {
  const bool acme = !config.ACME.IsZero();
  const bool self_signed = !config.SelfSigned.IsZero();
  const bool local = !config.LocalConfig.IsZero();
  // ACME and local together give 1 + 0 + 1 = 2 and so a warning; a single arm gives 1 and stays
  // quiet. Setting several arms is not an error.
  if (int{acme} + int{self_signed} + int{local} > 1) {
    platform::log::FromContext(ctx)
        .Warn()
        .Bool("acme_configured", acme)
        .Bool("self_signed_configured", self_signed)
        .Bool("local_configured", local)
        .Msg("multiple TLS config arms are configured; only the first in precedence order (ACME, then SelfSigned, "
             "then LocalConfig) is used");
  }
  // The order of these tests is the precedence that the warning text states; change both together.
  if (acme) return NewACMETLSConfigFunc(ctx, config.ACME);
  if (self_signed) return NewSelfSignedTLSConfigFunc(config.SelfSigned);
  if (local) return NewLocalTLSConfigFunc(ctx, config.LocalConfig);
  return nullptr;
}

std::vector<std::string> ResolveNextProtos(const std::vector<std::string>& arm,
                                           const std::vector<std::string>& configured) {
  if (!configured.empty()) {
    std::vector<std::string> out = configured;
    // The configured order is kept and the challenge name goes last, without a duplicate: arm
    // {"h2", "http/1.1", "acme-tls/1"} with configured {"http/1.1"} gives {"http/1.1",
    // "acme-tls/1"}.
    if (Contains(arm, kACMEALPN) && !Contains(out, kACMEALPN)) out.emplace_back(kACMEALPN);
    return out;
  }
  // The servers speak HTTP/1.1 only: "h2" is offered only when configured.
  std::vector<std::string> out;
  for (const auto& p : arm)
    if (p != "h2") out.push_back(p);
  // Added at the end only if the arm did not list it: {"acme-tls/1"} becomes {"acme-tls/1",
  // "http/1.1"}, and an empty list becomes {"http/1.1"}.
  if (!Contains(out, "http/1.1")) out.emplace_back("http/1.1");
  return out;
}

// The mode name is checked before the file, so an unknown name is an error even without a CA file.
// The settings are written only after the pool has loaded; on any error they stay as they came in.
Status ApplyClientCA(platform::tls::ServerConfig& tls_config, const ServerConfig& config) {
  ClientAuth mode = ClientAuth::kNone;
  if (!config.ClientAuthType.empty()) {
    auto found = std::find_if(std::begin(kClientAuthNames), std::end(kClientAuthNames),
                              [&](const ClientAuthName& n) { return n.Name == config.ClientAuthType; });
    if (found == std::end(kClientAuthNames))
      return Errorf(
          "unknown client-auth-type %q: want RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven or "
          "RequireAndVerifyClientCert",
          config.ClientAuthType);
    mode = found->Mode;
  }
  if (config.ClientCAFile.empty()) {
    // Dropping a verifying mode would let every client in unchecked.
    if (mode == ClientAuth::kVerifyIfGiven || mode == ClientAuth::kRequireAndVerify)
      return Errorf("client-auth-type %s needs client-ca-file to verify client certificates", config.ClientAuthType);
    return Ok();
  }
  auto pool = LoadCertPoolFromFile(config.ClientCAFile);
  if (!pool.has_value()) return Errorf("error reading client CAs: %w", pool.error());
  tls_config.ClientCas = std::move(*pool);
  // With a CA file and no mode named, the pool is installed but the mode is kNone, so no
  // certificate is requested.
  tls_config.ClientAuth = mode;
  return Ok();
}

// "TLS12" has no line of its own: it shares the last return with the empty name and unknown ones.
Version MinVersion(std::string_view name) {
  if (name == "TLS10") return Version::kTLS10;
  if (name == "TLS11") return Version::kTLS11;
  if (name == "TLS13") return Version::kTLS13;
  return Version::kTLS12;
}

}  // namespace internal

// Both parameters are taken by value, so the coroutine frame owns them across the suspensions
// below, even if the caller's objects are gone by then.
asio::awaitable<Result<std::shared_ptr<const platform::tls::ServerContext>>> NewServerTLSConfig(Context ctx,
                                                                                                ServerConfig config) {
  using Built = std::shared_ptr<const platform::tls::ServerContext>;
  TLSConfigFunc make = internal::ConfigFuncFromConfig(ctx, config);
  if (!make) co_return Built();
  TLSConfigResult made = co_await make();
  if (!made.has_value()) co_return Errorf("error creating tls config: %w", made.error());
  // The arm ran without error but had nothing to offer; the caller gets the same null as when no
  // arm is set.
  if (!made->has_value()) co_return Built();
  platform::tls::ServerConfig& tls_config = **made;
  // Replaces whatever minimum the arm chose, also when the setting is empty.
  tls_config.MinVersion = internal::MinVersion(config.TLSMinVersion);
  // ServerName has no part in a server's handshake: the platform's server settings carry none.
  tls_config.NextProtos = internal::ResolveNextProtos(tls_config.NextProtos, config.NextProtos);
  // The CA file is read on the blocking pool, into settings of its own, so that nothing of this
  // frame is touched should the wait end first.
  std::function<Result<platform::tls::ServerConfig>()> load_client_ca =
      [config]() -> Result<platform::tls::ServerConfig> {
    platform::tls::ServerConfig client_ca;
    BRINMOR_TRY(internal::ApplyClientCA(client_ca, config));
    return client_ca;
  };
  // An error from here is passed on without the "error creating tls config" prefix that arm and
  // build errors get; the tests compare the exact text.
  BRINMOR_CO_TRY_ASSIGN(platform::tls::ServerConfig client_ca,
                        co_await BlockingPool::Default().Run(ctx, std::move(load_client_ca)));
  // Only these two fields are taken over. Assigning the whole of client_ca would wipe the arm's
  // certificates and protocol list with defaults.
  tls_config.ClientAuth = client_ca.ClientAuth;
  tls_config.ClientCas = std::move(client_ca.ClientCas);
  auto built = platform::tls::ServerContext::New(std::move(tls_config));
  if (!built.has_value()) co_return Errorf("error creating tls config: %w", built.error());
  co_return std::move(*built);
}

}  // namespace brinmor::common::tlsconfig
