#pragma once

// Checks that both roles apply to the same kinds of settings: TLS server settings, OIDC client
// secrets, listen addresses and URLs. Each writes findings into a collector the caller has put at
// the setting's path; none fails or stops at the first problem.

#include <string_view>

#include "auth/oidc/config.h"
#include "common/config/collector.h"
#include "common/tlsconfig/server_config.h"

namespace brinmor::common::configrules {

using common::config::Collector;

// The client-certificate modes a TLS server setting may name, in this order.
inline constexpr std::string_view kClientAuthTypes[] = {"NoClientCert", "RequestClientCert", "RequireAnyClientCert",
                                                        "VerifyClientCertIfGiven", "RequireAndVerifyClientCert"};

// One certificate source at most; complete local files; a known client-certificate mode, and no
// client CA file that no mode reads. Nothing for absent settings.
void CheckServerTLS(const Collector& c, const common::tlsconfig::ServerConfig* tls);
// An inline secret and a secret file exclude each other.
void CheckOIDCClientSecret(const Collector& c, const auth::oidc::ClientConfig& client);
// Empty passes; otherwise host:port with a port.
void CheckListenAddress(const Collector& c, std::string_view address);
// Empty passes; otherwise a URL with a host.
void CheckEndpointURL(const Collector& c, std::string_view url);
// A tunnel endpoint: CheckEndpointURL, and then a scheme the tunnel client speaks (https, or
// http for a server without TLS); any other would fail every connection.
void CheckTunnelEndpointURL(const Collector& c, std::string_view url);
// Empty passes; otherwise an http or https URL with a host.
void CheckHTTPURL(const Collector& c, std::string_view url);

// The host of host:port is "localhost" in any letter case or a loopback IP literal. An empty host
// (":9090", every interface) is not loopback.
bool IsLoopbackAddress(std::string_view address);
// Two listeners could not both bind: the same port (not empty, not "0") and the same host text,
// or a wildcard host on either side.
bool ListenAddressesConflict(std::string_view a, std::string_view b);

}  // namespace brinmor::common::configrules
