/*
 * Supplies the HTTP client for talking to the broker, taking the configured one or building one
 * from the settings. Building goes through BuildClientTLSConfig, which starts from an empty TLS
 * configuration and lets the two load functions fill in the client certificate and the roots. The
 * first file that cannot be loaded ends the whole build with its error.
 */
#include "clients/eventbroker/http_client.h"

#include <utility>

#include "platform/base/format.h"
#include "platform/tls/files.h"
#include "platform/tls/key_pair.h"

namespace brinmor::clients::eventbroker {

namespace http = platform::http;
namespace tls = platform::tls;

Result<HTTPClientPtr> ResolveHTTPClient(const Config& config) {
  // The caller's client is returned as it is: the time-out and TLS settings of config are not
  // applied to it.
  if (config.HTTPClient) return config.HTTPClient;
  return HTTPClient(config);
}

Result<HTTPClientPtr> HTTPClient(const Config& config) {
  http::ClientConfig cc;
  cc.Timeout = config.Timeout;
  cc.Proxy = nullptr;
  cc.MaxIdleConnsPerHost = static_cast<int>(config.MaxIdleConnsPerHost);
  cc.IdleConnTimeout = 90 * Second;
  BRINMOR_TRY_ASSIGN(auto tls_config, BuildClientTLSConfig(config));
  // Without TLS settings cc.TLS stays untouched.
  if (tls_config) {
    BRINMOR_TRY_ASSIGN(cc.TLS, tls::ClientContext::New(std::move(*tls_config)));
  }
  return std::make_shared<http::Client>(std::move(cc));
}

Result<std::optional<tls::ClientConfig>> BuildClientTLSConfig(const Config& config,
                                                              const platform::log::Logger& logger) {
  // Half a key pair gets past this check, so it yields a configuration without a certificate and
  // not an empty result.
  if (config.CertFile.empty() && config.KeyFile.empty() && config.CAFile.empty() && !config.InsecureSkipVerify)
    return std::optional<tls::ClientConfig>();
  // Logged before any file is read, so the warning appears even if loading then fails.
  if (config.InsecureSkipVerify) {
    logger.Warn().Msg(
        "TLS certificate verification is disabled (InsecureSkipVerify) — this client will accept any server "
        "certificate and is vulnerable to man-in-the-middle attacks");
  }
  tls::ClientConfig out;
  out.InsecureSkipVerify = config.InsecureSkipVerify;
  BRINMOR_TRY(LoadClientCertificate(out, config.CertFile, config.KeyFile));
  BRINMOR_TRY(LoadCACertificate(out, config.CAFile));
  return std::optional<tls::ClientConfig>(std::move(out));
}

Result<std::optional<tls::ClientConfig>> BuildClientTLSConfig(const Config& config) {
  return BuildClientTLSConfig(config, platform::log::Default());
}

Status LoadClientCertificate(tls::ClientConfig& out, const std::string& cert_file, const std::string& key_file) {
  if (cert_file.empty() || key_file.empty()) return Ok();
  auto pair = tls::LoadKeyPair(cert_file, key_file);
  if (!pair) return Errorf("failed to load client certificate: %w", pair.error());
  out.Certificate = std::make_shared<const tls::KeyPair>(std::move(*pair));
  return Ok();
}

Status LoadCACertificate(tls::ClientConfig& out, const std::string& ca_file) {
  if (ca_file.empty()) return Ok();
  auto pem = tls::ReadFile(ca_file);
  if (!pem) return Errorf("failed to read CA certificate: %w", pem.error());
  tls::CertPool pool;
  // AppendPEM reports how many certificates it took. Zero is an error, because the pool replaces
  // the system roots and an empty one would match no server.
  if (pool.AppendPEM(*pem) == 0) return Error("failed to parse CA certificate");
  out.RootCas = std::move(pool);
  return Ok();
}

}  // namespace brinmor::clients::eventbroker
