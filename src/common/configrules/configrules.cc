/*
 * Checks TLS, OIDC secret, listen address and URL settings and writes each problem as a finding at
 * the collector's path or a field below it. The checks return nothing, so a caller learns the
 * outcome from the collector. Empty text and a null TLS setting pass, so whether a setting is
 * required is not decided here. Two predicates at the end compare or classify addresses and answer
 * false for text that can't be split.
 */
#include "common/configrules/configrules.h"

#include <string>
#include <vector>

#include "platform/base/strings.h"
#include "platform/http/url.h"
#include "platform/net/hostport.h"
#include "platform/net/ip.h"

namespace brinmor::common::configrules {

namespace pnet = platform::net;

namespace {

bool IsWildcardHost(std::string_view host) {
  if (host.empty()) return true;
  auto ip = pnet::IP::Parse(host);
  return ip.has_value() && ip->IsUnspecified();
}

std::string JoinedClientAuthTypes() {
  std::string out;
  for (std::string_view t : kClientAuthTypes) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

bool IsClientAuthType(std::string_view value) {
  for (std::string_view t : kClientAuthTypes)
    if (t == value) return true;
  return false;
}

// Any non-zero local setting counts as a choice of local files, so a file wait alone still asks
// for a cert and key.
void CheckLocalFiles(const Collector& c, const common::tlsconfig::LocalFilesConfig& local) {
  if (local.IsZero()) return;
  if (!local.SinglePEMFile.empty()) {
    if (!local.Certificate.empty() || !local.Key.empty())
      c.Errorf("sets single-pem-file and cert or key; set either single-pem-file, or cert and key");
    return;
  }
  if (local.Certificate.empty() || local.Key.empty()) c.Errorf("needs both cert and key, or a single-pem-file");
}

}  // namespace

void CheckServerTLS(const Collector& c, const common::tlsconfig::ServerConfig* tls) {
  if (tls == nullptr) return;
  // Holds names rather than a count, because the finding prints them, for example "[acme local]".
  std::vector<std::string> sources;
  if (!tls->ACME.IsZero()) sources.emplace_back("acme");
  if (!tls->SelfSigned.IsZero()) sources.emplace_back("self-signed");
  if (!tls->LocalConfig.IsZero()) sources.emplace_back("local");
  if (sources.size() > 1) c.Errorf("sets %v, but only one of acme, self-signed and local is used", sources);

  CheckLocalFiles(c.Field("local"), tls->LocalConfig);

  if (!tls->ClientAuthType.empty() && !IsClientAuthType(tls->ClientAuthType)) {
    // An unknown mode skips the CA file check below, so a misspelt mode gives one finding rather
    // than two.
    c.Field("client-auth-type").Errorf("%q must be one of %s", tls->ClientAuthType, JoinedClientAuthTypes());
  } else if (!tls->ClientCAFile.empty() &&
             (tls->ClientAuthType.empty() || tls->ClientAuthType == "NoClientCert")) {
    c.Field("client-ca-file")
        .Errorf(
            "has no effect: client-auth-type is not set, so client certificates are never requested or checked; "
            "set client-auth-type, for example RequireAndVerifyClientCert, or remove client-ca-file");
  }
}

void CheckOIDCClientSecret(const Collector& c, const auth::oidc::ClientConfig& client) {
  if (!client.ClientSecret.UnmaskedString().empty() && !client.ClientSecretFile.empty())
    c.Field("client-secret-file").Errorf("client-secret and client-secret-file are mutually exclusive");
}

void CheckListenAddress(const Collector& c, std::string_view address) {
  if (address.empty()) return;
  auto hp = pnet::SplitHostPort(address);
  if (!hp.has_value()) {
    c.Errorf("%q: %v", address, hp.error());
    return;
  }
  if (hp->Port.empty()) c.Errorf("%q has no port", address);
}

void CheckEndpointURL(const Collector& c, std::string_view url) {
  if (url.empty()) return;
  auto u = platform::http::URL::Parse(url);
  if (!u.has_value()) {
    c.Errorf("%v", u.error());
    return;
  }
  if (u->Host.empty()) c.Errorf("%q must be a URL with a host, such as https://tunnel.example.com/brinmor/https", url);
}

void CheckTunnelEndpointURL(const Collector& c, std::string_view url) {
  CheckEndpointURL(c, url);
  if (url.empty()) return;
  auto u = platform::http::URL::Parse(url);
  if (!u.has_value() || u->Host.empty()) return;  // found above
  if (u->Scheme != "https" && u->Scheme != "http")
    c.Errorf("%q must be an https URL (or http for a server without TLS), such as "
             "https://tunnel.example.com/brinmor/https",
             url);
}

void CheckHTTPURL(const Collector& c, std::string_view url) {
  if (url.empty()) return;
  auto u = platform::http::URL::Parse(url);
  if (!u.has_value()) {
    c.Errorf("%v", u.error());
    return;
  }
  // The scheme is tested before the host, so "broker.example.com/events" is reported for its
  // scheme and not for a missing host as well.
  if (u->Scheme != "http" && u->Scheme != "https") {
    c.Errorf("%q must be an http or https URL", url);
    return;
  }
  if (u->Host.empty()) c.Errorf("%q has no host", url);
}

bool IsLoopbackAddress(std::string_view address) {
  auto hp = pnet::SplitHostPort(address);
  if (!hp.has_value() || hp->Host.empty()) return false;
  if (EqualFold(hp->Host, "localhost")) return true;
  auto ip = pnet::IP::Parse(hp->Host);
  return ip.has_value() && ip->IsLoopback();
}

bool ListenAddressesConflict(std::string_view a, std::string_view b) {
  auto ha = pnet::SplitHostPort(a);
  auto hb = pnet::SplitHostPort(b);
  if (!ha.has_value() || !hb.has_value()) return false;
  // Port 0 asks the system for a free port, so two such listeners do not clash.
  if (ha->Port != hb->Port || ha->Port.empty() || ha->Port == "0") return false;
  return ha->Host == hb->Host || IsWildcardHost(ha->Host) || IsWildcardHost(hb->Host);
}

}  // namespace brinmor::common::configrules
