#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/tlsconfig/acme.h"
#include "common/tlsconfig/config_func.h"
#include "common/tlsconfig/local.h"
#include "common/tlsconfig/self_signed.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"
#include "platform/tls/config.h"

namespace brinmor::common::tlsconfig {

// Server TLS settings as configuration gives them: one certificate source ("arm": ACME,
// self-signed or local files) and the settings that apply whatever the arm.
struct ServerConfig {
  std::string ServerName;  // "server-name"; read but unused, as a server's handshake takes no name of its own
  ACMEConfig ACME;  // the first arm tried: certificates from an ACME authority
  SelfSignedConfig SelfSigned;  // used when ACME is unset: a certificate made at start
  LocalFilesConfig LocalConfig;  // "local"; used when neither ACME nor SelfSigned is set
  // "RequestClientCert", "RequireAnyClientCert", "VerifyClientCertIfGiven",
  // "RequireAndVerifyClientCert"; empty asks for no client certificate.
  std::string ClientAuthType;
  std::string ClientCAFile;  // client certificates are checked only when this is set
  // ALPN list; empty keeps the arm's list, with "http/1.1" in place of "h2"
  std::vector<std::string> NextProtos;
  std::string TLSMinVersion;  // "TLS10", "TLS11", "TLS12" or "TLS13"; anything else is TLS 1.2

  bool IsZero() const;
  static const platform::record::Record<ServerConfig>& Fields();
};

// The built server TLS configuration, or null when no arm is set (every other setting is then
// ignored). The arm builds the certificate source; then the minimum version, the application
// protocols and the client-certificate policy are applied. Warns through the context's logger
// when several arms are set; the ACME arm's work is bound to ctx. Files are read and keys made
// on the blocking pool: the local arm waits for its files there, and the self-signed arm
// generates its key there.
asio::awaitable<Result<std::shared_ptr<const platform::tls::ServerContext>>> NewServerTLSConfig(Context ctx,
                                                                                                ServerConfig config);

namespace internal {

// The maker of the first set arm, in the order ACME, self-signed, local; null when none is set.
TLSConfigFunc ConfigFuncFromConfig(Context ctx, const ServerConfig& config);

// The application protocols offered: the configured list (keeping the arm's "acme-tls/1"), or,
// when none is configured, the arm's list without "h2" and with "http/1.1". Only HTTP/1.1 is
// offered unless "h2" is configured.
std::vector<std::string> ResolveNextProtos(const std::vector<std::string>& arm,
                                           const std::vector<std::string>& configured);

// The client-certificate policy: the pool of ClientCAFile and the mode of ClientAuthType. An
// unknown mode is an error, and so is a mode that verifies certificates without a CA file.
Status ApplyClientCA(platform::tls::ServerConfig& tls_config, const ServerConfig& config);

// "TLS10" to "TLS13", exactly; anything else gives TLS 1.2.
platform::tls::Version MinVersion(std::string_view name);

}  // namespace internal
}  // namespace brinmor::common::tlsconfig
