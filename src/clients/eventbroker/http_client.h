#pragma once

// The HTTP client a broker client talks through: the one the settings carry, or one built from
// them with optional client TLS.

#include <memory>
#include <optional>
#include <string>

#include "clients/eventbroker/config.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/log/logger.h"
#include "platform/tls/config.h"

namespace brinmor::clients::eventbroker {

using HTTPClientPtr = std::shared_ptr<platform::http::Client>;

// The configured client when one is set, else HTTPClient(config).
Result<HTTPClientPtr> ResolveHTTPClient(const Config& config);
// A new client: pooled keep-alive connections per host, idle ones closed after 90 s, no proxy,
// the whole exchange bounded by Timeout, client TLS as BuildClientTLSConfig gives it. Reads the
// certificate files: call it while setting up, off the I/O threads.
Result<HTTPClientPtr> HTTPClient(const Config& config);

// TLS client settings, or none when no TLS setting is given (the platform's defaults apply).
// Warns on `logger` when verification is turned off.
Result<std::optional<platform::tls::ClientConfig>> BuildClientTLSConfig(const Config& config,
                                                                        const platform::log::Logger& logger);
Result<std::optional<platform::tls::ClientConfig>> BuildClientTLSConfig(const Config& config);
// With both files given, their key pair becomes the only client certificate; with either
// missing, nothing changes.
Status LoadClientCertificate(platform::tls::ClientConfig& tls, const std::string& cert_file,
                             const std::string& key_file);
// With a file given, its PEM certificates replace the system roots.
Status LoadCACertificate(platform::tls::ClientConfig& tls, const std::string& ca_file);

}  // namespace brinmor::clients::eventbroker
